#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/pair_testing.h"
#include "http/request.h"
#include "protocol/hash.h"
#include "server/backup.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

using ReconcileTest = TwoComputers;

StoredIndex onDisk(const Engine& e) { return MUST(loadIndex(*e.env, e.state)); }

TEST_F(ReconcileTest, ChangesTravelBothWays) {
  put(*a_, "docs/plan.txt", "v1");
  put(*a_, "site.quillo/index.html", "<p>");
  put(*a_, "site.quillo/css/a.css", "a");
  turn(*a_);
  EXPECT_EQ(server("docs/plan.txt"), "v1");
  turn(*b_);
  EXPECT_EQ(read(*b_, "docs/plan.txt"), "v1");
  EXPECT_EQ(read(*b_, "site.quillo/css/a.css"), "a");
  EXPECT_TRUE(b_->idx.Files["site.quillo"].Bundle);
  EXPECT_EQ(b_->lastState, kStateSynced);

  // Bo edits and deletes; Anne sees both.
  put(*b_, "docs/plan.txt", "v2");
  fs::remove_all(b_->abs("site.quillo"));
  turn(*b_);
  turn(*a_);
  EXPECT_EQ(read(*a_, "docs/plan.txt"), "v2");
  EXPECT_FALSE(has(*a_, "site.quillo"));
  EXPECT_FALSE(serverHas("site.quillo"));

  // Anne deletes; Bo follows.
  fs::remove(a_->abs("docs/plan.txt"));
  turn(*a_);
  turn(*b_);
  EXPECT_FALSE(has(*b_, "docs/plan.txt"));
  EXPECT_TRUE(b_->idx.Files.empty());

  // Every turn ends with its index and cursor saved; a quiet turn brings
  // the cursor up to the server's own uploads.
  for (Engine* e : {a_.get(), b_.get()}) {
    turn(*e);
    EXPECT_EQ(e->idx.Generation, serverGeneration());
    EXPECT_EQ(onDisk(*e).Generation, e->idx.Generation);
    EXPECT_EQ(onDisk(*e).Files, e->idx.Files);
  }
}

// Uploads of small files and downloads overlap; what each one did is still
// recorded, and nothing is lost among many paths moving both ways at once.
TEST_F(ReconcileTest, ManyFilesInOneTurnOverlapAndAreAllRecorded) {
  std::atomic<int> active{0}, most{0};
  room_->onRequest([&](http::Request& r) {
    if (r.Path().rfind("/api/v1/uploads", 0) != 0 && r.Path() != "/api/v1/files") return;
    const int now = ++active;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    --active;
  });
  for (int i = 0; i < 30; ++i)
    put(*a_, "from-a/" + std::to_string(i) + ".txt", "a" + std::to_string(i));
  put(*a_, "from-a/large.bin", std::string(kWholeUploadLimit + 5, 'L'));  // sent in chunks
  put(*a_, "from-a/site.quillo/index.html", "<p>");                       // a bundle
  turn(*a_);
  for (int i = 0; i < 30; ++i)
    put(*b_, "from-b/" + std::to_string(i) + ".txt", "b" + std::to_string(i));
  turn(*b_);  // downloads a's files and uploads its own
  turn(*a_);
  room_->onRequest(nullptr);

  EXPECT_GE(most.load(), 2) << "transfers overlapped";
  // The lanes, and the engine's own thread sending a large file or a bundle.
  EXPECT_LE(most.load(), static_cast<int>(a_->transferLanes) + 1);
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i) + ".txt";
    EXPECT_EQ(read(*b_, "from-a/" + n), "a" + std::to_string(i));
    EXPECT_EQ(read(*a_, "from-b/" + n), "b" + std::to_string(i));
  }
  EXPECT_EQ(read(*b_, "from-a/large.bin"), std::string(kWholeUploadLimit + 5, 'L'));
  EXPECT_EQ(read(*b_, "from-a/site.quillo/index.html"), "<p>");
  for (Engine* e : {a_.get(), b_.get()}) {
    EXPECT_EQ(e->idx.Files.size(), 62u);
    EXPECT_EQ(onDisk(*e).Files, e->idx.Files);
    for (const auto& [path, f] : e->idx.Files) {
      if (f.Bundle) continue;
      EXPECT_EQ(f.Hash, protocol::HashBytes(read(*e, path))) << path;
    }
    EXPECT_EQ(e->lastState, kStateSynced);
    EXPECT_EQ(e->currentFile, "");
  }
  EXPECT_EQ(b_->filesChanged, 62);
}

