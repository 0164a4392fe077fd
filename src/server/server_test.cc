/*
 * Exercises the room server end to end over real HTTP on a fresh temporary data directory with a
 * fixed clock. ServerTest mounts the router and starts a test listener, and its helpers enrol
 * computers straight through the store and run uploads step by step. For overlapping requests the
 * server can be given a HeldStore, whose Gate stops one request inside a store call. For observing
 * file activity it can be given an Env wrapper (PartReads, MoveLog). start may be called again
 * within a test to restart the server on the same index and data directory, for example with
 * another disk ceiling or upstream.
 */
#include "server/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fileops/bundle.h"
#include "http/client.h"
#include "http/testing.h"
#include "index/errors.h"
#include "index/store_wrapper.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "services/services.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"
#include "zip/writer.h"

namespace kelbrin::server {
namespace {

using http::testing::TestServer;
using testutil::TempDir;
using json = nlohmann::json;

using testutil::FixedClock;

// Holds the first call that reaches it until Open; later calls pass. Waits
// are bounded so that a broken test fails instead of hanging.
class Gate {
 public:
  // Only the first caller is held: it marks the gate used and reached, wakes Reached, then waits
  // until Open or 20 seconds pass. Every later caller sees used_ and returns at once.
  void Pass() {
    std::unique_lock lock(mu_);
    if (used_) return;
    used_ = reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }
  // Returns false if no caller arrives within 20 seconds, so an ASSERT on it fails the test rather
  // than hanging it.
  bool Reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; });
  }
  // Releases the held caller. Opening before anyone arrives also works, since Pass then finds
  // open_ already set.
  void Open() {
    std::scoped_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // All three flags are guarded by mu_ and only ever go from false to true.
  bool used_ = false, reached_ = false, open_ = false;
};

// A store whose upload reads and deletes can be held at a gate, once the
// real call is done.
class HeldStore : public index::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  // The real call runs first, so the held request already has its result and is frozen just after
  // reading the upload record.
  Result<index::Upload> GetUpload(const Context& ctx, std::string_view id) override {
    auto u = inner_->GetUpload(ctx, id);
    // The gate pointer is atomic because the test sets and clears it while server threads call in.
    if (Gate* g = upload_gate.load()) g->Pass();
    return u;
  }
  Result<protocol::FileEntry> DeleteFile(const Context& ctx, std::string_view path,
                                         std::string_view base_hash, std::string_view person,
                                         Time at) override {
    auto e = inner_->DeleteFile(ctx, path, base_hash, person, at);
    if (Gate* g = delete_gate.load()) g->Pass();
    return e;
  }
  // Tests point these at a local Gate and clear them once the first request is held.
  std::atomic<Gate*> upload_gate{nullptr};
  std::atomic<Gate*> delete_gate{nullptr};
};

struct Answer {
  int status = 0;
  http::Headers header;
  std::string body;
  // Parsing without exceptions gives a discarded value for a body that is not JSON, so a test
  // expecting JSON fails on its checks instead of throwing.
  json JSON() const { return json::parse(body, nullptr, false); }
};

// A room server on a fresh data directory, reached over real HTTP.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The old listener is destroyed first, so no request reaches a router about to be replaced.
  // store_ is opened only once, so a restart keeps the index and the data directory. The ceiling
  // defaults to 1 << 20, that is 1,048,576 bytes. An ASSERT failure here returns from start only.
  void start(int64_t ceiling = 1 << 20, std::string upstream = "") {
    server_.reset();
    router_ = std::make_unique<http::Router>();
    if (!store_) store_ = std::move(*index::Open(dir_.Join("data")));
    Deps deps;
    deps.Store = held_ ? held_.get() : store_.get();
    deps.Config = config::Server{.Listen = "127.0.0.1:0",
                                 .Data = dir_.Join("data"),
                                 .AdminPasswordFile = dir_.Join("pw"),
                                 .DiskCeilingBytes = ceiling,
                                 .RoomUpstream = std::move(upstream)};
    deps.Now = &clock_;
    deps.Env = env_;
    ASSERT_TRUE(Mount(router_.get(), deps));
    server_ = std::make_unique<TestServer>(router_->AsHandler());
  }

  Answer call(std::string method, std::string path, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // One client is shared by every call in the process.
    static auto client = *http::Client::New();
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = server_->URL(path);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    // PUT and POST always get a body, possibly an empty one, so the server sees a length for them.
    if (!body.empty() || req.method == "PUT" || req.method == "POST") {
      http::SetBody(req, std::move(body));
    }
    auto resp = client.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    // A transport failure has already been reported by the EXPECT; the empty Answer has status 0.
    if (!resp) return {};
    Answer a{resp->Status(), resp->Header(), {}};
    (void)resp->Copy([&](std::string_view d) -> Result<void> {
      a.body.append(d);
      return Ok();
    });
    return a;
  }
  Answer authed(const std::string& token, std::string method, std::string path,
                std::string body = "", std::vector<std::pair<std::string, std::string>> h = {}) {
    h.emplace_back("Authorization", "Bearer " + token);
    return call(std::move(method), std::move(path), std::move(body), std::move(h));
  }

  // Enrols token as an active computer of person with role.
  std::string enrol(const std::string& token, const std::string& person = "Anna",
                    const std::string& role = "sync", std::optional<Time> until = std::nullopt) {
    // Joins over HTTP and then approves the machine directly in the store with the role and
    // optional expiry. This leaves the computer active without going through an administrator.
    auto a = call("POST", "/api/v1/join",
                  json{{"person", person}, {"computer", "Laptop"}, {"token", token}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    std::string id = a.JSON()["machine_id"];
    EXPECT_TRUE(store_->ApproveWithRole(Context::Background(), id, role, until, clock_.Now()));
    return id;
  }

  // Uploads data to path in one chunk; gives the completion's answer.
  Answer upload(const std::string& token, const std::string& path, const std::string& data,
                const std::string& base = "") {
    // Any refusal from opening is handed back as is, so callers can check opening errors through
    // this helper. The chunk is skipped for empty data, because there is nothing to send at offset
    // 0.
    auto open = authed(token, "POST", "/api/v1/uploads",
                       json{{"path", path},
                            {"base_hash", base},
                            {"size", data.size()},
                            {"sha256", protocol::HashBytes(data)}}
                           .dump());
    if (open.status != 201) return open;
    std::string id = open.JSON()["id"];
    if (!data.empty()) {
      auto put = authed(token, "PUT", "/api/v1/uploads/" + id, data, {{"X-Kelbrin-Offset", "0"}});
      EXPECT_EQ(put.status, 204) << put.body;
    }
    return authed(token, "POST", "/api/v1/uploads/" + id + "/complete");
  }

  // Opens an upload of data at path and sends every byte; gives the
  // upload's address, or "" when it could not be opened.
  std::string sendAll(const std::string& token, const std::string& path, const std::string& data,
                      const std::string& base = "") {
    // Like upload, but it stops before completion, so a test can change the tree and then
    // complete.
    auto open = authed(token, "POST", "/api/v1/uploads",
                       json{{"path", path},
                            {"base_hash", base},
                            {"size", data.size()},
                            {"sha256", protocol::HashBytes(data)}}
                           .dump());
    EXPECT_EQ(open.status, 201) << open.body;
    if (open.status != 201) return "";
    std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
    if (!data.empty()) {
      EXPECT_EQ(authed(token, "PUT", url, data, {{"X-Kelbrin-Offset", "0"}}).status, 204);
    }
    return url;
  }

  std::string treeFile(const std::string& rel) {
    return testutil::ReadFile(dir_.Join("data/files/" + rel));
  }
  // At most 100 recent events; tests that need more, like the join flood, ask the store
  // themselves.
  std::vector<index::Event> events() { return *store_->RecentEvents(Context::Background(), 100); }

  TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<index::Store> store_;
  // When set, the store the server is given instead; its gates hold
  // requests where a test needs them to overlap.
  std::unique_ptr<HeldStore> held_;
  // When set, the operating system the server is given.
  platform::Env* env_ = nullptr;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<TestServer> server_;
  // Two fixed bearer tokens; each one identifies a different computer once enrolled.
  const std::string tokA_ = "token-of-anna-0001";
  const std::string tokB_ = "token-of-bent-0002";
};

// "a/../../x" pushes a, pops it, then meets ".." with nothing left, so it escapes. "a/../x" ends
// as the single part x.
TEST(Within, Confinement) {
  EXPECT_TRUE(Is(within("/r", "a/../../x").error(), ErrEscapesDataDir));
  EXPECT_EQ(*within("/r", "a/../x"), "/r/x");
  EXPECT_EQ(*within("/r", "a/./b"), "/r/a/b");
  EXPECT_TRUE(Is(within("/r", "").error(), ErrEscapesDataDir));
  EXPECT_TRUE(Is(within("/r", "/etc/passwd").error(), ErrEscapesDataDir));
  EXPECT_TRUE(Is(within("/r", "..").error(), ErrEscapesDataDir));
}

TEST_F(ServerTest, HealthCheck) {
  auto a = call("GET", "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // Closing the store makes Generation fail, which the health check turns into the plain 500
  // answer.
  ASSERT_TRUE(store_->Close());
  a = call("GET", "/healthz");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal error\n");
}

TEST_F(ServerTest, RouterAnswers) {
  // An unknown path gives 404. A known path with an unregistered method gives 405 and names the
  // allowed methods in Allow.
  EXPECT_EQ(call("GET", "/api/v1/nothing").status, 404);
  auto a = call("PATCH", "/api/v1/changes");
  EXPECT_EQ(a.status, 405);
  EXPECT_NE(a.header.Get("Allow"), "");
  // The review list wants a computer; a malformed link is no link.
  EXPECT_EQ(call("GET", "/api/v1/reviews").status, 401);
  EXPECT_EQ(call("GET", "/review/abc").status, 404);
  // The built-in logo is served when the data directory has no logo file of its own.
  a = call("GET", "/share/logo.svg");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_NE(a.body.find("<svg"), std::string::npos);
}

TEST_F(ServerTest, LogoFromDataDirectory) {
  // The bytes need not form a real picture: the file is returned byte for byte, with the type
  // taken from its name.
  std::string png = "\x89PNG\r\n\x1a\nnot really a picture";
  dir_.WriteFile("data/identity-logo.png", png);
  auto a = call("GET", "/share/logo.svg");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, png);
}

TEST(ListenAndServe, RefusesBadArguments) {
  config::Server cfg{.Listen = "127.0.0.1:8080",
                     .Data = "/tmp/x",
                     .AdminPasswordFile = "/tmp/pw",
                     .DiskCeilingBytes = 1};
  // The null handler is refused before the configuration is looked at.
  auto r = ListenAndServe(Context::Background(), nullptr, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server: missing listener arguments");
  // A zero disk ceiling is the only change from the first call, and the call is expected to fail
  // rather than start serving.
  cfg.DiskCeilingBytes = 0;
  http::Handler h = [](http::ResponseWriter&, http::Request&) {};
  EXPECT_FALSE(ListenAndServe(Context::Background(), h, cfg));
}

TEST_F(ServerTest, RoomPassThrough) {
  // With no upstream configured, the pass-through path answers 404. The router itself redirects
  // the bare "/room" with 301.
  EXPECT_EQ(call("GET", "/room/x").status, 404);
  EXPECT_EQ(call("GET", "/room").status, 301);
  // An upstream without a scheme and host leaves the proxy unbuilt, so requests get the 502 body.
  start(1 << 20, "not a url");
  auto a = call("GET", "/room/x");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "bad gateway\n");
  // A port nobody listens on: take one and close it again.
  std::string dead;
  {
    // The probe listener is closed when the block ends, leaving an address that nothing answers
    // on, so the proxy exists but fails to connect.
    TestServer probe([](http::ResponseWriter&, http::Request&) {});
    dead = probe.Address();
  }
  start(1 << 20, "http://" + dead + "/up");
  EXPECT_EQ(call("GET", "/room/x").status, 502);

  TestServer upstream([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("X-Seen-Host", r.Host());
    w.WriteHeader(207);
    (void)w.Write(r.Method() + " " + r.RawPath() + "?" + r.RawQuery());
  });
  // The upstream's own path and query are kept. The body written back shows "/up" prefixed to the
  // request path and "k=1" merged before the client's "q=2". The status 207 passes through, and
  // the Host header the upstream sees is the address the client used.
  start(1 << 20, "http://" + upstream.Address() + "/up?k=1");
  a = call("POST", "/room/a/b?q=2", "data");
  EXPECT_EQ(a.status, 207);
  EXPECT_EQ(a.body, "POST /up/room/a/b?k=1&q=2");
  EXPECT_EQ(a.header.Get("X-Seen-Host"), server_->Address());
}

TEST_F(ServerTest, JoinNameRules) {
  struct Case {
    std::string computer, token;
    int status;
  } cases[] = {
      {"   ", "0123456789abcdef", 400},
      {std::string(41, 'a'), "0123456789abcdef", 400},
      {"under_score", "0123456789abcdef", 400},
      {"Ab cd-" + std::string(34, 'x'), "0123456789abcdef", 200},
      {"  Kontor-PC 2 ", "0123456789abcde", 400},
      {"Kontor-PC 2", "0123456789abcdeX", 200},
      {"Bærbar", "0123456789abcdeY", 200},
  };
  // The cases show the rules: whitespace only, 41 characters and an underscore are refused, while
  // exactly 40 characters, spaces, hyphens and non-ASCII letters are accepted. The fifth case also
  // carries a 15-character token. Each accepted case uses a token of its own, so it is a new
  // machine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computer);
    auto a = call("POST", "/api/v1/join",
                  json{{"person", "P"}, {"computer", c.computer}, {"token", c.token}}.dump());
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body, "{\"error\":\"request\"}");
    }
  }
  EXPECT_EQ(call("POST", "/api/v1/join", "{not json").status, 400);
  // Invalid UTF-8 in the computer's name.
  EXPECT_EQ(call("POST", "/api/v1/join",
                 "{\"person\":\"P\",\"computer\":\"\xff\xfe\",\"token\":\"0123456789abcdeZ\"}")
                .status,
            400);
}

