// Receiving links as a sender meets them, from the real `kelbrin serve` on
// loopback: one form of 8 files of 16 MiB sent by curl, next to `cp` of the
// same files plus `openssl dgst -sha256` of them (the server copies and
// hashes each file, and flushes it before it commits it); then the
// server's peak resident memory while four such forms arrive at once.
//   build/bench/receive_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "index/store.h"
#include "proc_stats.h"
#include "protocol/hash.h"

namespace kelbrin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each form carries kFiles x kFileMiB = 8 x 16 = 128 MiB.
constexpr int kFiles = 8;
constexpr int kFileMiB = 16;
constexpr int kRuns = 3;

int fail(const std::string& what) {
  std::fprintf(stderr, "receive_bench: %s\n", what.c_str());
  return 1;
}

// Runs a shell command line and gives its seconds, or -1 when it failed.
double timed(const std::string& command) {
  auto t = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so the caller's order stays; with kRuns = 3 it gives v[1] of the sorted three, and
// with an even count the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::string& work) {
  const std::string data = work + "/data";
  const std::string send = work + "/send";
  fs::create_directories(data + "/files/Mappe");
  fs::create_directories(send);
  // A fixed seed gives the same bytes on every run, and random bytes keep compression from helping
  // either side.
  std::mt19937_64 rng(11);
  std::string block(1 << 20, '\0');
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream out(send + "/fil" + std::to_string(f) + ".bin", std::ios::binary);
    for (int m = 0; m < kFileMiB; ++m) {
      // 1 MiB is a multiple of 8, so this fills the whole block with fresh random words.
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out << block;
    }
  }
  // One link per form: each link takes 30 forms an hour.
  const int links = kRuns + 5;
  {
    auto store = index::Open(data);
    if (!store) return fail(store.error().message());
    // The file on disk holds the byte "a", matching the hash and the size 1 passed to CommitFile.
    std::ofstream(data + "/files/Mappe/a.txt") << "a";
    if (!(*store)->CommitFile(Context::Background(), "Mappe/a.txt", protocol::HashBytes("a"), 1,
                              "Bench", "", false, Now())) {
      return fail("commit");
    }
    for (int i = 0; i < links; ++i) {
      std::string id = std::to_string(i);
      // Pads to 32 characters with 'c', so 5 becomes 31 'c's then "5"; the curl lambda builds ids
      // the same way, and the two must agree.
      id = std::string(32 - id.size(), 'c') + id;
      if (!(*store)->As<index::InboundStore>()->CreateInbound(
              Context::Background(),
              {.ID = id, .TargetPath = "Mappe", .Title = "Bench", .Created = Now()})) {
        return fail("link");
      }
    }
    (void)(*store)->Close();
  }
  // Derives a port from 20000 to 39999 from the pid, e.g. pid 123456 gives 23456.
  const std::string listen = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  std::ofstream(work + "/pw") << "bench\n";
  std::ofstream(work + "/server.toml")
      << "listen = \"" << listen << "\"\ndata = \"" << data << "\"\nadmin_password_file = \""
      << work << "/pw\"\ndisk_ceiling_bytes = " << (int64_t{16} << 30) << "\n";
  bench::ServeProcess server(KELBRIN_EXE, work + "/server.toml");
  if (server.pid() == 0) return fail("spawn");
  bool up = false;
  // Polls /healthz every 50 ms, up to 100 times, so the server gets about 5 seconds to come up.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = std::system(("curl -sf -o /dev/null http://" + listen + "/healthz").c_str()) == 0;
  }
  if (!up) return fail("server did not start on " + listen);

  std::string form;
  std::string names;
  for (int f = 0; f < kFiles; ++f) {
    form += " -F files=@" + send + "/fil" + std::to_string(f) + ".bin";
    names += " " + send + "/fil" + std::to_string(f) + ".bin";
  }
  int next = 0;
  // Each call takes the next link id, so the order of calls decides which link a form goes to.
  auto curl = [&] {
    std::string id = std::to_string(next++);
    id = std::string(32 - id.size(), 'c') + id;
    return "curl -sSf -o /dev/null" + form + " http://" + listen + "/receive/" + id;
  };
  (void)std::system(("cat" + names + " >/dev/null").c_str());
  std::vector<double> ours, reference;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(timed(curl()));
    fs::remove_all(work + "/copy");
    fs::create_directories(work + "/copy");
    reference.push_back(timed("cp" + names + " " + work + "/copy/ && openssl dgst -sha256" + names +
                              " >/dev/null"));
    if (ours.back() < 0 || reference.back() < 0) return fail("a run failed");
  }
  std::printf(
      "one form of %d x %d MiB: kelbrin %.2f s, cp + openssl dgst %.2f s (%.2f x), median of %d\n",
      kFiles, kFileMiB, median(ours), median(reference), median(ours) / median(reference), kRuns);

  std::string four;
  for (int i = 0; i < 4; ++i) four += curl() + " & ";
  // The shell starts four curls in the background and waits for all of them, so this is the time
  // for all four.
  const double took = timed(four + "wait");
  // The peak is never reset, so VmHWM is the server's peak since it started, which includes the
  // sequential runs.
  std::printf("four forms at once: %.2f s, server peak RSS %.1f MiB\n", took,
              bench::memoryMiB(server.pid(), "VmHWM"));
  return 0;
}

}  // namespace
}  // namespace kelbrin

int main() {
  const std::string work = "/tmp/kelbrin-receive-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(work);
  // The directory goes when main returns, after run has ended and the server process inside it has
  // been stopped.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{work};
  return kelbrin::run(work);
}