TEST_F(ReconcileTest, SettledWithoutTransfer) {
  put(*a_, "same.txt", "same");
  put(*a_, "both-gone.txt", "x");
  turn(*a_);
  turn(*b_);
  fs::remove(a_->abs("both-gone.txt"));
  turn(*a_);

  // Bo deleted the same file himself, and a file of equal content appeared
  // on his side without an index entry (as after a lost index).
  fs::remove(b_->abs("both-gone.txt"));
  b_->idx.Files.erase("same.txt");
  b_->idx.Generation = 0;
  const int64_t generation = serverGeneration();
  const int64_t changed = b_->filesChanged;
  turn(*b_);
  EXPECT_EQ(b_->filesChanged, changed);
  EXPECT_EQ(serverGeneration(), generation);
  EXPECT_EQ(b_->idx.Files.count("both-gone.txt"), 0u);
  ASSERT_EQ(b_->idx.Files.count("same.txt"), 1u);
  const int64_t same_generation = MUST(room_->store().Lookup(ctx_, "same.txt")).Generation;
  EXPECT_EQ(b_->idx.Files["same.txt"],
            (StoredFile{protocol::HashBytes("same"), same_generation, false}));
}

TEST_F(ReconcileTest, BusyPathsWaitAndHoldTheCursor) {
  put(*a_, "busy.txt", "from Anne");
  turn(*a_);
  put(*b_, "mine.txt", "still changing");
  // Touched "now" however slowly the turn runs.
  const Time touched = Now().Add(std::chrono::hours(1));
  b_->dirty["busy.txt"] = touched;
  b_->dirty["mine.txt"] = touched;
  turn(*b_);
  EXPECT_FALSE(has(*b_, "busy.txt"));
  EXPECT_FALSE(serverHas("mine.txt"));
  EXPECT_EQ(b_->idx.Generation, 0);  // the feed entry for busy.txt is not settled
  EXPECT_EQ(b_->lastState, kStateSyncing);

  // Once quiet for two seconds, both are carried out.
  const Time past = Now().Add(-kQuietPeriod);
  b_->dirty["busy.txt"] = past;
  b_->dirty["mine.txt"] = past;
  turn(*b_);
  EXPECT_EQ(read(*b_, "busy.txt"), "from Anne");
  EXPECT_EQ(server("mine.txt"), "still changing");
  EXPECT_EQ(b_->idx.Generation, 1);  // the feed of this turn
  EXPECT_EQ(b_->lastState, kStateSynced);
}

TEST_F(ReconcileTest, LocalDeleteMeetingAServerChangeWaitsForTheNewCopy) {
  put(*a_, "x.txt", "v1");
  turn(*a_);
  turn(*b_);
  put(*a_, "y.txt", "y");
  turn(*a_);
  const int64_t cursor = b_->idx.Generation;

  // Bo deletes x.txt; Anne saves it again after Bo read the feed and before
  // his delete reaches the server.
  fs::remove(b_->abs("x.txt"));
  bool saved = false;
  b_->outLine = [&](std::string_view) {
    if (saved) return;
    saved = true;
    put(*a_, "x.txt", "v2");
    auto up = a_->upload(ctx_, protocol::HashBytes("v1"), statPath(a_->local(), "x.txt").obj);
    ASSERT_TRUE(up) << up.error().message();
  };
  turn(*b_);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(has(*b_, "x.txt"));
  EXPECT_EQ(server("x.txt"), "v2");
  EXPECT_EQ(read(*b_, "y.txt"), "y");
  EXPECT_EQ(b_->idx.Generation, cursor);
  EXPECT_EQ(b_->lastState, kStateSyncing);

  turn(*b_);
  EXPECT_EQ(read(*b_, "x.txt"), "v2");
  EXPECT_EQ(b_->idx.Generation, serverGeneration());
}

