// A server process killed at each step of an upload completion leaves a
// data directory that the repair at the next start brings back in step:
// the shared tree holds exactly what the index describes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "http/testing.h"
#include "index/errors.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/killing_env.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

using json = nlohmann::json;

using testutil::Fault;
using testutil::KillingEnv;

// One kill point per test case. The name becomes the test's name suffix through the lambda at the
// end of the instantiation.
struct Step {
  const char* name;
  Fault fault;
  bool replace;        // the path held content before the upload
  bool new_committed;  // the repaired room holds the new content
};

// A server process on data that kills itself at fault; gives its pid and
// address.
std::pair<pid_t, std::string> startServer(const std::string& data, const config::Server& cfg,
                                          const Fault& fault) {
  // The pipe carries the child's listening address back to the parent. Port 0 lets the system pick
  // a free port.
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return {-1, ""};
  // Forking means the kill ends only the child. The test process survives and can reopen the data
  // directory for the repair.
  pid_t pid = fork();
  if (pid < 0) return {-1, ""};
  // The child ends only through _exit, using codes 2 to 5 for start-up failures. These are told
  // apart from the expected SIGKILL, and no test-framework exit handlers run in the child.
  if (pid == 0) {
    // The server process: no return into the test framework.
    close(port_pipe[0]);
    // The store and the mounted handlers share this environment, so the fault can fire in the
    // index or in the server's own file work.
    KillingEnv env(fault);
    auto store = index::Open(data, index::OpenOptions{.env = &env});
    if (!store) _exit(2);
    http::Router router;
    if (!Mount(&router, Deps{.Store = store->get(), .Config = cfg, .Now = nullptr, .Env = &env})) {
      _exit(5);
    }
    auto server = http::Server::Listen("127.0.0.1:0", router.AsHandler());
    if (!server) _exit(3);
    std::string address = (*server)->Address() + "\n";
    // The address is written only after Listen succeeded, so once the parent reads it the server
    // already accepts connections.
    if (write(port_pipe[1], address.data(), address.size()) < 0) _exit(4);
    close(port_pipe[1]);
    (void)(*server)->Serve();
    _exit(0);
  }
  // Closing the parent's write end lets read return 0 when the child dies before writing, instead
  // of waiting forever.
  close(port_pipe[1]);
  char buf[64] = {};
  ssize_t n = read(port_pipe[0], buf, sizeof buf - 1);
  close(port_pipe[0]);
  // The pid is still returned so the caller can tell a failed start from a failed fork.
  if (n <= 0) return {pid, ""};
  return {pid, "http://" + std::string(buf, strcspn(buf, "\n"))};
}

// A request with token to the server at base: the status (0 when no answer
// came) and the body.
std::pair<int, std::string> call(const std::string& base, const std::string& token,
                                 std::string method, const std::string& path, std::string body,
                                 const std::vector<std::pair<std::string, std::string>>& h) {
  // One client, made on the first call, serves every request, including those from the group
  // test's threads.
  static auto client = *http::Client::New();
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = base + path;
  req.header.Set("Authorization", "Bearer " + token);
  for (auto& [k, v] : h) req.header.Set(k, v);
  http::SetBody(req, std::move(body));
  auto resp = client.Do(Context::Background(), std::move(req));
  // A transport failure, such as the server being killed mid-request, is reported as status 0. The
  // tests expect this for the request that reaches the fault.
  if (!resp) return {0, ""};
  std::string out;
  (void)resp->Copy([&](std::string_view d) -> Result<void> {
    out.append(d);
    return Ok();
  });
  return {resp->Status(), out};
}

// Enrols token as an active computer of a fresh store at data.
void enrol(const std::string& data, const std::string& token) {
  // The store is opened directly, before any server runs, and closed again so the server process
  // can open it. Joining and then approving makes the token's computer active, which authSync
  // requires.
  auto store = std::move(*index::Open(data));
  auto m = store->Join(Context::Background(), "Anna", "PC", index::HashSecret(token), std::nullopt,
                       Now());
  ASSERT_TRUE(m);
  ASSERT_TRUE(store->Approve(Context::Background(), m->ID, Now()));
  ASSERT_TRUE(store->Close());
}

// Expects nothing of an installation left in tmp after a repair.
void expectNoLeftovers(const std::string& data) {
  // Entries named aside- or install- are the temporary names the steps below kill around; repair
  // must leave none of them.
  for (const auto& item : std::filesystem::directory_iterator(data + "/tmp")) {
    std::string name = item.path().filename();
    EXPECT_FALSE(name.starts_with("aside-") || name.starts_with("install-")) << name;
  }
}

class CrashTest : public ::testing::TestWithParam<Step> {};

