// Media types with parameters, as in Content-Type and Content-Disposition.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kelbrin::http {

struct MediaType {
  std::string type;                           // lower case, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "type/subtype; name=value; ..." with token or quoted values and the
// extended RFC 2231 forms (name*=utf-8''%E2%82%AC and name*0=...
// continuations); an extended value takes precedence over the plain one.
// Fails with ErrMalformed on bad syntax or a repeated parameter.
Result<MediaType> ParseMediaType(std::string_view value);

// The inverse: parameters in name order; a value with bytes outside
// printable ASCII is written in the extended form name*=utf-8''..., others
// as a token or a quoted string.
std::string FormatMediaType(std::string_view type,
                            const std::vector<std::pair<std::string, std::string>>& params);

// "attachment; filename=..." for a download under the given name.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace kelbrin::http
