#include "panel/panel.h"

#include <fmt/format.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/client.h"
#include "http/testing.h"
#include "http/url.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "panel/panel_fixture.h"
#include "testutil/temp_dir.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;

constexpr char kTicketExpired[] = "Admin-linket er udløbet. Åbn det igen fra klienten.";

TEST_F(PanelTest, PasswordLoginAndItsCookie) {
  auto page = get("", "/admin/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("name=\"password\""));
  for (std::string form : {"password=hemmelig", "password=", "", "password=hemmelig+kode+",
                           "pass=hemmelig+kode", "password=%ZZ"}) {
    SCOPED_TRACE(form);
    auto a = call("POST", "/admin/login", form);
    EXPECT_EQ(a.status, 401);
    EXPECT_TRUE(a.has("Adgangskoden passer ikke."));
    EXPECT_FALSE(a.header.Has("Set-Cookie"));
  }
  auto ok = call("POST", "/admin/login", "password=hemmelig+kode");
  ASSERT_EQ(ok.status, 303);
  std::string set = ok.header.Get("Set-Cookie");
  EXPECT_TRUE(std::regex_match(
      set, std::regex("kelbrin_session=[0-9a-f]{32}; Path=/; HttpOnly; Secure; SameSite=Lax")))
      << set;
  // A password session lasts.
  std::string c = cookieOf(ok);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(c, "/admin").status, 200);
}

TEST_F(PanelTest, PasswordsBcryptCannotTellApartNeverMatch) {
  // 72 bytes in the file: a posted 73rd byte must not be ignored.
  const std::string pw72(72, 'k');
  dir_.WriteFile("pw", pw72 + "\n");
  start();
  EXPECT_EQ(call("POST", "/admin/login", "password=" + pw72 + "x").status, 401);
  EXPECT_EQ(call("POST", "/admin/login", "password=" + pw72.substr(0, 71) + "%00").status, 401);
  EXPECT_EQ(call("POST", "/admin/login", "password=" + pw72).status, 303);
  // A file bcrypt cannot take turns password login off.
  for (std::string content : {std::string(73, 'k'), std::string("ab\0cd", 5)}) {
    dir_.WriteFile("pw", content);
    testing::internal::CaptureStderr();
    start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir_.Join("pw")), std::string::npos) << err;
    EXPECT_EQ(err.find(content), std::string::npos);
    EXPECT_EQ(call("POST", "/admin/login", "password=" + http::QueryEscape(content)).status, 401);
    EXPECT_EQ(call("POST", "/admin/login", "password=" + std::string(72, 'k')).status, 401);
  }
  // So does a missing file; the login page still renders.
  std::filesystem::remove(dir_.Join("pw"));
  testing::internal::CaptureStderr();
  start();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(get("", "/admin/login").status, 200);
  EXPECT_EQ(call("POST", "/admin/login", "password=").status, 401);
}

