// Website editor writes as they meet the file system: a process killed at
// each step leaves a room that the repair at the next start brings back in
// step, and a folder swapped for a link during a write never leads it out
// of the tree.
#include "server/website_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "index/store.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "server/tree_writes.h"
#include "testutil/killing_env.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;
using testutil::Fault;
using testutil::KillingEnv;

// The regular files below root and their hashes.
std::map<std::string, std::string> diskTree(const std::string& root) {
  std::map<std::string, std::string> out;
  // Only regular files count, keyed by their path relative to root, so folders left behind show up
  // only in the fs::exists checks.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    out[fs::relative(e.path(), root).string()] =
        protocol::HashBytes(testutil::ReadFile(e.path().string()));
  }
  return out;
}

// Lists the index from 0 and keeps the paths that are live, with their hashes.
std::map<std::string, std::string> indexTree(index::Store& store) {
  std::map<std::string, std::string> out;
  auto entries = store.ListSince(Context::Background(), 0);
  for (const auto& e : *entries) {
    if (!e.Deleted) out[e.Path] = e.SHA256;
  }
  return out;
}

// kReceive places a file received into tmp, as a receiving link does.
enum class Kind { kReplace, kNew, kDelete, kReceive };

// fault picks the file system call at which the child is killed, and name becomes the test's name.
struct Step {
  const char* name;
  Kind kind;
  Fault fault;
  bool committed;  // the repaired room holds the change
};

class WebsiteCrashTest : public ::testing::TestWithParam<Step> {};

// The old page is committed before the fork. The child runs the change under a KillingEnv and must
// die by SIGKILL, and the parent then repairs and compares the index and the disk with the
// expected state.
TEST_P(WebsiteCrashTest, RepairBringsTreeAndIndexInStep) {
  const Step& step = GetParam();
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  config::Server cfg{.Listen = "127.0.0.1:0", .Data = data, .DiskCeilingBytes = 1 << 20};
  const std::string old_path = "Websites/site/index.html";
  std::string path = old_path;
  // kNew uses a path whose folders new and deep do not exist, so the change must make them.
  // kReceive lies outside Websites and makes Kunder and Indsendt.
  if (step.kind == Kind::kNew) path = "Websites/site/new/deep/page.html";
  if (step.kind == Kind::kReceive) path = "Kunder/Indsendt/page.html";
  {
    // The store is closed before the fork, so the child and the later repair each open it afresh.
    auto store = std::move(*index::Open(data));
    dir.WriteFile("data/files/" + old_path, "old page");
    // 8 is the length of "old page", as it is of "new page" below.
    ASSERT_TRUE(store->CommitFile(Context::Background(), old_path, protocol::HashBytes("old page"),
                                  8, "Anna", "", false, Now()));
    ASSERT_TRUE(store->Close());
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    KillingEnv env(step.fault);
    auto store = index::Open(data);
    if (!store) _exit(2);
    Deps deps{.Store = store->get(), .Config = cfg, .Env = &env};
    if (step.kind == Kind::kReceive) {
      // The received content starts in tmp under a name outside the change prefixes, and the
      // change owns it once place takes it.
      std::ofstream(data + "/tmp/receive-1") << "new page";
      bool placed = false;
      {
        std::scoped_lock lock(treeLock());
        auto place = walkPlace(env, data + "/files", path);
        if (!place) _exit(3);
        treeChange change(deps, path, "Ekstern indsendelse");
        placed = static_cast<bool>(change.place(Context::Background(), *place, "", "receive-1",
                                                protocol::HashBytes("new page"), 8));
      }
      // Exit codes 2 and 3 mean the child failed without being killed, which the SIGKILL assertion
      // below then reports.
      _exit(placed ? 0 : 3);
    }
    std::optional<std::string> content;
    if (step.kind != Kind::kDelete) content = "new page";
    auto done = writeWebsiteFile(Context::Background(), deps, path, content);
    _exit(done ? 0 : 3);
  }
  auto status = testutil::WaitChild(pid);
  // A fault that never fired fails the test here.
  ASSERT_TRUE(status) << "the process never reached its fault";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "exit " << *status;

  auto store = std::move(*index::Open(data));
  Deps deps{.Store = store.get(), .Config = cfg};
  // The repair runs with the default Env, as a restart would.
  ASSERT_TRUE(RepairInterrupted(Context::Background(), deps));
  // An uncommitted step must leave only the old page, both in the index and on disk.
  std::map<std::string, std::string> want = {{old_path, protocol::HashBytes("old page")}};
  if (step.committed) {
    if (step.kind == Kind::kDelete) want.clear();
    if (step.kind != Kind::kDelete) want[path] = protocol::HashBytes("new page");
  }
  EXPECT_EQ(indexTree(*store), want);
  EXPECT_EQ(diskTree(data + "/files"), want);
  if (step.kind == Kind::kNew && !step.committed) {
    EXPECT_FALSE(fs::exists(data + "/files/Websites/site/new")) << "the folders it made went";
  }
  if (step.kind == Kind::kReceive && !step.committed) {
    EXPECT_FALSE(fs::exists(data + "/files/Kunder")) << "the folders it made went";
  }
  // Every marker and leftover must be gone from tmp.
  for (const auto& item : fs::directory_iterator(data + "/tmp")) {
    ADD_FAILURE() << "left in tmp: " << item.path().filename();
  }
  // A second repair finds nothing to do.
  EXPECT_TRUE(RepairInterrupted(Context::Background(), deps));
  EXPECT_EQ(diskTree(data + "/files"), want);
}

