// The website editor gateway of a real `kelbrin serve`: what reaches an
// editor stand-in that records every request, for which sessions, paths,
// methods and origins; and what the browser gets back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/harness.h"
#include "http/io.h"
#include "http/request.h"
#include "http/testing.h"
#include "index/store.h"
#include "testutil/net.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

using json = nlohmann::json;

// Expected value of the editor token header on every forwarded request; SetUp writes it with a
// trailing newline to the token file, so the room must strip that newline for the equality checks
// to hold.
const std::string kToken = "editor-token-0123456789abcdef0123456789";
// Policy expected on every gateway answer except those under /preview/, whether the editor was
// reached or the request was refused.
const std::string kEditorCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'self'";
// Preview answers get a sandboxed policy with scripts off, picked by the /preview/ prefix in the
// session test.
const std::string kPreviewCSP =
    "sandbox allow-same-origin; default-src 'self'; script-src 'none'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data:; base-uri 'none'";
// Exact body the gateway, and the real editor, give a client role that asks for an
// administrator-only path.
const std::string kAdminOnly = "Administratoradgang kræves.\n";
// Exact body when the session's computer lost its rights or was kicked.
const std::string kRevoked = "Website-adgangen er trukket tilbage.\n";

// A request as the editor stand-in saw it.
struct Seen {
  // Method and target as received, so query strings and percent-encoding can be compared
  // unchanged; body is empty when reading it failed.
  std::string method, target, body;
  http::Headers header;
};

