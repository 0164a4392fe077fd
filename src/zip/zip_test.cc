/*
 * Checks the streaming archive writer and the archive reader against each other and against
 * Python's zipfile module and the unzip tool, which the tests run as child processes. Archives are
 * built in memory through StringSink by build, saved into the fixture's temporary folder, and read
 * back entry by entry with readAll. Damaged copies and every truncation must fail with ErrFormat.
 * The large-entry test writes through SparseFileSink, so over 4 GiB of zeros costs holes instead
 * of disk space; it calls Finish after Close so the file gets its full length.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "protocol/hash.h"
#include "testutil/string_sink.h"
#include "testutil/temp_dir.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace kelbrin::zip {
namespace {

namespace fs = std::filesystem;

using testutil::StringSink;

// Writes to a file, leaving holes for all-zero blocks so that archives of
// several GiB of zeros cost no disk space.
class SparseFileSink : public Writer {
 public:
  // A failed open leaves fd_ at -1. O_TRUNC makes a rerun start from an empty file.
  explicit SparseFileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~SparseFileSink() override { ::close(fd_); }
  Result<void> Write(std::string_view d) override {
    // An empty chunk also counts as zero. It costs nothing, since seeking by 0 moves nothing.
    bool zero = d.find_first_not_of('\0') == std::string_view::npos;
    if (zero) {
      ::lseek(fd_, static_cast<off_t>(d.size()), SEEK_CUR);
    } else if (::write(fd_, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
      return Error::New("short write");
    }
    // Counts skipped and written bytes alike, so size_ is the length the file must end up with.
    // For example, 1 MiB skipped plus 22 bytes written gives 1048598.
    size_ += d.size();
    return Ok();
  }
  // A run of zeros skipped by lseek at the very end would not lengthen the file, so ftruncate sets
  // the length to size_. Call it only after the last Write.
  void Finish() { EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0); }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// One entry to produce: its header goes to Begin and its data to a single Write.
struct Item {
  EntryHeader header;
  std::string data;
};

struct ReadItem {
  Entry entry;
  std::string data;
};

class ZipTest : public testing::Test {
 protected:
  // Binary mode keeps every byte as written. With the default name, each call replaces the
  // previous file.
  std::string save(const std::string& bytes, const std::string& name = "a.zip") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Checks that Offset equals the bytes the sink received, which holds only if Close flushed
  // everything it counted.
  static std::string build(const std::vector<Item>& items) {
    StringSink sink;
    ArchiveWriter w(sink);
    for (const auto& it : items) {
      EXPECT_TRUE(w.Begin(it.header));
      EXPECT_TRUE(w.Write(it.data));
    }
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(w.Offset(), static_cast<int64_t>(sink.data.size()));
    return sink.data;
  }

  // The first error from opening, Next or Read is returned, so a damaged archive fails as a whole
  // and never yields a shorter list.
  Result<std::vector<ReadItem>> readAll(const std::string& path) {
    ASSIGN_OR_RETURN(auto file, platform::Env::Default()->OpenRead(path));
    ASSIGN_OR_RETURN(auto reader, ArchiveReader::Open(std::move(file)));
    std::vector<ReadItem> out;
    for (;;) {
      Entry e;
      ASSIGN_OR_RETURN(bool more, reader->Next(&e));
      if (!more) break;
      std::string data;
      char buf[7000];
      for (;;) {
        ASSIGN_OR_RETURN(size_t n, reader->Read(buf));
        // A Read of 0 bytes ends the current entry's data.
        if (n == 0) break;
        data.append(buf, n);
      }
      out.push_back({e, data});
    }
    return out;
  }

  // Python's zipfile: every CRC good; gives "name sha256" lines.
  std::string pythonListing(const std::string& path) {
    // zipfile's testzip returns None only when every member's CRC matches. Otherwise the assert
    // fails, the command exits non-zero, and "python failed" is returned, which never equals an
    // expected listing.
    std::string out_path = dir_ + "/listing.txt";
    std::string cmd =
        "python3 -c 'import sys,zipfile,hashlib\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, hashlib.sha256(z.read(i)).hexdigest())' " +
        path + " > " + out_path;
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // -t tests every member and -qq silences the report, so only the exit status is used.
  static bool unzipAccepts(const std::string& path) {
    return std::system(("unzip -tqq " + path + " >/dev/null").c_str()) == 0;
  }

  testutil::TempDir tmp_;
  // Needs tmp_ to be declared above it, because members are initialised in declaration order.
  const std::string dir_ = tmp_.path();
};

Time kWhen = Time::FromCivil(2024, 5, 17, 13, 45, 30, 0, 7200);

// A linear congruential generator modulo 2^32 (uint32_t wraps) whose top byte fills each char.
// Seeded with 12345, it gives the same hard-to-compress bytes on every run.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1664525 + 1013904223;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST_F(ZipTest, RoundTripAcceptedByOtherReaders) {
  // 300000 noise bytes and then 700000 'k' bytes, 1000000 in all. That is far more than the
  // default 64 KiB buffer, and it mixes incompressible data with very compressible data in one
  // deflated entry.
  std::string big = noise(300'000) + std::string(700'000, 'k');
  std::vector<Item> items = {
      {{"a.txt", Method::kStored, kWhen, 0100644, 5}, "hello"},
      {{"dir/", Method::kStored, kWhen, 0040755, 0}, ""},
      {{"dir/\xC3\xB8l.bin", Method::kDeflate, kWhen, 0100600, static_cast<int64_t>(big.size())},
       big},
      {{"empty", Method::kDeflate, kWhen, 0100644, 0}, ""},
      {{"unknown size", Method::kStored, Time::FromUnix(0), 0100755, -1}, "zip64 local field"},
  };
  std::string path = save(build(items));

  auto got = readAll(path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), items.size());
  std::string want_listing;
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].header.name);
    const auto& e = (*got)[i].entry;
    EXPECT_EQ(e.name, items[i].header.name);
    EXPECT_EQ(e.mode, items[i].header.mode);
    EXPECT_EQ((*got)[i].data, items[i].data);
    // Only item 1, "dir/" with mode 0040755, is a folder. All the others, the empty ones included,
    // are regular files.
    EXPECT_EQ(e.IsDir(), i == 1);
    EXPECT_EQ(e.IsRegular(), i != 1);
    // The match against Python depends on HashBytes giving the same text as Python's sha256
    // hexdigest.
    want_listing += items[i].header.name + " " + protocol::HashBytes(items[i].data) + "\n";
  }
  EXPECT_EQ(pythonListing(path), want_listing);
  EXPECT_TRUE(unzipAccepts(path));
}

TEST_F(ZipTest, SendsThroughItsBuffer) {
  StringSink sink;
  ArchiveWriter w(sink, 100);  // raised to the least buffer of 4096 bytes
  ASSERT_TRUE(w.Begin({"a", Method::kStored, kWhen, 0100644, 50'000}));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Write(std::string(100, 'x')));
  ASSERT_TRUE(w.Close());
  // 50000 data bytes through a 4096-byte buffer must reach the sink in several writes. Only the
  // last write, made when Close flushes, may be shorter than the buffer.
  ASSERT_GT(sink.writes.size(), 2u);
  for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_GE(sink.writes[i], 4096u);
}

TEST_F(ZipTest, WriterErrorsStick) {
  class Failing : public Writer {
   public:
    Result<void> Write(std::string_view) override { return Error::New("disk on fire"); }
  } sink;
  ArchiveWriter w(sink, 4096);
  // With no Begin, Write fails on its own, before anything reaches the sink.
  EXPECT_FALSE(w.Write("x")) << "no entry yet";
  ArchiveWriter w2(sink, 4096);
  ASSERT_TRUE(w2.Begin({"a", Method::kStored, kWhen, 0100644, -1}));
  // 10000 bytes overflow the 4096-byte buffer, so the sink is called and its error comes back
  // unchanged. The later Close fails with the kept error.
  auto r = w2.Write(std::string(10'000, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk on fire");
  EXPECT_FALSE(w2.Close());

  StringSink ok;
  ArchiveWriter w3(ok);
  // It announces 1 byte and writes 4. This succeeds because a size below 4 GiB gets no ZIP64 local
  // field.
  ASSERT_TRUE(w3.Begin({"small", Method::kStored, kWhen, 0100644, 1}));
  ASSERT_TRUE(w3.Write("fine"));
  ASSERT_TRUE(w3.Close()) << "a size is a hint below 4 GiB";
}

TEST_F(ZipTest, Zip64ForManyEntries) {
  StringSink sink;
  ArchiveWriter w(sink);
  // One more than the 65535 a 16-bit entry count holds, so the end records need ZIP64. Each Begin
  // ends the previous empty entry without any Write.
  const int n = 65'536;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(w.Begin({"f" + std::to_string(i), Method::kStored, kWhen, 0100644, 0}));
  }
  ASSERT_TRUE(w.Close());
  std::string path = save(sink.data);
  auto got = readAll(path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), static_cast<size_t>(n));
  EXPECT_EQ(got->back().entry.name, "f65535");
  EXPECT_TRUE(unzipAccepts(path));
  int rc = std::system(("python3 -c 'import sys,zipfile; "
                        "assert len(zipfile.ZipFile(sys.argv[1]).namelist()) == 65536' " +
                        path)
                           .c_str());
  EXPECT_EQ(rc, 0);
}

TEST_F(ZipTest, Zip64ForALargeEntry) {
  // 4 GiB + 10 bytes of zeros stored, then a small entry beyond 4 GiB.
  const int64_t big = (int64_t{4} << 30) + 10;
  std::string path = dir_ + "/big.zip";
  {
    SparseFileSink sink(path);
    ArchiveWriter w(sink, 1 << 20);
    ASSERT_TRUE(w.Begin({"zeros", Method::kStored, kWhen, 0100644, big}));
    std::string chunk(1 << 20, '\0');
    int64_t left = big;
    while (left > 0) {
      // The last chunk is 10 bytes, the remainder after 4096 full 1 MiB chunks.
      size_t n = static_cast<size_t>(std::min<int64_t>(left, chunk.size()));
      ASSERT_TRUE(w.Write(std::string_view(chunk).substr(0, n)));
      left -= static_cast<int64_t>(n);
    }
    // This entry starts beyond 4 GiB, so its offset in the central directory needs ZIP64.
    ASSERT_TRUE(w.Begin({"after", Method::kDeflate, kWhen, 0100644, 4}));
    ASSERT_TRUE(w.Write("tail"));
    ASSERT_TRUE(w.Close());
    // Done inside the block, so the writer and then the sink are destroyed and the file is closed
    // before Python opens it.
    sink.Finish();
  }
  // Python reads the whole entry and checks its CRC at the end.
  int rc = std::system(("python3 -c 'import sys,zipfile\n"
                        "z=zipfile.ZipFile(sys.argv[1])\n"
                        "assert [i.file_size for i in z.infolist()] == [4294967306, 4]\n"
                        "f=z.open(\"zeros\"); n=0\n"
                        "while (b := f.read(1 << 24)): n += len(b)\n"
                        "assert n == 4294967306\n"
                        "assert z.read(\"after\") == b\"tail\"' " +
                        path)
                           .c_str());
  EXPECT_EQ(rc, 0);

  auto file = platform::Env::Default()->OpenRead(path);
  ASSERT_TRUE(file);
  auto reader = ArchiveReader::Open(std::move(*file));
  ASSERT_TRUE(reader) << reader.error().message();
  Entry e;
  ASSERT_TRUE(*(*reader)->Next(&e));
  EXPECT_EQ(e.size, static_cast<uint64_t>(big));
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
  }
  EXPECT_EQ(total, big);
  ASSERT_TRUE(*(*reader)->Next(&e));
  EXPECT_EQ(e.name, "after");
}

// Patches a little-endian field of the n-th record with signature sig.
void patch(std::string& z, std::string_view sig, int n, size_t offset, uint64_t value, int width) {
  // Each search starts one byte past the previous match, so n = 0 finds the first record, n = 1
  // the second, and so on.
  size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = z.find(sig, i == 0 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos);
  }
  // Writes width bytes, low byte first, at offset bytes past the signature's start. For example,
  // value 1999 with width 4 becomes CF 07 00 00.
  for (int b = 0; b < width; ++b) z[at + offset + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
}

// The central directory header and local file header signatures of the ZIP format. Offsets 8, 10,
// 20, 24 and 42 of a central header are its flags, method, compressed size, uncompressed size and
// local header offset.
constexpr std::string_view kCentral("PK\x01\x02", 4);
constexpr std::string_view kLocal("PK\x03\x04", 4);

TEST_F(ZipTest, RefusesDamagedArchives) {
  const std::vector<Item> items = {
      {{"one", Method::kStored, kWhen, 0100644, 6}, "first!"},
      {{"two", Method::kDeflate, kWhen, 0100644, 2000}, std::string(2000, 'z')},
  };
  const std::string good = build(items);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"not a zip", [](std::string& z) { z = "hello, this is not an archive at all"; }},
      {"flipped stored byte", [](std::string& z) { z[z.find("first!")] = 'F'; }},
      {"declared longer", [](std::string& z) { patch(z, kCentral, 0, 24, 7, 4); }},
      {"declared shorter", [](std::string& z) { patch(z, kCentral, 1, 24, 1999, 4); }},
      {"deflate declared shorter", [](std::string& z) { patch(z, kCentral, 1, 24, 10, 4); }},
      {"packed size past directory",
       [](std::string& z) { patch(z, kCentral, 1, 20, 0x7FFFFFFF, 4); }},
      {"encrypted", [](std::string& z) { patch(z, kCentral, 0, 8, 0x0809, 2); }},
      {"other method", [](std::string& z) { patch(z, kCentral, 1, 10, 12, 2); }},
      {"local name differs", [](std::string& z) { z[z.find("one")] = 'O'; }},
      {"overlapping entries", [](std::string& z) { patch(z, kCentral, 1, 42, 0, 4); }},
      {"local signature", [](std::string& z) { patch(z, kLocal, 1, 0, 0, 4); }},
      {"entry count",
       [](std::string& z) {
         // The end of central directory record is the last 22 bytes. Its entry counts sit 14 and
         // 12 bytes before the end, and both low bytes are set to 3 for an archive that holds 2
         // entries.
         z[z.size() - 12] = 3;
         z[z.size() - 14] = 3;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string z = good;
    c.damage(z);
    auto got = readAll(save(z));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrFormat)) << got.error().message();
  }
  // Every truncation of the archive is refused, never read as a shorter one.
  for (size_t len = 0; len < good.size(); ++len) {
    auto got = readAll(save(good.substr(0, len)));
    ASSERT_FALSE(got) << len;
    EXPECT_TRUE(Is(got.error(), ErrFormat)) << len << ": " << got.error().message();
  }
  ASSERT_TRUE(readAll(save(good)));
}

// Python marks "d/" as a folder by its trailing slash, and "x" only by MS-DOS attribute 0x10 under
// create_system 0. The reader must count both as folders.
TEST_F(ZipTest, ModesOfOtherWriters) {
  // Python writes MS-DOS attributes for folders it adds by name.
  std::string path = dir_ + "/py.zip";
  int rc =
      std::system(("python3 -c 'import sys,zipfile\n"
                   "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
                   "  z.writestr(zipfile.ZipInfo(\"d/\"), b\"\")\n"
                   "  i = zipfile.ZipInfo(\"x\"); i.create_system = 0; i.external_attr = 0x10\n"
                   "  z.writestr(i, b\"\")\n"
                   "  z.writestr(\"d/f.txt\", b\"data\", zipfile.ZIP_DEFLATED)' " +
                   path)
                      .c_str());
  ASSERT_EQ(rc, 0);
  auto got = readAll(path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].entry.IsDir());
  EXPECT_TRUE((*got)[1].entry.IsDir()) << "folder by attribute";
  EXPECT_TRUE((*got)[2].entry.IsRegular());
  EXPECT_EQ((*got)[2].data, "data");
}

}  // namespace
}  // namespace kelbrin::zip
