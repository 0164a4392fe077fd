// Share links as visitors meet them.
//  1. Publication of a 10,000-file folder in process: the first build and
//     the rebuild after one change, with hard links and with copies (a file
//     system without hard links), and the longest wait for the tree lock
//     that a committer sees meanwhile.
//  2. The whole-folder archive from the real `kelbrin serve` on loopback:
//     a mixed folder (one incompressible file of half the size, pictures,
//     thousands of small texts) fetched by curl to /dev/null, next to
//     `zip -0 -r -` and `zip -1 -r -` of the same tree; then the server's
//     peak resident memory while one and while four archives stream.
//   build/bench/share_bench [archive-size-in-MiB]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "index/store.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "proc_stats.h"
#include "protocol/hash.h"
#include "server/publications.h"
#include "server/server.h"

namespace kelbrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "share_bench: %s\n", what.c_str());
  return 1;
}

// A file system without hard links: publications copy.
class NoLinks : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  Result<void> Link(const std::string& from, const std::string&) override {
    return platform::OsError("link", from, EXDEV);
  }
};

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool commit(index::Store& store, const std::string& data, const std::string& path,
            const std::string& content) {
  writeFile(data + "/files/" + path, content);
  auto live = store.Lookup(Context::Background(), path);
  return store
      .CommitFile(Context::Background(), path, protocol::HashBytes(content),
                  static_cast<int64_t>(content.size()), "Bench",
                  live && !live->Deleted ? live->SHA256 : "", false, Now())
      .has_value();
}

