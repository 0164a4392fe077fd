// The local dashboard as the benchmarks drive it: a computer of the
// end-to-end harness run with its dashboard (`kelbrin run -config`), a
// stand-in xdg-open that keeps the browser shut, and the page's requests
// with the run's token on one kept-alive connection.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "e2e/harness.h"
#include "http/client.h"
#include "testutil/temp_dir.h"

namespace kelbrin::bench {

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Reply {
  int status = 0;
  std::string body;  // empty when the body was only counted
  size_t bytes = 0;
  double ms = 0;
};

class Page {
 public:
  Page(http::Client client, std::string address, std::string token)
      : client_(std::move(client)), address_(std::move(address)), token_(std::move(token)) {}

  // keep_body false counts the body's bytes without keeping them.
  Reply Get(const std::string& path, bool keep_body = true) const {
    return send(http::ClientRequest{.url = "http://" + address_ + path}, keep_body);
  }
  // A POST as the page's fetch makes it, with the page's Origin.
  Reply Post(const std::string& path, std::string body, const std::string& content_type) const {
    http::ClientRequest req{.method = "POST", .url = "http://" + address_ + path};
    req.header.Set("Origin", "http://" + address_);
    req.header.Set("Content-Type", content_type);
    http::SetBody(req, std::move(body));
    return send(std::move(req), true);
  }
  const std::string& address() const { return address_; }

 private:
  Reply send(http::ClientRequest req, bool keep_body) const {
    req.header.Set("X-Kelbrin-Token", token_);
    Reply reply;
    const auto t0 = std::chrono::steady_clock::now();
    auto resp = client_.Do(Context::Background(), std::move(req));
    if (!resp) return reply;
    reply.status = resp->Status();
    if (!resp->Copy([&](std::string_view piece) -> Result<void> {
          reply.bytes += piece.size();
          if (keep_body) reply.body.append(piece);
          return Ok();
        })) {
      reply.status = 0;
    }
    reply.ms = msSince(t0);
    return reply;
  }

  http::Client client_;
  std::string address_, token_;
};

// A program that does nothing, as xdg-open in dir, with dir first on PATH
// for the processes started from here on.
inline void fakeOpener(const std::string& dir) {
  e2e::WriteFile(dir + "/xdg-open", "#!/bin/sh\nexit 0\n", true);
  std::filesystem::permissions(dir + "/xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
}

// The page of pc's dashboard, whose configuration lies in dir: the address
// from the "Kelbrin:" line the run prints and the token file beside the
// configuration, waited for up to 10 s.
inline Result<Page> openDashboard(e2e::Computer& pc, const std::string& dir) {
  std::string address, token;
  const std::regex printed("Kelbrin: http://(127\\.0\\.0\\.1:[0-9]+)/");
  e2e::WaitUntil(std::chrono::seconds(10), [&] {
    std::smatch m;
    const std::string log = pc.Log();
    if (std::regex_search(log, m, printed)) address = m[1].str();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with("desktop-token-")) {
        token = testutil::ReadFile(e.path().string());
        token.erase(token.find_last_not_of('\n') + 1);
      }
    }
    return !address.empty() && token.size() == 64;
  });
  if (address.empty() || token.size() != 64) {
    return Error::New("no dashboard address or token:\n" + pc.Log());
  }
  ASSIGN_OR_RETURN(
      auto client,
      http::Client::New(http::ClientOptions{.request_timeout = std::chrono::seconds(60)}));
  return Page(std::move(client), address, token);
}

// A room with one computer, "desk", run with its dashboard, all in tmp: a
// stand-in xdg-open first on PATH, and the desktop's own configuration and
// redirect pages in tmp as well.
struct Desk {
  explicit Desk(const testutil::TempDir& tmp) : room(tmp.Join("room")), dir(tmp.Join("desk")) {
    fakeOpener(tmp.Join("bin"));
    setenv("XDG_CACHE_HOME", tmp.Join("cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp.Join("config").c_str(), 1);
  }

  // Starts the room and the computer, waits until the computer is in step
  // and opens its page.
  Result<Page> Start() {
    RETURN_IF_ERROR(room.Start());
    ASSIGN_OR_RETURN(std::string code, room.Invite());
    pc = std::make_unique<e2e::Computer>(
        dir, e2e::ComputerOptions{
                 .computer = "desk", .server = room.URL(), .invite = code, .dashboard = true});
    RETURN_IF_ERROR(pc->Start());
    if (!e2e::WaitConverged(room, {pc.get()}, std::chrono::seconds(60)).empty()) {
      return Error::New("the computer did not start");
    }
    return openDashboard(*pc, dir);
  }

  e2e::Room room;
  const std::string dir;  // the computer's configuration and state
  std::unique_ptr<e2e::Computer> pc;
};

}  // namespace kelbrin::bench
