// Standard Base64 with padding (RFC 4648 section 4).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin {

inline const ErrorKind ErrBase64{"illegal base64 data"};

std::string Base64Encode(std::string_view data);

// Decodes the canonical encoding only: the alphabet of "+" and "/", length
// a multiple of four, "=" padding only at the end, unused bits zero, no
// white space. ErrBase64 otherwise.
Result<std::string> Base64Decode(std::string_view text);

// The length Base64Decode gives for text of this length (the padding not
// yet seen, so up to two more than the truth): a bound to check first.
inline size_t Base64DecodedBound(size_t encoded) { return encoded / 4 * 3; }

}  // namespace kelbrin