// Times a publication's first build and its rebuild after one commit, with
// a prober taking the tree lock every millisecond meanwhile.
int publicationFigures(const std::string& work) {
  const std::string data = work + "/pub";
  auto store = index::Open(data);
  if (!store) return fail(store.error().message());
  for (int i = 0; i < 10000; ++i) {
    if (!commit(**store, data,
                "Mappe/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt",
                std::string(4096, static_cast<char>('a' + i % 26)))) {
      return fail("commit");
    }
  }
  NoLinks no_links(platform::Env::Default());
  for (platform::Env* env : {platform::Env::Default(), static_cast<platform::Env*>(&no_links)}) {
    const char* how = env == platform::Env::Default() ? "hard links" : "copies";
    server::publications pubs(store->get(), env, data);
    pubs.Sweep();
    std::atomic<bool> done{false};
    std::atomic<double> longest{0};
    std::thread prober([&] {
      while (!done) {
        auto asked = Clock::now();
        { std::scoped_lock lock(server::treeLock()); }
        longest = std::max(longest.load(), seconds(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto t = Clock::now();
    auto first = pubs.Current(Context::Background(), "link", "Mappe");
    const double first_s = seconds(t);
    if (!first) return fail(first.error().message());
    if (!commit(**store, data, "Mappe/d0/f0.txt", "changed")) return fail("change");
    t = Clock::now();
    auto second = pubs.Current(Context::Background(), "link", "Mappe");
    const double second_s = seconds(t);
    done = true;
    prober.join();
    if (!second) return fail(second.error().message());
    std::printf(
        "publication of 10,000 files (%s): first %.3f s, after one change %.3f s, "
        "longest tree-lock wait %.3f s\n",
        how, first_s, second_s, longest.load());
  }
  return 0;
}

// Fills folder with about size_mib MiB: half one incompressible file, most of
// the rest pictures (incompressible, 2 MiB each), and small texts of 4 KiB.
void mixedTree(const std::string& folder, int size_mib) {
  std::mt19937_64 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng();
      std::memcpy(s.data() + i, &v, 8);
    }
    return s;
  };
  {
    std::ofstream out(folder + "/stor.bin", std::ios::binary);
    for (int i = 0; i < size_mib / 2; ++i) out << random(1 << 20);
  }
  const int pictures = size_mib * 3 / 8 / 2;
  for (int i = 0; i < pictures; ++i) {
    writeFile(folder + "/Billeder/" + std::to_string(i / 50) + "/IMG_" + std::to_string(i) + ".jpg",
              random(2 << 20));
  }
  const int texts = size_mib * 4;
  std::string line = "Kelbrin holder mappen i takt på alle computere. ";
  for (int i = 0; i < texts; ++i) {
    std::string text;
    while (text.size() < 4096) text += line + std::to_string(i) + "\n";
    writeFile(folder + "/Tekster/" + std::to_string(i / 100) + "/note" + std::to_string(i) + ".txt",
              text);
  }
}

// Runs a shell command line and gives its seconds, or -1 when it failed.
double timed(const std::string& command) {
  auto t = Clock::now();
  return std::system(command.c_str()) == 0 ? seconds(t) : -1;
}

int archiveFigures(const std::string& work, int size_mib) {
  const std::string data = work + "/data";
  const std::string folder = data + "/files/Mappe";
  fs::create_directories(folder);
  mixedTree(folder, size_mib);
  const std::string id(32, 'b');
  {
    auto store = index::Open(data);
    if (!store) return fail(store.error().message());
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string path = "Mappe/" + fs::relative(e.path(), folder).string();
      if (!(*store)->CommitFile(Context::Background(), path, protocol::HashBytes(path),
                                static_cast<int64_t>(e.file_size()), "Bench", "", false, Now())) {
        return fail("commit");
      }
    }
    if (!(*store)->As<index::ShareStore>()->CreateShare(
            Context::Background(),
            {.ID = id, .SourcePath = "Mappe", .Title = "Mappe", .Created = Now()})) {
      return fail("share");
    }
    (void)(*store)->Close();
  }
  const std::string listen = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  std::ofstream(work + "/pw") << "bench\n";
  std::ofstream(work + "/server.toml")
      << "listen = \"" << listen << "\"\ndata = \"" << data << "\"\nadmin_password_file = \""
      << work << "/pw\"\ndisk_ceiling_bytes = " << (int64_t{size_mib} << 22) << "\n";
  bench::ServeProcess server(KELBRIN_EXE, work + "/server.toml");
  const pid_t pid = server.pid();
  if (pid == 0) return fail("spawn");
  const std::string url = "http://" + listen + "/share/" + id + "/archive";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = std::system(("curl -sf -o /dev/null http://" + listen + "/healthz").c_str()) == 0;
  }
  if (!up) return fail("server did not start on " + listen);

  // Warm the page cache and the publication, then measure.
  (void)std::system(("find " + folder + " -type f -exec cat {} + >/dev/null").c_str());
  const std::string curl = "curl -sSf -o /dev/null " + url;
  (void)timed(curl);
  const double ours = timed(curl);
  const double zip0 = timed("cd " + data + "/files && zip -q -0 -r - Mappe >/dev/null");
  const double zip1 = timed("cd " + data + "/files && zip -q -1 -r - Mappe >/dev/null");
  std::printf("archive of %d MiB: kelbrin %.2f s, zip -0 %.2f s, zip -1 %.2f s (%.2f x zip -1)\n",
              size_mib, ours, zip0, zip1, ours / zip1);

  for (int streams : {1, 4}) {
    std::string cmd;
    for (int i = 0; i < streams; ++i) cmd += curl + " & ";
    cmd += "wait";
    // VmHWM only grows: run the single stream first, then the four.
    const double took = timed(cmd);
    std::printf("%d archive(s) at once: %.2f s, server peak RSS %.1f MiB\n", streams, took,
                bench::memoryMiB(pid, "VmHWM"));
  }
  return 0;
}

}  // namespace
}  // namespace kelbrin

int main(int argc, char** argv) {
  const int size_mib = argc > 1 ? std::atoi(argv[1]) : 2048;
  const std::string work = "/tmp/kelbrin-share-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(work);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{work};
  if (int rc = kelbrin::publicationFigures(work); rc != 0) return rc;
  return kelbrin::archiveFigures(work, size_mib);
}
