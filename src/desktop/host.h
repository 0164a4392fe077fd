// Pieces of the dashboard host that find it and prove it: where a run
// listens and keeps its token file, the token itself, and the probe that
// tells whether a dashboard with a given token answers at an address.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "desktop/app.h"
#include "http/response.h"
#include "platform/env.h"

namespace kelbrin::desktop {

// Where a run with a configuration file of its own listens and keeps its
// token file: port 20000 + (the first 4 bytes of the SHA-256 digest of the
// absolute configuration path, big-endian, modulo 40000) on 127.0.0.1, and
// "desktop-token-" + the hex of the digest's first 8 bytes beside the file.
struct runPlace {
  std::string address;
  std::string tokenFile;
};
runPlace placeFor(std::string_view abs_config_path);

// A new token: 32 random bytes as 64 lower-case hex digits.
Result<std::string> newToken(platform::Env& env);

// Replaces the token file with token and a line feed, mode 0600: a new file
// renamed over the old one, so a link planted at path is replaced, never
// written through.
Result<void> writeTokenFile(platform::Env& env, const std::string& path, std::string_view token);

// True when a dashboard of this program with token answers GET /healthz at
// address within 2 seconds (status 200 and "X-Kelbrin-Desktop: 1").
bool aliveAt(std::string_view address, std::string_view token);

// Header reading limit and shutdown grace of the dashboard's server.
inline constexpr auto kHeaderLimit = std::chrono::seconds(5);
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Everything a dashboard run is started with.
struct runSpec {
  bool openBrowser = false;
  std::string version;
  std::string configPath;  // absolute
  std::string statePath;   // the state of a configuration setup writes anew
  std::string tokenFile;
  std::vector<std::string> addresses;  // tried in order
  // The configuration given to `run`: its invitation code and debug flag
  // go to the first engine start.
  std::optional<config::Client> initial;
  // Codes typed on the console, handed to whichever engine runs.
  Channel<std::string>* console = nullptr;
  // Called once the address is printed.
  std::function<void()> ready;
  engineFn engine;
  update::Settings updates;
  platform::Env* env = nullptr;  // Env::Default()
  std::ostream* out = nullptr;   // the address line; std::cout
  std::ostream* err = nullptr;   // the browser's failure; std::cerr
};

// The dashboard host: listens on the first free address (or hands over to
// the dashboard with the same token file that holds it), writes the token
// file, runs the engine when configured, and serves until ctx ends. Then
// the server stops within kShutdownGrace and the engine within kStopLimit.
// Nil after an orderly stop or a hand-over; otherwise the error.
Result<void> runAt(const Context& ctx, const runSpec& spec);

// The dashboard's routes behind the guard: everything but /healthz,
// /unlock, the page and its files needs token. GET answers HEAD; every
// other GET path gives the page, other methods there 405.
http::Handler routes(app& a, const std::string& address, const std::string& token);

}  // namespace kelbrin::desktop