TEST_P(CrashTest, RepairBringsTreeAndIndexInStep) {
  const Step& step = GetParam();
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string token = "crash-test-token-0001";
  const std::string old_hash = protocol::HashBytes("old content");
  config::Server cfg{.Listen = "127.0.0.1:0",
                     .Data = data,
                     .AdminPasswordFile = dir.Join("pw"),
                     .DiskCeilingBytes = 1 << 20};
  enrol(data, token);
  // The replace case seeds both the tree and the index, so the upload replaces a committed file.
  if (step.replace) {
    auto store = std::move(*index::Open(data));
    std::filesystem::create_directories(data + "/files/d");
    FILE* f = fopen((data + "/files/d/doc.txt").c_str(), "w");
    fputs("old content", f);
    fclose(f);
    // 11 is the byte length of "old content".
    ASSERT_TRUE(store->CommitFile(Context::Background(), "d/doc.txt", old_hash, 11, "Anna", "",
                                  false, Now()));
    ASSERT_TRUE(store->Close());
  }
  auto [pid, base] = startServer(data, cfg, step.fault);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(base.empty());
  auto call = [&](std::string method, std::string path, std::string body,
                  std::vector<std::pair<std::string, std::string>> h) {
    return server::call(base, token, std::move(method), path, std::move(body), h);
  };
  const std::string content = "the new content";
  // A replacing upload names the old hash as its base; a new file sends an empty base.
  auto open = call("POST", "/api/v1/uploads",
                   json{{"path", "d/doc.txt"},
                        {"base_hash", step.replace ? old_hash : ""},
                        {"size", content.size()},
                        {"sha256", protocol::HashBytes(content)}}
                       .dump(),
                   {});
  ASSERT_EQ(open.first, 201) << open.second;
  std::string id = json::parse(open.second)["id"];
  // A single PUT at offset 0 carries the whole content, so the completion is the only step left.
  ASSERT_EQ(call("PUT", "/api/v1/uploads/" + id, content, {{"X-Kelbrin-Offset", "0"}}).first, 204);
  auto done = call("POST", "/api/v1/uploads/" + id + "/complete", "", {});
  // The fault fires inside the completion, so the client gets no answer.
  EXPECT_EQ(done.first, 0) << "the completion should not have answered";
  // An empty result means the child never exited, that is, the fault was never reached.
  auto status = testutil::WaitChild(pid);
  ASSERT_TRUE(status) << "the process never reached its fault";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;

  // The store is reopened in the test process only after the child is dead, just as a restarted
  // server would open it.
  auto store = std::move(*index::Open(data));
  ASSERT_TRUE(RepairInterrupted(Context::Background(), Deps{.Store = store.get(), .Config = cfg}));
  auto entry = store->Lookup(Context::Background(), "d/doc.txt");
  // For example, NewBeforeCommit has new_committed and replace both false, so expect is empty and
  // the path must be absent or deleted. ReplaceBeforeInstall expects "old content".
  std::string expect = step.new_committed ? content : (step.replace ? "old content" : "");
  if (expect.empty()) {
    EXPECT_TRUE(!entry || entry->Deleted);
    EXPECT_FALSE(std::filesystem::exists(data + "/files/d/doc.txt"));
  } else {
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->SHA256, protocol::HashBytes(expect));
    EXPECT_EQ(testutil::ReadFile(data + "/files/d/doc.txt"), expect);
  }
  // Whatever the step, repair removes the upload record itself.
  EXPECT_TRUE(Is(store->GetUpload(Context::Background(), id).error(), index::ErrNotFound));
  expectNoLeftovers(data);
  // A second repair finds nothing left to do.
  EXPECT_TRUE(RepairInterrupted(Context::Background(), Deps{.Store = store.get(), .Config = cfg}));
}

