// Names that differ only in letter case, on a plain folder and on a folder
// that folds case: a FUSE file system (tools/casefold_fs) mounted in the
// test's temporary directory.
#include "client/case_clash.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "client/pair_testing.h"
#include "protocol/hash.h"
#include "testutil/process.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

// backing mounted at mount_point through casefold_fs while the value lives.
class CaseFoldingMount {
 public:
  // Creates both directories and starts casefold_fs on them. It then polls every 10 ms, for up to
  // 10 seconds, until the mount point lies on another device than its parent. The loop also stops
  // when the process exits, so a failed start is reported at once with its error output.
  CaseFoldingMount(const std::string& backing, const std::string& mount_point)
      : mount_point_(mount_point) {
    fs::create_directories(backing);
    fs::create_directories(mount_point);
    fs_ = std::make_unique<testutil::BackgroundProcess>(CASEFOLD_FS,
                                                        std::vector{backing, mount_point});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!mounted() && fs_->Running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(mounted()) << "casefold_fs did not mount: " << fs_->Err();
  }
  // Stops the file system with SIGTERM and sends SIGKILL after 10 seconds. If the mount is still
  // in place after that, it is detached lazily so the mount point is never left behind.
  ~CaseFoldingMount() {
    fs_->Signal(SIGTERM);
    if (!fs_->WaitFor(std::chrono::seconds(10))) fs_->Signal(SIGKILL);
    // A file system that could not unmount itself is detached all the same.
    if (mounted()) testutil::RunProcess(FUSERMOUNT, {"-u", "-z", mount_point_});
  }
  CaseFoldingMount(const CaseFoldingMount&) = delete;
  CaseFoldingMount& operator=(const CaseFoldingMount&) = delete;

  // The mount point and its parent have different st_dev values only while another file system is
  // mounted there. A failing stat counts as not mounted.
  bool mounted() const {
    struct stat at, above;
    return ::stat(mount_point_.c_str(), &at) == 0 &&
           ::stat(fs::path(mount_point_).parent_path().c_str(), &above) == 0 &&
           at.st_dev != above.st_dev;
  }

 private:
  std::string mount_point_;
  std::unique_ptr<testutil::BackgroundProcess> fs_;
};

// Anne and Bo on plain folders, Cy on a folder that folds case.
class CaseTest : public TwoComputers {
 protected:
  void SetUp() override {
    // The mount comes first so that Cy's folder under "folding" lies on the case-folding file
    // system. The ASSERT stops SetUp if it did not mount.
    mount_ = std::make_unique<CaseFoldingMount>(tmp_.Join("backing"), tmp_.Join("folding"));
    ASSERT_TRUE(mount_->mounted());
    TwoComputers::SetUp();
    c_ = engine("folding/c", "Cy");
  }
  // Cy's engine goes first, because the mount's destructor stops the file system holding that
  // engine's folder.
  void TearDown() override {
    c_.reset();
    mount_.reset();
  }

  // What an older server accepted: path with content, put straight into
  // the room's index and tree.
  void olderServerHolds(const std::string& path, const std::string& content) {
    // Writes the file into the room's tree and commits it to the store directly, with Anne as
    // author, without going through any engine's upload.
    fs::create_directories(fs::path(room_->files() + "/" + path).parent_path());
    std::ofstream(room_->files() + "/" + path, std::ios::binary) << content;
    ASSERT_TRUE(room_->store().CommitFile(ctx_, path, protocol::HashBytes(content),
                                          static_cast<int64_t>(content.size()), "Anne", "", false,
                                          Now()));
  }
  // The live paths on the server.
  std::set<std::string> live() {
    // Entries since 0 can include deleted ones, which are dropped here.
    auto entries = room_->store().ListSince(ctx_, 0);
    EXPECT_TRUE(entries);
    std::set<std::string> out;
    for (const auto& e : entries ? *entries : std::vector<protocol::FileEntry>{}) {
      if (!e.Deleted) out.insert(e.Path);
    }
    return out;
  }
  // The files in an engine's folder, relative to it.
  static std::set<std::string> files(const Engine& e) {
    std::set<std::string> out;
    // Only regular files count, so empty folders left behind do not show up.
    for (const auto& d : fs::recursive_directory_iterator(e.folder)) {
      if (d.is_regular_file()) out.insert(fs::relative(d.path(), e.folder).string());
    }
    return out;
  }
  std::vector<Engine*> all() { return {a_.get(), b_.get(), c_.get()}; }

  std::unique_ptr<CaseFoldingMount> mount_;
  std::unique_ptr<Engine> c_;
};

TEST_F(CaseTest, TheMountFoldsCase) {
  // The lower-case write replaces the content of the existing file but keeps its first spelling.
  put(*c_, "Rapport.txt", "A");
  put(*c_, "rapport.txt", "B");
  EXPECT_EQ(files(*c_), std::set<std::string>{"Rapport.txt"});
  EXPECT_EQ(read(*c_, "RAPPORT.TXT"), "B");
}

