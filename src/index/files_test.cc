// The file index, its generation counter and uploads in progress.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "index/sqlite_store.h"
#include "index/test_util.h"

namespace kelbrin::index {
namespace {

using protocol::FileEntry;

// Three distinct 64-character hashes; only their difference matters.
const std::string kH1(64, '1');
const std::string kH2(64, '2');
const std::string kH3(64, '3');

class FilesTest : public StoreTest {
 protected:
  // A failed read shows as -1 instead of ending the test.
  int64_t generation() { return store_->Generation(ctx_).value_or(-1); }
  // Commits as "Ann" at At(0) unless a test calls CommitFile itself.
  Result<FileEntry> commit(std::string_view path, const std::string& hash, int64_t size,
                           std::string_view base, bool bundle = false) {
    return store_->CommitFile(ctx_, path, hash, size, "Ann", base, bundle, At(0));
  }
  // Every row's generation is at most the counter and no two rows share one.
  void expectGenerationsUnique() {
    // A since of -1 lists every row, tombstones included.
    auto all = store_->ListSince(ctx_, -1);
    ASSERT_TRUE(all);
    std::set<int64_t> seen;
    for (const auto& e : *all) {
      EXPECT_TRUE(seen.insert(e.Generation).second) << "generation " << e.Generation << " twice";
      EXPECT_LE(e.Generation, generation());
    }
  }
};

// A new path with an empty base gets generation 1. An empty base on a live path, a stale base, and
// a base on a new path are all refused, and the counter stays at 1. The right base then gives
// generation 2 and replaces size, bundle and person.
TEST_F(FilesTest, CommitFollowsBaseHashRules) {
  auto created = commit("Docs/a.txt", kH1, 10, "");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, (FileEntry{"Docs/a.txt", 10, kH1, 1, false, false, "Ann"}));
  EXPECT_TRUE(Is(commit("Docs/a.txt", kH2, 11, "").error(), ErrConflict)) << "path exists";
  EXPECT_TRUE(Is(commit("Docs/a.txt", kH2, 11, kH3).error(), ErrConflict)) << "stale base";
  EXPECT_TRUE(Is(commit("new.txt", kH2, 11, kH1).error(), ErrConflict)) << "base for new path";
  EXPECT_EQ(generation(), 1) << "refused commits take no generation";

  auto updated = store_->CommitFile(ctx_, "Docs/a.txt", kH2, 20, "Bo", kH1, true, At(1));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, (FileEntry{"Docs/a.txt", 20, kH2, 2, false, true, "Bo"}));
  EXPECT_EQ(*store_->Lookup(ctx_, "Docs/a.txt"), *updated);
  // Lookup matches case exactly.
  EXPECT_TRUE(Is(store_->Lookup(ctx_, "docs/a.txt").error(), ErrNotFound));
}

// Deleting a missing path is ErrNotFound, and a wrong or empty base is ErrConflict. A successful
// delete leaves a tombstone at generation 2 with size 0, keeping hash and bundle. Deleting it
// again is ErrNotFound, and reviving it needs an empty base and takes generation 3.
TEST_F(FilesTest, DeleteLeavesTombstoneThatCanBeRevived) {
  ASSERT_TRUE(commit("a.txt", kH1, 10, "", true));
  EXPECT_TRUE(Is(store_->DeleteFile(ctx_, "missing", kH1, "Bo", At(1)).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->DeleteFile(ctx_, "a.txt", kH2, "Bo", At(1)).error(), ErrConflict));
  EXPECT_TRUE(Is(store_->DeleteFile(ctx_, "a.txt", "", "Bo", At(1)).error(), ErrConflict))
      << "an empty base never matches a live row";

  auto tomb = store_->DeleteFile(ctx_, "a.txt", kH1, "Bo", At(1));
  ASSERT_TRUE(tomb) << tomb.error().message();
  EXPECT_EQ(*tomb, (FileEntry{"a.txt", 0, kH1, 2, true, true, "Bo"}));
  EXPECT_EQ(*store_->ListSince(ctx_, 1), std::vector<FileEntry>{*tomb});
  EXPECT_EQ(*store_->Lookup(ctx_, "a.txt"), *tomb);
  EXPECT_TRUE(Is(store_->DeleteFile(ctx_, "a.txt", kH1, "Bo", At(2)).error(), ErrNotFound));

  EXPECT_TRUE(Is(commit("a.txt", kH2, 5, kH1).error(), ErrConflict))
      << "the old hash is no base for a deleted path";
  auto revived = commit("a.txt", kH2, 5, "");
  ASSERT_TRUE(revived);
  EXPECT_EQ(*revived, (FileEntry{"a.txt", 5, kH2, 3, false, false, "Ann"}));
}