TEST_F(ReconcileTest, WebsiteFoldersStayWithComputersAllowedToHoldThem) {
  ASSERT_TRUE(room_->store().SetRole(ctx_, a_->machineID, "website", std::nullopt));
  for (Engine* e : {a_.get(), b_.get()}) {
    put(*e, "Websites/home/index.html", "home");
    put(*e, "website/old.html", "old");
  }
  b_->idx.Files["website/old.html"] = {protocol::HashBytes("old"), 1, false};
  ASSERT_TRUE(
      saveUpload(*b_->env, b_->state,
                 {"id", "Websites/home/index.html", 4, protocol::HashBytes("home"), "", false, 0}));
  turn(*b_);
  EXPECT_EQ(names(*b_), std::vector<std::string>{});
  EXPECT_TRUE(b_->idx.Files.empty());
  EXPECT_TRUE(onDisk(*b_).Files.empty());
  EXPECT_FALSE(MUST(loadUpload(*b_->env, b_->state)));
  EXPECT_FALSE(serverHas("Websites"));
  EXPECT_FALSE(serverHas("website"));

  // Anne may hold the website area, never the former one.
  turn(*a_);
  EXPECT_TRUE(a_->websiteAccess);
  EXPECT_EQ(names(*a_), std::vector<std::string>{"Websites"});
  EXPECT_EQ(server("Websites/home/index.html"), "home");

  // Bo, given access later, receives the area although his cursor has
  // passed its entries.
  put(*a_, "later.txt", "l");
  turn(*a_);
  turn(*b_);
  EXPECT_FALSE(has(*b_, "Websites"));
  ASSERT_TRUE(room_->store().SetRole(ctx_, b_->machineID, "website", std::nullopt));
  turn(*b_);
  EXPECT_EQ(read(*b_, "Websites/home/index.html"), "home");
}

TEST_F(ReconcileTest, LowerFeedGenerationKeepsTheCursor) {
  put(*a_, "a.txt", "a");
  turn(*a_);
  b_->idx.Generation = 1000;
  turn(*b_);
  EXPECT_EQ(b_->idx.Generation, 1000);
}

TEST_F(ReconcileTest, RoomRestoredFromABackupLosesNothingTheComputersHold) {
  put(*a_, "kept.txt", "kept");
  put(*a_, "edited.txt", "edited v1");
  put(*a_, "removed.txt", "removed");
  turn(*a_);
  turn(*b_);

  // A backup, then more work on both computers.
  const std::string data = tmp_.Join("data");
  const config::Server cfg{.Data = data};
  auto taken = server::TakeBackup(ctx_, server::Deps{.Store = &room_->store(), .Config = cfg});
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string backup = tmp_.Join("backup");
  ASSERT_TRUE(server::PlaceBackup(*platform::Env::Default(), data + "/tmp/" + taken->Folder, backup,
                                  *taken));
  put(*a_, "edited.txt", "edited v2");
  turn(*a_);
  put(*b_, "new.txt", "new");
  fs::remove(b_->abs("removed.txt"));
  turn(*b_);
  turn(*a_);
  turn(*b_);
  ASSERT_EQ(read(*b_, "edited.txt"), "edited v2");
  ASSERT_EQ(read(*a_, "new.txt"), "new");

  // Every version either computer holds now.
  std::set<std::string> held;
  for (Engine* e : {a_.get(), b_.get()}) {
    for (const auto& name : names(*e)) held.insert(protocol::HashBytes(read(*e, name)));
  }

  // The room is put back from the backup and served again.
  room_.reset();
  auto restored = server::Restore(ctx_, *platform::Env::Default(), cfg, backup);
  ASSERT_TRUE(restored) << restored.error().message();
  room_ = std::make_unique<TestRoom>(data, ceiling_);
  a_->server = b_->server = room_->URL();
  for (int i = 0; i < 2; ++i) {
    turn(*a_);
    turn(*b_);
  }
  turn(*a_);

  for (const char* who : {"a", "b"}) {
    EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                        std::string(who) +
                            ": status syncing - The server was restored from a backup. Offering "
                            "this computer's files again..."),
              lines_.end())
        << testing::PrintToString(lines_);
  }
  // Nothing a computer held was lost: at its path, or in a conflict copy.
  std::set<std::string> on_server;
  for (const auto& e : fs::recursive_directory_iterator(room_->files())) {
    if (e.is_regular_file()) on_server.insert(protocol::HashBytes(testutil::ReadFile(e.path())));
  }
  for (const auto& hash : held) EXPECT_TRUE(on_server.contains(hash)) << hash;
  EXPECT_EQ(server("new.txt"), "new");
  EXPECT_EQ(server("removed.txt"), "removed") << "a deletion after the backup is undone";
  EXPECT_EQ(names(*a_), names(*b_));
  EXPECT_EQ(a_->idx.Epoch, restored->Epoch);
  EXPECT_EQ(onDisk(*b_).Epoch, restored->Epoch);

  // The restored room's next changes reach every computer.
  put(*b_, "after.txt", "after");
  turn(*b_);
  turn(*a_);
  EXPECT_EQ(read(*a_, "after.txt"), "after");
}

