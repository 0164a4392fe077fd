#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::platform {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  std::string script(const std::string& rel, const std::string& body) {
    std::string path = tmp_.WriteFile(rel, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testutil::TempDir tmp_;
};

// Running: it exists and is not a zombie waiting to be reaped.
bool alive(pid_t pid) {
  std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ProcessTest, CapturesBothStreamsAndTheExit) {
  auto p =
      script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\necho oops >&2\nexit 3\n");
  auto r = RunCaptured(Context::Background(), p, {"a b", "$HOME", "'; ls"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "[a b][$HOME]['; ls]");
  EXPECT_EQ(r->error, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->signal, 0);

  auto killed = RunCaptured(Context::Background(), script("self", "kill -TERM $$\n"), {});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST_F(ProcessTest, OutputPastItsBoundIsDropped) {
  // 4 MiB on each stream: far more than a pipe holds, so a reader that
  // stopped reading would leave the program blocked.
  auto p = script("loud", "head -c 4194304 /dev/zero\nhead -c 4194304 /dev/zero >&2\n");
  auto r =
      RunCaptured(Context::Background(), p, {}, CaptureOptions{.max_output = 100, .max_error = 10});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output.size(), 100u);
  EXPECT_TRUE(r->output_cut);
  EXPECT_EQ(r->error.size(), 10u);
  EXPECT_TRUE(r->error_cut);
  EXPECT_EQ(r->exit_code, 0);
}

// Both runners end a program that runs too long: with its whole group, or
// alone so that what it handed work to (a browser) lives on.
TEST_F(ProcessTest, ATimeOutKillsTheProgramAndItsGroupOrJustTheProgram) {
  int n = 0;
  for (bool captured : {true, false}) {
    for (bool group : {true, false}) {
      SCOPED_TRACE(testing::Message() << "captured " << captured << " group " << group);
      const std::string pidfile = tmp_.Join("child-" + std::to_string(n++));
      // The child keeps no pipe open, like a browser started by an opener.
      auto p = script("hang", "sleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " + pidfile +
                                  "\nexec sleep 60\n");
      const auto start = std::chrono::steady_clock::now();
      if (captured) {
        auto [ctx, cancel] =
            Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
        auto got = RunCaptured(ctx, p, {}, CaptureOptions{.own_group = group});
        ASSERT_FALSE(got);
        EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error().message();
      } else {
        auto r = RunWithLimit(Context::Background(), p, {}, std::chrono::milliseconds(500),
                              group ? KillScope::kGroup : KillScope::kProgram);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), p + " killed after 500ms");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      const pid_t child = std::stoi(testutil::ReadFile(pidfile));
      // SIGKILL takes effect at once, but give the kernel a moment.
      for (int i = 0; i < 100 && group && alive(child); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(alive(child), !group);
      ::kill(child, SIGKILL);
    }
  }
}

// A descriptor of ours without close-on-exec (a server's socket) must not
// live on in the program or in what it starts.
TEST_F(ProcessTest, ProgramsGetNoneOfOurDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  const std::string listing = tmp_.Join("fd-list");
  auto p = script("fds", "ls /proc/$$/fd > " + listing + "\nls /proc/$$/fd\n");
  auto captured = RunCaptured(Context::Background(), p, {});
  ASSERT_TRUE(captured) << captured.error().message();
  EXPECT_EQ(captured->output.find("77"), std::string::npos) << captured->output;
  auto ran = RunWithLimit(p, {}, std::chrono::seconds(10));
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string limited = testutil::ReadFile(listing);
  ASSERT_FALSE(limited.empty());
  EXPECT_EQ(limited.find("77"), std::string::npos) << limited;
  ::close(77);
  ::close(leaked);
}

TEST_F(ProcessTest, LookPathSkipsTheCurrentDirectory) {
  script("cwd/kelbrin-probe-tool", "exit 0\n");
  const std::string on_path = script("bin/kelbrin-probe-tool", "exit 0\n");
  tmp_.WriteFile("bin/not-executable", "x");
  char* old_path = ::getenv("PATH");
  const std::string saved_path = old_path != nullptr ? old_path : "";
  char old_dir[4096];
  ASSERT_NE(::getcwd(old_dir, sizeof old_dir), nullptr);
  ASSERT_EQ(::chdir(tmp_.Join("cwd").c_str()), 0);

  ::setenv("PATH", "::.", 1);
  EXPECT_TRUE(Is(LookPath("kelbrin-probe-tool").error(), ErrNotExist));
  ::setenv("PATH", (".:" + tmp_.Join("bin") + ":").c_str(), 1);
  EXPECT_EQ(*LookPath("kelbrin-probe-tool"), on_path);
  EXPECT_TRUE(Is(LookPath("not-executable").error(), ErrNotExist));
  EXPECT_TRUE(
      Is(RunCaptured(Context::Background(), "no-such-program-here", {}).error(), ErrNotExist));
  EXPECT_EQ(*LookPath("./kelbrin-probe-tool"), "./kelbrin-probe-tool") << "a path is taken as is";

  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(::chdir(old_dir), 0);
}

}  // namespace
}  // namespace kelbrin::platform
