// The dashboard's review list against a real room server, and against a
// stand-in room for the answers a real one does not give.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "http/client.h"
#include "http/router.h"
#include "http/testing.h"
#include "index/store.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

using Answer = http::testing::Fetched;
using json = nlohmann::json;

using testutil::FixedClock;

// Runs an app with a fixed clock and an engine that returns Ok at once. Its reviews handler is
// mounted alone on a test server, without the token guard, so requests reach it directly.
class ReviewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<app>(
        Context::Background(), dir_.Join("client.toml"), nullptr,
        [](const Context&, Channel<std::string>*, const config::Client&) { return Ok(); },
        std::nullopt, &clock_);
    // Only this one route exists, so the tests exercise app::reviews and nothing else of the
    // dashboard.
    router_.Handle("GET /api/reviews", [this](auto& w, auto& r) { app_->reviews(w, r); });
    dashboard_ = std::make_unique<http::testing::TestServer>(router_.AsHandler());
  }
  // Each call overwrites client.toml and the token file in state directory "s", so a later call
  // switches the token the dashboard sends to the room.
  void configure(const std::string& server, const std::string& token) {
    dir_.WriteFile("client.toml", "server = \"" + server + "\"\nfolder = \"" + dir_.Join("f") +
                                      "\"\nperson = \"Ann\"\ncomputer = \"pc\"\nstate = \"" +
                                      dir_.Join("s") + "\"\n");
    dir_.WriteFile("s/token", token + "\n");
  }
  Answer reviews() {
    return http::testing::Fetch(http::ClientRequest{.url = dashboard_->URL("/api/reviews")});
  }

  testutil::TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<app> app_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> dashboard_;
};

TEST_F(ReviewsTest, AnAdministratorSeesTheRoomsOpenReviews) {
  auto store = std::move(*index::Open(dir_.Join("data")));
  const Context& ctx = Context::Background();
  // Two members of the same person are joined and approved, one with the sync role and one with
  // the admin role, so one room answers the two tokens differently.
  for (const auto& [token, role] : {std::pair{"sync-token", "sync"}, {"admin-token", "admin"}}) {
    auto m = store->Join(ctx, "Ann", token, index::HashSecret(token), std::nullopt, clock_.Now());
    ASSERT_TRUE(m);
    ASSERT_TRUE(store->ApproveWithRole(ctx, m->ID, role, std::nullopt, clock_.Now()));
  }
  auto e = store->CommitFile(ctx, "Katalog.pdf", protocol::HashBytes("k"), 1, "Ann", "", false,
                             clock_.Now());
  ASSERT_TRUE(e);
  const std::string id(32, 'a');
  ASSERT_TRUE(store->As<index::ReviewStore>()->CreateReview(
      ctx, index::Review{.ID = id,
                         .SourcePath = "Katalog.pdf",
                         .Title = "Katalog \"2027\"",
                         .InitialSHA = e->SHA256,
                         .InitialGeneration = e->Generation,
                         .Created = clock_.Now()}));
  http::Router room;
  ASSERT_TRUE(server::Mount(&room, server::Deps{.Store = store.get(),
                                                .Config = config::Server{.Data = dir_.Join("data")},
                                                .Now = &clock_}));
  http::testing::TestServer server(room.AsHandler());

  // No client.toml has been written yet, which gives 409.
  auto unset = reviews();
  EXPECT_EQ(unset.status, 409);
  EXPECT_EQ(unset.body, "Sæt Kelbrin op først.\n");
  configure("http://" + server.Address() + "/", "sync-token");
  auto sync = reviews();
  EXPECT_EQ(sync.status, 403);
  EXPECT_EQ(sync.body, "Administratoradgang er ikke aktiv.\n");

  configure("http://" + server.Address() + "/", "admin-token");
  clock_.Advance(10);  // past the access query's cache
  auto a = reviews();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
  // A review that has just been created is listed with status "Afventer svar".
  EXPECT_EQ(json::parse(a.body), json::parse(R"([{"id":")" + id +
                                             R"(","title":"Katalog \"2027\"","path":"Katalog.pdf",
                                                 "status":"Afventer svar"}])"));
}

TEST_F(ReviewsTest, AnAnswerThatIsNoListIsRefused) {
  std::mutex mu;
  int status = 200;  // guarded by mu
  std::string body;  // guarded by mu
  http::Router room;
  room.Handle("GET /api/v1/join", [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    (void)w.Write(R"({"status":"active","role":"admin"})");
  });
  // The handler runs on the server's thread, so it reads status and body under mu, the same lock
  // the loop below writes them with.
  room.Handle("GET /api/v1/reviews", [&](http::ResponseWriter& w, http::Request& r) {
    std::scoped_lock lock(mu);
    // The redirect target answers a valid empty list, yet this case expects 502.
    if (status == 302) w.Header().Set("Location", "/api/v1/elsewhere");
    w.WriteHeader(status);
    (void)w.Write(body);
  });
  room.Handle("GET /api/v1/elsewhere", [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    (void)w.Write("[]");
  });
  auto server = std::make_unique<http::testing::TestServer>(room.AsHandler());
  configure("http://" + server->Address(), "admin-token");

  const std::string list = R"([{"id":"x","title":"T","path":"p","status":"Godkendt"}])";
  struct Case {
    int status;
    std::string body;
    int want;
    std::string text;
  };
  // The first body is the list padded with spaces to exactly 1 << 20 = 1,048,576 bytes, and it is
  // accepted. The second is 1,048,578 bytes and is refused, which places the size limit between
  // them. A JSON object instead of a list is refused as invalid. Any non-200 answer gives the
  // "could not be fetched" text.
  const Case cases[] = {
      {200, list + std::string((1 << 20) - list.size(), ' '), 200, ""},
      {200, "[" + std::string(1 << 20, ' ') + "]", 502, "Serveren sendte et ugyldigt svar.\n"},
      {200, "{\"id\":\"x\"}", 502, "Serveren sendte et ugyldigt svar.\n"},
      {500, "[]", 502, "Godkendelserne kunne ikke hentes.\n"},
      {403, R"({"error":"admin_required"})", 502, "Godkendelserne kunne ikke hentes.\n"},
      {302, "", 502, "Godkendelserne kunne ikke hentes.\n"},
  };
  for (const auto& c : cases) {
    // Labels failures with the status and the first 20 bytes of the body, enough to tell the cases
    // apart.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 20));
    {
      std::scoped_lock lock(mu);
      status = c.status;
      body = c.body;
    }
    auto a = reviews();
    EXPECT_EQ(a.status, c.want);
    if (c.want == 200) {
      EXPECT_EQ(json::parse(a.body), json::parse(list));
    } else {
      EXPECT_EQ(a.body, c.text);
    }
  }
  // The role is known from the last few seconds; the room is gone.
  server.reset();
  auto gone = reviews();
  EXPECT_EQ(gone.status, 502);
  // With the room gone, the failure is reported as a connection error, not as a bad answer.
  EXPECT_EQ(gone.body, "Serveren kunne ikke kontaktes.\n");
}

}  // namespace
}  // namespace kelbrin::desktop
