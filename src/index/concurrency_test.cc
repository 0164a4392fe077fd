// Races between writers, run with real threads against a real database file:
// through one store (its single connection), and through two stores opened on
// the same directory (two connections, as two processes would have).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "index/test_util.h"

namespace kelbrin::index {
namespace {

// Each race runs 100 times so that an interleaving which breaks the rule is likely to show up.
constexpr int kRounds = 100;

// The parameter picks the setup: true opens a second store on the same directory (two
// connections), false runs both threads through one store.
class RaceTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto a = Open(dir_);
    ASSERT_TRUE(a) << a.error().message();
    a_ = std::move(*a);
    if (GetParam()) {
      auto b = Open(dir_);
      ASSERT_TRUE(b) << b.error().message();
      b_ = std::move(*b);
    }
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
  }
  Store& first() { return *a_; }
  // With one store, both threads share a_.
  Store& second() { return b_ ? *b_ : *a_; }

  // Runs f(store, 0) and f(store, 1) on two threads released together.
  template <typename F>
  void race(F f) {
    // The latch holds both threads until each has arrived, so their calls start as close together
    // as possible.
    std::latch start(2);
    std::thread t0([&] {
      start.arrive_and_wait();
      f(first(), 0);
    });
    std::thread t1([&] {
      start.arrive_and_wait();
      f(second(), 1);
    });
    t0.join();
    t1.join();
  }

  Context ctx_ = Context::Background();
  testutil::TempDir tmp_;  // outlives the stores
  std::string dir_;
  std::unique_ptr<Store> a_, b_;
};

TEST_P(RaceTest, OneInvitationCodeEnrolsOneComputer) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string code = "code-" + std::to_string(round);
    ASSERT_TRUE(first().CreateInvite(ctx_, Secret(code), At(3600)));
    // Starting as errors means a thread that never assigned its result counts as failed.
    Result<Machine> results[2] = {Error::New("unset"), Error::New("unset")};
    race([&](Store& s, int i) {
      results[i] =
          s.Join(ctx_, "P", "C", Secret(code + "-token-" + std::to_string(i)), Secret(code), At(0));
    });
    int ok = 0;
    for (auto& r : results) {
      if (r) {
        ++ok;
        EXPECT_EQ(r->Status, "active");
      } else {
        EXPECT_TRUE(Is(r.error(), ErrInvite)) << r.error().message();
      }
    }
    ASSERT_EQ(ok, 1) << "round " << round;
  }
  EXPECT_EQ(first().ListMachines(ctx_)->size(), static_cast<size_t>(kRounds));
}

TEST_P(RaceTest, OneNewTokenMakesOneComputer) {
  for (int round = 0; round < kRounds; ++round) {
    const Digest token = Secret("shared-token-" + std::to_string(round));
    std::string ids[2];
    race([&](Store& s, int i) {
      // Both threads present the same token without an invite, so both must end up with the same
      // machine ID.
      auto m = s.Join(ctx_, "P", "C", token, std::nullopt, At(0));
      ASSERT_TRUE(m) << m.error().message();
      ids[i] = m->ID;
    });
    ASSERT_EQ(ids[0], ids[1]) << "round " << round;
  }
  EXPECT_EQ(first().ListMachines(ctx_)->size(), static_cast<size_t>(kRounds));
}

