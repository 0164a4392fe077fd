// Runs a program to completion with given standard input, collecting its
// exit status and outputs.
#pragma once

#include <string>
#include <vector>

namespace kelbrin::testutil {

struct ProcessResult {
  int exit_status = -1;
  std::string out, err;
};

// Runs program with args; stdin_text is its whole standard input (a pipe).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdin_text = "");

}  // namespace kelbrin::testutil
