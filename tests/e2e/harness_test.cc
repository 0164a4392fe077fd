// The end-to-end pieces on their own: the server process with its port and
// store, enrolment by invitation code, the TLS proxy with the run's own
// certificate authority, and the tree pictures that the scenarios compare.
#include "e2e/harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;

// Invites a computer, restarts the server and checks that the port, the enrolment and the store
// all outlive the restart.
TEST(Harness, RoomServesEnrolsAndKeepsItsPortAcrossRestarts) {
  testutil::TempDir tmp;
  Room room(tmp.Join("room"));
  ASSERT_TRUE(room.Start()) << room.Log();
  const int port = room.port();

  // Invite stores a one-time code; the join below spends it with the computer's token, and the
  // answer must report the computer as active at once.
  auto code = room.Invite();
  ASSERT_TRUE(code) << code.error().message();
  const std::string token = "harness-token-0123456789";
  auto joined =
      PostJSON(room.URL() + "/api/v1/join", R"({"person":"Ann","computer":"pc","token":")" + token +
                                                R"(","invite":")" + *code + R"("})");
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->status, 200);
  EXPECT_NE(joined->body.find(R"("status":"active")"), std::string::npos) << joined->body;

  ASSERT_TRUE(room.Stop());
  // The health check failing after Stop shows the process really ended; the second Start then
  // keeps the same port.
  EXPECT_FALSE(Get(room.URL() + "/healthz"));
  ASSERT_TRUE(room.Start()) << room.Log();
  EXPECT_EQ(room.port(), port);
  // A GET of the join path with the bearer token asks for the computer's state, which must still
  // be active after the restart.
  auto state = Get(room.URL() + "/api/v1/join", "", token);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_NE(state->body.find(R"("status":"active")"), std::string::npos) << state->body;
  auto m = room.MachineNamed("pc");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Status, "active");

  // An empty room agrees with its index; an entry without its file does not.
  EXPECT_EQ(Divergence(room, {}), "");
  // Commits an index entry without writing any file under files(), so Divergence must report the
  // path as present only in the index.
  ASSERT_TRUE(room.WithStore([](index::Store& s) -> Result<void> {
    auto e = s.CommitFile(Context::Background(), "a.txt", protocol::HashBytes("a"), 1, "Ann", "",
                          false, Now());
    if (!e) return e.error();
    return Ok();
  }));
  EXPECT_NE(Divergence(room, {}).find("\"a.txt\" only in index"), std::string::npos);
}

TEST(Harness, TlsProxyCarriesTheServerWithTheTestAuthority) {
  // Skips rather than fails on machines without nginx or openssl.
  if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  testutil::TempDir tmp;
  Room room(tmp.Join("room"));
  ASSERT_TRUE(room.Start()) << room.Log();
  auto ca = MakeTestCA(tmp.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  TlsProxy proxy(tmp.Join("nginx"), *ca, room.URL());
  ASSERT_TRUE(proxy.Start());

  auto ok = Get(proxy.URL() + "/healthz", ca->ca_cert);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "ok\n");
  // Without the test authority the certificate is not trusted.
  EXPECT_FALSE(Get(proxy.URL() + "/healthz"));
}

// size zero bytes, made while they are sent.
class Zeros : public Reader {
 public:
  explicit Zeros(int64_t size) : left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Gives min(left_, buf.size()) zero bytes per call and 0 once left_ is spent, which ends the
    // body; e.g. size 70000 read into 65536-byte buffers gives 65536, then 4464, then 0.
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, buf.size()));
    std::memset(buf.data(), 0, n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
};

// The deployment's site in front of an origin that answers with what it
// was sent: the method, the path, X-Forwarded-Proto and the body's length.
class RoomSite : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
    auto ca = MakeTestCA(tmp_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    proxy_ = std::make_unique<TlsProxy>(tmp_.Join("nginx"), ca_, origin_.URL(""));
    ASSERT_TRUE(proxy_->Start());
    // The proxy's probe has already reached the origin once, so the count restarts at zero for
    // tests that check the origin was never reached.
    reached_ = 0;  // the start-up probe of /healthz
  }

  // With body_size -1 no body is sent; any other size streams that many zeros with a matching
  // Content-Length, within 60 s so the largest upload can finish.
  Result<Answer> send(const std::string& method, const std::string& path,
                      const http::Headers& header = {}, int64_t body_size = -1) {
    http::ClientRequest req{.method = method, .url = proxy_->URL() + path, .header = header};
    if (body_size >= 0) {
      req.body = std::make_shared<Zeros>(body_size);
      req.content_length = body_size;
    }
    return Exchange(std::move(req), ca_.ca_cert, 60s);
  }

  testutil::TempDir tmp_;
  // Atomic because the origin's handler increments it while the test body reads it.
  std::atomic<int> reached_{0};
  http::testing::TestServer origin_{[this](http::ResponseWriter& w, http::Request& r) {
    ++reached_;
    int64_t size = 0;
    std::string buf(1 << 16, '\0');
    // Drains the whole body in 64 KiB reads, stopping on an error or a zero read, so size is the
    // byte count that actually reached the origin.
    for (auto n = r.Body().Read(buf); n && *n > 0; n = r.Body().Read(buf)) size += *n;
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(fmt::format("{} {} {} {}", r.Method(), r.Path(),
                              fmt::join(r.Header().Values("X-Forwarded-Proto"), ","), size));
  }};
  TestCA ca_;
  std::unique_ptr<TlsProxy> proxy_;
};

