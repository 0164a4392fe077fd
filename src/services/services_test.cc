/*
 * Tests the linked services store through its public functions against a real temporary directory.
 * Validity runs Valid over a table of names, addresses and audiences. The ServicesFile fixture
 * writes raw file text with put and reads names back through Load. Its tests check ordering, file
 * mode, the twelve-link limit and role filtering. They also check that any damaged file makes Load
 * fail and blocks Visible and Save alike.
 */
#include "services/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testutil/temp_dir.h"

namespace kelbrin::services {
namespace {

namespace fs = std::filesystem;

// The emoji case shows that the name limit of 50 is not counted in bytes: 49 letters plus a
// four-byte emoji pass, while 51 letters fail. The long path case is 25 + 2030 = 2055 bytes, over
// the 2048 allowed.
TEST(Services, Validity) {
  struct Case {
    std::string name, url, audience;
    bool valid;
  } cases[] = {
      {"Mail", "https://mail.example.org", "all", true},
      {"Mail", "HTTPS://mail.example.org/inbox?x=1", "admin", true},
      {"Mail", "https://mail.example.org:8443", "all", false},
      {"Mail", "https://mail.example.org/#top", "all", false},
      {"Mail", "https://ann@mail.example.org", "all", false},
      {"Mail", "http://mail.example.org", "all", false},
      {"Mail", "https:mail.example.org", "all", false},
      {"Mail", "https:///path", "all", false},
      {"Mail", " https://mail.example.org", "all", false},
      {"Mail", "https://mail.example.org/" + std::string(2030, 'a'), "all", false},
      {"Mail", "https://mail.example.org", "everyone", false},
      {std::string(51, 'x'), "https://x.org", "all", false},
      {std::string(49, 'x') + "\U0001F600", "https://x.org", "all", true},
      {"", "https://x.org", "all", false},
      {"a\tb", "https://x.org", "all", false},
  };
  for (const auto& c : cases) {
    // Valid ignores the id, so an empty one is passed for every case.
    EXPECT_EQ(Valid("", c.name, c.url, c.audience), c.valid) << c.name << " " << c.url;
  }
}

class ServicesFile : public testing::Test {
 protected:
  // Writes text as the file verbatim, bypassing Save's checks, so tests can plant damaged content.
  void put(const std::string& text) {
    fs::create_directories(data_);
    std::ofstream(data_ + "/linked-services.json") << text;
  }
  // Fails the test, and returns no names, when Load fails.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto links = Load(env_, data_);
    EXPECT_TRUE(links) << links.error().message();
    if (!links) return out;
    for (const auto& l : *links) out.push_back(l.Name);
    return out;
  }
  testutil::TempDir tmp_;
  const std::string root_ = tmp_.path();
  const std::string data_ = root_ + "/data";
  platform::Env& env_ = *platform::Env::Default();
};

TEST_F(ServicesFile, EditsKeepOrder) {
  // Before any Save the data directory does not exist yet, and Load reports an empty list.
  EXPECT_TRUE(Load(env_, data_)->empty());
  ASSERT_TRUE(Save(env_, data_, "", "A", "https://a.org", "all"));
  ASSERT_TRUE(Save(env_, data_, "", "B", "https://b.org", "admin"));
  ASSERT_TRUE(Save(env_, data_, "", "C", "https://c.org", "all"));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
  auto links = *Load(env_, data_);
  EXPECT_EQ(links[0].ID.size(), 16u);
  struct stat st;
  ASSERT_EQ(stat((data_ + "/linked-services.json").c_str(), &st), 0);
  // The new file must be readable and writable by the owner, readable by the group, and closed to
  // others: 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Editing the middle link keeps its place; list order is the order of appending.
  ASSERT_TRUE(Save(env_, data_, links[1].ID, "B2", "https://b2.org", "all"));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B2", "C"}));
  EXPECT_EQ(Save(env_, data_, "0123456789abcdef", "X", "https://x.org", "all").error().message(),
            "service link not found");
  EXPECT_EQ(Save(env_, data_, "", "X", "http://x.org", "all").error().message(),
            "invalid service link");

  ASSERT_TRUE(Delete(env_, data_, links[1].ID));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
  // The deleted id is gone, so a second Delete reports it as not found.
  EXPECT_EQ(Delete(env_, data_, links[1].ID).error().message(), "service link not found");

  std::vector<std::string> visible;
  // A role other than admin sees only audience all; both remaining links are of that kind here.
  for (const auto& l : Visible(env_, data_, "website")) visible.push_back(l.Name);
  EXPECT_EQ(visible, (std::vector<std::string>{"A", "C"}));
}

TEST_F(ServicesFile, AtMostTwelve) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(Save(env_, data_, "", "S" + std::to_string(i), "https://s.org", "admin"));
  }
  EXPECT_EQ(Save(env_, data_, "", "S12", "https://s.org", "all").error().message(),
            "too many service links");
  auto links = *Load(env_, data_);
  // Editing the twelfth link still succeeds at the limit. Afterwards the sync role sees only this
  // one link with audience all, while admin sees all 12.
  ASSERT_TRUE(Save(env_, data_, links[11].ID, "Last", "https://s.org", "all"));
  EXPECT_EQ(Visible(env_, data_, "sync").size(), 1u);
  EXPECT_EQ(Visible(env_, data_, "admin").size(), 12u);
}

TEST_F(ServicesFile, DamagedFileBlocksEverything) {
  const std::string a =
      R"({"id":"aaaaaaaaaaaaaaaa","name":"A","url":"https://a.org","audience":"all"})";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"duplicate id", "[" + a + "," + a + "]"},
      {"short id",
       R"([{"id":"aaaaaaaaaaaaaaa","name":"A","url":"https://a.org","audience":"all"}])"},
      {"invalid link",
       R"([{"id":"aaaaaaaaaaaaaaaa","name":"A","url":"http://a.org","audience":"all"}])"},
      {"not json", "[" + a},
      {"trailing", "[" + a + "] x"},
      {"object", a},
      {"too large", "[" + a + "]" + std::string(40000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    auto links = Load(env_, data_);
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error().message(), "invalid linked services file");
    EXPECT_TRUE(Visible(env_, data_, "admin").empty());
    // Save loads first, so it refuses to write over a damaged file instead of replacing it.
    EXPECT_FALSE(Save(env_, data_, "", "B", "https://b.org", "all"));
  }
  put("[" + a + "]");
  ASSERT_EQ(Load(env_, data_)->size(), 1u);
  // A symbolic link to a valid file is still rejected, since Load reads only regular files.
  fs::rename(data_ + "/linked-services.json", root_ + "/real.json");
  fs::create_symlink(root_ + "/real.json", data_ + "/linked-services.json");
  EXPECT_EQ(Load(env_, data_).error().message(), "invalid linked services file");
}

}  // namespace
}  // namespace kelbrin::services
#include "testutil/temp_dir.h"
