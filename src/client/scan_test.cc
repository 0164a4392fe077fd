#include "client/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "protocol/errors.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

class ScanTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelbrin-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lf_.env = &env_;
    lf_.folder = dir_ + "/share";
    lf_.state = dir_ + "/share/.state";
    fs::create_directories(lf_.state);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(lf_.folder + "/" + rel).parent_path());
    std::ofstream(lf_.folder + "/" + rel, std::ios::binary) << text;
  }
  std::vector<std::string> keys(const LocalScan& s) {
    std::vector<std::string> out;
    for (const auto& [k, v] : s) out.push_back(k);
    return out;
  }
  std::string dir_;
  platform::Env& env_ = *platform::Env::Default();
  LocalFolder lf_;
};

TEST_F(ScanTest, ListsSynchronisedPathsOnly) {
  put("a.txt", "hello");
  put("sub/deep/b.txt", "b");
  fs::create_directories(lf_.folder + "/empty/inner");
  put(".git/config", "x");
  put("sub/Thumbs.db", "x");
  put(".state/index.json", "{}");
  put("website/old.html", "x");
  put("Websites/site/index.html", "x");
  put("Site.QUILLO/index.html", "<p>");
  put("Site.QUILLO/assets/a.css", "a");
  fs::create_directories(lf_.folder + "/Site.QUILLO/blank");
  put("plain.quillo", "not a bundle");
  // A link or pipe under an ignored name does no harm.
  fs::create_symlink("/etc", lf_.folder + "/node_modules");
  ASSERT_EQ(mkfifo((lf_.folder + "/sub/~$lock").c_str(), 0600), 0);

  auto s = scan(lf_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s),
            (std::vector<std::string>{"Site.QUILLO", "a.txt", "plain.quillo", "sub/deep/b.txt"}));
  const LocalObj& a = s->at("a.txt");
  struct stat st;
  ASSERT_EQ(::stat((lf_.folder + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(a,
            (LocalObj{.Present = true,
                      .Path = "a.txt",
                      .Hash = protocol::HashBytes("hello"),
                      .Size = 5,
                      .Abs = lf_.folder + "/a.txt",
                      .ModifiedNs = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      .Inode = st.st_ino,
                      .Settled = false}));  // written just now
  const LocalObj& b = s->at("Site.QUILLO");
  EXPECT_TRUE(b.Bundle);
  EXPECT_FALSE(b.Unreadable);
  EXPECT_EQ(b.Size, 4);
  auto manifest = protocol::ManifestHash(
      {{"assets/a.css", protocol::HashBytes("a")}, {"index.html", protocol::HashBytes("<p>")}});
  EXPECT_EQ(b.Hash, *manifest);
  EXPECT_FALSE(s->at("plain.quillo").Bundle);

  lf_.website_access = true;
  auto with = scan(lf_);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->count("Websites/site/index.html"));
  EXPECT_FALSE(with->count("website/old.html"));
}

TEST_F(ScanTest, NamesAreCleanedElementByElement) {
  // Decomposed names are listed under their composed form; a folder whose
  // name is not a clean path hides what is inside it.
  put("Cafe\u0301/Re\u0301sume\u0301.txt", "cv");
  put("back\\slash/inner.txt", "x");
  put("bad\xff.txt", "x");
  put("ok/x.txt", "x");
  auto s = scan(lf_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(keys(*s), (std::vector<std::string>{"Caf\u00e9/R\u00e9sum\u00e9.txt", "ok/x.txt"}));
  EXPECT_EQ(s->at("Caf\u00e9/R\u00e9sum\u00e9.txt").Abs,
            lf_.folder + "/Cafe\u0301/Re\u0301sume\u0301.txt");
}

TEST_F(ScanTest, NamesSpelledDifferentlyOnDiskAreFoundAgain) {
  // Paths resolve to the names the scan found on disk, folders included, so
  // a download lands on the existing file instead of beside it; two names
  // for one path hold it.
  put("Cafe\u0301/a.txt", "a");
  put("\u00e9.txt", "composed");
  put("e\u0301.txt", "decomposed");
  std::map<std::string, std::string> aliases;
  lf_.aliases = &aliases;
  auto s = scan(lf_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(absPath(lf_, "Caf\u00e9/a.txt"), lf_.folder + "/Cafe\u0301/a.txt");
  EXPECT_EQ(absPath(lf_, "Caf\u00e9/new.txt"), lf_.folder + "/Cafe\u0301/new.txt");
  EXPECT_EQ(absPath(lf_, "ok/x.txt"), lf_.folder + "/ok/x.txt");
  const LocalObj& twice = s->at("\u00e9.txt");
  EXPECT_TRUE(twice.Present && twice.Unreadable && twice.Hash.empty());

  fs::rename(lf_.folder + "/Cafe\u0301", lf_.folder + "/Caf\u00e9");
  ASSERT_TRUE(scan(lf_));
  EXPECT_EQ(absPath(lf_, "Caf\u00e9/a.txt"), lf_.folder + "/Caf\u00e9/a.txt")
      << "each scan replaces what the last one found";
}

TEST_F(ScanTest, LinksAndSpecialFilesStopTheScan) {
  put("a/x", "x");
  fs::create_symlink("x", lf_.folder + "/a/link");
  auto s = scan(lf_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "scan " + lf_.folder +
                                     "/a/link: symbolic links are not supported in the shared "
                                     "folder");
  fs::remove(lf_.folder + "/a/link");
  ASSERT_EQ(mkfifo((lf_.folder + "/a/pipe").c_str(), 0600), 0);
  s = scan(lf_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "scan " + lf_.folder + "/a/pipe: unsupported file type");
}

TEST_F(ScanTest, BundlesWithBadMembersAreUnreadableAndEmptyOnesPresent) {
  put("bad.quillo/index.html", "x");
  fs::create_symlink("index.html", lf_.folder + "/bad.quillo/link");
  fs::create_directories(lf_.folder + "/empty.quillo");
  auto s = scan(lf_);
  ASSERT_TRUE(s) << s.error().message();
  const LocalObj& bad = s->at("bad.quillo");
  EXPECT_TRUE(bad.Present && bad.Unreadable && bad.Bundle);
  EXPECT_EQ(bad.Hash, "");
  const LocalObj& empty = s->at("empty.quillo");
  EXPECT_TRUE(empty.Present && empty.Bundle && !empty.Unreadable);
  EXPECT_EQ(empty.Hash, protocol::HashBytes(""));
  EXPECT_EQ(empty.Size, 0);
}

TEST_F(ScanTest, UnreadableFileIsListedAndTheScanGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put("locked", "x");
  put("z", "z");
  fs::permissions(lf_.folder + "/locked", fs::perms::none);
  auto s = scan(lf_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->at("locked").Unreadable);
  EXPECT_EQ(s->at("locked").Hash, "");
  EXPECT_FALSE(s->at("z").Unreadable);
}

TEST_F(ScanTest, StatPath) {
  put("f", "abc");
  put("dir/x", "x");
  put("b.quillo/x", "x");
  fs::create_symlink("f", lf_.folder + "/link");

  auto f = statPath(lf_, "f");
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.obj.Hash, protocol::HashBytes("abc"));
  EXPECT_EQ(f.obj.Abs, lf_.folder + "/f");
  auto missing = statPath(lf_, "none");
  EXPECT_TRUE(Is(missing.err.error(), platform::ErrNotExist));
  EXPECT_FALSE(missing.obj.Present);
  auto link = statPath(lf_, "link");
  EXPECT_EQ(link.err.error().message(), "client: symbolic link at " + lf_.folder + "/link");
  auto dir = statPath(lf_, "dir");
  EXPECT_TRUE(Is(dir.err.error(), platform::ErrInvalidArgument));
  auto bundle = statPath(lf_, "b.quillo");
  ASSERT_TRUE(bundle.err);
  EXPECT_TRUE(bundle.obj.Bundle);
  EXPECT_EQ(bundle.obj, hashBundle(env_, lf_.folder + "/b.quillo", "b.quillo"));
}

TEST(RelUnder, Table) {
  struct Case {
    std::string base, path, want;
    bool ok;
  } cases[] = {
      {"/s", "/s", "", true},         {"/s/", "/s/a/b", "a/b", true},
      {"/s", "/s/a/../b", "b", true}, {"/s", "/other/a", "", false},
      {"/s", "/sx/a", "", false},     {"/s", "/s/a\\b", "", false},
      {"/", "/etc/x", "etc/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    auto r = relUnder(c.base, c.path);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_TRUE(Is(r.error(), protocol::ErrInvalidPath));
    }
  }
}

TEST(WithinDir, Table) {
  EXPECT_TRUE(withinDir("/s/state", "/s/state"));
  EXPECT_TRUE(withinDir("/s/state/", "/s/state/x/y"));
  EXPECT_TRUE(withinDir("/s/a/../state", "/s/state/x"));
  EXPECT_FALSE(withinDir("/s/state", "/s/statex"));
  EXPECT_FALSE(withinDir("/s/state", "/s"));
  EXPECT_FALSE(withinDir("/s/state", "/s/state/../other"));
}

// Counts the files opened for reading.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(platform::Env::Default()) {}
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    ++opened;
    return EnvWrapper::OpenRead(path);
  }
  int opened = 0;
};

