/*
 * Drives the review pages through the panel fixture. It checks which documents the form offers and
 * which submissions it refuses, and how a link follows later commits, answers, deletion and
 * closing of its document. It also checks that a document changing between the handler's lookup
 * and the store's insert makes no link. The helpers commit content as an upload would, post the
 * form with the session's CSRF token, take the new ID from the redirect and add answers directly
 * to the store.
 */
#include <gtest/gtest.h>

#include <regex>

#include "bcrypt/bcrypt.h"
#include "http/url.h"
#include "index/store_wrapper.h"
#include "panel/panel_fixture.h"
#include "protocol/hash.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;

// Documents synchronised into the room while the administrator works, as
// an upload installs them: content in files/, then the commit.
class ReviewTest : public PanelTest {
 protected:
  // Passes the live entry's hash, or an empty string for a new or deleted path, so repeated
  // commits of one path make new revisions. The entry is returned so tests can compare hash and
  // generation. A failed commit is recorded by EXPECT_TRUE and yields an empty entry.
  protocol::FileEntry commit(const std::string& path, const std::string& content) {
    dir_.WriteFile("data/files/" + path, content);
    auto live = store_->Lookup(Context::Background(), path);
    auto e = store_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                static_cast<int64_t>(content.size()), "Anna",
                                live && !live->Deleted ? live->SHA256 : "", false, clock_.Now());
    EXPECT_TRUE(e);
    return e ? *e : protocol::FileEntry{};
  }
  // The file name is escaped into the body, so paths such as Katalog/./a.pdf reach the handler
  // exactly as written.
  Answer create(const std::string& cookie, const std::string& file, const std::string& fields) {
    return post(cookie, "/admin/reviews",
                "csrf=" + csrf(cookie) + "&file=" + http::QueryEscape(file) + "&" + fields);
  }
  static std::string idOf(const Answer& a) {
    std::smatch m;
    std::string location = a.header.Get("Location");
    if (!std::regex_match(location, m, std::regex("/admin/reviews/([0-9a-f]{32})"))) return "";
    return m[1];
  }
  index::ReviewStore* reviews() { return store_->As<index::ReviewStore>(); }
  // Answers go straight into the store for a given revision. The name holds angle brackets so that
  // the pages' escaping is checked.
  void answer(const std::string& id, const protocol::FileEntry& e, const std::string& decision,
              const std::string& comment = "") {
    ASSERT_TRUE(reviews()->AddReviewResponse(
        Context::Background(), index::ReviewResponse{.ReviewID = id,
                                                     .RevisionSHA = e.SHA256,
                                                     .RevisionGeneration = e.Generation,
                                                     .Name = "Bo <Berg>",
                                                     .Decision = decision,
                                                     .Comment = comment,
                                                     .Created = clock_.Now()}));
  }
  // Builds the short revision text the pages are expected to show: the first 12 characters of the
  // hash, then the generation.
  static std::string revision(const protocol::FileEntry& e) {
    return e.SHA256.substr(0, 12) + " (revision " + std::to_string(e.Generation) + ")";
  }
};

