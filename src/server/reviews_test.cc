// The public review routes and the computers' review list over real HTTP,
// on a real store and data folder.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "bcrypt/bcrypt.h"
#include "http/client.h"
#include "http/router.h"
#include "http/testing.h"
#include "http/url.h"
#include "index/store.h"
#include "index/store_wrapper.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;
using http::testing::Fetch;
using http::testing::Fetched;

// Thirty-two lowercase hex digits. The uppercase form of the same digits and a four-character id
// are used below as malformed links.
constexpr char kID[] = "0123456789abcdef0123456789abcdef";

using testutil::FixedClock;

// The store the server is given: the real one, with hooks that run before
// each answer is stored and after each look-up of a path.
class HookedStore : public index::ReviewStoreWrapper {
 public:
  using ReviewStoreWrapper::ReviewStoreWrapper;
  // The hook runs before delegating, so a test can commit a new revision after reviewRespond has
  // compared the posted revision but before the store checks it again.
  Result<void> AddReviewResponse(const Context& ctx, const index::ReviewResponse& r) override {
    if (before_answer) before_answer();
    return reviews_->AddReviewResponse(ctx, r);
  }
  // The hook runs after the look-up has returned. Inside openReviewDocument that is while the tree
  // lock is held and before the file is opened, the window the concurrency test uses.
  Result<protocol::FileEntry> Lookup(const Context& ctx, std::string_view path) override {
    auto e = inner_->Lookup(ctx, path);
    if (on_lookup) on_lookup();
    return e;
  }
  std::function<void()> before_answer, on_lookup;
};

