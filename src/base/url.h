// URL parsing in the common web form: scheme://user@host:port/path?query#fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin {

struct URL {
  std::string Scheme;               // lower case
  std::string Opaque;               // "scheme:opaque" forms without "//"
  std::optional<std::string> User;  // the user information, when an "@" was given
  std::string Host;                 // host or host:port, IPv6 in brackets
  std::string Path;                 // percent-decoded
  std::string RawQuery;
  bool ForceQuery = false;   // a "?" with nothing after it
  std::string Fragment;      // percent-decoded
  bool HasFragment = false;  // a "#" was present

  // Host without port and brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
};

// Parses an absolute or relative URL. Fails for control characters, a
// missing scheme before ":", bad percent escapes, an invalid port or
// characters a host may not hold.
Result<URL> ParseURL(std::string_view raw);

// Percent-decodes s ("+" stays "+"); nullopt for a bad escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace kelbrin