TEST_F(ServerTest, JoinPersonVersionAndEvent) {
  struct Case {
    std::string version, stored;
  } cases[] = {{"1.2", ""}, {"1.2.3-beta", ""}, {"0.1.40", "0.1.40"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto a = call("POST", "/api/v1/join",
                  json{{"person", "!!!"},
                       {"computer", "PC"},
                       {"token", "token-number-000" + std::to_string(n++)},
                       {"version", c.version}}
                      .dump());
    ASSERT_EQ(a.status, 200);
    auto m = store_->MachineByID(Context::Background(), std::string(a.JSON()["machine_id"]));
    ASSERT_TRUE(m);
    // A person name of punctuation only is stored as "unknown".
    EXPECT_EQ(m->Person, "unknown");
    EXPECT_EQ(m->ClientVersion, c.stored);
  }
  auto ev = events();
  // Each of the three joins writes one event, with the stored person and the given computer name.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Kind, "join");
  EXPECT_EQ(ev[0].Person, "unknown");
  EXPECT_EQ(ev[0].Computer, "PC");
}

TEST_F(ServerTest, EnrolmentStates) {
  // The last argument of Save is the audience: "all" for every computer, "admin" for
  // administrators only.
  ASSERT_TRUE(services::Save(*platform::Env::Default(), dir_.Join("data"), "", "Alle",
                             "https://all.example", "all"));
  ASSERT_TRUE(services::Save(*platform::Env::Default(), dir_.Join("data"), "", "Admin",
                             "https://admin.example", "admin"));
  auto a = call("POST", "/api/v1/join",
                json{{"person", "Anna"}, {"computer", "PC"}, {"token", tokA_}}.dump());
  ASSERT_EQ(a.status, 200);
  // A pending machine is told neither its role nor any services, and its sync calls are refused
  // with 403 "pending".
  EXPECT_EQ(a.JSON()["status"], "pending");
  EXPECT_FALSE(a.JSON().contains("role"));
  EXPECT_FALSE(a.JSON().contains("services"));
  std::string id = a.JSON()["machine_id"];
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/join").JSON()["status"], "pending");
  a = authed(tokA_, "GET", "/api/v1/changes");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"pending\"}");

  ASSERT_TRUE(store_->Approve(Context::Background(), id, clock_.Now()));
  a = authed(tokA_, "GET", "/api/v1/join");
  EXPECT_EQ(a.JSON()["status"], "active");
  EXPECT_EQ(a.JSON()["role"], "sync");
  // An approved machine gets the default role "sync", and only the service meant for all computers
  // is listed.
  ASSERT_EQ(a.JSON()["services"].size(), 1u);
  EXPECT_EQ(a.JSON()["services"][0]["name"], "Alle");
  // A second join with the same token keeps the stored names.
  a = call("POST", "/api/v1/join",
           json{{"person", "Other"}, {"computer", "Else"}, {"token", tokA_}}.dump());
  EXPECT_EQ(a.JSON()["machine_id"], id);
  EXPECT_EQ(store_->MachineByID(Context::Background(), id)->Computer, "PC");
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes").status, 200);
  // Every authenticated request stamps Seen with the fixed clock's time.
  EXPECT_EQ(store_->MachineByID(Context::Background(), id)->Seen, clock_.Now());
  // `seen` is written at most once a second: a mark left in it survives
  // a request in the same second and is overwritten a second later.
  const Time mark = clock_.Now().Add(-std::chrono::hours(1));
  ASSERT_TRUE(store_->Touch(Context::Background(), id, mark));
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes").status, 200);
  EXPECT_EQ(store_->MachineByID(Context::Background(), id)->Seen, mark);
  clock_.Set(clock_.Now().Unix() + 1);
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes").status, 200);
  EXPECT_EQ(store_->MachineByID(Context::Background(), id)->Seen, clock_.Now());

  // Leaving revokes; afterwards every sync call is refused.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/leave").status, 204);
  a = authed(tokA_, "GET", "/api/v1/changes");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"error\":\"revoked\"}");
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/join").JSON()["status"], "revoked");
  // Leaving with an unknown token still answers 204, but asking its state gives 401.
  EXPECT_EQ(authed("unknown-token-xyz", "POST", "/api/v1/leave").status, 204);
  EXPECT_EQ(authed("unknown-token-xyz", "GET", "/api/v1/join").status, 401);
  EXPECT_EQ(call("GET", "/api/v1/changes").status, 401);
  // Only the Bearer scheme is accepted; a Basic header counts as no credentials.
  EXPECT_EQ(call("GET", "/api/v1/join", "", {{"Authorization", "Basic abc"}}).status, 401);
}

TEST_F(ServerTest, InviteAndRefusal) {
  // Only the hash of the code is stored. The join below with "code-1" fails with "invite", so
  // codes are compared exactly, including letter case.
  ASSERT_TRUE(store_->CreateInvite(Context::Background(), index::HashSecret("CODE-1"),
                                   clock_.Now().Add(std::chrono::hours(1))));
  auto a = call(
      "POST", "/api/v1/join",
      json{{"person", "A"}, {"computer", "PC"}, {"token", tokA_}, {"invite", "code-1"}}.dump());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"invite\"}");
  a = call(
      "POST", "/api/v1/join",
      json{{"person", "A"}, {"computer", "PC"}, {"token", tokA_}, {"invite", "CODE-1"}}.dump());
  // A valid code makes the machine active at once, without an approval step.
  EXPECT_EQ(a.JSON()["status"], "active");
  a = call("POST", "/api/v1/join",
           json{{"person", "B"}, {"computer", "PC"}, {"token", tokB_}}.dump());
  // A refused machine is shut out of sync calls with 401.
  ASSERT_TRUE(
      store_->Refuse(Context::Background(), std::string(a.JSON()["machine_id"]), clock_.Now()));
  EXPECT_EQ(authed(tokB_, "GET", "/api/v1/changes").status, 401);
}

