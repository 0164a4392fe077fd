/*
 * Tests for the client engine, run against a local HTTP test server whose handler records the last
 * request and replies with whatever status, body and Date header the test last set through
 * answer(). Each fixture test builds an engine from a config that points at that server and at a
 * temporary share folder and state folder. It then checks how each request is formed, how status
 * codes and error bodies become error kinds, and how JSON replies are decoded. A last test enrols
 * against a real TestRoom instead of the canned server.
 */
#include "client/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/room_testing.h"
#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::ResponseWriter;
using http::testing::TestServer;
using testutil::TempDir;

// What the test server saw of the last request.
struct Seen {
  // Guards every field, since the server handler writes them on its own thread while the test
  // reads them.
  std::mutex mu;
  std::string method, target, auth, base, body;
};

// Stands in for the room server: answers every request with the status,
// body and headers the test sets.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Surrounding spaces and extra trailing slashes check that newEngine trims the server URL; the
    // first test expects exactly srv_.URL("").
    cfg_.Server = "  " + srv_.URL("/") + "//  ";
    cfg_.Folder = tmp_.path() + "/share";
    cfg_.State = tmp_.path() + "/state";
    cfg_.Person = "Ada";
    cfg_.Computer = "laptop";
  }
  std::unique_ptr<Engine> engine() {
    auto e = newEngine(*platform::Env::Default(), cfg_);
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }
  // Takes the same lock as the handler, so a reply is never half-updated while a request is being
  // served.
  void answer(int code, std::string body, std::string date = "") {
    std::scoped_lock l(seen_.mu);
    code_ = code;
    body_ = std::move(body);
    date_ = std::move(date);
  }

  TempDir tmp_;
  Seen seen_;
  int code_ = 200;
  std::string body_, date_;
  // Declared after the fields it reads, so it is built after them and destroyed before them; the
  // handler never touches a destroyed member.
  TestServer srv_{[this](ResponseWriter& w, Request& r) {
    // The whole body is read first, capped at 1 MiB, so the POST payload can be checked later.
    std::string body = *http::ReadAll(r.Body(), 1 << 20);
    std::scoped_lock l(seen_.mu);
    seen_.method = r.Method();
    seen_.target = r.RawPath() + "?" + r.RawQuery();
    seen_.auth = r.Header().Get("Authorization");
    seen_.base = r.Header().Get("X-Kelbrin-Base");
    seen_.body = body;
    // The Date header is sent only when the test set one, leaving the engine's server time
    // untouched otherwise.
    if (!date_.empty()) w.Header().Set("Date", date_);
    w.WriteHeader(code_);
    (void)w.Write(body_);
  }};
  config::Client cfg_;
};

TEST_F(EngineTest, NewEnginePreparesStateAndFolder) {
  auto e = engine();
  EXPECT_EQ(e->server, srv_.URL(""));
  EXPECT_EQ(e->cfg.Server, e->server);
  EXPECT_EQ(e->folder, cfg_.Folder);
  // The engine makes a 64-character token when it starts.
  EXPECT_EQ(e->token.size(), 64u);
  EXPECT_TRUE(fs::is_directory(cfg_.Folder));
  struct stat st;
  ASSERT_EQ(stat(cfg_.State.c_str(), &st), 0);
  // Only the permission bits are compared: the state folder must be private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder removed by a cleanup order (binding present) stays removed.
  fs::remove_all(cfg_.Folder);
  // With this binding file present, newEngine must not create the share folder again.
  std::ofstream(cfg_.State + "/purge-binding.json") << "{}";
  engine();
  EXPECT_FALSE(fs::exists(cfg_.Folder));

  // A CA file without certificates stops the engine.
  std::ofstream(tmp_.path() + "/ca.pem") << "not a certificate\n";
  cfg_.CAFile = tmp_.path() + "/ca.pem";
  auto bad = newEngine(*platform::Env::Default(), cfg_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "client: ca_file contained no certificates");

  // An index that does not decode stops it too.
  cfg_.CAFile.clear();
  // A truncated index.json makes engine creation fail.
  std::ofstream(cfg_.State + "/index.json") << "{";
  EXPECT_FALSE(newEngine(*platform::Env::Default(), cfg_));
}

