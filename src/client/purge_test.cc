// Cleanup orders against a real room server: the folder binding, the order
// carried out or refused, and the receipt that survives a lost network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "client/room_testing.h"
#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "index/store.h"
#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// Reports a chosen home folder, and runs a hook after the shared folder was
// removed (to take the network away at that moment).
class TestEnv : public platform::EnvWrapper {
 public:
  // Passes every call through to the default Env except the four overrides below.
  TestEnv() : EnvWrapper(platform::Env::Default()) {}
  // An empty home makes the lookup fail, so safePurgeFolder skips the home test.
  Result<std::string> UserHomeDir() override {
    if (home.empty()) return Error::New("no home");
    return home;
  }
  // Only the chosen path fails, with the ENOENT an OS gives for a directory removed between
  // listing and opening.
  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    if (path == vanished) return platform::OsError("open", path, ENOENT);
    return EnvWrapper::OpenDirectory(path);
  }
  // With fail_remove nothing is removed and EBUSY is returned. The hook runs after either branch,
  // so it can act after a real removal.
  Result<void> RemoveAll(const std::string& path) override {
    auto r = fail_remove ? Result<void>(platform::OsError("unlinkat", path, EBUSY))
                         : EnvWrapper::RemoveAll(path);
    if (after_remove) after_remove();
    return r;
  }
  std::string home;
  bool fail_remove = false;
  std::string vanished;  // a directory that disappears when opened
  std::function<void()> after_remove;
};

// One computer of a real room, approved with its folder binding recorded.
class PurgeTest : public testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  // root_ is resolved so that every folder under it equals its own RealPath; a temp path through a
  // link would otherwise trip the link test in every case.
  void SetUp() override {
    root_ = *platform::Env::Default()->RealPath(tmp_.path());
    room_ = std::make_unique<TestRoom>(root_ + "/room");
  }

  // An approved engine for folder and state with its binding written, one
  // file in the folder, debug lines and status lines captured.
  std::unique_ptr<Engine> approved(const std::string& folder, const std::string& state,
                                   const std::string& person = "Tester") {
    auto e = room_->approvedEngine(folder, state, person);
    // Set after creation, so only the engine's later file calls, the cleanup among them, go
    // through env_.
    e->env = &env_;
    e->cfg.Debug = true;
    e->debugLine = [this](std::string_view l) {
      // Only cleanup debug lines are kept; each case expects at most one.
      if (l.starts_with("debug purge")) debug_.emplace_back(l);
    };
    e->outLine = [](std::string_view) {};
    // The binding is written before notes.txt exists, from the folder as approvedEngine left it.
    EXPECT_TRUE(e->bindPurgeFolder());
    std::ofstream(folder + "/notes.txt") << "keep me unless ordered";
    return e;
  }
  // Revokes e's computer with a cleanup order; gives the order's id.
  std::string order(const Engine& e) {
    auto o = purges()->RequestPurge(ctx_, e.machineID, Now());
    EXPECT_TRUE(o) << o.error().message();
    return o ? o->ID : "";
  }
  index::PurgeOrder serverOrder(const Engine& e) {
    return MUST(purges()->PurgeByMachine(ctx_, e.machineID));
  }
  // The room's store seen through its purge interface.
  index::PurgeStore* purges() { return room_->store().As<index::PurgeStore>(); }
  std::string receipt(const Engine& e, const std::string& id) {
    // Receipts are named purge-result-<order id>.json in the state directory.
    return ReadFile(e.state + "/purge-result-" + id + ".json");
  }
  static std::pair<std::string, std::string> shown(const Engine& e) {
    return {e.lastState, e.lastMsg};
  }

  TempDir tmp_;
  std::string root_;
  std::unique_ptr<TestRoom> room_;
  TestEnv env_;
  // A fresh directory per table case, kept as a member so it outlives the case's room and engine.
  std::unique_ptr<TempDir> tmp_case_;
  // Filled by the table cases' arrange functions, which reach the fixture through a reference.
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> debug_;  // the debug lines of the cleanup
  Context ctx_ = Context::Background();
};

