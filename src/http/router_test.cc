/*
 * Tests the Router's routing decisions through Lookup against a fixture table of registered
 * patterns. They cover most-specific selection, decoded path values, slash and trailing-slash
 * redirects, refused paths and 405 method lists. Separate tests register malformed patterns and
 * pattern pairs to check what Add refuses, and check a catch-all route. A final test drives
 * ServeHTTP end to end over a test server and checks status codes, headers and bodies.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing.h"

namespace kelbrin::http {
namespace {

using Kind = Router::Route::Kind;

// Only routing decisions are inspected, so the handlers do nothing.
Handler noop() {
  return [](ResponseWriter&, Request&) {};
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every pattern must register, so the table itself must be conflict-free. For example, "GET
    // /admin/{$}" is more specific than "/admin/" in both method and last segment, so the two
    // coexist.
    for (const char* p :
         {"GET /healthz", "POST /api/v1/join", "GET /api/v1/join", "PUT /api/v1/uploads/{id}",
          "POST /api/v1/uploads/{id}/complete", "GET /share/logo.svg", "GET /share/{id}",
          "GET /share/{id}/file/{path...}", "/room/", "GET /admin", "GET /admin/{$}",
          "GET /admin/login", "POST /admin/login", "/admin/", "/admin/website", "/admin/website/",
          "GET /client", "GET /client/{$}", "/client/website/"}) {
      // The streamed pattern names the entry that failed to register.
      ASSERT_TRUE(router_.Add(p, noop())) << p;
    }
  }
  Router router_;
};

// Notable traces: HEAD is served by a GET pattern; "logo%2Esvg" decodes to the literal; DELETE on
// "/admin/login" falls to the method-less "/admin/"; "GET /admin/" prefers {$} over the prefix;
// "GET /" matches nothing because no pattern here has a lone root.
TEST_F(RouterTest, PicksTheMostSpecificPattern) {
  struct Case {
    const char* method;
    const char* path;
    Kind kind;
    const char* pattern_or_location;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {"GET", "/healthz", Kind::kFound, "GET /healthz", {}},
      {"HEAD", "/healthz", Kind::kFound, "GET /healthz", {}},
      {"GET", "/api/v1/join", Kind::kFound, "GET /api/v1/join", {}},
      {"POST", "/api/v1/join", Kind::kFound, "POST /api/v1/join", {}},
      {"PUT", "/api/v1/uploads/abc", Kind::kFound, "PUT /api/v1/uploads/{id}", {{"id", "abc"}}},
      {"PUT",
       "/api/v1/uploads/a%2Fb%20c",
       Kind::kFound,
       "PUT /api/v1/uploads/{id}",
       {{"id", "a/b c"}}},
      {"POST",
       "/api/v1/uploads/x/complete",
       Kind::kFound,
       "POST /api/v1/uploads/{id}/complete",
       {{"id", "x"}}},
      {"GET", "/share/logo.svg", Kind::kFound, "GET /share/logo.svg", {}},
      {"GET", "/share/logo%2Esvg", Kind::kFound, "GET /share/logo.svg", {}},
      {"GET", "/share/abc", Kind::kFound, "GET /share/{id}", {{"id", "abc"}}},
      {"GET",
       "/share/abc/file/a/b%20c.txt",
       Kind::kFound,
       "GET /share/{id}/file/{path...}",
       {{"id", "abc"}, {"path", "a/b c.txt"}}},
      {"GET",
       "/share/abc/file/",
       Kind::kFound,
       "GET /share/{id}/file/{path...}",
       {{"id", "abc"}, {"path", ""}}},
      {"GET",
       "/share/abc/file/%C3%A6%FF",
       Kind::kFound,
       "GET /share/{id}/file/{path...}",
       {{"id", "abc"}, {"path", "\xC3\xA6\xFF"}}},
      {"GET", "/share/abc/file", Kind::kRedirect, "/share/abc/file/", {}},
      {"GET", "/room", Kind::kRedirect, "/room/", {}},
      {"POST", "/room/a/b", Kind::kFound, "/room/", {}},
      {"GET", "/admin", Kind::kFound, "GET /admin", {}},
      {"GET", "/admin/", Kind::kFound, "GET /admin/{$}", {}},
      {"POST", "/admin/", Kind::kFound, "/admin/", {}},
      {"GET", "/admin/login", Kind::kFound, "GET /admin/login", {}},
      {"POST", "/admin/login", Kind::kFound, "POST /admin/login", {}},
      {"DELETE", "/admin/login", Kind::kFound, "/admin/", {}},
      {"GET", "/admin/other/page", Kind::kFound, "/admin/", {}},
      {"POST", "/admin/website", Kind::kFound, "/admin/website", {}},
      {"GET", "/admin/website/sites", Kind::kFound, "/admin/website/", {}},
      {"GET", "/client", Kind::kFound, "GET /client", {}},
      {"GET", "/client/", Kind::kFound, "GET /client/{$}", {}},
      {"GET", "/client/website", Kind::kRedirect, "/client/website/", {}},
      {"GET", "/nothing", Kind::kNotFound, "", {}},
      {"GET", "/", Kind::kNotFound, "", {}},
      {"GET", "/share//x", Kind::kRedirect, "/share/x", {}},
      {"GET", "/share/x/../y", Kind::kBadRequest, "", {}},
      {"GET", "/share/%2e%2E", Kind::kBadRequest, "", {}},
      {"GET", "/share/./x", Kind::kBadRequest, "", {}},
      {"GET", "/share/a%00b", Kind::kBadRequest, "", {}},
      {"GET", "/share/%zz", Kind::kBadRequest, "", {}},
  };
  // The pattern and values are checked only for found routes, and the location only for redirects.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = router_.Lookup(c.method, c.path);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == Kind::kFound) {
      EXPECT_EQ(r.pattern, c.pattern_or_location);
      EXPECT_EQ(r.values, c.values);
    }
    if (c.kind == Kind::kRedirect) {
      EXPECT_EQ(r.location, c.pattern_or_location);
    }
  }
}

// The allow lists come sorted from a set, and a GET pattern adds HEAD. "POST /client/" matches
// only the path of "GET /client/{$}", so GET and HEAD are listed.
TEST_F(RouterTest, MethodNotAllowedListsTheMethods) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> allow;
  } cases[] = {
      {"POST", "/healthz", {"GET", "HEAD"}},
      {"DELETE", "/api/v1/join", {"GET", "HEAD", "POST"}},
      {"GET", "/api/v1/uploads/x", {"PUT"}},
      {"POST", "/client/", {"GET", "HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = router_.Lookup(c.method, c.path);
    EXPECT_EQ(r.kind, Kind::kMethodNotAllowed);
    EXPECT_EQ(r.allow, c.allow);
  }
}

// "" has no path, "GET" has no slash-led path, "get /x" has a lowercase method, "/a/{x" and
// "/a/{x}y" have braces that are not a whole segment, "/a//b" has an empty inner segment, and
// "/a/{}" has an empty wildcard name.
TEST(RouterPatternTest, RefusesMalformedAndConflictingPatterns) {
  for (const char* bad : {"", "GET", "get /x", "x", "GET x", "/a/{x", "/a/{x}y", "/a/{x...}/b",
                          "/a/{$}/b", "/a//b", "/a/{x}/{x}", "/a/../b", "/a/{1x}", "/a/{}"}) {
    SCOPED_TRACE(bad);
    Router r;
    EXPECT_FALSE(r.Add(bad, noop()));
  }
  // Example: "GET /a/{x}" and "/a/b" differ in opposite directions (method narrower, segment
  // wider), so they overlap. "/a/{$}" and "/a/{x}" are disjoint because a single wildcard never
  // matches an empty segment.
  struct Pair {
    const char* first;
    const char* second;
    bool conflict;
  } pairs[] = {
      {"GET /a/{x}", "GET /a/{y}", true}, {"GET /a/{x}", "/a/b", true},  // neither is more specific
      {"/x/{p...}", "/x/", true},         {"GET /x", "GET /x", true},
      {"GET /x", "HEAD /x", false},       {"GET /a/{x}", "POST /a/b", false},
      {"GET /a/{x}", "GET /a/b", false},  {"/a/", "GET /a/b", false},
      {"/a/{$}", "/a/{x}", false},        {"GET /", "GET /api/status", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.first) + " + " + p.second);
    Router r;
    ASSERT_TRUE(r.Add(p.first, noop()));
    // !has_value() is true exactly when the second Add failed.
    EXPECT_EQ(!r.Add(p.second, noop()).has_value(), p.conflict);
  }
}

// "GET /" is a catch-all prefix, so it also answers HEAD. A POST to an unknown path matches only
// its path, which gives 405 with GET and HEAD.
TEST(RouterPatternTest, CatchAllAnswersOtherMethodsWith405) {
  Router r;
  ASSERT_TRUE(r.Add("GET /", noop()));
  ASSERT_TRUE(r.Add("POST /api/setup", noop()));
  EXPECT_EQ(r.Lookup("GET", "/api/unknown").pattern, "GET /");
  EXPECT_EQ(r.Lookup("HEAD", "/no-such-page").pattern, "GET /");
  auto post = r.Lookup("POST", "/no-such-page");
  EXPECT_EQ(post.kind, Kind::kMethodNotAllowed);
  EXPECT_EQ(post.allow, (std::vector<std::string>{"GET", "HEAD"}));
}

// srv is declared after router and destroyed first, so the router outlives the handler, as
// AsHandler requires.
TEST(RouterServeTest, AnswersOverHTTP) {
  Router router;
  // Echoes the matched pattern and both path values so the body shows what ServeHTTP set on the
  // request.
  router.Handle("GET /share/{id}/file/{path...}", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Pattern() + "|" + r.PathValue("id") + "|" + r.PathValue("path"));
  });
  router.Handle("/room/", [](ResponseWriter& w, Request& r) { (void)w.Write("room"); });
  testing::TestServer srv(router.AsHandler());
  Client client = MUST(Client::New());
  auto get = [&](const std::string& method, const std::string& path) {
    ClientRequest req;
    req.method = method;
    req.url = srv.URL(path);
    auto resp = client.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    return std::move(*resp);
  };

  // "%2F" inside a segment comes back as a plain '/' in the joined path value.
  auto found = get("GET", "/share/k1/file/a%2Fb/c%20d");
  EXPECT_EQ(found.Status(), 200);
  EXPECT_EQ(MUST(ReadAll(found, 1 << 20)), "GET /share/{id}/file/{path...}|k1|a/b/c d");

  auto missing = get("GET", "/nothing");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.Header().Get("X-Content-Type-Options"), "nosniff");
  // The router's own 404 has a fixed plain-text body with nosniff.
  EXPECT_EQ(MUST(ReadAll(missing, 1 << 20)), "404 page not found\n");

  auto wrong = get("POST", "/share/k1/file/x");
  EXPECT_EQ(wrong.Status(), 405);
  EXPECT_EQ(wrong.Header().Get("Allow"), "GET, HEAD");

  // The query is not part of the path Lookup sees, yet it must survive the redirect.
  auto redirect = get("GET", "/room?x=1");
  EXPECT_EQ(redirect.Status(), 301);
  EXPECT_EQ(redirect.Header().Get("Location"), "/room/?x=1");

  // The dot segments are encoded, and they are refused after decoding.
  auto bad = get("GET", "/share/k1/file/%2e%2e/etc");
  EXPECT_EQ(bad.Status(), 400);
}

}  // namespace
}  // namespace kelbrin::http
