// UTF-8 decoding shared by the path and name rules.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelbrin::protocol {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacementChar for an invalid byte
  size_t size;     // bytes taken from the text, 1 for an invalid byte
};

// The first character of a non-empty text. Overlong forms, surrogates and
// values past U+10FFFF are invalid.
Rune DecodeRune(std::string_view text);

// True for the Unicode letters (Lu, Ll, Lt, Lm, Lo) and decimal digits (Nd).
bool IsLetterOrDigit(char32_t c);

// True when text equals lower (ASCII, lower case) under simple Unicode case
// folding. Besides the ASCII letters of either case only the Kelvin sign
// folds to "k" and the long s to "s"; invalid bytes never match.
bool FoldMatchesASCII(std::string_view text, std::string_view lower);

}  // namespace kelbrin::protocol
