#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "desktop/app.h"
#include "http/client.h"
#include "http/request.h"
#include "http/router.h"
#include "http/testing.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

using Answer = http::testing::Fetched;

// A dashboard app with its handlers on a real server, its configuration
// pointing at a stand-in room.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) {
          // Each room request is logged before the answer goes out, so tests can check the path
          // and the bearer token the app sent. Status and body are read under the same lock that
          // room() writes them with.
          std::scoped_lock lock(mu_);
          seen_.push_back(r.Method() + " " + r.Path() + " " + r.Header().Get("Authorization"));
          w.WriteHeader(room_status_);
          (void)w.Write(room_body_);
        });
    // The engine stand-in takes codes (up to take_limit_) until it is
    // stopped; a stubborn one then waits to be let go.
    app_ = std::make_unique<app>(
        Context::Background(), dir_.Join("client.toml"), nullptr,
        [this](const Context& ctx, Channel<std::string>* q, const config::Client&) -> Result<void> {
          for (;;) {
            {
              std::scoped_lock lock(mu_);
              // The limit is checked before each Take, so with a limit of 1 the engine never takes
              // a second code even if one is waiting.
              if (codes_.size() >= take_limit_) break;
            }
            auto code = q->Take(ctx);
            if (!code) break;
            std::scoped_lock lock(mu_);
            codes_.push_back(*code);
          }
          (void)ctx.Sleep(std::chrono::hours(1));
          std::unique_lock lock(mu_);
          let_go_.wait(lock, [this] { return !stubborn_; });
          return Ok();
        });
    // Handlers are mounted straight on the router, without the token guard, so these tests reach
    // them with no token header and no Origin.
    router_.Handle("GET /api/status", [this](auto& w, auto& r) { app_->status(w, r); });
    router_.Handle("GET /api/diagnostics", [this](auto& w, auto& r) { app_->diagnostics(w, r); });
    router_.Handle("GET /admin/open",
                   [this](auto& w, auto& r) { app_->openServerPanel(w, r, false); });
    router_.Handle("GET /website/open",
                   [this](auto& w, auto& r) { app_->openServerPanel(w, r, true); });
    router_.Handle("POST /api/pick-folder", [this](auto& w, auto& r) { app_->pickFolder(w, r); });
    router_.Handle("POST /api/setup", [this](auto& w, auto& r) { app_->setup(w, r); });
    router_.Handle("POST /api/invite", [this](auto& w, auto& r) { app_->invite(w, r); });
    router_.Handle("POST /api/disconnect", [this](auto& w, auto& r) { app_->disconnect(w, r); });
    // The dashboard server is created only after every route is registered, so no request can meet
    // a partial table.
    dashboard_ = std::make_unique<http::testing::TestServer>(router_.AsHandler());
  }
  void configure(const std::string& server) {
    // Writes a minimal valid configuration: folder f and state s under the temp directory, person
    // Ann and computer pc. Tests then put token, status.json or activity.log under s to steer the
    // app.
    dir_.WriteFile("client.toml", "server = \"" + server + "\"\nfolder = \"" + dir_.Join("f") +
                                      "\"\nperson = \"Ann\"\ncomputer = \"pc\"\nstate = \"" +
                                      dir_.Join("s") + "\"\n");
  }
  void room(int status, std::string body) {
    std::scoped_lock lock(mu_);
    room_status_ = status;
    room_body_ = std::move(body);
  }
  Answer call(const std::string& method, const std::string& path, std::string body = "") {
    http::ClientRequest req{.method = method, .url = dashboard_->URL(path)};
    // Only POST gets a body, possibly empty; GET requests go out bare.
    if (method == "POST") http::SetBody(req, std::move(body));
    return http::testing::Fetch(std::move(req));
  }

  testutil::TempDir dir_;
  std::mutex mu_;
  int room_status_ = 200;           // guarded by mu_
  std::string room_body_;           // guarded by mu_
  std::vector<std::string> seen_;   // guarded by mu_
  std::vector<std::string> codes_;  // guarded by mu_: codes the engine took
  size_t take_limit_ = SIZE_MAX;    // guarded by mu_
  bool stubborn_ = false;           // guarded by mu_
  // Wakes the stubborn engine; its waiter holds mu_ through a unique_lock and rechecks stubborn_.
  std::condition_variable let_go_;
  std::unique_ptr<http::testing::TestServer> room_;
  std::unique_ptr<app> app_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> dashboard_;
};