// Sets up one live document next to a hidden one, one under Indsendt, a deleted one, and a bundle
// committed with the bundle flag set.
TEST_F(ReviewTest, OffersLiveDocumentsAndRefusesWhatCannotBeReviewed) {
  commit("Katalog/a.pdf", "a");
  commit("Katalog/.skjult.pdf", "s");
  commit("Katalog/Indsendt/ind.pdf", "i");
  commit("Katalog/væk.pdf", "v");
  ASSERT_TRUE(store_->DeleteFile(Context::Background(), "Katalog/væk.pdf", protocol::HashBytes("v"),
                                 "Anna", clock_.Now()));
  dir_.WriteFile("data/files/Site.quillo/index.page", "side");
  ASSERT_TRUE(store_->CommitFile(Context::Background(), "Site.quillo", protocol::HashBytes("q"), 4,
                                 "Anna", "", true, clock_.Now()));
  std::string c = login();
  auto list = get(c, "/admin/reviews");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.has("<option value=\"Katalog/a.pdf\">Katalog/a.pdf</option>")) << list.body;
  // None of these may appear anywhere on the page, options included.
  for (const char* never : {"skjult", "ind.pdf", "væk", "Site.quillo"}) {
    EXPECT_FALSE(list.has(never)) << never;
  }
  EXPECT_TRUE(list.has("Ingen godkendelseslinks er oprettet endnu."));

  struct Case {
    std::string file, fields, text;
  };
  const std::string title = "title=Katalog+%3C1%3E&description=Til+jer";
  // The first six cases fail validSource. The next three pass it and are refused at the lookup as
  // missing, deleted or a bundle. Then come a too-long title, a title that trims to empty, a
  // too-long description and two bad PINs.
  const Case cases[] = {
      {"Katalog/a.pdf/", title, "Vælg en gyldig fil."},
      {"Katalog/./a.pdf", title, "Vælg en gyldig fil."},
      {"Katalog//a.pdf", title, "Vælg en gyldig fil."},
      {"Katalog/.skjult.pdf", title, "Vælg en gyldig fil."},
      {"Katalog/Indsendt/ind.pdf", title, "Vælg en gyldig fil."},
      {"", title, "Vælg en gyldig fil."},
      {"Katalog/mangler.pdf", title, "Filen findes ikke i den synkroniserede mappe."},
      {"Katalog/væk.pdf", title, "Filen findes ikke i den synkroniserede mappe."},
      {"Site.quillo", title, "Filen findes ikke i den synkroniserede mappe."},
      {"Katalog/a.pdf", "title=" + std::string(101, 't'), "Skriv en titel på højst 100 tegn"},
      {"Katalog/a.pdf", "title=+%0A+", "Skriv en titel på højst 100 tegn"},
      {"Katalog/a.pdf", "title=Katalog&description=" + std::string(501, 'd'),
       "Skriv en titel på højst 100 tegn"},
      {"Katalog/a.pdf", title + "&pin=12a4", "PIN skal bestå af præcis fire cifre."},
      {"Katalog/a.pdf", title + "&pin=12345", "PIN skal bestå af præcis fire cifre."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file + " " + k.fields.substr(0, 30));
    auto a = create(c, k.file, k.fields);
    EXPECT_EQ(a.status, 400);
    // Matching only the start of the alert lets one expected text cover the combined title and
    // description message.
    EXPECT_TRUE(a.has("<p class=\"alert\" role=\"alert\">" + k.text)) << a.body;
    EXPECT_TRUE(a.has("name=\"pin\" inputmode")) << "the PIN field is empty again";
  }
  // The form comes back as it was sent.
  auto again = create(c, "Katalog/a.pdf", title + "&pin=12a4");
  EXPECT_TRUE(again.has("<option value=\"Katalog/a.pdf\" selected>"));
  EXPECT_TRUE(again.has("value=\"Katalog &lt;1&gt;\""));
  EXPECT_TRUE(again.has(">Til jer</textarea>"));
  // The refused PIN is not echoed anywhere.
  EXPECT_FALSE(again.has("12a4"));
  EXPECT_TRUE(reviews()->ListReviews(Context::Background())->empty());

  auto expired = post(c, "/admin/reviews", "csrf=00&file=Katalog%2Fa.pdf&title=x");
  EXPECT_EQ(expired.status, 400);
  EXPECT_TRUE(expired.has("Formularen er udløbet. Indlæs siden igen."));
}