TEST_F(ReconcileTest, DeleteLocalRefusesPathsItMustNotTouch) {
  for (const std::string path : {"", "a/../b", "..x"}) {
    SCOPED_TRACE(path);
    auto r = b_->deleteLocal(path, LocalObj{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "client: refuse delete");
  }
}

TEST_F(ReconcileTest, LocalEditDuringTheTurnIsNotDeleted) {
  put(*a_, "x.txt", "v1");
  turn(*a_);
  turn(*b_);
  const LocalObj scanned = statPath(b_->local(), "x.txt").obj;
  put(*b_, "x.txt", "edited after the scan");
  auto r = b_->deleteLocal("x.txt", scanned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRetry));
  EXPECT_EQ(read(*b_, "x.txt"), "edited after the scan");
  EXPECT_EQ(b_->idx.Files.count("x.txt"), 1u);
}

// A crash between a transfer and the index save loses the record of the
// transfer but nothing else: the next turn finds equal hashes on both sides
// and records them without moving any bytes.
TEST_F(ReconcileTest, IndexSaveLostInACrashIsHarmless) {
  put(*a_, "down.txt", "for Bo");
  turn(*a_);
  put(*b_, "up.txt", "from Bo");
  b_->indexSaveEvery = std::chrono::hours(1);
  b_->indexSavedAt = std::chrono::steady_clock::now();

  auto feed = MUST(b_->getChangesSince(ctx_, b_->idx.Generation));
  const RemoteView remote = remoteView(b_->idx, feed, false);
  TurnFlags flags;
  ASSERT_TRUE(b_->apply(ctx_, "down.txt", flags, LocalObj{}, remote.at("down.txt")));
  ASSERT_TRUE(b_->apply(ctx_, "up.txt", flags, statPath(b_->local(), "up.txt").obj, RemoteObj{}));
  EXPECT_EQ(read(*b_, "down.txt"), "for Bo");
  EXPECT_EQ(server("up.txt"), "from Bo");
  EXPECT_EQ(b_->idx.Files.size(), 2u);
  ASSERT_TRUE(onDisk(*b_).Files.empty());  // the saves were skipped

  b_.reset();  // the crash: nothing more is written
  b_ = restarted("b", "Bo");
  const int64_t generation = serverGeneration();
  turn(*b_);
  EXPECT_EQ(b_->filesChanged, 0);
  EXPECT_EQ(serverGeneration(), generation);
  EXPECT_EQ(onDisk(*b_).Files, (std::map<std::string, StoredFile>{
                                   {"down.txt", {protocol::HashBytes("for Bo"), 1, false}},
                                   {"up.txt", {protocol::HashBytes("from Bo"), 2, false}}}));
  EXPECT_EQ(onDisk(*b_).Generation, generation);
}