// Answers every request with "echo", headers that must not reach the
// browser, and one cookie of its own; keeps what arrived.
class Editor {
 public:
  // Every answer also carries the room's own header names and a planted session cookie, so the
  // tests can check that the gateway drops them on the way back.
  Editor()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          // Bodies are read up to 1 << 20 bytes (1,048,576).
          auto body = http::ReadAll(r.Body(), 1 << 20);
          {
            // The lock guards seen_, which this handler writes and Take drains from the test
            // thread.
            std::scoped_lock lock(mu_);
            seen_.push_back({r.Method(), r.Target(), body ? *body : "", r.Header()});
          }
          // Both names start with the room's own prefix, in two letter cases, and must never reach
          // the browser.
          w.Header().Set("X-Kelbrin-Editor-Token", "leaked");
          w.Header().Set("x-kelbrin-generation", "7");
          // A session cookie with the room's name that must be dropped, beside the editor's own
          // cookie, which must pass.
          w.Header().Add("Set-Cookie", "kelbrin_session=planted; Path=/");
          w.Header().Add("Set-Cookie", "editor_view=list; Path=/");
          w.Header().Set("Content-Type", "text/plain");
          w.WriteHeader(200);
          (void)w.Write("echo");
        }) {}
  std::string URL() const { return "http://" + server_.Address(); }
  // The requests seen since the last call.
  std::vector<Seen> Take() {
    std::scoped_lock lock(mu_);
    // Swaps in an empty vector, so a second call with no new traffic returns nothing and each
    // check sees only its own requests.
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last, so it is built after the mutex and vector its handler uses and destroyed before
  // them.
  http::testing::TestServer server_;
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each Gateway test gets a fresh token file in its own temporary directory.
    std::string token_file = tmp_.WriteFile("editor.token", kToken + "\n");
    ::chmod(token_file.c_str(), 0600);
    configure(editor_.URL(), token_file);
    ASSERT_TRUE(room_.Start()) << room_.Log();
  }
  // Only takes effect at the next Start, which is why the missing-editor test stops the room,
  // reconfigures and starts it again.
  void configure(const std::string& upstream, const std::string& token_file) {
    room_.SetExtraConfig("website_upstream = \"" + upstream + "\"\nwebsite_token_file = \"" +
                         token_file + "\"\n");
  }

  Answer send(const std::string& method, const std::string& path, const std::string& cookie,
              std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& body = "") {
    // An empty cookie sends no Cookie header at all, which is the unauthenticated case.
    http::ClientRequest req{.method = method, .url = room_.URL() + path};
    if (!cookie.empty()) req.header.Set("Cookie", "kelbrin_session=" + cookie);
    for (auto& [k, v] : headers) req.header.Add(k, v);
    // Only POST and PUT get a form body with an explicit length; other methods go out without one.
    if (method == "POST" || method == "PUT") {
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      req.content_length = static_cast<int64_t>(body.size());
      http::SetBody(req, body);
    }
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    // A failed exchange yields a default Answer, so the test records the failure and goes on
    // instead of dereferencing an error.
    return a ? *a : Answer{};
  }
  static std::string cookieOf(const Answer& a) {
    std::smatch m;
    for (const auto& v : a.header.Values("Set-Cookie")) {
      // Takes the first Set-Cookie value that starts with a 32-character lowercase hex session id;
      // returns empty if none does, which the tests then assert against.
      if (std::regex_search(v, m, std::regex("^kelbrin_session=([0-9a-f]{32})"))) return m[1];
    }
    return "";
  }
  std::string passwordSession() {
    // A right password answers 303 with the new session cookie.
    auto a = send("POST", "/admin/login", "", {}, std::string("password=") + Room::kPassword);
    EXPECT_EQ(a.status, 303);
    return cookieOf(a);
  }
  // A computer of the role (and administrator end) that opened the editor
  // (website) or the panel with a device ticket; gives its session and id.
  std::pair<std::string, std::string> deviceSession(const std::string& name,
                                                    const std::string& role, bool website,
                                                    std::optional<Time> until = std::nullopt) {
    // The join body carries this bearer token; the same token later authorises the ticket request.
    const std::string token = "computer-token-" + name;
    auto joined = PostJSON(room_.URL() + "/api/v1/join",
                           json{{"person", "Anna"}, {"computer", name}, {"token", token}}.dump());
    EXPECT_TRUE(joined && joined->status == 200);
    std::string id = json::parse(joined->body).value("machine_id", "");
    // Approval sets the role and its optional end time directly in the store, outside the HTTP
    // API.
    EXPECT_TRUE(room_.WithStore([&](index::Store& s) {
      return s.ApproveWithRole(Context::Background(), id, role, until, Now());
    }));
    auto ticket =
        send("POST", website ? "/api/v1/website-ticket" : "/api/v1/admin-ticket", "",
             {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(ticket.status, 200) << ticket.body;
    std::string t = json::parse(ticket.body, nullptr, false).value("ticket", "");
    // The ticket is spent on the matching device path, which sets the session cookie and redirects
    // to the editor desktop or the admin panel.
    auto a = send("GET", (website ? "/website/device?ticket=" : "/admin/device?ticket=") + t, "");
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), website ? "/client/website/desktop" : "/admin");
    return {cookieOf(a), id};
  }

  // Declared first, so the room's directory, built from tmp_.Join, exists before room_ and
  // outlives it.
  testutil::TempDir tmp_;
  // Declared before room_, so its URL is ready when SetUp configures the room.
  Editor editor_;
  Room room_{tmp_.Join("room")};
};

