/*
 * Tests hashing against known digests, and HashReader against sources that give data in large,
 * tiny and failing pieces. Also tests ManifestHash's byte order, line layout and path refusals.
 * DribbleReader hands out at most three bytes per Read, so HashReader must keep looping until a
 * zero-byte read.
 */
#include "protocol/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/errors.h"

namespace kelbrin::protocol {
namespace {

// This is the expected hash text of no bytes. Both HashBytes("") and ManifestHash of an empty list
// must give it.
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives its data in small pieces, then optionally fails.
class DribbleReader : public Reader {
 public:
  DribbleReader(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) {
      // The error comes only once the data is drained. By then HashReader has already hashed
      // "hello", and it must drop that work and pass the error on.
      if (fail_) return Error::New("read failed");
      return size_t{0};
    }
    // Each call gives at most three bytes, so "hello world" arrives as 3, 3, 3 and 2 bytes,
    // followed by a zero read.
    size_t n = std::min<size_t>({buf.size(), data_.size(), 3});
    data_.copy(buf.data(), n);
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
  bool fail_;
};

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(HashBytes(""), kEmpty);
  EXPECT_EQ(HashBytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashTest, ReaderHashesEverythingAndCounts) {
  // 1,000,003 bytes is more than three 256 KiB buffers (786,432 bytes), so the count only comes
  // out right if HashReader reads past its first buffer.
  std::string data(1'000'003, 'q');
  StringReader r(data);
  auto got = HashReader(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->hash, HashBytes(data));
  EXPECT_EQ(got->size, 1'000'003);

  DribbleReader slow("hello world", false);
  auto dribbled = HashReader(slow);
  ASSERT_TRUE(dribbled);
  EXPECT_EQ(dribbled->hash, HashBytes("hello world"));
  EXPECT_EQ(dribbled->size, 11);

  DribbleReader failing("hello", true);
  auto failed = HashReader(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read failed");
}

TEST(ManifestHashTest, LayoutAndOrder) {
  EXPECT_EQ(*ManifestHash({}), kEmpty);
  std::vector<ManifestFile> files = {{"b/x.txt", "22"}, {"a.txt", "11"}, {"B", "33"}};
  auto h = ManifestHash(files);
  ASSERT_TRUE(h);
  // Byte order: "B" < "a.txt" < "b/x.txt".
  EXPECT_EQ(*h, HashBytes("B\n33\na.txt\n11\nb/x.txt\n22\n"));
  std::vector<ManifestFile> reversed(files.rbegin(), files.rend());
  EXPECT_EQ(*ManifestHash(reversed), *h);
  EXPECT_EQ(files[0].Path, "b/x.txt") << "the caller's list is not sorted in place";
  // Bytes above 0x7f sort after ASCII.
  EXPECT_EQ(*ManifestHash({{"\xC3\xA5", "1"}, {"z", "2"}}), HashBytes("z\n2\n\xC3\xA5\n1\n"));
}

TEST(ManifestHashTest, Refusals) {
  // Each case breaks one rule: an empty path, a backslash, ".." inside a name, ".." as an element,
  // or a repeated path that sorting places next to its twin. The ".." rule is stricter than
  // CleanPath, which accepts "..a".
  const std::vector<std::vector<ManifestFile>> cases = {
      {{"", "1"}},
      {{"a\\b", "1"}},
      {{"notes..txt", "1"}},
      {{"a/../b", "1"}},
      {{"a", "1"}, {"b", "2"}, {"a", "3"}},
  };
  for (const auto& files : cases) {
    SCOPED_TRACE(files[0].Path);
    auto got = ManifestHash(files);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), &ErrInvalidPath);
  }
}

}  // namespace
}  // namespace kelbrin::protocol
