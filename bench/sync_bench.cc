// Synchronisation between two computers as people meet it, with real
// processes on loopback: a `kelbrin serve` and two `kelbrin run -no-browser`
// computers. Each run measures
//   - the time for a 1 GiB file saved on one computer to arrive on the other,
//   - the time for 10,000 files of 4 KiB in 100 folders to arrive,
//   - the latency from saving one small file in the synced 10,000-file tree
//     until the other computer has it (ten samples: median and worst),
//   - idle CPU and resident memory of a client holding that tree,
// and the bench prints the median of the runs as a table, beside rsync
// pushing the same big file and the same tree to a local rsync daemon (the
// floor: one copy over loopback, no index, no second computer). Then one
// larger tree: 100,000 files of 1 KiB in 1,000 folders, its first sync, the
// idle client's memory and the latency of one change in it.
// Files are made outside the folders and moved in with one rename, so the
// times count synchronisation only. rsync comes from the Debian package
// "rsync" (apt-get install rsync); without it the floor is left out.
//   build/bench/sync_bench [big-file-MiB] [small-files] [idle-seconds] [runs] [large-files]
// large-files 0 leaves the larger tree out.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "http/server.h"
#include "proc_stats.h"
#include "testutil/process.h"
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

// Files written for a workload go to the disk before its clock starts:
// their write-back would otherwise take the disk from the programs being
// measured, which flush what they receive.
void settleDisk() { ::sync(); }

size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

// Files expected below a folder. They arrive about in the order of their
// paths, so a poll walks them in that order and stops at the first still
// missing: looking at every missing file at every poll would take a good
// part of the machine that the computers being measured share.
class Arrivals {
 public:
  Arrivals(const std::string& root, std::vector<std::string> rels) {
    std::sort(rels.begin(), rels.end());
    for (const auto& rel : rels) missing_.push_back(root + "/" + rel);
  }
  // True once every file is there.
  bool Poll() {
    std::error_code ec;
    while (next_ < missing_.size() && fs::is_regular_file(missing_[next_], ec)) ++next_;
    return next_ == missing_.size();
  }

 private:
  std::vector<std::string> missing_;
  size_t next_ = 0;  // missing_[i] for i < next_ arrived
};

