// A server process killed at each step of an upload completion leaves a
// data directory that the repair at the next start brings back in step:
// the shared tree holds exactly what the index describes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

struct Step {
  const char* name;
  Fault fault;
  bool replace;        // the path held content before the upload
  bool new_committed;  // the repaired room holds the new content
};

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
  {
    auto store = std::move(*index::Open(data));
    auto m = store->Join(Context::Background(), "Anna", "PC", index::HashSecret(token),
                         std::nullopt, Now());
    ASSERT_TRUE(m);
    ASSERT_TRUE(store->Approve(Context::Background(), m->ID, Now()));
    if (step.replace) {
      std::filesystem::create_directories(data + "/files/d");
      FILE* f = fopen((data + "/files/d/doc.txt").c_str(), "w");
      fputs("old content", f);
      fclose(f);
      ASSERT_TRUE(store->CommitFile(Context::Background(), "d/doc.txt", old_hash, 11, "Anna", "",
                                    false, Now()));
    }
    ASSERT_TRUE(store->Close());
  }

  int port_pipe[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server process: no return into the test framework.
    close(port_pipe[0]);
    KillingEnv env(step.fault);
    auto store = index::Open(data, index::OpenOptions{.env = &env});
    if (!store) _exit(2);
    http::Router router;
    if (!Mount(&router, Deps{.Store = store->get(), .Config = cfg, .Now = nullptr, .Env = &env})) {
      _exit(5);
    }
    auto server = http::Server::Listen("127.0.0.1:0", router.AsHandler());
    if (!server) _exit(3);
    std::string address = (*server)->Address() + "\n";
    if (write(port_pipe[1], address.data(), address.size()) < 0) _exit(4);
    close(port_pipe[1]);
    (void)(*server)->Serve();
    _exit(0);
  }
  close(port_pipe[1]);
  char buf[64] = {};
  ASSERT_GT(read(port_pipe[0], buf, sizeof buf - 1), 0);
  close(port_pipe[0]);
  std::string base = "http://" + std::string(buf, strcspn(buf, "\n"));

  auto client = *http::Client::New();
  auto call =
      [&](std::string method, std::string path, std::string body,
          std::vector<std::pair<std::string, std::string>> h) -> std::pair<int, std::string> {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.header.Set("Authorization", "Bearer " + token);
    for (auto& [k, v] : h) req.header.Set(k, v);
    http::SetBody(req, std::move(body));
    auto resp = client.Do(Context::Background(), std::move(req));
    if (!resp) return {0, ""};
    std::string out;
    (void)resp->Copy([&](std::string_view d) -> Result<void> {
      out.append(d);
      return Ok();
    });
    return {resp->Status(), out};
  };
  const std::string content = "the new content";
  auto open = call("POST", "/api/v1/uploads",
                   json{{"path", "d/doc.txt"},
                        {"base_hash", step.replace ? old_hash : ""},
                        {"size", content.size()},
                        {"sha256", protocol::HashBytes(content)}}
                       .dump(),
                   {});
  ASSERT_EQ(open.first, 201) << open.second;
  std::string id = json::parse(open.second)["id"];
  ASSERT_EQ(call("PUT", "/api/v1/uploads/" + id, content, {{"X-Kelbrin-Offset", "0"}}).first, 204);
  auto done = call("POST", "/api/v1/uploads/" + id + "/complete", "", {});
  EXPECT_EQ(done.first, 0) << "the completion should not have answered";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  auto store = std::move(*index::Open(data));
  ASSERT_TRUE(RepairInterrupted(Context::Background(), Deps{.Store = store.get(), .Config = cfg}));
  auto entry = store->Lookup(Context::Background(), "d/doc.txt");
  std::string expect = step.new_committed ? content : (step.replace ? "old content" : "");
  if (expect.empty()) {
    EXPECT_TRUE(!entry || entry->Deleted);
    EXPECT_FALSE(std::filesystem::exists(data + "/files/d/doc.txt"));
  } else {
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->SHA256, protocol::HashBytes(expect));
    EXPECT_EQ(testutil::ReadFile(data + "/files/d/doc.txt"), expect);
  }
  EXPECT_TRUE(Is(store->GetUpload(Context::Background(), id).error(), index::ErrNotFound));
  for (const auto& item : std::filesystem::directory_iterator(data + "/tmp")) {
    std::string name = item.path().filename();
    EXPECT_FALSE(name.starts_with("aside-") || name.starts_with("install-")) << name;
  }
  // A second repair finds nothing left to do.
  EXPECT_TRUE(RepairInterrupted(Context::Background(), Deps{.Store = store.get(), .Config = cfg}));
}

using Op = Fault::Op;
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
