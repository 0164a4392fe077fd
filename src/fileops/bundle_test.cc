/*
 * Runs the bundle functions end to end on a real temporary folder: scanning with ignored names,
 * reproducible client packing and server unpacking, then server packing and client unpacking, each
 * with its refusals and byte ceilings. Archives come either from the functions under test or from
 * archiveOf, which writes chosen names, modes and methods straight through ArchiveWriter so that
 * hostile entries can be built. Independent checks use python3's zipfile module and unzip through
 * std::system, so both tools must be installed. UnpackUploadTest wraps every upload unpack with a
 * check that nothing outside the staging folder changed, and FailingCreate injects a file-system
 * error below the staging root.
 */
#include "fileops/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fileops/errors.h"
#include "platform/errors.h"
#include "protocol/errors.h"
#include "protocol/hash.h"
#include "testutil/string_sink.h"
#include "testutil/temp_dir.h"
#include "zip/reader.h"
#include "zip/writer.h"

namespace kelbrin::fileops {
namespace {

namespace fs = std::filesystem;
using protocol::HashBytes;
using protocol::ManifestFile;
using protocol::ManifestHash;

using testutil::StringSink;

// A ceiling no test archive reaches.
constexpr int64_t kRoomy = int64_t{1} << 40;

// The mode's file type bits decide whether an unpacker treats the entry as a folder, a regular
// file or something to refuse; the default is a regular file with permissions 0644.
struct Raw {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;
  zip::Method method = zip::Method::kStored;
};

// Every entry is dated Unix time 0 and begun with size -1. Failures are only EXPECTed, so a writer
// error marks the test failed but still returns the bytes produced so far.
std::string archiveOf(const std::vector<Raw>& entries) {
  StringSink sink;
  zip::ArchiveWriter w(sink);
  for (const auto& e : entries) {
    EXPECT_TRUE(w.Begin({e.name, e.method, Time::FromUnix(0), e.mode, -1}));
    EXPECT_TRUE(w.Write(e.data));
  }
  EXPECT_TRUE(w.Close());
  return sink.data;
}

std::string manifestOf(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ManifestFile> m;
  for (const auto& [path, data] : files) m.push_back({path, HashBytes(data)});
  // The pairs may come in any order: the first test lists them unsorted and still expects the hash
  // of the sorted scan. The result is dereferenced, so a manifest that ManifestHash refuses would
  // be a mistake in the test itself.
  return *ManifestHash(m);
}

class BundleTest : public testing::Test {
 protected:
  void write(const std::string& rel, const std::string& data) { tmp_.WriteFile(rel, data); }
  std::string read(const std::string& path) { return *env_.ReadFile(path); }

  // Every file below dir_, relative to it.
  std::set<std::string> files() {
    // Folders are left out, so an empty folder created by an unpack is not listed.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (!e.is_directory()) out.insert(fs::relative(e.path(), dir_).string());
    }
    return out;
  }

  std::string python(const std::string& script, const std::string& path) {
    std::string out = dir_ + "/.python-out";
    // The script is wrapped in single quotes for the shell, so it must not contain any. A non-zero
    // exit becomes the text "python failed", which no expected listing matches.
    std::string cmd = "python3 -c '" + script + "' " + path + " > " + out;
    if (std::system(cmd.c_str()) != 0) return "python failed";
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    fs::remove(out);
    return ss.str();
  }

