/*
 * Drives ReadLines through pipes: splitting and end of input in one test, the length limit and
 * cancelling a wait on an idle pipe in the other.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace kelbrin::platform {
namespace {

TEST(ReadLines, SplitsLinesAndStopsAtEnd) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // "first" loses its \r, the empty line stays, spaces are kept, and the last line arrives at end
  // of input because the write end is closed.
  std::string input = "first\r\n\n  second  \nlast without newline";
  ASSERT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(p[1]);
  std::vector<std::string> lines;
  auto r = ReadLines(Context::Background(), p[0], 64, [&](std::string l) {
    lines.push_back(std::move(l));
    return true;
  });
  close(p[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "  second  ", "last without newline"}));
}

TEST(ReadLines, LongLineIsAnErrorAndCancelEndsTheWait) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string input(100, 'x');
  ASSERT_EQ(write(p[1], input.data(), input.size()), 100);
  EXPECT_FALSE(ReadLines(Context::Background(), p[0], 64, [](std::string) { return true; }));

  // The pipe is now empty with its write end still open, so only the cancel can end the poll.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  EXPECT_TRUE(ReadLines(ctx, p[0], 64, [](std::string) { return true; }));
  t.join();
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace kelbrin::platform
