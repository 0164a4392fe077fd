/*
 * Percent-encoding helpers, a query-string container and a splitter for absolute URLs. The escape
 * functions build their output byte by byte from isUnreserved and appendEscaped, and QueryUnescape
 * reverses QueryEscape through the shared unescape loop. Values keeps pairs in arrival order:
 * ParseQuery fills it from raw text and Encode writes it back sorted by key. ParseAbsoluteURL
 * checks the scheme and lower-cases it, drops any fragment, then splits host, path and query,
 * keeping path and query escaped as written.
 */
#include "http/url.h"

#include <algorithm>

namespace kelbrin::http {
namespace {

// Gives the value of one hex digit in either case, or -1 so that the caller refuses the escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies s, turning each %XX into the byte 0xXX (so "%41" gives "A"), and turning "+" into a blank
// only when asked. A "%" needs two hex digits after it: a trailing "%2" or a "%zz" makes the whole
// result nullopt.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes c as "%" and two upper-case hex digits, high nibble first, so 0x2F gives "%2F". Because c
// is unsigned, both indexes stay in 0 to 15.
void appendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

// Keeps $&+,:=@ literal along with the unreserved bytes. Every other byte, "/" and blank included,
// is escaped, so "a b/c" gives "a%20b%2Fc".
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c) ||
        std::string_view("$&+,:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// Only unreserved bytes stay literal, and a blank becomes "+", so "a b/c" gives "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapePathElements(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    // With no slash left, find returns npos and substr takes the rest, so the last element is
    // escaped before returning. "a/b c" gives "a/b%20c".
    size_t slash = path.find('/', start);
    out += PathEscape(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    start = slash + 1;
  }
}

// An absent key and a key with an empty value both give ""; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return "";
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> Values::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Drops every pair with this key, then appends the new pair, so the key moves to the end: a, b, a
// after Set("a", x) becomes b, a=x.
void Values::Set(std::string key, std::string value) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
  Add(std::move(key), std::move(value));
}

std::string Values::Encode() const {
  // Sorts pointers rather than copies of the pairs. stable_sort keeps repeated keys in insertion
  // order, so b=2, a=1, b=1 encodes as "a=1&b=2&b=1".
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& p : pairs_) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(p->first);
    out.push_back('=');
    out += QueryEscape(p->second);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Skips the empty pieces left by "&&" or a trailing "&", and any pair that holds ";".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape in either half drops only this pair. "=x" is kept, with an empty key.
    if (!key || !value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

std::string AbsoluteURL::RequestURI() const {
  std::string out = raw_path.empty() ? "/" : raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string AbsoluteURL::String() const {
  std::string out = scheme + "://" + host + raw_path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

Result<AbsoluteURL> ParseAbsoluteURL(std::string_view text) {
  AbsoluteURL u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return Errorf("parse url {:?}: missing scheme", std::string(text));
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    // The first character must be a letter; digits, "+", "-" and "." are allowed only after it.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Errorf("parse url {:?}: invalid scheme", std::string(text));
    u.scheme.push_back(lower(c));
  }
  std::string_view rest = text.substr(colon + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (host.find('@') != std::string_view::npos) {
    return Errorf("parse url {:?}: user information is not supported", std::string(text));
  }
  if (host.empty()) return Errorf("parse url {:?}: missing host", std::string(text));
  for (unsigned char c : host) {
    // The host refuses blanks, control and non-ASCII bytes, "%" and "\\". The later check on path
    // and query still allows bytes above 0x7f.
    if (c <= ' ' || c >= 0x7f || c == '%' || c == '\\') {
      return Errorf("parse url {:?}: invalid host", std::string(text));
    }
  }
  u.host = std::string(host);
  size_t q = rest.find('?');
  u.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(rest.substr(q + 1));
  // A path whose escapes PercentDecode refuses fails the whole parse.
  if (!PercentDecode(u.raw_path))
    return Errorf("parse url {:?}: invalid escape", std::string(text));
  for (unsigned char c : rest) {
    if (c <= ' ' || c == 0x7f)
      return Errorf("parse url {:?}: invalid character", std::string(text));
  }
  return u;
}

}  // namespace kelbrin::http