  testutil::TempDir tmp_;
  // Initialised from tmp_, which relies on tmp_ being declared first.
  const std::string dir_ = tmp_.path();
  platform::Env& env_ = *platform::Env::Default();
};

// Prints each entry's name, compression method, date and the upper 16 bits of its external
// attributes in octal, where Unix modes are kept. testzip checks every entry's CRC first.
constexpr char kListing[] =
    "import sys,zipfile\n"
    "z=zipfile.ZipFile(sys.argv[1])\n"
    "assert z.testzip() is None\n"
    "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, "
    "oct(i.external_attr >> 16))";

TEST_F(BundleTest, ClientScanPackAndServerUnpack) {
  write("b.quillo/index.html", "<h1>hej</h1>");
  write("b.quillo/img/logo.png", std::string(5000, 'p'));
  write("b.quillo/a.txt", "a");
  write("b.quillo/Thumbs.db", "ignored");
  write("b.quillo/.git/config", "ignored folder");
  write("b.quillo/img/~$lock", "ignored");
  fs::create_directories(dir_ + "/b.quillo/empty");
  // This link is named like an ignored file, so the scan passes it over before its type is
  // checked.
  fs::create_symlink("/etc/passwd", dir_ + "/b.quillo/desktop.ini");  // ignored links do no harm

  auto scanned = ScanBundle(env_, dir_ + "/b.quillo");
  ASSERT_TRUE(scanned) << scanned.error().message();
  ASSERT_EQ(scanned->members.size(), 3u);
  EXPECT_EQ(scanned->members[0].rel, "a.txt");
  EXPECT_EQ(scanned->members[1].rel, "img/logo.png");
  EXPECT_EQ(scanned->members[1].abs, dir_ + "/b.quillo/img/logo.png");
  EXPECT_EQ(scanned->members[2].rel, "index.html");
  // The sizes of a.txt, logo.png and index.html, in that order.
  EXPECT_EQ(scanned->size, 1 + 5000 + 12);
  EXPECT_EQ(scanned->hash, manifestOf({{"index.html", "<h1>hej</h1>"},
                                       {"img/logo.png", std::string(5000, 'p')},
                                       {"a.txt", "a"}}));

  fs::create_directories(dir_ + "/state");
  auto first = PackUpload(env_, dir_ + "/state", scanned->members);
  ASSERT_TRUE(first) << first.error().message();
  auto second = PackUpload(env_, dir_ + "/state", scanned->members);
  ASSERT_TRUE(second);
  // Each pack makes its own temporary file, yet the two files' bytes must be equal.
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(fs::path(first->path).parent_path(), dir_ + "/state");
  EXPECT_TRUE(fs::path(first->path).filename().string().starts_with(".bundle-"));
  EXPECT_TRUE(first->path.ends_with(".zip"));
  EXPECT_EQ(first->size, static_cast<int64_t>(fs::file_size(first->path)));
  EXPECT_EQ(read(first->path), read(second->path)) << "an unchanged bundle packs identically";
  // Method 0 is stored. All three entries carry the fixed 1980 date and mode, in sorted order, and
  // there is no entry for the img folder.
  EXPECT_EQ(python(kListing, first->path),
            "a.txt 0 (1980, 1, 1, 0, 0, 0) 0o100644\n"
            "img/logo.png 0 (1980, 1, 1, 0, 0, 0) 0o100644\n"
            "index.html 0 (1980, 1, 1, 0, 0, 0) 0o100644\n");
  EXPECT_EQ(std::system(("unzip -tqq " + first->path + " >/dev/null").c_str()), 0);

  write("tmp/unpack-1/stale", "removed first");
  // A ceiling of 0 means no ceiling for uploads.
  auto total = UnpackUpload(env_, first->path, dir_ + "/tmp/unpack-1", scanned->hash, 0);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_EQ(*total, scanned->size);
  EXPECT_EQ(read(dir_ + "/tmp/unpack-1/img/logo.png"), std::string(5000, 'p'));
  EXPECT_FALSE(fs::exists(dir_ + "/tmp/unpack-1/stale"));
  // Rescanning what was unpacked must give the original hash, which closes the round trip.
  auto again = ScanBundle(env_, dir_ + "/tmp/unpack-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, scanned->hash);
}

TEST_F(BundleTest, ScanRefusesLinksAndSpecialFiles) {
  write("l.quillo/a", "x");
  fs::create_symlink("a", dir_ + "/l.quillo/link");
  write("p.quillo/a", "x");
  ASSERT_EQ(mkfifo((dir_ + "/p.quillo/pipe").c_str(), 0600), 0);
  // The bundle folder itself is a link here; ScanBundle's Lstat refuses it even though its target
  // is a valid folder.
  fs::create_directory_symlink(dir_ + "/p.quillo", dir_ + "/s.quillo");
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"l.quillo", "bundle " + dir_ + "/l.quillo/link: unsupported file type"},
      {"p.quillo", "bundle " + dir_ + "/p.quillo/pipe: unsupported file type"},
      {"s.quillo", "bundle " + dir_ + "/s.quillo: unsupported file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = ScanBundle(env_, dir_ + "/" + c.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A folder holding only ignored content scans to no members, and its hash is expected to equal
  // the hash of empty content.
  write("e.quillo/.git/x", "only ignored content");
  auto empty = ScanBundle(env_, dir_ + "/e.quillo");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->members.empty());
  EXPECT_EQ(empty->hash, HashBytes(""));
}

TEST_F(BundleTest, ServerPackAndClientUnpack) {
  write("files/s.quillo/z.txt", "last");
  write("files/s.quillo/a/deep.txt", std::string(100'000, 'd'));
  write("files/s.quillo/a.txt", "walk order puts a/ first");
  write("files/s.quillo/.hidden", "nothing is excluded");
  // A different mode and modification time on z.txt show that the download carries each file's own
  // values.
  fs::permissions(dir_ + "/files/s.quillo/z.txt", fs::perms(0755));
  struct utimbuf when {
    1'700'000'000, 1'700'000'000
  };
  ASSERT_EQ(utime((dir_ + "/files/s.quillo/z.txt").c_str(), &when), 0);

  StringSink sink;
  ASSERT_TRUE(WriteBundleArchive(env_, dir_ + "/files/s.quillo", sink));
  // Every write but the last must be at least 4096 bytes, showing that the download writer buffers
  // its output.
  for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_GE(sink.writes[i], 4096u);
  write("download.zip", sink.data);
  // The date is compared with the local-time fields of the same Unix time, since ZIP dates carry
  // no time zone.
  std::string listing = python(
      "import sys,zipfile,time\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, oct(i.external_attr >> 16))\n"
      "print(z.getinfo(\"z.txt\").date_time == time.localtime(1700000000)[:6])",
      dir_ + "/download.zip");
  // Method 8 is deflate. The order is the walk order List gave, not sorted order, and z.txt keeps
  // its 0755 mode.
  EXPECT_EQ(listing,
            ".hidden 8 0o100644\n"
            "a/deep.txt 8 0o100644\n"
            "a.txt 8 0o100644\n"
            "z.txt 8 0o100755\n"
            "True\n");

  auto scanned = ScanBundle(env_, dir_ + "/files/s.quillo");
  ASSERT_TRUE(scanned);
  fs::create_directories(dir_ + "/state");
  // The members fill the ceiling exactly; one byte less refuses them.
  auto over = UnpackDownload(env_, dir_ + "/download.zip", dir_ + "/state", "Sites/s.quillo",
                             scanned->hash, scanned->size - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrQuota)) << over.error().message();
  // The failed unpack removed its temporary folder, leaving state as it was.
  EXPECT_TRUE(fs::is_empty(dir_ + "/state"));
  auto got = UnpackDownload(env_, dir_ + "/download.zip", dir_ + "/state", "Sites/s.quillo",
                            scanned->hash, scanned->size);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->hash, scanned->hash);
  EXPECT_EQ(fs::path(got->dir).parent_path(), dir_ + "/state");
  EXPECT_TRUE(fs::path(got->dir).filename().string().starts_with(".unpack-"));
  EXPECT_EQ(read(got->dir + "/a/deep.txt"), std::string(100'000, 'd'));

  auto unchecked = UnpackDownload(env_, dir_ + "/download.zip", dir_ + "/state", "x", "", kRoomy);
  ASSERT_TRUE(unchecked) << "no expected hash: no comparison";

  // Counted after two successful unpacks have left their folders in state, so only the failing
  // call's own folder is in question.
  size_t before = std::distance(fs::directory_iterator(dir_ + "/state"), {});
  auto wrong = UnpackDownload(env_, dir_ + "/download.zip", dir_ + "/state", "Sites/s.quillo",
                              HashBytes("other"), kRoomy);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "client: bundle hash mismatch for Sites/s.quillo");
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir_ + "/state"), {})), before)
      << "the unpack folder is removed";
}

