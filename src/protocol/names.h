// Names the synchronisation makes up: safe person names and conflict copies.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kelbrin::protocol {

// A person's name reduced to Unicode letters, decimal digits and single
// separators (" " or "-") between them, at most 40 characters; "unknown"
// when nothing is left. Invalid UTF-8 bytes are dropped.
std::string SanitizePerson(std::string_view text);

// Tells whether a candidate path is taken.
using ExistsFn = std::function<bool(const std::string& path)>;

// A free name for a conflict copy of path made by person at time t (shown in
// t's own zone): "dir/stem - Person 2025-03-07 0905.ext", then with " 2",
// " 3" ... before the extension while exists says the name is taken. An
// empty exists accepts the first candidate.
std::string ConflictName(std::string_view path, std::string_view person, const Time& t,
                         const ExistsFn& exists = nullptr);

}  // namespace kelbrin::protocol