TEST_P(RaceTest, OneOfTwoCommitsOnTheSameBaseWins) {
  const std::string base(64, '0');
  ASSERT_TRUE(first().CommitFile(ctx_, "plan.pdf", base, 1, "P", "", false, At(0)));
  std::string current = base;
  for (int round = 0; round < kRounds; ++round) {
    Result<protocol::FileEntry> results[2] = {Error::New("unset"), Error::New("unset")};
    race([&](Store& s, int i) {
      // Builds a distinct hash per round and thread, e.g. round 7 on thread 1 gives "0007"
      // followed by sixty 'b'.
      std::string hash(64, static_cast<char>('a' + i));
      hash.replace(0, 4, fmt::format("{:04d}", round));
      // Both threads name the same base hash, so only one commit can apply and the other must see
      // ErrConflict.
      results[i] = s.CommitFile(ctx_, "plan.pdf", hash, 1, "P", current, false, At(round));
    });
    int ok = 0;
    for (auto& r : results) {
      if (r) {
        ++ok;
        current = r->SHA256;
      } else {
        EXPECT_TRUE(Is(r.error(), ErrConflict)) << r.error().message();
      }
    }
    ASSERT_EQ(ok, 1) << "round " << round;
    // The first commit took generation 1, so the winner of round r must have generation r + 2.
    ASSERT_EQ(*first().Generation(ctx_), round + 2) << "one generation per committed change";
  }
  EXPECT_EQ(first().Lookup(ctx_, "plan.pdf")->SHA256, current);
}

TEST_P(RaceTest, TicketIsConsumedOnce) {
  auto m = first().Join(ctx_, "P", "C", Secret("token-0000000000001"), std::nullopt, At(0));
  ASSERT_TRUE(m);
  for (int round = 0; round < kRounds; ++round) {
    const Digest ticket = Secret("ticket-" + std::to_string(round));
    ASSERT_TRUE(first().CreateAdminTicket(ctx_, ticket, m->ID, At(60)));
    // Both threads may increment the counter, so it is atomic.
    std::atomic<int> ok = 0;
    race([&](Store& s, int) {
      auto r = s.ConsumeAdminTicket(ctx_, ticket, At(0));
      if (r) {
        ++ok;
      } else {
        EXPECT_TRUE(Is(r.error(), ErrNotFound)) << r.error().message();
      }
    });
    ASSERT_EQ(ok.load(), 1) << "round " << round;
  }
}

TEST_P(RaceTest, GenerationsStayUniqueUnderManyWriters) {
  // Four threads of 25 commits each, with even-numbered threads on the first store and
  // odd-numbered ones on the second, give 100 commits.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 == 0 ? first() : second();
      for (int i = 0; i < kEach; ++i) {
        auto r = s.CommitFile(ctx_, fmt::format("t{}/f{}", t, i), std::string(64, 'a'), 1, "P", "",
                              false, At(i));
        EXPECT_TRUE(r) << r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = first().ListSince(ctx_, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < all->size(); ++i) {
    // Listed from generation 0, the 100 entries must carry 1 to 100 in order.
    EXPECT_EQ((*all)[i].Generation, static_cast<int64_t>(i + 1)) << "no gaps, no repeats";
  }
}

TEST(LockTest, WaitForAnotherProcessesLockEndsWithTheContext) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  auto store = Open(dir);
  ASSERT_TRUE(store);
  // Another connection (as another process would) holds the write lock.
  auto other = Db::Open(dir + "/index.db");
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock on the other connection and keeps it until ROLLBACK.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));

  // The commit must give up once this 100 ms context ends.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto r = (*store)->CommitFile(ctx, "a", std::string(64, 'a'), 1, "P", "", false, At(0));
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
  // The upper bound separates giving up with the context from waiting out the 5 seconds named in
  // the message.
  EXPECT_LT(waited, std::chrono::seconds(4)) << "gave up with the context, not after 5 seconds";

  ASSERT_TRUE(other->Exec("ROLLBACK"));
  auto later = (*store)->CommitFile(Context::Background(), "a", std::string(64, 'a'), 1, "P", "",
                                    false, At(0));
  EXPECT_TRUE(later) << later.error().message();
  // Once the lock is released, the next commit gets generation 1, which shows the failed attempt
  // used none.
  EXPECT_EQ(later->Generation, 1) << "the abandoned attempt took no generation";
}

INSTANTIATE_TEST_SUITE_P(Connections, RaceTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // Names the instances after the two setups.
                           return info.param ? "TwoStores" : "OneStore";
                         });

}  // namespace
}  // namespace kelbrin::index