TEST_F(PurgeTest, BindingIsWrittenOnceAndRefusesAnotherIdentity) {
  auto e = approved(root_ + "/share", root_ + "/state");
  const std::string text = ReadFile(e->bindingPath());
  // resolved equals folder because root_ is already resolved.
  EXPECT_EQ(text, R"({"server":")" + room_->URL() + R"(","machine_id":")" + e->machineID +
                      R"(","folder":")" + root_ + R"(/share","resolved":")" + root_ +
                      R"(/share"})");
  struct stat st;
  ASSERT_EQ(::stat(e->bindingPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(e->bindPurgeFolder());  // the same identity again

  const std::string differs = "folder binding differs from the approved computer";
  // A changed server or computer ID is refused; an empty ID binds nothing and leaves the file as
  // it was.
  e->server = "http://elsewhere.example";
  EXPECT_EQ(e->bindPurgeFolder().error().message(), differs);
  e->server = room_->URL();
  e->machineID = std::string(32, 'f');
  EXPECT_EQ(e->bindPurgeFolder().error().message(), differs);
  e->machineID.clear();
  EXPECT_TRUE(e->bindPurgeFolder());  // no computer ID yet: nothing to bind
  EXPECT_EQ(ReadFile(e->bindingPath()), text);
}

TEST_F(PurgeTest, RevokedWithoutOrderNeverTouchesTheFolder) {
  auto e = approved(root_ + "/share", root_ + "/state");
  // Kick revokes without an order, so the GET answers 204 on each pass.
  ASSERT_TRUE(room_->store().Kick(ctx_, e->machineID, Now()));
  for (int pass = 0; pass < 2; ++pass) {
    e->pollPurge(ctx_);
    EXPECT_EQ(shown(*e), std::make_pair(std::string("revoked"),
                                        std::string("Access stopped. Contact the administrator.")));
  }
  EXPECT_EQ(ReadFile(root_ + "/share/notes.txt"), "keep me unless ordered");
}

TEST_F(PurgeTest, OrderIsCarriedOutAndReported) {
  auto e = approved(root_ + "/share", root_ + "/state");
  fs::create_directories(root_ + "/share/deep/er");
  std::ofstream(root_ + "/share/deep/er/x.bin") << "x";
  std::vector<std::string> states;
  e->outLine = [&](std::string_view l) { states.emplace_back(l); };
  // The order is created after the folder and its nested tree exist; one pass confirms the start,
  // checks, removes, saves the receipt and reports it.
  const std::string id = order(*e);

  e->pollPurge(ctx_);
  EXPECT_FALSE(fs::exists(root_ + "/share"));
  EXPECT_EQ(receipt(*e, id), R"({"status":"done"})");
  struct stat st;
  ASSERT_EQ(::stat((e->state + "/purge-result-" + id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(serverOrder(*e).Status, "done");
  EXPECT_EQ(states, (std::vector<std::string>{
                        "status purging - Checking and removing the local Kelbrin folder...",
                        "status purged - Local Kelbrin folder was removed. Access remains "
                        "stopped."}));

  // Later passes only read the server's verdict; a restart leaves the
  // folder removed.
  e->pollPurge(ctx_);
  EXPECT_EQ(e->lastState, "purged");
  // The second pass sets the same status again; the count shows that it adds no line.
  EXPECT_EQ(states.size(), 2u);
  // Starting again from the same configuration does not bring the removed folder back.
  ASSERT_TRUE(newEngine(*platform::Env::Default(), e->cfg));
  EXPECT_FALSE(fs::exists(root_ + "/share"));
}

TEST_F(PurgeTest, FolderAlreadyGoneIsReportedMissing) {
  auto e = approved(root_ + "/share", root_ + "/state");
  // With the folder gone, RealPath in safePurgeFolder fails with not-found and Lstat agrees, so
  // the receipt says "missing".
  fs::remove_all(root_ + "/share");
  const std::string id = order(*e);
  e->pollPurge(ctx_);
  EXPECT_EQ(receipt(*e, id), R"({"status":"missing"})");
  EXPECT_EQ(serverOrder(*e).Status, "missing");
  EXPECT_EQ(shown(*e),
            std::make_pair(std::string("purged"),
                           std::string("Local Kelbrin folder was already absent. Access remains "
                                       "stopped.")));
}

// Each case is refused by safePurgeFolder before anything is removed. The receipt and the server
// record "folder_validation_failed", and the debug line carries the refusal's own message.
TEST_F(PurgeTest, UnsafeFoldersAreRefusedAndReported) {
  struct Case {
    const char* name;
    // Arranges the engine's situation; gives the folder that must survive.
    std::function<std::string(PurgeTest&)> arrange;
    std::string why;
  } cases[] = {
      {"home folder",
       [](PurgeTest& t) {
         t.env_.home = t.root_ + "/home";
         // The shared folder is the home folder itself.
         t.engine_ = t.approved(t.root_ + "/home", t.root_ + "/home-state");
         return t.root_ + "/home";
       },
       "home folder is not a shared folder"},
      {"parent of the home folder",
       [](PurgeTest& t) {
         t.env_.home = t.root_ + "/users/me";
         // The shared folder is the parent of the home folder.
         t.engine_ = t.approved(t.root_ + "/users", t.root_ + "/users-state");
         return t.root_ + "/users";
       },
       "home folder is not a shared folder"},
      {"state inside the folder",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/share", t.root_ + "/share/.state");
         return t.root_ + "/share";
       },
       "unsafe folder or state location"},
      {"folder inside the state",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/state/share", t.root_ + "/state");
         return t.root_ + "/state/share";
       },
       "unsafe folder or state location"},
      {"folder reached through a link",
       [](PurgeTest& t) {
         fs::create_directories(t.root_ + "/real");
         // The binding is written with folder /via/share and resolved /real/share, so the fresh
         // RealPath differs from the configured folder.
         fs::create_directory_symlink(t.root_ + "/real", t.root_ + "/via");
         t.engine_ = t.approved(t.root_ + "/via/share", t.root_ + "/state");
         return t.root_ + "/real/share";
       },
       "folder path changed or contains a symbolic link"},
      {"link inside the folder",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/share", t.root_ + "/state");
         fs::create_directories(t.root_ + "/outside");
         std::ofstream(t.root_ + "/outside/precious") << "p";
         fs::create_directories(t.root_ + "/share/sub");
         // The link is made after binding; plainTree finds it two levels down, and the directory
         // it points to must survive.
         fs::create_directory_symlink(t.root_ + "/outside", t.root_ + "/share/sub/link");
         return t.root_ + "/outside";
       },
       "shared folder contains a symbolic link"},
      {"special file inside the folder",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/share", t.root_ + "/state");
         // A FIFO is listed as neither file, directory nor link, so plainTree reports a special
         // file.
         EXPECT_EQ(::mkfifo((t.root_ + "/share/pipe").c_str(), 0600), 0);
         return t.root_ + "/share";
       },
       "shared folder contains a special file"},
      {"binding of another folder",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/share", t.root_ + "/state");
         std::string b = ReadFile(t.engine_->bindingPath());
         // Replaces the folder value's tail "/share", found just before the resolved key, with
         // "/other", so only the folder field stops matching.
         b.replace(b.find("/share\",\"resolved"), 6, "/other");
         std::ofstream(t.engine_->bindingPath(), std::ios::trunc) << b;
         return t.root_ + "/share";
       },
       "approved folder binding does not match"},
      {"binding lost",
       [](PurgeTest& t) {
         t.engine_ = t.approved(t.root_ + "/share", t.root_ + "/state");
         // Without the binding file, the read fails before any other test.
         fs::remove(t.engine_->bindingPath());
         return t.root_ + "/share";
       },
       "approved folder binding is unavailable"},
  };
  // Each case gets a fresh directory and room, with no home and no debug lines left from the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room and directory per case.
    tmp_case_ = std::make_unique<TempDir>();
    root_ = *platform::Env::Default()->RealPath(tmp_case_->path());
    room_ = std::make_unique<TestRoom>(root_ + "/room");
    env_.home.clear();
    debug_.clear();
    const std::string survivor = c.arrange(*this);
    Engine& e = *engine_;
    const std::string id = order(e);
    e.pollPurge(ctx_);
    EXPECT_EQ(receipt(e, id), R"({"status":"failed","reason":"folder_validation_failed"})");
    // The message spaces the reason, since this pass sent the receipt itself.
    EXPECT_EQ(shown(e), std::make_pair(std::string("purge_failed"),
                                       std::string("Local cleanup failed: folder validation "
                                                   "failed")));
    EXPECT_EQ(debug_, std::vector<std::string>{"debug purge validation: " + c.why});
    EXPECT_TRUE(fs::exists(survivor));
    EXPECT_EQ(serverOrder(e).Reason, "folder_validation_failed");
    // The server's verdict on later passes shows the reason as reported.
    e.pollPurge(ctx_);
    EXPECT_EQ(e.lastMsg, "Local cleanup failed: folder_validation_failed");
    // The engine is released before the room it talks to.
    engine_.reset();
    room_.reset();
  }
}

