// The website editor's internal calls over real HTTP: who may call them,
// and what a write or removal does to the tree and the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "index/errors.h"
#include "index/store_wrapper.h"
#include "panel/panel_fixture.h"
#include "protocol/hash.h"
#include "server/server.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

// 38 characters, above the 32 the gateway requires.
const std::string kToken = "0123456789abcdef0123456789abcdef-token";

class WebsiteFileTest : public PanelTest {
 protected:
  void SetUp() override {
    dir_.WriteFile("pw", "hemmelig kode\n");
    // The blanks and newline around the token check that startWebsite trims what it reads.
    dir_.WriteFile("editor-token", "  " + kToken + "\n");
    // Nothing listens there: the internal calls need only the token.
    website_upstream_ = "http://127.0.0.1:9";
    website_token_file_ = dir_.Join("editor-token");
    start();
  }

  // internal serialises JSON, while internalRaw sends the body as given, for bodies that are not
  // valid JSON.
  Answer internal(const json& body, const std::string& token = kToken,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return internalRaw(body.dump(), token, std::move(headers));
  }
  Answer internalRaw(std::string body, const std::string& token = kToken,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req{.method = "POST", .url = server_->URL("/internal/website/file")};
    // Extra headers are set after the token, so a test can add forwarding fields beside it.
    req.header.Set("X-Kelbrin-Editor-Token", token);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    http::SetBody(req, std::move(body));
    return http::testing::Fetch(std::move(req));
  }
  Answer write(const std::string& path, std::string_view content) {
    // Content is base64-encoded as the gateway expects; remove sends only the path and delete,
    // since a removal with data is refused.
    return internal({{"path", path}, {"data", Base64Encode(content)}});
  }
  Answer remove(const std::string& path) { return internal({{"path", path}, {"delete", true}}); }
  Answer generation(const std::string& token = kToken) {
    // Sent without a session cookie, so only the token admits it.
    return get("", "/internal/website/generation", {{"X-Kelbrin-Editor-Token", token}});
  }

  int64_t gen() { return *store_->Generation(Context::Background()); }
  std::string disk(const std::string& rel) { return dir_.Read("data/files/" + rel); }
  bool onDisk(const std::string& rel) {
    // symlink_status looks at a link itself, so a dangling symlink counts as present.
    return fs::exists(fs::symlink_status(dir_.Join("data/files/" + rel)));
  }
  // What a computer would find in the room besides the files below.
  void commit(const std::string& path, const std::string& content) {
    // Writes and commits as a synchronising computer would, so the index knows the file and its
    // hash.
    dir_.WriteFile("data/files/" + path, content);
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna", "", false,
                                   clock_.Now()));
  }
};

TEST_F(WebsiteFileTest, WritesAndRemovesFilesAsTheEditor) {
  // A fresh store starts at generation 0; each write and each removal below raises it by one.
  auto g = generation();
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(g.body, "{\"generation\":0}\n");

  auto a = write("Websites/klub/sider/index.html", "<p>Hej</p>");
  ASSERT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(disk("Websites/klub/sider/index.html"), "<p>Hej</p>");
  auto e = *store_->Lookup(Context::Background(), "Websites/klub/sider/index.html");
  // Entries changed through the gateway are attributed to "Website-editor".
  EXPECT_EQ(e.By, "Website-editor");
  EXPECT_EQ(e.SHA256, protocol::HashBytes("<p>Hej</p>"));
  EXPECT_EQ(e.Generation, 1);
  EXPECT_EQ(generation().body, "{\"generation\":1}\n");

  ASSERT_EQ(write("Websites/klub/sider/index.html", "<p>Hej igen</p>").status, 204);
  EXPECT_EQ(disk("Websites/klub/sider/index.html"), "<p>Hej igen</p>");
  EXPECT_EQ(gen(), 2);

  ASSERT_EQ(remove("Websites/klub/sider/index.html").status, 204);
  EXPECT_FALSE(onDisk("Websites/klub/sider/index.html"));
  auto gone = *store_->Lookup(Context::Background(), "Websites/klub/sider/index.html");
  EXPECT_TRUE(gone.Deleted);
  EXPECT_EQ(gone.By, "Website-editor");
  EXPECT_EQ(gen(), 3);
  // Removing what the index does not hold changes nothing and makes no
  // folder on the way.
  EXPECT_EQ(remove("Websites/klub/sider/index.html").status, 204);
  // A path under a site that never existed also answers 204 and leaves no folder behind.
  EXPECT_EQ(remove("Websites/ny/mappe/x.html").status, 204);
  EXPECT_FALSE(onDisk("Websites/ny"));
  EXPECT_EQ(gen(), 3);
  // Writes pass through data/tmp, and nothing may stay there afterwards.
  for (const auto& item : fs::directory_iterator(dir_.Join("data/tmp"))) {
    ADD_FAILURE() << "left in tmp: " << item.path().filename();
  }
}

