#include "desktop/app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

using namespace std::chrono_literals;

// A stand-in engine: records what it was given, ends when its context ends
// (or, when stubborn, only when released), or gives up with fail.
struct StandIn {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<config::Client> runs;              // guarded by mu
  std::vector<Channel<std::string>*> queues;     // guarded by mu
  std::string fail;                              // guarded by mu
  bool stubborn = false, released = false;      // guarded by mu

  engineFn fn() {
    return [this](const Context& ctx, Channel<std::string>* q,
                  const config::Client& cfg) -> Result<void> {
      std::unique_lock lock(mu);
      runs.push_back(cfg);
      queues.push_back(q);
      cv.notify_all();
      if (!fail.empty()) return Error::New(fail);
      if (stubborn) {
        cv.wait(lock, [&] { return released; });
      } else {
        lock.unlock();
        std::mutex m;
        std::condition_variable_any until_canceled;
        std::unique_lock wait(m);
        ctx.Wait(until_canceled, wait, [] { return false; });
      }
      return Error::New("canceled");
    };
  }
  size_t waitRuns(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return runs.size() >= n; });
    return runs.size();
  }
};

class AppTest : public ::testing::Test {
 protected:
  std::string config() {
    return dir_.WriteFile("client.toml", "server = \"https://room.example\"\nfolder = \"" +
                                             dir_.Join("f") + "\"\nperson = \"Ann\"\n"
                                             "computer = \"pc\"\nstate = \"" + dir_.Join("s") +
                                             "\"\n");
  }
  testutil::TempDir dir_;
  StandIn engine_;
};

TEST_F(AppTest, TheFirstStartTakesTheGivenCodeLaterOnesDoNot) {
  config::Client initial{.Invite = "code-1", .Debug = true};
  app a(Context::Background(), config(), nullptr, engine_.fn(), initial);
  a.startClient();
  a.startClient();
  ASSERT_EQ(engine_.waitRuns(1), 1u);
  EXPECT_TRUE(a.started());
  auto first_queue = a.invites();
  ASSERT_TRUE(a.stopClient());
  EXPECT_FALSE(a.started());
  EXPECT_EQ(a.workerErr(), "") << "stopped, not ended by itself";
  EXPECT_NE(a.invites(), first_queue) << "codes for the old engine are dropped";
  a.startClient();
  ASSERT_EQ(engine_.waitRuns(2), 2u);
  std::scoped_lock lock(engine_.mu);
  EXPECT_EQ(engine_.runs[0].Invite, "code-1");
  EXPECT_TRUE(engine_.runs[0].Debug);
  EXPECT_EQ(engine_.runs[0].Server, "https://room.example");
  EXPECT_EQ(engine_.runs[1].Invite, "");
  EXPECT_FALSE(engine_.runs[1].Debug);
  EXPECT_EQ(engine_.queues[1], a.invites().get());
}

TEST_F(AppTest, AnEngineThatEndsByItselfLeavesItsError) {
  {
    std::scoped_lock lock(engine_.mu);
    engine_.fail = "client: revoked";
  }
  app a(Context::Background(), config(), nullptr, engine_.fn());
  a.startClient();
  engine_.waitRuns(1);
  for (int i = 0; i < 500 && a.started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a.started());
  EXPECT_EQ(a.workerErr(), "client: revoked");
  // A configuration that does not load is the run's error.
  app broken(Context::Background(), dir_.Join("missing.toml"), nullptr, engine_.fn());
  broken.startClient();
  for (int i = 0; i < 500 && broken.started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(broken.workerErr().find("missing.toml"), std::string::npos) << broken.workerErr();
  EXPECT_TRUE(broken.stopClient()) << "nothing runs";
}

TEST_F(AppTest, AStopThatTimesOutLeavesTheEngineAsItIs) {
  {
    std::scoped_lock lock(engine_.mu);
    engine_.stubborn = true;
  }
  app a(Context::Background(), config(), nullptr, engine_.fn());
  a.startClient();
  engine_.waitRuns(1);
  auto queue = a.invites();
  auto stopped = a.stopClient(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "client did not stop within 10 seconds");
  EXPECT_TRUE(a.started());
  EXPECT_EQ(a.invites(), queue);
  {
    std::scoped_lock lock(engine_.mu);
    engine_.released = true;
  }
  engine_.cv.notify_all();
  EXPECT_TRUE(a.stopClient());
  EXPECT_FALSE(a.started());
}

TEST_F(AppTest, TheProcessContextEndsTheEngine) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto a = std::make_unique<app>(ctx, config(), nullptr, engine_.fn());
  a->startClient();
  engine_.waitRuns(1);
  cancel();
  for (int i = 0; i < 500 && a->started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(a->started());
  EXPECT_EQ(a->workerErr(), "");
  a.reset();  // joins the task
}

}  // namespace
}  // namespace kelbrin::desktop
