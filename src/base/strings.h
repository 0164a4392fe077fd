// Small text helpers shared across subsystems.
#pragma once

#include <string>
#include <string_view>

namespace kelbrin {

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace kelbrin

namespace kelbrin {

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool ValidUTF8(std::string_view s);

// The characters of UTF-8 text: its bytes that do not continue a sequence.
size_t CharCount(std::string_view s);

}  // namespace kelbrin

namespace kelbrin {

// s in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8 (the %q form).
std::string Quote(std::string_view s);

}  // namespace kelbrin

namespace kelbrin {

// A name people see: valid UTF-8 without surrounding white space, 1 to
// max_chars characters, none below 32 or equal to 127.
bool ValidDisplayName(std::string_view name, size_t max_chars);

}  // namespace kelbrin

namespace kelbrin {

// s with &, <, >, " and ' as HTML character references, safe in element
// text and in quoted attribute values.
std::string HTMLEscape(std::string_view s);

}  // namespace kelbrin
