// Online backups taken by the running server and their restore.
#include "server/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.h"
#include "http/testing.h"
#include "index/store.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testutil::ReadFile;

// A file system without hard links, as between two file systems.
class NoLinks : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Fails with EXDEV, the error a hard link across two file systems gives, so every link the
  // backup or restore tries falls back to copying.
  Result<void> Link(const std::string& from, const std::string&) override {
    return platform::OsError("link", from, EXDEV);
  }
  // Fails with EXDEV as well, so PlaceBackup cannot rename the staged folder and must copy it and
  // then remove the staged one.
  Result<void> RenameNoReplace(const std::string& from, const std::string&) override {
    return platform::OsError("rename", from, EXDEV);
  }
};

// Links that take a while, so that the room changes while a backup links
// its tree.
class SlowLinks : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Each link sleeps 2 ms. With 30 still files plus the writer's files, the linking phase lasts
  // long enough for the writer thread to commit while a backup is being taken.
  Result<void> Link(const std::string& from, const std::string& to) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return EnvWrapper::Link(from, to);
  }
};

// One HTTP reply. When the request itself failed, status stays 0 and body stays empty.
struct Answer {
  int status = 0;
  std::string body;
  // Parses without throwing: a body that is not JSON gives a discarded value, so the test fails on
  // a comparison instead of an exception.
  json JSON() const { return json::parse(body, nullptr, false); }
};

// Gives 0 when stat fails. Equal non-zero inodes on one device mean two hard links to the same
// file.
uint64_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Regular files below root by relative path, with the hash of their content.
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  // Walks every level below root but keeps only regular files, so empty directories are left out
  // of the map.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // Keys are relative to root, so trees under different roots compare directly. Values use the
      // same hash as the index's SHA256, so the map can be compared with liveIndex.
      out[fs::relative(e.path(), root).string()] = protocol::HashBytes(ReadFile(e.path()));
    }
  }
  return out;
}

// The live entries of the index in the data directory data, by path.
std::map<std::string, std::string> liveIndex(const std::string& data) {
  std::map<std::string, std::string> out;
  // Opens the store straight from a folder, which works on a staged backup as well as on the data
  // directory, since both hold index.db.
  auto store = index::Open(data);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  // Listing since generation 0 gives every entry, deleted ones included; those are skipped below.
  auto entries = (*store)->ListSince(Context::Background(), 0);
  EXPECT_TRUE(entries) << entries.error().message();
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.Deleted) out[e.Path] = e.SHA256;
  }
  return out;
}

