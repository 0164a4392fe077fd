/*
 * Tests the update helpers that need no network: version validity and ordering, Ed25519
 * verification, package names and URLs, cache folders, and a check with settings that hold no key.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "testutil/temp_dir.h"
#include "update/internal.h"

namespace kelbrin::update {
namespace {

TEST(Update, VersionsAndWhichIsNewer) {
  struct Case {
    std::string latest, running;
    bool valid_latest, newer;
  };
  // Leading zeros are accepted, so "v00.01.041" counts as 0.1.41 and is newer. 4294967295 is the
  // largest 32-bit value, and 4294967296 is one past it. A running version that carries "v", is
  // empty or has two parts makes newer false.
  const Case cases[] = {
      {"v0.1.41", "0.1.40", true, true},
      {"v0.2.0", "0.1.40", true, true},
      {"v0.1.40", "0.1.40", true, false},
      {"v0.1.39", "0.1.40", true, false},
      {"v00.01.041", "0.1.40", true, true},
      {"v4294967295.0.0", "4294967294.9.9", true, true},
      {"v4294967296.0.0", "0.0.1", false, false},
      {"v1.2", "0.0.1", false, false},
      {"v1.2.3.4", "0.0.1", false, false},
      {"v1..3", "0.0.1", false, false},
      {"v+1.2.3", "0.0.1", false, false},
      {"v-1.2.3", "0.0.1", false, false},
      {"v1.2.3 ", "0.0.1", false, false},
      {"1.2.3", "0.0.1", false, false},  // a manifest version carries the "v"
      {"v9.9.9", "", true, false},
      {"v9.9.9", "v0.1.0", true, false},
      {"v9.9.9", "0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " over " + c.running);
    // This validates the way DownloadFrom and CacheDir do: a leading "v", then validVersion on the
    // rest.
    EXPECT_EQ(c.latest.starts_with('v') && validVersion(c.latest.substr(1)), c.valid_latest);
    EXPECT_EQ(newer(c.latest, c.running), c.newer);
  }
}

// The first three test vectors of RFC 8032, section 7.1.
TEST(Update, SignaturesAreEd25519) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message);
    const auto key = *HexDecode(v.key);
    const auto raw = *HexDecode(v.message);
    // The decoded bytes become a std::string because verifySignature takes the message as text.
    const std::string message(raw.begin(), raw.end());
    auto signature = *HexDecode(v.signature);
    EXPECT_TRUE(verifySignature(key, message, signature));
    // One extra message byte, and below one flipped signature bit, must each make verification
    // fail.
    EXPECT_FALSE(verifySignature(key, message + "x", signature));
    signature[10] ^= 1;
    EXPECT_FALSE(verifySignature(key, message, signature));
  }
  // A key one byte short of 32 must be refused.
  EXPECT_FALSE(verifySignature(std::vector<uint8_t>(31), "", std::vector<uint8_t>(64)));
}

TEST(Update, PackageNamesAndCacheFolders) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\x7f"}) {
    EXPECT_FALSE(validFilename(bad)) << bad;
  }
  EXPECT_TRUE(validFilename("kelbrin 0.1.41 (amd64).deb"));
  // Spaces and "#" are percent-encoded, and the package lies under downloads/<version>/ of the
  // source.
  EXPECT_EQ(packageURL("https://u.example", "v1.2.3", "a b#.deb"),
            "https://u.example/downloads/v1.2.3/a%20b%23.deb");
  testutil::TempDir dir;
  platform::Env& env = *platform::Env::Default();
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  // The cache root is pointed at the temporary folder, so the expected path can be compared
  // exactly.
  EXPECT_EQ(*CacheDir(env, "v1.2.3"), dir.Join("kelbrin/updates/v1.2.3"));
  // Names lacking the "v" or a third number, or holding "..", all fail with the same error.
  for (const char* bad : {"1.2.3", "v1.2", "v../1.2.3", "v1.2.3/.."}) {
    auto got = CacheDir(env, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "ugyldig version");
  }
}

// A build without a key asks no source at all.
TEST(Update, WithoutAKeyNothingIsAsked) {
  Settings s{.sources = {"https://127.0.0.1:1", "http://127.0.0.1:2"},
             .page = "https://p.example/updates/"};
  Result r = Check(Context::Background(), "0.1.40", s);
  EXPECT_EQ(r.Current, "0.1.40");
  EXPECT_EQ(r.Page, "https://p.example/updates/");
  EXPECT_FALSE(r.Checked.IsZero());
  // Both sources fail with the same message, the plain http one included, while the result still
  // carries the running version, the page and a check time.
  EXPECT_EQ(
      r.Error,
      "Opdateringskilderne kunne ikke kontrolleres: https://127.0.0.1:1: ugyldig "
      "opdateringskilde eller nøgle; http://127.0.0.1:2: ugyldig opdateringskilde eller nøgle");
}

}  // namespace
}  // namespace kelbrin::update
