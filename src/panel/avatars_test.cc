// Computer pictures in the panel: which picture files count, and how they
// are served.
#include <gtest/gtest.h>

#include <filesystem>

#include "identity/identity.h"
#include "panel/panel_fixture.h"

namespace kelbrin::panel {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

std::string jpeg(uint32_t w, uint32_t h) {
  return *identity::EncodeJPEG(identity::Pixels{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 90)});
}

class AvatarTest : public PanelTest {};

TEST_F(AvatarTest, ValidPicturesAreShownAndServed) {
  const std::string id = enrol(std::string(64, 'a'), "website");
  const std::string picture_id = machine(id).AvatarID;
  ASSERT_EQ(picture_id.size(), 32u);
  const std::string dir = dir_.Join("data/files/_kelbrin/avatars");
  const std::string file = dir + "/" + picture_id + ".jpg";
  const std::string c = login();
  const std::string url = "/admin/machines/" + id + "/avatar";

  EXPECT_EQ(get(c, url).status, 404) << "no picture yet";
  const std::string good = jpeg(40, 30);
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
    EXPECT_FALSE(get(c, "/admin/computers").has(url)) << k.label;
  }
  fs::remove(file);
  dir_.WriteFile("elsewhere.jpg", good);
  fs::create_symlink(dir_.Join("elsewhere.jpg"), file);
  EXPECT_EQ(get(c, url).status, 404) << "a link";
  fs::remove(file);
  fs::rename(dir, dir_.Join("data/files/_kelbrin/real"));
  dir_.WriteFile("data/files/_kelbrin/real/" + picture_id + ".jpg", good);
  fs::create_directory_symlink(dir_.Join("data/files/_kelbrin/real"), dir);
  EXPECT_EQ(get(c, url).status, 404) << "a linked folder";

  EXPECT_EQ(get(c, "/admin/machines/nope/avatar").status, 404);
  EXPECT_EQ(get("", url).status, 303) << "a session is needed";
}

}  // namespace
}  // namespace kelbrin::panel
