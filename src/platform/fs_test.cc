/*
 * Checks the directory handles and path functions of the default Env against a fresh temporary
 * directory for each test: sorted listings that show links as links, content identity from Lstat,
 * the lock probes, refusal of links and wrong types at every handle call, creation and reading,
 * link-safe recursive removal, moves and removals that stay inside their handles after the folders
 * above them have moved, and temporary folders. Several tests plant a link that points to an
 * outside folder and then check that its target was left alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/env.h"
#include "platform/errors.h"
#include "platform/lock_probe.h"
#include "testutil/temp_dir.h"

namespace kelbrin::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public testing::Test {
 protected:
  // Paths are relative to the temp dir; writing "a/x" leaves a folder a, which the listing test
  // relies on.
  void write(const std::string& rel, const std::string& data) { tmp_.WriteFile(rel, data); }
  std::string read(const std::string& rel) { return *env_.ReadFile(dir_ + "/" + rel); }
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  Env& env_ = *Env::Default();
};

TEST_F(FsTest, ListIsSortedAndDoesNotFollowLinks) {
  write("b", "12345");
  write("a/x", "");
  write("B", "");
  fs::create_symlink("a", dir_ + "/link");
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  auto d = env_.OpenDirectory(dir_);
  ASSERT_TRUE(d);
  auto list = (*d)->List();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  // Byte order puts "B" before "a"; the FIFO is listed as well.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "link", "pipe"}));
  EXPECT_EQ((*list)[1].type, FileType::kDirectory);
  EXPECT_EQ((*list)[2].type, FileType::kRegular);
  EXPECT_EQ((*list)[2].size, 5);
  EXPECT_EQ((*list)[3].type, FileType::kSymlink);
  EXPECT_EQ((*list)[4].type, FileType::kOther);
  write("C/y", "");
  auto subdirs = (*d)->ListDirectories();
  ASSERT_TRUE(subdirs);
  // C was added after List and still appears, because each call reads the folder anew; the link to
  // a folder is left out.
  EXPECT_EQ(*subdirs, (std::vector<std::string>{"C", "a"})) << "a link to a folder is not one";

  auto info = env_.Lstat(dir_ + "/link");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::kSymlink);
  EXPECT_EQ(info->name, "link");
  EXPECT_TRUE(Is(env_.Lstat(dir_ + "/none").error(), ErrNotExist));
}

TEST_F(FsTest, LstatGivesContentIdentity) {
  write("a", "1");
  write("b", "2");
  auto a = env_.Lstat(dir_ + "/a");
  auto b = env_.Lstat(dir_ + "/b");
  ASSERT_TRUE(a && b);
  struct stat st;
  ASSERT_EQ(::lstat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(a->inode, st.st_ino);
  EXPECT_EQ(a->device, st.st_dev);
  EXPECT_EQ(a->changed_ns, int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
  // Two distinct files differ in inode.
  EXPECT_NE(a->inode, b->inode);
  // A replacement by rename is a new item even with the same size and time.
  ASSERT_TRUE(env_.Rename(dir_ + "/b", dir_ + "/a"));
  auto a2 = env_.Lstat(dir_ + "/a");
  ASSERT_TRUE(a2);
  // After b is renamed over a, the path a carries b's inode, so a cache keyed on this identity
  // notices the swap.
  EXPECT_EQ(a2->inode, b->inode);
}

TEST_F(FsTest, LockProbesNeverReportALockHere) {
  write("f", "x");
  // No lock is reported here, whether the file exists or not, and ExclusiveOpen succeeds on an
  // existing file but fails as missing on a missing one.
  EXPECT_FALSE(PathLocked(dir_ + "/f"));
  EXPECT_FALSE(PathLocked(dir_ + "/missing"));
  EXPECT_TRUE(ExclusiveOpen(dir_ + "/f", false));
  EXPECT_TRUE(Is(ExclusiveOpen(dir_ + "/missing", false).error(), ErrNotExist));
  // An EACCES from a rename is not taken for a lock.
  EXPECT_FALSE(RenameLocked(OsError("rename", "f", EACCES)));
}

TEST_F(FsTest, HandlesRefuseLinksAndWrongTypes) {
  fs::create_directories(dir_ + "/outside");
  write("outside/secret", "keep");
  fs::create_directories(dir_ + "/root");
  fs::create_symlink("../outside", dir_ + "/root/dirlink");
  fs::create_symlink("../outside/secret", dir_ + "/root/filelink");
  write("root/file", "x");
  ASSERT_EQ(mkfifo((dir_ + "/root/pipe").c_str(), 0600), 0);
  auto root = *env_.OpenDirectory(dir_ + "/root");

  // Only a failure of kind ErrUnexpectedType passes, so a refusal for any other reason, such as a
  // missing item, would not satisfy these checks.
  auto refused = [](const auto& r) { return !r && Is(r.error(), ErrUnexpectedType); };
  EXPECT_TRUE(refused(root->OpenDir("dirlink")));
  EXPECT_TRUE(refused(root->OpenDir("file")));
  EXPECT_TRUE(refused(root->MakeDir("dirlink", 0755)));
  EXPECT_TRUE(refused(root->MakeDir("file", 0755)));
  EXPECT_TRUE(refused(root->OpenFile("filelink")));
  EXPECT_TRUE(refused(root->OpenFile("pipe")));  // and does not block
  EXPECT_TRUE(refused(root->CreateFile("filelink", 0644)));
  EXPECT_TRUE(refused(root->CreateFile("pipe", 0644)));
  // A link to a folder is refused by CreateFile as well, not replaced.
  EXPECT_TRUE(refused(root->CreateFile("dirlink", 0644)));
  EXPECT_TRUE(refused(env_.OpenDirectory(dir_ + "/root/dirlink")));
  EXPECT_TRUE(refused(env_.OpenRead(dir_ + "/root/pipe")));
  // Both links point at secret, whose content is unchanged.
  EXPECT_EQ(read("outside/secret"), "keep");
  // ".." and "a/b" are not single elements and fail at the name check.
  EXPECT_FALSE(root->OpenDir(".."));
  EXPECT_FALSE(root->CreateFile("a/b", 0644));
}

TEST_F(FsTest, CreateMakeAndRead) {
  auto root = *env_.OpenDirectory(dir_);
  auto sub = root->MakeDir("sub", 0755);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(root->MakeDir("sub", 0755)) << "an existing directory is fine";
  write("sub/f", "old content");
  auto f = (*sub)->CreateFile("f", 0644);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("new"));
  ASSERT_TRUE((*f)->Close());
  // CreateFile truncates, so "old content" is gone and only "new" remains.
  EXPECT_EQ(read("sub/f"), "new") << "truncated";

  auto r = (*sub)->OpenFile("f");
  ASSERT_TRUE(r);
  char buf[16];
  // Reading 3 bytes reaches the end; after seeking to 1, "ew" remains, and then 0 signals the end.
  EXPECT_EQ(*(*r)->Read(buf), 3u);
  EXPECT_EQ(*(*r)->Seek(1, Whence::kStart), 1);
  EXPECT_EQ(*(*r)->Read(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ew");
  EXPECT_EQ(*(*r)->Read(buf), 0u);
  auto st = (*r)->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 3);
  // 0170000 masks the type bits, and 0100000 is the regular-file type.
  EXPECT_EQ(st->mode & 0170000, 0100000u);
}

TEST_F(FsTest, RemoveAllDoesNotFollowLinks) {
  write("outside/secret", "keep");
  write("victim/a/b/c", "x");
  // An absolute link inside the tree points outside; RemoveAll must unlink it, not descend into
  // it.
  fs::create_symlink(dir_ + "/outside", dir_ + "/victim/a/link");
  ASSERT_TRUE(env_.RemoveAll(dir_ + "/victim"));
  EXPECT_FALSE(fs::exists(dir_ + "/victim"));
  EXPECT_EQ(read("outside/secret"), "keep");
  EXPECT_TRUE(env_.RemoveAll(dir_ + "/victim")) << "missing is fine";
  write("single", "x");
  // A plain file is removed by the first unlink.
  EXPECT_TRUE(env_.RemoveAll(dir_ + "/single"));
  EXPECT_FALSE(fs::exists(dir_ + "/single"));
}

TEST_F(FsTest, HandlesInspectMoveAndRemoveWithinThemselves) {
  write("outside/secret", "keep");
  write("a/sub/file", "data");
  write("b/old", "old");
  fs::create_symlink(dir_ + "/outside/secret", dir_ + "/a/link");
  auto a = *env_.OpenDirectory(dir_ + "/a");
  auto sub = *a->OpenDir("sub");
  auto b = *env_.OpenDirectory(dir_ + "/b");

  EXPECT_EQ(a->Lstat("link")->type, FileType::kSymlink);
  EXPECT_EQ(a->Lstat("sub")->type, FileType::kDirectory);
  EXPECT_EQ(sub->Lstat("file")->size, 4);
  EXPECT_TRUE(Is(a->Lstat("missing").error(), ErrNotExist));
  // A name with a slash is refused even though the item exists.
  EXPECT_FALSE(a->Lstat("sub/file")) << "one element only";

  // The folder above is swapped for a link meanwhile: the handles still
  // name the folders they opened.
  fs::rename(dir_ + "/a", dir_ + "/a-moved");
  // The path a now names a link to outside, yet the handles a and sub still act on the moved
  // folder.
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/a");
  ASSERT_TRUE(sub->Rename("file", *b, "old"));
  EXPECT_EQ(read("b/old"), "data") << "replaced";
  ASSERT_TRUE(a->Rename("link", *b, "moved-link"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/b/moved-link")) << "the link itself moved";
  // file was moved away just above.
  EXPECT_TRUE(Is(sub->Rename("file", *b, "x").error(), ErrNotExist));
  ASSERT_TRUE(b->Rename("old", *b, "new"));
  EXPECT_EQ(read("b/new"), "data");
  // "../escape" is not a single element and is refused.
  EXPECT_FALSE(b->Rename("new", *b, "../escape"));

  EXPECT_TRUE(b->Remove("moved-link"));
  // Removing the link leaves its target untouched.
  EXPECT_EQ(read("outside/secret"), "keep");
  EXPECT_TRUE(a->Remove("sub")) << "an empty folder";
  // a-moved/sub is gone, showing that the handle a acted on the moved folder and not on the new
  // link at a.
  EXPECT_FALSE(fs::exists(dir_ + "/a-moved/sub"));
  write("b/d/x", "x");
  EXPECT_FALSE(b->Remove("d")) << "a folder with something in it stays";
  EXPECT_TRUE(Is(b->Remove("missing").error(), ErrNotExist));
}

TEST_F(FsTest, MakeTempDir) {
  auto a = env_.MakeTempDir(dir_, ".unpack-");
  auto b = env_.MakeTempDir(dir_, ".unpack-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // rfind from position 0 tests for a prefix: the name must start with the folder followed by the
  // given prefix.
  EXPECT_EQ(a->rfind(dir_ + "/.unpack-", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The new folder is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kelbrin::platform