TEST_F(HandlersTest, DiagnosticsServeTheLogsTail) {
  // With no configuration file, the handler answers with the setup prompt instead of a log.
  EXPECT_EQ(call("GET", "/api/diagnostics").body, "Set up Kelbrin first\n");
  configure("https://room.example");
  // Configured but with no activity.log yet gives 200 and an empty body, not an error.
  auto empty = call("GET", "/api/diagnostics");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  // Builds a 300000-byte log: "head", 299992 x's and "tail". Only the last 262144 bytes come back,
  // so "tail" is in the answer and "head", which lies 37856 bytes before the cut, is not.
  std::string log(300000 - 4, 'x');
  log = "head" + log.substr(0, log.size() - 4) + "tail";
  dir_.WriteFile("s/activity.log", log);
  auto a = call("GET", "/api/diagnostics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(a.header.Has("Content-Disposition"));
  EXPECT_EQ(a.body, log.substr(log.size() - 262144));
  // The download query only adds a Content-Disposition that names the file; without it the same
  // text is shown inline.
  auto d = call("GET", "/api/diagnostics?download=1");
  EXPECT_EQ(d.header.Get("Content-Disposition"),
            "attachment; filename=\"kelbrin-diagnostics.txt\"");
}

TEST_F(HandlersTest, ServerPanelTickets) {
  EXPECT_EQ(call("GET", "/admin/open").body, "Sæt Kelbrin op først.\n");
  const std::string base = "http://" + room_->Address();
  // The base is configured with a trailing slash, yet the expected Location has no doubled slash,
  // so the app drops it before appending the panel path.
  configure(base + "/");
  // With no s/token file the answer is 409 and the room is never contacted, which is why seen_[0]
  // below is the first ticket request.
  auto no_token = call("GET", "/admin/open");
  EXPECT_EQ(no_token.status, 409);
  EXPECT_EQ(no_token.body, "Forbindelsen har ingen adgangskode endnu.\n");
  dir_.WriteFile("s/token", "tok-0123456789abcdef\n");

  // A 32-character ticket is accepted; the same answer one character shorter is rejected further
  // down as an invalid link.
  const std::string ticket(32, 'a');
  room(200, nlohmann::json{{"ticket", ticket}}.dump());
  auto ok = call("GET", "/admin/open");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), base + "/admin/device?ticket=" + ticket);
  EXPECT_EQ(ok.header.Get("Referrer-Policy"), "no-referrer");
  auto web = call("GET", "/website/open");
  EXPECT_EQ(web.header.Get("Location"), base + "/website/device?ticket=" + ticket);
  {
    std::scoped_lock lock(mu_);
    // Admin and website panels ask the room at different ticket endpoints, each with the token
    // file's text as bearer and its trailing line feed removed.
    EXPECT_EQ(seen_[0], "POST /api/v1/admin-ticket Bearer tok-0123456789abcdef");
    EXPECT_EQ(seen_[1], "POST /api/v1/website-ticket Bearer tok-0123456789abcdef");
  }
  room(200, nlohmann::json{{"ticket", ticket.substr(1)}}.dump());
  auto short_ticket = call("GET", "/admin/open");
  EXPECT_EQ(short_ticket.status, 502);
  EXPECT_EQ(short_ticket.body, "Serveren sendte et ugyldigt admin-link.\n");
  // A 403 from the room is reported with a message naming which access, website or admin, is not
  // active, not with the room's own body.
  room(403, "Ingen administratoradgang.\n");
  auto refused = call("GET", "/website/open");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Website-adgangen er ikke aktiv. Kontakt serverens ejer.\n");
  EXPECT_EQ(call("GET", "/admin/open").body,
            "Administratoradgangen er ikke aktiv. Kontakt serverens ejer.\n");
  // Other room failures become 502 with the room's status code in the message, never the room's
  // HTML body.
  room(502, "<html>Bad Gateway</html>");
  auto failing = call("GET", "/admin/open");
  EXPECT_EQ(failing.status, 502);
  EXPECT_EQ(failing.body, "Serveren kunne ikke kontaktes: HTTP 502\n");
  // Destroying the room server makes the next request fail at connection level; only the message
  // prefix is fixed, since the rest comes from the client error.
  room_.reset();
  auto down = call("GET", "/admin/open");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.body.starts_with("Serveren kunne ikke kontaktes: ")) << down.body;
}