// Each test gets a fresh data folder holding Kunder/Acme/Katalog.pdf at generation 1 with review
// kID on it, a server mounted over the hooked store, and a clock that moves only when a test
// advances it.
class ReviewRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server sees only store_. The setup helpers write through inner_ directly, so the hooks
    // never fire for setup.
    inner_ = std::move(*index::Open(dir_.Join("data")));
    store_ = std::make_unique<HookedStore>(inner_.get());
    commit("Kunder/Acme/Katalog.pdf", "katalog v1");
    // The title carries angle brackets so the page test can check that they are escaped. With no
    // PIN, the link opens without unlocking.
    review(kID, "Kunder/Acme/Katalog.pdf", "Katalog <2027>", "");
    router_ = std::make_unique<http::Router>();
    // Now points at the fixed clock, so form expiry and the answer rate window move only when
    // Advance is called.
    Deps deps{.Store = store_.get(),
              .Config = config::Server{.Listen = "127.0.0.1:0",
                                       .Data = dir_.Join("data"),
                                       .AdminPasswordFile = dir_.Join("pw"),
                                       .DiskCeilingBytes = 1 << 30},
              .Now = &clock_};
    ASSERT_TRUE(Mount(router_.get(), deps));
    server_ = std::make_unique<http::testing::TestServer>(router_->AsHandler());
  }

  // Puts content in the tree and commits it, as an install does.
  void commit(const std::string& path, const std::string& content) {
    const std::string target = dir_.Join("data/files/" + path);
    fs::create_directories(fs::path(target).parent_path());
    // Content is renamed into place before the commit, as openReviewDocument expects: by the time
    // the entry names a revision, the file on disk already holds it.
    fs::rename(dir_.WriteFile("data/incoming", content), target);
    auto live = inner_->Lookup(Context::Background(), path);
    // The previous hash is passed only for a live entry; a first commit, or one after a deletion,
    // passes an empty string. Each commit raises the generation, so v1, v2 and v3 are generations
    // 1, 2 and 3.
    ASSERT_TRUE(inner_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna",
                                   live && !live->Deleted ? live->SHA256 : "", false,
                                   clock_.Now()));
  }
  void review(const std::string& id, const std::string& path, const std::string& title,
              const std::string& pin) {
    // The review records the path's current hash and generation as its initial revision.
    // ReviewStatus compares against these to tell "Afventer svar" from "Ny udgave".
    auto e = inner_->Lookup(Context::Background(), path);
    ASSERT_TRUE(e);
    index::Review rv{.ID = id,
                     .SourcePath = path,
                     .Title = title,
                     .Description = "Se især side 3.",
                     .InitialSHA = e->SHA256,
                     .InitialGeneration = e->Generation,
                     .Created = clock_.Now()};
    if (!pin.empty()) rv.PINHash = *bcrypt::Hash(*platform::Env::Default(), pin, 4);
    ASSERT_TRUE(reviews()->CreateReview(Context::Background(), rv));
  }
  index::ReviewStore* reviews() { return inner_->As<index::ReviewStore>(); }
  std::vector<index::ReviewResponse> answers(const std::string& id = kID) {
    // A limit of 500 is above anything a test stores, so this returns every answer, newest first.
    return *reviews()->ListReviewResponses(Context::Background(), id, 500);
  }

  Fetched get(const std::string& path, http::Headers headers = {}) {
    http::ClientRequest req{.url = server_->URL(path), .header = std::move(headers)};
    return Fetch(std::move(req));
  }
  Fetched post(const std::string& path, const std::string& form, const std::string& cookie = "") {
    http::ClientRequest req{.method = "POST", .url = server_->URL(path)};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    http::SetBody(req, form);
    return Fetch(std::move(req));
  }
  static std::string field(const Fetched& page, const std::string& name) {
    std::smatch m;
    // An absent field gives an empty string, which the respond route then refuses.
    if (!std::regex_search(page.body, m, std::regex("name=\"" + name + "\" value=\"([^\"]*)\""))) {
      return "";
    }
    return m[1];
  }
  // The answer form of the review's page, sent with name, decision and
  // comment (and the revision the page showed).
  struct Form {
    std::string token, revision, generation;
  };
  // Each call renders the page and so mints a fresh token. Some tests call it only to fill the
  // review's token store.
  Form form(const std::string& id = kID, const std::string& cookie = "") {
    http::Headers h;
    if (!cookie.empty()) h.Set("Cookie", cookie);
    auto page = get("/review/" + id, std::move(h));
    EXPECT_EQ(page.status, 200) << page.body;
    return {field(page, "form_token"), field(page, "revision"), field(page, "revision_generation")};
  }
  Fetched answer(const Form& f, const std::string& name, const std::string& decision,
                 const std::string& comment = "", const std::string& id = kID,
                 const std::string& cookie = "") {
    // Token, revision and generation are hex and digits and go unescaped. The name and comment are
    // query-escaped.
    return post("/review/" + id + "/respond",
                "form_token=" + f.token + "&revision=" + f.revision +
                    "&revision_generation=" + f.generation + "&name=" + http::QueryEscape(name) +
                    "&decision=" + decision + "&comment=" + http::QueryEscape(comment),
                cookie);
  }
  // These are the headers every public response carries, checked even on 404s and downloads.
  static void expectPublicHeaders(const Fetched& f) {
    EXPECT_EQ(f.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(f.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(f.header.Get("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action "
              "'self'; base-uri 'none'");
  }

  testutil::TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<index::Store> inner_;
  std::unique_ptr<HookedStore> store_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// Checks the page contents, the field limits and that each form token is spent exactly once.
TEST_F(ReviewRoutesTest, PageShowsTheCurrentRevisionAndStoresOneAnswerPerForm) {
  const std::string link = "/review/" + std::string(kID);
  auto page = get(link);
  ASSERT_EQ(page.status, 200) << page.body;
  expectPublicHeaders(page);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string sha = protocol::HashBytes("katalog v1");
  EXPECT_TRUE(page.has("<h1>Katalog &lt;2027&gt;</h1>")) << page.body;
  EXPECT_TRUE(page.has("Se især side 3."));
  EXPECT_TRUE(page.has("href=\"" + link + "/file\" target=\"_blank\""));
  EXPECT_TRUE(page.has("<strong>Katalog.pdf</strong>"));
  EXPECT_TRUE(
      page.has("Åbn eller hent dokumentet - udgave " + sha.substr(0, 12) + " (revision 1)"));
  EXPECT_TRUE(page.has("action=\"" + link + "/respond\""));
  EXPECT_EQ(field(page, "revision"), sha);
  EXPECT_EQ(field(page, "revision_generation"), "1");
  EXPECT_FALSE(page.has("Dit svar er gemt"));

  // Refused answers spend their form too.
  const std::string eighty = [] {
    std::string s;
    // Eighty "ø" are 80 characters but 160 bytes, so the name limit is checked against characters.
    for (int i = 0; i < 80; ++i) s += "ø";
    return s;
  }();
  struct Case {
    std::string name, decision, comment;
  };
  // In order: an empty name, a blank name, an 81-character name, a comment decision with a blank
  // comment, an unknown decision, and a 2001-character comment.
  const Case refused[] = {
      {"", "approved", ""},           {"   ", "approved", ""},
      {eighty + "x", "approved", ""}, {"Bo", "comment", " \n "},
      {"Bo", "maybe", "tekst"},       {"Bo", "approved", std::string(2001, 'k')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name.substr(0, 10) + "/" + c.decision);
    Form f = form();
    auto a = answer(f, c.name, c.decision, c.comment);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Skriv dit navn og en gyldig kommentar, eller vælg Godkend.\n");
    // Reusing the refused form fails as expired, because consumeReviewForm erased the token before
    // the fields were validated.
    EXPECT_EQ(answer(f, "Bo", "approved").body, "Formularen er udløbet. Indlæs siden igen.\n");
  }
  EXPECT_TRUE(answers().empty());

  Form f = form();
  // After trimming, the name is exactly 80 characters and the comment exactly 2000. Both limits
  // are inclusive.
  auto ok = answer(f, "  " + eighty + " ", "comment", std::string(2000, 'k'));
  EXPECT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(ok.header.Get("Location"), link + "?submitted=1");
  auto again = answer(f, "Bo", "approved");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Formularen er udløbet. Indlæs siden igen.\n");
  EXPECT_EQ(answer(form(), "Bo", "approved").status, 303);
  auto stored = answers();
  ASSERT_EQ(stored.size(), 2u);
  // Answers are stored newest first, so the earlier comment is stored[1], with its name stored
  // trimmed.
  EXPECT_EQ(stored[1].Name, eighty);
  EXPECT_EQ(stored[1].Decision, "comment");
  EXPECT_EQ(stored[1].Comment, std::string(2000, 'k'));
  EXPECT_EQ(stored[1].RevisionSHA, sha);
  EXPECT_EQ(stored[1].RevisionGeneration, 1);
  EXPECT_EQ(stored[0].Decision, "approved");
  EXPECT_TRUE(get(link + "?submitted=1").has("Dit svar er gemt for denne dokumentudgave."));

  // "zz" has the wrong length, 32 uppercase "A" fail the lowercase-hex check, and the empty token
  // fails both.
  for (const std::string& token : {std::string("zz"), std::string(32, 'A'), std::string()}) {
    EXPECT_EQ(answer(Form{token, f.revision, f.generation}, "Bo", "approved").status, 400);
  }
}

// A token expires at mint time plus 3600 s. consumeReviewForm needs expiry strictly after now, so
// the token is dead at exactly 3600 s.
TEST_F(ReviewRoutesTest, FormsEndAfterAnHourAndAReviewKeepsTheNewest256) {
  Form old = form();
  clock_.Advance(3600);
  EXPECT_EQ(answer(old, "Bo", "approved").status, 400);
  Form first = form();
  clock_.Advance(1);
  Form second = form();
  // This makes 257 tokens in total. When the 257th is minted, the one with the earliest expiry is
  // evicted: first (7200 s), not second (7201 s).
  for (int i = 0; i < 255; ++i) form();
  EXPECT_EQ(answer(first, "Bo", "approved").status, 400);
  EXPECT_EQ(answer(second, "Bo", "approved").status, 303);
}

TEST_F(ReviewRoutesTest, AnAnswerToARevisionThatChangedIsNotStored) {
  const std::string link = "/review/" + std::string(kID);
  // The page was shown before the document changed: the handler sees it.
  Form shown = form();
  // v2 is generation 2, so the posted revision no longer matches and reviewRespond redirects
  // before the store is asked.
  commit("Kunder/Acme/Katalog.pdf", "katalog v2");
  auto a = answer(shown, "Bo", "approved");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.header.Get("Location"), link + "?updated=1");
  // A generation that is no number says the same.
  Form fresh = form();
  // decimal rejects trailing characters, so "2x" takes the same redirect.
  fresh.generation = "2x";
  EXPECT_EQ(answer(fresh, "Bo", "approved").header.Get("Location"), link + "?updated=1");
  // The change lands between the handler's look and the store's insert.
  store_->before_answer = [&] { commit("Kunder/Acme/Katalog.pdf", "katalog v3"); };
  auto raced = answer(form(), "Bo", "approved");
  store_->before_answer = nullptr;
  EXPECT_EQ(raced.status, 303);
  EXPECT_EQ(raced.header.Get("Location"), link + "?updated=1");
  EXPECT_TRUE(answers().empty());

  auto page = get(link + "?updated=1");
  EXPECT_TRUE(page.has("Dokumentet er ændret. Gennemgå den nye udgave, før du svarer igen."));
  EXPECT_EQ(field(page, "revision"), protocol::HashBytes("katalog v3"));
  EXPECT_EQ(field(page, "revision_generation"), "3");
}

// The answer rate limit per link: thirty stored within the hour, the next refused.
TEST_F(ReviewRoutesTest, TheThirtyFirstAnswerWithinAnHourIsRefused) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(answer(form(), "Bo", "approved").status, 303) << i;
  auto a = answer(form(), "Bo", "approved");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "Der er sendt for mange svar via dette link. Prøv igen senere.\n");
  // After 3601 s the earlier answers have left the one-hour window, so a 31st is stored.
  clock_.Advance(3601);
  EXPECT_EQ(answer(form(), "Bo", "approved").status, 303);
  EXPECT_EQ(answers().size(), 31u);
}

