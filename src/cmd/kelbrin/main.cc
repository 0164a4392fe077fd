/*
 * Entry point: forwards the command line to kelbrin::cmd::Main.
 */
#include <iostream>

#include "cmd/kelbrin/commands.h"

// Copies the arguments after the program name and passes them, the default environment and the
// standard streams to Main, whose status becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kelbrin::cmd::Main(args, *kelbrin::platform::Env::Default(), std::cout, std::cerr);
}