TEST_F(RoomSite, SendsPlainHttpOverToHttps) {
  auto a = Get(proxy_->HttpURL() + "/admin?x=1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->status, 301);
  // The redirect keeps the path and the query, and the origin is never reached.
  EXPECT_EQ(a->header.Get("Location"), "https://127.0.0.1/admin?x=1");
  EXPECT_EQ(reached_, 0);
}

TEST_F(RoomSite, TellsTheServerTheRequestCameOverHttps) {
  http::Headers forged;
  forged.Set("X-Forwarded-Proto", "http");
  auto a = send("GET", "/admin", forged);
  ASSERT_TRUE(a) << a.error().message();
  // The client's forged "http" is replaced, not added to: exactly one value, "https", reaches the
  // origin, and the size is 0 because no body was sent.
  EXPECT_EQ(a->body, "GET /admin https 0");
}

TEST_F(RoomSite, NeverPassesOnInternalPaths) {
  // The percent-encoded spelling must be refused too, so the path match cannot be slipped past by
  // encoding.
  for (const char* path :
       {"/internal/", "/internal/backup", "/internal/website/token", "/%69nternal/x"}) {
    SCOPED_TRACE(path);
    auto a = send("POST", path, {}, 0);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status, 404);
  }
  EXPECT_EQ(reached_, 0);
}

TEST_F(RoomSite, TakesBodiesUpToTheLargestTheServerAccepts) {
  // The request at exactly this size must reach the origin whole; one byte more must be refused by
  // the proxy with 413.
  const int64_t largest = 136314880;
  auto ok = send("PUT", "/share/link/upload", {}, largest);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, fmt::format("PUT /share/link/upload https {}", largest));
  auto refused = send("PUT", "/share/link/upload", {}, largest + 1);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 413);
}

TEST_F(RoomSite, LimitsTheRateOfLoginsAndJoinsButNotPageViews) {
  for (const char* path : {"/admin/login", "/api/v1/join"}) {
    SCOPED_TRACE(path);
    int refused = 0;
    // Twelve POSTs in a row are enough to exceed the limit; at least one must get 429.
    for (int i = 0; i < 12; ++i) {
      auto a = send("POST", path, {}, 0);
      ASSERT_TRUE(a) << a.error().message();
      if (a->status == 429) ++refused;
    }
    EXPECT_GT(refused, 0);
    // GETs of the same path right after the refusals must all pass, so only logins and joins count
    // toward the limit.
    for (int i = 0; i < 12; ++i) {
      auto a = send("GET", path);
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_EQ(a->status, 200);
    }
  }
}

TEST(Harness, TreesCompareComposedNamesBundlesAndIgnoredNames) {
  testutil::TempDir tmp;
  const std::string root = tmp.Join("t");
  WriteFile(root + "/a\u030A.txt", "x");               // decomposed å
  WriteFile(root + "/Site.QUILLO/index.html", "<p>");  // a bundle
  WriteFile(root + "/Site.QUILLO/.DS_Store", "junk");  // ignored member
  WriteFile(root + "/docs/.git/config", "ignored");    // ignored folder
  WriteFile(root + "/Thumbs.db", "ignored");
  fs::create_directories(root + "/empty");

  // With skip_ignored, .DS_Store, .git and Thumbs.db drop out, the empty folder gives no entry,
  // the decomposed name is composed, and the bundle becomes one entry hashed over index.html
  // alone.
  auto local = ReadTree(root, true);
  ASSERT_TRUE(local) << local.error().message();
  auto manifest = protocol::ManifestHash({{"index.html", protocol::HashBytes("<p>")}});
  ASSERT_TRUE(manifest);
  Tree want{{"\u00e5.txt", protocol::HashBytes("x")}, {"Site.QUILLO", *manifest}};
  EXPECT_EQ(*local, want);

  // The server's picture keeps ignored names, so a leak shows.
  auto server = ReadTree(root, false);
  ASSERT_TRUE(server);
  // Four entries: the composed name, the bundle, docs/.git/config and Thumbs.db.
  EXPECT_EQ(server->size(), 4u);
  EXPECT_NE(TreeDiff(want, *server, "want", "got"), "");

  // Two names with one composed form never pass as one file.
  WriteFile(root + "/\u00e5.txt", "x");
  auto twice = ReadTree(root, true);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("\u00e5.txt").substr(0, 1), "!");
}

}  // namespace
}  // namespace kelbrin::e2e
