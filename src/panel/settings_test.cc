// The settings page over real HTTP: the room's name and logo, the colours
// and style sheet of the link pages, and the linked services, each form
// with its limits, its refusals and what it leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/base64.h"
#include "identity/identity.h"
#include "identity/share_theme.h"
#include "panel/panel_fixture.h"
#include "protocol/hash.h"
#include "services/services.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

constexpr char kUnreadable[] = "Formularen kunne ikke læses. Indlæs siden igen.";
constexpr char kBadName[] = "Navnet skal være mellem 1 og 60 tegn.";
constexpr char kBadImage[] = "Billedet kunne ikke læses. Vælg JPEG eller PNG på højst 3 MB.";
constexpr char kBadLogo[] = "Logoet skal være JPEG eller PNG på højst 4096 x 4096 pixels.";
constexpr char kBadColours[] =
    "Vælg farver i formatet #RRGGBB. Linkfarven skal kunne læses tydeligt på hvid baggrund.";
constexpr char kBadCSS[] =
    "CSS kan kun bruge de viste selektorer, egenskaber og enkle værdier. Kontrollér koden og prøv "
    "igen.";
constexpr char kBadService[] = "Skriv et navn og en HTTPS-adresse uden adgangskode eller fragment.";
constexpr char kServiceNotSaved[] = "Tjenesten kunne ikke gemmes. Der kan højst være 12 links.";
// The style sheet field's placeholder, as typed, and the same rule as it is stored after
// normalising.
constexpr char kPlaceholderRule[] = ".card img { height: 190px; object-fit: cover; }";
constexpr char kPlaceholderNormal[] = ".card img{height:190px;object-fit:cover;}";
// Prefix of a PNG data address; 22 characters long.
constexpr char kPng[] = "data:image/png;base64,";

// kBoundary comes from the fixture, so multipartBody's parts match this header.
const std::string kMultipart = std::string("multipart/form-data; boundary=") + kBoundary;
constexpr char kURLEncoded[] = "application/x-www-form-urlencoded";

constexpr RGB kRed{220, 20, 30}, kBlue{20, 40, 200}, kGreen{30, 180, 60};

// The 256 x 256 picture's pixels all near c.
bool allOf(std::string_view picture, RGB c) {
  // Both a wrong size and an undecodable picture count as a mismatch.
  auto px = identity::DecodeImage(picture);
  if (!px || px->width != 256 || px->height != 256) return false;
  // Steps over RGBA pixels. Alpha is not compared, and each colour channel may differ by up to 8
  // to allow for encoding loss.
  for (size_t i = 0; i < px->rgba.size(); i += 4) {
    if (std::abs(px->rgba[i] - c.r) > 8 || std::abs(px->rgba[i + 1] - c.g) > 8 ||
        std::abs(px->rgba[i + 2] - c.b) > 8) {
      return false;
    }
  }
  return true;
}

size_t count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // Restarting one past each hit counts overlapping matches, so "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// URL-encodes the fields in the given order for an x-www-form-urlencoded body.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Values v;
  for (const auto& [k, value] : fields) v.Add(k, value);
  return v.Encode();
}

class SettingsTest : public PanelTest {
 protected:
  // Each test starts logged in, with c_ as the session cookie and token_ as that session's CSRF
  // token.
  void SetUp() override {
    PanelTest::SetUp();
    c_ = login();
    token_ = csrf(c_);
  }

  Answer page(const std::string& query = "") { return get(c_, "/admin/settings" + query); }
  Answer identityForm(const std::vector<Part>& parts) {
    return postForm(c_, "/admin/settings", parts);
  }
  Answer send(const std::string& path,
              std::initializer_list<std::pair<std::string, std::string>> fields) {
    return post(c_, path, form(fields));
  }
  // An empty id adds a new service; an existing id edits that one.
  Answer saveService(const std::string& id, const std::string& name, const std::string& url,
                     const std::string& audience = "all") {
    return send(
        "/admin/settings/services",
        {{"csrf", token_}, {"id", id}, {"name", name}, {"url", url}, {"audience", audience}});
  }
  // Saves a name and logo, colours, a style sheet and one service.
  void customiseEverything() {
    // Each step must redirect with 303, or the calling test stops.
    ASSERT_EQ(
        identityForm({{"csrf", token_},
                      {"name", "Gemt navn"},
                      {"image", png(64, 64, [](uint32_t, uint32_t) { return kRed; }), "a.png"}})
            .status,
        303);
    ASSERT_EQ(send("/admin/settings/sharing",
                   {{"csrf", token_}, {"primary", "#123456"}, {"accent", "#abcdef"}})
                  .status,
              303);
    // Saved on disk as "main{gap:0;}", the normalised form.
    ASSERT_EQ(
        send("/admin/settings/sharing/css", {{"csrf", token_}, {"css", "main{gap:0}"}}).status,
        303);
    ASSERT_EQ(saveService("", "Post", "https://post.example.dk").status, 303);
  }
  // Reads the file directly rather than through the page. A load failure is reported but not
  // fatal, and gives an empty list.
  std::vector<protocol::ServiceLink> links() {
    auto l = services::Load(*platform::Env::Default(), data());
    EXPECT_TRUE(l);
    return l ? *l : std::vector<protocol::ServiceLink>{};
  }
  // The data directory inside the fixture's temporary directory.
  std::string data() const { return dir_.Join("data"); }