TEST_F(ServerTest, ExpiredAdministrator) {
  ASSERT_TRUE(services::Save(*platform::Env::Default(), dir_.Join("data"), "", "Admin",
                             "https://admin.example", "admin"));
  // An administrator whose grant ends one hour from the clock's current time.
  enrol(tokA_, "Anna", "admin", clock_.Now().Add(std::chrono::hours(1)));
  auto a = authed(tokA_, "GET", "/api/v1/join");
  EXPECT_EQ(a.JSON()["services"].size(), 1u);
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes").JSON()["website_access"], true);
  // Moves the clock two hours past 1'800'000'000, which this test takes as past the one-hour
  // grant.
  clock_.Set(1'800'000'000 + 7200);
  a = authed(tokA_, "GET", "/api/v1/join");
  // After expiry the role still reads "admin" and admin_until is reported. The admin services and
  // website access are gone, and a website upload is refused with 403.
  EXPECT_EQ(a.JSON()["role"], "admin");
  EXPECT_TRUE(a.JSON().contains("admin_until"));
  EXPECT_FALSE(a.JSON().contains("services"));
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes").JSON()["website_access"], false);
  EXPECT_EQ(upload(tokA_, "Websites/site/index.html", "x").status, 403);
}

TEST_F(ServerTest, ChangeFeed) {
  enrol(tokA_);
  enrol(tokB_, "Bent", "website");
  // Each commit raises the generation by one: the two uploads, the direct CommitFile and the
  // delete make it 4.
  ASSERT_EQ(upload(tokB_, "Websites/s/a.html", "w").status, 200);
  ASSERT_EQ(upload(tokA_, "docs/a.txt", "hello").status, 200);
  ASSERT_TRUE(store_->CommitFile(Context::Background(), "website/old", protocol::HashBytes("o"), 1,
                                 "X", "", false, clock_.Now()));
  ASSERT_EQ(authed(tokA_, "DELETE", "/api/v1/files?path=docs/a.txt", "",
                   {{"X-Kelbrin-Base", protocol::HashBytes("hello")}})
                .status,
            204);
  auto a = authed(tokA_, "GET", "/api/v1/changes");
  ASSERT_EQ(a.status, 200);
  auto j = a.JSON();
  EXPECT_EQ(j["generation"], 4);
  EXPECT_EQ(j["website_access"], false);
  // The sync computer sees only its own deleted file. A deletion is reported with size 0 and the
  // hash of the last content, while the Websites/ and website/ entries are left out of its feed.
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["path"], "docs/a.txt");
  EXPECT_EQ(j["files"][0]["deleted"], true);
  EXPECT_EQ(j["files"][0]["size"], 0);
  EXPECT_EQ(j["files"][0]["sha256"], protocol::HashBytes("hello"));
  // A negative since is answered as a full feed for the website-role computer, whose feed does
  // include website content. The epoch matches the backup store's.
  j = authed(tokB_, "GET", "/api/v1/changes?since=-7").JSON();
  EXPECT_EQ(j["website_access"], true);
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["path"], "Websites/s/a.html");
  EXPECT_EQ(j["epoch"], *store_->As<index::BackupStore>()->Epoch(Context::Background()));
  j = authed(tokA_, "GET", "/api/v1/changes?since=4").JSON();
  EXPECT_EQ(j["generation"], 4);
  // Nothing newer than since gives an empty array, not a missing field.
  EXPECT_TRUE(j["files"].is_array());
  EXPECT_EQ(j["files"].size(), 0u);
  // A since that is not a number is a request error.
  a = authed(tokA_, "GET", "/api/v1/changes?since=abc");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "{\"error\":\"request\"}");
}

TEST_F(ServerTest, ChangeFeedWaitsForTheNextCommit) {
  enrol(tokA_);
  ASSERT_EQ(upload(tokA_, "a.txt", "a").status, 200);
  // Without a wait the answer comes at once, as it always did.
  auto a = authed(tokA_, "GET", "/api/v1/changes?since=1");
  EXPECT_EQ(a.JSON()["files"].size(), 0u);
  // The X-Kelbrin-Wait header appears only when the client asked to wait.
  EXPECT_FALSE(a.header.Has("X-Kelbrin-Wait"));
  // News at hand: at once, and the server says it did not hold the answer.
  a = authed(tokA_, "GET", "/api/v1/changes?since=0&wait=30");
  EXPECT_EQ(a.JSON()["files"].size(), 1u);
  EXPECT_EQ(a.header.Get("X-Kelbrin-Wait"), "0");
  // A wait that is not a number is refused like a bad since.
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/changes?since=1&wait=x").status, 400);
  // Nothing newer: held until a commit, then answered as without a wait.
  auto held = std::async(std::launch::async,
                         [&] { return authed(tokA_, "GET", "/api/v1/changes?since=1&wait=30"); });
  // 300 ms without an answer shows the request is being held.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(upload(tokA_, "b.txt", "b").status, 200);
  a = held.get();
  EXPECT_EQ(a.status, 200);
  // The held answer reports the wait it was given, 30, and carries the one new commit at
  // generation 2.
  EXPECT_EQ(a.header.Get("X-Kelbrin-Wait"), "30");
  EXPECT_EQ(a.JSON()["generation"], 2);
  ASSERT_EQ(a.JSON()["files"].size(), 1u);
  EXPECT_EQ(a.JSON()["files"][0]["path"], "b.txt");
  // A wait that ends without news gives the empty feed.
  a = authed(tokA_, "GET", "/api/v1/changes?since=2&wait=1");
  EXPECT_EQ(a.JSON()["files"].size(), 0u);
  EXPECT_EQ(a.header.Get("X-Kelbrin-Wait"), "1");
}

TEST_F(ServerTest, ChangeFeedWaitersAreBoundedAndAnswerAtTheStop) {
  enrol(tokA_);
  // The request is written by hand over raw connections, so 64 waits can be open at once without
  // tying up 64 client calls.
  const std::string poll =
      "GET /api/v1/changes?since=0&wait=60 HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      tokA_ + "\r\n\r\n";
  std::vector<std::unique_ptr<http::testing::RawConn>> waiting;
  for (int i = 0; i < kMaxChangeWaiters; ++i) {
    waiting.push_back(std::make_unique<http::testing::RawConn>(server_->Address()));
    ASSERT_TRUE(waiting.back()->Send(poll));
  }
  // Once every place is taken, one more is answered at once. The places
  // are taken as the requests arrive, which the server may take a moment
  // for.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // This request is past kMaxChangeWaiters, so it gets its feed at once with a wait of 0, although
  // it asked for 30.
  auto one = authed(tokA_, "GET", "/api/v1/changes?since=0&wait=30");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.header.Get("X-Kelbrin-Wait"), "0");
  // A graceful stop answers the waiting requests without waiting its limit.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // Shutdown runs on another thread so the waiting connections can be read meanwhile. The 5 s
  // context is much shorter than the 60 s the waiters asked for.
  auto shut = std::async(std::launch::async, [&] { return server_->server().Shutdown(ctx); });
  for (auto& conn : waiting) {
    std::string answer = conn->ReadAnswer();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    // Each waiter is answered 200 with its requested wait of 60 echoed, as soon as the stop
    // begins.
    EXPECT_NE(answer.find("X-Kelbrin-Wait: 60"), std::string::npos) << answer;
  }
  EXPECT_TRUE(shut.get());
  cancel();
}

// Counts the reads of upload part files.
class PartReads : public platform::EnvWrapper {
 public:
  // Wraps the real environment and counts every open of a path ending in ".part".
  PartReads() : EnvWrapper(platform::Env::Default()) {}
  // Only reads are counted; writes to the part file go through other calls.
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    if (path.ends_with(".part")) ++reads;
    return EnvWrapper::OpenRead(path);
  }
  std::atomic<int> reads{0};
};

// Completion reads the part file only when the running hash of the bytes was lost with a restart
// between chunks. The count of part reads tells which path completion took.
TEST_F(ServerTest, UploadsAreHashedAsTheyArriveAndReadAgainOnlyAfterARestart) {
  PartReads counting;
  env_ = &counting;
  start();
  enrol(tokA_);
  const std::string data = "first half|second half";
  const struct {
    const char* name;
    bool restart;  // the server restarts between the chunks
    bool corrupt;  // the second chunk is not what was declared
    int status;
    int reads;  // part file reads at completion
  } cases[] = {{"in order", false, false, 200, 0},
               {"in order, wrong bytes", false, true, 400, 0},
               {"restarted", true, false, 200, 1},
               {"restarted, wrong bytes", true, true, 400, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a new path, so no case conflicts with an earlier one.
    const std::string path = "up" + std::to_string(n++) + ".txt";
    auto open = authed(
        tokA_, "POST", "/api/v1/uploads",
        json{{"path", path}, {"size", data.size()}, {"sha256", protocol::HashBytes(data)}}.dump());
    ASSERT_EQ(open.status, 201);
    const std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
    // The first 11 bytes are "first half|"; the second chunk therefore starts at offset 11 with
    // "second half".
    ASSERT_EQ(authed(tokA_, "PUT", url, data.substr(0, 11), {{"X-Kelbrin-Offset", "0"}}).status,
              204);
    if (c.restart) start();
    std::string rest = data.substr(11);
    // Turning the 's' of "second" into 'S' makes the content differ from the declared hash while
    // keeping its length.
    if (c.corrupt) rest[0] = 'S';
    ASSERT_EQ(authed(tokA_, "PUT", url, rest, {{"X-Kelbrin-Offset", "11"}}).status, 204);
    // Resetting the count just before completion isolates the reads that completion itself makes.
    counting.reads = 0;
    EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, c.status);
    EXPECT_EQ(counting.reads, c.reads);
  }
  // Only the two cases with correct bytes put a file into the tree.
  EXPECT_EQ(treeFile("up0.txt"), data);
  EXPECT_EQ(treeFile("up2.txt"), data);
  // The server must be gone before the local environment it uses goes out of scope.
  server_.reset();
}