TEST_F(Gateway, SessionsAndPathsDecideWhatReachesTheEditor) {
  const std::string admin = passwordSession();
  // A device admin is set up with a one-hour role end, to show it is treated like the password
  // admin.
  const std::string client = deviceSession("web", "website", true).first;
  const std::string device_admin =
      deviceSession("adm", "admin", true, Now().Add(std::chrono::hours(1))).first;
  ASSERT_FALSE(admin.empty() || client.empty() || device_admin.empty());
  struct Case {
    std::string method, path;
    bool client_may;
  };
  // The last field says whether the client role may reach the path; administrators may reach all
  // of them.
  const Case cases[] = {
      {"GET", "/admin/website", false},
      {"GET", "/admin/website/sites", false},
      {"POST", "/admin/website/sites", false},
      {"GET", "/client", true},
      {"GET", "/client/", true},
      {"GET", "/client/website", true},
      {"GET", "/client/website/desktop", true},
      {"POST", "/editor/sites/klub", true},
      {"GET", "/editor/sites/klub?page=index.html", true},
      {"POST", "/editor/publish-public", false},
      {"POST", "/editor/publish-public/klub", false},
      {"POST", "/editor/publish%2Dpublic", false},
      {"GET", "/preview/klub/index.html", true},
      {"GET", "/assets/editor.js", true},
      {"GET", "/source/klub/model.site-model", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Only /preview/ paths get the sandboxed policy; all other paths, refused or not, get the
    // editor policy.
    const std::string& csp = c.path.starts_with("/preview/") ? kPreviewCSP : kEditorCSP;
    for (const auto& [cookie, role] :
         {std::pair{admin, "admin"}, {device_admin, "admin"}, {client, "client"}}) {
      auto a = send(c.method, c.path, cookie);
      EXPECT_EQ(a.header.Get("Content-Security-Policy"), csp);
      EXPECT_EQ(a.header.Get("X-Frame-Options"), "SAMEORIGIN");
      EXPECT_EQ(a.header.Get("Referrer-Policy"), "no-referrer");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
      auto seen = editor_.Take();
      // A refused client request must never reach the editor, so seen stays empty.
      if (std::string(role) == "client" && !c.client_may) {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, kAdminOnly);
        EXPECT_TRUE(seen.empty());
        continue;
      }
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "echo");
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, c.method);
      EXPECT_EQ(seen[0].target, c.path) << "path and query as they came";
      EXPECT_EQ(seen[0].header.Get("X-Kelbrin-Editor-Role"), role);
      // The room adds its own token even though the browser sent none.
      EXPECT_EQ(seen[0].header.Get("X-Kelbrin-Editor-Token"), kToken);
    }
    // Without a session, or with one the server does not know, the login.
    for (std::string cookie : {std::string(), std::string(32, 'a')}) {
      auto a = send(c.method, c.path, cookie);
      EXPECT_EQ(a.status, 303);
      EXPECT_EQ(a.header.Get("Location"), "/admin/login");
    }
    EXPECT_TRUE(editor_.Take().empty());
  }

  // Only GET, HEAD and POST go through, after the session check.
  EXPECT_EQ(send("PUT", "/editor/sites/klub", "").status, 303);
  auto put = send("PUT", "/editor/sites/klub", client);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Metoden er ikke tilladt.\n");
  EXPECT_EQ(send("DELETE", "/admin/website/sites", client).body, kAdminOnly);
  EXPECT_EQ(send("DELETE", "/admin/website/sites", admin).status, 405);
  EXPECT_EQ(send("HEAD", "/editor/sites/klub", client).status, 200);
  // Of the method checks, only the HEAD reached the editor.
  EXPECT_EQ(editor_.Take().size(), 1u);
}

TEST_F(Gateway, AccessEndsWithTheComputersRights) {
  auto [session, id] = deviceSession("adm", "admin", true, Now().Add(std::chrono::hours(1)));
  EXPECT_EQ(send("GET", "/admin/website/sites", session).status, 200);
  // The administrator's time runs out: the next request ends the session.
  ASSERT_TRUE(room_.WithStore([&, id = id](index::Store& s) {
    return s.SetRole(Context::Background(), id, "admin", Now().Add(-std::chrono::minutes(1)));
  }));
  // Any path, even one a client may use, gets the revoked body once the role has ended.
  auto expired = send("GET", "/client/website/desktop", session);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.body, kRevoked);
  ASSERT_TRUE(room_.WithStore([&, id = id](index::Store& s) {
    return s.SetRole(Context::Background(), id, "website", std::nullopt);
  }));
  // Restoring the role does not bring the session back; the expired request already ended it, so
  // the login redirect follows.
  auto gone = send("GET", "/client/website/desktop", session);
  EXPECT_EQ(gone.status, 303) << "the session is gone even though access came back";
  // A computer kicked out meanwhile.
  auto [client, client_id] = deviceSession("web", "website", true);
  ASSERT_TRUE(room_.WithStore([&, client_id = client_id](index::Store& s) {
    // Kicking the computer revokes its existing session the same way.
    return s.Kick(Context::Background(), client_id, Now());
  }));
  EXPECT_EQ(send("GET", "/client/website/desktop", client).body, kRevoked);
  // Only the first administrator request reached the editor; the revoked, redirected and kicked
  // ones did not.
  EXPECT_TRUE(editor_.Take().size() == 1u);
}