// Six changes raise the counter to 6. Each path appears once, at the generation of its last
// change: a 4, b 5, c 6. Only c is live, at size 8.
TEST_F(FilesTest, GenerationGrowsByOnePerChangeAndListSinceGivesLatestState) {
  EXPECT_EQ(generation(), 0);
  ASSERT_TRUE(commit("a", kH1, 1, ""));
  ASSERT_TRUE(commit("b", kH1, 2, ""));
  ASSERT_TRUE(commit("c", kH1, 4, ""));
  EXPECT_EQ(generation(), 3);
  ASSERT_TRUE(store_->DeleteFile(ctx_, "a", kH1, "Ann", At(1)));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "b", kH1, "Ann", At(1)));
  ASSERT_TRUE(commit("c", kH2, 8, kH1));
  EXPECT_EQ(generation(), 6);

  auto all = store_->ListSince(ctx_, 0);
  ASSERT_TRUE(all);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& e : *all) got.emplace_back(e.Path, e.Generation);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"a", 4}, {"b", 5}, {"c", 6}}));
  EXPECT_EQ(store_->ListSince(ctx_, -5)->size(), 3u);
  EXPECT_TRUE(store_->ListSince(ctx_, 6)->empty());
  EXPECT_EQ(*store_->DiskUsage(ctx_), 8) << "tombstones count nothing";
  expectGenerationsUnique();
}

// Covers both kinds of change: step 0 commits "b.txt" and step 1 deletes it, each 50 ms after the
// wait begins.
TEST_F(FilesTest, WaitersLearnOfCommitsAndDeletions) {
  auto* waiter = store_->As<ChangeWaiter>();
  ASSERT_NE(waiter, nullptr);
  ASSERT_TRUE(commit("a.txt", kH1, 1, ""));
  // Already past: no wait.
  EXPECT_TRUE(waiter->WaitPast(ctx_, 0));
  {
    auto [short_ctx, cancel] = Context::WithTimeout(ctx_, std::chrono::milliseconds(50));
    EXPECT_FALSE(waiter->WaitPast(short_ctx, 1));
    cancel();
  }
  for (int step = 0; step < 2; ++step) {
    const int64_t at = generation();
    // The thread captures step by reference; it is read before the next step, because join comes
    // first.
    std::thread change([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (step == 0) {
        ASSERT_TRUE(commit("b.txt", kH2, 1, ""));
      } else {
        ASSERT_TRUE(store_->DeleteFile(ctx_, "b.txt", kH2, "Ann", At(0)));
      }
    });
    // Bounds the wait so that a missed wakeup fails the test instead of hanging it.
    auto [bounded, cancel] = Context::WithTimeout(ctx_, std::chrono::seconds(20));
    EXPECT_TRUE(waiter->WaitPast(bounded, at)) << "step " << step;
    EXPECT_GT(generation(), at);
    cancel();
    change.join();
  }
}

// "Gone.txt" is a tombstone, so "gone.txt" clashes with nothing. "Docs/Rapport.txt2" and
// "Docs/Notes.txt" share a folder but no fold.
TEST_F(FilesTest, LiveEntriesInTheWayOfAPath) {
  ASSERT_TRUE(commit("Docs/Rapport.txt", kH1, 1, ""));
  ASSERT_TRUE(commit("Gone.txt", kH1, 1, ""));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "Gone.txt", kH1, "Ann", At(1)));
  struct Case {
    std::string path;
    std::string clash;  // empty: none
  } cases[] = {
      {"Docs/Rapport.txt", ""},  // itself
      {"docs/rapport.txt", "Docs/Rapport.txt"},
      {"DOCS", "Docs/Rapport.txt"},
      {"docs/Rapport.txt/x", "Docs/Rapport.txt"},
      {"Docs/Rapport.txt2", ""},
      {"Docs/Notes.txt", ""},
      {"gone.txt", ""},  // tombstones are in nobody's way
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = store_->LiveClash(ctx_, c.path);
    if (c.clash.empty()) {
      EXPECT_TRUE(Is(got.error(), ErrNotFound));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Path, c.clash);
    }
  }
  // LiveBelow compares exact paths, so "docs" finds nothing, and "Doc" is not a folder of "Docs".
  EXPECT_EQ(store_->LiveBelow(ctx_, "Docs")->Path, "Docs/Rapport.txt");
  EXPECT_TRUE(Is(store_->LiveBelow(ctx_, "docs").error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->LiveBelow(ctx_, "Doc").error(), ErrNotFound));
}