TEST_F(PanelTest, PagesNeedASession) {
  for (std::string cookie : {"", "0123456789abcdef0123456789abcdef"}) {
    for (std::string path : {"/admin", "/admin/", "/admin/computers", "/admin/activity",
                             "/admin/nothing/here"}) {
      SCOPED_TRACE(cookie + " " + path);
      std::vector<std::pair<std::string, std::string>> h;
      h.emplace_back("Cookie", "kelbrin_session=" + cookie);
      auto a = call("GET", path, "", h);
      EXPECT_EQ(a.status, 303);
      EXPECT_EQ(a.header.Get("Location"), "/admin/login");
    }
  }
  std::string c = login();
  auto missing = get(c, "/admin/nothing/here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // The logo needs no session.
  auto logo = get("", "/admin/logo.svg");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.header.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(logo.header.Get("Cache-Control"), "no-store");
}

TEST_F(PanelTest, FormsNeedTheirSessionsToken) {
  std::string a = login(), b = login();
  std::string token_a = csrf(a), token_b = csrf(b);
  ASSERT_NE(token_a, token_b);
  std::string changed = token_a;
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  std::string id = join("tok-pending-0123456789abcdef");
  const std::string forms[] = {"",
                               "csrf=",
                               "csrf=" + changed,
                               "csrf=" + token_b,
                               "csrf=" + token_a + "0",
                               "csrf=" + token_a.substr(1)};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    auto approve = post(a, "/admin/machines/" + id + "/approve", form + "&role=admin");
    EXPECT_EQ(approve.status, 400);
    EXPECT_TRUE(approve.has("Formularen er udløbet. Indlæs siden igen."));
    EXPECT_EQ(post(a, "/admin/machines/" + id + "/refuse", form).status, 400);
    EXPECT_EQ(post(a, "/admin/invites", form).status, 400);
  }
  EXPECT_EQ(machine(id).Status, "pending");
  auto invite = post(a, "/admin/invites", "csrf=" + token_a);
  EXPECT_EQ(invite.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(invite.body, m, std::regex(">([0-9a-f]{32})<")));
  // The code approves a computer at once.
  http::ClientRequest req{.method = "POST", .url = server_->URL("/api/v1/join")};
  http::SetBody(req, json{{"person", "Bo"},
                          {"computer", "PC"},
                          {"token", "tok-invited-0123456789abcdef"},
                          {"invite", m[1].str()}}
                         .dump());
  ASSERT_EQ(http::testing::Fetch(std::move(req)).status, 200);
  auto joined = store_->MachineByToken(Context::Background(),
                                       index::HashSecret("tok-invited-0123456789abcdef"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Status, "active");
}

TEST_F(PanelTest, TicketsAreIssuedByRoleAndUsedOnce) {
  enrol("tok-admin-0123456789abcdef", "admin");
  enrol("tok-web-0123456789abcdef", "website");
  enrol("tok-sync-0123456789abcdef", "sync");
  struct Case {
    std::vector<std::pair<std::string, std::string>> header;
    bool website;
    int status;
  };
  const Case cases[] = {
      {{{"Authorization", "bearer tok-admin-0123456789abcdef"}}, false, 200},
      {{{"Authorization", "Bearer   tok-admin-0123456789abcdef  "}}, false, 200},
      {{{"Authorization", "Basic tok-admin-0123456789abcdef"}}, false, 401},
      {{{"Authorization", "Bearer "}}, false, 401},
      {{}, false, 401},
      {{{"Authorization", "Bearer tok-unknown-0123456789abcdef"}}, false, 403},
      {{{"Authorization", "Bearer tok-web-0123456789abcdef"}}, false, 403},
      {{{"Authorization", "Bearer tok-web-0123456789abcdef"}}, true, 200},
      {{{"Authorization", "Bearer tok-admin-0123456789abcdef"}}, true, 200},
      {{{"Authorization", "Bearer tok-sync-0123456789abcdef"}}, true, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.website);
    auto a = call("POST", c.website ? "/api/v1/website-ticket" : "/api/v1/admin-ticket", "",
                  c.header);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_TRUE(std::regex_match(a.body, std::regex("\\{\"ticket\":\"[0-9a-f]{32}\"\\}\n")));
    } else {
      EXPECT_EQ(a.body, "Ingen administratoradgang.\n");
    }
  }

  std::string t = ticketOf(ticket("tok-admin-0123456789abcdef"));
  auto first = get("", "/admin/device?ticket=" + t);
  ASSERT_EQ(first.status, 303);
  EXPECT_EQ(first.header.Get("Location"), "/admin");
  EXPECT_EQ(get(cookieOf(first), "/admin").status, 200);
  auto again = get("", "/admin/device?ticket=" + t);
  EXPECT_EQ(again.status, 401);
  EXPECT_TRUE(again.has(kTicketExpired));
  for (std::string bad : {t.substr(1), t + "0", std::string("")}) {
    EXPECT_EQ(get("", "/admin/device?ticket=" + bad).status, 401);
  }
  // 46 seconds late: refused, and spent.
  t = ticketOf(ticket("tok-admin-0123456789abcdef"));
  clock_.Advance(46);
  EXPECT_EQ(get("", "/admin/device?ticket=" + t).status, 401);
  clock_.Advance(-46);
  EXPECT_EQ(get("", "/admin/device?ticket=" + t).status, 401);
  // A website ticket opens the panel only for an active administrator.
  auto web = get("", "/website/device?ticket=" + ticketOf(ticket("tok-web-0123456789abcdef", true)));
  EXPECT_EQ(web.status, 303);
  EXPECT_EQ(web.header.Get("Location"), "/client/website/desktop");
  EXPECT_EQ(get("", "/admin/device?ticket=" + ticketOf(ticket("tok-web-0123456789abcdef", true)))
                .status,
            401);
  auto admin_web =
      get("", "/admin/device?ticket=" + ticketOf(ticket("tok-admin-0123456789abcdef", true)));
  EXPECT_EQ(admin_web.status, 303);
  EXPECT_EQ(admin_web.header.Get("Location"), "/admin");
}

