// Running another program to its end within a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelbrin::platform {

// Runs program (looked up on the search path when it holds no "/") with
// args, its standard input, output and error on the null device, in a
// process group of its own, and waits for its end at most limit; then the
// group is killed. Errors: ErrNotExist when the program cannot be found,
// "<program> killed after <ms>ms" when it ran too long, "<program> exited
// with status <n>" or "<program> ended by signal <n>" when it failed.
Result<void> RunWithLimit(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit);

}  // namespace kelbrin::platform
