// Runs a program to completion with given standard input, collecting its
// exit status and outputs.
#pragma once

#include <chrono>
#include <optional>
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

// How a background program is started.
struct ProcessOptions {
  // The whole environment ("NAME=value" entries); empty: this process's.
  std::vector<std::string> env;
  // Standard input: this descriptor, duplicated into the program (the
  // caller keeps and closes its own); below 0: the null device.
  int stdin_fd = -1;
};

// A program running in the background with its outputs going to files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});
  // Kills the process if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool Started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the end and collects the exit status and outputs.
  ProcessResult Wait();
  // Waits at most limit; nothing when the process still runs then.
  std::optional<ProcessResult> WaitFor(std::chrono::milliseconds limit);
  // Whether the process still runs (an ended process is reaped here).
  bool Running();
  // What the process wrote so far to standard output and standard error.
  std::string Out() const;
  std::string Err() const;

 private:
  ProcessResult collect() const;

  int pid_ = -1;
  std::string dir_;
  bool reaped_ = false;
  int exit_status_ = -1;
};

}  // namespace kelbrin::testutil