TEST_F(PanelTest, ComputerSessionsEndWithTheirRights) {
  const Time until = clock_.Now().Add(std::chrono::hours(1));
  std::string id = enrol("tok-admin-0123456789abcdef", "admin", until);
  std::string password = login();
  auto issue = [&] {
    auto a = get("", "/admin/device?ticket=" + ticketOf(ticket("tok-admin-0123456789abcdef")));
    EXPECT_EQ(a.status, 303);
    return cookieOf(a);
  };
  // Rights ending between issue and redemption.
  std::string t = ticketOf(ticket("tok-admin-0123456789abcdef"));
  clock_.Advance(3601);
  EXPECT_EQ(get("", "/admin/device?ticket=" + t).status, 401);
  clock_.Advance(-3601);

  std::string c = issue();
  EXPECT_EQ(get(c, "/admin").status, 200);
  clock_.Advance(3600);
  auto expired = get(c, "/admin");
  EXPECT_EQ(expired.status, 303);
  EXPECT_EQ(expired.header.Get("Location"), "/admin/login");
  clock_.Advance(-3600);
  // Removed for good, even though the rights hold again.
  EXPECT_EQ(get(c, "/admin").status, 303);
  EXPECT_EQ(get(password, "/admin").status, 200);

  c = issue();
  ASSERT_TRUE(store_->Kick(Context::Background(), id, clock_.Now()));
  EXPECT_EQ(get(c, "/admin").status, 303);
  EXPECT_EQ(get(password, "/admin").status, 200);
}

TEST_F(PanelTest, WebsiteSessionsAndTheirRole) {
  auto probe = [&](const std::string& cookie) { return get(cookie, "/website-probe"); };
  EXPECT_EQ(probe("").status, 303);
  EXPECT_EQ(probe(login()).body, "admin\n");
  std::string admin = enrol("tok-admin-0123456789abcdef", "admin");
  std::string web = enrol("tok-web-0123456789abcdef", "website");
  auto open = [&](const std::string& token) {
    return cookieOf(
        get("", "/website/device?ticket=" + ticketOf(ticket(token, /*website=*/true))));
  };
  std::string as_admin = open("tok-admin-0123456789abcdef");
  std::string as_web = open("tok-web-0123456789abcdef");
  EXPECT_EQ(probe(as_admin).body, "admin\n");
  EXPECT_EQ(probe(as_web).body, "client\n");
  // A website computer has no panel; its session ends on a panel page.
  std::string other = open("tok-web-0123456789abcdef");
  EXPECT_EQ(get(other, "/admin").status, 303);
  EXPECT_EQ(probe(other).status, 303);
  ASSERT_TRUE(store_->SetRole(Context::Background(), web, "sync", std::nullopt));
  ASSERT_TRUE(store_->Kick(Context::Background(), admin, clock_.Now()));
  for (const std::string& c : {as_admin, as_web}) {
    auto refused = probe(c);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Website-adgangen er trukket tilbage.\n");
    EXPECT_EQ(probe(c).status, 303) << "the session is gone";
  }
}

