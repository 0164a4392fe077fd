// Receiving links with real processes: `kelbrin serve`, one computer
// enrolled by invitation running `kelbrin run -no-browser`, links made
// through the panel's forms, and an outsider sending files with curl, once
// straight to the server and once through the TLS proxy to a link with a
// PIN. The files reach the computer.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.h"
#include "http/url.h"
#include "protocol/hash.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

// Each test starts its own room server, and one computer is enrolled into it by an invitation
// code. The test waits until that computer's first file shows up in the server's index. An Admin
// session then logs in with the room password and makes receiving links through the panel's forms,
// reading the CSRF token from the list page each time. curl uploads multipart forms to those
// links, and the test waits until the computer's folder holds exactly the expected tree. Last, it
// checks the store's entries and events and the link's detail page.
constexpr char kCurl[] = "/usr/bin/curl";

// Returns capture group 1 of the first match, or an empty string when nothing matches, so callers
// check for failure with empty().
std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The administrator in the panel: a password session and its forms.
class Admin {
 public:
  // Logs in while being built, so the room must already be started. post sends no Cookie yet
  // because cookie_ is still empty. A failed login leaves cookie_ empty and records a non-fatal
  // failure, so the requests after it go out without a session.
  explicit Admin(const Room& room) : room_(room) {
    auto a = post("/admin/login", "password=" + http::QueryEscape(Room::kPassword));
    cookie_ = match(a.header.Get("Set-Cookie"), "kelbrin_session=([0-9a-f]{32})");
    EXPECT_FALSE(cookie_.empty()) << a.status << a.body;
  }
  // A failed exchange is recorded as a non-fatal failure and gives back a default Answer, so
  // callers see an empty status and body instead of stopping.
  Answer get(const std::string& path) {
    http::ClientRequest req{.url = room_.URL() + path};
    req.header.Set("Cookie", "kelbrin_session=" + cookie_);
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  }
  Answer post(const std::string& path, const std::string& form) {
    http::ClientRequest req{.method = "POST", .url = room_.URL() + path};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie_.empty()) req.header.Set("Cookie", "kelbrin_session=" + cookie_);
    http::SetBody(req, form);
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  }
  // A receiving link on target made through the list page's form; its id.
  std::string receivingLink(const std::string& target, const std::string& title,
                            const std::string& pin) {
    // Each link costs a GET and then a POST, because the token is read from the page first. If no
    // token is found, csrf stays empty and the status check below reports it.
    const std::string csrf =
        match(get("/admin/receiving").body, "name=\"csrf\" value=\"([0-9a-f]{32})\"");
    auto made = post("/admin/receiving", "csrf=" + csrf + "&target=" + http::QueryEscape(target) +
                                             "&title=" + http::QueryEscape(title) + "&pin=" + pin);
    EXPECT_EQ(made.status, 303) << made.body;
    // The id is the 32-hex part of the redirect's Location, or empty when the answer does not
    // redirect there.
    return match(made.header.Get("Location"), "/admin/receiving/([0-9a-f]{32})");
  }

 private:
  const Room& room_;
  std::string cookie_;
};

// tmp_ is declared before room_ because members are built in declaration order, and room_'s
// initializer calls tmp_.Join.
class Receiving : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(room_.Start()) << room_.Log(); }

  // Prepends flags so that errors are printed to err, and any transfer ends after 60 seconds.
  testutil::ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--silent", "--show-error", "--max-time", "60"});
    return testutil::RunProcess(kCurl, args);
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
};

