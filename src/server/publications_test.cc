/*
 * Tests publications against a real index store in a temp folder. It checks which entries a
 * version holds and how its files relate to the stored ones, and that versions outlive replacement
 * and Drop until released. It also covers the copy fallback without hard links, failed builds that
 * keep the last good version and leave no folders, and the retry error for a constantly changing
 * index.
 */
#include "server/publications.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "index/store.h"
#include "index/store_wrapper.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;

// A file system without hard links.
class NoLinks : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // EXDEV makes every hard link fail as if across file systems, so publications must fall back to
  // copies.
  Result<void> Link(const std::string& from, const std::string&) override {
    return platform::OsError("link", from, EXDEV);
  }
};

class PublicationsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::move(*index::Open(dir_.Join("data"))); }
  // Installs content at path as the server does: a new file renamed into
  // place, then the commit.
  void commit(const std::string& path, const std::string& content) {
    const std::string target = dir_.Join("data/files/" + path);
    fs::create_directories(fs::path(target).parent_path());
    // The rename gives the path a new inode, so a hard link in an older version keeps the old
    // content.
    fs::rename(dir_.WriteFile("data/incoming", content), target);
    auto live = store_->Lookup(Context::Background(), path);
    // The live entry's hash is passed as the base; a new or deleted path passes an empty base.
    const std::string base = live && !live->Deleted ? live->SHA256 : "";
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna", base, false,
                                   Time::FromUnix(1'800'000'000)));
  }
  std::vector<std::string> published(const publication& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries()) out.push_back(e.Path);
    return out;
  }
  static ino_t inode(const std::string& path) {
    struct stat st;
    // Returns 0 when lstat fails.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testutil::TempDir dir_;
  std::unique_ptr<index::Store> store_;
};

TEST_F(PublicationsTest, AVersionShowsWhatMayBePublishedAndStaysWhileRead) {
  commit("Katalog/a.txt", "aaa");
  commit("Katalog/.skjult", "x");
  commit("Katalog/Indsendt/b.txt", "b");
  commit("Andet/c.txt", "c");
  // The bundle's members are written directly, and only the bundle itself is committed, with its
  // bundle flag set.
  dir_.WriteFile("data/files/Katalog/Site.quillo/index.page", "side");
  dir_.WriteFile("data/files/Katalog/Site.quillo/img/logo.png", "logo");
  ASSERT_TRUE(store_->CommitFile(Context::Background(), "Katalog/Site.quillo",
                                 protocol::HashBytes("m"), 8, "Anna", "", true,
                                 Time::FromUnix(1'800'000'000)));
  publications pubs(store_.get(), nullptr, dir_.Join("data"));
  auto first = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_TRUE(first) << first.error().message();
  const std::string root = (*first)->root();
  // Entries come in generation order. .skjult, the Indsendt subfolder and the path outside Katalog
  // are left out.
  EXPECT_EQ(published(**first), (std::vector<std::string>{"Katalog/a.txt", "Katalog/Site.quillo"}));
  EXPECT_EQ(testutil::ReadFile(root + "/a.txt"), "aaa");
  // The same inode shows the version holds a hard link, not a copy.
  EXPECT_EQ(inode(root + "/a.txt"), inode(dir_.Join("data/files/Katalog/a.txt")));
  EXPECT_EQ(testutil::ReadFile(root + "/Site.quillo/img/logo.png"), "logo");
  EXPECT_FALSE(fs::exists(root + "/.skjult"));
  EXPECT_FALSE(fs::exists(root + "/Indsendt"));
  // Unchanged room: the same version.
  EXPECT_EQ(*pubs.Current(Context::Background(), "link1", "Katalog"), *first);

  // A change makes a new version; a reader of the old one keeps it whole.
  commit("Katalog/a.txt", "changed");
  auto second = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->root(), root);
  EXPECT_EQ(testutil::ReadFile((*second)->root() + "/a.txt"), "changed");
  // The old version still reads aaa because the commit renamed a new file into place rather than
  // writing through the link.
  EXPECT_EQ(testutil::ReadFile(root + "/a.txt"), "aaa");
  // pubs now holds second as current, so this was the last reference to the first version, and its
  // destructor removes the folder.
  first->reset();
  EXPECT_FALSE(fs::exists(root)) << "the old version goes with its last reader";

  // A closed link's folder goes once its reader is done.
  const std::string last = (*second)->root();
  pubs.Drop("link1");
  // Dropping only releases the map's reference; second still holds the version.
  EXPECT_TRUE(fs::exists(last));
  second->reset();
  EXPECT_FALSE(fs::exists(last));
}

TEST_F(PublicationsTest, CopiesWhereThereAreNoHardLinks) {
  commit("Katalog/a.txt", "aaa");
  NoLinks env(platform::Env::Default());
  publications pubs(store_.get(), &env, dir_.Join("data"));
  auto p = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_TRUE(p) << p.error().message();
  const std::string copy = (*p)->root() + "/a.txt";
  EXPECT_EQ(testutil::ReadFile(copy), "aaa");
  EXPECT_NE(inode(copy), inode(dir_.Join("data/files/Katalog/a.txt")));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Copies are made with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PublicationsTest, AFailedBuildKeepsTheLastGoodVersion) {
  commit("Katalog/a.txt", "aaa");
  publications pubs(store_.get(), nullptr, dir_.Join("data"));
  // Stored content that is not what the index says is never published.
  fs::remove(dir_.Join("data/files/Katalog/a.txt"));
  // With no good version yet, the failed build's error is the result.
  fs::create_symlink("/etc/passwd", dir_.Join("data/files/Katalog/a.txt"));
  auto none = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_FALSE(none);
  fs::remove(dir_.Join("data/files/Katalog/a.txt"));
  commit("Katalog/a.txt", "good");
  auto good = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_TRUE(good) << good.error().message();
  commit("Katalog/b.txt", "b");
  // b.txt is in the index but missing on disk, so this build fails and the last good version is
  // returned.
  fs::remove(dir_.Join("data/files/Katalog/b.txt"));
  auto kept = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *good);
  // No half-built folder stays behind, and a new start sweeps the rest.
  size_t versions = 0;
  for (const auto& d : fs::directory_iterator(dir_.Join("data/publications/link1"))) {
    ++versions;
    // Failed passes left nothing behind: only the good version's folder remains.
    EXPECT_EQ(d.path().string(), (*good)->root());
  }
  EXPECT_EQ(versions, 1u);
  good->reset();
  kept->reset();
  // With both references released, Sweep removes the whole publications folder.
  pubs.Sweep();
  EXPECT_FALSE(fs::exists(dir_.Join("data/publications")));
}

// A room that changes between every two looks at it.
class Restless : public index::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  // Every call returns a new generation, so before and after never match in any pass.
  Result<int64_t> Generation(const Context&) override { return ++gen_; }

 private:
  int64_t gen_ = 0;
};

TEST_F(PublicationsTest, ARoomThatKeepsChangingIsNotPublished) {
  commit("Katalog/a.txt", "aaa");
  Restless store(store_.get());
  publications pubs(&store, nullptr, dir_.Join("data"));
  auto p = pubs.Current(Context::Background(), "link1", "Katalog");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "sync tree changed during publication");
  // Each of the three passes removed its temp folder, leaving link1's folder empty.
  EXPECT_TRUE(fs::is_empty(dir_.Join("data/publications/link1")));
}

}  // namespace
}  // namespace kelbrin::server