TEST_F(PanelTest, APageThatCannotBeExpandedIsAnError) {
  auto a = get("", "/broken-page");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "internal error\n");
  EXPECT_FALSE(a.header.Has("Content-Security-Policy"));
}

TEST_F(PanelTest, ViewsOfTheHomePage) {
  std::string c = login();
  auto empty = get(c, "/admin");
  EXPECT_TRUE(empty.has("Ingen computere er registreret endnu."));
  EXPECT_TRUE(empty.has("<strong>0</strong>"));
  enrol("tok-active-0123456789abcdef", "sync", std::nullopt, "Aktiv Anna");
  join("tok-pending-0123456789abcdef", "Ventende Vera");
  ASSERT_TRUE(store_->AppendEvent(Context::Background(),
                                  index::Event{.Time = Time::FromUnix(1'700'000'000, 0, 3600),
                                               .Kind = "upload",
                                               .Path = "Docs/a.txt",
                                               .Person = "Anna"}));

  auto overview = get(c, "/admin");
  EXPECT_EQ(overview.status, 200);
  EXPECT_LT(overview.body.find("Ventende Vera"), overview.body.find("Aktiv Anna"));
  EXPECT_TRUE(overview.has("href=\"/admin\" aria-current=\"page\""));
  EXPECT_TRUE(overview.has("<time>2023-11-14 23:13:20</time>upload - Anna - Docs/a.txt"));
  EXPECT_TRUE(overview.has("Se alle"));
  EXPECT_FALSE(overview.has("Computernavn"));

  auto slash = get(c, "/admin/");
  EXPECT_FALSE(slash.has("aria-current=\"page\">"));
  EXPECT_FALSE(slash.has("Se alle"));
  EXPECT_TRUE(slash.has("Docs/a.txt"));

  auto computers = get(c, "/admin/computers", {{"X-Forwarded-Proto", "https"}});
  EXPECT_TRUE(computers.has("Computernavn"));
  EXPECT_TRUE(computers.has("https://" + server_->Address() + "/admin"));
  EXPECT_TRUE(computers.has("Ventende Vera"));
  EXPECT_FALSE(computers.has("Docs/a.txt"));
  EXPECT_FALSE(computers.has("Seneste hændelser"));
  EXPECT_TRUE(get(c, "/admin/computers").has("http://" + server_->Address() + "/admin"));

  auto activity = get(c, "/admin/activity");
  EXPECT_TRUE(activity.has("Docs/a.txt"));
  EXPECT_FALSE(activity.has("Godkend computer"));
  EXPECT_FALSE(activity.has("Afventer godkendelse"));

  // A damaged event log: the overview still serves the computers.
  dir_.WriteFile("data/events.log", "{not json\n");
  auto damaged = get(c, "/admin");
  EXPECT_EQ(damaged.status, 200);
  EXPECT_TRUE(damaged.has("Hændelserne kunne ikke hentes."));
  EXPECT_TRUE(damaged.has("Ventende Vera"));
  EXPECT_EQ(get(c, "/admin/computers").status, 200);
  auto broken = get(c, "/admin/activity");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.has("Hændelserne kunne ikke hentes."));
}

