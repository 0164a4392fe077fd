/*
 * Converts bytes to standard padded Base64 and back, and decoding accepts only the single
 * canonical text for each byte string. Both directions use the same 64-character alphabet:
 * encoding indexes it by position, and decoding goes through a 256-entry reverse table built from
 * it at compile time.
 */
#include "base/base64.h"

#include <array>

namespace kelbrin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which Base64Decode treats as an
// illegal digit.
constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes give two or three digits, padded to a group of four: "Website" has 7
  // bytes, so two full groups plus one byte give "V2Vic2l0ZQ==".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error(ErrBase64);
  size_t pad = 0;
  // A non-empty text whose length is a multiple of four has at least four characters, so
  // text.size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(Base64DecodedBound(text.size()));
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding positions count as digit 0, so v always holds 24 bits, while a '=' anywhere else
      // decodes to -1 and is refused.
      int8_t d = k < digits ? kDecode[static_cast<unsigned char>(text[i + k])] : 0;
      if (d < 0) return Error(ErrBase64);
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (digits == 2) {
      // Two digits carry 12 bits but only 8 are output, so the other 4 must be zero: "ZR==" is
      // refused where "ZQ==" is accepted.
      if ((v & 0xffff) != 0) return Error(ErrBase64);
      break;
    }
    out += static_cast<char>(v >> 8);
    if (digits == 3) {
      if ((v & 0xff) != 0) return Error(ErrBase64);
      break;
    }
    out += static_cast<char>(v);
  }
  return out;
}

}  // namespace kelbrin