TEST_F(Receiving, FilesSentByAnOutsiderReachTheComputer) {
  auto code = room_.Invite();
  ASSERT_TRUE(code);
  Computer computer(tmp_.Join("pc"),
                    ComputerOptions{.computer = "Kontor", .server = room_.URL(), .invite = *code});
  ASSERT_TRUE(computer.Start());
  WriteFile(computer.at("Kunder/Acme/brief.txt"), "brief");
  // Enrolment and sync must be proven first: the links target a folder that the computer has
  // created.
  ASSERT_TRUE(WaitUntil(60s, [&] {
    auto tree = room_.IndexTree();
    return tree && tree->contains("Kunder/Acme/brief.txt");
  })) << computer.Log();

  Admin admin(room_);
  const std::string open = admin.receivingLink("Kunder/Acme", "Materiale", "");
  const std::string locked = admin.receivingLink("Kunder/Acme", "Med PIN", "2468");
  ASSERT_FALSE(open.empty());
  ASSERT_FALSE(locked.empty());

  // Two files in one form, straight to the server.
  WriteRandomFile(tmp_.Join("send/tilbud.pdf"), 3 << 20, 7);
  WriteFile(tmp_.Join("send/noter.txt"), "noter fra kunden");
  // The form carries a 3 MiB random file and a text file. --write-out appends a newline and the
  // HTTP status to the body, so a single output gives both the page and the code.
  auto sent =
      curl({"--write-out", "\n%{http_code}", "-F", "files=@" + tmp_.Join("send/tilbud.pdf"), "-F",
            "files=@" + tmp_.Join("send/noter.txt"), room_.URL() + "/receive/" + open});
  ASSERT_EQ(sent.exit_status, 0) << sent.err;
  EXPECT_TRUE(sent.out.ends_with("\n200")) << sent.out;
  // The confirmation page lists each received file by name.
  EXPECT_NE(sent.out.find("<li>tilbud.pdf</li>"), std::string::npos);

  // Through the TLS proxy to the link with a PIN: the unlock cookie is
  // Secure there, and opens the form.
  if (TlsProxy::Available()) {
    auto ca = MakeTestCA(tmp_.Join("ca"));
    ASSERT_TRUE(ca) << ca.error().message();
    TlsProxy proxy(tmp_.Join("nginx"), *ca, room_.URL());
    ASSERT_TRUE(proxy.Start());
    const std::string jar = tmp_.Join("cookies");
    // --include puts the response headers into out, so the redirect and the Set-Cookie can be
    // checked. --cookie-jar saves the cookie for the next request.
    auto unlocked = curl({"--cacert", ca->ca_cert, "--cookie-jar", jar, "--include", "--data",
                          "pin=2468", proxy.URL() + "/receive/" + locked + "/unlock"});
    ASSERT_EQ(unlocked.exit_status, 0) << unlocked.err;
    EXPECT_NE(unlocked.out.find("HTTP/1.1 303"), std::string::npos) << unlocked.out;
    // With icase the header name can match in any case. Because "." does not cross a newline,
    // Secure must appear on the same Set-Cookie line.
    EXPECT_TRUE(std::regex_search(
        unlocked.out,
        std::regex("Set-Cookie: kb_receive_" + locked + "=[0-9a-f]+;.*Secure", std::regex::icase)))
        << unlocked.out;
    WriteFile(tmp_.Join("send/skitse.txt"), "skitse");
    // --cookie reads back the jar that the unlock step wrote.
    auto through =
        curl({"--cacert", ca->ca_cert, "--cookie", jar, "--write-out", "\n%{http_code}", "-F",
              "files=@" + tmp_.Join("send/skitse.txt"), proxy.URL() + "/receive/" + locked});
    ASSERT_EQ(through.exit_status, 0) << through.err;
    EXPECT_TRUE(through.out.ends_with("\n200")) << through.out;
  }

  // Uploads land in an "Indsendt" folder under the link's target, next to the file the computer
  // wrote itself. skitse.txt is expected only when the proxy step ran.
  Tree want = {{"Kunder/Acme/brief.txt", protocol::HashBytes("brief")},
               {"Kunder/Acme/Indsendt/tilbud.pdf", HashFile(tmp_.Join("send/tilbud.pdf"))},
               {"Kunder/Acme/Indsendt/noter.txt", protocol::HashBytes("noter fra kunden")}};
  if (TlsProxy::Available()) {
    want["Kunder/Acme/Indsendt/skitse.txt"] = protocol::HashBytes("skitse");
  }
  Tree got;
  // got keeps the last tree it read, so that on timeout the diff shows what the computer actually
  // had.
  EXPECT_TRUE(WaitUntil(60s, [&] {
    auto t = ReadTree(computer.folder(), true);
    got = t ? *t : Tree{};
    return got == want;
  })) << TreeDiff(want, got, "sent", "computer");
  // WaitConverged returns an empty string once the room and the computer agree.
  EXPECT_EQ(WaitConverged(room_, {&computer}, 30s), "");

  ASSERT_TRUE(room_.WithStore([&](index::Store& store) -> Result<void> {
    ASSIGN_OR_RETURN(auto entry,
                     store.Lookup(Context::Background(), "Kunder/Acme/Indsendt/noter.txt"));
    EXPECT_EQ(entry.By, "Ekstern indsendelse");
    ASSIGN_OR_RETURN(auto brief, store.Lookup(Context::Background(), "Kunder/Acme/brief.txt"));
    // A higher generation shows the upload was recorded after the computer's own file.
    EXPECT_GT(entry.Generation, brief.Generation);
    ASSIGN_OR_RETURN(auto events, store.RecentEvents(Context::Background(), 50));
    // One inbound_upload per file: 2 for the direct form, plus 1 through the proxy.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const index::Event& e) { return e.Kind == "inbound_upload"; }),
              TlsProxy::Available() ? 3 : 2);
    return Ok();
  }));
  auto detail = admin.get("/admin/receiving/" + open);
  // 16 bytes is the length of "noter fra kunden".
  EXPECT_NE(detail.body.find("<b>noter.txt</b> - Kunder/Acme/Indsendt/noter.txt - 16 bytes"),
            std::string::npos)
      << detail.body;
  EXPECT_NE(detail.body.find("Gemt og synkroniseres"), std::string::npos);
}

}  // namespace
}  // namespace kelbrin::e2e
