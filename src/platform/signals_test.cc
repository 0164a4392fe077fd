/*
 * Checks that raising each of the two handled signals cancels the context of a fresh
 * SignalContext, one context per signal in turn.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kelbrin::platform {
namespace {

TEST(SignalContext, TerminationCancels) {
  for (int sig : {SIGINT, SIGTERM}) {
    SignalContext signals(Context::Background());
    EXPECT_FALSE(signals.context().Done());
    raise(sig);
    EXPECT_FALSE(signals.context().Sleep(std::chrono::seconds(10)));
    EXPECT_TRUE(signals.context().Done());
  }
}

}  // namespace
}  // namespace kelbrin::platform