TEST_F(ScanTest, HashCacheGivesWhatHashingEverythingGives) {
  for (int i = 0; i < 5; ++i) put("d/f" + std::to_string(i), "content " + std::to_string(i));
  CountingEnv counting;
  HashCache cache = HashCache::Load(counting, lf_.state);
  LocalFolder cached = lf_;
  cached.env = &counting;
  cached.cache = &cache;
  // Scans start well after the files were written: they count as settled.
  Time later = Time::FromUnix(Now().Unix() + 10);
  cached.now = [&] { return later; };
  lf_.now = cached.now;

  auto first = scan(cached);
  ASSERT_TRUE(first);
  EXPECT_EQ(counting.opened, 5);
  EXPECT_TRUE(first->at("d/f0").Settled);
  EXPECT_EQ(*first, *scan(lf_));

  // A restart loads the saved cache; nothing is read again.
  cache = HashCache::Load(counting, lf_.state);
  counting.opened = 0;
  auto second = scan(cached);
  ASSERT_TRUE(second);
  EXPECT_EQ(counting.opened, 0);
  EXPECT_EQ(*second, *first);

  // Same size, same modification time, new content: the change time moves.
  auto mtime = fs::last_write_time(lf_.folder + "/d/f2");
  put("d/f2", "CONTENT 2");
  fs::last_write_time(lf_.folder + "/d/f2", mtime);
  // A file replaced by another with the same size and times: a new inode.
  put("d/new", "content 3");
  fs::rename(lf_.folder + "/d/new", lf_.folder + "/d/f3");
  counting.opened = 0;
  auto third = scan(cached);
  ASSERT_TRUE(third);
  EXPECT_EQ(counting.opened, 2);
  EXPECT_EQ(*third, *scan(lf_));
  EXPECT_EQ(third->at("d/f2").Hash, protocol::HashBytes("CONTENT 2"));

  // A scan that stops half-way keeps what the cache knew.
  fs::create_symlink("f0", lf_.folder + "/d/link");
  ASSERT_FALSE(scan(cached));
  fs::remove(lf_.folder + "/d/link");
  counting.opened = 0;
  ASSERT_TRUE(scan(cached));
  EXPECT_EQ(counting.opened, 0);

  // A file that is gone leaves the saved cache.
  fs::remove(lf_.folder + "/d/f4");
  ASSERT_TRUE(scan(cached));
  std::ifstream saved(lf_.state + "/" + kHashCacheFile);
  std::string text((std::istreambuf_iterator<char>(saved)), {});
  EXPECT_NE(text.find("/d/f3"), std::string::npos);
  EXPECT_EQ(text.find("/d/f4"), std::string::npos);
}

