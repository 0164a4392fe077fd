// Synchronisation between two computers as people meet it, with real
// processes on loopback: a `kelbrin serve` and two `kelbrin run -no-browser`
// computers. Prints
//   - the time for a 1 GiB file saved on one computer to arrive on the other,
//   - the time for 10,000 files of 4 KiB in 100 folders to arrive,
//   - the latency from saving one small file in the synced 10,000-file tree
//     until the other computer has it (several samples),
//   - idle CPU and resident memory of a client holding that tree.
// Files are made outside the folders and moved in with one rename, so the
// times count synchronisation only.
//   build/bench/sync_bench [big-file-MiB] [small-files] [idle-seconds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "proc_stats.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

using namespace kelbrin::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  return 1;
}

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

int run(int big_mib, int small_files, int idle_seconds) {
  testutil::TempDir tmp;
  Room room(tmp.Join("room"), int64_t{64} << 30);
  if (auto r = room.Start(); !r) return fail(r.error().message());
  std::vector<std::unique_ptr<Computer>> computers;
  for (const char* name : {"alpha", "beta"}) {
    auto code = room.Invite();
    if (!code) return fail(code.error().message());
    computers.push_back(std::make_unique<Computer>(
        tmp.Join(name),
        // The sender prints its requests, which shows when an upload ends.
        ComputerOptions{.computer = name,
                        .person = name,
                        .server = room.URL(),
                        .invite = *code,
                        .debug = std::string_view(name) == "alpha"}));
    if (auto r = computers.back()->Start(); !r) return fail(r.error().message());
  }
  Computer& a = *computers[0];
  Computer& b = *computers[1];
  if (!WaitConverged(room, {&a, &b}, 30s).empty()) return fail("the computers did not start");
  std::printf("sync_bench: two computers on %s, %d cores\n", room.URL().c_str(),
              static_cast<int>(std::thread::hardware_concurrency()));

  // 1. One big file.
  const int64_t big = int64_t{big_mib} << 20;
  WriteRandomFile(tmp.Join("big.bin"), big, 1);
  auto t0 = Clock::now();
  fs::rename(tmp.Join("big.bin"), a.at("big.bin"));
  // The receiver puts a file in place only once it is complete and checked.
  bool arrived = WaitUntil(
      600s,
      [&] {
        std::error_code ec;
        return fs::file_size(b.at("big.bin"), ec) == static_cast<uintmax_t>(big) && !ec;
      },
      20ms);
  double big_s = secondsSince(t0);
  if (!arrived) return fail("the big file did not arrive within 600 s");
  if (HashFile(b.at("big.bin")) != HashFile(a.at("big.bin"))) return fail("big file differs");
  std::printf("%d MiB file to the other computer:       %7.2f s  (%.0f MiB/s; target < 16 s)\n",
              big_mib, big_s, big_mib / big_s);
  fs::remove(a.at("big.bin"));
  if (!WaitConverged(room, {&a, &b}, 60s).empty()) return fail("the deletion did not arrive");

  // 2. Many small files in 100 folders.
  const std::string batch = tmp.Join("many");
  for (int i = 0; i < small_files; ++i) {
    WriteRandomFile(
        batch + "/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat", 4096,
        static_cast<uint64_t>(i) + 100);
  }
  t0 = Clock::now();
  fs::rename(batch, a.at("many"));
  // Also when the last upload is complete: the server's tree is then whole.
  double on_server_s = -1;
  arrived = WaitUntil(
      600s,
      [&] {
        const size_t wanted = static_cast<size_t>(small_files);
        if (on_server_s < 0 && countFiles(room.files()) >= wanted) on_server_s = secondsSince(t0);
        return countFiles(b.folder()) >= wanted;
      },
      100ms);
  double many_s = secondsSince(t0);
  if (!arrived) return fail("the small files did not arrive within 600 s");
  if (std::string d = WaitConverged(room, {&a, &b}, 120s); !d.empty()) return fail(d);
  std::printf(
      "%d files of 4 KiB in 100 folders:       %7.2f s  (%.0f files/s; all on the server after "
      "%.2f s; target < 26 s)\n",
      small_files, many_s, small_files / many_s, on_server_s);

  // 3. One small change in the synced tree, several times; each sample also
  // tells when the sender's upload was complete.
  std::vector<double> samples, sent;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(3s);  // let both computers settle between samples
    std::string rel = "many/folder7/change" + std::to_string(i) + ".txt";
    const size_t seen = a.Err().size();
    double uploaded = -1;
    auto arrived_here = [&] {
      if (uploaded < 0 && a.Err().find("/complete -> HTTP 200", seen) != std::string::npos) {
        uploaded = secondsSince(t0);
      }
      return fs::exists(b.at(rel));
    };
    t0 = Clock::now();
    WriteFile(a.at(rel), "one small change " + std::to_string(i));
    if (!WaitUntil(60s, arrived_here, 10ms)) {
      return fail("a small change did not arrive within 60 s");
    }
    samples.push_back(secondsSince(t0));
    sent.push_back(uploaded);
  }
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "one small change in the synced tree:     %7.2f s median, %.2f s max  "
      "(target <= 7 s: 2 s debounce plus one 5 s clock)\n",
      sorted[sorted.size() / 2], sorted.back());
  std::printf("  samples (uploaded / arrived, s):");
  for (size_t i = 0; i < samples.size(); ++i) std::printf(" %.2f/%.2f", sent[i], samples[i]);
  std::printf("\n");

  // 4. Idle clients holding the tree.
  if (std::string d = WaitConverged(room, {&a, &b}, 60s); !d.empty()) return fail(d);
  std::this_thread::sleep_for(5s);
  double cpu_a = cpuSeconds(a.pid()), cpu_b = cpuSeconds(b.pid());
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  double wall = secondsSince(t0);
  double idle_a = (cpuSeconds(a.pid()) - cpu_a) / wall * 100;
  double idle_b = (cpuSeconds(b.pid()) - cpu_b) / wall * 100;
  std::printf(
      "idle client, %zu files, over %d s:       CPU %.2f%% / %.2f%%, RSS %.1f / %.1f MiB "
      "(peak %.1f / %.1f MiB; target < 2%%, < 64 MiB)\n",
      countFiles(a.folder()), idle_seconds, idle_a, idle_b, memoryMiB(a.pid(), "VmRSS"),
      memoryMiB(b.pid(), "VmRSS"), memoryMiB(a.pid(), "VmHWM"), memoryMiB(b.pid(), "VmHWM"));
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int big_mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int small_files = argc > 2 ? std::atoi(argv[2]) : 10000;
  int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  if (big_mib <= 0 || small_files <= 0 || idle_seconds <= 0) {
    std::fprintf(stderr, "usage: sync_bench [big-file-MiB] [small-files] [idle-seconds]\n");
    return 2;
  }
  return kelbrin::e2e::run(big_mib, small_files, idle_seconds);
}
