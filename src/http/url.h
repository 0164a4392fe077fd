// URL pieces: percent-encoding, query strings and absolute URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace kelbrin::http {

// Percent-decodes a query component, "+" giving a blank. nullopt on a
// malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes s to stand as one path segment ("/" becomes %2F).
std::string PathEscape(std::string_view s);
// Escapes s for a query component (blank becomes "+").
std::string QueryEscape(std::string_view s);
// Escapes each "/"-separated element of a path with PathEscape.
std::string EscapePathElements(std::string_view path);

// Query parameters in the order they appeared.
class Values {
 public:
  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> All(std::string_view key) const;
  void Add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  void Set(std::string key, std::string value);
  // "k=v&k2=v2", keys sorted, each escaped with QueryEscape.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses "a=1&b=2". Pairs with a malformed escape or holding ";" are dropped
// (the rest are kept); a key without "=" has the value "".
Values ParseQuery(std::string_view raw);

// An absolute URL as the client and the reverse proxy use it: unlike
// base's URL it keeps the path as written (escaped).
struct AbsoluteURL {
  std::string scheme;     // lower case, e.g. "https"
  std::string host;       // host with an optional ":port", as written
  std::string raw_path;   // escaped path as written, may be empty
  std::string raw_query;  // without "?"
  // Path and query as a request target: "/" when the path is empty.
  std::string RequestURI() const;
  std::string String() const;
};

// Parses scheme://host[:port][/path][?query][#fragment]; user information
// is refused. Fails for text that has no scheme or no host.
Result<AbsoluteURL> ParseAbsoluteURL(std::string_view text);

}  // namespace kelbrin::http