TEST_F(EngineTest, StatusErrMapping) {
  auto e = engine();
  Context ctx = Context::Background();
  struct Case {
    int code;
    std::string body;
    const ErrorKind* kind;  // nullptr: compare text only
    std::string text;
  } cases[] = {
      {401, "", &ErrRevoked, "client: revoked"},
      {403, "{\"error\":\"x\"}", &ErrPending, "client: pending"},
      {404, "", &platform::ErrNotExist, "file does not exist"},
      {409, "{\"error\":\"offset\"}", &ErrOffset, "client: offset"},
      {409, "not json", &ErrConflict, "client: conflict"},
      {413, "", &ErrQuota, "client: quota"},
      {416, "", &ErrOffset, "client: offset"},
      {500, "{\"error\":\"offset\"}", &ErrOffset, "client: offset"},
      {500, "{\"error\":\"disk full\"}", nullptr, "client: http 500: disk full"},
      {502, "<html>", nullptr, "client: http 502"},
      {503, "{\"error\":\"busy\"}", &ErrRetry, "client: retry"},
      {503, "", nullptr, "client: http 503"},
  };
  // Every case goes through getChangesSine's error path. The same code can map differently by
  // body: 409 with "offset" gives ErrOffset but any other body gives ErrConflict, and 500 keeps
  // the server's error text only when the body is JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    answer(c.code, c.body);
    auto r = e->getChangesSince(ctx, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    if (c.kind) {
      EXPECT_TRUE(Is(r.error(), *c.kind));
    }
  }
  // Only the last request is recorded, so this checks the query and bearer token of the final
  // case.
  EXPECT_EQ(seen_.target, "/api/v1/changes?since=7");
  EXPECT_EQ(seen_.auth, "Bearer " + e->token);

  // A conflict carries the server's body.
  answer(409,
         "{\"error\":\"conflict\",\"server_time\":\"2026-01-02T03:04:05Z\","
         "\"current_hash\":\"abc\",\"current_by\":\"Bo\"}");
  auto r = e->getChangesSince(ctx, 0);
  ASSERT_FALSE(r);
  // The conflict body must still be found after the error is wrapped.
  const protocol::ErrorBody* body = conflictBody(Wrap(r.error(), "put a"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->CurrentHash, "abc");
  EXPECT_EQ(body->CurrentBy, "Bo");
  EXPECT_TRUE(errorsIsStop(Error(ErrRevoked)));
  EXPECT_FALSE(errorsIsStop(Error(ErrQuota)));
}

TEST_F(EngineTest, ChangesDecode) {
  auto e = engine();
  answer(200,
         "{\"generation\":9,\"files\":[{\"path\":\"a\",\"sha256\":\"h\",\"generation\":9}],"
         "\"website_access\":true}");
  auto c = e->getChangesSince(Context::Background(), 3);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Generation, 9);
  EXPECT_TRUE(c->WebsiteAccess);
  ASSERT_EQ(c->Files.size(), 1u);
  // JSON cut off mid-object must fail to decode rather than give a partial result.
  answer(200, "{\"generation\":");
  EXPECT_FALSE(e->getChangesSince(Context::Background(), 3));
}

TEST_F(EngineTest, PostJoin) {
  cfg_.Invite = "CODE-1";
  auto e = engine();
  Context ctx = Context::Background();
  answer(200, "{\"status\":\"active\",\"machine_id\":\"m1\"}");
  auto s = e->postJoin(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, "active");
  EXPECT_EQ(e->machineID, "m1");
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_NE(seen_.body.find("\"token\":\"" + e->token + "\""), std::string::npos);
  EXPECT_NE(seen_.body.find("\"invite\":\"CODE-1\""), std::string::npos);
  EXPECT_NE(seen_.body.find("\"person\":\"Ada\""), std::string::npos);

  // An unknown status is an error for postJoin, and the message quotes it with its escapes intact.
  answer(200, "{\"status\":\"we\\\"ird\"}");
  s = e->postJoin(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "join response has unknown status \"we\\\"ird\"");

  answer(200, "[");
  s = e->postJoin(ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("join response: ", 0), 0u);

  answer(400, "{\"error\":\"invite\"}");
  EXPECT_TRUE(Is(e->postJoin(ctx).error(), ErrInvite));
  answer(400, "{\"error\":\"person\"}");
  // A 400 other than "invite" puts the server's error word in parentheses; a non-JSON body leaves
  // them empty.
  EXPECT_EQ(e->postJoin(ctx).error().message(), "join rejected by server: HTTP 400 (person)");
  answer(502, "gateway");
  EXPECT_EQ(e->postJoin(ctx).error().message(), "join rejected by server: HTTP 502 ()");
}

