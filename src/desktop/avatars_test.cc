// Pictures and presence records of the dashboard on a real folder over
// real HTTP: what is stored, what is refused, and what the list shows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop/app.h"
#include "http/router.h"
#include "http/testing.h"
#include "identity/identity.h"
#include "protocol/hash.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::desktop {
namespace {

namespace fs = std::filesystem;
using Answer = http::testing::Fetched;
using json = nlohmann::json;

// Drives the four avatar handlers through a router and a test HTTP server, with the config, token
// and shared folder as real files in a temporary directory and time from a fixed clock. Each test
// writes the config with configure and then the token, calls the routes and inspects the answers,
// the JSON list and the files left in _kelbrin/avatars. The first test follows one computer from
// an unconfigured state through presence reports, refused and accepted pictures, and a picture
// swapped for a link. The second writes records directly, as synchronisation would, to check which
// ones the list keeps, their open flags, their order and the cap.
constexpr char kToken[] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

using testutil::FixedClock;

// A JPEG of the given size, one colour.
std::string jpeg(uint32_t w, uint32_t h) {
  // Four bytes per pixel for w x h pixels, every byte the same value.
  identity::Pixels p{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 200)};
  return *identity::EncodeJPEG(std::move(p));
}

class AvatarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app reads client.toml from the temporary directory and takes its time from clock_; the
    // callback argument just succeeds.
    app_ = std::make_unique<app>(
        Context::Background(), dir_.Join("client.toml"), nullptr,
        [](const Context&, Channel<std::string>*, const config::Client&) -> Result<void> {
          return Ok();
        },
        std::nullopt, &clock_);
    // Each route calls the handler under test; GET and POST of /api/avatar share one handler,
    // which branches on the method.
    router_.Handle("GET /api/avatar", [this](auto& w, auto& r) { app_->avatar(w, r); });
    router_.Handle("POST /api/avatar", [this](auto& w, auto& r) { app_->avatar(w, r); });
    router_.Handle("POST /api/dashboard-presence",
                   [this](auto& w, auto& r) { app_->dashboardPresence(w, r); });
    router_.Handle("GET /api/computers", [this](auto& w, auto& r) { app_->computers(w, r); });
    dashboard_ = std::make_unique<http::testing::TestServer>(router_.AsHandler());
  }
  void configure() {
    // The folder f and the state directory s sit in the temporary directory; the person keeps its
    // angle brackets so the list can be checked to carry it verbatim.
    dir_.WriteFile("client.toml", "server = \"https://room.example\"\nfolder = \"" +
                                      dir_.Join("f") + "\"\nperson = \"Ann <A>\"\n" +
                                      "computer = \"Laptop\"\nstate = \"" + dir_.Join("s") +
                                      "\"\n");
    // Only the top folder is made; _kelbrin/avatars is left for the handlers to create.
    fs::create_directories(dir_.Join("f"));
  }
  Answer call(const std::string& method, const std::string& path, std::string body = "") {
    http::ClientRequest req{.method = method, .url = dashboard_->URL(path)};
    // Only POST carries a body, so an empty string is sent as an empty POST.
    if (method == "POST") http::SetBody(req, std::move(body));
    return http::testing::Fetch(std::move(req));
  }
  // Mirrors avatarID: the hash of the token, first 32 characters. The two tests write the token
  // with and without a newline, and both must give this ID because avatarID trims it.
  std::string ownID() { return protocol::HashBytes(kToken).substr(0, 32); }
  std::string avatars() { return dir_.Join("f/_kelbrin/avatars"); }
  json list() {
    auto a = call("GET", "/api/computers");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json; charset=utf-8");
    // Parsed with exceptions off, so a malformed body becomes a discarded value that fails the
    // comparisons instead of throwing.
    return json::parse(a.body, nullptr, false);
  }

  testutil::TempDir dir_;
  FixedClock clock_;
  std::unique_ptr<app> app_;
  http::Router router_;
  std::unique_ptr<http::testing::TestServer> dashboard_;
};

