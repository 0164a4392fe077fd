// The desktop's own dashboard (`kelbrin`, `kelbrin desktop`) on its fixed
// port 127.0.0.1:8792, with the desktop configuration below the run's own
// configuration home: a first setup through the dashboard against a real
// room, and the hand-over to a running desktop. These tests share the port
// and take turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/dashboard_checks.h"
#include "e2e/harness.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kDesktopAddress[] = "127.0.0.1:8792";

// The state directory the configuration file names.
std::string stateIn(const std::string& config) {
  std::smatch m;
  const std::string text = testutil::ReadFile(config);
  return std::regex_search(text, m, std::regex("\nstate = \"([^\"]*)\"")) ? m[1].str() : "";
}

class DesktopDashboard : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
};

TEST_F(DesktopDashboard, SetupEnrolsKeepsAndResetsTheComputer) {
  Room room(tmp_.Join("room"));
  ASSERT_TRUE(room.Start()) << room.Log();
  Dashboard d(tmp_.Join("desktop"), DashboardOptions{.desktop = true});
  auto started = d.Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(d.address(), kDesktopAddress);

  Json s = statusOf(d);
  EXPECT_EQ(s.value("configured", true), false) << s.dump();
  EXPECT_EQ(s.value("folder", ""), d.home() + "/Kelbrin");
  EXPECT_EQ(s["status"].value("state", ""), "connecting");
  EXPECT_EQ(s["status"].value("message", ""), "Starter Kelbrin...");

  Json form = {
      {"server", room.URL()}, {"folder", d.folder()}, {"person", "Tester"}, {"computer", "pc"}};
  auto setup = [&](Json changes) {
    Json body = form;
    if (!changes.is_null()) body.update(changes);
    auto a = d.Post("/api/setup", body.dump());
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  };

  // Nothing is written for a form that cannot work.
  struct Refusal {
    Json changes;
    std::string body;
  };
  const Refusal refusals[] = {
      {{{"folder", "Kelbrin"}}, "Vælg en absolut sti til mappen.\n"},
      {{{"invite", std::string(257, 'c')}}, "Engangskoden er for lang.\n"},
      {{{"server", "http://example.org"}}, "client server must use HTTPS outside loopback\n"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.changes.dump());
    Answer a = setup(r.changes);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, r.body);
    EXPECT_FALSE(fs::exists(d.configFile()));
  }

  // A first setup gets a state directory of its own and enrols with the code.
  auto code = room.Invite();
  ASSERT_TRUE(code);
  Answer a = setup({{"invite", *code}});
  ASSERT_EQ(a.status, 204) << a.body;
  const std::string first_state = stateIn(d.configFile());
  EXPECT_TRUE(
      std::regex_match(first_state, std::regex(d.configHome() + "/kelbrin/state-[0-9a-f]{16}")))
      << first_state;
  EXPECT_TRUE(waitForMachine(room, "pc", "active"));
  EXPECT_TRUE(waitForState(d, "synced")) << statusOf(d).dump() << d.Err();

  // The same values keep the enrolment.
  a = setup({});
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(stateIn(d.configFile()), first_state);
  EXPECT_TRUE(waitForState(d, "synced")) << statusOf(d).dump();

  // Another name is a new computer: only when confirmed.
  a = setup({{"computer", "pc-2"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Bekræft ændringen. Denne computer skal godkendes igen.\n");
  EXPECT_EQ(stateIn(d.configFile()), first_state);
  a = setup({{"computer", "pc-2"}, {"resetState", true}});
  ASSERT_EQ(a.status, 204) << a.body;
  const std::string identity = room.URL() + '\0' + d.folder() + '\0' + "Tester" + '\0' + "pc-2";
  EXPECT_EQ(stateIn(d.configFile()),
            d.configHome() + "/kelbrin/state-" + protocol::HashBytes(identity).substr(0, 16));
  EXPECT_TRUE(waitForMachine(room, "pc-2", "pending"));

  // A code given while the computer waits for approval enrols it; once it is
  // active there is nothing to give one to.
  ASSERT_TRUE(waitForState(d, "pending")) << statusOf(d).dump();
  code = room.Invite();
  ASSERT_TRUE(code);
  a = *d.Post("/api/invite", Json({{"code", *code}}).dump());
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_TRUE(waitForMachine(room, "pc-2", "active"));
  ASSERT_TRUE(waitForState(d, "synced")) << statusOf(d).dump();
  code = room.Invite();
  ASSERT_TRUE(code);
  a = *d.Post("/api/invite", Json({{"code", *code}}).dump());
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Computeren afventer ikke godkendelse lige nu.\n");

  ASSERT_TRUE(d.Stop());
  EXPECT_FALSE(fs::exists(d.tokenFile()));
}

TEST_F(DesktopDashboard, RunLeavesTheDesktopsConfigurationToTheBrowser) {
  Dashboard d(tmp_.Join("desktop"), DashboardOptions{.desktop = true});
  WriteFile(d.configFile(),
            "server = \"https://kelbrin.example\"\nfolder = \"" + d.folder() +
                "\"\nperson = \"Tester\"\ncomputer = \"pc\"\nstate = \"" + d.configHome() +
                "/kelbrin/state\"\n",
            true);
  for (const char* option : {"-invite=code", "-debug"}) {
    SCOPED_TRACE(option);
    auto r = d.RunOnce({"run", "-config", d.configFile(), option});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->err,
              "kelbrin: this configuration is managed by the desktop client; use the browser to "
              "enter a code, or run with --no-browser\n");
    EXPECT_EQ(r->out, "");
  }
}

TEST_F(DesktopDashboard, BareCommandOpensTheBrowserAndLaterStartsHandOver) {
  Dashboard d(tmp_.Join("desktop"), DashboardOptions{.desktop = true, .browser = true});
  auto started = d.Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(d.address(), kDesktopAddress);
  EXPECT_EQ(d.tokenFile(), d.configHome() + "/kelbrin/desktop-token");
  ASSERT_TRUE(WaitUntil(30s, [&] { return d.Calls("xdg-open").size() == 1; }));

  struct Case {
    std::vector<std::string> args;
    bool opens;
  };
  const Case cases[] = {{{}, true}, {{"desktop"}, true}, {{"desktop", "--no-browser"}, false}};
  size_t calls = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "kelbrin" : c.args.back());
    // No arguments: the start's own command, `kelbrin` alone.
    auto r = d.RunOnce(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_status, 0) << r->err;
    EXPECT_EQ(r->out, "Kelbrin: http://127.0.0.1:8792/\n");
    if (c.opens) ++calls;
    EXPECT_EQ(d.Calls("xdg-open").size(), calls);
  }
  for (const auto& call : d.Calls("xdg-open")) {
    auto page = d.RedirectPage(call);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_NE(page->find("http://127.0.0.1:8792/unlock?token=" + d.token()), std::string::npos);
  }
  EXPECT_TRUE(d.Running());
}

}  // namespace
}  // namespace kelbrin::e2e
