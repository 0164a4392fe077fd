// Reading lines from a console or pipe without blocking past a context.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace kelbrin::platform {

// Reads fd line by line (without the line feed or a carriage return before
// it) and hands each line to on_line; on_line returns false to stop. Ends
// without error at the end of input or when ctx ends; a line longer than
// max_line bytes is an error.
Result<void> ReadLines(const Context& ctx, int fd, size_t max_line,
                       const std::function<bool(std::string)>& on_line);

}  // namespace kelbrin::platform
