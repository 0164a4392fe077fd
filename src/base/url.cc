/*
 * Parses URL text in a fixed order. It rejects control bytes, cuts the fragment at the first '#',
 * reads a scheme ending in ':', and splits off the query at '?'. Scheme text without a leading
 * slash is stored as opaque; otherwise an authority after '//' is taken and the rest is decoded as
 * the path. parseHost checks and partly unescapes the host, and Hostname and Port later split the
 * stored Host at its last colon.
 */
#include "base/url.h"

#include <cctype>

namespace kelbrin {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Only called after isHex, so c is a digit or a letter a-f in either case.
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// ":digits" or empty.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters a host may hold as they are (beyond letters and digits).
bool hostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed host looks for a port only after the last ']', so IPv6 colons inside the
    // brackets are not taken for a port; an unbracketed host treats the text after its last colon
    // as the port.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    if (!validOptionalPort(host.substr(i + 1))) {
      return Errorf("invalid port \"{}\" after host", host.substr(i + 1));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!validOptionalPort(host.substr(i))) {
      return Errorf("invalid port \"{}\" after host", host.substr(i));
    }
  }
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Needs two bytes after '%': in "a%4", i+2 equals the size, so the escape is rejected.
      if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) {
        return Errorf("invalid URL escape \"{}\"", host.substr(i, 3));
      }
      // Hosts may escape only non-ASCII bytes (and "%" itself).
      int byte = hexVal(host[i + 1]) << 4 | hexVal(host[i + 2]);
      // %41 ('A') is refused, while %C3 and %25 decode to a byte.
      if (byte < 0x80 && byte != '%') {
        return Errorf("invalid URL escape \"{}\"", host.substr(i, 3));
      }
      out += static_cast<char>(byte);
      i += 2;
      continue;
    }
    if (!hostCharOK(c)) return Errorf("invalid character \"{}\" in host name", std::string(1, c));
    out += c;
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // '+' stays as it is; a truncated or non-hex escape fails the whole decode.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexVal(s[i + 1]) << 4 | hexVal(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  // "[::1]:80" drops ":80" and then the brackets, giving "::1"; "[::1]" keeps its colons because
  // ":1]" is not a valid port.
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    // A trailing colon with no digits gives an empty port, the same as having no port.
    return std::string(h.substr(colon + 1));
  }
  return "";
}

Result<URL> ParseURL(std::string_view raw) {
  const std::string_view whole = raw;
  auto fail = [whole](const Error& why) { return Wrapf(why, "parse \"{}\"", whole); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Error::New("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(raw.substr(hash + 1));
    if (!frag) return fail(Error::New("invalid URL escape in fragment"));
    u.Fragment = std::move(*frag);
    u.HasFragment = true;
    raw = raw.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; up to ":".
  std::string_view rest = raw;
  // Scans the run of scheme characters. A scheme is taken, lowercased, only if the run stops at
  // ':', so "1a:b" has none and the whole text stays in rest.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      for (char s : raw.substr(0, i))
        u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  // A lone trailing '?' sets ForceQuery with an empty query; otherwise everything after the first
  // '?' becomes RawQuery, undecoded.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading slash, as in mailto:x, the remainder is stored undecoded as
  // Opaque and parsing ends; without a scheme, a colon before the first slash is refused.
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  // Only exactly two slashes start an authority; "///x" keeps all of its slashes in the path.
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' ends the user information, so an earlier '@' stays in User, which is stored
    // percent-decoded.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return fail(Error::New("net/url: invalid userinfo"));
      auto user = PercentDecode(userinfo);
      if (!user) return fail(Error::New("invalid URL escape in user information"));
      u.User = std::move(*user);
      host = authority.substr(at + 1);
    }
    auto parsed = parseHost(host);
    if (!parsed) return fail(parsed.error());
    u.Host = std::move(*parsed);
  }
  auto path = PercentDecode(rest);
  if (!path) return fail(Error::New("invalid URL escape in path"));
  u.Path = std::move(*path);
  return u;
}

}  // namespace kelbrin
