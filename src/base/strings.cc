/*
 * Byte-level helpers that treat text as UTF-8. TrimSpace peels whole white-space characters from
 * both ends using spaceAtStart, and spaceAtEnd reuses it on the last one to three bytes. ValidUTF8
 * decodes each sequence to reject malformed text, and Quote and ValidDisplayName build on it.
 * CharCount and ValidDisplayName count characters as bytes that are not 10xxxxxx continuation
 * bytes.
 */
#include "base/strings.h"

#include <cstdint>

namespace kelbrin {
namespace {

// Length of the white-space character that starts s, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Tab through carriage return (9 to 13) and space come first; the multi-byte cases match the
  // exact bytes of the other Unicode spaces, so a character such as U+00A9 (C2 A9), which shares
  // the C2 lead byte, returns 0.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
    if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t spaceAtEnd(std::string_view s) {
  // Tries tails of 1, 2, then 3 bytes and accepts one only when spaceAtStart consumes it exactly,
  // so a tail that merely begins with a space byte, or the end of a longer non-space character,
  // does not count.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (spaceAtStart(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kelbrin

namespace kelbrin {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp, min;
    // The lead byte fixes the length n, its payload bits and the smallest code point that needs n
    // bytes: C0 AF decodes to 0x2F, below min 0x80, so that overlong form is rejected.
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // Continuation bytes (10xxxxxx) and F8 to FF cannot start a sequence.
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Also rejects UTF-16 surrogates and values past the Unicode range: ED A0 80 decodes to 0xD800
    // and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace kelbrin

namespace kelbrin {

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Copy a whole well-formed character; escape a stray byte.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (n > 1 && i + n <= s.size() && ValidUTF8(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace kelbrin

namespace kelbrin {

bool ValidDisplayName(std::string_view name, size_t max_chars) {
  // A shorter TrimSpace result means leading or trailing white space, Unicode spaces included; the
  // byte loop then rejects C0 controls and DEL anywhere in the name.
  if (TrimSpace(name) != name || !ValidUTF8(name)) return false;
  size_t chars = 0;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80) ++chars;
    if (u < 32 || u == 127) return false;
  }
  // Characters are counted, not bytes. With max_chars 2, the 8 bytes of two four-byte characters
  // pass while "abc" fails, and an empty name fails the lower bound.
  return chars >= 1 && chars <= max_chars;
}

}  // namespace kelbrin

namespace kelbrin {

// Reserves the input size as a lower bound; every other byte, non-ASCII ones included, is copied
// unchanged.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kelbrin
