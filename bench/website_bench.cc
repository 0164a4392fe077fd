// The website editor's side of a room, with real processes on loopback: a
// `kelbrin serve` with the website gateway and `kelbrin-website-editor`
// beside it. Prints
//   1. internal writes of 4 KiB files (new paths, then each replaced) on
//      one kept-alive connection: writes per second,
//   2. a small GET (the editor's script, 0.3 KiB) through the gateway and
//      straight to the editor, interleaved: median and 99th percentile of
//      each and what the gateway adds.
//   build/bench/website_bench [--writes N] [--requests N]
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "e2e/harness.h"
#include "http/client.h"
#include "proc_stats.h"
#include "testutil/net.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

using namespace kelbrin::bench;
using Clock = std::chrono::steady_clock;

// The same token goes into the file read by serve and by the editor and into the header of direct
// requests, so all three agree.
const std::string kToken = "website-bench-token-0123456789abcdef";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "website_bench: %s\n", what.c_str());
  return 1;
}

// One request on the shared client; the status, or 0 when it failed.
int send(const http::Client& client, http::ClientRequest req) {
  // Copy drains the body into a sink that keeps nothing, so the whole response is read before the
  // connection is reused; a transport or body failure returns 0, which matches no expected status.
  auto resp = client.Do(Context::Background(), std::move(req));
  if (!resp) return 0;
  if (!resp->Copy([](std::string_view) { return Ok(); })) return 0;
  return resp->Status();
}

int run(int writes, int requests) {
  testutil::TempDir tmp;
  const std::string token_file = tmp.WriteFile("editor.token", kToken + "\n");
  const int editor_port = testutil::FreeLoopbackPort();
  const std::string editor_url = "http://127.0.0.1:" + std::to_string(editor_port);
  Room room(tmp.Join("room"), int64_t{1} << 30);
  // Points the website gateway of serve at the editor's address and at the shared token file.
  room.SetExtraConfig("website_upstream = \"" + editor_url + "\"\nwebsite_token_file = \"" +
                      token_file + "\"\n");
  if (!room.Start()) return fail("serve did not start: " + room.Log());
  testutil::BackgroundProcess editor(
      WEBSITE_EDITOR_EXE, {"-listen", "127.0.0.1:" + std::to_string(editor_port), "-server",
                           room.URL(), "-token-file", token_file, "-state", tmp.Join("state")});
  // Without a token the editor answers /client with 403, so that status shows it is listening; a
  // refused connection just keeps the wait going for up to 10 s.
  if (!WaitUntil(10s, [&] {
        auto a = Get(editor_url + "/client");
        return a && a->status == 403;
      })) {
    return fail("the editor did not start: " + editor.Err());
  }
  auto client = http::Client::New();
  if (!client) return fail(client.error().message());

  // 1. Internal writes.
  const std::string data = Base64Encode(std::string(4096, 'w'));
  auto write = [&](int i) {
    http::ClientRequest req{.method = "POST", .url = room.URL() + "/internal/website/file"};
    req.header.Set("X-Kelbrin-Editor-Token", kToken);
    http::SetBody(req, "{\"path\":\"Websites/bench/pages/p" + std::to_string(i) +
                           ".html\",\"data\":\"" + data + "\"}");
    return send(*client, std::move(req));
  };
  // Both rounds use paths p0 to p(writes-1): the first creates them and the second overwrites
  // each; any status other than 204 stops the run.
  for (const char* round : {"new files", "replacing"}) {
    auto t0 = Clock::now();
    for (int i = 0; i < writes; ++i) {
      if (int status = write(i); status != 204) {
        return fail("write " + std::to_string(i) + " answered " + std::to_string(status));
      }
    }
    // With 1000 writes in 0.50 s this prints 2000 writes/s.
    const double seconds = ms(Clock::now() - t0) / 1000;
    std::printf("internal writes of 4 KiB, %s: %d in %.2f s = %.0f writes/s\n", round, writes,
                seconds, writes / seconds);
  }

  // 2. The gateway's added latency.
  http::ClientRequest login{.method = "POST", .url = room.URL() + "/admin/login"};
  login.header.Set("Content-Type", "application/x-www-form-urlencoded");
  http::SetBody(login, std::string("password=") + Room::kPassword);
  // The login goes through Exchange rather than the shared client; its Set-Cookie must carry a
  // session of 32 hex digits.
  auto logged = Exchange(std::move(login));
  std::smatch m;
  std::string set = logged ? logged->header.Get("Set-Cookie") : "";
  if (!std::regex_search(set, m, std::regex("kelbrin_session=([0-9a-f]{32})"))) {
    return fail("no session");
  }
  const std::string cookie = "kelbrin_session=" + m[1].str();
  std::vector<double> through, direct;
  // The first 100 pairs warm both paths and are dropped: with 2000 requests, 2100 pairs run and
  // 2000 of each are kept.
  for (int i = 0; i < requests + 100; ++i) {
    http::ClientRequest via{.url = room.URL() + "/assets/editor.js"};
    via.header.Set("Cookie", cookie);
    http::ClientRequest straight{.url = editor_url + "/assets/editor.js"};
    straight.header.Set("X-Kelbrin-Editor-Token", kToken);
    // The direct request sends the token and role headers itself in place of the session cookie.
    straight.header.Set("X-Kelbrin-Editor-Role", "admin");
    // Gateway and direct requests alternate within each iteration, so drift over the run affects
    // both series alike.
    auto t0 = Clock::now();
    if (send(*client, std::move(via)) != 200) return fail("GET through the gateway failed");
    auto t1 = Clock::now();
    if (send(*client, std::move(straight)) != 200) return fail("GET of the editor failed");
    auto t2 = Clock::now();
    if (i < 100) continue;  // warming up
    through.push_back(ms(t1 - t0));
    direct.push_back(ms(t2 - t1));
  }
  std::printf("small GET, %d each:\n", requests);
  std::printf("  straight to the editor:  median %.3f ms  p99 %.3f ms\n", percentile(direct, 0.5),
              percentile(direct, 0.99));
  std::printf("  through the gateway:     median %.3f ms  p99 %.3f ms\n", percentile(through, 0.5),
              percentile(through, 0.99));
  // These are differences of percentiles, not percentiles of per-pair differences, so they can
  // come out negative.
  std::printf("  added by the gateway:    median %.3f ms  p99 %.3f ms\n",
              percentile(through, 0.5) - percentile(direct, 0.5),
              percentile(through, 0.99) - percentile(direct, 0.99));
  return 0;
}

}  // namespace
}  // namespace kelbrin::e2e

int main(int argc, char** argv) {
  int writes = 1000, requests = 2000;
  // Arguments are read in pairs; unknown flags and a trailing lone argument are ignored, and atoi
  // turns non-numbers into 0, which the check below rejects.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--writes") == 0) writes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
  }
  if (writes <= 0 || requests <= 0) {
    std::fprintf(stderr, "usage: website_bench [--writes N] [--requests N]\n");
    return 2;
  }
  return kelbrin::e2e::run(writes, requests);
}