  // Every file of the data directory but the store's, by path, with its
  // hash: what a refused form must leave as it was.
  std::map<std::string, std::string> dataFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(data())) {
      const std::string rel = fs::relative(e.path(), data()).string();
      // Skips every path whose relative name begins with "index.db", including any files beside
      // it.
      if (rel.starts_with("index.db")) continue;
      // Directories are marked "dir", so even a new empty directory counts as a change.
      out[rel] = e.is_regular_file() ? protocol::HashBytes(testutil::ReadFile(e.path())) : "dir";
    }
    return out;
  }

  std::string c_, token_;
};

// The name field as the page shows it.
std::string nameField(std::string_view value) {
  // The name input exactly as the template writes it, with its 60-character limit.
  return "name=\"name\" maxlength=\"60\" required value=\"" + std::string(value) + "\"";
}

TEST_F(SettingsTest, PageShowsEveryPanelWithTheSavedValues) {
  auto a = page();
  ASSERT_EQ(a.status, 200);
  // The settings page must never be cached.
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  for (const std::string& text : std::vector<std::string>{
           "<title>Indstillinger - Kelbrin</title>", "<script src=\"/admin/crop.js\" defer>",
           "<script src=\"/admin/share-theme.js\" defer>",
           "href=\"/admin/settings\" aria-current=\"page\"", "<h1>Indstillinger</h1>",
           "Identitet for denne server og dens delingssider", "id=\"identity-title\">Identitet<",
           "id=\"services-title\">Tilknyttede tjenester<",
           "id=\"sharing-title\">Delingssidens farver<",
           "id=\"sharing-css-title\">Downloadsidens CSS<", nameField("Kelbrin"),
           "action=\"/admin/settings\" enctype=\"multipart/form-data\" class=\"crop-form\" "
           "data-crop",
           "name=\"image\" accept=\"image/jpeg,image/png\">",
           "name=\"primary\" required value=\"#000030\"",
           "name=\"accent\" required value=\"#00d3ff\"", "action=\"/admin/settings/sharing/reset\"",
           "Brug standardfarver", "Prøvevisning", "href=\"/admin/shares\">Se delinger</a>",
           "placeholder=\".card img { height: 190px; object-fit: cover; }\"",
           // The help lines follow the style sheet's own tables.
           "header, header strong, main, h1, h2, .card, .card img, .card .body, .files li, footer",
           "background-color, border-color, color, object-fit, font-size, max-width, padding, gap, "
           "height",
           "placeholder=\"https://kalender.example.dk\"", ">Tilføj</button>"}) {
    EXPECT_TRUE(a.has(text)) << text;
  }
  // Counts forms against tokens, so a form added to the template without the hidden field fails
  // here.
  EXPECT_EQ(count(a.body, "name=\"csrf\" value=\"" + token_ + "\""), count(a.body, "<form "))
      << "every form carries the token";
  // With nothing customised there are no reset buttons, no messages and no service rows to remove.
  for (const char* absent : {"Brug Kelbrins standardlogo", "Brug standardvisning", "class=\"alert",
                             "class=\"notice", ">Fjern</button>"}) {
    EXPECT_FALSE(a.has(absent)) << absent;
  }

  struct Notice {
    const char* query;
    const char* text;  // nullptr: no notice
  };
  // One page load per query. Each must show exactly the listed notice, or none.
  const Notice notices[] = {
      {"?saved=1", "Ændringerne er gemt."},
      {"?saved=theme", "Farverne er gemt. De vises straks på aktive delinger."},
      {"?saved=css", "CSS er gemt og vises straks på aktive downloadlinks."},
      {"?saved=service", "Tjenesterne er opdateret."},
      {"?saved=yes", "Ændringerne er gemt."},
      {"?saved=theme&saved=css", "Farverne er gemt. De vises straks på aktive delinger."},
      {"?saved=", nullptr},
      {"", nullptr},
  };
  for (const auto& n : notices) {
    SCOPED_TRACE(n.query);
    auto shown = page(n.query);
    EXPECT_EQ(shown.status, 200);
    // At most one notice is ever shown, even for repeated "saved" values.
    EXPECT_EQ(count(shown.body, "class=\"notice\""), n.text != nullptr ? 1u : 0u);
    if (n.text != nullptr) {
      EXPECT_TRUE(shown.has(n.text));
    }
  }
}

