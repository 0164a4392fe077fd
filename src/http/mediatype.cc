/*
 * Parses and formats media-type values. The type is checked as token or token/token and
 * lower-cased. Parameters are then read one by one. Plain names go into one map; names holding '*'
 * are grouped by the part before the star and merged afterwards. That merge lets an extended or
 * continued value replace a plain one of the same name. Formatting sorts the parameters and picks,
 * per value, a token, a quoted string or percent-encoded UTF-8.
 */
#include "http/mediatype.h"

#include <algorithm>
#include <optional>

#include "http/errors.h"
#include "http/url.h"

namespace kelbrin::http {
namespace {

// Excludes controls, space, DEL and every byte above it, and the separators listed; this set is
// wider than the header-name set in headers.cc.
bool isTokenChar(unsigned char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt when neither is there.
std::optional<std::string> consumeValue(std::string_view& s) {
  // A quoted value ends at the next unescaped quote. It is refused when it holds CR or LF or is
  // never closed. So "a\"b" gives a"b, while "C:\dir\x" keeps its backslashes.
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Browsers send file names with unescaped backslashes (C:\dir\x); only
    // a backslash before a quote or another backslash is an escape.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
      out.push_back(s[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// charset'language'percent-encoded, for utf-8 and us-ascii.
std::optional<std::string> decode2231(std::string_view v) {
  // For "utf-8''%E2%82%AC", q1 is 5 and q2 is 6. The charset "utf-8" passes, and the language
  // between the quotes is ignored. Only the text after the second quote is percent-decoded.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = toLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(v.substr(q2 + 1));
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  size_t semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  skipSpace(type);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  {
    std::string_view t = type;
    std::string_view major = consumeToken(t);
    if (major.empty()) return Error(ErrMalformed, "mime: no media type");
    // A bare token such as "text" with nothing after it is accepted as the type; only a non-empty
    // remainder must be "/subtype".
    if (!t.empty()) {
      if (t.front() != '/') return Error(ErrMalformed, "mime: expected slash after first token");
      t.remove_prefix(1);
      if (consumeToken(t).empty() || !t.empty()) {
        return Error(ErrMalformed, "mime: expected token after slash");
      }
    }
  }
  mt.type = toLower(type);

  std::map<std::string, std::string> simple;
  std::map<std::string, std::map<std::string, std::string>> continued;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Error(ErrMalformed, "mime: invalid media parameter");
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon is tolerated
    std::string key = toLower(consumeToken(rest));
    if (key.empty()) return Error(ErrMalformed, "mime: invalid media parameter");
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') {
      return Error(ErrMalformed, "mime: invalid media parameter");
    }
    rest.remove_prefix(1);
    skipSpace(rest);
    auto v = consumeValue(rest);
    if (!v) return Error(ErrMalformed, "mime: invalid media parameter");
    // For "filename*0*" the base is "filename" and the piece key is "*0*"; for "filename*" it is
    // "*". A repeated piece key fails just like a repeated plain name.
    size_t star = key.find('*');
    if (star == std::string::npos) {
      if (!simple.emplace(key, *v).second) {
        return Error(ErrMalformed, "mime: duplicate parameter name");
      }
    } else {
      std::string base = key.substr(0, star);
      if (!continued[base].emplace(key.substr(star), *v).second) {
        return Error(ErrMalformed, "mime: duplicate parameter name");
      }
    }
  }
  mt.params = std::move(simple);
  // Merged values overwrite simple ones of the same base. A "*" piece wins outright; if it fails
  // to decode, nothing is set and any plain value stays. Otherwise pieces *0, *1, … are joined
  // until the first missing index. For title*0*=us-ascii''a%20b; title*1=c the result is "a bc".
  for (auto& [base, pieces] : continued) {
    if (auto it = pieces.find("*"); it != pieces.end()) {
      if (auto d = decode2231(it->second)) mt.params[base] = *d;
      continue;
    }
    std::string joined;
    bool valid = false;
    for (int n = 0;; ++n) {
      std::string idx = "*" + std::to_string(n);
      if (auto it = pieces.find(idx); it != pieces.end()) {
        joined += it->second;
        valid = true;
        continue;
      }
      if (auto it = pieces.find(idx + "*"); it != pieces.end()) {
        // Only piece 0 carries the charset prefix; later starred pieces are plain
        // percent-encoding. A decode failure stops the join, keeping the pieces already joined.
        std::optional<std::string> d = n == 0 ? decode2231(it->second) : PercentDecode(it->second);
        if (!d) break;
        joined += *d;
        valid = true;
        continue;
      }
      break;
    }
    if (valid) mt.params[base] = joined;
  }
  return mt;
}

std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out = toLower(type);
  auto sorted = params;
  // Pairs sort by name, then by value, so the output does not depend on the caller's order.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [name, value] : sorted) {
    out += "; ";
    // Any byte below space or above '~', except tab, forces the extended form; a value holding
    // only printable ASCII never uses it.
    bool needs_encoding = std::any_of(value.begin(), value.end(), [](char ch) {
      unsigned char c = static_cast<unsigned char>(ch);
      return (c < ' ' || c > '~') && c != '\t';
    });
    if (needs_encoding) {
      static const char kHex[] = "0123456789ABCDEF";
      out += toLower(name) + "*=utf-8''";
      for (unsigned char c : value) {
        // Besides non-token bytes, '*', '\'' and '%' are escaped too, since those characters are
        // delimiters of the extended syntax itself.
        if (!isTokenChar(c) || c == '*' || c == '\'' || c == '%') {
          out.push_back('%');
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      continue;
    }
    out += toLower(name) + "=";
    // An empty value is not a token and is written as "".
    bool token = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return isTokenChar(static_cast<unsigned char>(c));
    });
    if (token) {
      out += value;
      continue;
    }
    out.push_back('"');
    for (char c : value) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

std::string AttachmentDisposition(std::string_view filename) {
  return FormatMediaType("attachment", {{"filename", std::string(filename)}});
}

}  // namespace kelbrin::http
