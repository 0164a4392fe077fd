// Computer pictures in the panel: which picture files count, how they are
// served, and how the administrator replaces one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/base64.h"
#include "identity/identity.h"
#include "panel/panel_fixture.h"
#include "protocol/hash.h"
#include "testutil/killing_env.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

constexpr RGB kRed{220, 20, 30}, kBlue{20, 40, 200}, kGreen{30, 180, 60};

// Builds a flat grey JPEG: every RGBA byte is 90, so jpeg(40, 30) encodes a 4800-byte pixel
// buffer. Writing size_t{w} first makes the product w * h * 4 in size_t rather than uint32_t. The
// encoder's result is dereferenced without a check.
std::string jpeg(uint32_t w, uint32_t h) {
  return *identity::EncodeJPEG(identity::Pixels{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 90)});
}

// True when every pixel of the picture is within a few steps of c.
bool allOf(std::string_view picture, RGB c) {
  // A picture that does not decode fails at once. A decoded picture with no pixels passes, because
  // the loop never runs.
  auto px = identity::DecodeImage(picture);
  if (!px) return false;
  // Steps over RGBA quadruples and compares only red, green and blue. Alpha at i + 3 is ignored.
  for (size_t i = 0; i < px->rgba.size(); i += 4) {
    // The tolerance of 12 per channel absorbs JPEG loss. kRed and kBlue differ by far more than 12
    // in red and blue, so any column of a blue side that leaked into the crop fails the check.
    if (std::abs(px->rgba[i] - c.r) > 12 || std::abs(px->rgba[i + 1] - c.g) > 12 ||
        std::abs(px->rgba[i + 2] - c.b) > 12) {
      return false;
    }
  }
  return true;
}

// Live index entries and regular files of the shared tree, by path.
std::map<std::string, std::string> indexTree(index::Store& store) {
  std::map<std::string, std::string> out;
  // Listing from generation 0 returns every entry ever recorded. Deleted ones are dropped below,
  // leaving path → SHA-256 of what the index says is live.
  auto entries = store.ListSince(Context::Background(), 0);
  for (const auto& e : *entries) {
    if (!e.Deleted) out[e.Path] = e.SHA256;
  }
  return out;
}
// Same shape as indexTree, with relative path → hash of the bytes on disk, so a test can compare
// the index against the tree with one EXPECT_EQ.
std::map<std::string, std::string> diskTree(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing root yields an empty map, which then equals an empty index.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      // Keys are relative to root, so "data/files/_kelbrin/avatars/<id>.jpg" becomes
      // "_kelbrin/avatars/<id>.jpg", the same form the index uses.
      out[fs::relative(e.path(), root).string()] =
          protocol::HashBytes(testutil::ReadFile(e.path().string()));
    }
  }
  return out;
}

class AvatarTest : public PanelTest {
 protected:
  // The edit page lives under "/admin/computers", while the picture itself is served under
  // "/admin/machines" (see the url built in the tests).
  static std::string editPath(const std::string& id) {
    return "/admin/computers/" + id + "/avatar/edit";
  }
  // Absolute location of a saved picture inside the shared tree under the fixture's temporary
  // directory.
  std::string pictureFile(const std::string& picture_id) {
    return dir_.Join("data/files/_kelbrin/avatars/" + picture_id + ".jpg");
  }
};

