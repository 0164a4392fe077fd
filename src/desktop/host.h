// Pieces of the dashboard host that find it and prove it: where a run
// listens and keeps its token file, the token itself, and the probe that
// tells whether a dashboard with a given token answers at an address.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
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

}  // namespace kelbrin::desktop
