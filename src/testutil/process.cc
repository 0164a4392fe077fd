/*
 * Starts child programs for tests with posix_spawn, redirecting their standard streams to files in
 * a fresh directory under /tmp. RunProcess writes the input to a file, waits for the child, and
 * collects its exit status and outputs before removing the directory. BackgroundProcess keeps the
 * directory and pid until it is destroyed. Running, Wait and WaitFor share reaped_ and
 * exit_status_ so the child is reaped only once. Signal and the destructor leave a reaped pid
 * alone.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelbrin::testutil {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A normal exit gives its code; death by a signal gives 128 plus the signal number, so SIGKILL (9)
// reads as 137.
int exitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdin_text) {
  char dir_tmpl[] = "/tmp/kelbrin-proc-XXXXXX";
  std::string dir = mkdtemp(dir_tmpl);
  std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  // Standard input is a file holding the whole text; the child reads it and then sees end of file.
  std::ofstream(in, std::ios::binary) << stdin_text;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ProcessResult result;
  pid_t pid;
  // On a failed spawn nothing is waited for and exit_status stays -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_status = exitStatus(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out);
  result.err = slurp(err);
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir.c_str());
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
  char dir_tmpl[] = "/tmp/kelbrin-proc-XXXXXX";
  dir_ = mkdtemp(dir_tmpl);
  std::string out = dir_ + "/out", err = dir_ + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The caller's descriptor is duplicated onto 0 in the child, so the caller may close its own
  // copy after construction.
  if (options.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  // An empty env list inherits this process's environment; otherwise envp, ended by nullptr, is
  // the child's whole environment.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                  options.env.empty() ? environ : envp.data()) == 0) {
    // pid_ stays -1 when spawning fails, which makes Started false and stops every other call from
    // touching a process.
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  // A process that still runs, or has ended but was never reaped, is killed and reaped so no
  // zombie outlives the object.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink((dir_ + "/out").c_str());
  unlink((dir_ + "/err").c_str());
  rmdir(dir_.c_str());
}

void BackgroundProcess::Signal(int sig) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

ProcessResult BackgroundProcess::Wait() {
  // A second Wait skips waitpid and returns the status saved by the first call, or by Running.
  if (pid_ > 0 && !reaped_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    exit_status_ = exitStatus(status);
  }
  return collect();
}

std::optional<ProcessResult> BackgroundProcess::WaitFor(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Running reaps the child once it ends, so the status is ready for collect; polling happens
  // every 10 ms.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return collect();
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // Any result but the pid itself, including an error, counts as still running.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  exit_status_ = exitStatus(status);
  return false;
}

std::string BackgroundProcess::Out() const { return slurp(dir_ + "/out"); }
std::string BackgroundProcess::Err() const { return slurp(dir_ + "/err"); }

ProcessResult BackgroundProcess::collect() const {
  return ProcessResult{.exit_status = exit_status_, .out = Out(), .err = Err()};
}

}  // namespace kelbrin::testutil