TEST_F(WebsiteFileTest, PathsOutsideASiteAreRefused) {
  // A file inside a bundle, which the editor may not overwrite.
  commit("Websites/a/site.quillo/index.html", "bundle member");
  const int64_t before = gen();
  // Refused by kind: site ids with uppercase letters, leading, trailing or doubled hyphens, or
  // underscores; no file below the site; the folder name in another case or spelling; hidden,
  // system, temporary and stage names; bundles and their contents; dot segments, backslashes, a
  // leading slash and an empty path. The last case is built with an explicit length of 14 so that
  // it keeps the NUL byte.
  for (std::string path : std::vector<std::string>{"Websites/Ab/x.html",
                                                   "Websites/-a/x.html",
                                                   "Websites/a-/x.html",
                                                   "Websites/a--b/x.html",
                                                   "Websites/a_b/x.html",
                                                   "Websites//x.html",
                                                   "Websites/a",
                                                   "Websites/a/",
                                                   "websites/a/x.html",
                                                   "WEBSITES/a/x.html",
                                                   "Website/a/x.html",
                                                   "Andet/a/x.html",
                                                   "Websites/a/.DS_Store",
                                                   "Websites/a/node_modules/x.js",
                                                   "Websites/a/~$x.docx",
                                                   "Websites/a/.kelbrin-stage-x",
                                                   "Websites/a/site.quillo",
                                                   "Websites/a/site.quillo/index.html",
                                                   "Websites/a/B.QUILLO/x",
                                                   "Websites/a/../b/x.html",
                                                   "Websites/a/./x.html",
                                                   "Websites/a/x\\..\\y.html",
                                                   "/Websites/a/x.html",
                                                   "",
                                                   std::string("Websites/a/x\0y", 14)}) {
    SCOPED_TRACE(path);
    auto a = write(path, "x");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "Ugyldig website-sti.\n");
  }
  // The bundle member and the generation are untouched, and the refused "Ab" site left no folder.
  EXPECT_EQ(disk("Websites/a/site.quillo/index.html"), "bundle member");
  EXPECT_EQ(gen(), before);
  EXPECT_FALSE(onDisk("Websites/Ab"));
  // Valid ids; an encoded separator is a character of the name.
  for (std::string path : {"Websites/a-b/x.html", "Websites/a1/2/x.html",
                           "Websites/a/..%2F..%2Fx.html", "Websites/z/%2e%2e/x"}) {
    SCOPED_TRACE(path);
    // "%2F" and "%2e%2e" stay literal characters of a file or folder name, and the file is written
    // exactly where the path says.
    EXPECT_EQ(write(path, "ok").status, 204);
    EXPECT_EQ(disk(path), "ok");
  }
}

