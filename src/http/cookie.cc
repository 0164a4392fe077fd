/*
 * Builds Set-Cookie header values from Cookie records and splits Cookie header values into
 * name/value pairs. Both directions share the byte checks in the anonymous namespace. Writing
 * handles bad input by dropping the invalid bytes of the value and path, omitting an invalid
 * domain, or returning "" for an invalid name. Reading instead skips any pair whose name or value
 * fails the checks, and keeps the rest in order.
 */
#include "http/cookie.h"

#include "http/date.h"
#include "http/response.h"

namespace kelbrin::http {
namespace {

// Letters, digits and the listed punctuation only; an empty string is never a token.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Printable ASCII except the double quote, semicolon and backslash; space and comma pass, which is
// why FormatSetCookie quotes values that contain them.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Checks only the characters, not the structure; any other domain, including "", is left out of
// the header.
bool validDomain(std::string_view d) {
  if (d.empty()) return false;
  for (unsigned char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Any printable ASCII byte except ';', which would end the attribute.
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

std::string sanitize(std::string_view s, bool (*valid)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) {
    if (valid(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Example: name "id", value "a b", path "/", max_age 60 gives: id="a b"; Path=/; Max-Age=60. The
// value is quoted because it contains a space.
std::string FormatSetCookie(const Cookie& c) {
  if (!isToken(c.name)) return "";
  std::string value = sanitize(c.value, validValueByte);
  std::string out = c.name + "=";
  if (value.find_first_of(" ,") != std::string::npos) {
    out += "\"" + value + "\"";
  } else {
    out += value;
  }
  if (!c.path.empty()) out += "; Path=" + sanitize(c.path, validPathByte);
  if (validDomain(c.domain)) out += "; Domain=" + c.domain;
  if (c.expires && c.expires->Unix() >= -11644473600) {  // from 1601 on
    out += "; Expires=" + FormatHTTPDate(*c.expires);
  }
  if (c.max_age > 0) out += "; Max-Age=" + std::to_string(c.max_age);
  if (c.max_age < 0) out += "; Max-Age=0";
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    case SameSite::kUnset:
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = FormatSetCookie(c);
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

// Example: ' a=1; b="x y" ; =z; c' yields (a,1), (b,x y), (c,""): parts are trimmed of blanks,
// "=z" has an empty name and is skipped, and a part without '=' gets an empty value. Repeated
// names are all kept.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trim(header.substr(0, semi));
    // After the last part, header becomes empty, which ends the loop.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!isToken(name)) continue;
    // Quotes are removed only when both ends have one; a lone quote stays and then fails the byte
    // check, so the pair is dropped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool ok = true;
    for (unsigned char c : value) ok = ok && validValueByte(c);
    if (!ok) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace kelbrin::http
