// The command line of the kelbrin executable: command words, their option
// sets, the usage text and the hand-over to the roles.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::cmd {

// The usage text printed by "help".
std::string UsageText();

// Runs the command named by args (the arguments after the program name).
// Output goes to out; the error of a failed command is returned, and the
// caller prints it.
Result<void> Run(const std::vector<std::string>& args, platform::Env& env, std::ostream& out);

// Run, then the exit status: 0, or 1 after "kelbrin: <error>" on err.
int Main(const std::vector<std::string>& args, platform::Env& env, std::ostream& out,
         std::ostream& err);

}  // namespace kelbrin::cmd
