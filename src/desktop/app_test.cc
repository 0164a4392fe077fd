/*
 * Tests app's engine lifecycle and its access cache, using a scripted engine and a local HTTP
 * server. StandIn records each run's configuration and queue, and it either fails at once, waits
 * for its context to end, or waits to be released. AppTest writes a minimal configuration file
 * into a temporary directory. AccessTest serves the join query from a test server whose answer and
 * hold gate each test changes, and drives time with a FixedClock so that cache expiry falls on
 * exact seconds. Waits use bounded loops, so a wrong result fails the test instead of hanging it.
 */
#include "desktop/app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "http/request.h"
#include "http/testing.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

using namespace std::chrono_literals;

// A stand-in engine: records what it was given, ends when its context ends
// (or, when stubborn, only when released), or gives up with fail.
struct StandIn {
  std::mutex mu;
  std::condition_variable cv;
  // One entry per engine run, in order.
  std::vector<config::Client> runs;           // guarded by mu
  std::vector<Channel<std::string>*> queues;  // guarded by mu
  // A non-empty value makes each run end by itself with this error.
  std::string fail;                           // guarded by mu
  // When stubborn is set, a run ignores its context and ends only once released is set.
  bool stubborn = false, released = false;    // guarded by mu

  // Each run appends its cfg and queue under mu and notifies waitRuns before deciding how to end.
  // Its final "canceled" error is discarded by app, because the context has ended by then in these
  // tests.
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
        // The predicate never holds, so this returns only when ctx ends.
        ctx.Wait(until_canceled, wait, [] { return false; });
      }
      return Error::New("canceled");
    };
  }
  // Waits up to 10 s and returns the count reached, so callers assert on it instead of hanging.
  size_t waitRuns(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return runs.size() >= n; });
    return runs.size();
  }
};

class AppTest : public ::testing::Test {
 protected:
  // Writes client.toml with server, folder, person, computer and state entries and returns its
  // path.
  std::string config() {
    return dir_.WriteFile("client.toml", "server = \"https://room.example\"\nfolder = \"" +
                                             dir_.Join("f") +
                                             "\"\nperson = \"Ann\"\n"
                                             "computer = \"pc\"\nstate = \"" +
                                             dir_.Join("s") + "\"\n");
  }
  testutil::TempDir dir_;
  StandIn engine_;
};

// Two starts give one run. A stop replaces the queue, and the second run gets an empty code and
// false debug while still reading the server from the file.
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

// The engine's own error is kept; a missing configuration file gives an error naming it; stopping
// a run that already ended succeeds.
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

// With a 100 ms limit the stubborn engine outlasts the stop, so the run and queue stay; once
// released, a second stop succeeds.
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

// Cancelling the process context ends the run without an error, and resetting the pointer joins
// its thread.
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

using testutil::FixedClock;

// A room answering the access query with answer (status 200 when it is not
// empty, else 500), counting the calls; a call can be held at a gate.
class AccessTest : public AppTest {
 protected:
  // The handler counts a request before holding it at the gate, so calls() sees an ask that is
  // still held. It returns 500 for a wrong token or an empty answer. The token file has
  // surrounding whitespace and the server URL a trailing slash, which askServer must strip.
  void SetUp() override {
    room_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) {
          std::unique_lock lock(mu_);
          ++calls_;
          cv_.wait_for(lock, 10s, [&] { return !hold_; });
          if (r.Header().Get("Authorization") != "Bearer tok-0123456789abcdef" || answer_.empty()) {
            return http::PlainError(w, 500, "no");
          }
          w.Header().Set("Content-Type", "application/json");
          w.WriteHeader(200);
          (void)w.Write(answer_);
        });
    dir_.WriteFile("s/token", " tok-0123456789abcdef\n");
    cfg_ = config::Client{.Server = "http://" + room_->Address() + "/", .State = dir_.Join("s")};
  }
  void answer(std::string a) {
    std::scoped_lock lock(mu_);
    answer_ = std::move(a);
  }
  int calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string answer_;  // guarded by mu_
  int calls_ = 0;       // guarded by mu_
  bool hold_ = false;   // guarded by mu_
  std::unique_ptr<http::testing::TestServer> room_;
  config::Client cfg_;
  FixedClock clock_;
};

// From the first ask at 0 s: 3 s is cached; at 4 s admin_until is no longer after now, so there is
// no role; 5 s asks and fails; 9 s reuses the failure; 10 s asks and gets website; 15 s sees a
// revoked computer.
TEST_F(AccessTest, AnswersAreKeptForFiveSeconds) {
  app a(Context::Background(), config(), nullptr, engine_.fn(), std::nullopt, &clock_);
  // The clock starts at 2027-01-15T08:00:00Z; the role ends 4 seconds later.
  answer(
      R"({"status":"active","role":"admin","admin_until":"2027-01-15T08:00:04Z",)"
      R"("services":[{"id":"s1","name":"Wiki","url":"https://wiki.example","audience":"all"}]})");
  auto got = a.access(Context::Background(), cfg_);
  EXPECT_EQ(got.role, "admin");
  ASSERT_TRUE(got.until);
  EXPECT_EQ(a.accessServices().size(), 1u);
  clock_.Advance(3);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "admin");
  EXPECT_EQ(calls(), 1);
  // The role ends while cached: no role, without asking.
  clock_.Advance(1);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "");
  EXPECT_EQ(calls(), 1);
  // After five seconds the server is asked again; a failure is kept too.
  answer("");
  clock_.Advance(1);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "");
  EXPECT_EQ(calls(), 2);
  // The failed ask cleared the services of the earlier answer.
  EXPECT_TRUE(a.accessServices().empty());
  answer(R"({"status":"active","role":"website"})");
  clock_.Advance(4);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "");
  EXPECT_EQ(calls(), 2);
  clock_.Advance(1);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "website");
  // A computer that is no longer active has no role.
  answer(R"({"status":"revoked","role":"admin"})");
  clock_.Advance(5);
  EXPECT_EQ(a.access(Context::Background(), cfg_).role, "");
}

// Four callers arrive while the first ask is held at the gate. The others wait on accessCv_, so
// the server sees one call and every caller gets its answer.
TEST_F(AccessTest, CallersDuringAnAskWaitForItsAnswer) {
  app a(Context::Background(), config(), nullptr, engine_.fn(), std::nullopt, &clock_);
  answer(R"({"status":"active","role":"admin"})");
  {
    std::scoped_lock lock(mu_);
    hold_ = true;
  }
  std::vector<std::string> roles(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < roles.size(); ++i) {
    callers.emplace_back([&, i] { roles[i] = a.access(Context::Background(), cfg_).role; });
  }
  for (int i = 0; i < 500 && calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Gives the other callers time to reach their wait before the gate opens.
  std::this_thread::sleep_for(100ms);
  {
    std::scoped_lock lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(calls(), 1);
  for (const auto& r : roles) EXPECT_EQ(r, "admin");
}

}  // namespace
}  // namespace kelbrin::desktop
