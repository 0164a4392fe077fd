/*
 * Checks the dashboard host helpers against real test servers. placeFor must be stable for a path
 * and differ across paths. The token file must be written by replacement with mode 0600, even over
 * a symlink. aliveAt must need a listener, the right token and the marker header. The route table
 * must serve the page and its files openly while guarding the API. The probe and route tests
 * install their handler or address after the server starts, since both need that server's address.
 */
#include "desktop/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "desktop/guard.h"
#include "http/router.h"
#include "http/testing.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

TEST(Host, EachConfigurationHasItsOwnPlace) {
  const auto a = placeFor("/home/anna/rooms/work.toml");
  const auto again = placeFor("/home/anna/rooms/work.toml");
  const auto b = placeFor("/home/anna/rooms/family.toml");
  EXPECT_EQ(a.address, again.address);
  EXPECT_EQ(a.tokenFile, again.tokenFile);
  // Two different configuration paths must get different addresses and token files.
  EXPECT_NE(a.address, b.address);
  EXPECT_NE(a.tokenFile, b.tokenFile);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.address, m, std::regex("127\\.0\\.0\\.1:(\\d+)")));
  const int port = std::stoi(m[1]);
  EXPECT_GE(port, 20000);
  EXPECT_LT(port, 60000);
  EXPECT_TRUE(
      std::regex_match(a.tokenFile, std::regex("/home/anna/rooms/desktop-token-[0-9a-f]{16}")));
  // The SHA-256 digest of the path text decides (computed elsewhere).
  const auto known = placeFor("/c.toml");
  // Fixed expected values pin placeFor to the digest, so a change in the hashing or the derivation
  // breaks them.
  EXPECT_EQ(known.address, "127.0.0.1:30876");
  EXPECT_EQ(known.tokenFile, "/desktop-token-412430fcc708f073");
}

TEST(Host, TokenFileIsReplacedNeverWrittenThrough) {
  testutil::TempDir dir;
  auto token = newToken(*platform::Env::Default());
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
  const std::string victim = dir.WriteFile("victim", "keep");
  const std::string path = dir.Join("desktop-token");
  // A symlink to victim sits at the token path; writing must replace the link and leave victim's
  // "keep" untouched.
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(writeTokenFile(*platform::Env::Default(), path, *token));
  EXPECT_EQ(testutil::ReadFile(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testutil::ReadFile(path), *token + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A stale file is overwritten.
  ASSERT_TRUE(writeTokenFile(*platform::Env::Default(), path, std::string(64, 'b')));
  EXPECT_EQ(testutil::ReadFile(path), std::string(64, 'b') + "\n");
}

TEST(Host, ProbeNeedsALiveDashboardWithTheToken) {
  const std::string token(64, 'c');
  http::Router router;
  router.Handle("GET /healthz", [&](auto& w, auto& r) { health(w, r, token); });
  std::string address;
  http::testing::TestServer dashboard(
      [&](http::ResponseWriter& w, http::Request& r) { guard(address, router.AsHandler())(w, r); });
  address = dashboard.Address();
  EXPECT_TRUE(aliveAt(address, token));
  EXPECT_FALSE(aliveAt(address, std::string(64, 'd')));
  // A wrong token and an empty one both fail against the same live dashboard.
  EXPECT_FALSE(aliveAt(address, ""));
  // Another program that answers 200 without the header.
  http::testing::TestServer other(
      [](http::ResponseWriter& w, http::Request&) { http::PlainError(w, 200, "ok"); });
  EXPECT_FALSE(aliveAt(other.Address(), token));
  // Nobody listening.
  std::string closed;
  {
    // The server is destroyed at the end of this scope, so its address has no listener afterwards.
    http::testing::TestServer gone([](http::ResponseWriter&, http::Request&) {});
    closed = gone.Address();
  }
  EXPECT_FALSE(aliveAt(closed, token));
}

// The route table: the page for every other GET, its files with their
// types, and the token on everything that reads or changes anything.
TEST(Host, RoutesServeThePageItsFilesAndGuardTheRest) {
  testutil::TempDir dir;
  const std::string token(64, 'e');
  app a(Context::Background(), dir.Join("client.toml"), nullptr,
        [](const Context&, Channel<std::string>*, const config::Client&) { return Ok(); });
  http::Handler handler;
  http::testing::TestServer dashboard(
      [&](http::ResponseWriter& w, http::Request& r) { handler(w, r); });
  // routes needs the server's address, so the handler is installed after the server starts,
  // through the captured reference.
  handler = routes(a, dashboard.Address(), token);
  const std::string origin = "http://" + dashboard.Address();
  struct Case {
    std::string method, path;
    bool with_token;
    int status;
    std::string type;  // Content-Type, or the start of the body for errors
  };
  // GET on unknown paths, including ones under /api and /ui, falls back to the page; only other
  // methods on such paths get 405.
  const Case cases[] = {
      {"GET", "/", false, 200, "text/html; charset=utf-8"},
      {"GET", "/applications/files", false, 200, "text/html; charset=utf-8"},
      {"GET", "/api/no-such-route", false, 200, "text/html; charset=utf-8"},
      {"GET", "/ui/no-such-file.js", false, 200, "text/html; charset=utf-8"},
      {"HEAD", "/setup", false, 200, "text/html; charset=utf-8"},
      {"POST", "/no-such-page", true, 405, ""},
      {"GET", "/ui/app.js", false, 200, "text/javascript; charset=utf-8"},
      {"GET", "/ui/style.css", false, 200, "text/css; charset=utf-8"},
      {"GET", "/ui/logo.svg", false, 200, "image/svg+xml"},
      {"GET", "/ui/files.js", false, 200, "text/javascript; charset=utf-8"},
      {"GET", "/api/status", false, 401, "Unauthorized"},
      {"GET", "/api/status", true, 200, "application/json; charset=utf-8"},
      {"GET", "/api/diagnostics", false, 401, "Unauthorized"},
      {"GET", "/admin/open", false, 401, "Unauthorized"},
      {"GET", "/website/open", false, 401, "Unauthorized"},
      {"POST", "/api/setup", false, 401, "Unauthorized"},
      {"POST", "/api/pick-folder", false, 401, "Unauthorized"},
      {"GET", "/healthz", true, 200, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    http::ClientRequest req{.method = c.method, .url = dashboard.URL(c.path)};
    // Every POST carries the dashboard's own origin as its Origin header.
    if (c.method == "POST") req.header.Set("Origin", origin);
    if (c.with_token) req.header.Set(kTokenHeader, token);
    auto got = http::testing::Fetch(std::move(req));
    EXPECT_EQ(got.status, c.status);
    // The Content-Security-Policy header is on every answer, including 401 and 405.
    EXPECT_EQ(got.header.Get("Content-Security-Policy"), kContentSecurityPolicy);
    if (c.status == 200) {
      EXPECT_EQ(got.header.Get("Content-Type"), c.type);
      // HEAD gets the page's headers with an empty body, while every 200 GET has a body.
      EXPECT_EQ(got.body.empty(), c.method == "HEAD");
    } else {
      // For errors, type holds the expected start of the body.
      EXPECT_TRUE(got.body.starts_with(c.type)) << got.body;
    }
  }
  // The page loads app.js as a deferred script.
  EXPECT_TRUE(http::testing::Fetch(http::ClientRequest{.url = dashboard.URL("/")})
                  .has("<script src=\"/ui/app.js\" defer></script>"));
}

}  // namespace
}  // namespace kelbrin::desktop
