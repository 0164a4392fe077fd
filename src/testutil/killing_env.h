// A process that kills itself in the middle of a change of the file
// system: tests fork a child that runs the change through a KillingEnv,
// then look at what a stop at that point leaves behind.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/env.h"

namespace kelbrin::testutil {

// Where the process kills itself.
struct Fault {
  enum class Op { kRename, kRemove, kRemoveAll, kCreate } op;
  std::string needle;  // the operation's paths ("from to" for a move) hold this
  bool after = false;  // kill after the operation instead of before it
  int nth = 1;         // at the nth matching operation
};

// An Env whose directory handles (and own renames, removals and exclusive
// creations) end the process by SIGKILL at the fault.
class KillingEnv : public platform::EnvWrapper {
 public:
  explicit KillingEnv(Fault f) : EnvWrapper(platform::Env::Default()), f_(std::move(f)) {}

  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    ASSIGN_OR_RETURN(auto dir, target()->OpenDirectory(path));
    return wrap(std::move(dir));
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    return at(Fault::Op::kRename, from + " " + to, [&] { return target()->Rename(from, to); });
  }
  Result<void> Remove(const std::string& path) override {
    return at(Fault::Op::kRemove, path, [&] { return target()->Remove(path); });
  }
  Result<void> RemoveAll(const std::string& path) override {
    return at(Fault::Op::kRemoveAll, path, [&] { return target()->RemoveAll(path); });
  }
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                  uint32_t mode) override {
    return at(Fault::Op::kCreate, path, [&] { return target()->CreateExclusive(path, mode); });
  }

 private:
  class Dir : public platform::DirectoryWrapper {
   public:
    Dir(std::unique_ptr<platform::Directory> d, KillingEnv* env)
        : DirectoryWrapper(std::move(d)), env_(env) {}
    Result<std::unique_ptr<platform::Directory>> OpenDir(std::string_view n) override {
      ASSIGN_OR_RETURN(auto d, target().OpenDir(n));
      return env_->wrap(std::move(d));
    }
    Result<std::unique_ptr<platform::Directory>> MakeDir(std::string_view n, uint32_t m) override {
      ASSIGN_OR_RETURN(auto d, target().MakeDir(n, m));
      return env_->wrap(std::move(d));
    }
    Result<void> Rename(std::string_view n, platform::Directory& to,
                        std::string_view to_name) override {
      std::string paths =
          Path() + "/" + std::string(n) + " " + to.Path() + "/" + std::string(to_name);
      return env_->at(Fault::Op::kRename, paths, [&] { return target().Rename(n, to, to_name); });
    }
    Result<void> Remove(std::string_view n) override {
      return env_->at(Fault::Op::kRemove, Path() + "/" + std::string(n),
                      [&] { return target().Remove(n); });
    }

   private:
    KillingEnv* env_;
  };

  Result<std::unique_ptr<platform::Directory>> wrap(std::unique_ptr<platform::Directory> d) {
    return std::unique_ptr<platform::Directory>(new Dir(std::move(d), this));
  }
  template <typename F>
  auto at(Fault::Op op, const std::string& paths, F call) -> decltype(call()) {
    bool hit = op == f_.op && paths.find(f_.needle) != std::string::npos && ++seen_ == f_.nth;
    if (hit && !f_.after) raise(SIGKILL);
    auto r = call();
    if (hit) raise(SIGKILL);
    return r;
  }
  Fault f_;
  int seen_ = 0;
};

// The wait status of the child pid once it has ended, or nullopt when it
// is still running after limit (its fault never came): it is killed then,
// so a change that moves the fault fails the test instead of hanging it.
inline std::optional<int> WaitChild(pid_t pid,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace kelbrin::testutil
