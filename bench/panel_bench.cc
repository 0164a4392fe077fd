// The administration panel under load, run as the real `kelbrin serve`
// process over loopback:
//  1. the overview with 200 computers: page times (p50, p99) and the
//     server's resident memory with a 1,000-line and a 1,000,000-line
//     event log;
//  2. the latency of upload completions, idle and while 8 sessions reload
//     the overview;
//  3. 64 concurrent wrong logins: attempts per second and the server's CPU,
//     and the time of a device-ticket login meanwhile.
//   build/bench/panel_bench [requests-per-series]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "index/store.h"
#include "proc_stats.h"
#include "protocol/hash.h"
#include "protocol/records.h"

namespace kelbrin {
namespace {

using namespace kelbrin::bench;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Finds the line of /proc/<pid>/status that begins with key (colon included) and parses the number
// after it. std::stol skips the spaces and stops at " kB", so "VmRSS:   5120 kB" gives 5120.
// Returns -1 when no line matches.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "panel_bench: %s\n", what.c_str());
  return 1;
}

struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
};

// A failed request yields status 0 and an empty body. An error while reading the body is ignored,
// leaving whatever part arrived.
Answer send(const http::Client& client, http::ClientRequest req) {
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) return {};
  Answer a{resp->Status(), resp->Header(), {}};
  (void)resp->Copy([&](std::string_view d) -> Result<void> {
    a.body.append(d);
    return Ok();
  });
  return a;
}

// Writes lines events to the log, one upload event each.
void writeEvents(const std::string& path, int lines) {
  // Truncates first, so each series starts from exactly the given number of lines.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  for (int i = 0; i < lines; ++i) {
    line = "{\"time\":\"2026-12-16T10:00:00Z\",\"kind\":\"upload\",\"path\":\"Mappe " +
           std::to_string(i % 100) + "/dokument " + std::to_string(i) +
           ".txt\",\"person\":\"Person\"}\n";
    out << line;
  }
}

