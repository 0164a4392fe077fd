// Running another program to its end within a time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace kelbrin::platform {

// What RunWithLimit ends when the program runs too long.
enum class KillScope {
  kGroup,    // the program and everything it started
  kProgram,  // the program alone: what it handed work to lives on
};

// Runs program (looked up on the search path when it holds no "/") with
// args, its standard input, output and error on the null device, in a
// process group of its own, and waits for its end at most limit or until
// ctx ends; then the scope is killed. Errors: ErrNotExist when the program
// cannot be found, "<program> killed after <ms>ms" when it ran too long,
// ctx's error when ctx ended first, "<program> exited with status <n>" or
// "<program> ended by signal <n>" when it failed.
Result<void> RunWithLimit(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          KillScope scope = KillScope::kGroup);
inline Result<void> RunWithLimit(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  return RunWithLimit(Context::Background(), program, args, limit);
}

// The path of program: itself when it holds a "/", else the first
// executable regular file of that name in the directories of PATH. Empty
// entries and "." are skipped: a search path must not make the current
// directory's programs run. ErrNotExist when there is none.
Result<std::string> LookPath(std::string_view program);

struct CaptureOptions {
  // Bytes kept of standard output and of standard error; what follows is
  // read and dropped (so the program never blocks on a full pipe).
  size_t max_output = 1 << 20;
  size_t max_error = 64 << 10;
  // Run in a process group of its own and, when ctx ends first, kill the
  // whole group; otherwise only the program itself is killed, and children
  // it left behind live on.
  bool own_group = true;
};

struct Captured {
  std::string output;  // standard output, at most max_output bytes
  std::string error;   // standard error, at most max_error bytes
  bool output_cut = false;
  bool error_cut = false;
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
};

// Runs program (found with LookPath) with args and standard input on the
// null device, captures its output within the bounds and waits for its
// end. Any exit status is a result; errors are ErrNotExist (no such
// program), the spawn's error, or ctx's error when ctx ended first (the
// program, or its group, was then killed and waited for). Children that
// outlive the program inherit the pipes, which are closed once the program
// ended and they fell quiet: later writes of theirs fail (SIGPIPE), so a
// program that hands off to a long-lived child, such as a browser opener,
// wants its output on the null device rather than captured.
Result<Captured> RunCaptured(const Context& ctx, std::string_view program,
                             const std::vector<std::string>& args,
                             const CaptureOptions& options = {});

}  // namespace kelbrin::platform