TEST_F(FilesTest, DiskUsageCountsLiveRowsOnly) {
  EXPECT_EQ(*store_->DiskUsage(ctx_), 0);
  ASSERT_TRUE(commit("a", kH1, 7, ""));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "a", kH1, "Ann", At(1)));
  EXPECT_EQ(*store_->DiskUsage(ctx_), 0);
  // Another tool stored a fractional size: the sum is truncated.
  RawExec(dir_,
          "INSERT INTO files(path, size, sha256, generation, deleted, bundle, by_person) "
          "VALUES ('odd', 2.75, 'h', 99, 0, 0, 'x')");
  EXPECT_EQ(*store_->DiskUsage(ctx_), 2);
}

// The triggers and live_size are dropped and row c is added behind the store's back. Reopening
// recounts the live rows: a 7 plus c 40 gives 47, and b is a tombstone. Then 100 + 3 + 1000 + 40
// gives 1143. Deleting d and removing c leaves 100 + 3 = 103, which matches a direct SUM.
TEST_F(FilesTest, DiskUsageOfAnOlderDatabaseIsCountedOnOpenAndKeptUpToDate) {
  ASSERT_TRUE(commit("a", kH1, 7, ""));
  ASSERT_TRUE(commit("b", kH1, 5, ""));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "b", kH1, "Ann", At(1)));
  store_.reset();
  // A database written before the live size was kept.
  RawExec(dir_,
          "DROP TRIGGER files_live_insert; DROP TRIGGER files_live_update; "
          "DROP TRIGGER files_live_delete; DROP TABLE live_size; "
          "INSERT INTO files(path, size, sha256, generation, deleted, bundle, by_person) "
          "VALUES ('c', 40, 'h', 99, 0, 0, 'x')");
  auto reopened = Open(dir_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(*reopened);
  EXPECT_EQ(*store_->DiskUsage(ctx_), 47);

  ASSERT_TRUE(commit("a", kH2, 100, kH1));  // replaced: 7 -> 100
  ASSERT_TRUE(commit("b", kH2, 3, ""));     // revived tombstone
  ASSERT_TRUE(commit("d", kH2, 1000, ""));  // new row
  EXPECT_EQ(*store_->DiskUsage(ctx_), 1143);
  ASSERT_TRUE(store_->DeleteFile(ctx_, "d", kH2, "Ann", At(2)));
  RawExec(dir_, "DELETE FROM files WHERE path = 'c'");  // removed by another tool
  EXPECT_EQ(*store_->DiskUsage(ctx_), 103);
  EXPECT_EQ(RawQuery(dir_, "SELECT SUM(size) FROM files WHERE deleted = 0"), "103");
}

TEST_F(FilesTest, FullDiskFailsCommitAndKeepsData) {
  ASSERT_TRUE(commit("kept.txt", kH1, 1, ""));
  auto* sqlite = dynamic_cast<SqliteStore*>(store_.get());
  ASSERT_NE(sqlite, nullptr);
  {
    auto lease = sqlite->connection().Acquire(ctx_);
    ASSERT_TRUE(lease);
    auto pages = lease->db().Prepare("PRAGMA page_count");
    ASSERT_TRUE(pages && *pages->Step());
    // The database may not grow by a single page any more.
    ASSERT_TRUE(lease->db().Exec("PRAGMA max_page_count = " + std::to_string(pages->Int64(0))));
  }
  const std::string big_path(3000, 'p');
  // "unset" marks that no commit has failed yet. The loop stops at the first failure or after 100
  // tries.
  Result<FileEntry> full = Error::New("unset");
  for (int i = 0; i < 100 && full.error().message() == "unset"; ++i) {
    // 3000-character paths fill pages quickly, so the cap is reached within a few commits.
    auto r = commit(big_path + std::to_string(i), kH2, 1, "");
    if (!r) full = r.error();
  }
  ASSERT_FALSE(full);
  // SQLite's message for a full database comes back unchanged.
  EXPECT_EQ(full.error().message(), "database or disk is full");
  const int64_t before = generation();
  // Every path is distinct, so the row count equals the number of successful commits, and each of
  // those took exactly one generation.
  EXPECT_EQ(before, static_cast<int64_t>(store_->ListSince(ctx_, 0)->size()))
      << "the failed commit took no generation";
  EXPECT_EQ(store_->Lookup(ctx_, "kept.txt")->SHA256, kH1);
  expectGenerationsUnique();
}