TEST_F(ReviewRoutesTest, DocumentsAreServedByTypeWithRangesAndTheirHashAsETag) {
  struct Case {
    std::string path, type, disposition;
  };
  // Extensions match regardless of ASCII case (Plan.PDF). A name without a dot is a download. A
  // non-ASCII name is sent as an encoded filename*.
  const Case cases[] = {
      {"Plan.PDF", "application/pdf", "inline; filename=Plan.PDF"},
      {"foto.jpeg", "image/jpeg", "inline; filename=foto.jpeg"},
      {"skitse.webp", "image/webp", "inline; filename=skitse.webp"},
      {"Aftale.docx", "application/octet-stream", "attachment; filename=Aftale.docx"},
      {"noter", "application/octet-stream", "attachment; filename=noter"},
      {"Æble.pdf", "application/pdf", "inline; filename*=utf-8''%C3%86ble.pdf"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Thirty-one "a" plus one index digit make a 32-digit hex id, enough for up to ten cases.
    const std::string id = std::string(31, 'a') + std::to_string(n++);
    const std::string content = "indhold af " + c.path;
    commit("Dok/" + c.path, content);
    review(id, "Dok/" + c.path, c.path, "");
    auto f = get("/review/" + id + "/file");
    ASSERT_EQ(f.status, 200);
    expectPublicHeaders(f);
    EXPECT_EQ(f.body, content);
    EXPECT_EQ(f.header.Get("Content-Type"), c.type);
    EXPECT_EQ(f.header.Get("Content-Disposition"), c.disposition);
    EXPECT_EQ(f.header.Get("ETag"), "\"" + protocol::HashBytes(content) + "\"");
  }
  const std::string file = "/review/" + std::string(kID) + "/file";
  const std::string etag = "\"" + protocol::HashBytes("katalog v1") + "\"";
  http::Headers range;
  range.Set("Range", "bytes=3-6");
  // "katalog v1" indexed from 0 gives bytes 3 to 6 as "alog".
  auto part = get(file, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "alog");
  http::Headers same;
  same.Set("If-None-Match", etag);
  EXPECT_EQ(get(file, same).status, 304);
  commit("Kunder/Acme/Katalog.pdf", "katalog v2");
  // The ETag is the entry's hash, so after v2 the old tag no longer matches.
  EXPECT_EQ(get(file, same).status, 200) << "a new revision is a new entity";
}

TEST_F(ReviewRoutesTest, AMissingOrOddDocumentIsUnavailable) {
  const std::string link = "/review/" + std::string(kID);
  const std::string place = dir_.Join("data/files/Kunder/Acme/Katalog.pdf");
  Form f = form();
  // A name that is never published.
  commit("Kunder/Acme/.Katalog.pdf", "skjult");
  review("11111111111111111111111111111111", "Kunder/Acme/.Katalog.pdf", "Skjult", "");
  EXPECT_EQ(get("/review/11111111111111111111111111111111").status, 409);
  EXPECT_EQ(get("/review/11111111111111111111111111111111/file").status, 404);

  // In the index, but not a regular file of its size on disk: never opened.
  fs::remove(place);
  // A symlink, a fifo and a file of another size each must give 404 from the file route while the
  // index entry stays intact.
  fs::create_symlink(dir_.Join("data/index.db"), place);
  EXPECT_EQ(get(link + "/file").status, 404);
  fs::remove(place);
  ASSERT_EQ(mkfifo(place.c_str(), 0600), 0);
  EXPECT_EQ(get(link + "/file").status, 404);
  fs::remove(place);
  // This content is longer than the 10 bytes the entry records, so the size check refuses it.
  dir_.WriteFile("data/files/Kunder/Acme/Katalog.pdf", "katalog v1 and more");
  EXPECT_EQ(get(link + "/file").status, 404);
  EXPECT_EQ(get(link).status, 200) << "the page follows the index";

  ASSERT_TRUE(inner_->DeleteFile(Context::Background(), "Kunder/Acme/Katalog.pdf",
                                 protocol::HashBytes("katalog v1"), "Anna", clock_.Now()));
  auto page = get(link);
  EXPECT_EQ(page.status, 409);
  EXPECT_EQ(page.body, "Dokumentet er ikke tilgængeligt lige nu.\n");
  EXPECT_EQ(get(link + "/file").status, 404);
  // The form was fetched before the deletion and its token is valid, so the 409 comes from the
  // missing entry.
  auto a = answer(f, "Bo", "approved");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "Dokumentet er ikke tilgængeligt lige nu.\n");
  EXPECT_TRUE(answers().empty());
  // Back, changed: the link works again.
  commit("Kunder/Acme/Katalog.pdf", "katalog v2");
  EXPECT_EQ(get(link).status, 200);
}

