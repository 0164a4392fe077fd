// The local dashboard as people leave it open, with real processes on
// loopback: a `kelbrin serve` and one computer as `kelbrin run -config`
// with its dashboard (a stand-in xdg-open keeps the browser shut). Prints
//   1. GET /api/status with a warm cache of the server's answer: p50 and
//      p99 of sequential requests on one kept-alive connection,
//   2. a page left open: status every 2 s and a 256 KiB diagnostics read
//      every 5 s, with the process's CPU and resident memory each minute,
//   3. diagnostics of a 1 GiB activity.log: time per request and the
//      growth of resident memory.
//   build/bench/desktop_bench [--minutes N] [--requests N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "dashboard.h"
#include "e2e/harness.h"
#include "http/client.h"
#include "proc_stats.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

using namespace kelbrin::bench;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kDiagnosticsTail = 256 << 10;

int fail(const std::string& what) {
  std::fprintf(stderr, "desktop_bench: %s\n", what.c_str());
  return 1;
}

// Appends lines of 64 bytes to path, bytes in all (a multiple of 64).
void appendActivityLines(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  char line[65];
  for (size_t i = 0; i < bytes / 64; ++i) {
    std::snprintf(line, sizeof line,
                  "2026-12-16T10:00:00+01:00 Hentede Mappe/dokument-%010zu.txt\n", i);
    out.write(line, 64);
  }
}

int run(int minutes, int requests) {
  testutil::TempDir tmp;
  Desk desk(tmp);
  auto opened = desk.Start();
  if (!opened) return fail(opened.error().message());
  Room& room = desk.room;
  Computer& pc = *desk.pc;
  const Page& page = *opened;
  const std::string& address = page.address();
  const int pid = pc.pid();

  // The status carries the role once the server's answer is in.
  bool ready = WaitUntil(20s, [&] {
    Reply r = page.Get("/api/status");
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return r.status == 200 && j.is_object() && j.contains("role");
  });
  if (!ready) return fail("the status shows no role:\n" + page.Get("/api/status").body);
  std::printf("desktop_bench: dashboard at %s (pid %d), room at %s, %d cores\n", address.c_str(),
              pid, room.URL().c_str(), static_cast<int>(std::thread::hardware_concurrency()));

  // 1. Status with a warm cache: the answer above filled it.
  std::vector<double> times;
  for (int i = 0; i < requests; ++i) {
    Reply r = page.Get("/api/status");
    if (r.status != 200) return fail("status answered " + std::to_string(r.status));
    times.push_back(r.ms);
  }
  std::printf(
      "GET /api/status, %d sequential requests: p50 %.3f ms  p99 %.3f ms  max %.2f ms  "
      "(target p50 < 2 ms, p99 < 20 ms)\n",
      requests, percentile(times, 0.5), percentile(times, 0.99),
      *std::max_element(times.begin(), times.end()));

  // 2. An open page. The log holds more than the diagnostics tail and less
  // than the size at which the engine cuts it.
  const std::string activity = pc.state() + "/activity.log";
  appendActivityLines(activity, 320 << 10);
  std::vector<double> status_ms, diag_ms, rss;
  const auto start = Clock::now();
  const double cpu_start = cpuSeconds(pid);
  double cpu_minute = cpu_start;
  auto next_status = start, next_diag = start, next_sample = start + 1min;
  std::printf("open page for %d min: status every 2 s, 256 KiB diagnostics every 5 s\n", minutes);
  for (int minute = 1; minute <= minutes;) {
    std::this_thread::sleep_until(std::min({next_status, next_diag, next_sample}));
    const auto now = Clock::now();
    if (now >= next_status) {
      Reply r = page.Get("/api/status");
      if (r.status != 200) return fail("status answered " + std::to_string(r.status));
      status_ms.push_back(r.ms);
      next_status += 2s;
    }
    if (now >= next_diag) {
      Reply r = page.Get("/api/diagnostics");
      if (r.status != 200 || r.body.size() != kDiagnosticsTail) {
        return fail("diagnostics answered " + std::to_string(r.status) + " with " +
                    std::to_string(r.body.size()) + " bytes");
      }
      diag_ms.push_back(r.ms);
      next_diag += 5s;
    }
    if (now >= next_sample) {
      const double cpu = cpuSeconds(pid);
      rss.push_back(memoryMiB(pid, "VmRSS"));
      std::printf("  minute %2d: CPU %.2f%% of a core, RSS %.1f MiB\n", minute,
                  (cpu - cpu_minute) / 60 * 100, rss.back());
      cpu_minute = cpu;
      next_sample += 1min;
      ++minute;
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [low, high] = std::minmax_element(rss.begin() + 1, rss.end());
  std::printf(
      "  over %d min: CPU %.2f%% of a core; RSS after minute 1 %.1f MiB, then %.1f..%.1f MiB "
      "(%+.2f MiB at the end; target < 1%%, within 4 MiB)\n"
      "  status p50 %.2f ms max %.2f ms; diagnostics p50 %.2f ms max %.2f ms\n",
      minutes, (cpuSeconds(pid) - cpu_start) / wall * 100, rss[0], rss.size() > 1 ? *low : rss[0],
      rss.size() > 1 ? *high : rss[0], rss.back() - rss[0], percentile(status_ms, 0.5),
      *std::max_element(status_ms.begin(), status_ms.end()), percentile(diag_ms, 0.5),
      *std::max_element(diag_ms.begin(), diag_ms.end()));

  // 3. A 1 GiB activity log: a hole, then 1 MiB of lines at its end.
  const double rss_before = memoryMiB(pid, "VmRSS"), peak_before = memoryMiB(pid, "VmHWM");
  const uintmax_t gib = uintmax_t{1} << 30;
  std::ofstream(activity, std::ios::trunc).close();
  std::error_code ec;
  fs::resize_file(activity, gib - (1 << 20), ec);
  appendActivityLines(activity, 1 << 20);
  if (ec || fs::file_size(activity, ec) != gib) return fail("the activity log is not 1 GiB");
  times.clear();
  for (int i = 0; i < 20; ++i) {
    Reply r = page.Get("/api/diagnostics");
    if (r.status != 200 || r.body.size() != kDiagnosticsTail || !r.body.ends_with(".txt\n")) {
      return fail("diagnostics of 1 GiB answered " + std::to_string(r.status) + " with " +
                  std::to_string(r.body.size()) + " bytes");
    }
    times.push_back(r.ms);
  }
  std::printf(
      "GET /api/diagnostics of a 1 GiB activity.log, 20 requests: median %.2f ms  max %.2f ms; "
      "RSS %+.2f MiB, peak %+.2f MiB  (target < 50 ms, < 2 MiB)\n",
      percentile(times, 0.5), *std::max_element(times.begin(), times.end()),
      memoryMiB(pid, "VmRSS") - rss_before, memoryMiB(pid, "VmHWM") - peak_before);

  if (auto r = pc.Stop(); !r) return fail(r.error().message());
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int minutes = 10, requests = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--minutes") {
      minutes = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--requests") {
      requests = std::atoi(argv[++i]);
    } else {
      minutes = 0;
      break;
    }
  }
  if (minutes <= 0 || requests <= 0) {
    std::fprintf(stderr, "usage: desktop_bench [--minutes N] [--requests N]\n");
    return 2;
  }
  return kelbrin::e2e::run(minutes, requests);
}
