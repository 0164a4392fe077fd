// Backups of a running room and their restore, with real processes: a
// `kelbrin serve` holding a room of many small files, `kelbrin backup` and
// `kelbrin restore`. Prints
//   - the time of a backup to a folder on the data's file system (hard
//     links) and how long the room's commits waited for it,
//   - its size: what its files add up to, and what it takes on the disk
//     beside the room (the index, the event log, folders),
//   - the same for a backup to another file system (copies), where one is
//     at hand (/dev/shm),
//   - the time of a restore from the first backup.
// The room's files are written and committed before the server starts.
//   build/bench/backup_bench [files] [file-bytes]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/harness.h"
#include "protocol/hash.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  return 1;
}

struct Size {
  int64_t files = 0;
  int64_t apparent = 0;  // bytes of every file
  int64_t own = 0;       // disk blocks not shared with the room's tree
};

// The size of the folder at root; blocks of files that are hard links to
// the room's files (by inode) are shared, not its own.
Size sizeOf(const std::string& root, const std::set<ino_t>& shared) {
  Size s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ++s.files;
      s.apparent += st.st_size;
      if (!shared.contains(st.st_ino)) s.own += st.st_blocks * 512;
    } else if (S_ISDIR(st.st_mode)) {
      s.own += st.st_blocks * 512;
    }
  }
  return s;
}

std::set<ino_t> inodes(const std::string& root) {
  std::set<ino_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(st.st_ino);
  }
  return out;
}

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Runs kelbrin with the room's configuration; the time it took, or a
// negative value after printing its error.
double timed(Room& room, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin() + 1, {"-config", room.dir() + "/server.toml"});
  const auto t0 = Clock::now();
  auto r = testutil::RunProcess(KelbrinExe(), args);
  const double took = secondsSince(t0);
  if (r.exit_status != 0) {
    std::fprintf(stderr, "backup_bench: kelbrin %s: %s", args[0].c_str(), r.err.c_str());
    return -1;
  }
  *out = r.out;
  return took;
}

int run(int count, int bytes) {
  testutil::TempDir tmp;
  Room room(tmp.Join("room"), int64_t{64} << 30);
  const std::string data = room.dir() + "/data";
  {
    const auto t0 = Clock::now();
    auto filled = room.WithStore([&](index::Store& store) -> Result<void> {
      for (int i = 0; i < count; ++i) {
        const std::string path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".bin";
        std::string content = std::to_string(i);
        content.resize(static_cast<size_t>(bytes), 'x');
        WriteFile(data + "/files/" + path, content, true);
        auto committed = store.CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                          bytes, "Bench", "", false, Now());
        if (!committed) return committed.error();
      }
      return Ok();
    });
    if (!filled) return fail(filled.error().message());
    std::printf("room: %d files of %d bytes in 100 folders (made in %.1f s)\n", count, bytes,
                secondsSince(t0));
  }
  if (auto r = room.Start(); !r) return fail(r.error().message());
  const std::set<ino_t> shared = inodes(room.files());

  std::string said;
  for (int i = 1; i <= 3; ++i) {
    const std::string out = tmp.Join("backups/same-" + std::to_string(i));
    const double took = timed(room, {"backup", "-out", out}, &said);
    if (took < 0) return 1;
    const Size s = sizeOf(out, shared);
    std::printf(
        "backup %d, same file system: %.3f s (%s)  files %lld, %.1f MiB in files, %.2f MiB of "
        "its own on the disk\n",
        i, took, said.substr(0, said.size() - 1).c_str(), static_cast<long long>(s.files),
        mib(s.apparent), mib(s.own));
  }

  struct stat here, there;
  if (::stat("/dev/shm", &there) == 0 && ::stat(tmp.path().c_str(), &here) == 0 &&
      here.st_dev != there.st_dev) {
    const std::string out = "/dev/shm/kelbrin-backup-bench-" + std::to_string(::getpid());
    const double took = timed(room, {"backup", "-out", out}, &said);
    if (took < 0) return 1;
    const Size s = sizeOf(out, shared);
    std::printf("backup, other file system (/dev/shm): %.3f s  files %lld, %.1f MiB on the disk\n",
                took, static_cast<long long>(s.files), mib(s.own));
    fs::remove_all(out);
  } else {
    std::printf("backup, other file system: no /dev/shm on another file system here\n");
  }

  if (auto r = room.Stop(); !r) return fail(r.error().message());
  const double took = timed(room, {"restore", "-from", tmp.Join("backups/same-1")}, &said);
  if (took < 0) return 1;
  std::printf("restore from backup 1: %.3f s\n", took);
  if (auto r = room.Start(); !r) return fail(r.error().message());
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int bytes = argc > 2 ? std::atoi(argv[2]) : 4096;
  return kelbrin::e2e::run(count, bytes);
}