TEST_F(ReviewRoutesTest, ClosedUnknownAndMalformedLinksAreNotFound) {
  ASSERT_TRUE(reviews()->CloseReview(Context::Background(), kID, clock_.Now()));
  // The checks cover the closed review, uppercase hex, an unknown id and a too-short id. Every
  // route, GET or POST, must answer the plain 404.
  for (const std::string& id :
       {std::string(kID), std::string("0123456789ABCDEF0123456789ABCDEF"),
        std::string("22222222222222222222222222222222"), std::string("0123")}) {
    for (const std::string& path : {"/review/" + id, "/review/" + id + "/file"}) {
      auto f = get(path);
      EXPECT_EQ(f.status, 404) << path;
      EXPECT_EQ(f.body, "404 page not found\n") << path;
      expectPublicHeaders(f);
    }
    for (const std::string& path : {"/review/" + id + "/respond", "/review/" + id + "/unlock"}) {
      EXPECT_EQ(post(path, "pin=1234").status, 404) << path;
    }
  }
}

TEST_F(ReviewRoutesTest, APINLockedReviewOpensWithTheRightPIN) {
  const std::string id = "33333333333333333333333333333333";
  review(id, "Kunder/Acme/Katalog.pdf", "Låst katalog", "2468");
  const std::string link = "/review/" + id;
  // Before unlocking, both the page and the file answer 200 with the PIN form instead of content.
  for (const std::string& path : {link, link + "/file"}) {
    auto locked = get(path);
    EXPECT_EQ(locked.status, 200) << path;
    EXPECT_TRUE(locked.has("Indtast den firecifrede PIN-kode")) << path;
    EXPECT_TRUE(locked.has("<h1>Låst katalog</h1>"));
    EXPECT_TRUE(locked.has("action=\"" + link + "/unlock\""));
  }
  // Without the cookie, respond shows the PIN form too. The PIN check comes before the form is
  // parsed, so this made-up form is never examined.
  auto tried = answer(Form{std::string(32, 'a'), "x", "1"}, "Bo", "approved", "", id);
  EXPECT_TRUE(tried.has("Indtast den firecifrede PIN-kode"));
  auto wrong = post(link + "/unlock", "pin=1357");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(wrong.has("PIN-koden passer ikke."));
  auto right = post(link + "/unlock", "pin=2468");
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header.Get("Location"), link);
  // Secure even over plain HTTP.
  const std::string set = right.header.Get("Set-Cookie");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(set, m, std::regex("^kb_review_" + id + "=([0-9a-f]{32})"))) << set;
  for (const char* attribute :
       {"Path=/review/33333333333333333333333333333333", "Secure", "HttpOnly", "SameSite=Lax"}) {
    EXPECT_NE(set.find(attribute), std::string::npos) << attribute << " in " << set;
  }
  // With no Expires attribute, the unlock lasts only for the browser session.
  EXPECT_EQ(set.find("Expires"), std::string::npos);
  const std::string cookie = "kb_review_" + id + "=" + std::string(m[1]);
  Form f = form(id, cookie);
  EXPECT_EQ(answer(f, "Bo", "approved", "", id, cookie).status, 303);
  EXPECT_EQ(answers(id).size(), 1u);
  // A link without PIN needs no unlock.
  EXPECT_EQ(get("/review/" + std::string(kID) + "/file").body, "katalog v1");
  // Unlocking a link that has no PIN just redirects back to it.
  EXPECT_EQ(post("/review/" + std::string(kID) + "/unlock", "pin=2468").header.Get("Location"),
            "/review/" + std::string(kID));
}