struct Figures {
  double big_s = 0, many_s = 0, on_server_s = 0, change_median = 0, change_max = 0;
  double idle_cpu = 0, idle_rss = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ten samples of one small change saved on a and seen on b; sorted.
std::vector<double> changeSamples(Computer& a, Computer& b, const std::string& dir) {
  std::vector<double> samples;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(3s);  // let both computers settle between samples
    std::string rel = dir + "/change" + std::to_string(i) + ".txt";
    auto t0 = Clock::now();
    WriteFile(a.at(rel), "one small change " + std::to_string(i));
    if (!WaitUntil(
            60s, [&] { return fs::exists(b.at(rel)); }, 5ms))
      return {};
    samples.push_back(secondsSince(t0));
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

int run(int big_mib, int small_files, int idle_seconds, Figures& f) {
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
  settleDisk();
  auto t0 = Clock::now();
  fs::rename(tmp.Join("big.bin"), a.at("big.bin"));
  // The receiver and the server put a file in place only once it is
  // complete and checked. The moments it reaches each split the time into
  // the sender's part (noticing, hashing, uploading) and the receiver's.
  auto complete = [big](const std::string& path) {
    std::error_code ec;
    return fs::file_size(path, ec) == static_cast<uintmax_t>(big) && !ec;
  };
  double big_on_server_s = -1;
  bool arrived = WaitUntil(
      600s,
      [&] {
        if (big_on_server_s < 0 && complete(room.files() + "/big.bin")) {
          big_on_server_s = secondsSince(t0);
        }
        return complete(b.at("big.bin"));
      },
      20ms);
  double big_s = secondsSince(t0);
  if (!arrived) return fail("the big file did not arrive within 600 s");
  if (HashFile(b.at("big.bin")) != HashFile(a.at("big.bin"))) return fail("big file differs");
  std::printf(
      "%d MiB file to the other computer:       %7.2f s  (%.0f MiB/s; on the server after "
      "%.2f s)\n",
      big_mib, big_s, big_mib / big_s, big_on_server_s);
  fs::remove(a.at("big.bin"));
  if (!WaitConverged(room, {&a, &b}, 60s).empty()) return fail("the deletion did not arrive");

  // 2. Many small files in 100 folders.
  const std::string batch = tmp.Join("many");
  std::vector<std::string> rels;
  for (int i = 0; i < small_files; ++i) {
    rels.push_back("many/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat");
    WriteRandomFile(tmp.Join(rels.back()), 4096, static_cast<uint64_t>(i) + 100);
  }
  Arrivals on_server(room.files(), rels), on_b(b.folder(), rels);
  settleDisk();
  t0 = Clock::now();
  fs::rename(batch, a.at("many"));
  // Also when the last upload is complete: the server's tree is then whole.
  double on_server_s = -1;
  arrived = WaitUntil(
      600s,
      [&] {
        if (on_server_s < 0 && on_server.Poll()) on_server_s = secondsSince(t0);
        return on_b.Poll();
      },
      100ms);
  double many_s = secondsSince(t0);
  if (!arrived) return fail("the small files did not arrive within 600 s");
  if (std::string d = WaitConverged(room, {&a, &b}, 120s); !d.empty()) return fail(d);
  std::printf(
      "%d files of 4 KiB in 100 folders:       %7.2f s  (%.0f files/s; all on the server after "
      "%.2f s)\n",
      small_files, many_s, small_files / many_s, on_server_s);

  // 3. One small change in the synced tree, several times.
  std::vector<double> sorted = changeSamples(a, b, "many/folder7");
  if (sorted.empty()) return fail("a small change did not arrive within 60 s");
  std::printf("one small change in the synced tree:     %7.2f s median, %.2f s max\n",
              sorted[sorted.size() / 2], sorted.back());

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
      "(peak %.1f / %.1f MiB)\n",
      countFiles(a.folder()), idle_seconds, idle_a, idle_b, memoryMiB(a.pid(), "VmRSS"),
      memoryMiB(b.pid(), "VmRSS"), memoryMiB(a.pid(), "VmHWM"), memoryMiB(b.pid(), "VmHWM"));
  f = Figures{big_s,
              many_s,
              on_server_s,
              sorted[sorted.size() / 2],
              sorted.back(),
              std::max(idle_a, idle_b),
              std::max(memoryMiB(a.pid(), "VmRSS"), memoryMiB(b.pid(), "VmRSS"))};
  return 0;
}

// rsync pushing the same big file and the same tree to a local rsync
// daemon. Negative figures when rsync is missing or fails.
struct Floor {
  double big_s = -1, many_s = -1;
};

Floor rsyncFloor(int big_mib, int small_files) {
  const std::string rsync = "/usr/bin/rsync";
  if (!fs::exists(rsync)) return {};
  testutil::TempDir tmp;
  fs::create_directories(tmp.Join("dest"));
  // A free port, taken from the system and given back for the daemon.
  int port = 0;
  {
    auto probe = http::Server::Listen("127.0.0.1:0", [](http::ResponseWriter&, http::Request&) {});
    if (!probe) return {};
    const std::string addr = (*probe)->Address();
    port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }
  WriteFile(tmp.Join("rsyncd.conf"),
            fmt::format("use chroot = no\nuid = {}\ngid = {}\n[floor]\npath = {}\nread only = no\n",
                        getuid(), getgid(), tmp.Join("dest")));
  testutil::BackgroundProcess daemon(
      rsync, {"--daemon", "--no-detach", "--config=" + tmp.Join("rsyncd.conf"),
              "--address=127.0.0.1", "--port=" + std::to_string(port)});
  const std::string url = fmt::format("rsync://127.0.0.1:{}/floor/", port);
  if (!WaitUntil(
          10s, [&] { return testutil::RunProcess(rsync, {url}).exit_status == 0; }, 50ms)) {
    return {};
  }
  Floor f;
  WriteRandomFile(tmp.Join("big.bin"), int64_t{big_mib} << 20, 1);
  settleDisk();
  auto t0 = Clock::now();
  if (testutil::RunProcess(rsync, {"-a", "--whole-file", tmp.Join("big.bin"), url}).exit_status ==
      0) {
    f.big_s = secondsSince(t0);
  }
  for (int i = 0; i < small_files; ++i) {
    WriteRandomFile(
        tmp.Join("many/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat"),
        4096, static_cast<uint64_t>(i) + 100);
  }
  settleDisk();
  t0 = Clock::now();
  if (testutil::RunProcess(rsync, {"-a", tmp.Join("many"), url}).exit_status == 0) {
    f.many_s = secondsSince(t0);
  }
  daemon.Signal(SIGTERM);
  (void)daemon.WaitFor(5s);
  return f;
}

// The larger tree: its first sync, the idle client's memory and CPU, and
// one change in it.
struct Large {
  double first_s = -1, idle_cpu = 0, idle_rss = 0, change_median = 0, change_max = 0;
};

int runLarge(int files, int idle_seconds, Large& out) {
  testutil::TempDir tmp;
  Room room(tmp.Join("room"), int64_t{64} << 30);
  if (auto r = room.Start(); !r) return fail(r.error().message());
  std::vector<std::unique_ptr<Computer>> computers;
  for (const char* name : {"alpha", "beta"}) {
    auto code = room.Invite();
    if (!code) return fail(code.error().message());
    computers.push_back(std::make_unique<Computer>(
        tmp.Join(name),
        ComputerOptions{.computer = name, .person = name, .server = room.URL(), .invite = *code}));
    if (auto r = computers.back()->Start(); !r) return fail(r.error().message());
  }
  Computer& a = *computers[0];
  Computer& b = *computers[1];
  if (!WaitConverged(room, {&a, &b}, 30s).empty()) return fail("the computers did not start");
  const std::string batch = tmp.Join("tree");
  std::vector<std::string> rels;
  for (int i = 0; i < files; ++i) {
    rels.push_back("tree/folder" + std::to_string(i % 1000) + "/file" + std::to_string(i));
    WriteRandomFile(tmp.Join(rels.back()), 1024, static_cast<uint64_t>(i) + 7);
  }
  Arrivals on_b(b.folder(), rels);
  settleDisk();
  auto t0 = Clock::now();
  fs::rename(batch, a.at("tree"));
  if (!WaitUntil(
          1800s, [&] { return on_b.Poll(); }, 500ms)) {
    return fail("the large tree did not arrive within 30 minutes");
  }
  out.first_s = secondsSince(t0);
  std::printf("%d files in 1,000 folders to the other computer: %.1f s\n", files, out.first_s);
  if (std::string d = WaitConverged(room, {&a, &b}, 300s); !d.empty()) return fail(d);
  std::this_thread::sleep_for(5s);
  const double cpu_b = cpuSeconds(b.pid());
  t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  out.idle_cpu = (cpuSeconds(b.pid()) - cpu_b) / secondsSince(t0) * 100;
  out.idle_rss = memoryMiB(b.pid(), "VmRSS");
  std::vector<double> sorted = changeSamples(a, b, "tree/folder7");
  if (sorted.empty()) return fail("a change in the large tree did not arrive within 60 s");
  out.change_median = sorted[sorted.size() / 2];
  out.change_max = sorted.back();
  return 0;
}

std::string ratio(double x, double floor) {
  return floor > 0 ? fmt::format("{:.1f}x", x / floor) : std::string("-");
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int big_mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int small_files = argc > 2 ? std::atoi(argv[2]) : 10000;
  int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 30;
  int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  int large_files = argc > 5 ? std::atoi(argv[5]) : 100000;
  if (big_mib <= 0 || small_files <= 0 || idle_seconds <= 0 || runs <= 0 || large_files < 0) {
    std::fprintf(stderr,
                 "usage: sync_bench [big-file-MiB] [small-files] [idle-seconds] [runs] "
                 "[large-files]\n");
    return 2;
  }
  using namespace kelbrin::e2e;
  std::vector<double> big, many, change_med, change_max, cpu, rss, floor_big, floor_many;
  for (int i = 0; i < runs; ++i) {
    std::printf("-- run %d of %d\n", i + 1, runs);
    Figures f;
    if (int rc = run(big_mib, small_files, idle_seconds, f); rc != 0) return rc;
    big.push_back(f.big_s);
    many.push_back(f.many_s);
    change_med.push_back(f.change_median);
    change_max.push_back(f.change_max);
    cpu.push_back(f.idle_cpu);
    rss.push_back(f.idle_rss);
    Floor fl = rsyncFloor(big_mib, small_files);
    std::printf("rsync daemon: %.2f s big file, %.2f s tree\n", fl.big_s, fl.many_s);
    floor_big.push_back(fl.big_s);
    floor_many.push_back(fl.many_s);
  }
  const double fb = median(floor_big), fm = median(floor_many);
  std::printf("\n| Workload (median of %d) | Kelbrin | rsync daemon | ratio | Target |\n", runs);
  std::printf("|---|---|---|---|---|\n");
  std::printf("| %d MiB file reaches the other computer | %.2f s | %.2f s | %s | <= 6 s |\n",
              big_mib, median(big), fb, ratio(median(big), fb).c_str());
  std::printf("| %d x 4 KiB in 100 folders | %.2f s | %.2f s | %s | <= 8 s |\n", small_files,
              median(many), fm, ratio(median(many), fm).c_str());
  std::printf(
      "| one small change in that tree | median %.2f s, worst %.2f s | - | - | median <= 2.3 s, "
      "worst <= 2.6 s |\n",
      median(change_med), median(change_max));
  std::printf(
      "| idle client holding the tree | %.2f %% CPU, %.1f MiB | - | - | <= 0.3 %%, <= 40 MiB |\n",
      median(cpu), median(rss));
  if (large_files > 0) {
    Large l;
    if (int rc = runLarge(large_files, idle_seconds, l); rc != 0) return rc;
    std::printf("| %d files in 1,000 folders (one run): first sync | %.1f s | - | - | - |\n",
                large_files, l.first_s);
    std::printf("| idle client holding it | %.2f %% CPU, %.1f MiB | - | - | <= 100 MiB |\n",
                l.idle_cpu, l.idle_rss);
    std::printf(
        "| one small change in it | median %.2f s, worst %.2f s | - | - | median <= 2.3 s, "
        "worst <= 2.6 s |\n",
        l.change_median, l.change_max);
  }
  return 0;
}