TEST_F(WebsiteFileTest, BodiesAreCheckedBeforeTheTreeIsTouched) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::string path = "Websites/a/x.html";
  // Keys are matched without regard to case and text after the first JSON value is ignored, so the
  // seventh case writes x.html. "eA" lacks padding and "e A=" holds a blank. The last body is 4
  // MiB of data plus the JSON around it, over the read cap, so it fails as unreadable content
  // rather than as too large.
  const Case cases[] = {
      {"not json", 400, "Ugyldigt indhold."},
      {R"({"path":1})", 400, "Ugyldigt indhold."},
      {R"({"path":"Websites/a/x.html","delete":"yes"})", 400, "Ugyldigt indhold."},
      {R"({"path":"Websites/a/x.html","data":"eA==","delete":true})", 400, "Ugyldig handling."},
      {R"({"path":"Websites/a/x.html","data":"eA"})", 400, "Filen er ugyldig eller for stor."},
      {R"({"path":"Websites/a/x.html","data":"e A="})", 400, "Filen er ugyldig eller for stor."},
      {R"({"Path":"Websites/a/x.html","DATA":"eA=="}trailing)", 204, ""},
      {R"({"path":"Websites/a/y.html","data":""})", 204, ""},
      {"{\"path\":\"" + path + "\",\"data\":\"" + std::string(4 << 20, 'A') + "\"}", 400,
       "Ugyldigt indhold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto a = internalRaw(c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text + "\n");
    }
  }
  // After the cases, only the two accepted bodies have written anything.
  EXPECT_EQ(disk("Websites/a/x.html"), "x");
  EXPECT_EQ(disk("Websites/a/y.html"), "");

  // 2 MiB is the most a file may hold; one byte more is refused before
  // the tree lock is taken (held here the whole time).
  std::string most(2 << 20, 'm');
  {
    // The test holds the tree lock here; if the size check waited for it, the over-size write
    // would never answer.
    std::scoped_lock lock(server::treeLock());
    auto over = write("Websites/a/big.html", most + "m");
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "Filen er ugyldig eller for stor.\n");
  }
  // Exactly 2 << 20 bytes is accepted once the lock is released.
  EXPECT_EQ(write("Websites/a/big.html", most).status, 204);
  EXPECT_EQ(fs::file_size(dir_.Join("data/files/Websites/a/big.html")), most.size());
}

TEST_F(WebsiteFileTest, OnlyWhatTheIndexKnowsIsReplaced) {
  // Each shape is one the index does not account for: a link to a folder outside, a file where a
  // folder is needed, a link to a file, a folder at a file's path, an untracked file, a committed
  // file changed on disk and one removed from disk.
  dir_.WriteFile("outside/secret.html", "secret");
  dir_.WriteFile("data/files/Websites/a/behind.html", "placed behind the index's back");
  dir_.WriteFile("data/files/Websites/a/file", "a file, not a folder");
  fs::create_directories(dir_.Join("data/files/Websites/a/folder.html"));
  fs::create_directory_symlink(dir_.Join("outside"), dir_.Join("data/files/Websites/a/linked"));
  fs::create_symlink(dir_.Join("outside/secret.html"),
                     dir_.Join("data/files/Websites/a/link.html"));
  commit("Websites/a/changed.html", "as committed");
  dir_.WriteFile("data/files/Websites/a/changed.html", "changed on disk");
  commit("Websites/a/vanished.html", "as committed");
  fs::remove(dir_.Join("data/files/Websites/a/vanished.html"));
  const int64_t before = gen();
  struct Case {
    std::string path;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"Websites/a/linked/secret.html", 400, "Website-stien er ikke sikker."},
      {"Websites/a/linked/new/x.html", 400, "Website-stien er ikke sikker."},
      {"Websites/a/file/x.html", 400, "Website-stien er ikke sikker."},
      {"Websites/a/link.html", 400, "Website-stien er ikke sikker."},
      {"Websites/a/folder.html", 400, "Website-stien er ikke sikker."},
      {"Websites/a/behind.html", 409, "Filen findes uden for indekset."},
      {"Websites/a/changed.html", 409, "Filen er ændret uden for indekset."},
      {"Websites/a/vanished.html", 409, "Filen er ændret uden for indekset."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Writing and removing must give the same answer for each path.
    for (bool del : {false, true}) {
      auto a = del ? remove(c.path) : write(c.path, "new");
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_EQ(a.body, c.text + "\n");
    }
  }
  // Nothing outside the tree, and no file the index does not vouch for, was changed.
  EXPECT_EQ(dir_.Read("outside/secret.html"), "secret");
  EXPECT_FALSE(fs::exists(dir_.Join("outside/new")));
  EXPECT_EQ(disk("Websites/a/behind.html"), "placed behind the index's back");
  EXPECT_EQ(disk("Websites/a/changed.html"), "changed on disk");
  EXPECT_EQ(gen(), before);
}