TEST_F(HandlersTest, SetupWritesTheConfigurationAndRestartsTheEngine) {
  // The state written below is derived from the form and lands beside this path as state-<hash>,
  // not at default-state itself.
  app_->statePath = dir_.Join("default-state");
  // Builds the setup JSON with a space-padded server. Any extra text is spliced in right after the
  // opening brace, so it must end with a comma to keep the JSON valid.
  auto form = [&](const std::string& computer, const std::string& extra = "") {
    return nlohmann::json{{"server", " https://room.example "},
                          {"folder", dir_.Join("Kelbrin")},
                          {"person", "Ann"},
                          {"computer", computer}}
        .dump()
        .insert(1, extra);
  };
  // The invite code is padded as well; the engine is expected to receive it trimmed as "code-1".
  auto first = call("POST", "/api/setup", form("pc", R"("invite":" code-1 ",)"));
  EXPECT_EQ(first.status, 204) << first.body;
  config::Client cfg;
  ASSERT_TRUE(config::LoadClient(*platform::Env::Default(), dir_.Join("client.toml"), &cfg));
  EXPECT_EQ(cfg.Server, "https://room.example");
  EXPECT_TRUE(std::regex_match(cfg.State, std::regex(dir_.Join("state-") + "[0-9a-f]{16}")));
  EXPECT_TRUE(app_->started());
  // Engine startup is asynchronous, so this polls up to 500 times at 10 ms (about 5 s) for the
  // first code to be taken.
  for (int i = 0; i < 500; ++i) {
    {
      std::scoped_lock lock(mu_);
      if (!codes_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::scoped_lock lock(mu_);
    EXPECT_EQ(codes_, std::vector<std::string>{"code-1"});
  }
  const std::string first_state = cfg.State;
  // A CA file set by hand stays while the server stays.
  cfg.CAFile = dir_.Join("room-ca.pem");
  ASSERT_TRUE(config::SaveClient(*platform::Env::Default(), dir_.Join("client.toml"), cfg));

  // The same four values keep the state; another name needs confirming.
  EXPECT_EQ(call("POST", "/api/setup", form("pc")).status, 204);
  ASSERT_TRUE(config::LoadClient(*platform::Env::Default(), dir_.Join("client.toml"), &cfg));
  EXPECT_EQ(cfg.State, first_state);
  auto changed = call("POST", "/api/setup", form("laptop"));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body, "Bekræft ændringen. Denne computer skal godkendes igen.\n");
  // The flag is written ResetState here and resetState below, and both are accepted.
  EXPECT_EQ(call("POST", "/api/setup", form("laptop", R"("ResetState":true,)")).status, 204);
  ASSERT_TRUE(config::LoadClient(*platform::Env::Default(), dir_.Join("client.toml"), &cfg));
  // The expected state joins the trimmed server, the folder, the person and the computer with NUL
  // bytes, hashes the result, and keeps the first 16 hex digits after "state-".
  const std::string identity = "https://room.example" + std::string(1, '\0') +
                               dir_.Join("Kelbrin") + std::string(1, '\0') + "Ann" +
                               std::string(1, '\0') + "laptop";
  EXPECT_EQ(cfg.State, dir_.Join("state-" + protocol::HashBytes(identity).substr(0, 16)));
  EXPECT_EQ(cfg.CAFile, dir_.Join("room-ca.pem"));
  // Moving to another server, with the reset flag, drops the CA file saved by hand.
  auto moved = nlohmann::json{{"server", "https://other.example"},
                              {"folder", dir_.Join("Kelbrin")},
                              {"person", "Ann"},
                              {"computer", "laptop"},
                              {"resetState", true}};
  EXPECT_EQ(call("POST", "/api/setup", moved.dump()).status, 204);
  ASSERT_TRUE(config::LoadClient(*platform::Env::Default(), dir_.Join("client.toml"), &cfg));
  EXPECT_EQ(cfg.CAFile, "") << "another server, another CA";

  // Each refused form gets 400. Malformed JSON and a wrong field type share the generic message; a
  // relative folder, a 257-character invite and a plain-HTTP server outside loopback each get
  // their own.
  const std::pair<std::string, std::string> refused[] = {
      {"{not json", "Invalid form\n"},
      {R"({"server":5})", "Invalid form\n"},
      {nlohmann::json{{"server", "https://room.example"},
                      {"folder", "Kelbrin"},
                      {"person", "Ann"},
                      {"computer", "laptop"}}
           .dump(),
       "Vælg en absolut sti til mappen.\n"},
      {form("laptop", "\"invite\":\"" + std::string(257, 'c') + "\","),
       "Engangskoden er for lang.\n"},
      {nlohmann::json{{"server", "http://example.org"},
                      {"folder", dir_.Join("Kelbrin")},
                      {"person", "Ann"},
                      {"computer", "laptop"},
                      {"resetState", true}}
           .dump(),
       "client server must use HTTPS outside loopback\n"},
  };
  for (const auto& [body, text] : refused) {
    // Only the first 80 characters label a failure, which keeps the long invite body out of the
    // log.
    SCOPED_TRACE(body.substr(0, 80));
    auto a = call("POST", "/api/setup", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, text);
  }
}

TEST_F(HandlersTest, InvitationCodes) {
  const std::string code = R"({"code":" 0123456789abcdef0123456789abcdef "})";
  // The configuration is checked before the body, so even a well-formed code is refused here.
  EXPECT_EQ(call("POST", "/api/invite", code).body, "Sæt Kelbrin op først.\n");
  configure("https://room.example");
  const std::pair<std::string, std::string> bad[] = {
      {"not json", "Invalid code\n"},
      {R"({"code":5})", "Invalid code\n"},
      {R"({"code":"  "})", "Enter an invitation code\n"},
      {"{\"code\":\"" + std::string(257, 'c') + "\"}", "Enter an invitation code\n"},
      {"{\"code\":\"" + std::string(5000, 'c') + "\"}", "Invalid code\n"},
  };
  for (const auto& [body, text] : bad) {
    auto a = call("POST", "/api/invite", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, text);
  }
  // With a configuration but no status.json the computer is not waiting for approval, so the code
  // is refused.
  EXPECT_EQ(call("POST", "/api/invite", code).body,
            "Computeren afventer ikke godkendelse lige nu.\n");
  dir_.WriteFile("s/status.json", R"({"state":"pending","updated":"2026-12-16T10:00:00Z"})");
  // A pending status alone is not enough: with no engine running, the handler still asks for
  // setup.
  EXPECT_EQ(call("POST", "/api/invite", code).body, "Set up Kelbrin first\n");
  {
    std::scoped_lock lock(mu_);
    take_limit_ = 1;
  }
  app_->startClient();
  // The key is also matched when written "Code".
  EXPECT_EQ(call("POST", "/api/invite", R"({"Code":"first"})").status, 204);
  auto taken = [&] {
    std::scoped_lock lock(mu_);
    return codes_;
  };
  for (int i = 0; i < 500 && taken().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(taken(), std::vector<std::string>{"first"});
  // The engine is busy with the first: one more code waits, a third has
  // no room.
  EXPECT_EQ(call("POST", "/api/invite", R"({"code":"second"})").status, 204);
  auto full = call("POST", "/api/invite", R"({"code":"third"})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "An invitation is already being checked\n");
}

TEST_F(HandlersTest, AnEngineThatWillNotStopKeepsTheConfiguration) {
  configure("https://room.example");
  // A 100 ms stop limit keeps the test's waits short.
  app_->stopLimit = std::chrono::milliseconds(100);
  app_->startClient();
  {
    std::scoped_lock lock(mu_);
    // From here on the engine keeps blocking after ctx ends until let_go_ fires.
    stubborn_ = true;
  }
  const std::string same = nlohmann::json{
      {"server", "https://room.example"},
      {"folder", dir_.Join("f")},
      {"person", "Ann"},
      {"computer", "pc"}}.dump();
  // Both setup with unchanged values and disconnect need the engine stopped, and each gets 409
  // when it does not stop within the limit.
  for (const auto& [path, body] :
       {std::pair<std::string, std::string>{"/api/setup", same}, {"/api/disconnect", ""}}) {
    auto a = call("POST", path, body);
    EXPECT_EQ(a.status, 409) << path;
    EXPECT_EQ(a.body, "client did not stop within 10 seconds\n");
  }
  // A failed stop leaves the configuration file in place.
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("client.toml")));
  {
    std::scoped_lock lock(mu_);
    // Releasing the engine lets its thread return, so the app's teardown is not left waiting on
    // it.
    stubborn_ = false;
  }
  let_go_.notify_all();
}

TEST_F(HandlersTest, StatusShowsTheConfigurationTheEngineAndTheRole) {
  app_->version = "1.2.3";
  // Sets the update result that status reports; its check time is left unset.
  app_->setUpdate(update::Result{.Current = "1.2.3", .Page = "https://updates.example/updates/"});
  auto status = [&] {
    auto a = call("GET", "/api/status");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    return nlohmann::json::parse(a.body);
  };
  // Before any configuration, status still fills folder and computer with defaults from the
  // platform paths and the host name, and has no server or error key.
  auto fresh = status();
  auto paths = config::DesktopPaths(*platform::Env::Default());
  ASSERT_TRUE(paths);
  EXPECT_EQ(fresh["version"], "1.2.3");
  EXPECT_EQ(fresh["configured"], false);
  EXPECT_FALSE(fresh.contains("error"));
  EXPECT_FALSE(fresh.contains("server"));
  EXPECT_EQ(fresh["folder"], paths->Folder);
  EXPECT_EQ(fresh["computer"], *platform::Env::Default()->Hostname());
  EXPECT_EQ(fresh["status"]["state"], "connecting");
  EXPECT_EQ(fresh["status"]["message"], "Starter Kelbrin...");
  EXPECT_EQ(fresh["update"]["current"], "1.2.3");
  EXPECT_EQ(fresh["update"]["page"], "https://updates.example/updates/");
  // An update result that was never checked shows the zero time.
  EXPECT_EQ(fresh["update"]["checked"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(fresh["update_file"], nlohmann::json({{"ready", false}, {"installable", false}}));

  // An ftp server makes the configuration invalid: status stays unconfigured and shows the
  // loader's reason under error.
  configure("ftp://room.example");
  auto invalid = status();
  EXPECT_EQ(invalid["configured"], false);
  EXPECT_EQ(invalid["error"], "client server must use HTTPS");

  // Plain HTTP is accepted here because the room listens on loopback.
  configure("http://" + room_->Address());
  dir_.WriteFile("s/token", "tok-0123456789abcdef\n");
  dir_.WriteFile("s/status.json", R"({"state":"synced","updated":"2026-12-16T10:00:00Z"})");
  // The room reports role website and two services. Only the one with audience all is listed; the
  // admin-only one is dropped for this role.
  room(200, R"({"status":"active","role":"website","services":[
      {"id":"a","name":"Alle","url":"https://a.example","audience":"all"},
      {"id":"b","name":"Admin","url":"https://b.example","audience":"admin"}]})");
  auto ok = status();
  EXPECT_EQ(ok["configured"], true);
  EXPECT_EQ(ok["server"], "http://" + room_->Address());
  EXPECT_EQ(ok["folder"], dir_.Join("f"));
  EXPECT_EQ(ok["person"], "Ann");
  EXPECT_EQ(ok["computer"], "pc");
  EXPECT_EQ(ok["status"]["state"], "synced");
  // status.json has no message, so the default message stays.
  EXPECT_EQ(ok["status"]["message"], "Starter Kelbrin...") << "kept where the file has none";
  EXPECT_EQ(ok["role"], "website");
  ASSERT_EQ(ok["services"].size(), 1u) << ok.dump();
  EXPECT_EQ(ok["services"][0]["id"], "a");

  // An engine that gave up shows its error.
  app failed(Context::Background(), dir_.Join("client.toml"), nullptr,
             [](const Context&, Channel<std::string>*, const config::Client&) -> Result<void> {
               return Error::New("invitation code rejected");
             });
  failed.startClient();
  // Polls until the engine thread has stored its error, up to about 5 s.
  for (int i = 0; i < 500 && failed.workerErr().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http::testing::TestServer server(
      [&](http::ResponseWriter& w, http::Request& r) { failed.status(w, r); });
  auto offline = nlohmann::json::parse(
      http::testing::Fetch(http::ClientRequest{.url = server.URL("/api/status")}).body);
  EXPECT_EQ(offline["status"]["state"], "offline");
  EXPECT_EQ(offline["error"], "invitation code rejected");
}

TEST_F(HandlersTest, DisconnectLeavesTheFoldersInPlace) {
  // With nothing configured, disconnect is refused with a message.
  EXPECT_EQ(call("POST", "/api/disconnect").body, "Ingen forbindelse at afbryde.\n");
  configure("http://" + room_->Address());
  dir_.WriteFile("s/token", "tok-0123456789abcdef\n");
  dir_.WriteFile("s/status.json", "{}");
  // The room answers the leave request with 204, which the handler reports as revoked.
  room(204, "");
  app_->startClient();
  auto a = call("POST", "/api/disconnect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"server\":\"revoked\"}\n");
  // After disconnect the engine is stopped and the token and configuration are gone, while
  // status.json in the state directory stays.
  EXPECT_FALSE(app_->started());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("s/token")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("client.toml")));
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("s/status.json")));
  {
    std::scoped_lock lock(mu_);
    EXPECT_EQ(seen_.back(), "POST /api/v1/leave Bearer tok-0123456789abcdef");
  }
  // With the room down the result is unconfirmed; the rest happens anyway.
  configure("http://" + room_->Address());
  dir_.WriteFile("s/token", "tok-0123456789abcdef\n");
  // With the room gone the leave request fails, yet the token and configuration are still removed
  // and the answer says unconfirmed.
  room_.reset();
  auto down = call("POST", "/api/disconnect");
  EXPECT_EQ(down.body, "{\"server\":\"unconfirmed\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("s/token")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("client.toml")));
}