TEST_F(FilesTest, UploadProgressOnlyMovesForward) {
  // Size 100 with nothing received yet. The id is 32 hexadecimal characters.
  Upload u{"0123456789abcdef0123456789abcdef", "a.bin", "", kH1, 100, 0, "Ann", true, At(3)};
  ASSERT_TRUE(store_->BeginUpload(ctx_, u));
  EXPECT_FALSE(store_->BeginUpload(ctx_, u)) << "duplicate id";
  auto got = store_->GetUpload(ctx_, u.ID);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, "a.bin");
  EXPECT_EQ(got->SHA256, kH1);
  EXPECT_TRUE(got->Bundle);
  EXPECT_TRUE(got->Created.Equal(At(3)));

  ASSERT_TRUE(store_->AdvanceUpload(ctx_, u.ID, 40));
  // With received at 40 and size 100, only values from 41 through 100 are accepted.
  EXPECT_TRUE(Is(store_->AdvanceUpload(ctx_, u.ID, 40).error(), ErrOffset)) << "same value";
  EXPECT_TRUE(Is(store_->AdvanceUpload(ctx_, u.ID, 30).error(), ErrOffset)) << "backwards";
  EXPECT_TRUE(Is(store_->AdvanceUpload(ctx_, u.ID, 101).error(), ErrOffset)) << "past size";
  ASSERT_TRUE(store_->AdvanceUpload(ctx_, u.ID, 100));
  EXPECT_EQ(store_->GetUpload(ctx_, u.ID)->Received, 100);
  EXPECT_TRUE(Is(store_->AdvanceUpload(ctx_, "nope", 1).error(), ErrNotFound));

  ASSERT_TRUE(store_->DeleteUpload(ctx_, u.ID));
  ASSERT_TRUE(store_->DeleteUpload(ctx_, u.ID)) << "deleting a missing upload is fine";
  EXPECT_TRUE(Is(store_->GetUpload(ctx_, u.ID).error(), ErrNotFound));
}

// b.txt is live at kH1, so the base kH3 on the second upload is stale.
TEST_F(FilesTest, UploadsAreRecordedAndCommittedTogetherOrNotAtAll) {
  ASSERT_TRUE(commit("b.txt", kH1, 10, ""));
  std::vector<Upload> ups{
      {"0123456789abcdef0123456789abcd01", "a.txt", "", kH2, 5, 5, "Bo", false, At(1)},
      {"0123456789abcdef0123456789abcd02", "b.txt", kH3, kH2, 6, 6, "Bo", false, At(1)},
  };
  ASSERT_TRUE(store_->BeginUploads(ctx_, ups));
  EXPECT_FALSE(store_->BeginUploads(ctx_, std::span<const Upload>(&ups[0], 1))) << "duplicate id";
  EXPECT_EQ(store_->ListUploads(ctx_)->size(), 2u);

  // The second base is stale: nothing of the batch lands.
  std::vector<UploadCommit> both{{&ups[0], 5}, {&ups[1], 6}};
  EXPECT_TRUE(Is(store_->CommitUploads(ctx_, both).error(), ErrConflict));
  EXPECT_TRUE(Is(store_->Lookup(ctx_, "a.txt").error(), ErrNotFound));
  EXPECT_EQ(store_->ListUploads(ctx_)->size(), 2u);
  EXPECT_EQ(generation(), 1);

  // With the right base the batch commits at generations 2 and 3, in the order given.
  ups[1].BaseHash = kH1;
  auto entries = store_->CommitUploads(ctx_, both);
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, (std::vector<FileEntry>{{"a.txt", 5, kH2, 2, false, false, "Bo"},
                                              {"b.txt", 6, kH2, 3, false, false, "Bo"}}));
  EXPECT_EQ(*store_->Lookup(ctx_, "b.txt"), (*entries)[1]);
  EXPECT_TRUE(store_->ListUploads(ctx_)->empty()) << "the records go with the commit";
}

// The cancelled context stops the call before any write, so the counter stays at 0.
TEST_F(FilesTest, EndedContextRunsNothing) {
  auto [ended, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto r = store_->CommitFile(ended, "a", kH1, 1, "Ann", "", false, At(0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(generation(), 0);
}

}  // namespace
}  // namespace kelbrin::index
