/*
 * Splits "host:port" text and parses IP addresses and ports. IPv4 text must be exactly four dotted
 * decimal parts. IPv6 text is read group by group into sixteen bytes, with "::" recorded as a byte
 * position and filled with zeros by shifting the later bytes to the end. ParseIP stores IPv4 in
 * the IPv4-mapped IPv6 form, which IsV4 and IsLoopback test for.
 */
#include "base/netaddr.h"

#include <algorithm>

namespace kelbrin {
namespace {

Error addrError(std::string_view hostport, const char* why) {
  return Errorf("address {}: {}", hostport, why);
}

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 3) v = v * 10 + (s[n++] - '0');
    if (n == 0 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // "::" alone is the all-zero address.
    if (s.empty()) return out;
  }
  int i = 0;
  while (i < 16) {
    // A trailing dotted IPv4 part fills the last four bytes.
    size_t n = 0;
    int v = 0;
    while (n < s.size() && hexValue(s[n]) >= 0 && n < 5) v = v * 16 + hexValue(s[n++]);
    if (n == 0 || n > 4) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // A dotted IPv4 tail must fill exactly bytes 12 to 15, or come after "::" with room for four
      // bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parseV4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[i + k] = (*v4)[k];
      i += 4;
      s = {};
      break;
    }
    out[i] = static_cast<uint8_t>(v >> 8);
    out[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A lone trailing ':' is refused here, and a second "::" is refused just below.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int move = 16 - i;
    // Moves the bytes after "::" to the end: "1::2" ends with i at 4 and ellipsis at 2, so bytes 2
    // and 3 move to 14 and 15 and are zeroed.
    for (int k = i - 1; k >= ellipsis; --k) {
      out[k + move] = out[k];
      out[k] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  size_t j = 0, k = 0;
  std::string_view host;
  // hostport is non-empty here, since rfind found a colon.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The last colon must follow ']' directly: "[::1]:80:90" has too many colons, and "[::1]x:80"
    // is missing its port.
    if (end + 1 != i) {
      return addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                          : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // An unbracketed host may hold no colon, so "::1:80" is refused. The port is not checked here
    // and may be empty, as in "host:".
    if (host.find(':') != std::string_view::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  // j and k start past the bracket pair already accepted, so only stray brackets are found.
  if (hostport.find('[', j) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

bool IPAddress::IsV4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool IPAddress::IsLoopback() const {
  if (IsV4()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseV4(text);
    if (!v4) return std::nullopt;
    // IPv4 is stored mapped: ten zero bytes, two 0xff bytes, then the four parts.
    ip.bytes[10] = ip.bytes[11] = 0xff;
    for (int k = 0; k < 4; ++k) ip.bytes[12 + k] = (*v4)[k];
    return ip;
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
  return ip;
}

std::optional<int> ParsePort(std::string_view port, int lo, int hi) {
  if (port.empty()) return std::nullopt;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap of 1,000,000 keeps a long digit string from overflowing int. Leading zeros are
    // accepted, so "080" gives 80.
    v = std::min(v * 10 + (c - '0'), 1'000'000);
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace kelbrin