TEST_F(WebsiteFileTest, TheDiskCeilingCountsBothFiles) {
  // A 1000-byte ceiling, which start() picks up for the new server.
  ceiling_ = 1000;
  start();
  // 1001 bytes exceeds the ceiling, and the refusal comes before any folder is made for the deep
  // path.
  auto over = write("Websites/a/new/deep/x.html", std::string(1001, 'x'));
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.body, "Serverens diskgrænse er nået.\n");
  EXPECT_FALSE(onDisk("Websites/a")) << "no folder for a refused write";
  EXPECT_EQ(write("Websites/a/x.html", std::string(1000, 'x')).status, 204) << "exactly full";
  // The old size is not subtracted: a smaller file does not fit either.
  EXPECT_EQ(write("Websites/a/x.html", "y").status, 507);
  // The refused write kept the old content.
  EXPECT_EQ(disk("Websites/a/x.html"), std::string(1000, 'x'));
}

// A store that refuses on demand.
class RefusingStore : public index::StoreWrapper {
 public:
  using StoreWrapper::StoreWrapper;
  Result<protocol::FileEntry> CommitFile(const Context& ctx, std::string_view path,
                                         std::string_view hash, int64_t size,
                                         std::string_view person, std::string_view base,
                                         bool bundle, Time at) override {
    // Fails with ErrConflict while refuse_changes is set; the gateway answers 409 with its "try
    // again" or "could not be removed" text.
    if (refuse_changes) return Error(index::ErrConflict);
    return StoreWrapper::CommitFile(ctx, path, hash, size, person, base, bundle, at);
  }
  Result<protocol::FileEntry> DeleteFile(const Context& ctx, std::string_view path,
                                         std::string_view base, std::string_view person,
                                         Time at) override {
    if (refuse_changes) return Error(index::ErrConflict);
    return StoreWrapper::DeleteFile(ctx, path, base, person, at);
  }
  Result<protocol::FileEntry> Lookup(const Context& ctx, std::string_view path) override {
    // Failing reads make both the gateway's check and the generation call answer 500.
    if (fail_reads) return Error::New("disk I/O error");
    return StoreWrapper::Lookup(ctx, path);
  }
  Result<int64_t> Generation(const Context& ctx) override {
    if (fail_reads) return Error::New("disk I/O error");
    return StoreWrapper::Generation(ctx);
  }
  // Toggled after start(), so the same server sees each mode in turn.
  bool refuse_changes = false;
  bool fail_reads = false;
};