TEST_F(ServerTest, DownloadAndDelete) {
  enrol(tokA_, "Anna", "admin");
  enrol(tokB_, "Bent");
  ASSERT_EQ(upload(tokA_, "a/f.txt", "version one").status, 200);
  auto a = authed(tokB_, "GET", "/api/v1/files?path=a/f.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "version one");
  // A download carries the content's hash and the generation of the index.
  EXPECT_EQ(a.header.Get("X-Kelbrin-SHA256"), protocol::HashBytes("version one"));
  EXPECT_EQ(a.header.Get("X-Kelbrin-Generation"), "1");
  // Thumbs.db is an ignored name, refused as a path rather than looked up.
  EXPECT_EQ(authed(tokB_, "GET", "/api/v1/files?path=a/Thumbs.db").body, "{\"error\":\"path\"}");
  EXPECT_EQ(authed(tokB_, "GET", "/api/v1/files?path=a/none").status, 404);

  // Stale base, missing base: 409 with what is there now.
  a = authed(tokB_, "DELETE", "/api/v1/files?path=a/f.txt", "", {{"X-Kelbrin-Base", "ab"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["error"], "conflict");
  EXPECT_EQ(a.JSON()["current_hash"], protocol::HashBytes("version one"));
  EXPECT_EQ(a.JSON()["current_by"], "Anna");
  EXPECT_TRUE(a.JSON().contains("server_time"));
  EXPECT_EQ(authed(tokB_, "DELETE", "/api/v1/files?path=a/f.txt").status, 409);
  std::vector<std::pair<std::string, std::string>> base = {
      {"X-Kelbrin-Base", protocol::HashBytes("version one")}};
  // With the live hash as base, the delete removes the file from the tree and records a delete
  // event under the deleting person.
  EXPECT_EQ(authed(tokB_, "DELETE", "/api/v1/files?path=a/f.txt", "", base).status, 204);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/a/f.txt")));
  // A second delete with the same base finds the entry already deleted and answers 404.
  EXPECT_EQ(authed(tokB_, "DELETE", "/api/v1/files?path=a/f.txt", "", base).status, 404);
  EXPECT_EQ(authed(tokB_, "GET", "/api/v1/files?path=a/f.txt").status, 404);
  EXPECT_EQ(events().back().Kind, "delete");
  EXPECT_EQ(events().back().Person, "Bent");
  // Even the admin role has no access to the website/ area through the sync interface.
  a = authed(tokA_, "DELETE", "/api/v1/files?path=website/x");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"access\"}");
}

TEST_F(ServerTest, ChunkOffsets) {
  enrol(tokA_);
  std::string data = "0123456789abcdefghijklmno";  // 25 bytes
  auto open =
      authed(tokA_, "POST", "/api/v1/uploads",
             json{{"path", "f.bin"}, {"size", 25}, {"sha256", protocol::HashBytes(data)}}.dump());
  ASSERT_EQ(open.status, 201);
  std::string id = open.JSON()["id"];
  std::string url = "/api/v1/uploads/" + id;
  std::string part = dir_.Join("data/tmp/" + id + ".part");
  auto put = [&](const std::string& offset, const std::string& body) {
    return authed(tokA_, "PUT", url, body, {{"X-Kelbrin-Offset", offset}});
  };
  // The first 10 bytes are accepted, so the upload has Received = 10.
  EXPECT_EQ(put("0", data.substr(0, 10)).status, 204);
  // Offset 5 is not where the upload stands (10), so the chunk is refused as an offset error.
  EXPECT_EQ(put("5", data.substr(5, 10)).body, "{\"error\":\"offset\"}");
  // 15 remaining bytes plus "!" make 16, which would end at 26, past the declared 25. The chunk is
  // refused, and the part file below still holds only 10 bytes.
  EXPECT_EQ(put("10", data.substr(10) + "!").status, 409);
  EXPECT_EQ(std::filesystem::file_size(part), 10u);
  // Empty chunks and offsets that are not a number or are negative are all refused with 409.
  EXPECT_EQ(put("10", "").status, 409);
  EXPECT_EQ(put("x", "abc").status, 409);
  EXPECT_EQ(put("-1", "abc").status, 409);
  // Completing with 10 of 25 bytes gives the offset error, and the upload stays open.
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").body, "{\"error\":\"offset\"}");
  EXPECT_EQ(put("10", data.substr(10)).status, 204);
  auto done = authed(tokA_, "POST", url + "/complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.JSON()["size"], 25);
  EXPECT_EQ(done.JSON()["by"], "Anna");
  EXPECT_EQ(treeFile("f.bin"), data);
  // A successful completion removes the part file. Completing again finds no record and answers
  // 404.
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, 404);
  EXPECT_EQ(events().back().Kind, "upload");
}

TEST_F(ServerTest, SameOffsetChunksAtOnce) {
  enrol(tokA_);
  std::string data(200000, 'q');
  auto open = authed(
      tokA_, "POST", "/api/v1/uploads",
      json{{"path", "race.bin"}, {"size", data.size()}, {"sha256", protocol::HashBytes(data)}}
          .dump());
  std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
  std::vector<int> statuses(4);
  std::vector<std::thread> senders;
  // Four senders race to write the same first 100,000 bytes at offset 0.
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      statuses[i] =
          authed(tokA_, "PUT", url, data.substr(0, 100000), {{"X-Kelbrin-Offset", "0"}}).status;
    });
  }
  for (auto& t : senders) t.join();
  // However the chunks interleave, the stored bytes match the record, and
  // the upload completes once the rest arrives.
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 204), 1);
  auto u = store_->GetUpload(Context::Background(), url.substr(url.rfind('/') + 1));
  ASSERT_TRUE(u);
  // Received is exactly 100,000, so only one chunk was applied whatever the interleaving, and the
  // next chunk belongs at offset 100000.
  EXPECT_EQ(u->Received, 100000);
  EXPECT_EQ(authed(tokA_, "PUT", url, data.substr(100000), {{"X-Kelbrin-Offset", "100000"}}).status,
            204);
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, 200);
}

TEST_F(ServerTest, LargeChunksAreCheckedAsTheyArrive) {
  // An 8 MiB ceiling leaves room for a 3 MiB upload.
  start(8 << 20);
  enrol(tokA_);
  // A chunk of many buffers: a byte changed anywhere is found at completion.
  std::string data((3 << 20) + 17, 'x');
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    size_t changed;  // the byte sent changed, or npos
  } cases[] = {{"whole", std::string::npos}, {"first byte", 0}, {"last byte", data.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("big-") + c.name;
    auto open = authed(
        tokA_, "POST", "/api/v1/uploads",
        json{{"path", path}, {"size", data.size()}, {"sha256", protocol::HashBytes(data)}}.dump());
    ASSERT_EQ(open.status, 201) << open.body;
    std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
    std::string sent = data;
    // Flipping the lowest bit of a single byte keeps the length, so only the hash can notice the
    // change.
    if (c.changed != std::string::npos) sent[c.changed] ^= 1;
    ASSERT_EQ(authed(tokA_, "PUT", url, sent, {{"X-Kelbrin-Offset", "0"}}).status, 204);
    auto done = authed(tokA_, "POST", url + "/complete");
    if (c.changed == std::string::npos) {
      EXPECT_EQ(done.status, 200) << done.body;
      EXPECT_TRUE(treeFile(path) == data);
    } else {
      // A changed byte at either end of the single large chunk is caught at completion, and
      // nothing enters the tree.
      EXPECT_EQ(done.body, "{\"error\":\"hash\"}");
      EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/" + path)));
    }
  }
}