TEST_F(Gateway, OnlyTheSameOriginMayPost) {
  const std::string admin = passwordSession();
  const std::string host = room_.URL().substr(7);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  // No Origin passes; either scheme with the exact host passes; a null Origin passes only with
  // Sec-Fetch-Site same-origin; a trailing slash, an upper-case scheme, a foreign host, or an
  // Origin that differs from the Host header sent are refused.
  const Case cases[] = {
      {{}, true},
      {{{"Origin", "http://" + host}}, true},
      {{{"Origin", "https://" + host}}, true},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Origin", "null"}}, false},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://" + host + "/"}}, false},
      {{{"Origin", "HTTP://" + host}}, false},
      {{{"Origin", "http://" + host}, {"Host", "evil.example"}}, false},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/editor/sites/klub", admin, c.headers, "title=x");
    std::string trace;
    for (const auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
    // The trace is set after the request is sent, but still labels every expectation below for
    // this case.
    SCOPED_TRACE(trace);
    auto seen = editor_.Take();
    if (c.passes) {
      EXPECT_EQ(a.status, 200) << a.body;
      ASSERT_EQ(seen.size(), 1u);
      // The form body reaches the editor byte for byte.
      EXPECT_EQ(seen[0].body, "title=x");
    } else {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "Ugyldig oprindelse.\n");
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(Gateway, OwnHeadersAndTheSessionCookieNeverCross) {
  const std::string client = deviceSession("web", "website", true).first;
  // The session goes in a hand-built Cookie header between two other cookies, with forged own
  // headers and a Connection header that names one of them.
  auto a = send("GET", "/client/website/desktop?x=1", "",
                {{"Cookie", "editor_view=grid; kelbrin_session=" + client + "; theme=dark"},
                 {"X-Kelbrin-Editor-Token", "forged"},
                 {"X-Kelbrin-Editor-Role", "admin"},
                 {"x-kelbrin-token", "desktop"},
                 {"X-Kelbrin-Anything", "1"},
                 {"Connection", "X-Kelbrin-Editor-Role"},
                 {"X-Forwarded-For", "10.1.2.3"},
                 {"Host", "room.example.org"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto seen = editor_.Take();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  // The forged role and token are replaced: only the room's values, each exactly once, arrive.
  EXPECT_EQ(s.header.Get("X-Kelbrin-Editor-Role"), "client");
  EXPECT_EQ(s.header.Values("X-Kelbrin-Editor-Token"), std::vector<std::string>{kToken});
  for (const auto& [name, value] : s.header.Fields()) {
    // "X-Kelbrin-" is 10 characters; the prefix is compared case-insensitively, so the lower-case
    // x-kelbrin-token is checked too.
    bool own = EqualFoldASCII(name.substr(0, 10), "X-Kelbrin-");
    EXPECT_TRUE(!own || name == "X-Kelbrin-Editor-Role" || name == "X-Kelbrin-Editor-Token")
        << name << ": " << value;
  }
  // Only the session cookie is removed; the others arrive in their order, joined with "; ".
  EXPECT_EQ(s.header.Values("Cookie"), std::vector<std::string>{"editor_view=grid; theme=dark"});
  // The browser's Host header is passed on unchanged.
  EXPECT_EQ(s.header.Get("Host"), "room.example.org");
  // The room appends the address it saw the request come from to the forwarded chain.
  EXPECT_EQ(s.header.Get("X-Forwarded-For"), "10.1.2.3, 127.0.0.1");
  // What comes back carries none of ours either.
  for (const auto& [name, value] : a.header.Fields()) {
    EXPECT_FALSE(EqualFoldASCII(name.substr(0, 10), "X-Kelbrin-")) << name;
  }
  // Of the editor's two cookies only its own reaches the browser; the planted session cookie is
  // dropped.
  EXPECT_EQ(a.header.Values("Set-Cookie"), std::vector<std::string>{"editor_view=list; Path=/"});
  // The session still works: the editor could not replace it.
  EXPECT_EQ(send("GET", "/client/website/desktop", client).status, 200);
}

TEST_F(Gateway, WithoutAnEditorTheGatewaySaysSo) {
  // A token file that cannot be read turns the gateway and the internal
  // calls off.
  ASSERT_TRUE(room_.Stop());
  // A token file that does not exist; the room still starts, with the gateway switched off.
  configure(editor_.URL(), tmp_.Join("missing.token"));
  ASSERT_TRUE(room_.Start()) << room_.Log();
  const std::string session = passwordSession();
  // With the editor off, an unauthenticated request still gets the login redirect, not 503.
  EXPECT_EQ(send("GET", "/admin/website/sites", "").status, 303) << "the session comes first";
  for (std::string path : {"/admin/website/sites", "/client/website/desktop", "/preview/a/b"}) {
    auto a = send("GET", path, session);
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, "Website-editoren er ikke konfigureret på serveren.\n");
  }
  // The internal endpoint refuses even the right token while the token file cannot be read.
  http::ClientRequest gen{.url = room_.URL() + "/internal/website/generation"};
  gen.header.Set("X-Kelbrin-Editor-Token", kToken);
  auto g = Exchange(std::move(gen));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 403);
  // The startup log names the token file problem.
  EXPECT_NE(room_.Log().find("website token file"), std::string::npos) << room_.Log();

  // An editor that does not answer.
  ASSERT_TRUE(room_.Stop());
  // A free loopback port with nothing listening stands for an editor that does not answer, giving
  // 502.
  configure("http://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()),
            tmp_.Join("editor.token"));
  ASSERT_TRUE(room_.Start()) << room_.Log();
  auto down = send("GET", "/client/website/desktop", passwordSession());
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "Website-editoren svarer ikke. Prøv igen om lidt.\n");
  // Neither phase sent anything to the recording editor.
  EXPECT_TRUE(editor_.Take().empty());
}

// The room, the real editor beside it, a computer with website access and
// one that only synchronises.
class Editing : public ::testing::Test {
 protected:
  void SetUp() override {
    token_file_ = tmp_.WriteFile("editor.token", kToken + "\n");
    ::chmod(token_file_.c_str(), 0600);
    // The port is picked before the room starts, because the room's config must name it, and the
    // editor process is launched only after the room is up.
    editor_port_ = testutil::FreeLoopbackPort();
    room_.SetExtraConfig("website_upstream = \"http://127.0.0.1:" + std::to_string(editor_port_) +
                         "\"\nwebsite_token_file = \"" + token_file_ + "\"\n");
    ASSERT_TRUE(room_.Start()) << room_.Log();
    editor_ = std::make_unique<testutil::BackgroundProcess>(
        WEBSITE_EDITOR_EXE,
        std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(editor_port_),
                                 "-server", room_.URL(), "-token-file", token_file_, "-state",
                                 tmp_.Join("editor-state")});
    // Without the room's headers the editor answers /client with 403, which proves it is
    // listening; a dead process also ends the wait, and the next assertion tells the two apart.
    ASSERT_TRUE(WaitUntil(10s, [&] {
      auto a = Get("http://127.0.0.1:" + std::to_string(editor_port_) + "/client");
      return (a && a->status == 403) || !editor_->Running();
    }));
    ASSERT_TRUE(editor_->Running()) << editor_->Err();
    auto login = post("/admin/login", "", std::string("password=") + Room::kPassword);
    ASSERT_EQ(login.status, 303);
    admin_ = cookieOf(login);
  }

  Answer request(const std::string& method, const std::string& path, const std::string& cookie,
                 const std::string& body = "") {
    http::ClientRequest req{.method = method, .url = room_.URL() + path};
    if (!cookie.empty()) req.header.Set("Cookie", "kelbrin_session=" + cookie);
    if (method == "POST") {
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      // Every POST carries the room's own URL as Origin, so the same-origin check passes.
      req.header.Set("Origin", room_.URL());
      http::SetBody(req, body);
    }
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  }
  Answer get(const std::string& path, const std::string& cookie) {
    return request("GET", path, cookie);
  }
  Answer post(const std::string& path, const std::string& cookie, const std::string& body) {
    return request("POST", path, cookie, body);
  }
  static std::string cookieOf(const Answer& a) {
    std::smatch m;
    for (const auto& v : a.header.Values("Set-Cookie")) {
      if (std::regex_search(v, m, std::regex("^kelbrin_session=([0-9a-f]{32})"))) return m[1];
    }
    return "";
  }
  // Joins a real computer by invite, waits until the room knows it by name, then sets its role
  // with no end time.
  Computer& join(const std::string& name, const std::string& role) {
    auto code = room_.Invite();
    EXPECT_TRUE(code);
    // The computers are held by unique_ptr, so the references join returns stay valid when the
    // vector grows.
    computers_.push_back(std::make_unique<Computer>(
        tmp_.Join(name), ComputerOptions{.computer = name,
                                         .server = room_.URL(),
                                         .invite = code ? *code : ""}));
    Computer& c = *computers_.back();
    EXPECT_TRUE(c.Start());
    EXPECT_TRUE(WaitUntil(30s, [&] { return static_cast<bool>(room_.MachineNamed(name)); }));
    auto m = room_.MachineNamed(name);
    EXPECT_TRUE(m && room_.WithStore([&](index::Store& s) {
      return s.SetRole(Context::Background(), m->ID, role, std::nullopt);
    }));
    return c;
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
  std::string token_file_;
  int editor_port_ = 0;
  // Held by pointer because it can only be started after the room, whose URL it needs.
  std::unique_ptr<testutil::BackgroundProcess> editor_;
  std::string admin_;
  std::vector<std::unique_ptr<Computer>> computers_;
};

TEST_F(Editing, ASavedSiteReachesOnlyComputersWithWebsiteAccessAndBuilds) {
  Computer& web = join("web", "website");
  Computer& plain = join("plain", "sync");

  // An administrator creates the site, then saves one existing page and one new page, then
  // publishes.
  auto created = post("/admin/website/sites", admin_, "id=klub&title=Klubben");
  ASSERT_EQ(created.status, 303) << created.body;
  EXPECT_EQ(created.header.Get("Location"), "/admin/website/sites?oprettet=klub");
  auto saved = post("/editor/sites/klub", admin_,
                    "title=Klubben&count=1&path0=index.html&title0=Forside"
                    "&blocks0=%23+Velkommen%0A%0AVi+spiller+hver+tirsdag.%0A%0A%5BOm+os%5D%28om.html%29"
                    "&path_new=om.html&title_new=Om+os&blocks_new=Stiftet+1987.");
  ASSERT_EQ(saved.status, 303) << saved.body;
  auto published = post("/editor/publish-public", admin_, "site=klub");
  ASSERT_EQ(published.status, 303) << published.body;
  EXPECT_EQ(published.header.Get("Location"), "/editor/sites/klub?udgivet=2");

  // Something every computer gets, to know the sync-only one is up to date.
  WriteFile(web.at("Noter/referat.txt"), "referat");
  const std::string model = web.at("Websites/klub/model.site-model");
  // Waits until the website computer's model equals the room's copy and the published page and the
  // marker file have arrived.
  ASSERT_TRUE(WaitUntil(60s, [&] {
    return HashFile(model) == HashFile(room_.files() + "/Websites/klub/model.site-model") &&
           std::filesystem::exists(web.at("Websites/klub/public/om.html")) &&
           std::filesystem::exists(plain.at("Noter/referat.txt"));
  })) << web.Log() << plain.Log();
  EXPECT_FALSE(std::filesystem::exists(plain.at("Websites")));
  auto entry = room_.IndexTree();
  ASSERT_TRUE(entry);
  // The room's index lists the published pages.
  EXPECT_TRUE(entry->contains("Websites/klub/public/index.html"));
  EXPECT_EQ(Divergence(room_, {&web}), "");

  // The computer's copy builds with the renderer.
  auto built = testutil::RunProcess(
      KelbrinExe(), {"website", "build", "-source", web.at("Websites/klub"), "-output",
                     tmp_.Join("www"), "-renderer", QUILLO_EXE});
  EXPECT_EQ(built.exit_status, 0) << built.err;
  EXPECT_EQ(built.out, "Quillo 1.0.0: 2 sider og 2 filer bygget i " + tmp_.Join("www") + "\n");
  EXPECT_NE(tmp_.Read("www/index.html").find("<p>Vi spiller hver tirsdag.</p>"),
            std::string::npos);
  EXPECT_NE(tmp_.Read("www/index.html").find("<a href=\"om.html\">Om os</a>"), std::string::npos);

  // The website computer's own session, through a device ticket, lands on
  // the editor and may edit but not publish.
  http::ClientRequest issue{.method = "POST", .url = room_.URL() + "/api/v1/website-ticket"};
  issue.header.Set("Authorization",
                   "Bearer " + std::string(TrimSpace(tmp_.Read("web/state/token"))));
  auto issued = Exchange(std::move(issue));
  ASSERT_TRUE(issued && issued->status == 200) << (issued ? issued->body : "");
  auto landed =
      get("/website/device?ticket=" + json::parse(issued->body).value("ticket", ""), "");
  ASSERT_EQ(landed.status, 303);
  EXPECT_EQ(landed.header.Get("Location"), "/client/website/desktop");
  const std::string client = cookieOf(landed);
  auto desk = get("/client/website/desktop", client);
  EXPECT_EQ(desk.status, 200);
  EXPECT_NE(desk.body.find("Klubben"), std::string::npos) << desk.body;
  auto edit = get("/editor/sites/klub", client);
  EXPECT_EQ(edit.status, 200);
  // The client's edit page offers no publish control, and a direct publish POST is refused with
  // the admin-only body.
  EXPECT_EQ(edit.body.find("publish-public"), std::string::npos) << "no publish control";
  auto refused = post("/editor/publish-public", client, "site=klub");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kAdminOnly);
}

