// The dashboard's file browser on a real folder over real HTTP: what is
// listed, what a path may name, and how files are served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "http/router.h"
#include "http/testing.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

namespace fs = std::filesystem;
using Answer = http::testing::Fetched;
using json = nlohmann::json;

// A configured dashboard whose room answers the access query with role_.
class FilesTest : public ::testing::Test {
 protected:
  // Each request to the room reads role_ when it arrives, so a later change to role_ reaches a
  // room built afterwards. The app reads its settings from client.toml in the temp folder, which
  // exists only after configure(). Its last argument is a callable that returns Ok at once.
  void SetUp() override {
    room_ = std::make_unique<http::testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request&) {
          w.WriteHeader(200);
          (void)w.Write(json{{"status", "active"}, {"role", role_}}.dump());
        });
    app_ = std::make_unique<app>(Context::Background(), dir_.Join("client.toml"), nullptr,
                                 [](const Context&, Channel<std::string>*,
                                    const config::Client&) -> Result<void> { return Ok(); });
    router_ = std::make_unique<http::Router>();
    // Only the three file routes are mounted, with no guard or token check in front. The
    // Sec-Fetch-Site refusals and the Cross-Origin-Resource-Policy header checked below must
    // therefore come from the file handlers themselves.
    router_->Handle("GET /api/files", [this](auto& w, auto& r) { app_->filesList(w, r); });
    router_->Handle("GET /api/files/preview",
                    [this](auto& w, auto& r) { app_->filesPreview(w, r); });
    router_->Handle("GET /api/files/download",
                    [this](auto& w, auto& r) { app_->filesDownload(w, r); });
    dashboard_ = std::make_unique<http::testing::TestServer>(router_->AsHandler());
  }
  // Needs SetUp first, because the server line embeds the room's address. The state folder s gets
  // a token file. The shared folder is f, so the browser's root is dir_/f and anything else in
  // dir_ lies outside it.
  void configure() {
    dir_.WriteFile("s/token", "token\n");
    dir_.WriteFile("client.toml", "server = \"http://" + room_->Address() + "\"\nfolder = \"" +
                                      dir_.Join("f") + "\"\nperson = \"Ann\"\ncomputer = \"pc\"\n" +
                                      "state = \"" + dir_.Join("s") + "\"\n");
  }
  // An empty fetch_site sends no Sec-Fetch-Site header at all, which the listing accepts.
  Answer get(const std::string& path, const std::string& fetch_site = "") {
    http::ClientRequest req{.url = dashboard_->URL(path)};
    if (!fetch_site.empty()) req.header.Set("Sec-Fetch-Site", fetch_site);
    return http::testing::Fetch(std::move(req));
  }
  // Gives the entry names in the order the listing returns them. A non-200 answer is recorded as a
  // failure, and its body is still parsed.
  std::vector<std::string> names(const std::string& query) {
    auto a = get("/api/files" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    for (const auto& e : json::parse(a.body, nullptr, false).value("entries", json::array())) {
      out.push_back(e.value("name", ""));
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string role_;
  std::unique_ptr<http::testing::TestServer> room_;
  std::unique_ptr<app> app_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> dashboard_;
};

TEST_F(FilesTest, ListingsAndPaths) {
  // Before configure() there is no client.toml, so the listing answers 409.
  EXPECT_EQ(get("/api/files").status, 409) << "not set up";
  configure();
  // The tree mixes entries that must show with entries that must be hidden. Hidden are the
  // _KELBRIN folder, the Websites and website folders, a symlink to a file outside f, a FIFO and a
  // name that is not valid UTF-8. alpha also holds a _System folder and a symlink to a folder
  // outside.
  dir_.WriteFile("f/b.txt", "b");
  dir_.WriteFile("f/Æble.md", "æ");
  dir_.WriteFile("f/a<b>.png", "not a picture");
  dir_.WriteFile("f/Zeta/z.txt", "z");
  dir_.WriteFile("f/alpha/deep/c.txt", "c");
  dir_.WriteFile("f/_KELBRIN/x.txt", "x");
  dir_.WriteFile("f/alpha/_System/x.txt", "x");
  dir_.WriteFile("f/Websites/site/index.html", "<p>");
  dir_.WriteFile("f/website/old.html", "<p>");
  dir_.WriteFile("outside/secret.txt", "secret");
  fs::create_symlink(dir_.Join("outside"), dir_.Join("f/alpha/link"));
  fs::create_symlink(dir_.Join("outside/secret.txt"), dir_.Join("f/secret.txt"));
  ASSERT_EQ(mkfifo(dir_.Join("f/fifo").c_str(), 0600), 0);
  dir_.WriteFile("f/bad\xFFname.txt", "x");

  // Folders come before files, and alpha comes ahead of Zeta, so ASCII case does not decide the
  // order. Everything listed in the tree above but not here is left out.
  EXPECT_EQ(names(""), (std::vector<std::string>{"alpha", "Zeta", "a<b>.png", "b.txt", "Æble.md"}));
  auto top = json::parse(get("/api/files").body);
  EXPECT_EQ(top["path"], "");
  // Index 2 is the first file, after the two folders. Its size of 13 is the length of "not a
  // picture". Its preview is "image" although the bytes are not a picture, so the listing judges
  // by the name only.
  const auto& first_file = top["entries"][2];
  EXPECT_EQ(first_file["kind"], "file");
  EXPECT_EQ(first_file["path"], "a<b>.png");
  EXPECT_EQ(first_file["size"], 13);
  EXPECT_EQ(first_file["preview"], "image");
  EXPECT_TRUE(first_file.contains("modified"));
  // A folder entry carries no preview key.
  EXPECT_FALSE(top["entries"][0].contains("preview"));
  EXPECT_EQ(names("?path=alpha"), (std::vector<std::string>{"deep"}));
  // Quotes, a backslash, a tab, a control byte and a non-ASCII letter must all come back unchanged
  // through the JSON listing.
  const std::string odd = "say \"hi\" \\ \t\x01 æ.txt";
  dir_.WriteFile("f/odd/" + odd, "o");
  EXPECT_EQ(names("?path=odd"), (std::vector<std::string>{odd})) << "names are escaped";
  // Removed so that the root listing checked after the role change does not include odd.
  fs::remove_all(dir_.Join("f/odd"));
  // An entry's path runs from the shared folder's root, not from the folder being listed.
  EXPECT_EQ(json::parse(get("/api/files?path=alpha/deep").body)["entries"][0]["path"],
            "alpha/deep/c.txt");

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The 400 cases are malformed paths and paths naming the reserved folders in any case. The
  // website folders get 403. A symlinked folder, or a path through it, gets the same 404 as a
  // missing one. A file or a FIFO named as a folder gets the generic not-found body instead of the
  // handler's own message.
  const Case cases[] = {
      {"?path=alpha/", 400, "Ugyldig sti\n"},
      {"?path=a\\b", 400, "Ugyldig sti\n"},
      {"?path=../x", 400, "Ugyldig sti\n"},
      {"?path=/alpha", 400, "Ugyldig sti\n"},
      {"?path=alpha//deep", 400, "Ugyldig sti\n"},
      {"?path=alpha/./deep", 400, "Ugyldig sti\n"},
      {"?path=_kelbrin", 400, "Ugyldig sti\n"},
      {"?path=alpha/_SYSTEM", 400, "Ugyldig sti\n"},
      {"?path=.Kelbrin/x", 400, "Ugyldig sti\n"},
      {"?path=Websites", 403, "Ingen adgang til websitefiler\n"},
      {"?path=WEBSITES/site", 403, "Ingen adgang til websitefiler\n"},
      {"?path=website", 403, "Ingen adgang til websitefiler\n"},
      {"?path=alpha/link", 404, "Filen findes ikke\n"},
      {"?path=alpha/link/secret.txt", 404, "Filen findes ikke\n"},
      {"?path=nope", 404, "Filen findes ikke\n"},
      {"?path=b.txt", 404, "404 page not found\n"},
      {"?path=fifo", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = get("/api/files" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
  // Only same-origin requests, or requests with no Sec-Fetch-Site header, may list files.
  for (const char* site : {"cross-site", "same-site"}) {
    auto a = get("/api/files", site);
    EXPECT_EQ(a.status, 403) << site;
    EXPECT_EQ(a.body, "Forbidden\n");
  }
  EXPECT_EQ(get("/api/files", "same-origin").status, 200);
  // "none" is accepted as well, and the answer is marked same-origin for cross-origin reads.
  EXPECT_EQ(get("/api/files", "none").header.Get("Cross-Origin-Resource-Policy"), "same-origin");

  // With the website role (asked of a fresh dashboard: the answer is kept
  // for a few seconds) the website folder shows; the legacy one never.
  role_ = "website";
  // The old dashboard goes first, because its handlers call through the app and router that SetUp
  // replaces. SetUp also starts a new room at a new address, so configure() must rewrite
  // client.toml. The files in dir_ stay.
  dashboard_.reset();
  SetUp();
  configure();
  // Websites now shows, sorted between alpha and Zeta like any other folder.
  EXPECT_EQ(names(""), (std::vector<std::string>{"alpha", "Websites", "Zeta", "a<b>.png", "b.txt",
                                                 "Æble.md"}));
  EXPECT_EQ(names("?path=Websites"), (std::vector<std::string>{"site"}));
  EXPECT_EQ(get("/api/files?path=website").status, 403);
}

TEST_F(FilesTest, PreviewsAndDownloads) {
  configure();
  // The explicit length keeps the embedded zero bytes, which a plain C-string constructor would
  // cut off.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 25);
  dir_.WriteFile("f/side.html", "<script>alert(1)</script>");
  dir_.WriteFile("f/Foto.JPEG", png);
  dir_.WriteFile("f/tekst.png", "just text");
  dir_.WriteFile("f/billede.svg", "<svg/>");
  // stor.txt is one byte over 1 << 20 (1048577 bytes) and lige.txt is exactly 1048576 bytes.
  // Together they show that the preview limit lets a file of exactly 1 MiB through.
  dir_.WriteFile("f/stor.txt", std::string((1 << 20) + 1, 's'));
  dir_.WriteFile("f/lige.txt", std::string(1 << 20, 'l'));
  dir_.WriteFile("f/Tilbud \"2027\" æ.zip", "zip");
  // The FIFO gets a text-like name and the symlink points at a previewable file. Both must still
  // be refused by what they are, not by their names.
  ASSERT_EQ(mkfifo(dir_.Join("f/pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(dir_.Join("f/side.html"), dir_.Join("f/link.txt"));

  // HTML is sent back as plain text, so the browser shows the script tag and never runs it.
  auto html = get("/api/files/preview?path=side.html");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(html.body, "<script>alert(1)</script>");
  auto image = get("/api/files/preview?path=Foto.JPEG");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header.Get("Content-Type"), "image/png") << "by content, not by name";
  EXPECT_EQ(image.body, png);
  EXPECT_TRUE(image.header.Has("Last-Modified"));
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // tekst.png is refused because its bytes are not an image, even though the listing would offer
  // it as one. An empty path is 400 here, while for the listing it means the root.
  const Case cases[] = {
      {"tekst.png", 415, "Ugyldigt billede\n"},
      {"billede.svg", 415, "Ingen forhåndsvisning\n"},
      {"Tilbud \"2027\" æ.zip", 415, "Ingen forhåndsvisning\n"},
      {"stor.txt", 413, "Filen er for stor til forhåndsvisning\n"},
      {"pipe.txt", 404, "404 page not found\n"},
      {"link.txt", 404, "Filen findes ikke\n"},
      {"", 400, "Ugyldig sti\n"},
  };
  for (const auto& c : cases) {
    auto a = get("/api/files/preview?path=" + http::QueryEscape(c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  EXPECT_EQ(get("/api/files/preview?path=lige.txt").body.size(), size_t{1} << 20);

  // The download honours byte ranges. bytes=2-5 is inclusive, so it covers four bytes.
  http::ClientRequest ranged{.url = dashboard_->URL("/api/files/download?path=lige.txt")};
  ranged.header.Set("Range", "bytes=2-5");
  auto part = http::testing::Fetch(std::move(ranged));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "llll");
  auto zip = get("/api/files/download?path=" + http::QueryEscape("Tilbud \"2027\" æ.zip"));
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body, "zip");
  EXPECT_EQ(zip.header.Get("Content-Type"), "application/octet-stream");
  // The plain filename keeps ASCII, escapes the quotes and turns each of æ's two UTF-8 bytes into
  // an underscore. filename* carries the full name percent-encoded as UTF-8, with space as %20,
  // quote as %22 and æ as %C3%A6.
  EXPECT_EQ(zip.header.Get("Content-Disposition"),
            "attachment; filename=\"Tilbud \\\"2027\\\" __.zip\"; "
            "filename*=UTF-8''Tilbud%20%222027%22%20%C3%A6.zip");
  EXPECT_EQ(get("/api/files/download?path=pipe.txt").status, 404);
}

}  // namespace
}  // namespace kelbrin::desktop