using Op = Fault::Op;
// Each step kills the child at one file system call. Steps before the commit expect the old state
// back, and steps after it expect the change to be kept.
INSTANTIATE_TEST_SUITE_P(
    Steps, WebsiteCrashTest,
    ::testing::Values(
        Step{"ReplaceAfterMarker", Kind::kReplace, {Op::kRename, "/tree-change-", true}, false},
        Step{"ReplaceAfterAside", Kind::kReplace, {Op::kRename, ".previous", true}, false},
        Step{"ReplaceBeforeCommit", Kind::kReplace, {Op::kRename, "/index.html", true, 2}, false},
        Step{"ReplaceAfterCommit", Kind::kReplace, {Op::kRemove, ".previous", false}, true},
        Step{"ReplaceBeforeMarkerRemoved", Kind::kReplace, {Op::kRemove, "/tree-change-"}, true},
        Step{"NewAfterMarker", Kind::kNew, {Op::kRename, "/tree-change-", true}, false},
        Step{"NewBeforeInstall", Kind::kNew, {Op::kRename, "/page.html", false}, false},
        Step{"NewBeforeCommit", Kind::kNew, {Op::kRename, "/page.html", true}, false},
        Step{"NewBeforeMarkerRemoved", Kind::kNew, {Op::kRemove, "/tree-change-"}, true},
        Step{"DeleteAfterMarker", Kind::kDelete, {Op::kRename, "/tree-change-", true}, false},
        Step{"DeleteBeforeCommit", Kind::kDelete, {Op::kRename, "/tree-previous-", true}, false},
        Step{"DeleteAfterCommit", Kind::kDelete, {Op::kRemove, "/tree-previous-", false}, true},
        Step{"DeleteBeforeMarkerRemoved", Kind::kDelete, {Op::kRemove, "/tree-change-"}, true},
        Step{"ReceivedAfterMarker", Kind::kReceive, {Op::kRename, "/tree-change-", true}, false},
        Step{"ReceivedBeforeCommit", Kind::kReceive, {Op::kRename, "/page.html", true}, false},
        Step{"ReceivedBeforeMarkerRemoved", Kind::kReceive, {Op::kRemove, "/tree-change-"}, true}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// Swaps a folder of the destination for a link to elsewhere just after the
// walk, when the write opens the temporary folder.
class SwappingEnv : public platform::EnvWrapper {
 public:
  // Wraps the default Env and runs swap on the first open of the tmp folder, then delegates the
  // open.
  SwappingEnv(std::string tmp, std::function<void()> swap)
      : EnvWrapper(platform::Env::Default()), tmp_(std::move(tmp)), swap_(std::move(swap)) {}
  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    // std::exchange clears swap_ before the call, so the swap runs only once.
    if (path == tmp_ && swap_) std::exchange(swap_, nullptr)();
    return target()->OpenDirectory(path);
  }

 private:
  std::string tmp_;
  std::function<void()> swap_;
};

// The write opens tmp only after walkPlace holds its handles, so the swap falls between the walk
// and the move in.
TEST(WebsiteFiles, AFolderSwappedForALinkDoesNotRedirectTheWrite) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  auto store = std::move(*index::Open(data));
  dir.WriteFile("data/files/Websites/site/pages/keep.txt", "x");
  dir.WriteFile("outside/secret.html", "secret");
  const std::string pages = data + "/files/Websites/site/pages";
  // The pages folder is renamed to moved, and a link to outside takes its old name.
  SwappingEnv env(data + "/tmp", [&] {
    fs::rename(pages, data + "/files/Websites/site/moved");
    fs::create_directory_symlink(dir.Join("outside"), pages);
  });
  Deps deps{.Store = store.get(),
            .Config = config::Server{.Data = data, .DiskCeilingBytes = 1 << 20},
            .Env = &env};
  auto done = writeWebsiteFile(Context::Background(), deps, "Websites/site/pages/secret.html",
                               std::string("page"));
  // The write succeeds, and it goes through the handle taken during the walk.
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_EQ(testutil::ReadFile(dir.Join("outside/secret.html")), "secret");
  EXPECT_EQ(testutil::ReadFile(data + "/files/Websites/site/moved/secret.html"), "page")
      << "the write went to the folder it walked";
}

}  // namespace
}  // namespace kelbrin::server
