// Host, port and IP address text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin {

// "host:port" or "[v6host]:port" into host (without brackets) and port.
// The port may be empty after a colon; a missing colon is an error.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// An IPv4 or IPv6 address; IPv4 is held in its IPv6-mapped form.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool IsV4() const;
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
};

// Dotted IPv4 (no leading zeros) or IPv6 (with "::" and a trailing dotted
// part); names and zones are not addresses.
std::optional<IPAddress> ParseIP(std::string_view text);

// The port text as a number within [lo, hi]: decimal digits only.
std::optional<int> ParsePort(std::string_view port, int lo, int hi);

}  // namespace kelbrin