TEST_F(PanelTest, RightsAndTheirExpiry) {
  std::string c = login();
  std::string token = csrf(c);
  const Time now = clock_.Now();
  std::string admin = join("tok-a-0123456789abcdef");
  auto a = post(c, "/admin/machines/" + admin + "/approve",
                "csrf=" + token + "&role=admin&admin_days=90");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/admin");
  ASSERT_TRUE(machine(admin).AdminUntil);
  EXPECT_EQ(machine(admin).AdminUntil->Unix(), now.Unix() + 90 * 86400);
  std::string web = join("tok-w-0123456789abcdef");
  EXPECT_EQ(post(c, "/admin/machines/" + web + "/approve",
                 "csrf=" + token + "&role=website&admin_days=90")
                .status,
            303);
  EXPECT_EQ(machine(web).Role, "website");
  EXPECT_FALSE(machine(web).AdminUntil);

  struct Case {
    std::string path, form;
    int status;
    std::string text;
  };
  std::string pending = join("tok-p-0123456789abcdef");
  const Case cases[] = {
      {"/admin/machines/" + pending + "/approve", "role=owner", 400, "Vælg en gyldig rettighed."},
      {"/admin/machines/" + pending + "/approve", "role=admin&admin_days=45", 400,
       "Vælg en gyldig udløbstid."},
      {"/admin/machines/" + pending + "/approve", "role=admin&admin_days=x", 400,
       "Vælg en gyldig udløbstid."},
      {"/admin/machines/" + pending + "/approve", "role=admin&admin_days=keep", 400,
       "Ugyldig udløbstid."},
      {"/admin/machines/" + admin + "/approve", "role=sync", 409,
       "Rettigheden kunne ikke ændres. Indlæs siden og prøv igen."},
      {"/admin/machines/" + web + "/role", "role=admin&admin_days=keep", 409,
       "Rettigheden er ændret. Indlæs siden igen."},
      {"/admin/machines/" + pending + "/role", "role=sync", 409,
       "Rettigheden kunne ikke ændres. Indlæs siden og prøv igen."},
      {"/admin/machines/" + admin + "/refuse", "", 500, "Handlingen mislykkedes."},
      {"/admin/machines/nobody/kick", "", 500, "Handlingen mislykkedes."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.form);
    auto answer = post(c, k.path, "csrf=" + token + "&" + k.form);
    EXPECT_EQ(answer.status, k.status);
    EXPECT_TRUE(answer.has(k.text)) << answer.body;
  }
  EXPECT_EQ(machine(pending).Status, "pending");
  // "keep" leaves the end as it is; the role view shows it.
  clock_.Advance(100);
  EXPECT_EQ(post(c, "/admin/machines/" + admin + "/role", "csrf=" + token + "&role=admin&admin_days=keep")
                .status,
            303);
  EXPECT_EQ(machine(admin).AdminUntil->Unix(), now.Unix() + 90 * 86400);
  EXPECT_EQ(post(c, "/admin/machines/" + admin + "/role", "csrf=" + token + "&role=admin&admin_days=0")
                .status,
            303);
  EXPECT_FALSE(machine(admin).AdminUntil);
  EXPECT_EQ(post(c, "/admin/machines/" + pending + "/refuse", "csrf=" + token).status, 303);
  EXPECT_EQ(machine(pending).Status, "refused");
  EXPECT_EQ(post(c, "/admin/machines/" + web + "/kick", "csrf=" + token).status, 303);
  EXPECT_EQ(machine(web).Status, "revoked");
}

TEST_F(PanelTest, CleanupOrders) {
  std::string c = login();
  std::string token = csrf(c);
  std::string id = enrol("tok-a-0123456789abcdef", "sync");
  std::string pending = join("tok-p-0123456789abcdef");
  EXPECT_EQ(get(c, "/admin/computers/nobody/purge").status, 404);
  EXPECT_EQ(post(c, "/admin/computers/nobody/purge", "csrf=" + token + "&computer=x").status, 404);
  auto waiting = get(c, "/admin/computers/" + pending + "/purge");
  EXPECT_EQ(waiting.status, 409);
  EXPECT_TRUE(waiting.has("Denne computer kan ikke ryddes."));
  auto page = get(c, "/admin/computers/" + id + "/purge");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("<b>Laptop</b>"));
  for (std::string typed : {"laptop", "Laptop+", "", "LAPTOP"}) {
    SCOPED_TRACE(typed);
    auto a = post(c, "/admin/computers/" + id + "/purge", "csrf=" + token + "&computer=" + typed);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has("Skriv computerens navn præcis som vist."));
  }
  EXPECT_EQ(machine(id).Status, "active");
  auto ok = post(c, "/admin/computers/" + id + "/purge", "csrf=" + token + "&computer=Laptop");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/admin/computers");
  EXPECT_EQ(machine(id).Status, "revoked");
  auto twice = post(c, "/admin/computers/" + id + "/purge", "csrf=" + token + "&computer=Laptop");
  EXPECT_EQ(twice.status, 409);
  EXPECT_TRUE(twice.has("Der findes allerede en rydningsordre. Indlæs oversigten igen."));
  auto list = get(c, "/admin/computers");
  EXPECT_TRUE(list.has("Lokal rydning: Afventer kontakt fra computeren"));
  EXPECT_FALSE(list.has("/admin/computers/" + id + "/purge"));
}