// A path whose download fails on its own is passed over: the paths after
// it arrive, the failure is shown and logged, the cursor waits for it, and
// every turn asks again until the server's copy is sound.
TEST_F(ReconcileTest, OneBadPathDoesNotHoldUpTheOthers) {
  struct Case {
    std::string what;
    std::function<void(const std::string& abs)> damage;
    std::string error;
  } cases[] = {
      {"bytes that do not match the hash",
       [](const std::string& abs) { std::ofstream(abs, std::ios::binary) << "ALPHA"; },
       "client: hash mismatch for "},
      {"more bytes than the entry names",
       [](const std::string& abs) { std::ofstream(abs, std::ios::binary) << "alpha and more"; },
       "client: size mismatch for "},
      {"an error answer",
       [](const std::string& abs) {
         fs::remove(abs);
         fs::create_directory(abs);
       },
       "client: http 500"},
  };
  std::mutex mu;
  std::map<std::string, int> asked;  // downloads by path, guarded by mu
  room_->onRequest([&](http::Request& r) {
    if (r.Method() != "GET" || r.Path() != "/api/v1/files") return;
    std::scoped_lock l(mu);
    ++asked[r.QueryValue("path")];
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = "case" + std::to_string(i);
    const std::string bad = dir + "/a.txt";
    put(*a_, bad, "alpha");
    put(*a_, dir + "/b.txt", "bravo");
    put(*a_, dir + "/c.quillo/index.html", "<p>");
    turn(*a_);
    const std::string on_server = room_->files() + "/" + bad;
    c.damage(on_server);
    const int64_t cursor = b_->idx.Generation;

    turn(*b_);
    EXPECT_FALSE(has(*b_, bad));
    EXPECT_EQ(read(*b_, dir + "/b.txt"), "bravo");
    EXPECT_EQ(read(*b_, dir + "/c.quillo/index.html"), "<p>");
    EXPECT_EQ(b_->idx.Generation, cursor);
    EXPECT_EQ(onDisk(*b_).Generation, cursor);
    EXPECT_EQ(b_->lastState, kStateSyncing);
    EXPECT_TRUE(b_->lastMsg.starts_with("Could not sync " + bad + ": " + c.error)) << b_->lastMsg;
    EXPECT_TRUE(b_->lastMsg.ends_with(". Retrying...")) << b_->lastMsg;
    const std::string log = testutil::ReadFile(b_->state + "/" + kActivityFile);
    EXPECT_NE(log.find("file download \"" + bad + "\" failed: " + c.error), std::string::npos)
        << log;

    turn(*b_);
    EXPECT_FALSE(has(*b_, bad));
    {
      std::scoped_lock l(mu);
      EXPECT_EQ(asked[bad], 2);
      EXPECT_EQ(asked[dir + "/b.txt"], 1);
    }

    fs::remove_all(on_server);
    std::ofstream(on_server, std::ios::binary) << "alpha";
    turn(*b_);
    EXPECT_EQ(read(*b_, bad), "alpha");
    EXPECT_EQ(b_->idx.Generation, serverGeneration());
    EXPECT_EQ(b_->lastState, kStateSynced);
    EXPECT_EQ(b_->lastMsg, "");
  }
  room_->onRequest(nullptr);
}

// Sets off edit once, just before the engine moves or removes the item at
// path: a person saving it after the scan, at the last moment.
class EditBeforeMove : public platform::EnvWrapper {
 public:
  EditBeforeMove(std::string path, std::function<void()> edit)
      : EnvWrapper(platform::Env::Default()), path_(std::move(path)), edit_(std::move(edit)) {}
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (from == path_) fire();
    return EnvWrapper::Rename(from, to);
  }
  Result<void> RemoveAll(const std::string& path) override {
    if (path == path_) fire();
    return EnvWrapper::RemoveAll(path);
  }
  bool fired() const { return fired_; }

 private:
  void fire() {
    if (fired_) return;
    fired_ = true;
    edit_();
  }
  const std::string path_;
  std::function<void()> edit_;
  bool fired_ = false;
};

