/*
 * Exercises the default Env against a fresh temporary directory for each test: whole-or-nothing
 * file replacement, renames that refuse to overwrite, free space, error identity, guarded reads,
 * link resolution, directory creation, appending, hard links, exclusive creation, tail reads and
 * the user directories taken from the environment. Failures are checked by kind through Is, so the
 * tests rely on errno values being mapped to ErrNotExist, ErrExist and the like, and on message
 * text only where the exact message is the point.
 */
#include "platform/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::platform {
namespace {

namespace fs = std::filesystem;

class EnvTest : public testing::Test {
 protected:
  // Walks a directory_iterator to its end, which counts hidden entries too; a test uses this to
  // see that a failed ReplaceFile left no temporary file behind.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  testutil::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ must stay above dir_ for its path to exist
  // when it is copied.
  const std::string dir_ = tmp_.path();
  Env& env_ = *Env::Default();
};

// Wraps the default Env and overrides only Rename, which always fails with EIO, so a ReplaceFile
// through it cannot put its new content in place.
class FailingRename : public EnvWrapper {
 public:
  FailingRename() : EnvWrapper(Env::Default()) {}
  Result<void> Rename(const std::string& from, const std::string& to) override {
    return OsError("rename", from, EIO);
  }
};

TEST_F(EnvTest, ReplaceFileIsWholeOrNothing) {
  std::string path = dir_ + "/settings.toml";
  ASSERT_TRUE(ReplaceFile(env_, path, "one", 0640, ".settings-", ".toml"));
  EXPECT_EQ(*env_.ReadFile(path), "one");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  FailingRename failing;
  auto r = ReplaceFile(failing, path, "two", 0600, ".settings-", ".toml");
  ASSERT_FALSE(r);
  // With the rename failing, the old content must be untouched and settings.toml must again be the
  // only entry, so ReplaceFile has to clean up its temporary file on this path.
  EXPECT_EQ(*env_.ReadFile(path), "one") << "previous content kept";
  EXPECT_EQ(entries(), 1u) << "temporary file removed";
}

TEST_F(EnvTest, RenameNoReplaceLeavesAnOccupiedPlaceAlone) {
  ASSERT_TRUE(ReplaceFile(env_, dir_ + "/a", "a", 0600, ".t-"));
  ASSERT_TRUE(ReplaceFile(env_, dir_ + "/b", "b", 0600, ".t-"));
  // Both a and b exist, so the move must fail with ErrExist and leave both contents as they were.
  auto taken = env_.RenameNoReplace(dir_ + "/a", dir_ + "/b");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrExist));
  EXPECT_EQ(*env_.ReadFile(dir_ + "/a"), "a");
  EXPECT_EQ(*env_.ReadFile(dir_ + "/b"), "b");
  ASSERT_TRUE(env_.RenameNoReplace(dir_ + "/a", dir_ + "/c"));
  EXPECT_EQ(*env_.ReadFile(dir_ + "/c"), "a");
  // a was moved to c just above, so the source is now missing.
  EXPECT_TRUE(Is(env_.RenameNoReplace(dir_ + "/a", dir_ + "/d").error(), ErrNotExist));
}

TEST_F(EnvTest, FreeSpaceOfTheFileSystem) {
  auto free = env_.FreeSpace(dir_);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  // A missing path gives ErrNotExist rather than some unrelated error.
  EXPECT_TRUE(Is(env_.FreeSpace(dir_ + "/missing").error(), ErrNotExist));
}

TEST_F(EnvTest, ErrorsCarryIdentity) {
  auto missing = env_.ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // The message has the form op, path, then the system text, here for a failed open of a missing
  // file.
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: No such file or directory");
  // As must find the OsErrorDetail attached to the error, which keeps the errno.
  ASSERT_NE(As<OsErrorDetail>(missing.error()), nullptr);
}

TEST_F(EnvTest, ReadRegularFileRefusesLinksAndSpecials) {
  std::string file = dir_ + "/logo.png";
  ASSERT_TRUE(ReplaceFile(env_, file, "12345", 0600, ".t-"));
  EXPECT_EQ(*env_.ReadRegularFile(file, 5), "12345");
  // The second argument is a size limit: five bytes fit a limit of 5, while a limit of 4 gives
  // ErrTooLarge rather than a shortened read.
  EXPECT_TRUE(Is(env_.ReadRegularFile(file, 4).error(), ErrTooLarge));
  fs::create_symlink(file, dir_ + "/link");
  // A link to the regular file is refused rather than followed, and so are a directory and a FIFO
  // below; the FIFO call must also return instead of waiting for a writer.
  EXPECT_TRUE(Is(env_.ReadRegularFile(dir_ + "/link", 100).error(), ErrUnexpectedType));
  EXPECT_TRUE(Is(env_.ReadRegularFile(dir_, 100).error(), ErrUnexpectedType));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(Is(env_.ReadRegularFile(dir_ + "/fifo", 100).error(), ErrUnexpectedType));
  EXPECT_TRUE(Is(env_.ReadRegularFile(dir_ + "/missing", 100).error(), ErrNotExist));
}