TEST_F(PanelTest, ValuesFromOutsideAreEscaped) {
  const std::string hostile = "<img src=x onerror=alert(1)>\"'&";
  std::string c = login();
  std::string id = join("tok-h-0123456789abcdef", hostile, "PC");
  ASSERT_TRUE(store_->AppendEvent(Context::Background(), index::Event{.Time = clock_.Now(),
                                                                       .Kind = "upload",
                                                                       .Path = hostile + "\nx",
                                                                       .Message = hostile}));
  auto page = get(c, "/admin", {{"Host", "evil\"><script>x</script>"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.has("<img src=x"));
  EXPECT_FALSE(page.has("<script>x"));
  EXPECT_TRUE(page.has("&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;"));
  // The id lands in form addresses as one escaped path segment.
  EXPECT_TRUE(page.has("/admin/machines/" + id + "/approve"));
  auto computers = get(c, "/admin/computers", {{"Host", "evil\"><script>x</script>"}});
  EXPECT_FALSE(computers.has("<script>x"));
}

TEST(Sessions, OneTimePINs) {
  sessions table;
  table.put("aa", session{.csrf = "c1"});
  table.put("aab", session{.csrf = "c2"});
  table.putPIN("aa", "link1", "1234");
  table.putPIN("aa", "link2", "5678");
  table.putPIN("aab", "link1", "0000");
  table.putPIN("aa", "link3", "");
  EXPECT_EQ(table.takePIN("aa", "link1"), "1234");
  EXPECT_EQ(table.takePIN("aa", "link1"), "") << "shown once";
  EXPECT_EQ(table.takePIN("aa", "link3"), "");
  EXPECT_EQ(table.takePIN("aab", "link2"), "") << "another session's";
  // Removing a session forgets its PINs, and only its own.
  table.remove("aa");
  EXPECT_FALSE(table.get("aa"));
  EXPECT_EQ(table.takePIN("aa", "link2"), "");
  EXPECT_EQ(table.get("aab")->csrf, "c2");
  EXPECT_EQ(table.takePIN("aab", "link1"), "0000");
}

TEST(PanelHelpers, FormatBytes) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1,0 kB"},
      {1500, "1,5 kB"},     {999999, "1000,0 kB"},   {10'737'418'240, "10,7 GB"},
      {5'000'000'000'000'000, "5000,0 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

TEST(PanelHelpers, AvatarInitial) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"ørn", "PC", "Ø"},   {"  anna ", "PC", "A"}, {" ", "laptop", "L"},
      {"", "", "?"},        {"\xff", "PC", "?"},    {std::string("\0x", 2), "PC", "?"},
      {"émile", "", "É"},
  };
  for (const auto& [person, computer, want] : cases) {
    EXPECT_EQ(avatarInitial(person, computer), want) << person;
  }
}

TEST(PanelHelpers, MachinePathAndTimes) {
  EXPECT_EQ(machinePath("/admin/machines/%s/kick", "a/b c"), "/admin/machines/a%2Fb%20c/kick");
  EXPECT_EQ(formatUTC(Time::FromCivil(2025, 3, 5, 15, 7, 9, 0, 3600)), "05.03.2025 kl. 14.07 UTC");
}

}  // namespace
}  // namespace kelbrin::panel