TEST_F(WebsiteFileTest, ARefusingStoreLeavesTheTreeAsItWas) {
  commit("Websites/a/x.html", "old");
  RefusingStore refusing(store_.get());
  wrapped_ = &refusing;
  start();
  refusing.refuse_changes = true;
  auto fresh = write("Websites/a/ny/mappe/y.html", "new");
  EXPECT_EQ(fresh.status, 409);
  EXPECT_TRUE(fresh.has("Filen kunne ikke gemmes. Prøv igen.")) << fresh.body;
  // Folders made on the way for a refused write are taken away again.
  EXPECT_FALSE(onDisk("Websites/a/ny")) << "the folders made for it went again";
  auto replace = write("Websites/a/x.html", "new");
  EXPECT_EQ(replace.status, 409);
  EXPECT_EQ(disk("Websites/a/x.html"), "old");
  auto del = remove("Websites/a/x.html");
  EXPECT_EQ(del.status, 409);
  EXPECT_TRUE(del.has("Filen kunne ikke fjernes.")) << del.body;
  EXPECT_EQ(disk("Websites/a/x.html"), "old");

  refusing.refuse_changes = false;
  refusing.fail_reads = true;
  auto check = write("Websites/a/x.html", "new");
  EXPECT_EQ(check.status, 500);
  EXPECT_TRUE(check.has("Filen kunne ikke kontrolleres.")) << check.body;
  auto g = generation();
  EXPECT_EQ(g.status, 500);
  EXPECT_TRUE(g.has("Website-kilden kunne ikke kontrolleres.")) << g.body;
  EXPECT_EQ(disk("Websites/a/x.html"), "old");
  // No staged file is left behind by any refused or failed call.
  for (const auto& item : fs::directory_iterator(dir_.Join("data/tmp"))) {
    ADD_FAILURE() << "left in tmp: " << item.path().filename();
  }
  // The wrapper lives on this test's stack, so the server is restarted without it before the test
  // ends.
  wrapped_ = nullptr;
  start();
}

TEST_F(WebsiteFileTest, OnlyTheEditorOnThisMachineMayCall) {
  std::string changed = kToken;
  // Flipping one bit of one character keeps the length, so only the byte comparison can tell the
  // tokens apart.
  changed[7] ^= 1;
  // Empty, one bit changed, one character short and one character long: each must be refused by
  // both internal calls.
  for (const auto& token : {std::string(), changed, kToken.substr(1), kToken + "x"}) {
    SCOPED_TRACE(token);
    auto a = internal({{"path", "Websites/a/x.html"}, {"data", "eA=="}}, token);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "Adgang nægtet.\n");
    EXPECT_EQ(generation(token).status, 403);
  }
  // What came through the reverse proxy on this machine says so.
  for (const char* name : {"X-Forwarded-For", "Forwarded"}) {
    auto a =
        internal({{"path", "Websites/a/y.html"}, {"data", "eA=="}}, kToken, {{name, "1.2.3.4"}});
    EXPECT_EQ(a.status, 403) << name;
    EXPECT_EQ(get("", "/internal/website/generation",
                  {{"X-Kelbrin-Editor-Token", kToken}, {name, "127.0.0.1"}})
                  .status,
              403);
  }
  EXPECT_FALSE(onDisk("Websites/a"));

  // Over IPv6 loopback the peer is not 127.0.0.1.
  auto v6 = http::Server::Listen("[::1]:0", router_->AsHandler());
  ASSERT_TRUE(v6) << v6.error().message();
  std::thread serving([&] { (void)(*v6)->Serve(); });
  http::ClientRequest req{.method = "GET",
                          .url = "http://" + (*v6)->Address() + "/internal/website/generation"};
  req.header.Set("X-Kelbrin-Editor-Token", kToken);
  auto a = http::testing::Fetch(std::move(req));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Adgang nægtet.\n");
  (*v6)->Close();
  // The Close call just above stops Serve, so the thread can be joined.
  serving.join();

  // A token too short, or none at all, turns the calls off.
  for (std::string token_file : {std::string("short-token\n"), std::string()}) {
    // The empty case clears the upstream, so startWebsite returns before reading any token file;
    // the other case writes an 11-character token, below the 32 required.
    if (token_file.empty()) {
      website_upstream_.clear();
      website_token_file_.clear();
    } else {
      dir_.WriteFile("editor-token", token_file);
    }
    // The start-up message on stderr is captured and discarded.
    testing::internal::CaptureStderr();
    start();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(generation("short-token").status, 403);
    // An empty header must fail too, because the stored token stays empty while the editor is off.
    EXPECT_EQ(generation("").status, 403);
  }
}

}  // namespace
}  // namespace kelbrin::panel
