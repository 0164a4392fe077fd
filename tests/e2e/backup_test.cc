// A room backed up while its computers work, then put back from that backup
// with real processes: `kelbrin serve`, two `kelbrin run -no-browser`
// computers, `kelbrin backup` and `kelbrin restore`. Whatever either
// computer held before the restore is still in the room afterwards, at its
// path or in a conflict copy beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "e2e/harness.h"
#include "protocol/hash.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;

// As in the synchronisation scenarios: a change reaches another computer
// within the sender's debounce, the receiver's clock and the transfers.
constexpr auto kSmallChange = 45s;
constexpr auto kLargeChange = 120s;

class Backup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(room_.Start()) << room_.Log(); }

  Computer& join(const std::string& name, const std::string& person) {
    auto code = room_.Invite();
    EXPECT_TRUE(code) << code.error().message();
    computers_.push_back(
        std::make_unique<Computer>(tmp_.Join(name), ComputerOptions{.computer = name,
                                                                    .person = person,
                                                                    .server = room_.URL(),
                                                                    .invite = code ? *code : ""}));
    Computer& c = *computers_.back();
    EXPECT_TRUE(c.Start());
    return c;
  }
  std::string converge(std::chrono::milliseconds limit) {
    std::vector<Computer*> all;
    for (auto& c : computers_) all.push_back(c.get());
    return WaitConverged(room_, all, limit);
  }
  testutil::ProcessResult kelbrin(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-config", room_.dir() + "/server.toml"});
    return testutil::RunProcess(KelbrinExe(), args);
  }
  Tree tree(const std::string& root, bool skip_ignored) {
    auto t = ReadTree(root, skip_ignored);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tree{};
  }
  // The live entries of the index of a backup, read from a copy of it.
  Tree backupIndex(const std::string& backup) {
    const std::string copy = tmp_.Join("index-copy");
    fs::create_directories(copy);
    fs::copy_file(backup + "/index.db", copy + "/index.db");
    Tree out;
    auto store = index::Open(copy);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return out;
    auto entries = (*store)->ListSince(Context::Background(), 0);
    EXPECT_TRUE(entries) << entries.error().message();
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (!e.Deleted) out[e.Path] = e.SHA256;
    }
    fs::remove_all(copy);
    return out;
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
  std::vector<std::unique_ptr<Computer>> computers_;
};

// The conflict copies of path: "dir/name - Person date time.ext".
bool copyOf(const std::string& copy, const std::string& path) {
  const size_t dot = path.rfind('.');
  const std::string stem = path.substr(0, dot);
  return copy.starts_with(stem + " - ") && copy.ends_with(path.substr(dot));
}

TEST_F(Backup, RestoredRoomKeepsEveryVersionTheComputersHeld) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  for (int i = 0; i < 5; ++i) {
    WriteFile(a.at("a/" + std::to_string(i) + ".txt"), "Ann's " + std::to_string(i));
    WriteFile(b.at("b/" + std::to_string(i) + ".txt"), "Bea's " + std::to_string(i));
  }
  WriteFile(a.at("shared.txt"), "shared v1");
  ASSERT_EQ(converge(kSmallChange), "");

  // Ann keeps saving files while the backup is taken.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) {
      WriteFile(a.at("busy/" + std::to_string(i) + ".txt"), "busy " + std::to_string(i));
      std::this_thread::sleep_for(20ms);
    }
  });
  // The backup is taken once Ann's saves are arriving at the server.
  EXPECT_TRUE(WaitUntil(kSmallChange, [&] { return fs::exists(room_.files() + "/busy"); }));
  const std::string backup = tmp_.Join("backups/first");
  auto taken = kelbrin({"backup", "-out", backup});
  std::this_thread::sleep_for(1s);
  writing = false;
  writer.join();
  ASSERT_EQ(taken.exit_status, 0) << taken.err;
  EXPECT_TRUE(taken.out.starts_with("Sikkerhedskopi gemt i " + backup + ": generation "))
      << taken.out;
  EXPECT_TRUE(fs::exists(backup + "/backup.json"));
  // The backup's tree is exactly what its index describes.
  const Tree backed_up = tree(backup + "/files", false);
  EXPECT_EQ(TreeDiff(backupIndex(backup), backed_up, "backup index", "backup tree"), "");
  EXPECT_TRUE(backed_up.contains("shared.txt"));
  ASSERT_EQ(converge(kSmallChange), "");

  // Work after the backup: a changed file, new files, a deletion.
  WriteFile(a.at("shared.txt"), "shared v2 by Ann");
  WriteFile(b.at("a/2.txt"), "Bea's take on Ann's 2");
  WriteFile(b.at("b/after-backup.txt"), "new after the backup");
  fs::remove(a.at("a/1.txt"));
  ASSERT_EQ(converge(kSmallChange), "");

  // What each computer holds before the restore, and what Ann saves while
  // the server is down.
  auto restoring = kelbrin({"restore", "-from", backup});
  EXPECT_EQ(restoring.exit_status, 1);
  EXPECT_EQ(restoring.err, "kelbrin: restore: a server answers at 127.0.0.1:" +
                               std::to_string(room_.port()) + "; stop it first\n");
  ASSERT_TRUE(room_.Stop()) << room_.Log();
  WriteFile(a.at("while-down.txt"), "saved while the server was down");
  std::vector<Tree> held;
  for (Computer* c : {&a, &b}) held.push_back(tree(c->folder(), true));

  auto restored = kelbrin({"restore", "-from", backup});
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_TRUE(restored.out.starts_with("Rummet er lagt tilbage fra " + backup)) << restored.out;
  ASSERT_TRUE(room_.Start()) << room_.Log();
  ASSERT_EQ(converge(kLargeChange), "");

  const Tree after = tree(room_.files(), false);
  for (const Tree& t : held) {
    for (const auto& [path, hash] : t) {
      bool kept = false;
      for (const auto& [p, h] : after) kept |= h == hash && (p == path || copyOf(p, path));
      EXPECT_TRUE(kept) << path << " " << hash << "\n" << TreeDiff(t, after, "held", "room");
    }
  }
  for (Computer* c : {&a, &b}) {
    EXPECT_NE(c->Log().find("The server was restored from a backup."), std::string::npos)
        << c->Log();
  }

  // The restored room's next changes reach everyone.
  WriteFile(b.at("after-restore.txt"), "after the restore");
  ASSERT_EQ(converge(kSmallChange), "");
  EXPECT_EQ(testutil::ReadFile(a.at("after-restore.txt")), "after the restore");
}

}  // namespace
}  // namespace kelbrin::e2e