TEST_F(SettingsTest, IdentitySavesTheNameAndTheLogoAndResetsTheLogo) {
  // Fetched without a session cookie. The built-in logo is served as SVG and a saved one as PNG.
  auto logo = [&] { return get("", "/admin/logo.svg"); };
  EXPECT_EQ(logo().header.Get("Content-Type"), "image/svg+xml");

  // A name alone: the built-in logo stays.
  auto a = identityForm({{"csrf", token_}, {"name", "  Fest & Co  "}, {"cropped", ""}});
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=1");
  EXPECT_EQ(identity::Name(*platform::Env::Default(), data()), "Fest & Co");
  EXPECT_FALSE(fs::exists(dir_.Join("data/identity-logo.png")));
  auto shown = page("?saved=1");
  // The saved name shows in the title, escaped as HTML.
  EXPECT_TRUE(shown.has("<title>Indstillinger - Fest &amp; Co</title>")) << shown.body;
  EXPECT_TRUE(shown.has("<strong>Fest &amp; Co</strong>"));
  EXPECT_TRUE(shown.has("Ændringerne er gemt."));
  EXPECT_FALSE(shown.has("Brug Kelbrins standardlogo"));

  // A 3000 x 2000 picture whose middle square is red becomes a red logo.
  const std::string wide =
      png(3000, 2000, [](uint32_t x, uint32_t) { return x < 500 || x >= 2500 ? kBlue : kRed; });
  a = identityForm({{"csrf", token_}, {"name", "Fest"}, {"image", wide, "wide.png"}});
  ASSERT_EQ(a.status, 303) << a.body;
  auto served = logo();
  EXPECT_EQ(served.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(served.header.Get("Cache-Control"), "no-store");
  // The saved logo is scaled to 256 x 256, the size allOf requires.
  EXPECT_TRUE(allOf(served.body, kRed));
  EXPECT_TRUE(page().has("action=\"/admin/settings/reset-logo\""));

  // The crop tool's square is preferred to the file beside it; a name
  // alone afterwards keeps that logo.
  const std::string square = png(256, 256, [](uint32_t, uint32_t) { return kGreen; });
  a = identityForm({{"csrf", token_},
                    {"name", "Fest"},
                    {"cropped", kPng + Base64Encode(square)},
                    {"image", wide, "wide.png"}});
  ASSERT_EQ(a.status, 303) << a.body;
  const std::string green = logo().body;
  EXPECT_TRUE(allOf(green, kGreen));
  // An image part with an empty file counts as no image, so the green logo stays.
  ASSERT_EQ(identityForm({{"csrf", token_}, {"name", "Fest igen"}, {"image", "", ""}}).status, 303);
  EXPECT_EQ(logo().body, green);
  EXPECT_EQ(identity::Name(*platform::Env::Default(), data()), "Fest igen");

  // The reset brings back the built-in logo, and succeeds again with
  // nothing to reset.
  for (int i = 0; i < 2; ++i) {
    // Each round must redirect and leave the built-in SVG logo, even when no logo file exists.
    a = send("/admin/settings/reset-logo", {{"csrf", token_}});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=1");
    EXPECT_EQ(logo().header.Get("Content-Type"), "image/svg+xml");
    EXPECT_FALSE(page().has("Brug Kelbrins standardlogo"));
  }
}

TEST_F(SettingsTest, AHostileNameIsShownAsText) {
  const std::string hostile = "<script>alert(\"x\")</script> & 'co'";
  // The hostile text is a valid name, so the test is about display, not refusal.
  ASSERT_TRUE(identity::ValidName(hostile));
  ASSERT_EQ(identityForm({{"csrf", token_}, {"name", hostile}}).status, 303);
  auto a = page();
  EXPECT_FALSE(a.has("<script>alert")) << a.body;
  // The escaping expected wherever the name appears: the title, the header, the field and the
  // footer.
  const std::string text = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;co&#39;";
  EXPECT_TRUE(a.has("<title>Indstillinger - " + text + "</title>")) << a.body;
  EXPECT_TRUE(a.has("<strong>" + text + "</strong>"));
  EXPECT_TRUE(a.has(nameField(text)));
  EXPECT_TRUE(a.has(text + " - Administration</span></footer>"));
}

// Every refused identity form answers the page with 400 and its message,
// and leaves the saved name and logo as they were, with no file left over.
TEST_F(SettingsTest, RefusedIdentityFormsChangeNothingOnDisk) {
  // A saved blue logo and name that every refused case below must leave untouched.
  const std::string logo = png(300, 300, [](uint32_t, uint32_t) { return kBlue; });
  ASSERT_EQ(
      identityForm({{"csrf", token_}, {"name", "Gammelt navn"}, {"image", logo, "l.png"}}).status,
      303);
  const auto before = dataFiles();
  ASSERT_TRUE(before.contains("identity.json"));
  ASSERT_TRUE(before.contains("identity-logo.png"));

  // Every RGBA byte is 90, alpha included.
  const std::string jpeg = *identity::EncodeJPEG(
      identity::Pixels{64, 64, std::vector<uint8_t>(size_t{64} * 64 * 4, 90)});
  const std::string small = png(10, 10, [](uint32_t, uint32_t) { return kRed; });
  std::string unpadded = Base64Encode(small);
  // A 10 x 10 PNG is used because its Base64 ends in padding, which is then stripped to make it
  // non-canonical.
  ASSERT_TRUE(unpadded.ends_with("=")) << "pick a size whose Base64 is padded";
  while (unpadded.ends_with("=")) unpadded.pop_back();
  // Base64 of 3 MiB is 4194304 characters; with the 22-character prefix that is 4194326. The
  // resize truncates it to 4194305 characters, one over 4 MiB.
  std::string over_limit = kPng + Base64Encode(std::string(3 << 20, 'x'));
  over_limit.resize((4 << 20) + 1, 'A');
  // The longest canonical Base64 that fits the limit: it is read, and
  // refused only as a picture.
  std::string at_limit = kPng + std::string(((4 << 20) - 22) / 4 * 4, 'A');
  ASSERT_LE(at_limit.size(), size_t{4} << 20);
  std::string five_mb = small;
  // A real PNG padded with zero bytes to 5,000,000 bytes, over the 3 MB the message allows.
  five_mb.resize(5'000'000, '\0');
  const std::string tall = png(1, 4097, [](uint32_t, uint32_t) { return kRed; });
  const std::string gif = "GIF89a" + std::string(40, '\0');
  // 8 MiB in one part, plus the other parts and boundaries, puts the body just over the identity
  // form's limit.
  const std::string too_big(8 << 20, 'x');

  auto body = [&](const std::string& name, std::vector<Part> more) {
    std::vector<Part> parts{{"csrf", token_}, {"name", name}};
    parts.insert(parts.end(), more.begin(), more.end());
    return multipartBody(parts);
  };
  const std::string whole = body("Nyt", {{"image", logo, "l.png"}});
  // Dropping the last 200 bytes loses the closing boundary, so the body cannot be parsed.
  const std::string cut = whole.substr(0, whole.size() - 200);
  // By default a case is multipart and unreadable, and shows the saved name.
  struct Case {
    const char* label;
    std::string body;
    std::string type = kMultipart;
    bool chunked = false;
    const char* text = kUnreadable;
    // Read failures show the saved name; refusals after parsing show the name as typed, trimmed.
    std::string shown = "Gammelt navn";  // the name field's value
  };
  const Case cases[] = {
      {"no csrf", multipartBody({{"name", "Nyt"}})},
      {"wrong csrf", multipartBody({{"csrf", std::string(32, '0')}, {"name", "Nyt"}})},
      {"body over 8 MiB", body("Nyt", {{"image", too_big, "a.png"}})},
      {"chunked body over 8 MiB", body("Nyt", {{"image", too_big, "a.png"}}), kMultipart, true},
      {"no boundary", body("Nyt", {}), "multipart/form-data"},
      {"truncated body", cut},
      {"not multipart", form({{"csrf", token_}, {"name", "Nyt"}}), kURLEncoded},
      {"empty name", body("   ", {}), kMultipart, false, kBadName, ""},
      {"61 characters", body(std::string(61, 'a'), {}), kMultipart, false, kBadName,
       std::string(61, 'a')},
      {"cropped of 4194305 bytes", body("Nyt", {{"cropped", over_limit}}), kMultipart, false,
       kBadImage, "Nyt"},
      {"JPEG data address",
       body("Nyt", {{"cropped", "data:image/jpeg;base64," + Base64Encode(jpeg)}}), kMultipart,
       false, kBadImage, "Nyt"},
      {"bad Base64", body("Nyt", {{"cropped", kPng + std::string("iVBOR*w0")}}), kMultipart, false,
       kBadImage, "Nyt"},
      {"unpadded Base64", body("Nyt", {{"cropped", kPng + unpadded}}), kMultipart, false, kBadImage,
       "Nyt"},
      {"5 MB raw image", body("Nyt", {{"image", five_mb, "big.png"}}), kMultipart, false, kBadImage,
       "Nyt"},
      {"GIF", body("Nyt", {{"image", gif, "a.gif"}}), kMultipart, false, kBadLogo, "Nyt"},
      {"PNG of 4097 pixels", body("Nyt", {{"image", tall, "tall.png"}}), kMultipart, false,
       kBadLogo, "Nyt"},
      {"cropped at the limit, not a picture", body("Nyt", {{"cropped", at_limit}}), kMultipart,
       false, kBadLogo, "Nyt"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // Each case is sent raw with its own content type and, where set, chunked.
    auto a = postBody(c_, "/admin/settings", k.body, k.type, k.chunked);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has(k.text)) << a.body.substr(0, 2000);
    EXPECT_TRUE(a.has(nameField(k.shown)));
    EXPECT_TRUE(a.has("<strong>Gammelt navn</strong>"));
    // Compares paths and hashes, so a partly written or stray file also fails.
    EXPECT_EQ(dataFiles(), before);
  }

  // A body that ends before its declared length, the sender gone: there
  // is no one to answer, and nothing is saved.
  http::testing::RawConn conn(server_->Address());
  // The declared length is that of the whole body, but only the truncated body is sent.
  ASSERT_TRUE(conn.Send("POST /admin/settings HTTP/1.1\r\nHost: x\r\nCookie: kelbrin_session=" +
                        c_ + "\r\nContent-Type: " + kMultipart +
                        "\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + cut));
  conn.CloseWrite();
  // The server must close the connection rather than wait; dataFiles then proves nothing was
  // saved.
  EXPECT_TRUE(conn.Closed());
  EXPECT_EQ(dataFiles(), before);
}

TEST_F(SettingsTest, ColoursAreSavedCheckedAndReset) {
  const std::string theme = "/admin/settings/sharing";
  // Upper-case digits are accepted and saved in lower case, as the next lines check.
  auto a = send(theme, {{"csrf", token_}, {"primary", "#1A2B3C"}, {"accent", "#FFFFFF"}});
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=theme#sharing-title");
  const identity::ShareTheme saved{"#1a2b3c", "#ffffff"};
  EXPECT_EQ(identity::ShareThemeFor(*platform::Env::Default(), data()), saved);
  auto shown = page("?saved=theme");
  EXPECT_TRUE(shown.has("name=\"primary\" required value=\"#1a2b3c\""));
  EXPECT_TRUE(shown.has("name=\"accent\" required value=\"#ffffff\""));
  const auto before = dataFiles();

  struct Case {
    const char* label;
    std::string primary, accent;
    std::string shown_primary, shown_accent;  // as the fields show them
  };
  // Every refusal shows both fields as typed, escaped as HTML, while the saved colours stay on
  // disk.
  const Case refused[] = {
      {"grey of contrast 4.48", "#777777", "#00ff00", "#777777", "#00ff00"},
      {"three digits", "#fff", "#000000", "#fff", "#000000"},
      {"a name", "black", "#000000", "black", "#000000"},
      {"no accent", "#000030", "", "#000030", ""},
      {"markup", "#000030", "\"><b>x", "#000030", "&quot;&gt;&lt;b&gt;x"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.label);
    a = send(theme, {{"csrf", token_}, {"primary", k.primary}, {"accent", k.accent}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has(kBadColours));
    EXPECT_TRUE(a.has("name=\"primary\" required value=\"" + k.shown_primary + "\""));
    EXPECT_TRUE(a.has("name=\"accent\" required value=\"" + k.shown_accent + "\"")) << a.body;
    EXPECT_EQ(dataFiles(), before);
  }
  // A form over its 4096 bytes is unreadable; the page shows the saved
  // colours.
  a = send(theme, {{"csrf", token_}, {"primary", "#767676"}, {"accent", std::string(4096, '0')}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kUnreadable));
  EXPECT_TRUE(a.has("name=\"primary\" required value=\"#1a2b3c\""));
  EXPECT_EQ(dataFiles(), before);

  // The next darker grey reads well enough.
  EXPECT_EQ(send(theme, {{"csrf", token_}, {"primary", "#767676"}, {"accent", "#777777"}}).status,
            303);
  // Run twice: the reset must also succeed when the colours are already the built-in ones.
  for (int i = 0; i < 2; ++i) {
    a = send(theme + "/reset", {{"csrf", token_}});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=theme#sharing-title");
    // "#000030" is the built-in primary colour, as the first test shows.
    EXPECT_TRUE(page().has("name=\"primary\" required value=\"#000030\""));
  }
}

TEST_F(SettingsTest, TheStyleSheetIsStoredNormalisedAndRefusedAsTyped) {
  const std::string css = "/admin/settings/sharing/css";
  auto a = send(css, {{"csrf", token_}, {"css", kPlaceholderRule}});
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=css#sharing-css-title");
  // The file on disk holds the normalised rule, without the spaces the form had.
  EXPECT_EQ(testutil::ReadFile(dir_.Join("data/share-style.css")), kPlaceholderNormal);
  auto shown = page("?saved=css");
  EXPECT_TRUE(shown.has("CSS er gemt og vises straks på aktive downloadlinks."));
  // The template writes a newline after the textarea's opening tag.
  EXPECT_TRUE(shown.has(std::string(">\n") + kPlaceholderNormal + "</textarea>")) << shown.body;
  EXPECT_TRUE(shown.has("Brug standardvisning"));
  const auto before = dataFiles();

  struct Case {
    const char* label;
    std::string typed, shown;
  };
  // Each refusal shows the sheet exactly as typed, escaped, and the saved file stays.
  const Case refused[] = {
      {"a stray comment", "/* note */ main{color:#000000}", "/* note */ main{color:#000000}"},
      {"markup", "</textarea><script>alert(1)</script>",
       "&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"two lines", "main {\n  padding: 4px 8px;\n}", "main {\n  padding: 4px 8px;\n}"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.label);
    a = send(css, {{"csrf", token_}, {"css", k.typed}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has(kBadCSS));
    EXPECT_TRUE(a.has(">\n" + k.shown + "</textarea>")) << a.body;
    EXPECT_FALSE(a.has("<script>alert"));
    EXPECT_EQ(dataFiles(), before);
  }
  // 8192 spaces alone fill the limit, so with the rule and the token the body is over it.
  a = send(css, {{"csrf", token_}, {"css", std::string(8192, ' ') + "main{padding:0}"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kUnreadable));
  EXPECT_TRUE(a.has(std::string(">\n") + kPlaceholderNormal + "</textarea>"));
  EXPECT_EQ(dataFiles(), before);

  // Run twice: each reset removes the saved file and the reset button, even when nothing is saved.
  for (int i = 0; i < 2; ++i) {
    a = send(css + "/reset", {{"csrf", token_}});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=css#sharing-css-title");
    EXPECT_FALSE(page().has("Brug standardvisning"));
    EXPECT_FALSE(fs::exists(dir_.Join("data/share-style.css")));
  }
}

// A refused form comes back with its own values and message; every other
// form shows what is saved.
TEST_F(SettingsTest, ARefusalShowsOnlyItsOwnFormAsTyped) {
  // Every form needs a saved value so the others can be seen to keep theirs.
  ASSERT_NO_FATAL_FAILURE(customiseEverything());

  const std::string saved_name = nameField("Gemt navn");
  const std::string saved_primary = "name=\"primary\" required value=\"#123456\"";
  // The style sheet as normalised and saved.
  const std::string saved_css = ">\nmain{gap:0;}</textarea>";
  const std::string saved_service = "value=\"https://post.example.dk\"";
  struct Case {
    const char* label;
    std::function<Answer()> refuse;
    std::string own;  // what the refused form shows as typed
    std::string error;
    std::vector<std::string> others;  // the saved values of the other forms
  };
  const Case cases[] = {
      {"identity",
       [&] {
         // A 61-character name is one too long.
         return identityForm({{"csrf", token_}, {"name", std::string(61, 'n')}});
       },
       nameField(std::string(61, 'n')),
       kBadName,
       {saved_primary, saved_css, saved_service}},
      {"colours",
       [&] {
         // "#eeeeee" is refused by the colour check, and the page must still show it as typed.
         return send("/admin/settings/sharing",
                     {{"csrf", token_}, {"primary", "#eeeeee"}, {"accent", "#010203"}});
       },
       "name=\"primary\" required value=\"#eeeeee\"",
       kBadColours,
       {saved_name, saved_css, saved_service}},
      {"style sheet",
       [&] {
         // p is not among the allowed selectors.
         return send("/admin/settings/sharing/css", {{"csrf", token_}, {"css", "p{gap:0}"}});
       },
       ">\np{gap:0}</textarea>",
       kBadCSS,
       {saved_name, saved_primary, saved_service}},
      {"service",
       [&] { return saveService("", "Web", "http://web.example.dk"); },
       saved_service,
       kBadService,
       {saved_name, saved_primary, saved_css}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    auto a = k.refuse();
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has(k.own)) << a.body;
    EXPECT_TRUE(a.has(k.error));
    // Only the refused form carries an alert.
    EXPECT_EQ(count(a.body, "class=\"alert\""), 1u);
    for (const auto& other : k.others) EXPECT_TRUE(a.has(other)) << other;
  }
}

TEST_F(SettingsTest, ServicesAreAddedEditedAndDeletedInPlace) {
  for (const char* name : {"A", "B", "C"}) {
    // The query's & must come back escaped as &amp; in the field.
    auto a = saveService("", name, std::string("https://") + name + ".example.dk/x?y=1&z=2");
    ASSERT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=service#services-title");
  }
  auto l = links();
  ASSERT_EQ(l.size(), 3u);
  auto shown = page("?saved=service");
  EXPECT_TRUE(shown.has("Tjenesterne er opdateret."));
  EXPECT_TRUE(shown.has("value=\"https://B.example.dk/x?y=1&amp;z=2\"")) << shown.body;
  EXPECT_EQ(count(shown.body, ">Fjern</button>"), 3u);

  // Edited in place.
  ASSERT_EQ(saveService(l[1].ID, "<b>Bee</b>", "https://bee.example.dk", "admin").status, 303);
  auto edited = links();
  ASSERT_EQ(edited.size(), 3u);
  EXPECT_EQ(edited[1],
            (protocol::ServiceLink{l[1].ID, "<b>Bee</b>", "https://bee.example.dk", "admin"}));
  shown = page();
  EXPECT_TRUE(shown.has("value=\"&lt;b&gt;Bee&lt;/b&gt;\"")) << shown.body;
  EXPECT_FALSE(shown.has("<b>Bee"));
  EXPECT_TRUE(shown.has("<option value=\"admin\" selected>Administratorer</option>"));

  // The middle one goes; the others keep their order.
  auto a = send("/admin/settings/services/delete", {{"csrf", token_}, {"id", l[1].ID}});
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), "/admin/settings?saved=service#services-title");
  EXPECT_EQ(links(), (std::vector<protocol::ServiceLink>{l[0], l[2]}));

  // A link deleted in another tab can be neither saved nor deleted.
  const auto before = dataFiles();
  // An id no longer in the file makes Save fail, with the page shown again.
  a = saveService(l[1].ID, "B", "https://b.example.dk");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kServiceNotSaved));
  EXPECT_TRUE(a.has("<h1>Indstillinger</h1>"));
  // The delete route answers on the error page, with its link back.
  a = send("/admin/settings/services/delete", {{"csrf", token_}, {"id", l[1].ID}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has("Tjenesten findes ikke længere."));
  EXPECT_TRUE(a.has("Tilbage til oversigt"));
  EXPECT_EQ(dataFiles(), before);

  const std::pair<const char*, std::string> invalid[] = {
      {"port", "https://a.example.dk:8443/"},
      {"fragment", "https://a.example.dk/#top"},
      {"user information", "https://ann@a.example.dk/"},
      {"line feed", "https://a.example.dk/a\nb"},
      {"http", "http://a.example.dk/"},
  };
  for (const auto& [label, url] : invalid) {
    SCOPED_TRACE(label);
    a = saveService("", "D", url);
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.has(kBadService));
    EXPECT_EQ(dataFiles(), before);
  }
  // Bodies over their limits are expired forms.
  a = saveService("", std::string(8192, 'x'), "https://a.example.dk");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kFormExpired));
  // A 4096-character id fills the small form's limit.
  a = send("/admin/settings/services/delete", {{"csrf", token_}, {"id", std::string(4096, 'x')}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kFormExpired));
  EXPECT_EQ(dataFiles(), before);

  // Twelve at most; one of twelve can still be edited.
  for (int i = 2; i < 12; ++i) {
    ASSERT_EQ(saveService("", "S" + std::to_string(i), "https://s.example.dk").status, 303);
  }
  a = saveService("", "Nr. 13", "https://s.example.dk");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kServiceNotSaved));
  EXPECT_EQ(links().size(), 12u);
  // Editing counts against no limit: the twelfth link's neighbour can still be changed.
  EXPECT_EQ(saveService(l[0].ID, "A2", "https://a.example.dk").status, 303);
}