TEST_F(PurgeTest, FailedRemovalIsReported) {
  auto e = approved(root_ + "/share", root_ + "/state");
  const std::string id = order(*e);
  // Set after binding and ordering, so only the removal fails.
  env_.fail_remove = true;
  e->pollPurge(ctx_);
  EXPECT_EQ(receipt(*e, id), R"({"status":"failed","reason":"folder_removal_failed"})");
  EXPECT_EQ(shown(*e), std::make_pair(std::string("purge_failed"),
                                      std::string("Local cleanup failed: folder removal failed")));
  ASSERT_EQ(debug_.size(), 1u);
  // The debug line carries the wrapped OS error, starting with the failing call's name.
  EXPECT_TRUE(debug_[0].starts_with("debug purge removal: unlinkat ")) << debug_[0];
  EXPECT_EQ(serverOrder(*e).Status, "failed");
}

TEST_F(PurgeTest, AnItemVanishingDuringTheChecksIsNotAMissingFolder) {
  auto e = approved(root_ + "/share", root_ + "/state");
  fs::create_directories(root_ + "/share/sub");
  // The subdirectory exists when listed but fails on open. Lstat of the folder still succeeds, so
  // this is a validation failure, not "missing".
  env_.vanished = root_ + "/share/sub";
  const std::string id = order(*e);
  e->pollPurge(ctx_);
  EXPECT_EQ(receipt(*e, id), R"({"status":"failed","reason":"folder_validation_failed"})");
  EXPECT_EQ(debug_, std::vector<std::string>{"debug purge validation: open " + root_ +
                                             "/share/sub: No such file or directory"});
  EXPECT_TRUE(fs::exists(root_ + "/share/notes.txt"));
}