// A completion that renames new content over the document and then
// commits it, as installs do under the tree lock, while the document is
// being served.
TEST_F(ReviewRoutesTest, TheDocumentServedIsTheRevisionItsETagNames) {
  // The install thread must take the tree lock, which the file route holds from look-up to open.
  // The thread therefore waits, the wait below times out, and v1 is opened and served with v1's
  // hash before the install renames anything.
  std::mutex mu;
  std::condition_variable cv;
  bool moved = false;
  std::atomic<bool> fired{false};
  std::thread install;
  store_->on_lookup = [&] {
    // Only the first look-up starts the install; any later look-ups return at once.
    if (fired.exchange(true)) return;
    install = std::thread([&] {
      std::scoped_lock tree(treeLock());
      fs::rename(dir_.WriteFile("data/next", "katalog v2"),
                 dir_.Join("data/files/Kunder/Acme/Katalog.pdf"));
      {
        std::scoped_lock lock(mu);
        moved = true;
      }
      cv.notify_all();
      // 10 is the length of "katalog v2"; the previous hash is v1's.
      ASSERT_TRUE(inner_->CommitFile(Context::Background(), "Kunder/Acme/Katalog.pdf",
                                     protocol::HashBytes("katalog v2"), 10, "Anna",
                                     protocol::HashBytes("katalog v1"), false, clock_.Now()));
    });
    // Gives the install its chance to move the content between this
    // look-up and the open; one that must wait for the tree lock cannot.
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return moved; });
  };
  auto f = get("/review/" + std::string(kID) + "/file");
  // Joining first means the install has fully finished before the response is checked.
  install.join();
  ASSERT_EQ(f.status, 200);
  // Whichever revision was served, the body's hash must equal the ETag.
  EXPECT_EQ(f.header.Get("ETag"), "\"" + protocol::HashBytes(f.body) + "\"") << f.body;
}

