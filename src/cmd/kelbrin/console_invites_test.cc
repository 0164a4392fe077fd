/*
 * Tests ConsoleInvites over a pipe whose read end is passed as the descriptor: trimmed non-empty
 * lines reach the queue in order, Start runs only once, and a reader blocked on the full queue
 * stops when its context ends.
 */
#include "cmd/kelbrin/console_invites.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

namespace kelbrin::cmd {
namespace {

class ConsoleInvitesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int fds_[2];
};

TEST_F(ConsoleInvitesTest, HandsTrimmedCodesOverOneAtATime) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  std::ostringstream out;
  {
    ConsoleInvites console(ctx, out, fds_[0]);
    type("\n   \n  code-1  \ncode-2\n");
    // The lines already sit in the pipe, yet the queue stays empty because no reader thread exists
    // until Start.
    EXPECT_EQ(console.Queue().TryTake(), std::nullopt) << "nothing is read before Start";
    console.Start();
    // This second Start returns at once because reader_ is already joinable, which is why the
    // prompt appears only once in the final check.
    console.Start();
    EXPECT_EQ(console.Queue().Take(ctx), "code-1");
    EXPECT_EQ(console.Queue().Take(ctx), "code-2");
    // The reader now waits for input; leaving the scope stops it.
  }
  EXPECT_EQ(out.str(), std::string(kInvitePrompt) + "\n");
}

TEST_F(ConsoleInvitesTest, StopsWhileWaitingForTheQueue) {
  std::ostringstream out;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ConsoleInvites console(ctx, out, fds_[0]);
  type("a\nb\nc\n");
  console.Start();
  // "a" fills the queue; the reader waits with "b" until the context ends.
  EXPECT_EQ(console.Queue().Take(ctx), "a");
  // Cancelling the parent also ends the console's child context, so the blocked Put returns and
  // the destructor's join can finish.
  cancel();
}

}  // namespace
}  // namespace kelbrin::cmd
