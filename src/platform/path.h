// Lexical path helpers with "/" separators (no file system access).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin::platform {

// The shortest equivalent path: no repeated or trailing "/", no "." parts,
// ".." resolved where possible; "" becomes ".".
std::string PathClean(std::string_view path);

// The parts joined with "/" and cleaned; empty parts are skipped.
std::string PathJoin(std::initializer_list<std::string_view> parts);

// path made absolute against the working directory, then cleaned.
Result<std::string> PathAbs(std::string_view path);

// All but the last element, cleaned ("." when there is no "/").
std::string PathDir(std::string_view path);

}  // namespace kelbrin::platform