// A plain StoreWrapper has no review store, and both the public page and the list must then answer
// 404.
TEST(ReviewRoutes, AStoreWithoutReviewsHasNone) {
  testutil::TempDir dir;
  auto store = std::move(*index::Open(dir.Join("data")));
  index::StoreWrapper plain(store.get());
  http::Router router;
  ASSERT_TRUE(Mount(&router, Deps{.Store = &plain, .Config = {.Data = dir.Join("data")}}));
  http::testing::TestServer server(router.AsHandler());
  for (const std::string& path : {"/review/" + std::string(kID), std::string("/api/v1/reviews")}) {
    EXPECT_EQ(Fetch(http::ClientRequest{.url = server.URL(path)}).status, 404) << path;
  }
}

// Computers enrolled with a role, as the panel approves them.
class ReviewListTest : public ReviewRoutesTest {
 protected:
  // Joins a computer with this token and approves it with the role. When given, until ends the
  // role, as the expired admin below shows.
  void enrol(const std::string& token, const std::string& role,
             std::optional<Time> until = std::nullopt) {
    auto m = inner_->Join(Context::Background(), "Anna", token, index::HashSecret(token),
                          std::nullopt, clock_.Now());
    ASSERT_TRUE(m);
    ASSERT_TRUE(inner_->ApproveWithRole(Context::Background(), m->ID, role, until, clock_.Now()));
  }
  Fetched list(const std::string& token) {
    http::Headers h;
    h.Set("Authorization", "Bearer " + token);
    return get("/api/v1/reviews", std::move(h));
  }
};