TEST_F(AvatarTest, ValidPicturesAreShownAndServed) {
  const std::string id = enrol(std::string(64, 'a'), "website");
  const std::string picture_id = machine(id).AvatarID;
  // The picture id must be 32 characters, the length saveAvatar demands.
  ASSERT_EQ(picture_id.size(), 32u);
  const std::string dir = dir_.Join("data/files/_kelbrin/avatars");
  const std::string file = dir + "/" + picture_id + ".jpg";
  const std::string c = login();
  const std::string url = "/admin/machines/" + id + "/avatar";

  EXPECT_EQ(get(c, url).status, 404) << "no picture yet";
  const std::string good = jpeg(40, 30);
  // The file is written straight to disk with no index commit, so serving and listing depend on
  // the file alone.
  dir_.WriteFile("data/files/_kelbrin/avatars/" + picture_id + ".jpg", good);
  auto list = get(c, "/admin/computers");
  EXPECT_TRUE(list.has("<img class=\"avatar\" src=\"" + url + "\"")) << list.body;
  auto served = get(c, url);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, good);
  EXPECT_EQ(served.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(served.header.Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(served.header.Get("X-Content-Type-Options"), "nosniff");

  struct Case {
    const char* label;
    std::string bytes;
  };
  // Each case breaks one of avatarFile's rules: empty breaks the 1-byte minimum, PNG is not JPEG,
  // 1025 pixels exceeds the 1024 side, and appending 1<<20 zero bytes (1,048,576) pushes a valid
  // JPEG past 1 MiB. "hello" does not decode.
  const Case invalid[] = {
      {"empty", ""},
      {"a PNG", *identity::CropPNG(good)},
      {"too wide", jpeg(1025, 10)},
      {"over 1 MiB", good + std::string(1 << 20, '\0')},
      {"not an image", "hello"},
  };
  for (const auto& k : invalid) {
    dir_.WriteFile("data/files/_kelbrin/avatars/" + picture_id + ".jpg", k.bytes);
    EXPECT_EQ(get(c, url).status, 404) << k.label;
    // Besides the 404, the computer list must stop linking to the picture, so listing and serving
    // apply the same test.
    EXPECT_FALSE(get(c, "/admin/computers").has(url)) << k.label;
  }
  fs::remove(file);
  dir_.WriteFile("elsewhere.jpg", good);
  // A link named like the picture, pointing at a valid JPEG, must still give 404, since the file
  // is opened without following a link.
  fs::create_symlink(dir_.Join("elsewhere.jpg"), file);
  EXPECT_EQ(get(c, url).status, 404) << "a link";
  fs::remove(file);
  // Moves the avatars folder aside and replaces it with a link to it. The picture file is then
  // valid, but it is reached through a linked folder.
  fs::rename(dir, dir_.Join("data/files/_kelbrin/real"));
  dir_.WriteFile("data/files/_kelbrin/real/" + picture_id + ".jpg", good);
  fs::create_directory_symlink(dir_.Join("data/files/_kelbrin/real"), dir);
  EXPECT_EQ(get(c, url).status, 404) << "a linked folder";

  EXPECT_EQ(get(c, "/admin/machines/nope/avatar").status, 404);
  // An empty cookie means no session, answered with a 303 redirect rather than the picture.
  EXPECT_EQ(get("", url).status, 303) << "a session is needed";
}

TEST_F(AvatarTest, SavedPictureIsTheCentredSquareCommittedByTheAdministrator) {
  const std::string id = enrol(std::string(64, 'b'), "sync");
  const std::string picture_id = machine(id).AvatarID;
  const std::string c = login();
  const std::string token = csrf(c);
  const std::string edit = editPath(id);
  const std::string path = "_kelbrin/avatars/" + picture_id + ".jpg";

  auto page = get(c, edit);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("<title>Skift billede - ")) << page.body;
  EXPECT_TRUE(page.has("<script src=\"/admin/crop.js\" defer></script>"));
  EXPECT_TRUE(page.has("Anna - Laptop"));
  EXPECT_TRUE(page.has("href=\"/admin/computers\" aria-current=\"page\"")) << page.body;
  EXPECT_FALSE(page.has("Billedet er gemt."));
  EXPECT_FALSE(page.has("/admin/machines/" + id + "/avatar")) << "no picture yet";

  // A 3000 x 2000 picture whose middle 2000 x 2000 square is red.
  const std::string wide =
      png(3000, 2000, [](uint32_t x, uint32_t) { return x < 500 || x >= 2500 ? kBlue : kRed; });
  // An empty "cropped" field counts as not sent, so the uploaded file is used. Its centred square
  // spans x = 500 to 2499 of 3000 and is all red.
  auto saved = postForm(c, edit, {{"csrf", token}, {"cropped", ""}, {"image", wide, "wide.png"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  // A successful save redirects back to the edit page with "?saved=1", which shows the
  // confirmation.
  EXPECT_EQ(saved.header.Get("Location"), edit + "?saved=1");
  page = get(c, edit + "?saved=1");
  EXPECT_TRUE(page.has("Billedet er gemt.")) << page.body;
  EXPECT_TRUE(page.has("<img class=\"picture\" src=\"/admin/machines/" + id + "/avatar\""));

  std::string file = testutil::ReadFile(pictureFile(picture_id));
  auto header = identity::ReadImageHeader(file);
  ASSERT_TRUE(header);
  // The stored picture is JPEG even though a PNG was uploaded, scaled to 256 × 256.
  EXPECT_FALSE(header->png);
  EXPECT_EQ(header->width, 256u);
  EXPECT_EQ(header->height, 256u);
  EXPECT_TRUE(allOf(file, kRed)) << "the centred square, and nothing of the sides";
  auto first = store_->Lookup(Context::Background(), path);
  ASSERT_TRUE(first);
  // The commit is recorded as made by "Administrator", with hash and size equal to the bytes on
  // disk.
  EXPECT_EQ(first->By, "Administrator");
  EXPECT_EQ(first->SHA256, protocol::HashBytes(file));
  EXPECT_EQ(first->Size, static_cast<int64_t>(file.size()));
  EXPECT_EQ(get(c, "/admin/machines/" + id + "/avatar").body, file);

  // The crop tool's square is preferred to the file sent beside it, and
  // replaces the committed picture.
  const std::string square = png(256, 256, [](uint32_t, uint32_t) { return kGreen; });
  // Both fields are sent. The stored picture turns green, proving "cropped" wins over "image".
  saved = postForm(c, edit,
                   {{"csrf", token},
                    {"cropped", "data:image/png;base64," + Base64Encode(square)},
                    {"image", wide, "wide.png"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  file = testutil::ReadFile(pictureFile(picture_id));
  EXPECT_TRUE(allOf(file, kGreen));
  auto second = store_->Lookup(Context::Background(), path);
  // A replacement is a new change of the room, so its generation rises above the first commit's.
  EXPECT_GT(second->Generation, first->Generation);
  EXPECT_EQ(second->By, "Administrator");
  // Index and disk match exactly, so no side or temporary file is left in the shared tree.
  EXPECT_EQ(indexTree(*store_), diskTree(dir_.Join("data/files")));

  auto script = get(c, "/admin/crop.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(script.has("setPointerCapture"));
  // The crop script and the edit page both require a session and redirect without one.
  EXPECT_EQ(get("", "/admin/crop.js").status, 303) << "a session is needed";
  EXPECT_EQ(get("", edit).status, 303);
}

TEST_F(AvatarTest, RefusedSavesChangeNothing) {
  const std::string id = enrol(std::string(64, 'c'), "sync");
  const std::string picture_id = machine(id).AvatarID;
  const std::string c = login();
  const std::string token = csrf(c);
  const std::string good = jpeg(300, 200);
  // A GIF signature followed by zero bytes: a recognisable header of a refused format.
  const std::string gif = "GIF89a" + std::string(40, '\0');
  // 4097 pixels wide is one over the 4096 limit named in kPicture.
  const std::string big = *identity::EncodeJPEG(
      identity::Pixels{4097, 16, std::vector<uint8_t>(size_t{4097} * 16 * 4, 90)});
  const std::string prefix = "data:image/png;base64,";
  // A square PNG made from good, sent at the end to show that the refusals came from the cases,
  // not from the session or token.
  const std::string square = *identity::CropPNG(good);
  // 3 << 20 bytes encode to 4,194,304 Base64 characters; with the 22-character prefix the string
  // is 4,194,326 long. The resize then truncates it to 4,194,305, exactly one byte over 4 MiB.
  std::string too_long = prefix + Base64Encode(std::string(3 << 20, 'x'));
  too_long.resize((4 << 20) + 1, 'A');

  constexpr char kForm[] = "Formularen kunne ikke læses. Indlæs siden igen.";
  constexpr char kChoose[] = "Vælg et JPEG- eller PNG-billede på højst 3 MB.";
  constexpr char kPicture[] = "Billedet skal være højst 4096 x 4096 pixels.";
  struct Case {
    const char* label;
    std::string machine;
    std::vector<Part> parts;
    int status;
    const char* text;  // on the edit page; nullptr for "404 page not found"
  };
  // Refusals fall into groups: an unreadable or unauthorised form (400, kForm), an unknown
  // computer (plain 404), no usable upload (400, kChoose), and content that is not an acceptable
  // picture (400, kPicture).
  const Case cases[] = {
      {"no csrf", id, {{"image", good, "a.jpg"}}, 400, kForm},
      {"wrong csrf", id, {{"csrf", std::string(32, '0')}, {"image", good, "a.jpg"}}, 400, kForm},
      {"body over 8 MiB",
       id,
       {{"csrf", token}, {"image", std::string((8 << 20) + 1, 'x'), "a.jpg"}},
       400,
       kForm},
      {"unknown computer", "nope", {{"csrf", token}, {"image", good, "a.jpg"}}, 404, nullptr},
      {"no image", id, {{"csrf", token}, {"cropped", ""}}, 400, kChoose},
      {"empty file field", id, {{"csrf", token}, {"image", "", ""}}, 400, kChoose},
      {"file over 3 MiB",
       id,
       {{"csrf", token}, {"image", good + std::string(3 << 20, 'x'), "a.jpg"}},
       400,
       kChoose},
      {"cropped over 4 MiB", id, {{"csrf", token}, {"cropped", too_long}}, 400, kChoose},
      {"cropped not Base64", id, {{"csrf", token}, {"cropped", prefix + "iVBOR*w0"}}, 400, kChoose},
      {"cropped as JPEG",
       id,
       {{"csrf", token}, {"cropped", "data:image/jpeg;base64," + Base64Encode(good)}},
       400,
       kChoose},
      {"not an image", id, {{"csrf", token}, {"image", "hello", "a.jpg"}}, 400, kPicture},
      {"GIF", id, {{"csrf", token}, {"image", gif, "a.gif"}}, 400, kPicture},
      {"truncated JPEG",
       id,
       {{"csrf", token}, {"image", good.substr(0, good.size() / 2), "a.jpg"}},
       400,
       kPicture},
      {"4097 pixels wide", id, {{"csrf", token}, {"image", big, "a.jpg"}}, 400, kPicture},
      {"cropped not an image",
       id,
       {{"csrf", token}, {"cropped", prefix + Base64Encode("hello")}},
       400,
       kPicture},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The path uses k.machine, so the "nope" case posts to a computer that does not exist.
    auto a = postForm(c, editPath(k.machine), k.parts);
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.text != nullptr) {
      EXPECT_TRUE(a.has(k.text)) << a.body;
      EXPECT_TRUE(a.has("<h1>Skift billede</h1>"));
    } else {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
    // After every refusal, both the tree and the index must still hold no picture, so a refused
    // save changes nothing.
    EXPECT_FALSE(fs::exists(pictureFile(picture_id)));
    EXPECT_TRUE(indexTree(*store_).empty());
  }
  // The square itself is fine.
  EXPECT_EQ(postForm(c, editPath(id), {{"csrf", token}, {"cropped", prefix + Base64Encode(square)}})
                .status,
            303);
}

TEST_F(AvatarTest, AComputerWithoutPictureIDIsShownButGetsNoPicture) {
  const std::string id = enrol(std::string(64, 'd'), "sync");
  // A token hash of another length gives no picture id.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Join("data/index.db").c_str(), &db), SQLITE_OK);
  // A one-byte token hash, so no picture id can be derived for this computer.
  const std::string sql = "UPDATE machines SET token_hash = x'00' WHERE id = '" + id + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(machine(id).AvatarID, "");
  const std::string c = login();
  // The edit page still opens for such a computer, but a save is refused with 409 and nothing is
  // committed.
  EXPECT_EQ(get(c, editPath(id)).status, 200);
  auto a = postForm(c, editPath(id), {{"csrf", csrf(c)}, {"image", jpeg(64, 64), "a.jpg"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_TRUE(a.has("Billedet kunne ikke gemmes. Prøv igen.")) << a.body;
  EXPECT_TRUE(indexTree(*store_).empty());

  server::Deps deps{.Store = store_.get(), .Config = config::Server{.Data = dir_.Join("data")}};
  // Bad ids: empty, 31 and 33 characters, upper-case hex, and a traversal string of exactly 32
  // characters (13 + 19). Length alone does not pass the check.
  for (const std::string& bad : {std::string(), std::string(31, 'a'), std::string(33, 'a'),
                                 std::string(32, 'A'), "../../../../x" + std::string(19, 'a')}) {
    auto saved = saveAvatar(Context::Background(), deps, bad, jpeg(8, 8));
    ASSERT_FALSE(saved) << bad;
    EXPECT_EQ(saved.error().message(), "invalid avatar ID");
  }
}

TEST_F(AvatarTest, TheDiskCeilingCountsTheNewPictureInPlaceOfTheOld) {
  const std::string id = enrol(std::string(64, 'e'), "sync");
  const std::string picture_id = machine(id).AvatarID;
  const std::string path = "_kelbrin/avatars/" + picture_id + ".jpg";
  std::string c = login();
  ASSERT_EQ(postForm(c, editPath(id), {{"csrf", csrf(c)}, {"image", jpeg(64, 64), "a.jpg"}}).status,
            303);
  const int64_t old_size = store_->Lookup(Context::Background(), path)->Size;
  // Colours vary per pixel so the JPEG compresses poorly and comes out larger than the 64 × 64
  // grey one. The assertion below checks that.
  const std::string next = png(400, 400, [](uint32_t x, uint32_t y) {
    return RGB{uint8_t(x), uint8_t(y), uint8_t(x ^ y)};
  });
  // CropJPEG's output size is taken as the size the save will store for this upload.
  const int64_t new_size = static_cast<int64_t>(identity::CropJPEG(next)->size());
  ASSERT_GT(new_size, old_size);
  const int64_t used = *store_->DiskUsage(Context::Background());

  // Room -1 runs first, so the old picture is still in place when room 0 runs. The reverse order
  // would measure the second save from the new size.
  for (int64_t room : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(room);
    // Ceiling is exactly the usage after swapping old for new, plus room. For example, with used
    // 10,000, old 2,000 and new 5,000, room 0 gives 13,000, which fits, and room -1 gives 12,999,
    // which is refused with 409.
    ceiling_ = used + new_size - old_size + room;
    // start() restarts the server with the new ceiling, so a fresh login is needed.
    start();
    c = login();
    auto a = postForm(c, editPath(id), {{"csrf", csrf(c)}, {"image", next, "b.png"}});
    EXPECT_EQ(a.status, room < 0 ? 409 : 303) << a.body;
    // On refusal the entry keeps the old size; on success it takes the new one.
    EXPECT_EQ(store_->Lookup(Context::Background(), path)->Size, room < 0 ? old_size : new_size);
  }
}

// Pictures saved where a stop cut short a save that moved the picture
// aside to "<id>.jpg.old": the side file is settled by the index first.
TEST_F(AvatarTest, ASideFileLeftByAStopIsSettledBeforeTheSave) {
  const std::string id = enrol(std::string(64, 'f'), "sync");
  const std::string picture_id = machine(id).AvatarID;
  const std::string path = "_kelbrin/avatars/" + picture_id + ".jpg";
  const std::string file = pictureFile(picture_id);
  const std::string c = login();
  const std::string token = csrf(c);
  const std::string committed = jpeg(20, 20);
  dir_.WriteFile("data/files/" + path, committed);
  ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(committed),
                                 static_cast<int64_t>(committed.size()), "Anna", "", false,
                                 clock_.Now()));
  const std::string uncommitted = jpeg(30, 30);

  struct Case {
    const char* label;
    std::optional<std::string> in_place;  // the picture file, if any
    std::string side;                     // "<id>.jpg.old"
  };
  // Each case pairs what sits in the picture's place with what sits in "<id>.jpg.old", while the
  // index holds committed.
  const Case cases[] = {
      {"stopped after moving the picture aside", std::nullopt, committed},
      {"stopped before the commit", uncommitted, committed},
      {"stopped after the commit", committed, uncommitted},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    fs::remove(file);
    if (k.in_place) dir_.WriteFile("data/files/" + path, *k.in_place);
    dir_.WriteFile("data/files/" + path + ".old", k.side);
    auto a = postForm(c, editPath(id), {{"csrf", token}, {"image", jpeg(64, 48), "a.jpg"}});
    EXPECT_EQ(a.status, 303) << a.body;
    // Whatever the case, the save leaves no side file and the index matches the disk.
    EXPECT_FALSE(fs::exists(file + ".old"));
    EXPECT_EQ(indexTree(*store_), diskTree(dir_.Join("data/files")));
    // Back to the committed picture for the next case.
    auto live = store_->Lookup(Context::Background(), path);
    dir_.WriteFile("data/files/" + path, committed);
    // Restores committed, using the live hash as the base the commit replaces.
    ASSERT_TRUE(store_->CommitFile(Context::Background(), path, protocol::HashBytes(committed),
                                   static_cast<int64_t>(committed.size()), "Anna", live->SHA256,
                                   false, clock_.Now()));
  }

  // A file of that name that the index holds is a file of the room.
  const std::string synced = "notes";
  dir_.WriteFile("data/files/" + path + ".old", synced);
  // 5 is the length of "notes". Committing the side name makes it an indexed room file.
  ASSERT_TRUE(store_->CommitFile(Context::Background(), path + ".old", protocol::HashBytes(synced),
                                 5, "Anna", "", false, clock_.Now()));
  EXPECT_EQ(postForm(c, editPath(id), {{"csrf", token}, {"image", jpeg(64, 48), "a.jpg"}}).status,
            303);
  // A side-named file the index holds is left untouched by the save.
  EXPECT_EQ(testutil::ReadFile(file + ".old"), synced);
  EXPECT_EQ(indexTree(*store_), diskTree(dir_.Join("data/files")));
}

// A save killed at each step of its change: the repair at the next start
// brings tree and index in step, and the next save goes through.
struct CrashStep {
  const char* name;
  // Whether a committed picture exists before the save.
  bool replace;  // a committed picture is there before
  testutil::Fault fault;
  // True only for steps after the commit, where repair must keep the new picture.
  bool committed;  // the repaired room holds the new picture
};

class AvatarCrashTest : public ::testing::TestWithParam<CrashStep> {};

TEST_P(AvatarCrashTest, RepairLeavesNoSaveBlocked) {
  const CrashStep& step = GetParam();
  TempDir dir;
  const std::string data = dir.Join("data");
  // 32 lower-case hex digits, a valid picture id. Its file name ends in "a.jpg", which the faults
  // below match.
  const std::string id(32, 'a');
  const std::string path = "_kelbrin/avatars/" + id + ".jpg";
  // A 1 MiB ceiling is far above these small pictures, so the quota never intervenes.
  config::Server cfg{.Data = data, .DiskCeilingBytes = 1 << 20};
  // Three different sizes give three different hashes, so each stage is distinguishable in the
  // maps.
  const std::string before = jpeg(16, 16), during = jpeg(24, 24), after = jpeg(32, 32);
  {
    auto store = std::move(*index::Open(data));
    if (step.replace) {
      dir.WriteFile("data/files/" + path, before);
      ASSERT_TRUE(store->CommitFile(Context::Background(), path, protocol::HashBytes(before),
                                    static_cast<int64_t>(before.size()), "Anna", "", false, Now()));
    }
    // The store is closed before the fork so the child and parent each open it afresh.
    ASSERT_TRUE(store->Close());
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child runs the save under KillingEnv, which kills it at the fault. Exits 2 and 3 mark
  // failing before the save or the save itself failing.
  if (pid == 0) {
    testutil::KillingEnv env(step.fault);
    auto store = index::Open(data);
    if (!store) _exit(2);
    server::Deps deps{.Store = store->get(), .Config = cfg, .Env = &env};
    _exit(saveAvatar(Context::Background(), deps, id, during) ? 0 : 3);
  }
  auto status = testutil::WaitChild(pid);
  ASSERT_TRUE(status) << "the process never reached its fault";
  // Only a SIGKILL counts; any exit code means the save ran past the fault or failed.
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "exit " << *status;

  auto store = std::move(*index::Open(data));
  server::Deps deps{.Store = store.get(), .Config = cfg};
  // Repair runs before any check, as at a real restart after a stop.
  ASSERT_TRUE(server::RepairInterrupted(Context::Background(), deps));
  std::map<std::string, std::string> want;
  if (step.replace) want[path] = protocol::HashBytes(before);
  // Assigned after the replace line, so a committed step overrides the before picture.
  if (step.committed) want[path] = protocol::HashBytes(during);
  EXPECT_EQ(indexTree(*store), want);
  EXPECT_EQ(diskTree(data + "/files"), want);

  // The next save must succeed after repair: no marker or side file may block it.
  auto saved = saveAvatar(Context::Background(), deps, id, after);
  ASSERT_TRUE(saved) << saved.error().message();
  want[path] = protocol::HashBytes(after);
  EXPECT_EQ(indexTree(*store), want);
  EXPECT_EQ(diskTree(data + "/files"), want);
  EXPECT_EQ(store->Lookup(Context::Background(), path)->By, "Administrator");
  // Any entry left in data/tmp is reported as a failure.
  for (const auto& item : fs::directory_iterator(data + "/tmp")) {
    ADD_FAILURE() << "left in tmp: " << item.path().filename();
  }
}

using Op = testutil::Fault::Op;
// Each step names an operation and a path fragment at which the child is killed: the
// "/tree-change-" marker, the ".previous" aside file, or the picture's own "a.jpg". The test name
// comes from the name field.
INSTANTIATE_TEST_SUITE_P(
    Steps, AvatarCrashTest,
    ::testing::Values(
        CrashStep{"ReplaceAfterMarker", true, {Op::kRename, "/tree-change-", true}, false},
        CrashStep{"ReplaceAfterAside", true, {Op::kRename, ".previous", true}, false},
        CrashStep{"ReplaceBeforeCommit", true, {Op::kRename, "a.jpg", true, 2}, false},
        CrashStep{"ReplaceAfterCommit", true, {Op::kRemove, ".previous", false}, true},
        CrashStep{"ReplaceBeforeMarkerRemoved", true, {Op::kRemove, "/tree-change-"}, true},
        CrashStep{"NewAfterMarker", false, {Op::kRename, "/tree-change-", true}, false},
        CrashStep{"NewBeforeCommit", false, {Op::kRename, "a.jpg", true}, false},
        CrashStep{"NewBeforeMarkerRemoved", false, {Op::kRemove, "/tree-change-"}, true}),
    [](const ::testing::TestParamInfo<CrashStep>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbrin::panel