// Uploads that arrive together are installed as a group: a kill between
// the moves of a group and its commit leaves each path with the content its
// index entry names, and every upload that was answered is there.
TEST(GroupCrashTest, KillInTheMiddleOfAGroupKeepsEveryAnsweredUpload) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string token = "crash-test-token-0002";
  config::Server cfg{.Listen = "127.0.0.1:0",
                     .Data = data,
                     .AdminPasswordFile = dir.Join("pw"),
                     .DiskCeilingBytes = 1 << 20};
  enrol(data, token);
  // Even-numbered paths get old content and odd ones stay new, so the group mixes replacements and
  // new files.
  constexpr int kFiles = 12;
  {
    // Every other path holds content already.
    auto store = std::move(*index::Open(data));
    std::filesystem::create_directories(data + "/files/g");
    for (int i = 0; i < kFiles; i += 2) {
      const std::string old = "old " + std::to_string(i);
      FILE* f = fopen((data + "/files/g/f" + std::to_string(i)).c_str(), "w");
      fputs(old.c_str(), f);
      fclose(f);
      ASSERT_TRUE(store->CommitFile(Context::Background(), "g/f" + std::to_string(i),
                                    protocol::HashBytes(old), static_cast<int64_t>(old.size()),
                                    "Anna", "", false, Now()));
    }
    ASSERT_TRUE(store->Close());
  }
  // The kill comes after the eighth content is moved into the tree.
  auto [pid, base] = startServer(data, cfg, Fault{Fault::Op::kRename, ".part ", true, 8});
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(base.empty());
  // Each thread writes only its own index, so the vector needs no lock. The joins below happen
  // before any read.
  std::vector<int> status(kFiles);
  std::vector<std::thread> threads;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      const std::string rel = "g/f" + std::to_string(i);
      const std::string content = "new " + std::to_string(i);
      // Even paths send their old hash as base; odd paths send an empty base.
      const std::string old = i % 2 == 0 ? protocol::HashBytes("old " + std::to_string(i)) : "";
      status[i] =
          call(base, token, "PUT", "/api/v1/whole?path=" + rel, content,
               {{"X-Kelbrin-SHA256", protocol::HashBytes(content)}, {"X-Kelbrin-Base", old}})
              .first;
    });
  }
  for (auto& t : threads) t.join();
  auto wait_status = testutil::WaitChild(pid);
  ASSERT_TRUE(wait_status) << "the process never reached its fault";
  ASSERT_TRUE(WIFSIGNALED(*wait_status) && WTERMSIG(*wait_status) == SIGKILL) << *wait_status;

  auto store = std::move(*index::Open(data));
  ASSERT_TRUE(RepairInterrupted(Context::Background(), Deps{.Store = store.get(), .Config = cfg}));
  int answered = 0;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const std::string rel = "g/f" + std::to_string(i);
    const std::string now = "new " + std::to_string(i);
    auto entry = store->Lookup(Context::Background(), rel);
    // A 200 means the server reported the upload committed, so repair must keep it.
    if (status[i] == 200) {
      ++answered;
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->SHA256, protocol::HashBytes(now)) << "answered, so committed";
    } else {
      EXPECT_EQ(status[i], 0) << "only the kill keeps an answer back";
    }
    // Answered or not, each path's file must match its index entry, and a missing or deleted entry
    // must have no file.
    if (entry && !entry->Deleted) {
      const std::string held = testutil::ReadFile(data + "/files/" + rel);
      EXPECT_EQ(protocol::HashBytes(held), entry->SHA256) << held;
    } else {
      EXPECT_FALSE(std::filesystem::exists(data + "/files/" + rel));
    }
  }
  // At least one upload must be unanswered, showing that the kill fell inside the group rather
  // than after it.
  EXPECT_LT(answered, kFiles) << "the server was not caught in the middle";
  // No upload record survives the repair.
  EXPECT_TRUE(store->ListUploads(Context::Background())->empty());
  expectNoLeftovers(data);
}

using Op = Fault::Op;
// Each step pairs an operation with a path fragment. A true flag is used for a kill after that
// operation (BeforeCommit after the .part rename) and false for a kill before it. The count of 2
// picks the second matching removal of an aside name.
INSTANTIATE_TEST_SUITE_P(
    Steps, CrashTest,
    ::testing::Values(
        // Marked, nothing moved yet: whatever the target holds stays.
        Step{"ReplaceAfterMarker", {Op::kCreate, "/install-", true}, true, false},
        Step{"NewAfterMarker", {Op::kCreate, "/install-", true}, false, false},
        Step{"ReplaceBeforeLeftoverRemoved", {Op::kRemoveAll, "/aside-", false}, true, false},
        Step{"ReplaceBeforeAside", {Op::kRename, "/aside-", false}, true, false},
        Step{"ReplaceBeforeInstall", {Op::kRename, ".part ", false}, true, false},
        Step{"ReplaceBeforeCommit", {Op::kRename, ".part ", true}, true, false},
        Step{"ReplaceBeforeAsideRemoved", {Op::kRemoveAll, "/aside-", false, 2}, true, true},
        Step{"ReplaceBeforeMarkerRemoved", {Op::kRemove, "/install-", false}, true, true},
        Step{"NewBeforeInstall", {Op::kRename, ".part ", false}, false, false},
        Step{"NewBeforeCommit", {Op::kRename, ".part ", true}, false, false},
        Step{"NewBeforeMarkerRemoved", {Op::kRemove, "/install-", false}, false, true}),
    [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbrin::server