TEST_F(HandlersTest, FolderPicker) {
  // PATH is saved so it can be put back at the end.
  const char* saved = ::getenv("PATH");
  const std::string old_path = saved != nullptr ? saved : "";
  auto fake = [&](const std::string& name, const std::string& body) {
    // Installs a shell script under bin and marks it 0755 so it can run.
    std::string p = dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  };
  ::setenv("PATH", dir_.Join("bin").c_str(), 1);
  // PATH holds only the empty bin directory, so no folder picker is found and the answer is 501.
  auto none = call("POST", "/api/pick-folder");
  EXPECT_EQ(none.status, 501);
  EXPECT_EQ(none.body,
            "Denne computer har ingen installeret mappevælger. Skriv mappens sti i feltet.\n");
  struct Case {
    std::string program, body;
    int status;
    std::string answer;
  };
  // The kdialog script stays in bin for every later case, yet those cases get zenity's answers, so
  // zenity is chosen when both exist. zenity must be called with --file-selection --directory and
  // its output is trimmed. A nonzero exit means no folder was chosen; a relative path or empty
  // output is invalid.
  const Case cases[] = {
      {"kdialog", "echo \"$1\" >&2; echo /home/ann/Kelbrin\n", 200,
       "{\"folder\":\"/home/ann/Kelbrin\"}\n"},
      {"zenity", "[ \"$1 $2\" = '--file-selection --directory' ] || exit 9\necho ' /srv/del '\n",
       200, "{\"folder\":\"/srv/del\"}\n"},
      {"zenity", "exit 1\n", 400, "Der blev ikke valgt en mappe.\n"},
      {"zenity", "echo relative/dir\n", 400, "Ugyldig mappe.\n"},
      {"zenity", "true\n", 400, "Ugyldig mappe.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + ": " + c.body);
    fake(c.program, c.body);
    auto a = call("POST", "/api/pick-folder");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // A page that gives up on the request closes the dialog.
  const std::string pidfile = dir_.Join("dialog.pid");
  // The script writes its pid and then execs sleep, so the written pid is the sleeping dialog's
  // own.
  fake("zenity", "echo $$ > " + pidfile + "\nexec /bin/sleep 60\n");
  pid_t dialog = 0;
  {
    // A raw connection sends the request and never reads the answer. Closing it at the end of this
    // scope is the page giving up.
    http::testing::RawConn page(dashboard_->Address());
    ASSERT_TRUE(
        page.Send("POST /api/pick-folder HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    for (int i = 0; i < 500 && dialog == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto text = testutil::ReadFile(pidfile);
      // Waiting for the trailing line feed avoids reading a half-written pid.
      if (text.ends_with('\n')) dialog = std::stoi(text);
    }
    ASSERT_NE(dialog, 0);
  }
  bool gone = false;
  // kill with signal 0 only tests whether the pid still exists; this polls up to about 5 s for the
  // app to end the dialog after the connection closed.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(dialog, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace kelbrin::desktop