TEST_F(AvatarsTest, PicturesAndPresence) {
  for (auto [method, path] : {std::pair{"GET", "/api/avatar"},
                              {"POST", "/api/dashboard-presence"},
                              {"GET", "/api/computers"}}) {
    // Before configure, each route answers with the setup error; PlainError adds the trailing
    // newline.
    EXPECT_EQ(call(method, path).body, "Sæt Kelbrin op først.\n") << path;
  }
  configure();
  // Configured, but there is no token file yet.
  EXPECT_EQ(call("GET", "/api/avatar").body, "Computerens adgang er ikke klar endnu.\n");
  dir_.WriteFile("s/token", std::string(kToken) + "\n");
  // GET never creates the shared directories, so with none yet the picture is missing and the list
  // is empty.
  EXPECT_EQ(call("GET", "/api/avatar").status, 404) << "no folder yet";
  EXPECT_EQ(list(), json::array());

  // Refused bodies: empty, not JSON, open as a number, no open at all, an array, and a valid
  // object padded past the 256-byte body limit.
  const std::vector<std::string> bad_bodies = {
      "",   "open",   "{\"open\":1}",
      "{}", "[true]", "{\"open\":true,\"pad\":\"" + std::string(256, 'p') + "\"}"};
  for (const std::string& bad : bad_bodies) {
    auto a = call("POST", "/api/dashboard-presence", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "Ugyldig status.\n");
  }
  // Validation precedes avatarDir, so none of the refused reports created the directories.
  EXPECT_FALSE(fs::exists(avatars()));
  EXPECT_EQ(call("POST", "/api/dashboard-presence", "{\"open\":true}").status, 204);
  auto listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], ownID());
  EXPECT_EQ(listed[0]["person"], "Ann <A>");
  EXPECT_EQ(listed[0]["computer"], "Laptop");
  EXPECT_EQ(listed[0]["avatar"], false);
  EXPECT_FALSE(listed[0].contains("avatar_time"));
  // The report was taken at the fixed clock's starting second, which is what dashboard_at shows,
  // in whole seconds.
  EXPECT_EQ(listed[0]["dashboard_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(listed[0]["open"], true);

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // 2000 x 1000 is refused on its header alone.
  const std::string big_header = jpeg(2000, 1000);
  // A GIF header is not one the reader accepts, 1025 pixels is one over the side limit, 700 bytes
  // of a 400 x 400 JPEG pass the header check but fail decoding, and one byte over 3 << 20 is
  // refused with 413 before any image check.
  const Case refused[] = {
      {"not an image", 400, "Vælg et JPEG- eller PNG-billede.\n"},
      {"GIF89a\x01\x00\x01\x00", 400, "Vælg et JPEG- eller PNG-billede.\n"},
      {big_header, 400, "Billedet skal være højst 1024 x 1024 pixels.\n"},
      {jpeg(1025, 10), 400, "Billedet skal være højst 1024 x 1024 pixels.\n"},
      {jpeg(400, 400).substr(0, 700), 400, "Billedet kunne ikke læses.\n"},
      {std::string((3 << 20) + 1, 'x'), 413, "Billedet må højst fylde 3 MB.\n"},
  };
  for (const auto& c : refused) {
    auto a = call("POST", "/api/avatar", c.body);
    EXPECT_EQ(a.status, c.status) << c.text;
    EXPECT_EQ(a.body, c.text);
  }
  // No refused upload left a picture.
  EXPECT_FALSE(fs::exists(avatars() + "/" + ownID() + ".jpg"));

  // A PNG becomes a JPEG of its own size; the record keeps its time and
  // open flag.
  clock_.Set(1'800'000'500);
  // CropPNG turns the 300 x 300 JPEG into a PNG; the stored JPEG has width 256, the PNG's own
  // width.
  const std::string png = *identity::CropPNG(jpeg(300, 300));
  ASSERT_EQ(call("POST", "/api/avatar", png).status, 204);
  auto picture = call("GET", "/api/avatar");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.header.Get("Content-Type"), "image/jpeg");
  auto header = identity::ReadImageHeader(picture.body);
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->png);
  EXPECT_EQ(header->width, 256u);
  // The own id given explicitly serves the same bytes.
  EXPECT_EQ(call("GET", "/api/avatar?id=" + ownID()).body, picture.body);
  // An upper-case id, a 31-digit id and a well-formed id with no picture all answer 404.
  for (std::string id : {std::string(32, 'A'), ownID().substr(1), std::string(32, 'b')}) {
    EXPECT_EQ(call("GET", "/api/avatar?id=" + id).status, 404) << id;
  }
  listed = list();
  EXPECT_EQ(listed[0]["avatar"], true);
  EXPECT_GT(listed[0]["avatar_time"].get<int64_t>(), 0);
  // The picture upload kept the record's report time.
  EXPECT_EQ(listed[0]["dashboard_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(listed[0]["open"], false) << "500 seconds after the report";
  // Successful writes leave no staged file behind.
  for (const auto& e : fs::directory_iterator(avatars())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelbrin-stage-"));
  }

  // A picture swapped for a link is not served.
  fs::remove(avatars() + "/" + ownID() + ".jpg");
  dir_.WriteFile("secret.jpg", picture.body);
  fs::create_symlink(dir_.Join("secret.jpg"), avatars() + "/" + ownID() + ".jpg");
  EXPECT_EQ(call("GET", "/api/avatar").status, 404);
  EXPECT_EQ(list()[0]["avatar"], false);
}

TEST_F(AvatarsTest, TheListReadsWhatSynchronisationBrought) {
  configure();
  // The token is written without a newline, which must give the same ownID.
  dir_.WriteFile("s/token", kToken);
  fs::create_directories(avatars());
  auto record = [&](const std::string& id, const json& j) {
    dir_.WriteFile("f/_kelbrin/avatars/" + id + ".json", j.dump());
  };
  // Pads the number with 'c' to 32 characters: id(1) is 31 'c' then '1', id(10) is 30 'c' then
  // '10', all valid picture ids.
  auto id = [](int n) {
    std::string s = std::to_string(n);
    return std::string(32 - s.size(), 'c') + s;
  };
  const int64_t now = 1'800'000'000;
  // A report sec seconds before the listing's second; negative values lie ahead of it.
  auto at = [&](int64_t sec) { return *FormatRFC3339Nano(Time::FromUnix(now - sec)); };
  // 89 seconds old is open; 90 is closed because the age must stay below 90; 30 ahead is open and
  // 31 ahead is closed.
  record(
      id(1),
      {{"computer", "Åben"}, {"person", "A"}, {"dashboard_at", at(89)}, {"dashboard_open", true}});
  record(id(2), {{"computer", "Lukket"},
                 {"person", "B"},
                 {"dashboard_at", at(90)},
                 {"dashboard_open", true}});
  record(id(3), {{"computer", "Fremtid"}, {"dashboard_at", at(-30)}, {"dashboard_open", true}});
  record(id(4),
         {{"computer", "For langt frem"}, {"dashboard_at", at(-31)}, {"dashboard_open", true}});
  // No computer name, so it is skipped.
  record(id(5), {{"person", "Uden computer"}});
  // The pad pushes the file past 4096 bytes, so it reads as empty and is skipped.
  dir_.WriteFile("f/_kelbrin/avatars/" + id(6) + ".json",
                 json{{"computer", "Stor"}, {"pad", std::string(4096, 'p')}}.dump());
  // A link to a record outside the folder is skipped by its entry type.
  dir_.WriteFile("elsewhere.json", json{{"computer", "Link"}}.dump());
  fs::create_symlink(dir_.Join("elsewhere.json"), avatars() + "/" + id(7) + ".json");
  // An upper-case stem fails pictureID.
  record("CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC8", {{"computer", "Store bogstaver"}});
  // A directory named like a record is skipped.
  fs::create_directories(avatars() + "/" + id(9) + ".json");
  // No time, so it is listed as closed and without dashboard_at.
  record(id(10), {{"computer", "Uden tid"}});
  auto listed = list();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& item : listed) got.emplace_back(item["computer"], item["open"]);
  // By file name: "…c10" sorts before "…cc1".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"Uden tid", false},
                                                            {"Åben", true},
                                                            {"Lukket", false},
                                                            {"Fremtid", true},
                                                            {"For langt frem", false}}));
  EXPECT_FALSE(listed[0].contains("dashboard_at"));

  // Adds 150 records. Ids 100 to 249 are 29 'c' followed by three digits, and '1' and '2' sort
  // before 'c', so these come first by name; the first 100 are pc100 to pc199, and the cap stops
  // there.
  for (int n = 100; n < 250; ++n) record(id(n), {{"computer", "pc" + std::to_string(n)}});
  listed = list();
  ASSERT_EQ(listed.size(), 100u) << "the first 100 records by name";
  EXPECT_EQ(listed[99]["computer"], "pc199");
}

}  // namespace
}  // namespace kelbrin::desktop
