/*
 * Exercises SafePath and BundleFiles against real files, links and a FIFO in a temporary folder,
 * through the default platform environment. Refusals are checked by error identity, and in places
 * by exact message text, since callers match on both.
 */
#include "fileops/safe_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fileops/errors.h"
#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::fileops {
namespace {

namespace fs = std::filesystem;

// root_ is initialised from tmp_ because members are built in declaration order and tmp_ comes
// first.
class SafePathTest : public testing::Test {
 protected:
  void write(const std::string& rel, const std::string& data) { tmp_.WriteFile(rel, data); }
  testutil::TempDir tmp_;
  const std::string root_ = tmp_.path();
  platform::Env& env_ = *platform::Env::Default();
};

TEST_F(SafePathTest, FindsItems) {
  write("a/b/c.txt", "hello");
  auto item = SafePath(env_, root_, "a/b/c.txt");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->path, root_ + "/a/b/c.txt");
  EXPECT_EQ(item->info.type, platform::FileType::kRegular);
  EXPECT_EQ(item->info.size, 5);
  // A root with a trailing slash must not produce a doubled slash in the result.
  auto dir = SafePath(env_, root_ + "/", "a/b");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->path, root_ + "/a/b");
  EXPECT_EQ(dir->info.type, platform::FileType::kDirectory);
}

TEST_F(SafePathTest, Refusals) {
  write("a/file", "x");
  write("outside/secret", "x");
  // The link points at a real folder outside "a", so only the Lstat check keeps "a/link/secret"
  // from resolving to a file that exists.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/a/link");
  // Each case pairs an input with the expected kind, compared by identity through Is; "a/missing"
  // shows that Lstat's not-exist error comes back unchanged rather than being translated.
  struct Case {
    std::string rel;
    const ErrorKind* want;
  } cases[] = {
      {"", &ErrEmptyPath},
      {"a//b", &ErrUnsafePath},
      {"a/./file", &ErrUnsafePath},
      {"../x", &ErrUnsafePath},
      {"a/", &ErrUnsafePath},
      {"/a", &ErrUnsafePath},
      {"a\\file", &ErrUnsafePath},
      {"a/link/secret", &ErrSymlink},  // a link in the middle
      {"a/link", &ErrSymlink},         // and at the end
      {"a/file/x", &ErrNotDirectory},
      {"a/missing", &platform::ErrNotExist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = SafePath(env_, root_, c.rel);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().message();
  }
  // The text is checked as well as the kind, because answers carry these exact words.
  EXPECT_EQ(SafePath(env_, root_, "a/link/secret").error().message(), "symlink");
}

TEST_F(SafePathTest, BundleFilesWalkOrder) {
  write("b.quillo/z.txt", "zz");
  write("b.quillo/a/x", "1");
  write("b.quillo/a.txt", "123");
  write("b.quillo/A", "");
  fs::create_directories(root_ + "/b.quillo/empty/deeper");
  auto members = BundleFiles(env_, root_ + "/b.quillo");
  ASSERT_TRUE(members) << members.error().message();
  // Byte order lists "A", "a", "a.txt", "empty", "z.txt"; folder "a" is replaced by its contents,
  // so "a/x" comes before "a.txt", and "empty/deeper" contributes nothing.
  EXPECT_EQ(*members,
            (std::vector<BundleMember>{{"A", 0}, {"a/x", 1}, {"a.txt", 3}, {"z.txt", 2}}));

  fs::create_directories(root_ + "/empty.quillo/sub");
  auto none = BundleFiles(env_, root_ + "/empty.quillo");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SafePathTest, BundleFilesRefusals) {
  write("outside/secret", "x");
  write("l.quillo/a/ok", "");
  // The link sits below a subfolder and sorts after "ok", so its refusal must come from the
  // recursive walk after a file was already collected.
  fs::create_symlink(root_ + "/outside/secret", root_ + "/l.quillo/a/zlink");
  write("p.quillo/ok", "");
  // A FIFO is neither a folder nor a regular file, so the walk meets the kOther case.
  ASSERT_EQ(mkfifo((root_ + "/p.quillo/pipe").c_str(), 0600), 0);
  // Here the bundle folder itself is a link, which the Lstat before opening catches.
  fs::create_directory_symlink(root_ + "/outside", root_ + "/self.quillo");
  write("file.quillo", "");

  auto check = [&](const std::string& rel, const ErrorKind& want, const char* text) {
    SCOPED_TRACE(rel);
    auto got = BundleFiles(env_, root_ + "/" + rel);
    ASSERT_FALSE(got);
    // Kinds are compared by address, as the error values are singletons.
    EXPECT_EQ(got.error().kind(), &want);
    EXPECT_EQ(got.error().message(), text);
  };
  check("l.quillo", ErrSymlinkInBundle, "symlink in bundle");
  check("self.quillo", ErrSymlinkInBundle, "symlink in bundle");
  check("p.quillo", ErrUnsafeBundleMember, "unsafe bundle member");
  check("file.quillo", ErrUnsafeBundleMember, "unsafe bundle member");
  // A missing folder fails at the first Lstat and passes the platform error through.
  EXPECT_TRUE(Is(BundleFiles(env_, root_ + "/missing").error(), platform::ErrNotExist));
}

}  // namespace
}  // namespace kelbrin::fileops