TEST_F(ReviewListTest, ActiveAdministratorsSeeTheNewestTwentyOpenReviewsWithTheirStatus) {
  // Only an admin whose role has not expired may list. The website role and the expired admin get
  // 403, and an unknown token gets 401.
  enrol("admin-token", "admin", clock_.Now().Add(std::chrono::hours(1)));
  enrol("website-token", "website");
  enrol("expired-token", "admin", clock_.Now().Add(std::chrono::seconds(-1)));
  for (const std::string token : {"website-token", "expired-token"}) {
    auto refused = list(token);
    EXPECT_EQ(refused.status, 403) << token;
    EXPECT_EQ(nlohmann::json::parse(refused.body), nlohmann::json({{"error", "admin_required"}}));
  }
  EXPECT_EQ(list("unknown-token").status, 401);

  // kID (made first) waits; then one of each status, newest last.
  int made_count = 0;
  // Each review is made 60 s after the last, so creation order is listing order. The counter, in
  // 32 hex digits, is its id.
  auto made = [&](const std::string& path, const std::string& content) {
    clock_.Advance(60);
    commit(path, content);
    const std::string id = fmt::format("{:032x}", ++made_count);
    review(id, path, "Titel " + std::to_string(made_count), "");
    return id;
  };
  const std::string approved = made("a.pdf", "a");
  answer(form(approved), "Bo", "approved", "", approved);
  const std::string commented = made("b.pdf", "b");
  answer(form(commented), "Bo", "approved", "", commented);
  // The newer comment comes before the approval, so the status is "Kommentar modtaget".
  answer(form(commented), "Bo", "comment", "Side 2 mangler", commented);
  const std::string changed = made("c.pdf", "c");
  answer(form(changed), "Bo", "approved", "", changed);
  // c2 is generation 2 with another hash. The answer to v1 no longer matches and the entry differs
  // from the initial revision, so the status is "Ny udgave - afventer svar".
  commit("c.pdf", "c2");
  const std::string missing = made("d.pdf", "d");
  ASSERT_TRUE(inner_->DeleteFile(Context::Background(), "d.pdf", protocol::HashBytes("d"), "Anna",
                                 clock_.Now()));
  // The closed review is left out of the list, though it is newer than the others.
  const std::string closed = made("e.pdf", "e");
  ASSERT_TRUE(reviews()->CloseReview(Context::Background(), closed, clock_.Now()));

  auto a = list("admin-token");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(
      nlohmann::json::parse(a.body),
      nlohmann::json::parse(
          R"([
      {"id":")" +
          missing + R"(","title":"Titel 4","path":"d.pdf","status":"Dokument mangler"},
      {"id":")" +
          changed + R"(","title":"Titel 3","path":"c.pdf","status":"Ny udgave - afventer svar"},
      {"id":")" +
          commented + R"(","title":"Titel 2","path":"b.pdf","status":"Kommentar modtaget"},
      {"id":")" +
          approved + R"(","title":"Titel 1","path":"a.pdf","status":"Godkendt"},
      {"id":")" +
          std::string(kID) +
          R"(","title":"Katalog <2027>","path":"Kunder/Acme/Katalog.pdf","status":"Afventer svar"}
    ])"));

  // Twenty newer open reviews fill the list, which stops at twenty, so it runs from n19 down to
  // n0.
  for (int i = 0; i < 20; ++i) made("n" + std::to_string(i) + ".pdf", "n");
  auto full = nlohmann::json::parse(list("admin-token").body);
  ASSERT_EQ(full.size(), 20u);
  EXPECT_EQ(full[0]["path"], "n19.pdf");
  EXPECT_EQ(full[19]["path"], "n0.pdf");
}

}  // namespace
}  // namespace kelbrin::server