TEST_F(PurgeTest, RootOfTheFileSystemIsNeverAFolderToRemove) {
  auto e = approved(root_ + "/share", root_ + "/state");
  // A binding that agrees, so that only the location test can refuse.
  e->folder = "/";
  // The binding agrees with folder "/" in every field.
  const std::string b = R"({"server":")" + e->server + R"(","machine_id":")" + e->machineID +
                        R"(","folder":"/","resolved":"/"})";
  std::ofstream(e->bindingPath(), std::ios::trunc) << b;
  EXPECT_EQ(e->safePurgeFolder(e->machineID).error().message(), "unsafe folder or state location");
  // The ID test comes first: an empty or foreign ID is refused before the binding or location is
  // looked at.
  EXPECT_EQ(e->safePurgeFolder("").error().message(), "computer ID mismatch");
  EXPECT_EQ(e->safePurgeFolder("abc").error().message(), "computer ID mismatch");
}

TEST_F(PurgeTest, ReceiptIsSentWhenTheNetworkReturnsWithoutTouchingTheFolderAgain) {
  auto e = approved(root_ + "/share", root_ + "/state");
  const std::string id = order(*e);
  // The network goes away right after the folder was removed.
  env_.after_remove = [this] { room_.reset(); };
  e->pollPurge(ctx_);
  env_.after_remove = nullptr;
  EXPECT_FALSE(fs::exists(root_ + "/share"));
  EXPECT_EQ(receipt(*e, id), R"({"status":"done"})");
  EXPECT_EQ(shown(*e),
            std::make_pair(std::string("purging"),
                           std::string("Local cleanup finished. Waiting to send receipt to "
                                       "server...")));
  e->pollPurge(ctx_);
  // With the server gone, the GET fails and the status falls back to revoked with the transport
  // error.
  EXPECT_EQ(e->lastState, "revoked");
  EXPECT_TRUE(
      e->lastMsg.starts_with("Access stopped. Could not check for a local cleanup order: "));

  // The room comes back (on a new port); a folder that appeared meanwhile
  // is not removed again: the saved receipt is only sent.
  room_ = std::make_unique<TestRoom>(root_ + "/room");
  e->server = room_->URL();
  fs::create_directories(root_ + "/share");
  std::ofstream(root_ + "/share/new.txt") << "n";
  // The saved receipt is found, so the folder step is skipped and only complete is sent; new.txt
  // survives.
  e->pollPurge(ctx_);
  EXPECT_EQ(shown(*e),
            std::make_pair(std::string("purged"),
                           std::string("Local Kelbrin folder was removed. Access remains "
                                       "stopped.")));
  EXPECT_EQ(serverOrder(*e).Status, "done");
  EXPECT_TRUE(fs::exists(root_ + "/share/new.txt"));
}