TEST_F(EnvTest, RealPathResolvesEveryLink) {
  // Expectations are built on the resolved temp dir itself, so they hold even if the temp path
  // passes through links.
  const std::string real = *env_.RealPath(dir_);
  fs::create_directories(dir_ + "/a/b");
  fs::create_directory_symlink(dir_ + "/a", dir_ + "/to-a");
  // A relative link target is resolved from the link's own folder, a, so to-b leads to a/b.
  fs::create_directory_symlink("b", dir_ + "/a/to-b");
  // Two chained links and a trailing slash resolve to real/a/b, with no trailing slash.
  EXPECT_EQ(*env_.RealPath(dir_ + "/to-a/to-b/"), real + "/a/b");
  EXPECT_EQ(*env_.RealPath(dir_ + "/a/./b/../b"), real + "/a/b");
  EXPECT_TRUE(Is(env_.RealPath(dir_ + "/to-a/missing").error(), ErrNotExist));
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  // A dangling link fails as missing, since every link on the way must resolve.
  EXPECT_TRUE(Is(env_.RealPath(dir_ + "/dangling").error(), ErrNotExist));
}

TEST_F(EnvTest, MkdirAllCreatesParentsWithMode) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(env_.MkdirAll(deep, 0700));
  ASSERT_TRUE(env_.MkdirAll(deep, 0700)) << "existing directory is fine";
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a").c_str(), &st), 0);
  // The intermediate folder a gets the given mode too, not only the last element c.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ReplaceFile(env_, dir_ + "/file", "x", 0600, ".f-"));
  // A regular file in the way makes the creation fail.
  EXPECT_FALSE(env_.MkdirAll(dir_ + "/file/sub", 0700));
}

TEST_F(EnvTest, OpenAppendCreatesWithModeAndAppends) {
  std::string path = dir_ + "/events.log";
  // Each pass opens the file anew, so "two" only follows "one" if OpenAppend neither truncates nor
  // overwrites.
  for (std::string_view line : {"one\n", "two\n"}) {
    auto file = env_.OpenAppend(path, 0600);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->Append(line));
    ASSERT_TRUE((*file)->Close());
  }
  EXPECT_EQ(*env_.ReadFile(path), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Missing parent folders are not created.
  EXPECT_TRUE(Is(env_.OpenAppend(dir_ + "/no/such/file", 0600).error(), ErrNotExist));
}

TEST_F(EnvTest, LinksAndExclusiveCreation) {
  std::string a = dir_ + "/a";
  ASSERT_TRUE(ReplaceFile(env_, a, "content", 0600, ".a-"));
  ASSERT_TRUE(env_.Link(a, dir_ + "/b"));
  // A hard link shares the inode of its source.
  EXPECT_EQ(env_.Lstat(dir_ + "/b")->inode, env_.Lstat(a)->inode);
  EXPECT_TRUE(Is(env_.Link(a, dir_ + "/b").error(), ErrExist));
  EXPECT_TRUE(Is(env_.Link(dir_ + "/none", dir_ + "/c").error(), ErrNotExist));

  auto made = env_.CreateExclusive(dir_ + "/new", 0600);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE((*made)->Append("x"));
  ASSERT_TRUE((*made)->Close());
  EXPECT_EQ(*env_.ReadFile(dir_ + "/new"), "x");
  EXPECT_TRUE(Is(env_.CreateExclusive(dir_ + "/new", 0600).error(), ErrExist));
  // A planted link is never written through, not even a dangling one.
  ASSERT_EQ(::symlink((dir_ + "/target").c_str(), (dir_ + "/planted").c_str()), 0);
  // The dangling link counts as an existing item, and target must still not exist afterwards, so
  // nothing was created through the link.
  EXPECT_TRUE(Is(env_.CreateExclusive(dir_ + "/planted", 0600).error(), ErrExist));
  EXPECT_FALSE(env_.Lstat(dir_ + "/target"));
}

TEST_F(EnvTest, ReadTailGivesTheLastBytes) {
  std::string path = dir_ + "/log";
  ASSERT_TRUE(ReplaceFile(env_, path, "0123456789", 0600, ".log-"));
  // The last 4 of 10 bytes are "6789"; a count beyond the size gives the whole file.
  EXPECT_EQ(*ReadTail(env_, path, 4), "6789");
  EXPECT_EQ(*ReadTail(env_, path, 100), "0123456789");
  EXPECT_TRUE(Is(ReadTail(env_, dir_ + "/none", 4).error(), ErrNotExist));
}

TEST_F(EnvTest, UserDirsFollowEnvironment) {
  // HOME is saved so it can be put back at the end; a missing HOME is saved, and later restored,
  // as an empty value.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/test", 1);
  // An empty XDG_CONFIG_HOME counts as unset, so the default under HOME is used.
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(*env_.UserConfigDir(), "/home/test/.config");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*env_.UserConfigDir(), "/xdg");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value is refused rather than used.
  EXPECT_FALSE(env_.UserConfigDir());
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_FALSE(env_.UserHomeDir());
  EXPECT_FALSE(env_.UserCacheDir());
  setenv("HOME", home.c_str(), 1);
  // 16 random bytes give 32 hex digits.
  EXPECT_EQ(RandomHex(env_, 16)->size(), 32u);
}

}  // namespace
}  // namespace kelbrin::platform