TEST_F(BundleTest, ServerPackStopsAtSpecialItems) {
  write("s.quillo/a", "x");
  write("s.quillo/b/c", "y");
  fs::create_symlink("/etc/passwd", dir_ + "/s.quillo/b/d");
  StringSink sink;
  auto got = WriteBundleArchive(env_, dir_ + "/s.quillo", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), &ErrNotAFile);
  EXPECT_EQ(got.error().message(), "bundle member is not a file");
  EXPECT_FALSE(WriteBundleArchive(env_, dir_ + "/missing", sink));
}

TEST_F(BundleTest, ClientUnpackRefusals) {
  fs::create_directories(dir_ + "/state");
  struct Case {
    const char* what;
    std::vector<Raw> entries;
    std::string want;
  } cases[] = {
      {"climbing name", {{"../x", "x"}}, "invalid path"},
      {"absolute name", {{"/etc/x", "x"}}, "invalid path"},
      {"file then folder of the same name", {{"a", "x"}, {"a/b", "y"}}, "client: zip entry a/b"},
      {"duplicate", {{"a", "x"}, {"a", "y"}}, "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("in.zip", archiveOf(c.entries));
    auto got = UnpackDownload(env_, dir_ + "/in.zip", dir_ + "/state", "b.quillo", "", kRoomy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(fs::is_empty(dir_ + "/state"));
  }
  write("bad.zip", "not an archive");
  // The archive format error from ArchiveReader::Open passes through on the client, not mapped to
  // another kind.
  EXPECT_TRUE(Is(UnpackDownload(env_, dir_ + "/bad.zip", dir_ + "/state", "b", "", kRoomy).error(),
                 zip::ErrFormat));
}

class UnpackUploadTest : public BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    // A file outside the staging folder whose content must survive every unpack.
    write("outside/sentinel", "untouched");
  }

  // Unpacks bytes as an upload and checks that nothing but the staging
  // folder changed.
  Result<int64_t> unpack(const std::string& bytes, const std::string& declared,
                         int64_t ceiling = 0) {
    // The default ceiling of 0 means no ceiling. Afterwards every file below the temporary folder
    // must be the input, the sentinel or something under staging.
    write("work/in.zip", bytes);
    auto got = UnpackUpload(env_, dir_ + "/work/in.zip", dir_ + "/work/staging", declared, ceiling);
    for (const auto& f : files()) {
      EXPECT_TRUE(f == "work/in.zip" || f == "outside/sentinel" || f.starts_with("work/staging/"))
          << f;
    }
    EXPECT_EQ(read(dir_ + "/outside/sentinel"), "untouched");
    return got;
  }

  std::string staged(const std::string& rel) { return read(dir_ + "/work/staging/" + rel); }
};

