/*
 * Starts other programs with posix_spawn and waits for them, either capturing their output through
 * pipes (RunCaptured) or sending all their streams to the null device under a time limit
 * (RunWithLimit). Both build their file actions and attributes in a SpawnSetup and close every
 * descriptor above 2 in the child. RunCaptured resolves the program with LookPath first, while
 * RunWithLimit leaves the search to posix_spawnp. Both poll the child with non-blocking waits so
 * that a context or deadline can be noticed between checks.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"

// The child gets this process's environment unchanged.
extern char** environ;

namespace kelbrin::platform {
namespace {

// Owns a posix_spawn_file_actions_t and a posix_spawnattr_t.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Init and destroy are tied to the object's lifetime, so every early return frees both.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // The last action: the program gets standard input, output and error
  // only. Descriptors opened without close-on-exec (sockets of the server
  // among them) would otherwise live on in it and in what it starts, a
  // browser for one, keeping connections and ports open.
  void closeTheRest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

// Any status that is not a normal exit is reported as a signal; only a zero exit is success.
Result<void> exitResult(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Errorf("{} exited with status {}", program, WEXITSTATUS(status));
  }
  return Errorf("{} ended by signal {}", program, WTERMSIG(status));
}

// Closes the descriptors it holds.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Setting -1 after closing keeps the destructor from closing the same number again, which by
  // then may belong to another open.
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

bool executableFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an executable file counts; directories and other
  // non-regular files never do.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Appends what fd has to out within max; false at end of stream.
bool drain(int fd, std::string& out, size_t max, bool& cut) {
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // EINTR and EAGAIN keep the stream open; any other read error is treated like end of stream.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // The room left never goes below zero: with max 100 and 90 bytes kept, a 16384-byte read keeps
  // 10 and sets cut, and later reads keep 0 but still empty the pipe.
  size_t keep = std::min(static_cast<size_t>(n), max - std::min(max, out.size()));
  out.append(buf, keep);
  if (keep < static_cast<size_t>(n)) cut = true;
  return true;
}

}  // namespace

Result<std::string> LookPath(std::string_view program) {
  // An empty name is never found.
  if (program.empty()) return OsError("look up", program, ENOENT);
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (!executableFile(path)) return OsError("look up", program, ENOENT);
    return path;
  }
  const char* env_path = std::getenv("PATH");
  // An unset PATH is searched as empty, which finds nothing.
  std::string_view rest = env_path != nullptr ? env_path : "";
  while (true) {
    size_t colon = rest.find(':');
    // With no colon left, substr takes the whole rest as the last entry; a trailing ":" leaves an
    // empty entry, which is skipped.
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir != ".") {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      if (executableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return OsError("look up", program, ENOENT);
}

Result<Captured> RunCaptured(const Context& ctx, std::string_view program,
                             const std::vector<std::string>& args, const CaptureOptions& options) {
  ASSIGN_OR_RETURN(std::string path, LookPath(program));
  // A context that already ended returns before any pipe or process is made.
  if (auto err = ctx.Err()) return *err;
  Pipe out, err;
  // O_CLOEXEC keeps the read ends out of the child; the dup2 actions below give it fresh
  // descriptors 1 and 2 without that flag.
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    return OsError("pipe for", program, errno);
  }
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.fd[1], 2);
  setup.closeTheRest();
  if (options.own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The path is already resolved, so posix_spawn runs it without any search.
  int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return OsError("run", program, rc);
  // The parent must drop its write ends, or no read would ever see end of stream and the loop
  // would last until the context ends.
  out.closeEnd(1);
  err.closeEnd(1);

  Captured got;
  bool out_open = true, err_open = true, ended = false;
  int status = 0;
  // The loop ends once the program is reaped and both pipes reached end of stream, or earlier at
  // the quiet check below.
  while (!ended || out_open || err_open) {
    if (ctx.Done()) {
      ::kill(options.own_group ? -pid : pid, SIGKILL);
      if (!ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      return *ctx.Err();
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err_open) fds[n++] = {err.fd[0], POLLIN, 0};
    // The 50 ms timeout bounds how long the context and the program's end go unchecked while the
    // pipes are silent; a hang-up also sets revents, and drain then reads end of stream.
    if (n > 0 && ::poll(fds, n, 50) > 0) {
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == out.fd[0]) {
          out_open = drain(out.fd[0], got.output, options.max_output, got.output_cut);
        } else {
          err_open = drain(err.fd[0], got.error, options.max_error, got.error_cut);
        }
      }
    } else if (n == 0) {
      // Both pipes are closed (a child may keep them open no longer); wait
      // for the program's end without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      // WNOHANG returns 0 while the program still runs.
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        ended = true;
      } else if (done < 0 && errno != EINTR) {
        return OsError("wait for", program, errno);
      }
    }
    // A program that ended may have left children holding the pipes: what
    // they write later is not waited for once the program is gone and the
    // pipes are empty.
    if (ended && n > 0) {
      // fds still holds this round's poll results; a poll that timed out left every revents at 0.
      bool quiet = true;
      for (nfds_t i = 0; i < n; ++i) quiet = quiet && fds[i].revents == 0;
      if (quiet) break;
    }
  }
  // A program ended by a signal keeps exit_code at -1 and gets its signal number instead.
  if (WIFEXITED(status)) {
    got.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    got.signal = WTERMSIG(status);
  }
  return got;
}

Result<void> RunWithLimit(const Context& ctx, const std::string& program,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          KillScope scope) {
  if (auto err = ctx.Err()) return *err;
  SpawnSetup setup;
  // All three standard descriptors go to the null device, input opened read-only, output and error
  // write-only.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  setup.closeTheRest();
  // The child always leads a new group whose id is its pid, so -pid below names that group for
  // kGroup.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawnp does its own search of PATH rather than LookPath's.
  int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return OsError("run", program, rc);

  // Since the loop sleeps 10 ms between checks, the kill comes at most about one sleep after the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exitResult(program, status);
    if (done < 0 && errno != EINTR) return OsError("wait for", program, errno);
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(scope == KillScope::kGroup ? -pid : pid, SIGKILL);
  // The blocking wait reaps the killed program so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // When the context ended, its error takes the place of the time-out message, which for a limit
  // of 100 ms reads "<program> killed after 100ms".
  if (auto err = ctx.Err()) return *err;
  return Errorf("{} killed after {}ms", program, limit.count());
}

}  // namespace kelbrin::platform
