/*
 * Checks the command notifier against small shell scripts in a temporary directory: the arguments
 * it passes, how a missing program differs from a failing one, and that RunWithLimit stops a run
 * past its limit.
 */
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/errors.h"
#include "platform/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::platform {
namespace {

class NotifyTest : public ::testing::Test {
 protected:
  // An executable shell script in the temporary directory.
  std::string script(const std::string& name, const std::string& body) {
    // The script gets a /bin/sh first line and mode 0755, so it can be run directly by its path.
    std::string path = tmp_.WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testutil::TempDir tmp_;
};

TEST_F(NotifyTest, RunsTheProgramWithTitleAndMessage) {
  const std::string out = tmp_.Join("args");
  auto n = NewCommandNotifier(
      script("show", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + out + "\n"),
      std::chrono::seconds(8));
  ASSERT_TRUE(n->Notify("Kelbrin", "-a 'quoted'\r\nline"));
  // The dash-led message arrives whole after "--", its quotes untouched because no shell parses
  // it, and its "\r\n" as two spaces.
  EXPECT_EQ(testutil::ReadFile(out), "[--][Kelbrin][-a 'quoted'  line]");
}

TEST_F(NotifyTest, MissingProgramIsSkippedFailuresAreErrors) {
  auto missing = NewCommandNotifier(tmp_.Join("no-such-program"), std::chrono::seconds(8));
  // An absolute path that does not exist and a bare name not on PATH are both skipped as success.
  EXPECT_TRUE(missing->Notify("t", "m"));
  auto off_path = NewCommandNotifier("kelbrin-no-such-notifier", std::chrono::seconds(8));
  EXPECT_TRUE(off_path->Notify("t", "m"));

  auto failing = NewCommandNotifier(script("fail", "exit 3\n"), std::chrono::seconds(8));
  auto r = failing->Notify("t", "m");
  ASSERT_FALSE(r);
  // A nonzero exit is an error whose message names the script's path and its status.
  EXPECT_EQ(r.error().message(), tmp_.Join("fail") + " exited with status 3");
}

TEST_F(NotifyTest, ARunPastTheLimitIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  auto r = RunWithLimit(script("hang", "sleep 60\n"), {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), tmp_.Join("hang") + " killed after 100ms");
  // Generous: the point is that it did not wait for the 60 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace kelbrin::platform
