// The public share routes over real HTTP, on a real store and data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "bcrypt/bcrypt.h"
#include "http/client.h"
#include "http/router.h"
#include "http/testing.h"
#include "index/store.h"
#include "index/store_wrapper.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"
#include "zip/reader.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;
using http::testing::Fetch;
using http::testing::Fetched;

constexpr char kID[] = "0123456789abcdef0123456789abcdef";
constexpr char kLocked[] = "fedcba9876543210fedcba9876543210";

using testutil::FixedClock;

// A store that commits a change to the room while a publication reads the
// index, as many times as asked.
class ChangingStore : public index::ShareStoreWrapper {
 public:
  using ShareStoreWrapper::ShareStoreWrapper;
  // Takes the listing first and only then commits a new file, so each call made while changes is
  // positive returns a listing that is already one change behind the store. For example, changes =
  // 3 makes three reads stale, and reads after that see a store that stays put.
  Result<std::vector<protocol::FileEntry>> ListSince(const Context& ctx, int64_t after) override {
    auto out = inner_->ListSince(ctx, after);
    // Each call that finds the counter positive uses up one change; the files committed land
    // outside any shared folder.
    if (changes > 0) {
      --changes;
      (void)inner_->CommitFile(ctx, "Andet/x" + std::to_string(++made), protocol::HashBytes("x"), 1,
                               "Anna", "", false, Time::FromUnix(1'800'000'000));
    }
    // The listing from before the commit, never one that includes it.
    return out;
  }
  // Number of further listing reads that will commit a change; tests set it just before the
  // request that should meet them.
  std::atomic<int> changes{0};
  // Numbers the committed paths, so each change is a new file (x1, x2, …) rather than a rewrite of
  // one path.
  std::atomic<int> made{0};
};

// Builds a real store in a temporary folder, commits a fixed tree, shares one folder of it and
// serves the share routes over HTTP.
class ShareRoutesTest : public ::testing::Test {
 protected:
  // The tree mixes entries the share routes must hide with entries they must show. Hidden are a
  // dot name, the reserved underscore folder, the received folder and a lock-file name. Shown are
  // awkward names (quotes, semicolon, CR LF, non-ASCII) and a bundle. Andre lies beside the shared
  // folder, and Tom is a bare directory with no index entry.
  void SetUp() override {
    // inner_ owns the real store and store_ only wraps it, so inner_ must outlive store_; the
    // member order below makes store_ be destroyed first.
    inner_ = std::move(*index::Open(dir_.Join("data")));
    store_ = std::make_unique<ChangingStore>(inner_.get());
    commit("Kunder/Acme/Udkast/a.pdf", "pdf");
    commit("Kunder/Acme/Udkast/b.png", "png!");
    commit("Kunder/Acme/x.txt", "x-tekst");
    commit("Kunder/Acme/Æble.txt", "æble");
    commit("Kunder/Acme/.skjult", "hidden");
    commit("Kunder/Acme/Indsendt/ind.txt", "ind");
    commit("Kunder/Acme/_kelbrin/k.txt", "k");
    commit("Kunder/Acme/~$lås.docx", "lock");
    commit("Kunder/Acme/he said \"hi\";\r\n.txt", "odd");
    bundle("Kunder/Acme/Site.quillo", {{"index.page", "side"}, {"img/logo.png", "logo"}});
    commit("Kunder/Andre/y.txt", "y");
    fs::create_directories(dir_.Join("data/files/Tom"));
    // The title carries markup and an ampersand so the pages' escaping can be checked.
    share(kID, "Kunder/Acme", "<b>Acme</b> & co", "");
    start();
  }

  // Can run again on the same data folder. It drops the old server first, then mounts a fresh
  // router over the same store and clock.
  void start() {
    server_.reset();
    router_ = std::make_unique<http::Router>();
    // DiskCeilingBytes is 1 << 30, that is 1 GiB.
    Deps deps{.Store = store_.get(),
              .Config = config::Server{.Listen = "127.0.0.1:0",
                                       .Data = dir_.Join("data"),
                                       .AdminPasswordFile = dir_.Join("pw"),
                                       .DiskCeilingBytes = 1 << 30},
              .Now = &clock_};
    // ASSERT in a void helper only ends the helper, so a failed mount shows as a fatal failure
    // while the test body still runs.
    ASSERT_TRUE(Mount(router_.get(), deps));
    server_ = std::make_unique<http::testing::TestServer>(router_->AsHandler());
  }

  // Writes the content to a scratch file and renames it into place, replacing any earlier file. It
  // then records the path in the index with the hash and size. The expected prior hash is that of
  // the live entry, or empty when the path is new or deleted.
  void commit(const std::string& path, const std::string& content) {
    const std::string target = dir_.Join("data/files/" + path);
    fs::create_directories(fs::path(target).parent_path());
    fs::rename(dir_.WriteFile("data/incoming", content), target);
    auto live = inner_->Lookup(Context::Background(), path);
    ASSERT_TRUE(inner_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna",
                                   live && !live->Deleted ? live->SHA256 : "", false,
                                   clock_.Now()));
  }
  // Writes the members under the bundle's directory and commits the directory as one bundle entry.
  // Its hash comes from the path plus the member count, so a bundle call with a different count is
  // a new version. For example, 2 members earlier and {} later give different hashes.
  void bundle(const std::string& path, const std::map<std::string, std::string>& members) {
    for (const auto& [rel, content] : members)
      dir_.WriteFile("data/files/" + path + "/" + rel, content);
    auto live = inner_->Lookup(Context::Background(), path);
    ASSERT_TRUE(inner_->CommitFile(
        Context::Background(), path, protocol::HashBytes(path + std::to_string(members.size())), 8,
        "Anna", live && !live->Deleted ? live->SHA256 : "", true, clock_.Now()));
  }
  // An empty pin leaves PINHash unset. Otherwise the PIN is hashed with bcrypt at cost 4, the
  // lowest bcrypt accepts.
  void share(const std::string& id, const std::string& source, const std::string& title,
             const std::string& pin) {
    index::Share s{.ID = id, .SourcePath = source, .Title = title, .Description = "Til kunden"};
    if (!pin.empty()) s.PINHash = *bcrypt::Hash(*platform::Env::Default(), pin, 4);
    s.Created = clock_.Now();
    ASSERT_TRUE(shares()->CreateShare(Context::Background(), s));
  }
  // The same inner store, seen through its share interface; the share records live there, not in
  // the wrapper.
  index::ShareStore* shares() { return inner_->As<index::ShareStore>(); }
  index::Share record(const std::string& id) {
    return *shares()->GetShare(Context::Background(), id);
  }
  // The link's download count once it reaches want (a download is counted
  // after its last byte left, so shortly after the client has it all).
  int64_t downloadsReaching(const std::string& id, int64_t want) {
    // Polls at most 200 times, 10 ms apart, about 2 s, then returns whatever count it has. A
    // missing download thus fails the comparison instead of hanging.
    for (int i = 0; i < 200 && record(id).Downloads < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return record(id).Downloads;
  }

  // An empty cookie sends no Cookie header; method lets HEAD take the same path.
  Fetched get(const std::string& path, const std::string& cookie = "",
              const std::string& method = "GET") {
    http::ClientRequest req;
    req.method = method;
    req.url = server_->URL(path);
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    return Fetch(std::move(req));
  }
  // The PIN goes into the form body unescaped, which suffices for the digits and letters the tests
  // send.
  Fetched postPIN(const std::string& id, const std::string& pin) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL("/share/" + std::string(id) + "/unlock");
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    http::SetBody(req, "pin=" + pin);
    return Fetch(std::move(req));
  }
  // The archive's entries, name to content, read with the project's reader.
  std::map<std::string, std::string> unpack(const std::string& archive,
                                            std::map<std::string, uint16_t>* methods = nullptr) {
    // Each call overwrites the same scratch file.
    const std::string path = dir_.WriteFile("archive.zip", archive);
    auto reader = zip::ArchiveReader::Open(*platform::Env::Default()->OpenRead(path));
    EXPECT_TRUE(reader) << reader.error().message();
    std::map<std::string, std::string> out;
    zip::Entry e;
    // Stops once the reader failed to open or Next reports no further entry.
    while (reader && *(*reader)->Next(&e)) {
      std::string content, buf(4096, '\0');
      while (size_t n = *(*reader)->Read(buf)) content.append(buf.data(), n);
      out[e.name] = content;
      // Standard ZIP method codes: 0 is stored, 8 is deflated.
      if (methods != nullptr) (*methods)[e.name] = e.method;
    }
    return out;
  }
  // Every public answer is expected to carry these, 404s and the PIN page included.
  static void expectPublicHeaders(const Fetched& f) {
    EXPECT_EQ(f.header.Get("Cache-Control"), "private, no-store");
    EXPECT_EQ(f.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(f.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(f.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(f.header.Get("X-Robots-Tag"), "noindex, nofollow");
    EXPECT_EQ(f.header.Get("Content-Security-Policy"),
              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action "
              "'self'; base-uri 'none'");
  }

  // Members are destroyed in reverse order: server, router, wrapper, store, then the clock, with
  // the temporary folder last.
  testutil::TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<index::Store> inner_;
  std::unique_ptr<ChangingStore> store_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(ShareRoutesTest, PagesShowFoldersAsCardsAndFilesAsRows) {
  auto top = get("/share/" + std::string(kID));
  ASSERT_EQ(top.status, 200) << top.body;
  expectPublicHeaders(top);
  EXPECT_EQ(top.header.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string link = "/share/" + std::string(kID);
  // The title appears HTML-escaped in both the title and the heading.
  EXPECT_TRUE(top.has("<title>&lt;b&gt;Acme&lt;/b&gt; &amp; co - ")) << top.body;
  EXPECT_TRUE(top.has("<h1>&lt;b&gt;Acme&lt;/b&gt; &amp; co</h1>"));
  EXPECT_TRUE(top.has("Til kunden"));
  EXPECT_TRUE(top.has("href=\"" + link + "/folder/Udkast\""));
  // A folder card counts its files; Udkast holds two.
  EXPECT_TRUE(top.has("2 filer"));
  EXPECT_TRUE(top.has("src=\"" + link + "/file/Udkast/b.png?preview=1\""));
  EXPECT_TRUE(top.has("href=\"" + link + "/file/x.txt\""));
  // A file row shows its size in bytes, here 7 for "x-tekst".
  EXPECT_TRUE(top.has(">7 bytes<"));
  EXPECT_TRUE(top.has("href=\"" + link + "/file/Site.quillo\""));
  EXPECT_TRUE(top.has("href=\"" + link + "/archive\">Hent hele mappen som ZIP"));
  // The top page has no back link; the subfolder page below has one.
  EXPECT_FALSE(top.has("Tilbage"));
  // Never published: hidden names, the reserved folder, received files,
  // ignored names.
  for (const char* hidden : {"skjult", "Indsendt", "_kelbrin", "lås", "Andre"}) {
    EXPECT_FALSE(top.has(hidden)) << hidden;
  }
  // Rows by name without regard to case: "he said", "Site", "x.txt", "Æble".
  const size_t he = top.body.find("he said"), site = top.body.find(">Site.quillo<"),
               x = top.body.find(">x.txt<"), ae = top.body.find(">Æble.txt<");
  // Sorted without regard to case: "he said" comes before "Site" although 'S' sorts before 'h' in
  // ASCII, and "Æble" sorts last.
  EXPECT_LT(he, site);
  EXPECT_LT(site, x);
  EXPECT_LT(x, ae);
  EXPECT_NE(ae, std::string::npos);
  // The one GET counted as one visit.
  EXPECT_EQ(record(kID).Visits, 1);

  // A trailing slash on a folder path is accepted.
  auto sub = get(link + "/folder/Udkast/");
  ASSERT_EQ(sub.status, 200);
  EXPECT_TRUE(sub.has("<h1>Udkast</h1>"));
  EXPECT_TRUE(sub.has("<a class=\"back\" href=\"" + link + "\">Tilbage</a>"));
  // The archive link and the description appear only on the top page.
  EXPECT_FALSE(sub.has("/archive"));
  EXPECT_FALSE(sub.has("Til kunden"));
  EXPECT_TRUE(sub.has(">a.pdf<"));

  // A HEAD is no visit.
  EXPECT_EQ(get(link, "", "HEAD").status, 200);
  // Two visits, the top page and the subfolder; the HEAD added none.
  EXPECT_EQ(record(kID).Visits, 2);
}

TEST_F(ShareRoutesTest, AnEmptyFolderSaysSoAndItsArchiveIsAnEmptyZip) {
  // Tom exists only on disk, so its listing has no entries.
  share("11111111111111111111111111111111", "Tom", "Tom", "");
  auto page = get("/share/11111111111111111111111111111111");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("Der er ingen filer i denne mappe endnu."));
  auto zip = get("/share/11111111111111111111111111111111/archive");
  ASSERT_EQ(zip.status, 200);
  // The archive is named after the last segment of the source path.
  EXPECT_EQ(zip.header.Get("Content-Disposition"), "attachment; filename=Tom.zip");
  EXPECT_TRUE(unpack(zip.body).empty());
}

TEST_F(ShareRoutesTest, WrongLinksAndPathsAreNotFound) {
  // The closed id is listed below among the paths that must be 404.
  ASSERT_TRUE(shares()->CloseShare(Context::Background(), kID, clock_.Now()));
  share("22222222222222222222222222222222", "Kunder/Acme", "Acme", "");
  const std::string link = "/share/22222222222222222222222222222222";
  ASSERT_EQ(get(link).status, 200);
  // Uppercase id, short id, closed id, unknown id, encoded traversal, hidden names, a folder asked
  // for as a file, and an empty file path. All must give the same plain 404 body, so the answer
  // shows nothing of which part failed.
  for (const std::string& path : std::vector<std::string>{
           "/share/0123456789ABCDEF0123456789ABCDEF", "/share/0123456789abcdef",
           "/share/" + std::string(kID), "/share/33333333333333333333333333333333",
           link + "/file/Udkast%2F..%2F..%2FAndre%2Fy.txt", link + "/file/.skjult",
           link + "/file/_kelbrin/k.txt", link + "/file/Indsendt/ind.txt",
           link + "/folder/Indsendt", link + "/file/~%24l%C3%A5s.docx", link + "/file/nope.txt",
           link + "/file/Udkast", link + "/file/"}) {
    auto f = get(path);
    EXPECT_EQ(f.status, 404) << path;
    EXPECT_EQ(f.body, "404 page not found\n") << path;
    expectPublicHeaders(f);
  }
  // Dot segments as sent by hand (a browser resolves them first): never
  // a file from outside the shared folder.
  for (const std::string& path : std::vector<std::string>{
           link + "/folder/..", link + "/file/../../Andre/y.txt", link + "/file/Udkast/../../y.txt",
           link + "/file/%2E%2E/Andre/y.txt", link + "/file/.%2E/.%2E/Kunder/Andre/y.txt"}) {
    // Sent raw so the client library cannot resolve the dot segments before they reach the server.
    const std::string answer = http::testing::RawExchange(
        server_->Address(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Any 4xx will do; what matters is that nothing is served.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << path << ": " << answer;
    // y.txt outside the share holds "y"; it must never follow the header block.
    EXPECT_EQ(answer.find("\r\n\r\ny"), std::string::npos) << path;
  }
}

TEST_F(ShareRoutesTest, FilesDownloadAsAttachmentsAndImagesPreviewInline) {
  const std::string link = "/share/" + std::string(kID);
  auto file = get(link + "/file/x.txt");
  ASSERT_EQ(file.status, 200);
  expectPublicHeaders(file);
  EXPECT_EQ(file.body, "x-tekst");
  EXPECT_EQ(file.header.Get("Content-Length"), "7");
  EXPECT_EQ(file.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.header.Get("Content-Disposition"), "attachment; filename=x.txt");
  // The one download is counted.
  EXPECT_EQ(downloadsReaching(kID, 1), 1);

  // Awkward names never split the header.
  auto odd = get(link + "/file/he%20said%20%22hi%22%3B%0D%0A.txt");
  ASSERT_EQ(odd.status, 200);
  const std::string disposition = odd.header.Get("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment;")) << disposition;
  // No CR or LF may reach the header value.
  EXPECT_EQ(disposition.find_first_of("\r\n"), std::string::npos);
  auto ae = get(link + "/file/%C3%86ble.txt");
  // A non-ASCII name gets the filename* form with UTF-8 percent-encoding.
  EXPECT_NE(ae.header.Get("Content-Disposition").find("filename*=utf-8''%C3%86ble.txt"),
            std::string::npos)
      << ae.header.Get("Content-Disposition");

  // An image preview is served inline, with its type taken from the name.
  auto preview = get(link + "/file/Udkast/b.png?preview=1");
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(preview.header.Get("Content-Disposition"), "");
  // Not an image, or a bundle: the download.
  EXPECT_EQ(get(link + "/file/x.txt?preview=1").header.Get("Content-Disposition"),
            "attachment; filename=x.txt");
  // A bundle is always served as a zip of its members, preview or not, with ".zip" added to its
  // name.
  auto site = get(link + "/file/Site.quillo?preview=1");
  ASSERT_EQ(site.status, 200);
  EXPECT_EQ(site.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(site.header.Get("Content-Disposition"), "attachment; filename=Site.quillo.zip");
  EXPECT_EQ(unpack(site.body),
            (std::map<std::string, std::string>{{"img/logo.png", "logo"}, {"index.page", "side"}}));
  // Six counted: x.txt, the odd name, Æble, the PNG preview, x.txt with preview, and the bundle.
  // So previews count as downloads too.
  const int64_t downloads = downloadsReaching(kID, 6);
  EXPECT_EQ(downloads, 6);
  auto head = get(link + "/file/x.txt", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "7");
  // The HEAD left the count unchanged.
  EXPECT_EQ(record(kID).Downloads, downloads);
}

TEST_F(ShareRoutesTest, TheArchiveHoldsThePublishedFilesRelativeToTheFolder) {
  // What does not shrink is stored, the rest deflated.
  std::string film(300 << 10, '\0'), text;
  // A fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  for (char& c : film) c = static_cast<char>(random());
  while (text.size() < film.size()) text += "Referat af mødet. ";
  commit("Kunder/Acme/film.mp4", film);
  commit("Kunder/Acme/referat.txt", text);
  const std::string link = "/share/" + std::string(kID);
  EXPECT_EQ(get(link + "/archive", "", "HEAD").status, 200);
  // A HEAD of the archive is no download.
  EXPECT_EQ(record(kID).Downloads, 0);
  auto zip = get(link + "/archive");
  ASSERT_EQ(zip.status, 200);
  expectPublicHeaders(zip);
  EXPECT_EQ(zip.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(zip.header.Get("Content-Disposition"), "attachment; filename=Acme.zip");
  std::map<std::string, uint16_t> methods;
  // Names are relative to the shared folder. Bundles are expanded into their members under the
  // bundle's name, and hidden, reserved, received and ignored entries are left out.
  EXPECT_EQ(unpack(zip.body, &methods), (std::map<std::string, std::string>{
                                            {"film.mp4", film},
                                            {"referat.txt", text},
                                            {"Udkast/a.pdf", "pdf"},
                                            {"Udkast/b.png", "png!"},
                                            {"x.txt", "x-tekst"},
                                            {"Æble.txt", "æble"},
                                            {"he said \"hi\";\r\n.txt", "odd"},
                                            {"Site.quillo/index.page", "side"},
                                            {"Site.quillo/img/logo.png", "logo"},
                                        }));
  // The random film is stored, while the text, and even the 7-byte x.txt, are deflated.
  EXPECT_EQ(methods["film.mp4"], 0);
  EXPECT_EQ(methods["referat.txt"], 8);
  EXPECT_EQ(methods["x.txt"], 8);
  EXPECT_EQ(downloadsReaching(kID, 1), 1);
  const std::string path = dir_.WriteFile("acme.zip", zip.body);
  // An external unzip -t tests every entry; echo prints its exit status, 0 when all pass.
  EXPECT_EQ(http::testing::RunCommand("unzip -tq " + path + " >/dev/null 2>&1; echo $?").output,
            "0\n");

  // A member gone from the published folder: refused before any byte.
  for (const auto& version : fs::directory_iterator(dir_.Join("data/publications/") + kID)) {
    fs::remove(version.path() / "x.txt");
  }
  auto refused = get(link + "/archive");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "Delingen kan ikke pakkes lige nu.\n");
  // The refused archive was not counted.
  EXPECT_EQ(record(kID).Downloads, 1);
}

// A committed file replaced on disk by a symlink to a file outside the data folder. The page, the
// file and the archive must each give 500 without the secret's content.
TEST_F(ShareRoutesTest, PlantedLinksAreNeverFollowed) {
  const std::string secret = dir_.WriteFile("secret.txt", "hemmeligt");
  commit("Kunder/Acme/ok.txt", "ok");
  fs::remove(dir_.Join("data/files/Kunder/Acme/ok.txt"));
  fs::create_symlink(secret, dir_.Join("data/files/Kunder/Acme/ok.txt"));
  const std::string link = "/share/" + std::string(kID);
  for (const std::string& path : {link, link + "/file/ok.txt", link + "/archive"}) {
    auto f = get(path);
    EXPECT_EQ(f.status, 500) << path;
    EXPECT_FALSE(f.has("hemmeligt")) << path;
  }
  // In a bundle too.
  fs::remove(dir_.Join("data/files/Kunder/Acme/ok.txt"));
  commit("Kunder/Acme/ok.txt", "ok");
  // The link goes inside the bundle; rebundling with {} changes the hash, so a new version is
  // published with it.
  fs::create_symlink(secret, dir_.Join("data/files/Kunder/Acme/Site.quillo/img/secret.png"));
  bundle("Kunder/Acme/Site.quillo", {});
  EXPECT_EQ(get(link + "/archive").status, 500);
}

// Three changing reads are enough to make the first build fail with 500. Once a version exists, a
// build that meets changes serves the last good version, without ny.txt; the next request sees
// ny.txt.
TEST_F(ShareRoutesTest, AFirstBuildThatKeepsMeetingChangesFailsAndALaterOneServesTheLast) {
  store_->changes = 3;
  auto first = get("/share/" + std::string(kID));
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, "internal error\n");
  ASSERT_EQ(get("/share/" + std::string(kID)).status, 200);
  commit("Kunder/Acme/ny.txt", "ny");
  store_->changes = 3;
  auto later = get("/share/" + std::string(kID));
  EXPECT_EQ(later.status, 200);
  EXPECT_FALSE(later.has("ny.txt"));
  EXPECT_TRUE(get("/share/" + std::string(kID)).has("ny.txt"));
}

TEST_F(ShareRoutesTest, AStalledArchiveReaderHoldsUpNoOtherVisitor) {
  // Enough that the archive cannot sit in the socket buffers.
  std::string big(24 << 20, '\0');
  std::mt19937 random(11);
  for (char& c : big) c = static_cast<char>(random());
  commit("Kunder/Acme/stor.bin", big);
  const std::string address = server_->Address();
  // The connection sends the request and never reads the answer.
  http::testing::RawConn stalled(address);
  ASSERT_TRUE(stalled.Send("GET /share/" + std::string(kID) +
                           "/archive HTTP/1.1\r\nHost: " + address + "\r\n\r\n"));
  // The archive has started (its version taken) and is never read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  commit("Kunder/Acme/efter.txt", "efter");
  auto page = get("/share/" + std::string(kID));
  EXPECT_EQ(page.status, 200);
  // The new file shows, so a new version was built while the stalled archive still holds the old
  // one.
  EXPECT_TRUE(page.has("efter.txt"));
}

TEST_F(ShareRoutesTest, AClosedLinkIsGoneWithItsPublishedFolder) {
  ASSERT_EQ(get("/share/" + std::string(kID)).status, 200);
  ASSERT_TRUE(fs::exists(dir_.Join("data/publications/") + kID));
  ASSERT_TRUE(shares()->CloseShare(Context::Background(), kID, clock_.Now()));
  EXPECT_EQ(get("/share/" + std::string(kID)).status, 404);
  // Closing leaves the link's published folder empty.
  EXPECT_TRUE(fs::is_empty(dir_.Join("data/publications/") + kID));
  // What an earlier run left goes at the start.
  dir_.WriteFile("data/publications/old/v-1/a.txt", "a");
  start();
  // The remount removed it.
  EXPECT_FALSE(fs::exists(dir_.Join("data/publications/old")));
}

// Adds a PIN-protected share of the same folder, with markup in its title.
class LockedShareTest : public ShareRoutesTest {
 protected:
  void SetUp() override {
    ShareRoutesTest::SetUp();
    share(kLocked, "Kunder/Acme", "Låst <mappe>", "1234");
    link_ = "/share/" + std::string(kLocked);
  }
  std::string link_;
};

TEST_F(LockedShareTest, APINUnlocksTheLinkForThisBrowser) {
  auto page = get(link_);
  ASSERT_EQ(page.status, 200);
  expectPublicHeaders(page);
  EXPECT_TRUE(page.has("<title>Adgangskode - "));
  EXPECT_TRUE(page.has("<h1>Låst &lt;mappe&gt;</h1>"));
  EXPECT_TRUE(page.has("action=\"" + link_ + "/unlock\""));
  EXPECT_FALSE(page.has("x.txt"));
  // The PIN page does not count a visit.
  EXPECT_EQ(record(kLocked).Visits, 0);
  // File and archive paths answer 200 with the PIN form instead of content.
  for (const std::string& path : {link_ + "/file/x.txt", link_ + "/archive"}) {
    auto f = get(path);
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.has("PIN-kode")) << path;
  }

  // Wrong digits, too long, letters and too short: each gets 401.
  for (const char* wrong : {"0000", "12345", "abcd", "123"}) {
    auto f = postPIN(kLocked, wrong);
    EXPECT_EQ(f.status, 401) << wrong;
    EXPECT_TRUE(f.has("PIN-koden passer ikke.")) << wrong;
    expectPublicHeaders(f);
  }
  auto right = postPIN(kLocked, "1234");
  // A correct PIN redirects to the link with a 303.
  ASSERT_EQ(right.status, 303);
  EXPECT_EQ(right.header.Get("Location"), link_);
  const std::string cookie = right.header.Get("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with(std::string("kb_share_") + kLocked + "=")) << cookie;
  for (const char* flag : {"Path=/share/", "HttpOnly", "Secure", "SameSite=Lax"}) {
    EXPECT_NE(cookie.find(flag), std::string::npos) << flag << " in " << cookie;
  }
  // No Expires, so the one-day limit checked below comes from the server's clock, not the cookie.
  EXPECT_EQ(cookie.find("Expires"), std::string::npos);
  // Only the name=value part, as a browser would send it back.
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_TRUE(get(link_, pair).has(">x.txt<"));
  EXPECT_EQ(get(link_ + "/file/x.txt", pair).body, "x-tekst");
  // Another link's cookie name, or a made-up value, opens nothing.
  EXPECT_TRUE(
      get(link_, "kb_share_" + std::string(kLocked) + "=" + std::string(32, 'a')).has("PIN-kode"));
  // An unlock lasts a day.
  clock_.Advance(24 * 3600 + 1);
  EXPECT_TRUE(get(link_, pair).has("PIN-kode"));

  // A link without a PIN has nothing to unlock.
  auto open = postPIN(kID, "1234");
  EXPECT_EQ(open.status, 303);
  EXPECT_EQ(open.header.Get("Location"), "/share/" + std::string(kID));
}

// Of 100 concurrent wrong guesses, exactly 20 get 401 and 80 get 429, however they interleave.
TEST_F(LockedShareTest, TwentyWrongPINsLockTheLinkForTheWindow) {
  std::atomic<int> refused{0}, later{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 100; ++i) {
    guessers.emplace_back([&] {
      int status = postPIN(kLocked, "9999").status;
      if (status == 401) ++refused;
      if (status == 429) ++later;
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(refused.load(), 20);
  EXPECT_EQ(later.load(), 80);
  auto right = postPIN(kLocked, "1234");
  // While locked, even the right PIN is refused.
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(right.body, "Prøv igen senere.\n");
  // Ten minutes and one second later the window has passed and the right PIN works.
  clock_.Advance(10 * 60 + 1);
  EXPECT_EQ(postPIN(kLocked, "1234").status, 303);
}

}  // namespace
}  // namespace kelbrin::server