TEST_F(ReviewTest, ALinkFollowsItsDocumentAndShowsWhichRevisionEachAnswerConcerns) {
  const protocol::FileEntry v1 = commit("Katalog/a.pdf", "version 1");
  std::string c = login();
  std::string danish100;
  // One hundred characters cycling through æ, ø and å sit at the title limit in characters and
  // take 200 bytes in UTF-8.
  for (int i = 0; i < 100; ++i) danish100 += i % 3 == 0 ? "æ" : i % 3 == 1 ? "ø" : "å";
  auto made = create(c, "Katalog/a.pdf",
                     "title=" + http::QueryEscape(danish100) + "&description=Se+side+3&pin=2468");
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string id = idOf(made);
  ASSERT_FALSE(id.empty());
  auto rv = reviews()->GetReview(Context::Background(), id);
  ASSERT_TRUE(rv);
  EXPECT_EQ(rv->Title, danish100);
  // The link records the revision seen at creation.
  EXPECT_EQ(rv->InitialSHA, v1.SHA256);
  EXPECT_EQ(rv->InitialGeneration, v1.Generation);
  EXPECT_TRUE(bcrypt::Matches(rv->PINHash, "2468"));

  // The PIN once, to the session that made the link.
  auto first = get(c, "/admin/reviews/" + id, {{"Host", "rum.example"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.has("PIN-kode: 2468</b> - vises kun nu.")) << first.body;
  EXPECT_TRUE(first.has("value=\"http://rum.example/review/" + id + "\" readonly"));
  EXPECT_TRUE(first.has("Status: <b>Afventer svar</b>"));
  EXPECT_TRUE(first.has("Aktuel filudgave: " + revision(v1)));
  EXPECT_TRUE(first.has("Ingen svar endnu."));
  EXPECT_TRUE(first.has("Åbn modtagerens side"));
  EXPECT_FALSE(get(c, "/admin/reviews/" + id).has("2468"));

  // With a comment alone the status is Kommentar modtaget. An approval of the same revision turns
  // it to Godkendt, and both answers are listed.
  answer(id, v1, "comment", "Ret <side> 3");
  EXPECT_TRUE(get(c, "/admin/reviews/" + id).has("Status: <b>Kommentar modtaget</b>"));
  answer(id, v1, "approved");
  auto approved = get(c, "/admin/reviews/" + id);
  EXPECT_TRUE(approved.has("Status: <b>Godkendt</b>"));
  EXPECT_TRUE(
      approved.has("Bo &lt;Berg&gt; - <b>Godkendt</b><br><small>Aktuel udgave - " + revision(v1)))
      << approved.body;
  EXPECT_TRUE(approved.has("<p>Ret &lt;side&gt; 3</p>"));

  // A new commit makes v2 current. The status asks for answers again, and the answers given on v1
  // are marked as an earlier edition.
  const protocol::FileEntry v2 = commit("Katalog/a.pdf", "version 2");
  auto changed = get(c, "/admin/reviews/" + id);
  EXPECT_TRUE(changed.has("Status: <b>Ny udgave - afventer svar</b>"));
  EXPECT_TRUE(changed.has("Aktuel filudgave: " + revision(v2)));
  EXPECT_TRUE(changed.has("<b>Kommentar</b><br><small>Tidligere udgave - " + revision(v1)));
  auto list = get(c, "/admin/reviews");
  EXPECT_TRUE(list.has("<b>" + danish100 + "</b></a> - Katalog/a.pdf - Ny udgave - afventer svar"))
      << list.body;

  // After deletion the status reports the document missing and no current revision is shown, while
  // the old answers remain.
  ASSERT_TRUE(
      store_->DeleteFile(Context::Background(), "Katalog/a.pdf", v2.SHA256, "Anna", clock_.Now()));
  auto missing = get(c, "/admin/reviews/" + id);
  EXPECT_TRUE(missing.has("Status: <b>Dokument mangler</b>"));
  EXPECT_TRUE(missing.has("Aktuel filudgave: Filen er ikke tilgængelig"));
  EXPECT_TRUE(missing.has("Tidligere udgave"));

  // A wrong token answers 400 and leaves the link open.
  EXPECT_EQ(post(c, "/admin/reviews/" + id + "/close", "csrf=00").status, 400);
  auto closed = post(c, "/admin/reviews/" + id + "/close", "csrf=" + csrf(c));
  EXPECT_EQ(closed.status, 303);
  EXPECT_EQ(closed.header.Get("Location"), "/admin/reviews/" + id);
  auto after = get(c, "/admin/reviews/" + id);
  EXPECT_TRUE(after.has("Status: <b>Lukket</b>"));
  EXPECT_TRUE(after.has("Linket er lukket."));
  EXPECT_FALSE(after.has("Luk link</button>"));
  EXPECT_FALSE(after.has("Åbn modtagerens side"));
  EXPECT_TRUE(after.has("Ret &lt;side&gt; 3")) << "the answers stay";
  // A second close answers 404.
  EXPECT_EQ(post(c, "/admin/reviews/" + id + "/close", "csrf=" + csrf(c)).status, 404);
  // Each bad ID answers 404 for both the page and the close form.
  for (std::string bad : {std::string("0123"), std::string(32, 'A'), std::string(32, 'a')}) {
    EXPECT_EQ(get(c, "/admin/reviews/" + bad).status, 404) << bad;
    EXPECT_EQ(post(c, "/admin/reviews/" + bad + "/close", "csrf=" + csrf(c)).status, 404) << bad;
  }
  // Without a session the list redirects.
  EXPECT_EQ(get("", "/admin/reviews").status, 303) << "a session is needed";
}

// A new revision of the document that lands while the link is stored.
class ChangesDuringCreation : public index::ReviewStoreWrapper {
 public:
  // Holds the inner store through ReviewStoreWrapper, plus a callback to run on each CreateReview.
  ChangesDuringCreation(index::Store* inner, std::function<void()> landing)
      : ReviewStoreWrapper(inner), landing_(std::move(landing)) {}
  // Runs the callback first, so a commit lands after the handler's lookup but before the store's
  // insert. The store then sees another revision and refuses with ErrConflict.
  Result<void> CreateReview(const Context& ctx, const index::Review& review) override {
    landing_();
    return reviews_->CreateReview(ctx, review);
  }

 private:
  std::function<void()> landing_;
};

TEST_F(ReviewTest, ADocumentChangingDuringCreationMakesNoLink) {
  commit("Katalog/a.pdf", "version 1");
  ChangesDuringCreation wrapper(store_.get(), [&] { commit("Katalog/a.pdf", "version 2"); });
  // The test relies on start() serving the panel through wrapped_; clearing it and starting again
  // at the end restores the plain store.
  wrapped_ = &wrapper;
  start();
  std::string c = login();
  auto a = create(c, "Katalog/a.pdf", "title=Katalog&pin=4321");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has("Filen ændrede sig under oprettelsen. Indlæs siden igen.")) << a.body;
  // No link exists afterwards, so the refused creation stored nothing.
  EXPECT_TRUE(reviews()->ListReviews(Context::Background())->empty());
  wrapped_ = nullptr;
  start();
}

}  // namespace
}  // namespace kelbrin::panel