// An edit made after the scan is never replaced by the server's version
// nor removed by the server's delete: the turn leaves it, and the next one
// decides with it, keeping both versions.
TEST_F(ReconcileTest, EditAfterTheScanSurvivesAReplacementOrDelete) {
  struct Case {
    std::string what;
    std::string item;    // the path the turn replaces or deletes
    std::string edited;  // the file Bo saves inside it
    bool deleted;        // Anne deletes the item rather than changing it
  } cases[] = {
      {"file replaced", "x.txt", "x.txt", false},
      {"bundle replaced", "s.quillo", "s.quillo/index.html", false},
      {"file deleted", "gone.txt", "gone.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(*a_, c.edited, "first");
    turn(*a_);
    turn(*b_);
    ASSERT_EQ(read(*b_, c.edited), "first");
    if (c.deleted) {
      fs::remove_all(a_->abs(c.item));
    } else {
      put(*a_, c.edited, "Anne's version");
    }
    turn(*a_);

    EditBeforeMove env(b_->abs(c.item), [&] { put(*b_, c.edited, "Bo's version"); });
    b_->env = &env;
    turn(*b_);
    b_->env = platform::Env::Default();
    ASSERT_TRUE(env.fired());
    EXPECT_EQ(read(*b_, c.edited), "Bo's version");
    EXPECT_EQ(b_->lastState, kStateSyncing);

    turn(*b_);
    turn(*a_);
    if (c.deleted) {
      EXPECT_FALSE(has(*b_, c.item));
      EXPECT_FALSE(serverHas(c.item));
    } else {
      EXPECT_EQ(read(*b_, c.edited), "Anne's version");
      EXPECT_EQ(server(c.edited), "Anne's version");
    }
    // Both sides changed the item: Bo's version is a conflict copy beside
    // it, on both computers.
    const std::string copy = b_->lastConflict;
    ASSERT_FALSE(copy.empty());
    const std::string inside = c.edited.substr(c.item.size());
    EXPECT_EQ(read(*b_, copy + inside), "Bo's version");
    EXPECT_EQ(server(copy + inside), "Bo's version");
    EXPECT_EQ(read(*a_, copy + inside), "Bo's version");
  }
}

TEST(EpochStep, OnlyAnotherEpochThanTheRecordedOneStartsOver) {
  struct Case {
    std::string stored;
    std::string feed;
    int64_t feed_generation;
    EpochStep want;
  } cases[] = {
      {"", "", 5, EpochStep::kKeep},           // a server without epochs
      {"e1", "", 5, EpochStep::kKeep},         // a server without epochs after one with them
      {"", "e1", 12, EpochStep::kAdopt},       // the first epoch seen
      {"", "e1", 5, EpochStep::kAdopt},        // even below the cursor
      {"e1", "e1", 12, EpochStep::kKeep},      // the same room
      {"e1", "e1", 5, EpochStep::kKeep},       // a lower generation alone changes nothing
      {"e1", "e2", 5, EpochStep::kStartOver},  // restored below the cursor
      {"e1", "e2", 12, EpochStep::kStartOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "', feed '" + c.feed + "' at " +
                 std::to_string(c.feed_generation));
    const StoredIndex idx{
        .Generation = 10, .Files = {{"a.txt", {"h", 3, false}}}, .Epoch = c.stored};
    const protocol::Changes feed{.Generation = c.feed_generation, .Epoch = c.feed};
    EXPECT_EQ(epochStep(idx, feed), c.want);
  }
}

TEST(RemoteView, FeedLaidOverTheIndex) {
  StoredIndex idx;
  idx.Files = {{"kept.txt", {"h1", 1, false}},
               {"changed.txt", {"h2", 2, false}},
               {"website/x", {"h3", 3, false}},
               {"Websites/y", {"h4", 4, false}}};
  protocol::Changes feed;
  feed.Generation = 9;
  feed.Files = {
      {.Path = "changed.txt", .SHA256 = "old", .Generation = 5, .By = "Anne"},
      {.Path = "changed.txt", .Size = 12, .SHA256 = "h5", .Generation = 6, .By = "Anne"},
      {.Path = "gone.txt", .SHA256 = "h6", .Generation = 7, .Deleted = true, .By = "Anne"},
      {.Path = "s.quillo", .Size = 40, .SHA256 = "m", .Generation = 8, .Bundle = true},
      {.Path = "s.quillo/inner.html", .SHA256 = "i", .Generation = 8},
      {.Path = "a/../b", .SHA256 = "x", .Generation = 8},
      {.Path = "x/.git/config", .SHA256 = "x", .Generation = 8},
      {.Path = "website/z", .SHA256 = "x", .Generation = 8},
      {.Path = "Websites/w", .Size = 1, .SHA256 = "x", .Generation = 8},
  };
  const RemoteView without = remoteView(idx, feed, false);
  EXPECT_EQ(without, (RemoteView{
                         {"changed.txt", {true, "h5", "Anne", 6, false, true, 12}},
                         {"gone.txt", {false, "", "", 7, false, true}},
                         {"kept.txt", {true, "h1", "", 1, false, false}},
                         {"s.quillo", {true, "m", "", 8, true, true, 40}},
                     }));
  const RemoteView with = remoteView(idx, feed, true);
  EXPECT_EQ(with.at("Websites/y"), (RemoteObj{true, "h4", "", 4, false, false}));
  EXPECT_EQ(with.at("Websites/w"), (RemoteObj{true, "x", "", 8, false, true, 1}));
  EXPECT_EQ(with.count("website/z") + with.count("website/x"), 0u);

  LocalScan local{{"b.txt", {}}, {"changed.txt", {}}, {"B.txt", {}}, {"t.txt", {}}};
  EXPECT_EQ(unionPaths(local, without),
            (std::vector<std::string>{"B.txt", "b.txt", "changed.txt", "gone.txt", "kept.txt",
                                      "s.quillo", "t.txt"}));
  EXPECT_EQ(unionPaths({}, without).size(), without.size());
  EXPECT_EQ(unionPaths(local, {}).size(), local.size());
}

}  // namespace
}  // namespace kelbrin::client