// The manifest hash a sender would declare for entries taken at face value
// (file entries under their raw names), so that only the unpacker's own
// checks can refuse them.
std::string declaredFor(const std::vector<Raw>& entries) {
  // Skips folder entries, by trailing '/' or by type bits 040000 under mask 0170000, just as the
  // unpacker leaves them out of its manifest. Each case's declared hash therefore fits its entries
  // as sent, and only the unpacker's own checks refuse them. A manifest that ManifestHash refuses
  // gets the hash of fixed text instead.
  std::vector<ManifestFile> m;
  for (const auto& e : entries) {
    if (!e.name.ends_with('/') && (e.mode & 0170000) != 0040000) {
      m.push_back({e.name, HashBytes(e.data)});
    }
  }
  auto h = ManifestHash(m);
  return h ? *h : HashBytes("refused");
}

TEST_F(UnpackUploadTest, HostileArchivesGiveTheHashError) {
  struct Case {
    const char* what;
    std::vector<Raw> entries;
  } cases[] = {
      {"climbing name", {{"../outside/sentinel", "evil"}}},
      {"climbing folder", {{"a/../../outside/", "", 040755}}},
      {"absolute name", {{"/tmp/evil", "evil"}}},
      {"backslash", {{"..\\outside\\sentinel", "evil"}}},
      {"NUL in name", {{std::string("a\0/../../outside/sentinel", 25), "evil"}}},
      {"NUL only", {{std::string("ab\0", 3), "x"}}},
      {"invalid UTF-8", {{"bad\xFF", "x"}}},
      {"overlong UTF-8", {{"\xC0\xAE\xC0\xAE/x", "x"}}},
      {"empty element", {{"a//b", "x"}}},
      {"dot element", {{"./a", "x"}}},
      {"duplicate names", {{"x", "x"}, {"x", "x"}}},
      {"duplicate after NFC", {{"\xC3\xA5", "x"}, {"a\xCC\x8A", "x"}}},
      {"dots inside a name", {{"notes..txt", "x"}}},
      {"symbolic link", {{"link", "../outside/sentinel", 0120777}}},
      {"link then write through it", {{"d", "../outside", 0120777}, {"d/sentinel", "evil"}}},
      {"device", {{"dev", "", 0020644}}},
      {"fifo", {{"fifo", "", 0010644}}},
      {"file then folder", {{"a", "x"}, {"a/b", "y"}}},
      {"folder then file", {{"a/", "", 040755}, {"a", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the ErrHash kind and, inside unpack(), the absence of anything written outside staging
    // are checked for every case.
    auto got = unpack(archiveOf(c.entries), declaredFor(c.entries));
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().kind(), &ErrHash) << got.error().message();
    }
  }

  const std::vector<Raw> ok = {{"ok", "fine"}};
  const std::string good = archiveOf(ok);
  struct Bytes {
    const char* what;
    std::string bytes;
    std::string declared;
  } broken[] = {
      {"not an archive", "PK\x03\x04 this is not a zip", declaredFor(ok)},
      {"truncated", good.substr(0, good.size() - 10), declaredFor(ok)},
      {"flipped data byte",
       [&] {
         // The entry is stored, so its content appears verbatim in the bytes. The declared hash
         // fits the altered text, which leaves only the archive's own integrity check to catch the
         // change.
         std::string z = good;
         z[z.find("fine")] = 'F';
         return z;
       }(),
       declaredFor({{"ok", "Fine"}})},
      {"manifest differs", good, declaredFor({{"ok", "other"}})},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.what);
    auto got = unpack(c.bytes, c.declared);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().kind(), &ErrHash) << got.error().message();
    }
  }
  EXPECT_TRUE(unpack(good, declaredFor(ok))) << "the undamaged archive passes";
}