TEST_F(Editing, TheEditorChecksItsCallersAndSaysWhatTheRoomRefused) {
  const std::string editor = "http://127.0.0.1:" + std::to_string(editor_port_);
  // Talks to the editor directly, bypassing the room, with headers set by the caller; Set means a
  // repeated name replaces the earlier value.
  auto direct = [&](const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers,
                    const std::string& body = "") {
    http::ClientRequest req{.method = method, .url = editor + path};
    for (auto& [k, v] : headers) req.header.Set(k, v);
    if (method == "POST") {
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      http::SetBody(req, body);
    }
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  };
  std::string wrong = kToken;
  // Flipping the lowest bit turns the token's final '9' into '8', a token of the right length that
  // does not match.
  wrong.back() ^= 1;
  // Missing token, missing role, wrong token, or a role other than client or admin are each
  // refused with the same body.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {{"X-Kelbrin-Editor-Role", "admin"}},
      {{"X-Kelbrin-Editor-Token", kToken}},
      {{"X-Kelbrin-Editor-Token", wrong}, {"X-Kelbrin-Editor-Role", "admin"}},
      {{"X-Kelbrin-Editor-Token", kToken}, {"X-Kelbrin-Editor-Role", "website"}},
  };
  for (const auto& headers : refused) {
    auto a = direct("GET", "/client/website/desktop", headers);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "Adgang nægtet.\n");
  }
  const std::vector<std::pair<std::string, std::string>> client = {
      {"X-Kelbrin-Editor-Token", kToken}, {"X-Kelbrin-Editor-Role", "client"}};
  // With a valid client identity, /client redirects to the desktop.
  EXPECT_EQ(direct("GET", "/client", client).header.Get("Location"), "/client/website/desktop");
  EXPECT_EQ(direct("GET", "/client/website/desktop", client).status, 200);
  for (std::string path : {"/admin/website/sites", "/editor/publish-public",
                           "/editor/publish-public/klub"}) {
    auto a = direct("POST", path, client, "id=x&title=y&site=x");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.body, kAdminOnly);
  }
  const std::vector<std::pair<std::string, std::string>> admin = {
      {"X-Kelbrin-Editor-Token", kToken}, {"X-Kelbrin-Editor-Role", "admin"}};
  // A body of 6 + 1,048,576 bytes is expected to be refused as too large.
  EXPECT_EQ(direct("POST", "/admin/website/sites", admin, "title=" + std::string(1 << 20, 'x'))
                .status,
            413);

  // The room refuses: a model placed behind the index's back.
  WriteFile(room_.files() + "/Websites/taken/model.site-model", "{}");
  auto taken = post("/admin/website/sites", admin_, "id=taken&title=Taget");
  // The editor passes on the room's refusal and status as a 502 with the reason in the body.
  EXPECT_EQ(taken.status, 502);
  EXPECT_NE(taken.body.find("Websitet kunne ikke gemmes i rummet: Filen findes uden for "
                            "indekset. (HTTP 409)"),
            std::string::npos)
      << taken.body;
  // The refused site does not appear on the desktop.
  EXPECT_EQ(get("/client/website/desktop", admin_).body.find("Taget"), std::string::npos);
}

}  // namespace
}  // namespace kelbrin::e2e
