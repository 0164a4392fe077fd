// HTTP dates (RFC 9110 section 5.6.7).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kelbrin::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, always in UTC, whole seconds).
std::string FormatHTTPDate(const Time& t);

// Parses the three forms in turn: IMF-fixdate, the obsolete RFC 850 form
// ("Monday, 02-Jan-06 15:04:05 GMT", years 69-99 in the 1900s) and asctime
// ("Mon Jan  2 15:04:05 2006"). The result is in UTC.
std::optional<Time> ParseHTTPDate(std::string_view text);

}  // namespace kelbrin::http