// A room server on a fresh data directory, reached over real HTTP, with
// one computer enrolled.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing newline checks that AdminPassword drops trailing white space.
    dir_.WriteFile("admin-password", "the admin's secret\n");
    start();
    auto joined = call("POST", "/api/v1/join",
                       json{{"person", "Anna"}, {"computer", "Laptop"}, {"token", token_}}.dump());
    ASSERT_EQ(joined.status, 200) << joined.body;
    // Approving the joined computer lets token_ authorize the upload, delete and changes calls
    // that follow.
    ASSERT_TRUE(store_->Approve(ctx_, std::string(joined.JSON()["machine_id"]), Now()));
  }

  config::Server config() const {
    // Port 0 lets the system choose a free port. The disk ceiling is 1 GiB.
    return config::Server{.Listen = "127.0.0.1:0",
                          .Data = data_,
                          .AdminPasswordFile = dir_.Join("admin-password"),
                          .DiskCeilingBytes = int64_t{1} << 30};
  }
  // Built fresh on each call from the current store_ and env_, so a test that swaps env_ must stop
  // and start again for the server to use it.
  Deps deps() { return Deps{.Store = store_.get(), .Config = config(), .Env = env_}; }
  void start() {
    store_ = MUST(index::Open(data_));
    // Runs before the routes are mounted. The last test expects a restart through here to clear
    // backups left in tmp.
    ASSERT_TRUE(RepairInterrupted(ctx_, deps()));
    router_ = std::make_unique<http::Router>();
    ASSERT_TRUE(Mount(router_.get(), deps()));
    server_ = std::make_unique<http::testing::TestServer>(router_->AsHandler());
  }
  void stop() {
    // The HTTP server goes first so no request reaches the router or store while they are torn
    // down. The store is closed last, since Restore needs the server stopped.
    server_.reset();
    router_.reset();
    ASSERT_TRUE(store_->Close());
    store_.reset();
  }

  Answer call(std::string method, std::string path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // One client is shared by every call in the process.
    static auto client = *http::Client::New();
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = server_->URL(path);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    // GET requests carry no body.
    if (req.method != "GET") http::SetBody(req, std::move(body));
    auto resp = client.Do(ctx_, std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return {};
    Answer a{resp->Status(), ""};
    (void)resp->Copy([&](std::string_view d) -> Result<void> {
      a.body.append(d);
      return Ok();
    });
    return a;
  }
  // MUST stops the test if the store does not offer BackupStore.
  std::string epoch() { return MUST(store_->As<index::BackupStore>()->Epoch(ctx_)); }

  // Opens an upload of data at path; gives its address below the server.
  std::string open(const std::string& path, const std::string& data) {
    // The base is the live entry's hash, or empty for a new or deleted path, so the upload
    // replaces whatever the path holds.
    const std::string base = current(path);
    auto a = call("POST", "/api/v1/uploads",
                  json{{"path", path},
                       {"base_hash", base},
                       {"size", data.size()},
                       {"sha256", protocol::HashBytes(data)}}
                      .dump(),
                  {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(a.status, 201) << a.body;
    // The upload's id from the 201 reply forms its address.
    return "/api/v1/uploads/" + std::string(a.JSON()["id"]);
  }
  // Uploads data to path in one chunk over whatever the path holds.
  void upload(const std::string& path, const std::string& data) {
    const std::string url = open(path, data);
    const std::vector<std::pair<std::string, std::string>> auth{
        {"Authorization", "Bearer " + token_}};
    // The whole content is sent as one chunk at offset 0. The complete call then commits it.
    auto put = call("PUT", url, data, {auth[0], {"X-Kelbrin-Offset", "0"}});
    ASSERT_EQ(put.status, 204) << put.body;
    auto done = call("POST", url + "/complete", "", auth);
    ASSERT_EQ(done.status, 200) << done.body;
  }
  void remove(const std::string& path) {
    auto a = call("DELETE", "/api/v1/files?path=" + path, "",
                  {{"Authorization", "Bearer " + token_}, {"X-Kelbrin-Base", current(path)}});
    ASSERT_EQ(a.status, 204) << a.body;
  }
  std::string current(const std::string& path) {
    auto e = store_->Lookup(ctx_, path);
    // A missing or deleted entry gives "", which callers read as "nothing at this path".
    return e && !e->Deleted ? e->SHA256 : "";
  }

  Answer askForBackup(const std::string& password,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("POST", kBackupRoute, json{{"password", password}}.dump(), std::move(headers));
  }
  // A backup taken through the route and placed at out.
  BackupInfo backupTo(const std::string& out) {
    auto a = askForBackup("the admin's secret");
    EXPECT_EQ(a.status, 200) << a.body;
    auto info = DecodeBackupInfo(a.body);
    EXPECT_TRUE(info) << a.body;
    if (!info) return {};
    // The staged folder is tmp/ plus the Folder named in the reply.
    auto placed = PlaceBackup(*env_, data_ + "/tmp/" + info->Folder, out, *info);
    EXPECT_TRUE(placed) << placed.error().message();
    return *info;
  }

  const Context ctx_ = Context::Background();
  testutil::TempDir dir_;
  const std::string data_ = dir_.Join("data");
  platform::Env* env_ = platform::Env::Default();
  const std::string token_ = "token-of-anna-0001";
  std::unique_ptr<index::Store> store_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// A wrong or empty password gives 403. Any proxy header gives 404, as if the route did not exist,
// even when the password is right.
TEST_F(BackupTest, RouteAnswersOnlyThisMachineWithThePassword) {
  struct Case {
    const char* name;
    std::string password;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"the password", "the admin's secret", {}, 200},
      {"another password", "the admin's secre", {}, 403},
      {"no password", "", {}, 403},
      {"through a proxy", "the admin's secret", {{"X-Forwarded-For", "127.0.0.1"}}, 404},
      {"forwarded", "the admin's secret", {{"Forwarded", "for=127.0.0.1"}}, 404},
      {"through nginx", "the admin's secret", {{"X-Real-IP", "127.0.0.1"}}, 404},
      {"proxied protocol", "the admin's secret", {{"X-Forwarded-Proto", "https"}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = askForBackup(c.password, c.headers);
    EXPECT_EQ(a.status, c.want) << a.body;
    if (c.want == 200) {
      auto info = DecodeBackupInfo(a.body);
      ASSERT_TRUE(info) << a.body;
      EXPECT_TRUE(info->Folder.starts_with("backup-"));
      EXPECT_TRUE(fs::is_regular_file(data_ + "/tmp/" + info->Folder + "/index.db"));
      EXPECT_EQ(info->Epoch, epoch());
    }
  }
  // A body that is not JSON is refused with 400.
  EXPECT_EQ(call("POST", kBackupRoute, "not json").status, 400);
  // An empty password file opens nothing.
  dir_.WriteFile("admin-password", " \n");
  // A file holding only white space trims to an empty password, and an empty password never opens
  // the route.
  EXPECT_EQ(askForBackup("").status, 403);
}

TEST_F(BackupTest, EveryBackupMatchesItsIndexWhileCommitsGoOn) {
  for (int i = 0; i < 30; ++i) upload("still/" + std::to_string(i), "still " + std::to_string(i));
  SlowLinks slow(platform::Env::Default());
  Deps backups = deps();
  // Only TakeBackup gets SlowLinks; the server that answers the writer keeps the default Env.
  backups.Env = &slow;
  std::atomic<bool> done{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      // The writer cycles over 3 directories times 7 names, 21 paths in all. For example, i=9
      // gives dir0/f2, and i=4 gives dir1/f4, which is removed if it is live.
      const std::string path = "dir" + std::to_string(i % 3) + "/f" + std::to_string(i % 7);
      if (i % 5 == 4 && !current(path).empty()) {
        remove(path);
      } else {
        upload(path, "version " + std::to_string(i));
      }
      ++commits;
    }
  });
  // The destructor stops and joins the writer even when an ASSERT returns early; a std::thread
  // still joinable at destruction would terminate the process.
  struct Join {
    std::atomic<bool>& done;
    std::thread& writer;
    ~Join() {
      done = true;
      writer.join();
    }
  } join{done, writer};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // The loop at the end of the round waits for 3 commits past this count, so each round backs up
    // a room that has changed.
    const int before = commits;
    auto info = TakeBackup(ctx_, backups);
    ASSERT_TRUE(info) << info.error().message();
    const std::string staged = data_ + "/tmp/" + info->Folder;
    // The tree holds exactly what the index says, byte for byte.
    EXPECT_EQ(treeOf(staged + "/files"), liveIndex(staged));
    EXPECT_EQ(info->Files, static_cast<int64_t>(liveIndex(staged).size()));
    // Let the writer move on before the next round.
    while (commits < before + 3) std::this_thread::yield();
  }
}

TEST_F(BackupTest, RestoreBringsBackTheRoomAsItWasWithANewEpoch) {
  upload("a.txt", "a v1");
  upload("docs/b.txt", "b v1");
  dir_.WriteFile("data/identity.json", R"({"name":"Before"})");
  // The data directory is a file system of its own.
  dir_.WriteFile("data/lost+found/#1234", "found");
  const std::string before_epoch = epoch();
  const std::string out = dir_.Join("backups/one");
  const BackupInfo info = backupTo(out);
  EXPECT_EQ(info.Generation, 2);
  EXPECT_EQ(info.Files, 2);
  // The size is 8 bytes: "a v1" and "b v1" add 4 bytes each.
  EXPECT_EQ(info.Bytes, 8);
  EXPECT_FALSE(fs::exists(data_ + "/tmp/" + info.Folder)) << "moved out, not copied";
  // Same inode: the backup's file is a hard link to the room's file.
  EXPECT_EQ(inodeOf(out + "/files/a.txt"), inodeOf(data_ + "/files/a.txt")) << "linked";
  auto described = DecodeBackupInfo(ReadFile(out + "/backup.json"));
  ASSERT_TRUE(described);
  EXPECT_EQ(described->Generation, 2);
  EXPECT_EQ(described->Folder, "");
  EXPECT_EQ(ReadFile(out + "/identity.json"), R"({"name":"Before"})");
  EXPECT_FALSE(fs::exists(out + "/lost+found"));
  // Fails because out already exists.
  EXPECT_FALSE(PlaceBackup(*env_, data_ + "/tmp/" + info.Folder, out, info))
      << "an earlier backup is never replaced";
  const auto backed_up = treeOf(out);

  // The room goes on: a changed file, a new one, a deletion, an upload in
  // progress, another name.
  upload("a.txt", "a v2");
  upload("c.txt", "c v1");
  remove("docs/b.txt");
  const std::string unfinished = open("d.txt", "never finished");
  dir_.WriteFile("data/identity.json", R"({"name":"After"})");
  // The room replaced a.txt by rename, so the linked copy in the backup still holds "a v1".
  EXPECT_EQ(treeOf(out), backed_up) << "replacing files in the room leaves the backup as it was";
  stop();

  // The server is stopped above, as Restore requires.
  auto restored = Restore(ctx_, *env_, config(), out);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->Generation, 2);
  EXPECT_NE(restored->Epoch, before_epoch);
  EXPECT_EQ(treeOf(data_ + "/files"),
            (std::map<std::string, std::string>{{"a.txt", protocol::HashBytes("a v1")},
                                                {"docs/b.txt", protocol::HashBytes("b v1")}}));
  EXPECT_EQ(ReadFile(data_ + "/identity.json"), R"({"name":"Before"})");
  EXPECT_EQ(ReadFile(data_ + "/lost+found/#1234"), "found") << "left where it is";
  // The open upload of d.txt and any other tmp leftovers are gone.
  EXPECT_TRUE(fs::is_empty(data_ + "/tmp")) << "uploads in progress and leftovers are cleared";
  EXPECT_EQ(treeOf(out), backed_up) << "the backup stays as it was";

  start();
  EXPECT_EQ(*store_->Generation(ctx_), 2);
  EXPECT_EQ(epoch(), restored->Epoch);
  EXPECT_TRUE(store_->ListUploads(ctx_)->empty());
  // The unfinished upload's address no longer exists after the restore.
  EXPECT_EQ(call("PUT", unfinished, "x", {{"Authorization", "Bearer " + token_}}).status, 404);
  auto events = *store_->RecentEvents(ctx_, 1);
  ASSERT_EQ(events.size(), 1u);
  // The newest event is the one the restore wrote.
  EXPECT_EQ(events[0].Kind, "restore");
  auto feed = call("GET", "/api/v1/changes", "", {{"Authorization", "Bearer " + token_}});
  // Clients reading the changes feed see the new epoch.
  EXPECT_EQ(feed.JSON()["epoch"], restored->Epoch);

  // The restored room's files share their content with the backup, which
  // a later change in the room leaves alone as well.
  upload("a.txt", "a v3");
  // After the restore, the room's files are links into the backup; replacing a.txt by rename
  // leaves the backup's copy alone.
  EXPECT_EQ(treeOf(out), backed_up);
}