TEST_F(CaseTest, SpelledOtherwise) {
  put(*c_, "Rapport.txt", "A");
  put(*c_, "Docs/a.txt", "a");
  put(*c_, "Æble.txt", "æ");
  put(*c_, "2024.txt", "n");
  put(*b_, "Rapport.txt", "A");
  struct Case {
    Engine* e;
    std::string rel;
    std::optional<OtherSpelling> want;
  };
  // Cy's rows cover the exact spelling, a file spelled otherwise, and a folder spelled otherwise,
  // which is reported at the folder whether or not a file exists below it. They also cover a file
  // in a correctly spelled folder, a non-ASCII letter, a name without letters and a missing path.
  // Bo's plain folder reports nothing.
  const Case cases[] = {
      {c_.get(), "Rapport.txt", std::nullopt},
      {c_.get(), "rapport.txt", OtherSpelling{"rapport.txt", "Rapport.txt"}},
      {c_.get(), "docs/a.txt", OtherSpelling{"docs", "Docs"}},
      {c_.get(), "docs/b.txt", OtherSpelling{"docs", "Docs"}},
      {c_.get(), "Docs/A.TXT", OtherSpelling{"Docs/A.TXT", "Docs/a.txt"}},
      {c_.get(), "æble.txt", OtherSpelling{"æble.txt", "Æble.txt"}},
      {c_.get(), "2024.txt", std::nullopt},
      {c_.get(), "missing/a.txt", std::nullopt},
      {b_.get(), "rapport.txt", std::nullopt},
      {b_.get(), "Rapport.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e->folder + " " + c.rel);
    auto got = spelledOtherwise(c.e->local(), c.rel);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*got)->meant, c.want->meant);
      EXPECT_EQ((*got)->on_disk, c.want->on_disk);
    }
  }
}

