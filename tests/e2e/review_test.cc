// A review link in a whole room: a real `kelbrin serve`, one computer
// running `kelbrin run -no-browser`, the link made through the panel as the
// administrator's browser makes it, and an outsider answering while the
// computer changes the document.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.h"
#include "http/url.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

// An outsider sees a review link for one document while the computer changes that document. Each
// test starts its own room, and send makes plain or form-encoded requests with an optional cookie.
// The test scrapes the hidden form fields from the pages and reads the stored answers back through
// the store. The order of steps matters: the document first reaches the room, then the
// administrator makes the link, then the page is read, and only then is the document changed and
// the old form submitted. The answer to the old revision is turned away, and an answer to the new
// one is stored.
constexpr auto kSmallChange = 45s;

class Review : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(room_.Start()) << room_.Log(); }

  // Only a POST gets a body, a form Content-Type and an explicit content_length taken from
  // form.size(). On failure it records a non-fatal failure and returns an empty Answer.
  Answer send(const std::string& method, const std::string& path, const std::string& cookie = "",
              const std::string& form = "") {
    http::ClientRequest req{.method = method, .url = room_.URL() + path};
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    if (method == "POST") {
      req.header.Set("Content-Type", "application/x-www-form-urlencoded");
      req.content_length = static_cast<int64_t>(form.size());
      http::SetBody(req, form);
    }
    auto a = Exchange(std::move(req));
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : Answer{};
  }
  static std::string match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : "";
  }
  // Reads up to 100 answers for the link id through the store's ReviewStore view. If the store
  // call fails, a failure is recorded and out stays empty.
  std::vector<index::ReviewResponse> answers(const std::string& id) {
    std::vector<index::ReviewResponse> out;
    EXPECT_TRUE(room_.WithStore([&](index::Store& s) -> Result<void> {
      ASSIGN_OR_RETURN(
          out, s.As<index::ReviewStore>()->ListReviewResponses(Context::Background(), id, 100));
      return Ok();
    }));
    return out;
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
};

TEST_F(Review, TheLinkFollowsTheDocumentAndRefusesAnAnswerToTheOldRevision) {
  auto code = room_.Invite();
  ASSERT_TRUE(code) << code.error().message();
  Computer pc(tmp_.Join("pc"),
              ComputerOptions{
                  .computer = "kontor", .person = "Ann", .server = room_.URL(), .invite = *code});
  ASSERT_TRUE(pc.Start());
  WriteFile(pc.at("Tilbud/tilbud.pdf"), "tilbud, første udgave");
  Tree want{{"Tilbud/tilbud.pdf", protocol::HashBytes("tilbud, første udgave")}};
  // Passing want makes convergence check the contents as well, not just agreement.
  std::string diff = WaitConverged(room_, {&pc}, kSmallChange, &want);
  ASSERT_TRUE(diff.empty()) << diff;

  // The administrator makes the link in the panel.
  auto login = send("POST", "/admin/login", "", std::string("password=") + Room::kPassword);
  ASSERT_EQ(login.status, 303);
  // Here the session value may be hex of any length.
  const std::string session =
      "kelbrin_session=" + match(login.header.Get("Set-Cookie"), "kelbrin_session=([0-9a-f]+)");
  auto list = send("GET", "/admin/reviews", session);
  ASSERT_EQ(list.status, 200);
  // The file is offered as an option only once the index knows it.
  ASSERT_NE(list.body.find("<option value=\"Tilbud/tilbud.pdf\">"), std::string::npos) << list.body;
  const std::string csrf = match(list.body, "name=\"csrf\" value=\"([0-9a-f]{32})\"");
  // The path is URL-encoded with %2F and the title with "+" for spaces. An empty pin makes a link
  // without a PIN.
  auto made = send("POST", "/admin/reviews", session,
                   "csrf=" + csrf + "&file=Tilbud%2Ftilbud.pdf&title=Tilbud+til+Acme&pin=");
  ASSERT_EQ(made.status, 303) << made.body;
  // The anchors require Location to be exactly the link's admin path.
  const std::string id = match(made.header.Get("Location"), "^/admin/reviews/([0-9a-f]{32})$");
  ASSERT_FALSE(id.empty()) << made.header.Get("Location");
  const std::string link = "/review/" + id;

  // An outsider opens the page; meanwhile the document is changed on the
  // computer and reaches the room.
  auto shown = send("GET", link);
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The three hidden fields tie an answer to the revision hash and generation that the page
  // showed.
  const std::string token = match(shown.body, "name=\"form_token\" value=\"([0-9a-f]{32})\"");
  const std::string old_revision = match(shown.body, "name=\"revision\" value=\"([0-9a-f]{64})\"");
  const std::string old_generation =
      match(shown.body, "name=\"revision_generation\" value=\"([0-9]+)\"");
  EXPECT_EQ(old_revision, protocol::HashBytes("tilbud, første udgave"));
  WriteFile(pc.at("Tilbud/tilbud.pdf"), "tilbud, anden udgave");
  const std::string new_revision = protocol::HashBytes("tilbud, anden udgave");
  want["Tilbud/tilbud.pdf"] = new_revision;
  diff = WaitConverged(room_, {&pc}, kSmallChange, &want);
  ASSERT_TRUE(diff.empty()) << diff;

  // The old token, revision and generation are sent back after the document has changed.
  auto late = send("POST", link + "/respond", "",
                   "form_token=" + token + "&revision=" + old_revision + "&revision_generation=" +
                       old_generation + "&name=Bo&decision=approved&comment=");
  EXPECT_EQ(late.status, 303);
  EXPECT_EQ(late.header.Get("Location"), link + "?updated=1");
  // The stale answer is turned away with a redirect to ?updated=1, and nothing is stored.
  EXPECT_TRUE(answers(id).empty());

  auto again = send("GET", link + "?updated=1");
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("Dokumentet er ændret."), std::string::npos);
  EXPECT_EQ(match(again.body, "name=\"revision\" value=\"([0-9a-f]{64})\""), new_revision);
  // The page names the revision by its first 12 hex characters after "udgave ".
  EXPECT_NE(again.body.find("udgave " + new_revision.substr(0, 12)), std::string::npos);
  auto file = send("GET", link + "/file");
  EXPECT_EQ(file.body, "tilbud, anden udgave");
  // The ETag is the new revision's hash in quotes.
  EXPECT_EQ(file.header.Get("ETag"), "\"" + new_revision + "\"");

  // The token and generation are scraped fresh from the reloaded page, so this answer matches the
  // current revision.
  auto answered =
      send("POST", link + "/respond", "",
           "form_token=" + match(again.body, "name=\"form_token\" value=\"([0-9a-f]{32})\"") +
               "&revision=" + new_revision + "&revision_generation=" +
               match(again.body, "name=\"revision_generation\" value=\"([0-9]+)\"") +
               "&name=Bo&decision=approved&comment=");
  EXPECT_EQ(answered.header.Get("Location"), link + "?submitted=1");
  auto stored = answers(id);
  // Exactly one answer is stored, and it is bound to the new revision.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].RevisionSHA, new_revision);
  auto detail = send("GET", "/admin/reviews/" + id, session);
  EXPECT_NE(detail.body.find("Status: <b>Godkendt</b>"), std::string::npos) << detail.body;
  // The computer must still be running after the whole exchange.
  EXPECT_TRUE(pc.Running()) << pc.Log();
}

}  // namespace
}  // namespace kelbrin::e2e