TEST_F(ServerTest, UploadRefusals) {
  enrol(tokA_);
  enrol(tokB_, "Bent");
  // Wrong content: 400 "hash", and the upload is gone.
  auto open =
      authed(tokA_, "POST", "/api/v1/uploads",
             json{{"path", "h.txt"}, {"size", 3}, {"sha256", protocol::HashBytes("abc")}}.dump());
  std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
  // Another person's computer does not see the upload.
  EXPECT_EQ(authed(tokB_, "PUT", url, "abc", {{"X-Kelbrin-Offset", "0"}}).status, 404);
  // The chunk is accepted by length alone; the wrong byte shows only at completion.
  EXPECT_EQ(authed(tokA_, "PUT", url, "abd", {{"X-Kelbrin-Offset", "0"}}).status, 204);
  // A hash failure discards the upload, so the later chunk at offset 3 finds nothing and answers
  // 404.
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").body, "{\"error\":\"hash\"}");
  EXPECT_EQ(authed(tokA_, "PUT", url, "x", {{"X-Kelbrin-Offset", "3"}}).status, 404);
  // "ZZ" is not a 32-character lower-case hex id, so the route answers 404.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/uploads/ZZ/complete").status, 404);

  struct Case {
    json body;
    int status;
    std::string answer;
  } cases[] = {
      {{{"path", "../x"}, {"size", 1}}, 400, "{\"error\":\"path\"}"},
      {{{"path", "/etc/passwd"}, {"size", 1}}, 400, "{\"error\":\"path\"}"},
      {{{"path", "a\\b"}, {"size", 1}}, 400, "{\"error\":\"path\"}"},
      {{{"path", "a/.DS_Store"}, {"size", 1}}, 400, "{\"error\":\"path\"}"},
      {{{"path", "ok.txt"}, {"size", -1}}, 400, "{\"error\":\"request\"}"},
      {{{"path", "website/x"}, {"size", 1}}, 403, "{\"error\":\"access\"}"},
      {{{"path", "Websites/x"}, {"size", 1}}, 403, "{\"error\":\"access\"}"},
      {{{"path", "new.txt"}, {"size", 1}, {"base_hash", "abc"}}, 409, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto a = authed(tokA_, "POST", "/api/v1/uploads", c.body.dump());
    EXPECT_EQ(a.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (c.status == 409) {
      EXPECT_FALSE(a.JSON().contains("current_hash"));
    }
  }
}

TEST_F(ServerTest, CompletionConflict) {
  enrol(tokA_);
  enrol(tokB_, "Bent");
  ASSERT_EQ(upload(tokA_, "p.txt", "one").status, 200);
  std::string h1 = protocol::HashBytes("one");
  // Bent opens a change based on "one"; Anna commits "two" meanwhile.
  auto open = authed(tokB_, "POST", "/api/v1/uploads",
                     json{{"path", "p.txt"},
                          {"base_hash", h1},
                          {"size", 5},
                          {"sha256", protocol::HashBytes("bents")}}
                         .dump());
  ASSERT_EQ(open.status, 201);
  std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
  ASSERT_EQ(authed(tokB_, "PUT", url, "bents", {{"X-Kelbrin-Offset", "0"}}).status, 204);
  // Anna replaces "one" with the right base while Bent's upload is still open.
  ASSERT_EQ(upload(tokA_, "p.txt", "two", h1).status, 200);
  auto a = authed(tokB_, "POST", url + "/complete");
  // Bent's base is now stale, so completion gives 409 with Anna's hash and name, and the tree
  // keeps "two".
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["current_hash"], protocol::HashBytes("two"));
  EXPECT_EQ(a.JSON()["current_by"], "Anna");
  EXPECT_EQ(treeFile("p.txt"), "two");
  // A stale base at opening time gives the same answer at once.
  a = authed(tokB_, "POST", "/api/v1/uploads",
             json{{"path", "p.txt"}, {"base_hash", h1}, {"size", 1}}.dump());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["current_by"], "Anna");
  // Replacing with the right base puts the new content in place.
  ASSERT_EQ(upload(tokB_, "p.txt", "three", protocol::HashBytes("two")).status, 200);
  EXPECT_EQ(treeFile("p.txt"), "three");
  // Conflicts and successes both leave tmp empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

TEST_F(ServerTest, SingleRequestUploadInstallsOrRefusesLikeTheResumableOne) {
  enrol(tokA_);
  enrol(tokB_, "Bent");
  // Sends the whole content in one PUT, with the base and the hash in headers and the path in the
  // query.
  auto whole = [&](const std::string& token, const std::string& path, const std::string& data,
                   const std::string& base) {
    return authed(token, "PUT", "/api/v1/whole?path=" + path, data,
                  {{"X-Kelbrin-Base", base}, {"X-Kelbrin-SHA256", protocol::HashBytes(data)}});
  };
  auto a = whole(tokA_, "d/w.txt", "one", "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["sha256"], protocol::HashBytes("one"));
  EXPECT_EQ(a.JSON()["by"], "Anna");
  EXPECT_EQ(treeFile("d/w.txt"), "one");
  EXPECT_EQ(events().back().Kind, "upload");
  EXPECT_EQ(events().back().Path, "d/w.txt");
  // Empty content is accepted and creates an empty file.
  EXPECT_EQ(whole(tokA_, "empty.txt", "", "").status, 200);
  EXPECT_EQ(treeFile("empty.txt"), "");

  const std::string h1 = protocol::HashBytes("one");
  struct Case {
    const char* name;
    std::string token, path, data, base;
    std::string hash;  // the header: "" for the data's hash, "-" for none
    int status;
    std::string answer;  // the body, when it is a short error
  } cases[] = {
      {"stale base", tokB_, "d/w.txt", "two", "", "", 409, ""},
      {"wrong hash", tokA_, "h.txt", "abd", "", protocol::HashBytes("abc"), 400,
       "{\"error\":\"hash\"}"},
      {"no hash", tokA_, "h.txt", "abc", "", "-", 400, "{\"error\":\"request\"}"},
      {"bad path", tokA_, "../x", "x", "", "", 400, "{\"error\":\"path\"}"},
      {"inside a bundle", tokA_, "s.quillo/x", "x", "", "", 400, "{\"error\":\"path\"}"},
      {"website", tokA_, "website/x", "x", "", "", 403, "{\"error\":\"access\"}"},
      {"past the ceiling", tokA_, "big.bin", std::string((1 << 20) + 1, 'b'), "", "", 413,
       "{\"error\":\"quota\"}"},
      {"past the single-request limit", tokA_, "huge.bin",
       std::string(static_cast<size_t>(kMaxWholeUpload) + 1, 'h'), "", "", 400,
       "{\"error\":\"request\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h{{"X-Kelbrin-Base", c.base}};
    if (c.hash != "-") {
      h.emplace_back("X-Kelbrin-SHA256", c.hash.empty() ? protocol::HashBytes(c.data) : c.hash);
    }
    auto r = authed(c.token, "PUT", "/api/v1/whole?path=" + c.path, c.data, h);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // None of the refused cases changed the tree.
  EXPECT_EQ(treeFile("d/w.txt"), "one");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/h.txt")));
  // Over the live version, by another person's computer.
  a = whole(tokB_, "d/w.txt", "two", h1);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(treeFile("d/w.txt"), "two");
  // Nothing is left behind: no upload record, nothing in tmp.
  EXPECT_TRUE(store_->ListUploads(Context::Background())->empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

// Notes, in order, the flushes of the file system and the moves of
// content: into its part file ("received <part>") and from there into the
// tree ("moved <part>").
class MoveLog : public platform::EnvWrapper {
 public:
  // files_ is the tree prefix; only renames into it count as moves into the tree.
  explicit MoveLog(std::string files)
      : EnvWrapper(platform::Env::Default()), files_(std::move(files)) {}
  // A flush is noted only after the real flush succeeded, so its position is after the data it
  // covers.
  Result<void> SyncFileSystem(const std::string& dir) override {
    RETURN_IF_ERROR(EnvWrapper::SyncFileSystem(dir));
    note("flush");
    return {};
  }
  // The rename happens first, and a failed rename is not noted.
  Result<void> Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(EnvWrapper::Rename(from, to));
    auto name = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    if (to.ends_with(".part")) note("received " + name(to));
    if (to.starts_with(files_) && from.ends_with(".part")) note("moved " + name(from));
    return {};
  }
  // Returns a copy, taken under the lock, since server threads may still be noting entries.
  std::vector<std::string> seen() {
    std::scoped_lock l(mu_);
    return seen_;
  }

 private:
  // Server request threads call this concurrently, hence the lock.
  void note(std::string what) {
    std::scoped_lock l(mu_);
    seen_.push_back(std::move(what));
  }
  const std::string files_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

TEST_F(ServerTest, SingleRequestUploadsAreFlushedTogetherBeforeTheyMoveIn) {
  MoveLog log(dir_.Join("data/files/"));
  env_ = &log;
  start();
  enrol(tokA_);
  constexpr int kUploads = 12;
  std::vector<std::thread> threads;
  // Twelve single-request uploads of distinct paths run at once.
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      const std::string data = "content " + std::to_string(i);
      EXPECT_EQ(authed(tokA_, "PUT", "/api/v1/whole?path=n" + std::to_string(i), data,
                       {{"X-Kelbrin-SHA256", protocol::HashBytes(data)}})
                    .status,
                200);
    });
  }
  for (auto& t : threads) t.join();
  // Each content is received, then a flush comes, then it moves in; uploads
  // that arrive together share their flush.
  std::map<std::string, size_t> received, flushed;  // part -> position
  int flushes = 0, moved = 0;
  const std::vector<std::string> seen = log.seen();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == "flush") {
      ++flushes;
      // At each flush, every part received so far gets that position, unless it already has an
      // earlier one (try_emplace keeps the first).
      for (const auto& [part, at] : received) flushed.try_emplace(part, i);
    } else if (seen[i].starts_with("received ")) {
      received[seen[i].substr(9)] = i;
    } else if (seen[i].starts_with("moved ")) {
      ++moved;
      // A move counts as correct only if a flush came after its content was received.
      EXPECT_TRUE(flushed.contains(seen[i].substr(6))) << seen[i] << " before its flush";
    }
  }
  EXPECT_EQ(moved, kUploads);
  // At least one flush and at most one per upload: fewer than twelve means uploads shared a flush.
  EXPECT_GE(flushes, 1);
  EXPECT_LE(flushes, kUploads);
}

TEST_F(ServerTest, UploadsArrivingTogetherAreInstalledAndRefusedOneByOne) {
  enrol(tokA_);
  enrol(tokB_, "Bent");
  // Many single-request uploads at once, of which two pairs want one path
  // (once in another spelling): of each pair exactly one lands, the other
  // meets it as a conflict or a clash.
  struct Put {
    std::string token, path, data;
    int status = 0;
  };
  std::vector<Put> puts;
  // Sixteen distinct paths in four folders, alternating between the two computers.
  for (int i = 0; i < 16; ++i) {
    puts.push_back({i % 2 ? tokA_ : tokB_, "f" + std::to_string(i % 4) + "/n" + std::to_string(i),
                    "content " + std::to_string(i)});
  }
  puts.push_back({tokA_, "same.txt", "from Anna"});
  puts.push_back({tokB_, "same.txt", "from Bent"});
  puts.push_back({tokA_, "case.txt", "lower"});
  // "CASE.txt" differs from "case.txt" only in letter case, so the two clash like same.txt does.
  puts.push_back({tokB_, "CASE.txt", "upper"});
  std::vector<std::thread> threads;
  for (auto& p : puts) {
    threads.emplace_back([&] {
      p.status = authed(p.token, "PUT", "/api/v1/whole?path=" + p.path, p.data,
                        {{"X-Kelbrin-SHA256", protocol::HashBytes(p.data)}})
                     .status;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(puts[i].status, 200) << puts[i].path;
    EXPECT_EQ(treeFile(puts[i].path), puts[i].data);
  }
  // For each pair, whichever got 200 is the winner, and the other must have 409. The tree and the
  // index both hold the winner's content.
  for (size_t i = 16; i < puts.size(); i += 2) {
    const Put& won = puts[i].status == 200 ? puts[i] : puts[i + 1];
    const Put& lost = puts[i].status == 200 ? puts[i + 1] : puts[i];
    EXPECT_EQ(won.status, 200) << won.path;
    EXPECT_EQ(lost.status, 409) << lost.path;
    EXPECT_EQ(treeFile(won.path), won.data);
    EXPECT_EQ(store_->Lookup(Context::Background(), won.path)->SHA256,
              protocol::HashBytes(won.data));
  }
  // Generation 18 is 16 distinct files plus one winner of each of the two pairs.
  EXPECT_EQ(*store_->Generation(Context::Background()), 18);
  EXPECT_TRUE(store_->ListUploads(Context::Background())->empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

TEST_F(ServerTest, Quota) {
  // A ceiling of 100 bytes.
  start(100);
  enrol(tokA_);
  ASSERT_EQ(upload(tokA_, "a.bin", std::string(60, 'a')).status, 200);
  // 60 already stored plus 41 is 101, one past the ceiling. The refusal is logged as a quota event
  // with the path and the person.
  auto a = upload(tokA_, "b.bin", std::string(41, 'b'));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, "{\"error\":\"quota\"}");
  EXPECT_EQ(events().back().Kind, "quota");
  EXPECT_EQ(events().back().Path, "b.bin");
  EXPECT_EQ(events().back().Person, "Anna");
  // 60 plus 40 fills the ceiling exactly and is allowed.
  EXPECT_EQ(upload(tokA_, "b.bin", std::string(40, 'b')).status, 200);  // exact fit
  EXPECT_EQ(upload(tokA_, "c.bin", "").status, 200);
  // With the ceiling full, an empty file still fits but one byte does not.
  EXPECT_EQ(upload(tokA_, "d.bin", "x").status, 413);
}

class BundleTest : public ServerTest {
 protected:
  // A client archive of the members under a fresh folder; gives its hash.
  std::string pack(const std::vector<std::pair<std::string, std::string>>& members,
                   std::string* archive) {
    // Writes the members into a new folder named src-N.quillo; n_ keeps every folder distinct.
    auto& env = *platform::Env::Default();
    std::string folder = dir_.Join("src-" + std::to_string(n_++) + ".quillo");
    for (auto& [rel, data] : members) {
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + rel).parent_path());
      std::ofstream(folder + "/" + rel) << data;
    }
    // ScanBundle gives the manifest hash and the member list, and PackUpload turns the members
    // into the archive that is uploaded.
    auto scanned = fileops::ScanBundle(env, folder);
    EXPECT_TRUE(scanned);
    auto packed = fileops::PackUpload(env, dir_.path(), scanned->members);
    EXPECT_TRUE(packed);
    *archive = testutil::ReadFile(packed->path);
    return scanned->hash;
  }
  Answer send(const std::string& path, const std::string& archive, const std::string& hash,
              const std::string& base = "") {
    // Opens with bundle set. The declared hash is the manifest hash, not the hash of the archive
    // bytes.
    auto open = authed(tokA_, "POST", "/api/v1/uploads",
                       json{{"path", path},
                            {"base_hash", base},
                            {"size", archive.size()},
                            {"sha256", hash},
                            {"bundle", true}}
                           .dump());
    if (open.status != 201) return open;
    std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
    EXPECT_EQ(authed(tokA_, "PUT", url, archive, {{"X-Kelbrin-Offset", "0"}}).status, 204);
    return authed(tokA_, "POST", url + "/complete");
  }
  int n_ = 0;
};

TEST_F(BundleTest, RoundTrip) {
  enrol(tokA_);
  std::string archive;
  std::string hash = pack({{"doc.xml", "<a/>"}, {"media/p.png", "png-bytes"}}, &archive);
  auto a = send("Projekt.quillo", archive, hash);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["bundle"], true);
  // The reported size 13 is the members' total: "<a/>" is 4 bytes and "png-bytes" is 9.
  EXPECT_EQ(a.JSON()["size"], 13);
  EXPECT_EQ(treeFile("Projekt.quillo/media/p.png"), "png-bytes");
  auto d = authed(tokA_, "GET", "/api/v1/files?path=Projekt.quillo");
  ASSERT_EQ(d.status, 200);
  // A bundle downloads as an archive, marked by X-Kelbrin-Bundle and carrying the manifest hash.
  EXPECT_EQ(d.header.Get("X-Kelbrin-Bundle"), "1");
  EXPECT_EQ(d.header.Get("X-Kelbrin-SHA256"), hash);
  std::string zip = dir_.WriteFile("down.zip", d.body);
  std::filesystem::create_directories(dir_.Join("state"));
  // The member total the entry names is all the archive unpacks to.
  auto un = fileops::UnpackDownload(*platform::Env::Default(), zip, dir_.Join("state"),
                                    "Projekt.quillo", hash, 13);
  ASSERT_TRUE(un) << un.error().message();

  // A replacement swaps the whole folder.
  std::string archive2;
  std::string hash2 = pack({{"doc.xml", "<b/>"}}, &archive2);
  // The old manifest hash is the base. The new content replaces the whole folder, so media/
  // disappears.
  ASSERT_EQ(send("Projekt.quillo", archive2, hash2, hash).status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/Projekt.quillo/media")));
  EXPECT_EQ(treeFile("Projekt.quillo/doc.xml"), "<b/>");

  // Wrong manifest: 400 "hash" and nothing left in tmp.
  a = send("Other.quillo", archive, hash2);
  EXPECT_EQ(a.body, "{\"error\":\"hash\"}");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

// Collects an archive in memory.
class StringWriter : public Writer {
 public:
  // Appends every write, so data ends as the complete archive once the zip writer closes.
  Result<void> Write(std::string_view d) override {
    data.append(d);
    return Ok();
  }
  std::string data;
};

TEST_F(BundleTest, UnpackedTotalOverCeiling) {
  // The archive fits when the upload is opened; another upload then takes
  // the room that its member needs. A small deflated archive of a large
  // member:
  const std::string member(30000, 'z');
  StringWriter sink;
  zip::ArchiveWriter zw(sink);
  ASSERT_TRUE(zw.Begin({.name = "big.txt", .method = zip::Method::kDeflate}));
  ASSERT_TRUE(zw.Write(member));
  ASSERT_TRUE(zw.Close());
  const std::string archive = sink.data;
  // The manifest hash is built as the hash of the member's name, a newline, the member's hash and
  // a newline.
  const std::string hash = protocol::HashBytes("big.txt\n" + protocol::HashBytes(member) + "\n");
  // Room for the archive, the filler and a little more, not for the member.
  start(static_cast<int64_t>(archive.size()) + 1100);
  enrol(tokA_);
  auto open = authed(
      tokA_, "POST", "/api/v1/uploads",
      json{{"path", "Big.quillo"}, {"size", archive.size()}, {"sha256", hash}, {"bundle", true}}
          .dump());
  ASSERT_EQ(open.status, 201);
  std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
  ASSERT_EQ(authed(tokA_, "PUT", url, archive, {{"X-Kelbrin-Offset", "0"}}).status, 204);
  ASSERT_EQ(upload(tokA_, "filler.bin", std::string(1000, 'f')).status, 200);
  auto a = authed(tokA_, "POST", url + "/complete");
  // The unpacked total is checked at completion: 413 with a quota event for the bundle's path, no
  // folder in the tree and nothing left in tmp.
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(events().back().Kind, "quota");
  EXPECT_EQ(events().back().Path, "Big.quillo");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/Big.quillo")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

TEST_F(BundleTest, HostileMemberNames) {
  enrol(tokA_);
  // Parent steps, an absolute name and backslash-separated parent steps each try to place a member
  // outside the bundle.
  for (std::string name : {"../evil.txt", "../../evil.txt", "/abs-evil.txt", "a/../../evil.txt",
                           "a\\..\\..\\evil.txt"}) {
    SCOPED_TRACE(name);
    StringWriter sink;
    zip::ArchiveWriter zw(sink);
    ASSERT_TRUE(zw.Begin({.name = name, .method = zip::Method::kStored}));
    ASSERT_TRUE(zw.Write("evil"));
    ASSERT_TRUE(zw.Close());
    // The manifest matches the member exactly, so the refusal can only come from the name.
    std::string manifest = protocol::HashBytes(name + "\n" + protocol::HashBytes("evil") + "\n");
    auto a = send("Hostile.quillo", sink.data, manifest);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"error\":\"hash\"}");
  }
  // No file named evil appears anywhere under the test directory, nor at the file system root.
  for (const auto& item : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_EQ(item.path().filename().string().find("evil"), std::string::npos) << item.path();
  }
  EXPECT_FALSE(std::filesystem::exists("/abs-evil.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("data/tmp")));
}

TEST_F(ServerTest, CleanupOrders) {
  std::string id = enrol(tokA_);
  // A machine with no purge pending is answered 401 "revoked" here before it is kicked.
  auto a = authed(tokA_, "GET", "/api/v1/purge");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "{\"error\":\"revoked\"}");
  ASSERT_TRUE(store_->Kick(Context::Background(), id, clock_.Now()));
  // After the kick, with no order yet, the answer is 204.
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/purge").status, 204);
  auto* ps = store_->As<index::PurgeStore>();
  ASSERT_TRUE(ps->RequestPurge(Context::Background(), id, clock_.Now()));
  a = authed(tokA_, "GET", "/api/v1/purge");
  ASSERT_EQ(a.status, 200);
  // A new order is pending, names its machine and has no reason yet.
  EXPECT_EQ(a.JSON()["status"], "pending");
  EXPECT_EQ(a.JSON()["machine_id"], id);
  EXPECT_FALSE(a.JSON().contains("reason"));
  std::string cmd = a.JSON()["id"];
  // An unknown order id gives the conflict error.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/purge/wrong/start").body, "{\"error\":\"conflict\"}");
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/purge/" + cmd + "/start").status, 204);
  // A completion body that is not JSON gives 400. The status "ok" gives 409 here, while "failed"
  // with a reason is accepted.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/purge/" + cmd + "/complete", "{x").status, 400);
  EXPECT_EQ(
      authed(tokA_, "POST", "/api/v1/purge/" + cmd + "/complete", R"({"status":"ok"})").status,
      409);
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/purge/" + cmd + "/complete",
                   R"({"status":"failed","reason":"locked"})")
                .status,
            204);
  // Starting the same order again after it failed still answers 204.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/purge/" + cmd + "/start").status, 204);
  ASSERT_TRUE(ps->RequestPurge(Context::Background(), id, clock_.Now()));
  a = authed(tokA_, "GET", "/api/v1/purge");
  EXPECT_EQ(a.JSON()["status"], "pending");
  // A new request gives a new order id.
  EXPECT_NE(a.JSON()["id"], cmd);
}

TEST_F(ServerTest, LinksPlantedInTheTree) {
  enrol(tokA_);
  TempDir outside;
  std::string secret = outside.WriteFile("secret.txt", "outside");
  std::filesystem::create_directories(dir_.Join("data/files"));
  // A symbolic link inside the tree points to a folder outside it.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir_.Join("data/files/link").c_str()), 0);
  // An upload below the linked folder never lands outside the tree.
  auto a = upload(tokA_, "link/new.txt", "data");
  // The upload fails with 500, and nothing is written into the linked folder.
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(std::filesystem::exists(outside.Join("new.txt")));
  // An index entry pointing through a link does not read outside.
  ASSERT_TRUE(store_->CommitFile(Context::Background(), "link/secret.txt",
                                 protocol::HashBytes("outside"), 7, "X", "", false, clock_.Now()));
  a = authed(tokA_, "GET", "/api/v1/files?path=link/secret.txt");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal error\n");
  // Nor does a delete remove anything there.
  EXPECT_EQ(authed(tokA_, "DELETE", "/api/v1/files?path=link/secret.txt", "",
                   {{"X-Kelbrin-Base", protocol::HashBytes("outside")}})
                .status,
            500);
  EXPECT_TRUE(std::filesystem::exists(secret));
  // The failed delete leaves the index entry live as well as the outside file in place.
  EXPECT_FALSE(store_->Lookup(Context::Background(), "link/secret.txt")->Deleted);
  // Encoded separators and dots in the query are refused as paths.
  for (std::string q : {"%2E%2E/x", "..%2Fx", "%2Fetc%2Fpasswd", "a%5C..%5Cx", "a%00b"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(authed(tokA_, "GET", "/api/v1/files?path=" + q).status, 400);
  }
  // Bodies past the JSON limit are refused.
  EXPECT_EQ(authed(tokA_, "POST", "/api/v1/uploads", std::string(2 << 20, ' ') + "{}").status, 400);
}

TEST_F(ServerTest, NamesDifferingOnlyInCase) {
  enrol(tokA_);
  ASSERT_EQ(upload(tokA_, "Docs/Rapport.txt", "first").status, 200);
  // Refused when the upload opens...
  auto a = upload(tokA_, "docs/RAPPORT.txt", "second");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["error"], "conflict");
  EXPECT_EQ(a.JSON()["current_path"], "Docs/Rapport.txt");
  EXPECT_FALSE(a.JSON().contains("current_hash"));
  // ...and when it completes after the other spelling became live.
  std::string url = sendAll(tokA_, "Notes.txt", "mine");
  ASSERT_EQ(upload(tokA_, "notes.txt", "theirs").status, 200);
  a = authed(tokA_, "POST", url + "/complete");
  // Completion finds the other spelling live and refuses it; only "notes.txt" is in the tree.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["current_path"], "notes.txt");
  EXPECT_EQ(treeFile("notes.txt"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/files/Notes.txt")));
  // The same spelling is updated as ever, and a rename by case goes through
  // a delete first.
  std::string h = protocol::HashBytes("first");
  // The exact spelling is updated with its base as usual.
  ASSERT_EQ(upload(tokA_, "Docs/Rapport.txt", "first, edited", h).status, 200);
  h = protocol::HashBytes("first, edited");
  EXPECT_EQ(
      authed(tokA_, "DELETE", "/api/v1/files?path=Docs/Rapport.txt", "", {{"X-Kelbrin-Base", h}})
          .status,
      204);
  // Once the old spelling is deleted, the new spelling is accepted.
  EXPECT_EQ(upload(tokA_, "docs/rapport.txt", "renamed").status, 200);
}

TEST_F(ServerTest, FilesFoldersAndBundlesKeptApart) {
  enrol(tokA_);
  ASSERT_EQ(upload(tokA_, "a/b.txt", "inside").status, 200);
  ASSERT_EQ(upload(tokA_, "f", "a file").status, 200);
  // Older rooms may hold entries below a bundle or a file.
  const Context& bg = Context::Background();
  // The entry is put straight into the index, since uploads no longer allow a path below a bundle.
  ASSERT_TRUE(store_->CommitFile(bg, "P.quillo/x", protocol::HashBytes("x"), 1, "X", "", false,
                                 clock_.Now()));
  struct Case {
    std::string path;
    bool bundle;
    int status;
    std::string in_the_way;
  } cases[] = {
      {"a", false, 409, "a/b.txt"},            // a file in place of a folder of live files
      {"A", false, 409, "a/b.txt"},            // in any letter case
      {"f/x.txt", false, 409, "f"},            // a folder where a file lives
      {"F/x.txt", false, 409, "f"},            //
      {"P.quillo", true, 409, "P.quillo/x"},   // a bundle in place of live files
      {"Q.quillo/inner.txt", false, 400, ""},  // inside a bundle
      {"plain.txt", true, 400, ""},            // a bundle under a name that is not one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a =
        authed(tokA_, "POST", "/api/v1/uploads",
               json{{"path", c.path}, {"size", 1}, {"sha256", "x"}, {"bundle", c.bundle}}.dump());
    EXPECT_EQ(a.status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(a.JSON()["current_path"], c.in_the_way);
    } else {
      EXPECT_EQ(a.body, "{\"error\":\"path\"}");
    }
  }
  // At completion: live files arrived below the path after it was opened.
  std::string url = sendAll(tokA_, "g", "plain g");
  ASSERT_EQ(upload(tokA_, "g/h.txt", "below g").status, 200);
  auto a = authed(tokA_, "POST", url + "/complete");
  EXPECT_EQ(a.status, 409);
  // Completion finds "g/h.txt" live and refuses to put a file in place of that folder; both
  // earlier files stay readable.
  EXPECT_EQ(a.JSON()["current_path"], "g/h.txt");
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/files?path=g/h.txt").body, "below g");
  EXPECT_EQ(authed(tokA_, "GET", "/api/v1/files?path=a/b.txt").body, "inside");

  // Deletes: never inside a bundle, and never of an item holding live files.
  EXPECT_EQ(authed(tokA_, "DELETE", "/api/v1/files?path=Q.quillo/inner.txt", "",
                   {{"X-Kelbrin-Base", "x"}})
                .body,
            "{\"error\":\"path\"}");
  // A live entry below the file "f" makes deleting "f" a conflict naming that entry, and "f" stays
  // live.
  ASSERT_TRUE(store_->CommitFile(bg, "f/old.txt", protocol::HashBytes("old"), 3, "X", "", false,
                                 clock_.Now()));
  a = authed(tokA_, "DELETE", "/api/v1/files?path=f", "",
             {{"X-Kelbrin-Base", protocol::HashBytes("a file")}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.JSON()["current_path"], "f/old.txt");
  EXPECT_FALSE(store_->Lookup(bg, "f")->Deleted);
  // Deleting a path the index does not know gives 404.
  EXPECT_EQ(
      authed(tokA_, "DELETE", "/api/v1/files?path=nothing", "", {{"X-Kelbrin-Base", "x"}}).status,
      404);
}

TEST_F(ServerTest, UploadsInProgressCountAgainstTheCeiling) {
  start(1000);
  enrol(tokA_);
  // Opens an upload with a declared size only; no bytes are sent.
  auto open = [&](const std::string& path, int size) {
    return authed(tokA_, "POST", "/api/v1/uploads",
                  json{{"path", path}, {"size", size}, {"sha256", "x"}}.dump());
  };
  auto first = open("a.bin", 600);
  ASSERT_EQ(first.status, 201);
  std::string id = first.JSON()["id"];
  // An open upload holds a claim on its declared size: 600 claimed plus 600 more exceeds 1000.
  EXPECT_EQ(open("b.bin", 600).status, 413);
  EXPECT_EQ(events().back().Kind, "quota");
  // 600 plus 400 is exactly 1000, which is allowed.
  EXPECT_EQ(open("b.bin", 400).status, 201);  // exact fit
  // A week without a byte: the uploads go, and with them their claim.
  clock_.Set(clock_.Now().Unix() + 8 * 24 * 3600);
  EXPECT_EQ(open("c.bin", 1000).status, 201);
  EXPECT_TRUE(Is(store_->GetUpload(Context::Background(), id).error(), index::ErrNotFound));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("data/tmp/" + id + ".part")));
}

TEST_F(ServerTest, StartUpSweepsLeftovers) {
  enrol(tokA_);
  auto open = [&](const std::string& path) {
    auto a = authed(tokA_, "POST", "/api/v1/uploads",
                    json{{"path", path}, {"size", 10}, {"sha256", "x"}}.dump());
    return std::string(a.JSON()["id"]);
  };
  // Opened eight days before the fresh one, so it is past the week without a write when the repair
  // runs.
  std::string stale = open("old.bin");
  clock_.Set(clock_.Now().Unix() + 8 * 24 * 3600);
  std::string fresh = open("new.bin");
  const std::string tmp = dir_.Join("data/tmp/");
  // A staging folder for the fresh upload, a temporary file and a part file with a valid-looking
  // id but no record: none of them can be used by an upload any more.
  std::filesystem::create_directories(tmp + "unpack-" + fresh + "/media");
  std::ofstream(tmp + "unpack-" + fresh + "/media/m.png") << "half";
  std::ofstream(tmp + ".open-123") << "";
  std::ofstream(tmp + std::string(32, 'e') + ".part") << "orphan";
  // The repair needs only the store, the data directory and the clock.
  Deps deps{.Store = store_.get(), .Config = {.Data = dir_.Join("data")}, .Now = &clock_};
  ASSERT_TRUE(RepairInterrupted(Context::Background(), deps));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    left.push_back(e.path().filename());
  }
  // Only the fresh upload's part file remains, and only its record survives.
  EXPECT_EQ(left, std::vector<std::string>{fresh + ".part"});
  EXPECT_TRUE(store_->GetUpload(Context::Background(), fresh));
  EXPECT_FALSE(store_->GetUpload(Context::Background(), stale));
}

TEST_F(ServerTest, JoinFloodIsCapped) {
  auto join = [&](const std::string& token, const std::string& invite = "") {
    json body{{"person", "X"}, {"computer", "PC"}, {"token", token}};
    if (!invite.empty()) body["invite"] = invite;
    return call("POST", "/api/v1/join", body.dump());
  };
  auto refusals = [&] {
    auto all = *store_->RecentEvents(Context::Background(), 1000);
    return std::count_if(all.begin(), all.end(),
                         [](const index::Event& e) { return e.Kind == "join_refused"; });
  };
  // One hundred pending machines fill the cap.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(join(fmt::format("flood-token-{:04}", i)).status, 200);
  }
  auto a = join("flood-token-extra-1");
  // The next join is refused with 429 and adds no machine.
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "{\"error\":\"too_many_pending\"}");
  EXPECT_EQ(join("flood-token-extra-2").status, 429);
  EXPECT_EQ(store_->ListMachines(Context::Background())->size(), 100u);
  // Refusals are logged at most once a minute: a second refusal in the same minute adds no event,
  // one 61 seconds later adds one.
  EXPECT_EQ(refusals(), 1);  // one line a minute at most
  clock_.Set(clock_.Now().Unix() + 61);
  EXPECT_EQ(join("flood-token-extra-3").status, 429);
  EXPECT_EQ(refusals(), 2);
  // Computers already waiting still get their state, and a code still works.
  EXPECT_EQ(join("flood-token-0007").JSON()["status"], "pending");
  ASSERT_TRUE(store_->CreateInvite(Context::Background(), index::HashSecret("code-1"),
                                   Time::FromUnix(clock_.Now().Unix() + 3600)));
  // A valid invite code is accepted past the cap and activates the machine.
  EXPECT_EQ(join("a-real-computer-token", "code-1").JSON()["status"], "active");
}

