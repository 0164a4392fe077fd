// Shared pieces of the store's tests: a fresh data directory per test and
// direct access to its database file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "index/errors.h"
#include "index/sqlite.h"
#include "index/store.h"
#include "testutil/temp_dir.h"

namespace kelbrin::index {

// Runs sql on the database file of dir through a connection of its own.
inline void RawExec(const std::string& dir, const std::string& sql) {
  auto db = Db::Open(dir + "/index.db");
  ASSERT_TRUE(db) << db.error().message();
  auto done = db->Exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

// The first column of the first row of a query on the database file of dir.
inline std::string RawQuery(const std::string& dir, const std::string& sql) {
  auto db = Db::Open(dir + "/index.db");
  if (!db) return "open: " + db.error().message();
  auto st = db->Prepare(sql);
  if (!st) return "prepare: " + st.error().message();
  auto row = st->Step();
  if (!row) return "step: " + row.error().message();
  return *row ? st->Text(0) : "<no row>";
}

// An instant of the tests: a fixed day plus sec seconds.
inline Time At(int64_t sec) { return Time::FromUnix(1741338300 + sec); }

inline Digest Secret(std::string_view text) { return HashSecret(text); }

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    auto opened = Open(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override { store_.reset(); }

  testutil::TempDir tmp_;  // outlives the store
  Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace kelbrin::index
