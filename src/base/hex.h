// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelbrin {

std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Decodes hex text of either case; nullopt for odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

// True when text is exactly n lower-case hex digits (hashes, identifiers).
bool IsLowerHex(std::string_view text, size_t n);

}  // namespace kelbrin