// Requests on one upload, held at the store so that they overlap.
class HeldTest : public ServerTest {
 protected:
  void SetUp() override {
    // The real store is opened first and wrapped, so the server gets the wrapper while enrol
    // approves through the real store.
    store_ = std::move(*index::Open(dir_.Join("data")));
    held_ = std::make_unique<HeldStore>(store_.get());
    start();
    enrol(tokA_);
  }
  // The upload id is the last path segment of its address.
  std::string idOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }
};

TEST_F(HeldTest, SecondCompletionIsToldToAskAgain) {
  std::string data(5000, 'c');
  std::string url = sendAll(tokA_, "c.bin", data);
  Gate gate;
  held_->upload_gate = &gate;
  Answer first;
  std::thread t([&] { first = authed(tokA_, "POST", url + "/complete"); });
  // The first completion is now held inside GetUpload. Clearing the pointer keeps the later
  // requests from being held.
  ASSERT_TRUE(gate.Reached());
  held_->upload_gate = nullptr;
  auto again = authed(tokA_, "POST", url + "/complete");
  // While one completion holds the upload, a second completion and a chunk are both told to retry
  // with 503 "busy" and Retry-After 2.
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body, "{\"error\":\"busy\"}");
  EXPECT_EQ(again.header.Get("Retry-After"), "2");
  EXPECT_EQ(authed(tokA_, "PUT", url, "x", {{"X-Kelbrin-Offset", "5000"}}).status, 503);
  gate.Open();
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(treeFile("c.bin"), data);
  // Once the first completion has installed the file, the upload is gone and further completions
  // find 404.
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, 404);
}

