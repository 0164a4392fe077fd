/*
 * Tests for the SQLite layer, each on a fresh database file in a temporary directory holding one
 * table t with a TEXT key and a BLOB value. They check rollback of uncommitted transactions,
 * binding by kind, reset of reused statements, recognition of uniqueness failures, and how a
 * Connection honours contexts while waiting for a lease and while a statement runs. The Connection
 * tests move the Db out of the fixture and reset db_ themselves.
 */
#include "index/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "index/test_util.h"

namespace kelbrin::index {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto db = Db::Open(dir_ + "/test.db");
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
  }
  // Closes the database while the temporary directory still exists; db_ is already empty in the
  // Connection tests.
  void TearDown() override { db_.reset(); }
  int64_t count() {
    // The statement goes back to the cache when st is destroyed, so later calls reuse it.
    auto st = MUST(db_->Prepare("SELECT COUNT(*) FROM t"));
    EXPECT_TRUE(*st.Step());
    return st.Int64(0);
  }

  testutil::TempDir tmp_;
  std::string dir_;
  std::optional<Db> db_;
};

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // tx is destroyed at the end of the block without Commit, so the insert is rolled back and
    // AutoCommit shows no transaction left open.
    auto tx = MUST(Transaction::Begin(*db_));
    ASSERT_TRUE(db_->Run("INSERT INTO t(k) VALUES (?)", "dropped"));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(db_->AutoCommit());
  {
    auto tx = MUST(Transaction::Begin(*db_));
    ASSERT_TRUE(db_->Run("INSERT INTO t(k) VALUES (?)", "kept"));
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, BindsValuesByKind) {
  const uint8_t bytes[] = {0, 1, 0xff};
  std::optional<std::string> absent;
  // The last key carries SQL syntax; because it is bound, the table survives, which the count of 4
  // confirms.
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "blob", Blob{bytes}));
  // An empty std::string binds as TEXT, not NULL, unlike the absent optional below.
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "empty", std::string()));
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "null", absent));
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "quote'); DROP TABLE t; --", 7));

  auto st = MUST(db_->Prepare("SELECT typeof(v), v FROM t ORDER BY rowid"));
  std::vector<std::string> types;
  while (*st.Step()) types.push_back(st.Text(0));
  EXPECT_EQ(types, (std::vector<std::string>{"blob", "text", "null", "integer"}));
  EXPECT_EQ(count(), 4);

  auto blob = MUST(db_->Prepare("SELECT v FROM t WHERE k = ?"));
  blob.Bind("blob");
  ASSERT_TRUE(*blob.Step());
  // Bytes keeps the embedded zero byte, so the result has length 3.
  EXPECT_EQ(blob.Bytes(0), std::string("\x00\x01\xff", 3));
}

TEST_F(SqliteTest, ReusedStatementsStartAfresh) {
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "a", 1));
  ASSERT_TRUE(db_->Run("INSERT INTO t(k, v) VALUES (?, ?)", "b", 2));
  const std::string sql = "SELECT COUNT(*) FROM t WHERE k = ? OR v = ?";
  {
    // Two of the same text at once, one left in the middle of its rows.
    auto outer = MUST(db_->Prepare("SELECT k FROM t ORDER BY k"));
    ASSERT_TRUE(*outer.Step());
    // first still holds the cached statement, so second must be prepared separately.
    auto first = MUST(db_->Prepare(sql));
    auto second = MUST(db_->Prepare(sql));
    first.Bind("a", 2);
    second.Bind("a", 1);
    // With rows a=1 and b=2, first (k='a' OR v=2) matches both rows, giving 2; second (k='a' OR
    // v=1) matches only row a, giving 1.
    ASSERT_TRUE(*first.Step() && *second.Step());
    EXPECT_EQ(first.Int64(0), 2);
    EXPECT_EQ(second.Int64(0), 1);
  }
  // The reused statement has no bindings left over (NULL matches nothing).
  auto again = MUST(db_->Prepare(sql));
  ASSERT_TRUE(*again.Step());
  EXPECT_EQ(again.Int64(0), 0);
  auto outer = MUST(db_->Prepare("SELECT k FROM t ORDER BY k"));
  ASSERT_TRUE(*outer.Step());
  EXPECT_EQ(outer.Text(0), "a") << "starts from the first row again";
}

TEST_F(SqliteTest, UniqueViolationIsRecognised) {
  ASSERT_TRUE(db_->Run("INSERT INTO t(k) VALUES (?)", "a"));
  auto again = db_->Run("INSERT INTO t(k) VALUES (?)", "a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUniqueViolation(again.error())) << again.error().message();
  // The detail survives Wrap, so wrapped errors are still recognised.
  EXPECT_TRUE(IsUniqueViolation(again.error().Wrap("join")));
  EXPECT_FALSE(IsUniqueViolation(db_->Exec("SELECT * FROM missing").error()));
}

TEST_F(SqliteTest, CancelInterruptsRunningStatement) {
  Connection conn(std::move(*db_));
  db_.reset();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The recursive query never ends on its own, so only the cancel 50 ms later stops Step.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto lease = MUST(conn.Acquire(ctx));
  // Counts far longer than the test would ever wait.
  auto st = MUST(lease.db().Prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c"));
  auto row = st.Step();
  // Joined before the assertions so the thread has finished whatever the outcome.
  canceller.join();
  ASSERT_FALSE(row);
  EXPECT_TRUE(Is(row.error(), ErrCanceled)) << row.error().message();
}

TEST_F(SqliteTest, WaitingForConnectionHonoursContext) {
  Connection conn(std::move(*db_));
  db_.reset();
  // held keeps the connection busy, so the next two Acquire calls must wait and fail.
  auto held = MUST(conn.Acquire(Context::Background()));

  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto refused = conn.Acquire(ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));

  auto [short_ctx, unused] = Context::WithTimeout(Context::Background(), 30ms);
  auto timed_out = conn.Acquire(short_ctx);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded));

  // A waiter gets the connection once the holder lets go.
  std::thread waiter([&conn] {
    auto lease = conn.Acquire(Context::Background());
    EXPECT_TRUE(lease);
  });
  // Gives the waiter time to block before held is moved into a scoped lease and released.
  std::this_thread::sleep_for(20ms);
  { auto release = std::move(held); }
  waiter.join();

  // The waiter's lease ended with its thread, so Close does not wait.
  ASSERT_TRUE(conn.Close());
  auto closed = conn.Acquire(Context::Background());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "index: store closed");
}

}  // namespace
}  // namespace kelbrin::index