TEST_F(EngineTest, GetJoin) {
  auto e = engine();
  Context ctx = Context::Background();
  // Unlike the other calls, getJoin returns 401 and 403 as status strings, not errors, and passes
  // an unknown status through as it is.
  answer(401, "");
  EXPECT_EQ(*e->getJoin(ctx), "revoked");
  answer(403, "");
  EXPECT_EQ(*e->getJoin(ctx), "pending");
  answer(200, "{\"status\":\"something new\",\"machine_id\":\"m2\"}");
  EXPECT_EQ(*e->getJoin(ctx), "something new");
  EXPECT_EQ(e->machineID, "m2");
  answer(500, "x");
  EXPECT_EQ(e->getJoin(ctx).error().message(), "client: join 500");
}

TEST_F(EngineTest, DeleteRemote) {
  auto e = engine();
  // 404 counts as success, since the file is already gone on the server.
  for (int code : {204, 404}) {
    answer(code, "");
    EXPECT_TRUE(e->deleteRemote(Context::Background(), "a b/ø&x.txt", "base1"));
  }
  EXPECT_EQ(seen_.method, "DELETE");
  // The path is form-encoded: a space becomes '+', and '/', '&' and UTF-8 bytes are
  // percent-encoded.
  EXPECT_EQ(seen_.target, "/api/v1/files?path=a+b%2F%C3%B8%26x.txt");
  EXPECT_EQ(seen_.base, "base1");
  answer(409, "{\"error\":\"conflict\",\"server_time\":\"2026-01-02T03:04:05Z\"}");
  EXPECT_TRUE(Is(e->deleteRemote(Context::Background(), "a", "b").error(), ErrConflict));
}

TEST_F(EngineTest, DebugLinesAndServerDate) {
  cfg_.Debug = true;
  auto e = engine();
  std::vector<std::string> lines;
  e->debugLine = [&](std::string_view l) { lines.emplace_back(l); };
  answer(204, "", "Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(e->deleteRemote(Context::Background(), "secret/file.txt", "h"));
  EXPECT_EQ(e->serverTime.Unix(), 784111777);
  // In the empty case the reply is replaced with an RFC 850 Date one second later, and that value
  // is taken. The "garbage" case that follows cannot be parsed, so serverTime keeps the earlier
  // value.
  for (const char* bad : {"", "garbage"}) {
    answer(204, "", bad);
    if (*bad == 0) answer(204, "", "Sunday, 06-Nov-94 08:49:38 GMT");
    ASSERT_TRUE(e->deleteRemote(Context::Background(), "x", "h"));
  }
  // The RFC 850 form was taken, the unparseable one left it alone.
  EXPECT_EQ(e->serverTime.Unix(), 784111778);

  // One debug line per request, three deletes in all.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("debug DELETE /api/v1/files -> HTTP 204 (", 0), 0u) << lines[0];
  for (const auto& l : lines) {
    // Debug lines leave out the query, so file paths and the token never appear in them.
    EXPECT_EQ(l.find("secret"), std::string::npos);
    EXPECT_EQ(l.find(e->token), std::string::npos);
  }

  // A transport error is printed with its message.
  e->server = "http://127.0.0.1:1";
  auto r = e->getChangesSince(Context::Background(), 0);
  ASSERT_FALSE(r);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].rfind("debug GET /api/v1/changes -> ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].find("since"), std::string::npos);
}

TEST(FormatElapsed, Table) {
  // Input is milliseconds: 61001 is one minute plus 1.001 s, so the result reads "1m1.001s", and
  // whole hours keep their zero minutes and seconds.
  EXPECT_EQ(formatElapsed(0), "0s");
  EXPECT_EQ(formatElapsed(12), "12ms");
  EXPECT_EQ(formatElapsed(1500), "1.5s");
  EXPECT_EQ(formatElapsed(61001), "1m1.001s");
  EXPECT_EQ(formatElapsed(3600000), "1h0m0s");
}

// Enrolment against a real room: pending until approved, then the feed.
TEST(EngineRoomTest, EnrolsAndReadsTheFeed) {
  TempDir dir;
  TestRoom room(dir.Join("data"));
  auto e = room.approvedEngine(dir.Join("folder"), dir.Join("state"));
  // A real room gives a 32-character machine id, and a fresh room's feed from generation 0 has no
  // files.
  EXPECT_EQ(e->machineID.size(), 32u);
  auto feed = e->getChangesSince(Context::Background(), 0);
  ASSERT_TRUE(feed) << feed.error().message();
  EXPECT_TRUE(feed->Files.empty());
}

}  // namespace
}  // namespace kelbrin::client