TEST_F(PurgeTest, OrderForAnotherComputerIsNeverCarriedOut) {
  auto e = approved(root_ + "/share", root_ + "/state");
  order(*e);
  const std::string real_id = e->machineID;
  // The order's machine_id no longer matches, so nothing is started or removed.
  e->machineID = std::string(32, 'a');  // this computer believes it is someone else
  e->pollPurge(ctx_);
  EXPECT_EQ(shown(*e), std::make_pair(std::string("purge_failed"),
                                      std::string("Cleanup order did not match this computer.")));
  e->machineID = real_id;
  // No start was sent, so the server still holds the order as pending.
  EXPECT_EQ(serverOrder(*e).Status, "pending");
  EXPECT_TRUE(fs::exists(root_ + "/share/notes.txt"));
}

// Answers a real server never gives: a scripted stand-in.
TEST(PurgeAnswers, OddOrdersAreRefusedWithoutTouchingTheFolder) {
  struct Case {
    int code;
    std::string body;
    std::string state, message;
  } cases[] = {
      {500, "", "revoked", "Access stopped. Cleanup check returned HTTP 500."},
      {200, "not json", "purge_failed", "Cleanup order did not match this computer."},
      {200, R"({"id":"../../../x/0123456789abcdef0123","machine_id":"m1","status":"pending"})",
       "purge_failed", "Cleanup order did not match this computer."},
      {200, R"({"id":"0123456789abcdef0123456789abcdeg","machine_id":"m1","status":"pending"})",
       "purge_failed", "Cleanup order did not match this computer."},
      {200, R"({"id":"0123456789abcdef0123456789abcdef","machine_id":"m1","status":"paused"})",
       "purge_failed", "Unknown cleanup order state."},
      {200,
       R"({"id":"0123456789abcdef0123456789abcdef","machine_id":"m1","status":"failed",)"
       R"("reason":"folder_removal_failed"})",
       "purge_failed", "Local cleanup failed: folder_removal_failed"},
  };
  TempDir tmp;
  int code = 0;
  std::string body;
  http::testing::TestServer srv([&](http::ResponseWriter& w, http::Request& r) {
    (void)http::Discard(r.Body());
    w.WriteHeader(r.Method() == "GET" ? code : 500);
    (void)w.Write(body);
  });
  // No approval is involved: machineID is set to match the scripted bodies.
  config::Client cfg{.Server = srv.URL(""),
                     .Folder = tmp.path() + "/share",
                     .Person = "Ada",
                     .Computer = "pc",
                     .State = tmp.path() + "/state"};
  auto e = MUST(newEngine(*platform::Env::Default(), cfg));
  e->outLine = [](std::string_view) {};
  e->machineID = "m1";
  std::ofstream(tmp.path() + "/share/a.txt") << "a";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    code = c.code;
    body = c.body;
    e->pollPurge(Context::Background());
    EXPECT_EQ(e->lastState, c.state);
    EXPECT_EQ(e->lastMsg, c.message);
  }
  EXPECT_EQ(testutil::ReadFile(tmp.path() + "/share/a.txt"), "a");
  // No case gets as far as saving a receipt.
  for (const auto& f : fs::directory_iterator(tmp.path() + "/state")) {
    EXPECT_FALSE(f.path().filename().string().starts_with("purge-result-")) << f.path();
  }
}

}  // namespace
}  // namespace kelbrin::client