TEST_F(UnpackUploadTest, FolderEntriesAndDeflateAreAccepted) {
  std::string hash = manifestOf({{"d/a.txt", "aaa"}, {"b", "bb"}});
  auto plain = unpack(archiveOf({{"d/a.txt", "aaa"}, {"b", "bb"}}), hash);
  ASSERT_TRUE(plain) << plain.error().message();
  // 3 + 2 content bytes; folder entries add nothing to the count.
  EXPECT_EQ(*plain, 5);
  auto with_folders = unpack(archiveOf({{"d/", "", 040755},
                                        {"e", "", 040755},  // a folder by mode alone
                                        {"d/a.txt", "aaa", 0100600, zip::Method::kDeflate},
                                        {"b", "bb"}}),
                             hash);
  ASSERT_TRUE(with_folders) << with_folders.error().message();
  EXPECT_EQ(*with_folders, 5);
  EXPECT_EQ(staged("d/a.txt"), "aaa");
  EXPECT_TRUE(fs::is_directory(dir_ + "/work/staging/e"));
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/work/staging/d/a.txt").c_str(), &st), 0);
  // The 0600 in the archive is ignored: files are created 0644 less the umask. The lambda reads
  // the umask by setting it to 0 and restoring the old value.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
}

TEST_F(UnpackUploadTest, DiskCeiling) {
  const std::string ten(10, 't');
  const std::string hash = manifestOf({{"a", ten}, {"b", ten}});
  const std::string bytes = archiveOf({{"a", ten}, {"b", ten}});
  // 10 + 10 bytes fit a ceiling of 20 exactly.
  EXPECT_EQ(*unpack(bytes, hash, 20), 20) << "exactly at the ceiling";
  EXPECT_EQ(*unpack(bytes, hash, -1), 20) << "no ceiling";
  auto over = unpack(bytes, hash, 19);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), &ErrQuota);
  EXPECT_EQ(over.error().message(), "quota");
  // After a, 9 bytes remain. copyHashed asks for 10, gets 10, which is over, and writes none of
  // them.
  EXPECT_LE(staged("b").size(), 9u) << "nothing written past the ceiling";

  // Once the ceiling is reached even an empty file is refused.
  auto full = unpack(archiveOf({{"a", ten}, {"b", ten}, {"c", ""}}),
                     manifestOf({{"a", ten}, {"b", ten}, {"c", ""}}), 20);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), &ErrQuota);

  // A bomb: 64 MiB of zeros in a small deflated entry stops at the ceiling.
  std::string zeros(64 << 20, '\0');
  auto bomb = unpack(archiveOf({{"bomb", zeros, 0100644, zip::Method::kDeflate}}),
                     manifestOf({{"bomb", zeros}}), 1 << 20);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().kind(), &ErrQuota);
  EXPECT_LE(fs::file_size(dir_ + "/work/staging/bomb"), 1u << 20);
}

