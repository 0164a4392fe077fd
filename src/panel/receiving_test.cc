// Receiving links in the panel: the form that makes one, the link's page
// with its one-time PIN and receipts, and closing it.
#include <gtest/gtest.h>

#include <regex>

#include "bcrypt/bcrypt.h"
#include "http/url.h"
#include "panel/panel_fixture.h"
#include "protocol/hash.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;

class ReceivingTest : public PanelTest {
 protected:
  // Writes the content under data/files and commits it with an empty prior hash and the bundle
  // flag off. Its folder then shows up among the synchronised folders the form offers.
  void commit(const std::string& path, const std::string& content) {
    dir_.WriteFile("data/files/" + path, content);
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna", "", false,
                                   clock_.Now()));
  }
  Answer create(const std::string& cookie, const std::string& fields) {
    // Every create carries the session's own CSRF token.
    return post(cookie, "/admin/receiving", "csrf=" + csrf(cookie) + "&" + fields);
  }
  static std::string idOf(const Answer& a) {
    std::smatch m;
    std::string location = a.header.Get("Location");
    // Returns an empty string unless the redirect goes to a detail path with a 32-character
    // lowercase hex ID, so a refused create yields no ID.
    if (!std::regex_match(location, m, std::regex("/admin/receiving/([0-9a-f]{32})"))) return "";
    return m[1];
  }
  index::InboundStore* inbound() { return store_->As<index::InboundStore>(); }
};

TEST_F(ReceivingTest, CreationChecksItsForm) {
  commit("Katalog/Billeder/a.jpg", "jpg");
  commit(".skjult/b.txt", "b");
  const std::string c = login();
  auto empty = get(c, "/admin/receiving");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.has("<title>Modtag filer - "));
  EXPECT_TRUE(empty.has("Ingen modtagelinks endnu."));
  EXPECT_TRUE(empty.has("<option value=\"Katalog/Billeder\">"));
  // The committed hidden folder must appear nowhere on the page.
  EXPECT_FALSE(empty.has(".skjult")) << "only folders a link may show are offered";

  // One hundred å is exactly the title limit in characters, while it is twice that in UTF-8 bytes.
  const std::string title100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "å";
    return s;
  }();
  struct Case {
    std::string fields;
    int status;
    std::string text;
  };
  // The first three cases fail the path checks. Andet passes them but is not synchronised. ++
  // decodes to two spaces and trims to an empty title. The PINs hold a letter or five digits.
  const Case cases[] = {
      {"target=..&title=x", 400, "Vælg en gyldig mappe."},
      {"target=&title=x", 400, "Vælg en gyldig mappe."},
      {"target=.skjult&title=x", 400, "Vælg en gyldig mappe."},
      {"target=Andet&title=x", 400, "Mappen findes ikke i den synkroniserede filoversigt."},
      {"target=Katalog/Billeder&title=" + std::string(101, 't'), 400,
       "Skriv en titel på højst 100 tegn."},
      {"target=Katalog/Billeder&title=++", 400, "Skriv en titel på højst 100 tegn."},
      {"target=Katalog/Billeder&title=Fotos&pin=12a4", 400, "PIN skal bestå af præcis fire cifre."},
      {"target=Katalog/Billeder&title=Fotos&pin=12345", 400,
       "PIN skal bestå af præcis fire cifre."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fields);
    auto a = create(c, k.fields);
    EXPECT_EQ(a.status, k.status);
    EXPECT_TRUE(a.has(k.text)) << a.body;
    // Each refusal renders the form again with the PIN field empty.
    EXPECT_TRUE(a.has("name=\"pin\" inputmode")) << "the PIN field is empty again";
  }
  // A one-digit PIN is refused, and the title and folder come back as sent.
  auto typed = create(c, "target=Katalog/Billeder&title=Fotos&pin=1");
  EXPECT_TRUE(typed.has("value=\"Fotos\"")) << "the title is shown again";
  EXPECT_TRUE(typed.has("<option value=\"Katalog/Billeder\" selected>"));
  // A CSRF value that does not match is refused before any field is read, and none of the posts
  // above stored a link.
  auto expired = post(c, "/admin/receiving", "csrf=00&target=Katalog/Billeder&title=x");
  EXPECT_EQ(expired.status, 400);
  EXPECT_TRUE(expired.has("Formularen er udløbet. Indlæs siden igen."));
  EXPECT_TRUE(inbound()->ListInbound(Context::Background())->empty());

  // QueryEscape sends the å characters percent-encoded as UTF-8.
  auto made = create(c, "target=Katalog/Billeder&title=" + http::QueryEscape(title100));
  ASSERT_EQ(made.status, 303) << made.body;
  auto link = *inbound()->GetInbound(Context::Background(), idOf(made));
  EXPECT_EQ(link.Title, title100);
  EXPECT_EQ(link.TargetPath, "Katalog/Billeder");
  EXPECT_TRUE(link.PINHash.empty());
}