int run(int requests) {
  // Named by process id. Cleanup is declared before the server, so it is destroyed after the
  // server and removes the folder on every return path.
  const std::string work = "/tmp/kelbrin-panel-bench-" + std::to_string(getpid());
  fs::create_directories(work + "/data");
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  const std::string sync_token = "bench-sync-token-0123456789";
  const std::string admin_token = "bench-admin-token-0123456789";
  {
    auto store = index::Open(work + "/data");
    if (!store) return fail(store.error().message());
    const Context ctx = Context::Background();
    // Computer 0 carries the sync token and computer 1 the admin token; the rest get their own
    // machine tokens. Only the hashes of these tokens are stored.
    for (int i = 0; i < 200; ++i) {
      std::string token = i == 0   ? sync_token
                          : i == 1 ? admin_token
                                   : "machine-" + std::to_string(i) + "-0123456789";
      auto m = (*store)->Join(ctx, "Person " + std::to_string(i), "PC-" + std::to_string(i),
                              index::HashSecret(token), std::nullopt, Now());
      if (!m) return fail("join");
      // Every fourth computer (i = 3, 7, ..., 199) is left unapproved, so 150 are approved and 50
      // wait. Computer 1 is the only one given the admin role.
      if (i % 4 != 3 &&
          !(*store)->ApproveWithRole(ctx, m->ID, i == 1 ? "admin" : "sync", std::nullopt, Now())) {
        return fail("approve");
      }
    }
    (void)(*store)->Close();
  }
  std::ofstream(work + "/pw") << "bench-password\n";
  // The port comes from the process id, in the range 20000..39999; for example, pid 54321 gives
  // 34321.
  const std::string listen = "127.0.0.1:" + std::to_string(20000 + getpid() % 20000);
  std::ofstream(work + "/server.toml")
      << "listen = \"" << listen << "\"\ndata = \"" << work << "/data\"\nadmin_password_file = \""
      << work << "/pw\"\ndisk_ceiling_bytes = 1000000000\n";
  bench::ServeProcess server(KELBRIN_EXE, work + "/server.toml");
  const pid_t pid = server.pid();
  // A pid of 0 is how a failed spawn shows here.
  if (pid == 0) return fail("spawn");
  const std::string base = "http://" + listen;
  auto client = *http::Client::New();
  auto get = [&](const http::Client& c, const std::string& path, const std::string& cookie) {
    http::ClientRequest req{.url = base + path};
    if (!cookie.empty()) req.header.Set("Cookie", "kelbrin_session=" + cookie);
    return send(c, std::move(req));
  };
  bool up = false;
  // Polls /healthz up to 100 times, 50 ms apart, so the server has about 5 s to come up.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = get(client, "/healthz", "").status == 200;
  }
  if (!up) return fail("server did not start on " + listen);
  // Returns the hex session id from the Set-Cookie header, or an empty string when the login gave
  // none.
  auto login = [&](const http::Client& c, const std::string& password) {
    http::ClientRequest req{.method = "POST", .url = base + "/admin/login"};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::SetBody(req, "password=" + password);
    Answer a = send(c, std::move(req));
    std::smatch m;
    std::string set = a.header.Get("Set-Cookie");
    return std::regex_search(set, m, std::regex("kelbrin_session=([0-9a-f]+)")) ? m[1].str() : "";
  };
  const std::string cookie = login(client, "bench-password");
  if (cookie.empty()) return fail("login");

  // 1. The overview against the size of the event log.
  std::printf("overview, 200 computers, %d requests per series\n", requests);
  // Rewrites events.log under the running server between the two series. The RSS and peak figures
  // are read after each series.
  for (int lines : {1000, 1000000}) {
    writeEvents(work + "/data/events.log", lines);
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
      auto t0 = Clock::now();
      Answer a = get(client, "/admin", cookie);
      if (a.status != 200) return fail("overview status " + std::to_string(a.status));
      // Each time covers the whole request, including reading the page body.
      times.push_back(ms(Clock::now() - t0));
    }
    std::printf("  events.log %8d lines: p50 %6.2f ms  p99 %6.2f ms  RSS %ld KiB (peak %ld KiB)\n",
                lines, percentile(times, 0.5), percentile(times, 0.99), statusKiB(pid, "VmRSS:"),
                statusKiB(pid, "VmHWM:"));
  }

  // 2. Upload completions, idle and while 8 sessions reload the overview.
  auto completions = [&](int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      std::string data = "bench " + std::to_string(i) + " " +
                         std::to_string(Clock::now().time_since_epoch().count());
      // The path mixes i, the number of finished uploads and the current clock ticks, so repeated
      // calls never reuse a path.
      protocol::UploadStart start{
          "uploads/f" + std::to_string(i) + "-" + std::to_string(times.size()) +
              std::to_string(Clock::now().time_since_epoch().count()) + ".txt",
          "", static_cast<int64_t>(data.size()), protocol::HashBytes(data), false};
      http::ClientRequest open{.method = "POST", .url = base + "/api/v1/uploads"};
      open.header.Set("Authorization", "Bearer " + sync_token);
      http::SetBody(open, *protocol::EncodeJSON(start));
      Answer o = send(client, std::move(open));
      protocol::UploadCreated created;
      // Any step that fails, or an n of zero or less, returns an empty vector; the callers treat
      // that as a failure.
      if (o.status != 201 || !protocol::DecodeJSON(o.body, &created)) return std::vector<double>{};
      http::ClientRequest put{.method = "PUT", .url = base + "/api/v1/uploads/" + created.ID};
      put.header.Set("Authorization", "Bearer " + sync_token);
      put.header.Set("X-Kelbrin-Offset", "0");
      http::SetBody(put, data);
      if (send(client, std::move(put)).status != 204) return std::vector<double>{};
      http::ClientRequest done{.method = "POST",
                               .url = base + "/api/v1/uploads/" + created.ID + "/complete"};
      done.header.Set("Authorization", "Bearer " + sync_token);
      // Only the completion is timed. The upload start and the single PUT at offset 0 happen
      // before t0.
      auto t0 = Clock::now();
      if (send(client, std::move(done)).status != 200) return std::vector<double>{};
      times.push_back(ms(Clock::now() - t0));
    }
    return times;
  };
  auto idle = completions(requests);
  if (idle.empty()) return fail("upload");
  std::printf("upload completion idle: p50 %.2f ms p99 %.2f ms\n", percentile(idle, 0.5),
              percentile(idle, 0.99));
  // Eight sessions reloading: people pressing reload once a second, then
  // the same sessions reloading back to back as a stress case.
  for (auto pause : {std::chrono::milliseconds(1000), std::chrono::milliseconds(0)}) {
    std::atomic<bool> loading{true};
    std::atomic<long> pages{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
      // pause is captured by value, so each thread keeps its own copy of the series' pause.
      readers.emplace_back([&, pause] {
        auto c = *http::Client::New();
        // Each reader logs in on its own client, so the eight load the overview as separate
        // sessions.
        std::string mine = login(c, "bench-password");
        while (loading) {
          if (get(c, "/admin", mine).status == 200) ++pages;
          // Sleeps in 50 ms steps, checking loading each time, so a reader stops within about 50
          // ms. A pause of 0 skips the loop and reloads back to back.
          for (auto slept = std::chrono::milliseconds(0); loading && slept < pause;
               slept += std::chrono::milliseconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
      });
    }
    // Gives the readers time to log in and start loading before the completions are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    auto busy = completions(requests);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    loading = false;
    // The threads refer to this iteration's locals, so they are joined before the loop body ends
    // and before any return.
    for (auto& t : readers) t.join();
    if (busy.empty()) return fail("upload under load");
    std::printf("  with 8 sessions reloading %s: p50 %.2f ms p99 %.2f ms (%.0f pages/s)\n",
                pause.count() > 0 ? "once a second" : "back to back", percentile(busy, 0.5),
                percentile(busy, 0.99), static_cast<double>(pages.load()) / wall);
  }

  // 3. 64 concurrent wrong logins, and a ticket login meanwhile.
  std::atomic<bool> guessing{true};
  std::atomic<long> attempts{0};
  std::vector<std::thread> guessers;
  // The CPU and wall baselines are taken before the guessers start, so the figures cover the whole
  // guessing period of about 8 s.
  const double cpu0 = cpuSeconds(pid);
  auto g0 = Clock::now();
  for (int i = 0; i < 64; ++i) {
    guessers.emplace_back([&] {
      auto c = *http::Client::New();
      while (guessing) {
        http::ClientRequest req{.method = "POST", .url = base + "/admin/login"};
        req.header.Set("Content-Type", "application/x-www-form-urlencoded");
        http::SetBody(req, "password=wrong");
        // Only 401 answers count as attempts.
        if (send(c, std::move(req)).status == 401) ++attempts;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto t0 = Clock::now();
  http::ClientRequest issue{.method = "POST", .url = base + "/api/v1/admin-ticket"};
  issue.header.Set("Authorization", "Bearer " + admin_token);
  Answer ticket = send(client, std::move(issue));
  std::smatch m;
  // The ticket must appear as 32 hex digits in the JSON answer. Otherwise the guessers are stopped
  // and joined before returning.
  if (!std::regex_search(ticket.body, m, std::regex("\"ticket\":\"([0-9a-f]{32})\""))) {
    guessing = false;
    for (auto& t : guessers) t.join();
    return fail("ticket");
  }
  Answer device = get(client, "/admin/device?ticket=" + m[1].str(), "");
  // Covers both issuing the ticket and the device login that uses it.
  const double ticket_ms = ms(Clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  guessing = false;
  for (auto& t : guessers) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - g0).count();
  const double cpu = cpuSeconds(pid) - cpu0;
  // CPU seconds over wall seconds give cores; for example, 12 s of CPU over 8 s of wall is 1.50
  // cores.
  std::printf(
      "64 concurrent wrong logins: %.1f attempts/s, server CPU %.2f cores; "
      "ticket login meanwhile %.0f ms (status %d)\n",
      static_cast<double>(attempts.load()) / wall, cpu / wall, ticket_ms, device.status);
  return 0;
}

}  // namespace
}  // namespace kelbrin

// Without an argument, each series makes 200 requests.
int main(int argc, char** argv) { return kelbrin::run(argc > 1 ? std::atoi(argv[1]) : 200); }