// Fails every file creation below the staging folder.
class FailingCreate : public platform::EnvWrapper {
 public:
  // Every Directory handle reachable from OpenDirectory, including those from OpenDir and MakeDir,
  // is wrapped again. CreateFile therefore fails with ENOSPC at any depth, while folder creation
  // still works.
  FailingCreate() : EnvWrapper(platform::Env::Default()) {}
  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    ASSIGN_OR_RETURN(auto dir, target()->OpenDirectory(path));
    return std::unique_ptr<platform::Directory>(new Dir(std::move(dir)));
  }

 private:
  class Dir : public platform::DirectoryWrapper {
   public:
    using DirectoryWrapper::DirectoryWrapper;
    Result<std::unique_ptr<platform::Directory>> OpenDir(std::string_view n) override {
      ASSIGN_OR_RETURN(auto d, target().OpenDir(n));
      return std::unique_ptr<platform::Directory>(new Dir(std::move(d)));
    }
    Result<std::unique_ptr<platform::Directory>> MakeDir(std::string_view n, uint32_t m) override {
      ASSIGN_OR_RETURN(auto d, target().MakeDir(n, m));
      return std::unique_ptr<platform::Directory>(new Dir(std::move(d)));
    }
    Result<std::unique_ptr<platform::WritableFile>> CreateFile(std::string_view n,
                                                               uint32_t) override {
      return platform::OsError("create", Path() + "/" + std::string(n), ENOSPC);
    }
  };
};

TEST_F(UnpackUploadTest, FileSystemFailuresAreGivenAsIs) {
  write("work/in.zip", archiveOf({{"a", "x"}}));
  FailingCreate env;
  auto got =
      UnpackUpload(env, dir_ + "/work/in.zip", dir_ + "/work/staging", manifestOf({{"a", "x"}}), 0);
  ASSERT_FALSE(got);
  // An OS failure while placing an entry is not the uploader's fault, so it keeps its own detail
  // and errno rather than becoming ErrHash.
  EXPECT_FALSE(Is(got.error(), ErrHash));
  ASSERT_NE(As<platform::OsErrorDetail>(got.error()), nullptr);
  EXPECT_EQ(As<platform::OsErrorDetail>(got.error())->errnum, ENOSPC);
}

}  // namespace
}  // namespace kelbrin::fileops
