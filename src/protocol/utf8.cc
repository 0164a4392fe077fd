/*
 * Wraps utf8proc to decode one character at a time, to class letters and digits, and to compare a
 * text with a lower-case ASCII word under simple case folding, character by character.
 */
#include "protocol/utf8.h"

#include <utf8proc.h>

namespace kelbrin::protocol {

Rune DecodeRune(std::string_view text) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &cp);
  // A non-positive length means an error or empty text; the bad byte counts as one so a caller can
  // step past it.
  if (n <= 0 || cp < 0) return {kReplacementChar, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

bool IsLetterOrDigit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

namespace {

// The characters outside ASCII whose simple case folding is an ASCII letter.
char foldToASCII(char32_t c) {
  if (c < 0x80)
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  if (c == 0x212A) return 'k';  // KELVIN SIGN
  if (c == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  // 0 marks a character with no ASCII folding, which the caller rejects.
  return 0;
}

}  // namespace

bool FoldMatchesASCII(std::string_view text, std::string_view lower) {
  for (char want : lower) {
    if (text.empty()) return false;
    Rune r = DecodeRune(text);
    if (r.value == kReplacementChar) return false;
    char got = foldToASCII(r.value);
    if (got == 0 || got != want) return false;
    text.remove_prefix(r.size);
  }
  // Each character must be consumed: "ſ" takes two bytes and folds to 's', so "ſervices" matches
  // "services", but any text left after the last letter fails.
  return text.empty();
}

}  // namespace kelbrin::protocol
