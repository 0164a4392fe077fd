/*
 * Derives where a dashboard run listens and keeps its token from one SHA-256 digest of its
 * configuration path, so a given path maps to the same place on every run. It also mints the
 * token, writes the token file by replacement, and probes whether a dashboard holding a given
 * token answers at an address.
 */
#include "desktop/host.h"

#include <charconv>
#include <chrono>

#include "desktop/guard.h"
#include "http/client.h"
#include "platform/path.h"
#include "protocol/hash.h"

namespace kelbrin::desktop {

// The digest is hex text: its first 8 digits, parsed as a uint32, choose the port, and its first
// 16 name the file. For example, a digest starting "0000ffff" gives 65535, and 65535 % 40000 =
// 25535, so port 45535. Ports always fall in 20000..59999, and the token file sits in the
// configuration's own directory.
runPlace placeFor(std::string_view abs_config_path) {
  const std::string digest = protocol::HashBytes(abs_config_path);
  uint32_t first = 0;
  std::from_chars(digest.data(), digest.data() + 8, first, 16);
  return runPlace{
      .address = "127.0.0.1:" + std::to_string(20000 + first % 40000),
      .tokenFile = platform::PathJoin({platform::PathDir(std::string(abs_config_path)),
                                       "desktop-token-" + digest.substr(0, 16)}),
  };
}

Result<std::string> newToken(platform::Env& env) { return platform::RandomHex(env, 32); }

Result<void> writeTokenFile(platform::Env& env, const std::string& path, std::string_view token) {
  // The new file gets its mode before it is renamed into place; a chmod of
  // the path afterwards would follow a link put there meanwhile.
  return platform::ReplaceFile(env, path, std::string(token) + "\n", 0600, ".desktop-token-");
}

bool aliveAt(std::string_view address, std::string_view token) {
  // An empty token is rejected without any network call.
  if (token.empty()) return false;
  auto client = http::Client::New(
      http::ClientOptions{.request_timeout = std::chrono::seconds(2), .follow_redirects = false});
  if (!client) return false;
  http::ClientRequest req{.url = "http://" + std::string(address) + "/healthz"};
  req.header.Set(kTokenHeader, std::string(token));
  auto resp = client->Do(Context::Background(), std::move(req));
  // Status 200 alone is not enough: the marker header tells this program's dashboard apart from
  // anything else on the port.
  return resp && resp->Status() == 200 && resp->Header().Get("X-Kelbrin-Desktop") == "1";
}

}  // namespace kelbrin::desktop