TEST_F(SettingsTest, ADamagedServicesFileIsShownAndBlocksSaving) {
  // A services file that Load refuses, while its JSON is well formed.
  const std::string damaged =
      "[{\"id\":\"short\",\"name\":\"A\",\"url\":\"https://a.dk\","
      "\"audience\":\"all\"}]";
  dir_.WriteFile("data/linked-services.json", damaged);
  auto a = page();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.has("Tilknyttede tjenester kunne ikke læses."));
  EXPECT_FALSE(a.has(">Fjern</button>"));
  a = saveService("", "B", "https://b.example.dk");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.has(kServiceNotSaved));
  a = send("/admin/settings/services/delete", {{"csrf", token_}, {"id", "short"}});
  EXPECT_EQ(a.status, 400);
  // Neither save nor delete touched the damaged file.
  EXPECT_EQ(testutil::ReadFile(dir_.Join("data/linked-services.json")), damaged);
}

// Every POST route refuses a form without the session's token and changes
// nothing; the identity, colour and style sheet forms show the page again.
TEST_F(SettingsTest, EveryFormNeedsTheSessionsToken) {
  ASSERT_NO_FATAL_FAILURE(customiseEverything());
  // The id of the one service customiseEverything saved.
  const std::string id = links()[0].ID;
  const auto before = dataFiles();

  struct Route {
    std::string path;
    std::vector<std::pair<std::string, std::string>> fields;  // besides "csrf"
    bool multipart = false;
    // Routes that answer on the settings page carry kUnreadable.
    const char* text = kFormExpired;  // on "error.html", or kUnreadable on the page
  };
  const Route routes[] = {
      {"/admin/settings", {{"name", "Andet"}}, true, kUnreadable},
      {"/admin/settings/reset-logo", {}},
      {"/admin/settings/sharing",
       {{"primary", "#000000"}, {"accent", "#000000"}},
       false,
       kUnreadable},
      {"/admin/settings/sharing/reset", {}},
      {"/admin/settings/sharing/css", {{"css", "h1{gap:0}"}}, false, kUnreadable},
      {"/admin/settings/sharing/css/reset", {}},
      {"/admin/settings/services",
       {{"id", ""}, {"name", "Ny"}, {"url", "https://ny.example.dk"}, {"audience", "all"}}},
      {"/admin/settings/services/delete", {{"id", id}}},
  };
  for (const auto& route : routes) {
    // No token, a wrong token of the right length, and the real token with only its last character
    // changed.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(std::string(32, 'f')),
          std::optional<std::string>(token_.substr(0, 31) + (token_[31] == '0' ? "1" : "0"))}) {
      SCOPED_TRACE(route.path + " with " + token.value_or("no token"));
      std::vector<std::pair<std::string, std::string>> fields = route.fields;
      if (token) fields.emplace_back("csrf", *token);
      Answer a;
      // The multipart route is always sent to "/admin/settings" through identityForm.
      if (route.multipart) {
        std::vector<Part> parts;
        for (const auto& [k, v] : fields) parts.push_back({k, v});
        a = identityForm(parts);
      } else {
        http::Values v;
        for (const auto& [k, value] : fields) v.Add(k, value);
        a = post(c_, route.path, v.Encode());
      }
      EXPECT_EQ(a.status, 400);
      EXPECT_TRUE(a.has(route.text)) << a.body.substr(0, 500);
      // No refused token may change any file.
      EXPECT_EQ(dataFiles(), before);
    }
  }

  // Without a session every route sends the browser to the login page.
  for (const char* path : {"/admin/settings", "/admin/crop.js", "/admin/share-theme.js"}) {
    // An empty cookie stands for no session. The scripts also need one.
    auto a = get("", path);
    EXPECT_EQ(a.status, 303) << path;
    EXPECT_EQ(a.header.Get("Location"), "/admin/login");
  }
  for (const auto& route : routes) {
    // A token is sent but no cookie, so the session check answers before the token is looked at.
    auto a = post("", route.path, form({{"csrf", token_}}));
    EXPECT_EQ(a.status, 303) << route.path;
    EXPECT_EQ(a.header.Get("Location"), "/admin/login");
  }
  EXPECT_EQ(dataFiles(), before);

  // With the session, the script is served as uncached JavaScript.
  auto script = get(c_, "/admin/share-theme.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(script.has("--share-primary"));
}

}  // namespace
}  // namespace kelbrin::panel