TEST_F(CaseTest, TwinsOnAnOlderServerBothStay) {
  // The first twin in path order is placed; the second stays on the server
  // and is reported, and neither is ever taken for deleted.
  struct Case {
    std::string first, second, message;
  };
  const Case cases[] = {
      {"Rapport.txt", "rapport.txt",
       "rapport.txt stayed on the server because this folder holds Rapport.txt, a name that "
       "differs only in letter case, and cannot keep both."},
      {"Docs/a.txt", "docs/b.txt",
       "docs/b.txt stayed on the server because this folder holds Docs, a name that differs "
       "only in letter case, and cannot keep both."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    olderServerHolds(c.first, "first");
    olderServerHolds(c.second, "second");
    for (int i = 0; i < 3; ++i) turn(*c_);
    EXPECT_EQ(live(), (std::set<std::string>{c.first, c.second}));
    EXPECT_EQ(server(c.first), "first");
    EXPECT_EQ(server(c.second), "second");
    EXPECT_EQ(files(*c_), std::set<std::string>{c.first});
    EXPECT_EQ(read(*c_, c.first), "first");
    // The second twin never enters Cy's index, so it cannot later be taken for a local deletion.
    EXPECT_EQ(c_->idx.Files.count(c.second), 0u);
    EXPECT_EQ(c_->lastState, kStateConflict);
    EXPECT_EQ(c_->lastMsg, c.message);

    // A plain folder holds both.
    turn(*a_);
    EXPECT_EQ(read(*a_, c.first), "first");
    EXPECT_EQ(read(*a_, c.second), "second");

    // Once the first goes, the second takes its place.
    fs::remove(a_->abs(c.first));
    turn(*a_);
    turn(*c_);
    turn(*c_);
    EXPECT_EQ(files(*c_), std::set<std::string>{c.second});
    EXPECT_EQ(read(*c_, c.second), "second");
    EXPECT_EQ(c_->lastState, kStateSynced);
    fs::remove(a_->abs(c.second));
    turn(*a_);
    turn(*c_);
    // Removing the second twin too leaves the server empty for the next row.
    EXPECT_EQ(live(), std::set<std::string>{});
  }
}

TEST_F(CaseTest, RenameByLetterCaseTravelsAsARename) {
  // Each row: who renames, the item renamed (a file or the folder above
  // it), the file before and after, and its size: small files travel
  // beside the turn, larger ones within it.
  struct Case {
    Engine* renamer;
    std::string item_from, item_to, from, to;
    size_t size;
  };
  // 2 << 20 bytes is 2 MiB.
  const Case cases[] = {
      {b_.get(), "plan.txt", "Plan.txt", "plan.txt", "Plan.txt", 10},
      {b_.get(), "big.bin", "BIG.bin", "big.bin", "BIG.bin", 2 << 20},
      {b_.get(), "notes", "Notes", "notes/a.txt", "Notes/a.txt", 10},
      {c_.get(), "memo.txt", "Memo.txt", "memo.txt", "Memo.txt", 10},
      {c_.get(), "film.bin", "Film.bin", "film.bin", "Film.bin", 2 << 20},
      {c_.get(), "docs", "Docs", "docs/a.txt", "Docs/a.txt", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renamer->folder + " " + c.to);
    const std::string content(c.size, 'x');
    put(*a_, c.from, content);
    for (Engine* e : all()) turn(*e);
    ASSERT_TRUE(read(*c.renamer, c.from) == content);

    // Only the letter case changes; on Cy's folder both names reach the same item.
    fs::rename(c.renamer->abs(c.item_from), c.renamer->abs(c.item_to));
    turn(*c.renamer);
    // One turn of the renamer already leaves only the new spelling live, so the change reached the
    // server as a rename rather than an upload beside the old path.
    EXPECT_EQ(live(), std::set<std::string>{c.to});
    // Two rounds over all three engines let the rename reach the others before every folder and
    // index is compared.
    for (int round = 0; round < 2; ++round) {
      for (Engine* e : all()) turn(*e);
    }
    for (Engine* e : all()) {
      SCOPED_TRACE(e->folder);
      EXPECT_EQ(files(*e), std::set<std::string>{c.to});
      EXPECT_TRUE(read(*e, c.to) == content);
      EXPECT_EQ(e->idx.Files.count(c.from), 0u);
      EXPECT_EQ(e->idx.Files.count(c.to), 1u);
      EXPECT_EQ(e->lastState, kStateSynced) << e->lastMsg;
    }
    EXPECT_EQ(live(), std::set<std::string>{c.to});
    fs::remove(a_->abs(c.to));
    turn(*a_);
    for (Engine* e : all()) turn(*e);
  }
}

TEST_F(CaseTest, NewSpellingRefusedBesideALiveTwinBecomesAConflictCopy) {
  put(*a_, "rapport.txt", "Anne's");
  turn(*a_);
  for (Engine* e : {b_.get(), c_.get()}) {
    SCOPED_TRACE(e->folder);
    // Bo and Cy each write a capitalized twin of Anne's file. The server keeps rapport.txt and
    // stores their file as a conflict copy named "Rapport - " followed by the person's name.
    const std::string mine = e->cfg.Person + "'s";
    put(*e, "Rapport.txt", mine);
    turn(*e);
    turn(*e);
    std::string copy;
    for (const std::string& p : live()) {
      if (p.starts_with("Rapport - " + e->cfg.Person + " ")) copy = p;
    }
    ASSERT_NE(copy, "");
    EXPECT_EQ(live(), (std::set<std::string>{"rapport.txt", copy}));
    EXPECT_EQ(server(copy), mine);
    EXPECT_EQ(files(*e), (std::set<std::string>{"rapport.txt", copy}));
    EXPECT_EQ(read(*e, "rapport.txt"), "Anne's");
    EXPECT_EQ(read(*e, copy), mine);
    // Nothing more happens.
    turn(*e);
    EXPECT_EQ(live(), (std::set<std::string>{"rapport.txt", copy}));
    // Deleting the copy and turning removes it from the server before the next engine's round.
    fs::remove(e->abs(copy));
    turn(*e);
  }
}

TEST_F(CaseTest, FileWhereThisComputerHasAFolderIsReportedWithoutCopies) {
  // Anne holds a file "docs", and Bo makes a folder "Docs" with a file in it. Bo's plain folder
  // keeps both, the server keeps only the file, and the conflict is reported without any copy.
  put(*a_, "docs", "a file");
  turn(*a_);
  put(*b_, "Docs/new.txt", "Bo's");
  for (int i = 0; i < 3; ++i) turn(*b_);
  EXPECT_EQ(live(), std::set<std::string>{"docs"});
  EXPECT_EQ(files(*b_), (std::set<std::string>{"Docs/new.txt", "docs"}));
  EXPECT_EQ(b_->lastState, kStateConflict);
  EXPECT_EQ(b_->lastMsg,
            "Docs/new.txt stayed on this computer because the server holds a file docs where this "
            "computer has a folder.");
}

TEST_F(CaseTest, LocalDeleteLeavesAnItemSpelledOtherwise) {
  put(*a_, "rapport.txt", "v0");
  turn(*a_);
  turn(*c_);
  // The scan is taken before the rename, so deleteLocal gets an object recorded under the old
  // spelling.
  const LocalObj scanned = statPath(c_->local(), "rapport.txt").obj;
  ASSERT_TRUE(scanned.Present);
  fs::rename(c_->abs("rapport.txt"), c_->abs("Rapport.txt"));
  // On the folding mount, "rapport.txt" still reaches the renamed file, so deleteLocal refuses
  // with ErrRetry and Rapport.txt stays.
  auto deleted = c_->deleteLocal("rapport.txt", scanned);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(Is(deleted.error(), ErrRetry));
  EXPECT_EQ(files(*c_), std::set<std::string>{"Rapport.txt"});
}

}  // namespace
}  // namespace kelbrin::client
