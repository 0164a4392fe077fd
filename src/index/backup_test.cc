// The room's epoch and copies of the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "index/test_util.h"
#include "platform/env.h"

namespace kelbrin::index {
namespace {

// Reaches the backup operations through the store's As<BackupStore>() view. reopen() closes the
// store and opens a new one on the same directory, so the test sees what was persisted.
class BackupTest : public StoreTest {
 protected:
  BackupStore& backup() { return *store_->As<BackupStore>(); }
  std::string epoch() {
    auto e = backup().Epoch(ctx_);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : "";
  }
  void reopen() {
    ASSERT_TRUE(store_->Close());
    auto opened = Open(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
};

TEST_F(BackupTest, EpochIsKeptUntilANewOneIsTaken) {
  const std::string first = epoch();
  // An epoch is 32 characters long. Reopening must not replace it.
  EXPECT_EQ(first.size(), 32u);
  reopen();
  EXPECT_EQ(epoch(), first) << "reopening keeps the epoch";

  // Starts an upload first, so the test can check that a new epoch clears the uploads in progress.
  ASSERT_TRUE(store_->BeginUpload(ctx_, Upload{.ID = "u1", .Path = "a.txt", .Size = 3}));
  auto renewed = backup().NewEpoch(ctx_);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_NE(*renewed, first);
  EXPECT_EQ(*renewed, epoch());
  EXPECT_TRUE(store_->ListUploads(ctx_)->empty()) << "uploads in progress are dropped";
  reopen();
  EXPECT_EQ(epoch(), *renewed);

  // A database from before epochs takes one when it is opened.
  ASSERT_TRUE(store_->Close());
  // Removes the epoch row directly while the store is closed, simulating a database that has none.
  RawExec(dir_, "DELETE FROM meta WHERE key = 'epoch'");
  reopen();
  EXPECT_EQ(epoch().size(), 32u);
  EXPECT_NE(epoch(), *renewed);
}

TEST_F(BackupTest, CopyHoldsTheIndexAndTheEventLogOfOneMoment) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "a.txt", "ha", 2, "Ann", "", false, At(0)));
  ASSERT_TRUE(store_->CommitFile(ctx_, "b.txt", "hb", 2, "Ann", "", false, At(1)));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "a.txt", "ha", "Bo", At(2)));
  ASSERT_TRUE(store_->AppendEvent(ctx_, {At(0), "upload", "a.txt", "Ann", "", ""}));
  ASSERT_TRUE(store_->AppendEvent(ctx_, {At(2), "delete", "a.txt", "Bo", "", ""}));

  testutil::TempDir out;
  auto gen = backup().CopyDatabase(ctx_, out.Join("index.db"));
  ASSERT_TRUE(gen) << gen.error().message();
  // Two commits and one delete make three changes, one generation each, so the copy reports
  // generation 3.
  EXPECT_EQ(*gen, 3);
  auto logged = backup().CopyEventLog(ctx_, out.Join("events.log"));
  ASSERT_TRUE(logged) << logged.error().message();
  EXPECT_TRUE(*logged);
  struct stat st;
  ASSERT_EQ(stat(out.Join("index.db").c_str(), &st), 0);
  // The database copy keeps mode 0600, like the live database.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  // Only the two requested files are created, with no side files left next to them.
  EXPECT_EQ(names, (std::vector<std::string>{"events.log", "index.db"}));

  // Later changes stay out of the copy.
  ASSERT_TRUE(store_->CommitFile(ctx_, "c.txt", "hc", 2, "Ann", "", false, At(3)));
  ASSERT_TRUE(store_->AppendEvent(ctx_, {At(3), "upload", "c.txt", "Ann", "", ""}));
  const std::string original = epoch();

  auto copy = Open(out.path());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*(*copy)->Generation(ctx_), 3);
  auto entries = (*copy)->ListSince(ctx_, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Path, "b.txt");
  // b.txt (generation 2) comes before a.txt, whose deletion is generation 3 and is kept as a
  // deleted entry.
  EXPECT_EQ((*entries)[1].Path, "a.txt");
  EXPECT_TRUE((*entries)[1].Deleted);
  EXPECT_EQ(*(*copy)->As<BackupStore>()->Epoch(ctx_), original);
  auto events = (*copy)->RecentEvents(ctx_, 10);
  ASSERT_TRUE(events);
  // Two events are expected: the one appended after the copy is absent.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].Kind, "delete");
  ASSERT_TRUE((*copy)->Close());

  // Both copies refuse a path that already exists rather than replacing it.
  EXPECT_FALSE(backup().CopyDatabase(ctx_, out.Join("index.db")))
      << "an earlier copy is never overwritten";
  EXPECT_FALSE(backup().CopyEventLog(ctx_, out.Join("events.log")));
}

TEST_F(BackupTest, CopyWithoutEventLog) {
  testutil::TempDir out;
  auto logged = backup().CopyEventLog(ctx_, out.Join("events.log"));
  ASSERT_TRUE(logged) << logged.error().message();
  // With no event log, the copy reports false and creates no file.
  EXPECT_FALSE(*logged);
  EXPECT_FALSE(std::filesystem::exists(out.Join("events.log")));
}

}  // namespace
}  // namespace kelbrin::index