TEST_F(BackupTest, WithoutHardLinksEverythingIsCopied) {
  NoLinks no_links(platform::Env::Default());
  env_ = &no_links;
  // The restart makes the server and the Deps pick up the swapped env_.
  stop();
  start();
  upload("a.txt", "a v1");
  const std::string out = dir_.Join("elsewhere/one");
  backupTo(out);
  // Different inodes show the file was copied, not linked.
  EXPECT_NE(inodeOf(out + "/files/a.txt"), inodeOf(data_ + "/files/a.txt"));
  EXPECT_EQ(ReadFile(out + "/files/a.txt"), "a v1");
  EXPECT_TRUE(fs::is_empty(data_ + "/tmp")) << "the staged copy is removed";
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The placed folder is 0700 and its database 0600, even after copying.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((out + "/index.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  stop();
  // Restoring with NoLinks must copy the tree back instead of linking it.
  auto restored = Restore(ctx_, no_links, config(), out);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_NE(inodeOf(out + "/files/a.txt"), inodeOf(data_ + "/files/a.txt"));
  EXPECT_EQ(ReadFile(data_ + "/files/a.txt"), "a v1");
  start();
}

TEST_F(BackupTest, RestoreRefusesAFolderWithoutACompleteBackup) {
  // An empty index.db without backup.json is not a complete backup.
  dir_.WriteFile("half/index.db", "");
  stop();
  auto restored = Restore(ctx_, *env_, config(), dir_.Join("half"));
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message().find("holds no complete backup"), std::string::npos)
      << restored.error().message();
  start();
}

TEST_F(BackupTest, StartUpRemovesBackupsThatWereNeverMovedOut) {
  // The backup is staged but never placed, so it stays in tmp until the restart below.
  auto a = askForBackup("the admin's secret");
  ASSERT_EQ(a.status, 200) << a.body;
  stop();
  start();
  EXPECT_TRUE(fs::is_empty(data_ + "/tmp"));
}

}  // namespace
}  // namespace kelbrin::server