TEST_F(ScanTest, HashCacheRereadsFilesModifiedJustBeforeTheScan) {
  put("fresh", "a");
  HashCache cache = HashCache::Load(env_, lf_.state);
  CountingEnv counting;
  LocalFolder cached = lf_;
  cached.env = &counting;
  cached.cache = &cache;
  ASSERT_TRUE(scan(cached));
  ASSERT_TRUE(scan(cached));
  EXPECT_EQ(counting.opened, 2);
}

TEST_F(ScanTest, HashCacheTrustsFilesWhoseTimesShowAnyLaterWrite) {
  // Every scan starts when the test does, before the files are written
  // (however slowly the test runs): only the change time can make a fresh
  // file trusted.
  HashCache cache = HashCache::Load(env_, lf_.state);
  CountingEnv counting;
  LocalFolder cached = lf_;
  cached.env = &counting;
  cached.cache = &cache;
  const Time start = Now();
  cached.now = [start] { return start; };
  auto stat = [&](const std::string& rel) { return *env_.Lstat(lf_.folder + "/" + rel); };
  auto reads = [&] {
    counting.opened = 0;
    EXPECT_TRUE(scan(cached));
    return counting.opened;
  };
  // Written, then its modification time set a second back: its change
  // time is newer, so a later write would show.
  put("touched", "touched");
  fs::last_write_time(lf_.folder + "/touched",
                      fs::last_write_time(lf_.folder + "/touched") - std::chrono::seconds(1));
  // Written just now, with both times equal: read every time.
  put("fresh", "fresh");
  EXPECT_EQ(reads(), 2);
  EXPECT_EQ(reads(), 1);

  // A file this program wrote and remembered is not read, unless its times
  // are equal or it was forgotten.
  put("placed", "placed");
  fs::last_write_time(lf_.folder + "/placed",
                      fs::last_write_time(lf_.folder + "/placed") - std::chrono::seconds(1));
  cache.Remember(lf_.folder + "/placed", protocol::HashBytes("placed"), stat("placed"));
  cache.Remember(lf_.folder + "/fresh", protocol::HashBytes("fresh"), stat("fresh"));
  EXPECT_EQ(reads(), 1);
  cache.Forget(lf_.folder + "/placed");
  EXPECT_EQ(reads(), 2);
  // A wrong hash remembered for it stays until the file changes, so the
  // scan gives what it was told: the caller remembers only what it wrote.
  cache.Remember(lf_.folder + "/placed", protocol::HashBytes("other"), stat("placed"));
  auto told = scan(cached);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->at("placed").Hash, protocol::HashBytes("other"));
  put("placed", "placed again");
  told = scan(cached);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->at("placed").Hash, protocol::HashBytes("placed again"));
}

TEST_F(ScanTest, CorruptHashCacheIsEmpty) {
  put(".state/hash-cache.json", "[[\"/x\", 1, 2]] trailing");
  put("f", "x");
  HashCache cache = HashCache::Load(env_, lf_.state);
  LocalFolder cached = lf_;
  cached.cache = &cache;
  auto s = scan(cached);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("f").Hash, protocol::HashBytes("x"));
}

}  // namespace
}  // namespace kelbrin::client
