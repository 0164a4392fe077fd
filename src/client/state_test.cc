/*
 * Exercises the state-directory helpers against a real temporary directory: the token's creation
 * and checks, the index's cleaning and its exact saved form, the unfinished upload, the status
 * JSON, the activity log's cut, bundleKey and the shared folder's repair. Each StateTest gets a
 * fresh directory, writes raw files with put, and checks results by comparing bytes, permission
 * bits and sorted directory listings.
 */
#include "client/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "testutil/temp_dir.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

class StateTest : public testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) { tmp_.WriteFile(name, text); }
  std::string read(const std::string& name) { return *env_.ReadFile(dir_ + "/" + name); }
  uint32_t mode(const std::string& name) {
    struct stat st;
    // Only the permission bits are compared; 0 stands for an item stat cannot reach, so a missing
    // file fails any mode check.
    return stat((dir_ + "/" + name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  std::vector<std::string> names(const std::string& sub = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/" + sub))
      out.push_back(e.path().filename());
    // Sorted because directory_iterator gives no fixed order, so listings can be compared with
    // literal vectors.
    std::sort(out.begin(), out.end());
    return out;
  }
  testutil::TempDir tmp_;
  // Initialised from tmp_, which works because tmp_ is declared first and is therefore constructed
  // before it.
  const std::string dir_ = tmp_.path();
  platform::Env& env_ = *platform::Env::Default();
};

TEST_F(StateTest, Token) {
  // With no file a token is created: 64 lower hex digits, stored with a trailing line feed and
  // mode 0600; a second call returns the same value.
  auto fresh = loadToken(env_, dir_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(IsLowerHex(*fresh, 64));
  EXPECT_EQ(read("token"), *fresh + "\n");
  EXPECT_EQ(mode("token"), 0600u);
  EXPECT_EQ(*loadToken(env_, dir_), *fresh) << "kept across starts";

  // Surrounding blanks are trimmed and upper-case digits are accepted and returned unchanged; 63
  // digits or a non-hex digit make loadToken replace the file with a fresh token.
  const std::string upper(64, 'A');
  put("token", "  " + upper + "\n");
  EXPECT_EQ(*loadToken(env_, dir_), upper);
  put("token", std::string(63, 'a'));
  auto replaced = loadToken(env_, dir_);
  EXPECT_TRUE(IsLowerHex(*replaced, 64));
  put("token", std::string(64, 'g'));
  EXPECT_NE(*loadToken(env_, dir_), std::string(64, 'g'));
}

TEST_F(StateTest, IndexRoundTripAndCleaning) {
  // A missing file and a file of only whitespace both load as an empty index.
  EXPECT_EQ(loadIndex(env_, dir_)->Files.size(), 0u);
  put("index.json", " \n\t ");
  EXPECT_EQ(loadIndex(env_, dir_)->Generation, 0);

  put("index.json", R"({"generation": 9, "files": {
    "ok.txt": {"hash": "h1", "generation": 3},
    "a//b.txt": {"hash": "h2", "generation": 4},
    "Cafe\u0301.txt": {"hash": "h3", "generation": 5},
    "site.quillo/index.html": {"hash": "h4", "generation": 6},
    "site.quillo": {"hash": "h5", "generation": 7, "bundle": true},
    "proj/.git/config": {"hash": "h6", "generation": 8}
  }})");
  auto idx = loadIndex(env_, dir_);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->Generation, 9);
  std::vector<std::string> keys;
  for (const auto& [k, v] : idx->Files) keys.push_back(k);
  // The map orders keys bytewise, so the upper-case C of the composed name sorts before ok.txt.
  EXPECT_EQ(keys, (std::vector<std::string>{"Caf\u00e9.txt", "ok.txt", "site.quillo"}));
  EXPECT_TRUE(idx->Files["site.quillo"].Bundle);

  ASSERT_TRUE(saveIndex(env_, dir_, *idx));
  // Saved form: two-space indent, a closing line feed, and bundle written only when true.
  EXPECT_EQ(read("index.json"),
            "{\n"
            "  \"generation\": 9,\n"
            "  \"files\": {\n"
            "    \"Caf\u00e9.txt\": {\n"
            "      \"hash\": \"h3\",\n"
            "      \"generation\": 5\n"
            "    },\n"
            "    \"ok.txt\": {\n"
            "      \"hash\": \"h1\",\n"
            "      \"generation\": 3\n"
            "    },\n"
            "    \"site.quillo\": {\n"
            "      \"hash\": \"h5\",\n"
            "      \"generation\": 7,\n"
            "      \"bundle\": true\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode("index.json"), 0644u);
  ASSERT_TRUE(saveIndex(env_, dir_, StoredIndex{}));
  EXPECT_EQ(read("index.json"), "{\n  \"generation\": 0,\n  \"files\": {}\n}\n");
  // epoch is written only when non-empty, before files, and survives a reload.
  ASSERT_TRUE(saveIndex(env_, dir_, StoredIndex{.Generation = 2, .Epoch = "e1"}));
  EXPECT_EQ(read("index.json"),
            "{\n  \"generation\": 2,\n  \"epoch\": \"e1\",\n  \"files\": {}\n}\n");
  EXPECT_EQ(loadIndex(env_, dir_)->Epoch, "e1");

  // A wrong field type and a truncated document are errors rather than an empty index.
  put("index.json", R"({"generation": "nine"})");
  EXPECT_FALSE(loadIndex(env_, dir_)) << "an index that does not decode stops the engine";
  put("index.json", R"({"generation": 1)");
  EXPECT_FALSE(loadIndex(env_, dir_));
  // Only index.json remains after three saves, so each replacement's .tmp- file was renamed away.
  EXPECT_EQ(names(), (std::vector<std::string>{"index.json"})) << "no temporary files left";
}

TEST_F(StateTest, Upload) {
  EXPECT_FALSE(*loadUpload(env_, dir_));
  // Fields in declaration order: ID, Path, Size, SHA256, BaseHash, Bundle, Sent.
  StoredUpload u{"0123", "a/b.bin", 100, "h", "base", false, 40};
  ASSERT_TRUE(saveUpload(env_, dir_, u));
  EXPECT_EQ(**loadUpload(env_, dir_), u);
  // An empty id counts as no upload, while text that does not decode is an error; removing twice
  // succeeds because a missing file is fine.
  put("upload.json", R"({"id": "", "path": "x"})");
  EXPECT_FALSE(*loadUpload(env_, dir_));
  put("upload.json", "{");
  EXPECT_FALSE(loadUpload(env_, dir_));
  ASSERT_TRUE(removeUpload(env_, dir_));
  ASSERT_TRUE(removeUpload(env_, dir_));
}

TEST(Status, JSONForm) {
  protocol::Status s;
  s.State = "idle";
  // The third argument is the offset in seconds (3600 prints +01:00 in the log); status.json shows
  // the same instant in UTC, and trailing zero digits of the fraction are dropped, so 500 ns
  // prints as .0000005 and 0 ns prints none.
  s.Updated = Time::FromUnix(1700000000, 500, 3600);
  EXPECT_EQ(*statusJSON(s),
            "{\n  \"state\": \"idle\",\n  \"updated\": \"2023-11-14T22:13:20.0000005Z\"\n}\n");
  // Empty fields stay out of the output: message, conflict path and current file never appear
  // here, and last_file, last_synced and files_changed appear once set.
  s.LastFile = "a.txt";
  s.LastSynced = Time::FromUnix(1700000000, 0, -3600);
  s.FilesChanged = 3;
  EXPECT_EQ(*statusJSON(s),
            "{\n  \"state\": \"idle\",\n  \"last_file\": \"a.txt\",\n"
            "  \"last_synced\": \"2023-11-14T22:13:20Z\",\n  \"files_changed\": 3,\n"
            "  \"updated\": \"2023-11-14T22:13:20.0000005Z\"\n}\n");
}

TEST_F(StateTest, ActivityLogIsCutAtLineStarts) {
  const Time t = Time::FromUnix(1700000000, 999, 3600);
  appendActivity(env_, dir_, t, "first");
  // The log shows local time with its offset in whole seconds, so the 999 ns do not appear.
  EXPECT_EQ(read("activity.log"), "2023-11-14T23:13:20+01:00 first\n");
  EXPECT_EQ(mode("activity.log"), 0600u);

  // Exactly at the limit: left alone.
  std::string line(99, 'x');
  line += '\n';
  std::string full;
  while (full.size() < 524288) full += line;
  full.resize(524288);
  put("activity.log", full);
  appendActivity(env_, dir_, t, "next");
  // 524288 is not above kActivityCutAt, so nothing is cut; the appended line is 25 bytes of time,
  // a space, next and a line feed: 31.
  EXPECT_EQ(read("activity.log").size(), 524288u + 31);

  // One byte more: cut to at most 256 KiB that begin at a line start.
  put("activity.log", full + "y");
  appendActivity(env_, dir_, t, "after cut");
  std::string cut = read("activity.log");
  // The kept tail is at most 262144 bytes plus the 36-byte new line, and it starts with a whole
  // 100-byte line; since the old log ended in y without a line feed, the new entry follows it on
  // the same line.
  EXPECT_LE(cut.size(), 262144u + 36);
  EXPECT_EQ(cut.substr(0, 100), line);
  EXPECT_TRUE(cut.ends_with("y2023-11-14T23:13:20+01:00 after cut\n"));
}

TEST(BundleKey, UpToTheFirstBundle) {
  EXPECT_EQ(bundleKey("a/b.txt"), "a/b.txt");
  // The bundle extension matches in any case, and only the first bundle element counts.
  EXPECT_EQ(bundleKey("Site.QUILLO/pages/x.html"), "Site.QUILLO");
  EXPECT_EQ(bundleKey("a/s.quillo/t.quillo/x"), "a/s.quillo");
  EXPECT_EQ(bundleKey("a/s.quillo"), "a/s.quillo");
}

TEST_F(StateTest, SharedFolderRepair) {
  const std::string folder = dir_ + "/shared";
  // A missing folder is created with mode 0755.
  ASSERT_TRUE(ensureSharedFolder(env_, folder));
  EXPECT_EQ(mode("shared"), 0755u);

  // Interrupted replacement with a free place: moved back.
  put("shared/docs/.kelbrin-backup-1/plan.pdf", "old");
  // An empty backup directory at the top holds nothing to move back; it is removed, leaving only
  // docs.
  put("shared/.kelbrin-backup-2/.keep", "");
  fs::remove(dir_ + "/shared/.kelbrin-backup-2/.keep");
  ASSERT_TRUE(ensureSharedFolder(env_, folder));
  EXPECT_EQ(read("shared/docs/plan.pdf"), "old");
  EXPECT_EQ(names("shared"), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(names("shared/docs"), (std::vector<std::string>{"plan.pdf"}));

  // Place occupied: refuse, naming the backup directory.
  put("shared/docs/.kelbrin-backup-3/plan.pdf", "older");
  auto occupied = ensureSharedFolder(env_, folder);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error().message(), "client: old copy retained at " + folder +
                                            "/docs/.kelbrin-backup-3; inspect it before syncing");
  fs::remove_all(dir_ + "/shared/docs/.kelbrin-backup-3");

  // A backup holding two items is refused with a different message than an occupied place.
  put("shared/.kelbrin-backup-4/a", "");
  put("shared/.kelbrin-backup-4/b", "");
  EXPECT_EQ(ensureSharedFolder(env_, folder).error().message(),
            "client: inspect interrupted backup at " + folder + "/.kelbrin-backup-4");
  fs::remove_all(dir_ + "/shared/.kelbrin-backup-4");

  // New content staged for a replacement that never happened goes; a
  // person's item that only looks alike stays.
  put("shared/docs/.kelbrin-stage-0123456789ab", "new");
  put("shared/.kelbrin-stage-0123456789ab/index.html", "new");
  // Only the exact .kelbrin-stage- prefix followed by 12 hex digits is removed, whether file or
  // directory.
  put("shared/docs/.kelbrin-stage-mine", "mine");
  ASSERT_TRUE(ensureSharedFolder(env_, folder));
  EXPECT_EQ(names("shared"), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(names("shared/docs"), (std::vector<std::string>{".kelbrin-stage-mine", "plan.pdf"}));

  // A link to a usable folder is still refused.
  fs::create_directory_symlink(folder, dir_ + "/link");
  EXPECT_EQ(ensureSharedFolder(env_, dir_ + "/link").error().message(),
            "client: shared folder must not be a symbolic link");
}

}  // namespace
}  // namespace kelbrin::client