TEST_F(ReceivingTest, DetailShowsThePINOnceAndTheReceiptsAndCloses) {
  commit("Katalog/a.txt", "a");
  const std::string c = login();
  // The title decodes to markup that the pages must show escaped. The PIN keeps its leading zero
  // because it is handled as a string.
  auto made = create(c, "target=Katalog&title=%3Cb%3EMateriale%3C%2Fb%3E&pin=0420");
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string id = idOf(made);
  EXPECT_TRUE(bcrypt::Matches(inbound()->GetInbound(Context::Background(), id)->PINHash, "0420"));
  // 502 failures plus one stored upload make 503 receipts. The page lists the newest 500, so fil0
  // to fil2 drop out and fil3 is the oldest shown.
  for (int i = 0; i < 502; ++i) {
    ASSERT_TRUE(inbound()->RecordInboundFailure(
        Context::Background(), id,
        index::InboundReceipt{.OriginalName = "fil" + std::to_string(i) + ".txt",
                              .Size = i,
                              .Result = "Vælg mindst én fil.",
                              .Created = clock_.Now()}));
  }
  ASSERT_TRUE(
      inbound()->RecordInbound(Context::Background(), id,
                               index::InboundReceipt{.OriginalName = "<tilbud>.pdf",
                                                     .StoredPath = "Katalog/Indsendt/tilbud.pdf",
                                                     .Size = 7,
                                                     .Result = "Gemt og synkroniseres",
                                                     .Created = clock_.Now()}));

  auto first = get(c, "/admin/receiving/" + id, {{"Host", "rum.example"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.has("<title>&lt;b&gt;Materiale&lt;/b&gt; - ")) << first.body;
  // A link made on Katalog is expected to show Katalog/Indsendt as its folder.
  EXPECT_TRUE(first.has("Mappe: Katalog/Indsendt"));
  EXPECT_TRUE(first.has("value=\"http://rum.example/receive/" + id + "\""));
  EXPECT_TRUE(first.has("PIN-kode: 0420</b> - vises kun nu."));
  EXPECT_TRUE(first.has("Status: Aktivt"));
  EXPECT_TRUE(first.has("<b>&lt;tilbud&gt;.pdf</b> - Katalog/Indsendt/tilbud.pdf - 7 bytes"));
  EXPECT_TRUE(first.has("<b>fil501.txt</b> - Ikke gemt - 501 bytes"));
  EXPECT_FALSE(first.has("<b>fil2.txt</b>")) << "only the newest 500 receipts";
  EXPECT_TRUE(first.has("<b>fil3.txt</b>"));
  // Only the stored receipt counts as an upload, so the count is 1 despite the 502 failures.
  EXPECT_TRUE(first.has("<dt>Modtagne filer:</dt><dd>1</dd>"));
  EXPECT_TRUE(first.has("Luk modtagelink"));
  EXPECT_FALSE(get(c, "/admin/receiving/" + id).has("0420")) << "the PIN is shown once";

  auto list = get(c, "/admin/receiving");
  EXPECT_TRUE(list.has("<b>&lt;b&gt;Materiale&lt;/b&gt;</b></a> - Katalog/Indsendt - Aktivt"))
      << list.body;
  EXPECT_TRUE(list.has("- modtaget 1 filer - senest "));

  // A wrong token leaves the link open; only the next post closes it.
  EXPECT_EQ(post(c, "/admin/receiving/" + id + "/close", "csrf=00").status, 400);
  auto closed = post(c, "/admin/receiving/" + id + "/close", "csrf=" + csrf(c));
  EXPECT_EQ(closed.status, 303);
  EXPECT_EQ(closed.header.Get("Location"), "/admin/receiving/" + id);
  auto after = get(c, "/admin/receiving/" + id);
  EXPECT_TRUE(after.has("Status: Lukket"));
  EXPECT_FALSE(after.has("Luk modtagelink"));
  EXPECT_FALSE(after.has("Åbn modtagelsessiden"));
  // Closing a link that is already closed answers 404.
  EXPECT_EQ(post(c, "/admin/receiving/" + id + "/close", "csrf=" + csrf(c)).status, 404);
  // Short, uppercase and unknown lowercase IDs all answer 404.
  for (std::string bad : {std::string("0123"), std::string(32, 'A'), std::string(32, 'a')}) {
    EXPECT_EQ(get(c, "/admin/receiving/" + bad).status, 404) << bad;
  }
  // A request with no cookie gets a redirect instead of the list.
  EXPECT_EQ(get("", "/admin/receiving").status, 303) << "a session is needed";
}

}  // namespace
}  // namespace kelbrin::panel