TEST_F(HeldTest, ChunkHeldOpenAcrossACompletion) {
  std::string data(1000, 'd');
  std::string url = sendAll(tokA_, "d.bin", data);
  Gate gate;
  held_->upload_gate = &gate;
  // A late chunk whose one byte has not arrived yet.
  http::testing::RawConn conn(server_->Address());
  // The head declares a one-byte body but sends none, so the chunk holds the upload while it waits
  // to read the body.
  ASSERT_TRUE(conn.Send("PUT " + url + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokA_ +
                        "\r\nX-Kelbrin-Offset: 1000\r\nContent-Length: 1\r\n\r\n"));
  ASSERT_TRUE(gate.Reached());
  held_->upload_gate = nullptr;
  gate.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the body read
  // A completion while the chunk holds the upload is told to retry.
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, 503);
  ASSERT_TRUE(conn.Send("!"));
  // The byte at offset 1000 goes past the declared size of 1000, so the chunk is refused with 409.
  // Completion then succeeds with the content unchanged.
  EXPECT_NE(conn.ReadAnswer().find("409"), std::string::npos);
  EXPECT_EQ(authed(tokA_, "POST", url + "/complete").status, 200);
  EXPECT_EQ(treeFile("d.bin"), data);
}

TEST_F(HeldTest, ChunkReadsItsRecordOnceItHoldsTheUpload) {
  std::string data = "0123456789abcdefghij";
  auto open =
      authed(tokA_, "POST", "/api/v1/uploads",
             json{{"path", "e.bin"}, {"size", 20}, {"sha256", protocol::HashBytes(data)}}.dump());
  std::string url = "/api/v1/uploads/" + std::string(open.JSON()["id"]);
  Gate gate;
  held_->upload_gate = &gate;
  Answer slow;
  std::thread t([&] {
    // Both chunks start at offset 0. The slow one is held right after reading the record, and the
    // quick one runs meanwhile.
    slow = authed(tokA_, "PUT", url, data.substr(0, 5), {{"X-Kelbrin-Offset", "0"}});
  });
  ASSERT_TRUE(gate.Reached());
  held_->upload_gate = nullptr;
  auto quick = authed(tokA_, "PUT", url, data.substr(0, 10), {{"X-Kelbrin-Offset", "0"}});
  gate.Open();
  t.join();
  // Exactly one of the two is accepted and the other conflicts, in either order.
  EXPECT_EQ(slow.status + quick.status, 204 + 409);
  // Whichever went in, the part file holds exactly the recorded bytes.
  auto u = store_->GetUpload(Context::Background(), idOf(url));
  ASSERT_TRUE(u);
  EXPECT_EQ(static_cast<int64_t>(
                std::filesystem::file_size(dir_.Join("data/tmp/" + idOf(url) + ".part"))),
            u->Received);
}

TEST_F(HeldTest, DeleteAndCompletionOfOnePath) {
  ASSERT_EQ(upload(tokA_, "d.txt", "old").status, 200);
  Gate gate;
  held_->delete_gate = &gate;
  Answer del;
  // The delete is held after the index recorded it, before the tree is changed.
  std::thread t([&] {
    del = authed(tokA_, "DELETE", "/api/v1/files?path=d.txt", "",
                 {{"X-Kelbrin-Base", protocol::HashBytes("old")}});
  });
  ASSERT_TRUE(gate.Reached());
  held_->delete_gate = nullptr;
  // The index already holds the deletion; a new version arrives meanwhile.
  std::string url = sendAll(tokA_, "d.txt", "new");
  Answer done;
  std::thread c([&] { done = authed(tokA_, "POST", url + "/complete"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // up to the tree lock
  gate.Open();
  t.join();
  c.join();
  EXPECT_EQ(del.status, 204);
  // Both succeed, and the new content survives the held delete's change to the tree.
  EXPECT_EQ(done.status, 200);
  auto got = authed(tokA_, "GET", "/api/v1/files?path=d.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "new");
}

}  // namespace
}  // namespace kelbrin::server
