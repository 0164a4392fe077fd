/*
 * Builds and queries an ordered list of header name/value pairs. Add stores each name in canonical
 * spelling, while Find, Get, Has, Values and Del match stored names through EqualFoldASCII, so
 * lookups do not depend on that spelling. A name may appear more than once, and each occurrence
 * keeps its own entry in insertion order. HasToken scans every matching field and splits its value
 * on commas.
 */
#include "http/headers.h"

#include <algorithm>

namespace kelbrin::http {
namespace {

// Letters, digits and the listed symbols; anything else, such as space, colon or a non-ASCII byte,
// is not a header-name character here.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// "x-FORWARDED-for" becomes "X-Forwarded-For", because every character after a dash, and the first
// one, is upper-cased. "content type" holds a space, so it is returned as given. An empty name
// yields "".
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

bool Headers::Has(std::string_view name) const { return Find(name).has_value(); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

// Del removes every matching entry before Add appends, so the new value ends up last in Fields()
// rather than at the old position.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

// Every field matching name is searched, not just the first. For "keep-alive, Close" the items are
// "keep-alive" and "Close" after trimming blanks, so the token "close" matches.
bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.Fields()) {
    if (!EqualFoldASCII(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      if (EqualFoldASCII(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace kelbrin::http
