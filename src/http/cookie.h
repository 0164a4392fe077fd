// Cookies: reading the Cookie header and writing Set-Cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace kelbrin::http {

class ResponseWriter;

enum class SameSite { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<Time> expires;
  // > 0: Max-Age in seconds; < 0: Max-Age=0 (delete now); 0: not sent.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kUnset;
};

// The Set-Cookie value; "" when the name is not a valid token. Bytes of the
// value and path that a cookie cannot hold are dropped.
std::string FormatSetCookie(const Cookie& c);
// Adds a Set-Cookie header (nothing for an invalid cookie).
void SetCookie(ResponseWriter& w, const Cookie& c);

// The name=value pairs of one Cookie header value, in order; malformed
// pairs are skipped and surrounding double quotes removed.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

}  // namespace kelbrin::http
