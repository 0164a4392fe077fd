/*
 * Drives the panel's share pages end to end through the PanelTest fixture. Files are placed in
 * data/files and committed to the store, then the administrator's HTTP requests are checked
 * against the rendered Danish pages and the share store. The helpers form a chain: create fetches
 * the preview's generation unless one is given and posts it back with a CSRF token, field pulls
 * hidden form values out of the HTML, and idOf takes the new share's id from the redirect. The
 * last test swaps in a store wrapper and restarts the server, so it must reset wrapped_ and
 * restart before its wrapper goes out of scope.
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

// A file or bundle synchronised into the room while the administrator
// works, as an upload installs it: content in files/, then the commit.
class ShareTest : public PanelTest {
 protected:
  // Writes the content before committing its hash and byte size, so the file on disk and its index
  // entry agree; the review compares the two, as the symlink case in the first test shows.
  void commit(const std::string& path, const std::string& content) {
    dir_.WriteFile("data/files/" + path, content);
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna", "", false,
                                   clock_.Now()));
  }
  // Each member gets its own relative path as content, so "img/logo.png" holds 12 bytes, the size
  // the review shows. The bundle itself is committed with the hash of its path and a size of 10.
  void commitBundle(const std::string& path, const std::vector<std::string>& members) {
    for (const auto& m : members) dir_.WriteFile("data/files/" + path + "/" + m, m);
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(path), 10,
                                   "Anna", "", true, clock_.Now()));
  }
  // Takes the value of the first input whose name attribute is followed directly by a value
  // attribute; when there is none it returns an empty string, so a missing field and an empty one
  // look the same.
  static std::string field(const Answer& a, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) {
      return "";
    }
    return m[1];
  }
  // The review form of source, posted with the given fields.
  Answer create(const std::string& cookie, const std::string& source, const std::string& fields,
                std::string generation = "") {
    // With no generation given, the preview page of the same source supplies the current one, so
    // ordinary calls post an up-to-date review; tests of stale reviews pass their own.
    if (generation.empty()) {
      generation = field(get(cookie, "/admin/shares/preview?source=" + source), "generation");
    }
    return post(
        cookie, "/admin/shares",
        "csrf=" + csrf(cookie) + "&source=" + source + "&generation=" + generation + "&" + fields);
  }
  // Accepts only a Location that is exactly the share path with 32 lowercase hex digits; anything
  // else, including a failed creation without a redirect, yields an empty id.
  static std::string idOf(const Answer& a) {
    std::smatch m;
    std::string location = a.header.Get("Location");
    if (!std::regex_match(location, m, std::regex("/admin/shares/([0-9a-f]{32})"))) return "";
    return m[1];
  }
};

TEST_F(ShareTest, OffersFoldersAndReviewsWhatALinkWillShow) {
  commit("Katalog/a.txt", "aaa");
  commit("Katalog/Sub/b.txt", std::string(1500, 'b'));
  commit("Katalog/.skjult", "x");
  commit("Katalog/Indsendt/c.txt", "c");
  commitBundle("Katalog/Site.quillo", {"index.page", "img/logo.png", "site.meta"});
  commit("Privat/.hemmelig", "x");
  commit("Privat/Indsendt/d.txt", "d");
  commit("top.txt", "t");
  std::string c = login();

  auto list = get(c, "/admin/shares");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.has("<option value=\"Katalog\">")) << list.body;
  EXPECT_TRUE(list.has("<option value=\"Katalog/Sub\">"));
  // "Privat" holds only a hidden file and one under Indsendt, neither of which is offered, so the
  // folder is absent from the choices altogether.
  EXPECT_FALSE(list.has("Privat"));
  EXPECT_TRUE(list.has("Ingen delinger er oprettet endnu."));

  auto review = get(c, "/admin/shares/preview?source=Katalog");
  EXPECT_EQ(review.status, 200);
  // One bundle of three members: one file, four rows.
  EXPECT_TRUE(review.has("3 filer i 1 undermappe - 1,5 kB")) << review.body;
  // The count is a.txt, Sub/b.txt and the bundle, and the size is 3 + 1500 + 10 = 1513 bytes,
  // shown as 1,5 kB. The expected rows are in page order: each must be found after the previous
  // one.
  const std::string rows[] = {"a.txt<br><small>Fil - 3 B", "Site.quillo<br><small>Quillo-pakke",
                              "Site.quillo/img/logo.png<br><small>Indhold i Quillo-pakke - 12 B",
                              "Sub/b.txt<br><small>Fil - 1,5 kB"};
  size_t at = 0;
  for (const auto& row : rows) {
    size_t found = review.body.find(row);
    EXPECT_NE(found, std::string::npos) << row;
    EXPECT_GT(found, at) << row << " out of order";
    at = found;
  }
  EXPECT_FALSE(review.has(".skjult"));
  EXPECT_FALSE(review.has("c.txt"));
  EXPECT_EQ(field(review, "generation"),
            std::to_string(*store_->Generation(Context::Background())));

  // Each source is refused with the same 404: a folder with nothing offerable, one that does not
  // exist, a trailing slash, a dot-dot route back to Katalog, an empty value and an encoded "..".
  for (std::string source : {"Privat", "Tom", "Katalog/", "Katalog/../Katalog", "", "%2E%2E"}) {
    auto refused = get(c, "/admin/shares/preview?source=" + source);
    EXPECT_EQ(refused.status, 404) << source;
    EXPECT_TRUE(refused.has("Mappen har ingen filer, der kan deles.")) << source;
  }
  // Content that is not what the index says is never published.
  std::filesystem::remove(dir_.Join("data/files/Katalog/a.txt"));
  // Replacing a.txt with a symlink leaves its index entry as it was, so the review answers 409 and
  // names the file instead of listing the folder.
  std::filesystem::create_symlink("/etc/passwd", dir_.Join("data/files/Katalog/a.txt"));
  auto unsafe = get(c, "/admin/shares/preview?source=Katalog");
  EXPECT_EQ(unsafe.status, 409);
  EXPECT_TRUE(unsafe.has("Mappen kan ikke deles: filen a.txt kan ikke publiceres sikkert"));
}

TEST_F(ShareTest, CreationChecksItsFormAndTheReviewedRoom) {
  commit("Katalog/a.txt", "aaa");
  std::string c = login();
  // 100 copies of "æ" are 200 bytes in UTF-8, yet this title is accepted below, so the limit
  // counts characters, not bytes.
  const std::string danish100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "æ";
    return s;
  }();
  struct Case {
    std::string fields;
    int status;
    std::string text;
  };
  // "+++" decodes to three spaces, a blank title. A 501-character description gets the same
  // message, which begins with the title rule.
  const Case cases[] = {
      {"title=Katalog&pin=12a4", 400, "PIN skal bestå af præcis fire cifre."},
      {"title=Katalog&pin=123", 400, "PIN skal bestå af præcis fire cifre."},
      {"title=" + std::string(101, 't'), 400, "Skriv en titel på højst 100 tegn"},
      {"title=+++", 400, "Skriv en titel på højst 100 tegn"},
      {"title=Katalog&description=" + std::string(501, 'd'), 400,
       "Skriv en titel på højst 100 tegn"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields.substr(0, 40));
    auto a = create(c, "Katalog", k.fields);
    EXPECT_EQ(a.status, k.status);
    EXPECT_TRUE(a.has(k.text)) << a.body;
    // The PIN input must be followed straight by inputmode, that is, rendered without a value
    // attribute, so a rejected form never echoes the PIN back.
    EXPECT_TRUE(a.has("name=\"pin\" inputmode")) << "the PIN field is empty again";
  }
  // Passing generation "1" skips the preview, which would refuse ".." before the form is even
  // posted.
  auto bad_source = create(c, "..", "title=x", "1");
  EXPECT_EQ(bad_source.status, 400);
  EXPECT_TRUE(bad_source.has("Vælg en gyldig mappe."));
  // A CSRF value of "00" does not match the session's token, and no generation is posted, so the
  // form is treated as expired.
  auto expired = post(c, "/admin/shares", "csrf=00&source=Katalog&title=x");
  EXPECT_EQ(expired.status, 400);
  EXPECT_TRUE(expired.has("Formularen er udløbet. Indlæs siden igen."));

  // A file synchronised between the review and the creation.
  const std::string reviewed = field(get(c, "/admin/shares/preview?source=Katalog"), "generation");
  // This commit raises the store's generation past the reviewed one, so the creation below must
  // refuse and show the form again with its text fields.
  commit("Katalog/b.txt", "bbb");
  auto stale = create(c, "Katalog", "title=Katalog&description=Til+jer&pin=1234", reviewed);
  EXPECT_EQ(stale.status, 409);
  EXPECT_TRUE(
      stale.has("Mappen er ændret siden gennemsynet. Kontrollér filerne igen og indtast "
                "PIN på ny, hvis du vil bruge en."));
  EXPECT_TRUE(stale.has("value=\"Katalog\"")) << "the title is shown again";
  EXPECT_TRUE(stale.has(">Til jer</textarea>"));
  // The refused creation stores nothing.
  EXPECT_TRUE(store_->As<index::ShareStore>()->ListShares(Context::Background())->empty());

  auto made = create(c, "Katalog", "title=" + http::QueryEscape(danish100) + "&pin=1234");
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string id = idOf(made);
  ASSERT_FALSE(id.empty());
  auto share = store_->As<index::ShareStore>()->GetShare(Context::Background(), id);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->Title, danish100);
  // Only a bcrypt hash of the PIN is stored; the second check shows that a neighbouring PIN does
  // not match.
  EXPECT_TRUE(bcrypt::Matches(share->PINHash, "1234"));
  EXPECT_FALSE(bcrypt::Matches(share->PINHash, "1235"));

  // The PIN is shown once, in the mail text too; then the notice.
  auto first = get(c, "/admin/shares/" + id, {{"Host", "rum.example"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.has("PIN-kode: 1234</b> - vises kun nu.")) << first.body;
  // The request's Host header becomes the host of the link in the mail text, and the title appears
  // in it unescaped.
  EXPECT_TRUE(first.has("Hej\n\nDu kan hente " + danish100 + " her:\nhttp://rum.example/share/" +
                        id + "\n\nPIN-kode: 1234\n\nVenlig hilsen\n"))
      << first.body;
  // The second visit no longer shows the PIN or the copy button, only the notice.
  auto again = get(c, "/admin/shares/" + id);
  EXPECT_FALSE(again.has("1234"));
  EXPECT_TRUE(again.has("PIN-koden blev kun vist ved oprettelsen."));
  EXPECT_FALSE(again.has("Kopiér mailtekst"));

  // Without PIN the mail text stays; closing is final.
  auto open = create(c, "Katalog", "title=Uden&description=Se+her&pin=");
  // With an empty PIN the mail text ends with the description instead of a PIN line.
  ASSERT_EQ(open.status, 303) << open.body;
  const std::string open_id = idOf(open);
  auto page = get(c, "/admin/shares/" + open_id);
  EXPECT_TRUE(page.has("\n\nSe her\n\nVenlig hilsen\n"));
  auto closed = post(c, "/admin/shares/" + open_id + "/close", "csrf=" + csrf(c));
  EXPECT_EQ(closed.status, 303);
  auto after = get(c, "/admin/shares/" + open_id);
  EXPECT_TRUE(after.has("Status: Lukket"));
  EXPECT_FALSE(after.has("Tekst til mail"));
  EXPECT_FALSE(after.has("Luk deling</button>"));
  // Closing an already closed share answers 404.
  EXPECT_EQ(post(c, "/admin/shares/" + open_id + "/close", "csrf=" + csrf(c)).status, 404);
  auto list = get(c, "/admin/shares");
  EXPECT_TRUE(list.has("<b>Uden</b></a> - Katalog - Lukket")) << list.body;

  // Four digits, uppercase hex, 31 characters and a well-formed but unknown id are all answered
  // with 404.
  for (std::string bad :
       {std::string("0123"), std::string(32, 'A'), std::string(31, 'a'), std::string(32, 'a')}) {
    EXPECT_EQ(get(c, "/admin/shares/" + bad).status, 404) << bad;
  }
  // The page script is served with a JavaScript content type and holds the copy confirmation text.
  auto script = get(c, "/admin/share-mail.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_TRUE(script.has("Mailteksten er kopieret."));
}

// A file that lands while the link is being stored.
class CommitsDuringCreation : public index::ShareStoreWrapper {
 public:
  CommitsDuringCreation(index::Store* inner, std::function<void()> landing)
      : ShareStoreWrapper(inner), landing_(std::move(landing)) {}
  // Runs landing_ before delegating to shares_, so a commit lands after the handler has checked
  // the generation but before the share is stored.
  Result<void> CreateShare(const Context& ctx, const index::Share& share) override {
    landing_();
    return shares_->CreateShare(ctx, share);
  }

 private:
  std::function<void()> landing_;
};

TEST_F(ShareTest, AFileLandingDuringCreationMakesItRetry) {
  commit("Katalog/a.txt", "aaa");
  CommitsDuringCreation wrapper(store_.get(), [&] { commit("Katalog/late.txt", "late"); });
  // The fixture's server is started again to use the wrapper; at the end it is reset and
  // restarted, because the wrapper lives on this test's stack.
  wrapped_ = &wrapper;
  start();
  std::string c = login();
  auto a = create(c, "Katalog", "title=Katalog&pin=4321");
  EXPECT_EQ(a.status, 409);
  EXPECT_TRUE(
      a.has("Mappen blev opdateret under oprettelsen. Kontrollér filerne igen og indtast "
            "PIN på ny, hvis du vil bruge en."))
      << a.body;
  // The late commit makes creation answer 409 and leaves no share behind.
  EXPECT_TRUE(store_->As<index::ShareStore>()->ListShares(Context::Background())->empty());
  wrapped_ = nullptr;
  start();
}

}  // namespace
}  // namespace kelbrin::panel
