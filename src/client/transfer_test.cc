// Uploads, downloads and replacements of the engine against a real room
// server. A scripted stand-in answers only what a real server never says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "client/engine.h"
#include "client/room_testing.h"
#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/errors.h"
#include "testutil/string_sink.h"
#include "testutil/temp_dir.h"
#include "zip/writer.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::ResponseWriter;
using testutil::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 % 251);
  return s;
}

// File helpers shared by both fixtures: e_ is the engine under test.
class EngineFiles : public testing::Test {
 protected:
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(e_->abs(rel)).parent_path());
    std::ofstream(e_->abs(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) { return testutil::ReadFile(e_->abs(rel)); }
  LocalObj scanned(const std::string& rel) { return scan(e_->local())->at(rel); }
  // Temporary items the engine left in its state directory.
  std::vector<std::string> stateLeftovers() {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator(e_->state)) {
      std::string n = d.path().filename();
      if (n[0] == '.') out.push_back(n);
    }
    return out;
  }
  std::optional<StoredUpload> record() { return *loadUpload(*e_->env, e_->state); }

  TempDir tmp_;
  std::unique_ptr<Engine> e_;
  Context ctx_ = Context::Background();
};

// Engine A under test in a real room; computer B puts content on the
// server for A to download. Requests the room receives are recorded.
class TransferTest : public EngineFiles {
 protected:
  void SetUp() override {
    e_ = room_.approvedEngine(tmp_.Join("share"), tmp_.Join("state"));
    room_.onRequest([this](Request& r) {
      std::function<void()> hook;
      {
        std::scoped_lock l(mu_);
        if (r.Method() == "POST" && r.Path() == "/api/v1/uploads") ++starts_;
        if (r.Method() == "PUT" && r.Path() == "/api/v1/whole") ++wholes_;
        if (r.Method() == "PUT" && r.Path().starts_with("/api/v1/uploads/")) {
          chunks_.emplace_back(std::stoll(r.Header().Get("X-Kelbrin-Offset")),
                               std::stoll(r.Header().Get("Content-Length")));
        }
        if (r.Method() == "GET" && r.Path() == "/api/v1/files") hook = before_download_;
      }
      if (hook) hook();
    });
  }
  void TearDown() override { room_.onRequest(nullptr); }

  // Puts rel with text on the server through computer B.
  protocol::FileEntry publish(const std::string& rel, const std::string& text,
                              const std::string& base = "") {
    if (!b_) b_ = room_.approvedEngine(tmp_.Join("b-share"), tmp_.Join("b-state"), "Bea");
    fs::create_directories(fs::path(b_->abs(rel)).parent_path());
    std::ofstream(b_->abs(rel), std::ios::binary) << text;
    auto entry = b_->upload(ctx_, base, scan(b_->local())->at(bundleKey(rel)));
    EXPECT_TRUE(entry) << entry.error().message();
    return entry ? *entry : protocol::FileEntry{};
  }
  int starts() {
    std::scoped_lock l(mu_);
    return starts_;
  }
  std::vector<std::pair<int64_t, int64_t>> chunks() {
    std::scoped_lock l(mu_);
    return chunks_;
  }
  int wholes() {
    std::scoped_lock l(mu_);
    return wholes_;
  }

  std::mutex mu_;
  int starts_ = 0;                                   // guarded by mu_
  int wholes_ = 0;                                   // guarded by mu_
  std::vector<std::pair<int64_t, int64_t>> chunks_;  // (offset, length), guarded by mu_
  std::function<void()> before_download_;            // guarded by mu_
  TestRoom room_{tmp_.Join("room")};                 // after what its hook uses
  std::unique_ptr<Engine> b_;
};

// Reports every "sent" value saved in upload.json.
class UploadRecordEnv : public platform::EnvWrapper {
 public:
  UploadRecordEnv() : EnvWrapper(platform::Env::Default()) {}
  Result<void> Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(EnvWrapper::Rename(from, to));
    if (to.ends_with(std::string("/") + kUploadFile) && on_sent) {
      if (auto rec = loadUpload(*target(), platform::PathDir(to)); rec && *rec) {
        on_sent((*rec)->Sent);
      }
    }
    return {};
  }
  std::function<void(int64_t)> on_sent;
};

TEST_F(TransferTest, UploadSendsChunksAndResumesAfterAStop) {
  const std::string data = pattern(10 << 20);
  put("big.bin", data);
  UploadRecordEnv env;
  std::vector<int64_t> sent;
  // The process stops once two chunks are confirmed.
  auto [stoppable, stop] = Context::WithCancel(ctx_);
  env.on_sent = [&, stop = stop](int64_t s) {
    sent.push_back(s);
    if (s == 8 << 20) stop();
  };
  e_->env = &env;
  ASSERT_FALSE(e_->upload(stoppable, "", scanned("big.bin")));
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Sent, 8 << 20);
  EXPECT_EQ(rec->Size, 10 << 20);
  EXPECT_EQ(rec->SHA256, protocol::HashBytes(data));

  // A new engine (a restart) resumes from the saved offset.
  e_ = MUST(newEngine(env, e_->cfg));
  auto entry = e_->upload(ctx_, "", scanned("big.bin"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->SHA256, protocol::HashBytes(data));
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(chunks(), (std::vector<std::pair<int64_t, int64_t>>{
                          {0, 4194304}, {4194304, 4194304}, {8388608, 2097152}}));
  EXPECT_EQ(sent, (std::vector<int64_t>{0, 4194304, 8388608, 10485760}));
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/big.bin"), data);
  EXPECT_FALSE(record());
}

TEST_F(TransferTest, UploadStartsAfreshWhenTheRecordDoesNotMatchOrTheServerForgot) {
  put("a.txt", "hello");
  ASSERT_TRUE(
      saveUpload(*e_->env, e_->state,
                 {"old", "a.txt", 5, protocol::HashBytes("hello"), "other-base", false, 0}));
  ASSERT_TRUE(e_->upload(ctx_, "", scanned("a.txt")));
  EXPECT_EQ(starts(), 1);

  // A matching record whose upload the server does not know: one restart.
  put("b.txt", "world!");
  ASSERT_TRUE(
      saveUpload(*e_->env, e_->state,
                 {std::string(32, 'a'), "b.txt", 6, protocol::HashBytes("world!"), "", false, 3}));
  auto entry = e_->upload(ctx_, "", scanned("b.txt"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/b.txt"), "world!");
  EXPECT_FALSE(record());
}

TEST_F(TransferTest, UploadOfAChangedFileIsRetriedLater) {
  put("a.txt", "one");
  LocalObj seen = scanned("a.txt");
  put("a.txt", "two!");
  EXPECT_TRUE(Is(e_->upload(ctx_, "", seen).error(), ErrRetry));
  EXPECT_TRUE(Is(e_->uploadWhole(ctx_, "", seen).error(), ErrRetry));
  put("a.txt", "owt");  // the same size
  EXPECT_TRUE(Is(e_->uploadWhole(ctx_, "", seen).error(), ErrRetry));
  EXPECT_EQ(starts(), 0);
}

TEST_F(TransferTest, SmallFileTravelsInOneRequestOrInOneChunkToAnOlderServer) {
  const struct {
    const char* name;
    bool older;  // the server lacks the single-request upload
  } cases[] = {{"current server", false}, {"older server", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.older) {
      room_.intercept([](ResponseWriter& w, Request& r) {
        if (r.Path() != "/api/v1/whole") return false;
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
        return true;
      });
    }
    const int starts_before = starts(), wholes_before = wholes();
    const std::string dir = c.older ? "old/" : "new/";
    put(dir + "small.txt", pattern(1000));
    put(dir + "empty.txt", "");
    put(dir + "base.txt", "first");
    auto first = e_->uploadWhole(ctx_, "", scanned(dir + "base.txt"));
    ASSERT_TRUE(first) << first.error().message();
    put(dir + "base.txt", "second");
    for (const std::string rel : {"small.txt", "empty.txt"}) {
      auto entry = e_->uploadWhole(ctx_, "", scanned(dir + rel));
      ASSERT_TRUE(entry) << entry.error().message();
      EXPECT_EQ(testutil::ReadFile(room_.files() + "/" + dir + rel), read(dir + rel));
    }
    // Over the version the server holds; a stale base is a conflict either way.
    auto second = e_->uploadWhole(ctx_, first->SHA256, scanned(dir + "base.txt"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(testutil::ReadFile(room_.files() + "/" + dir + "base.txt"), "second");
    put(dir + "base.txt", "third");
    EXPECT_TRUE(
        Is(e_->uploadWhole(ctx_, first->SHA256, scanned(dir + "base.txt")).error(), ErrConflict));
    // One single-request upload tells that the server is older; from then
    // on the three requests carry every file.
    EXPECT_EQ(wholes() - wholes_before, c.older ? 1 : 5);
    EXPECT_EQ(starts() - starts_before, c.older ? 5 : 0);
    EXPECT_FALSE(record());
  }
  EXPECT_EQ(chunks(), (std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {0, 1000}, {0, 6}}));
  // Grown past the limit since the scan: read no further, sent later.
  LocalObj seen = scanned("new/small.txt");
  put("new/small.txt", pattern(kWholeUploadLimit + 10));
  const int wholes_before = wholes();
  EXPECT_TRUE(Is(e_->uploadWhole(ctx_, "", seen).error(), ErrRetry));
  EXPECT_EQ(wholes(), wholes_before);
}

// Counts the bytes read from files below a folder.
class ReadCountingEnv : public platform::EnvWrapper {
 public:
  explicit ReadCountingEnv(std::string folder)
      : EnvWrapper(platform::Env::Default()), folder_(std::move(folder) + "/") {}
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    ASSIGN_OR_RETURN(auto file, EnvWrapper::OpenRead(path));
    if (!path.starts_with(folder_)) return file;
    return std::unique_ptr<platform::ReadableFile>(
        std::make_unique<Counted>(std::move(file), &bytes));
  }
  std::atomic<int64_t> bytes{0};

 private:
  class Counted : public platform::ReadableFile {
   public:
    Counted(std::unique_ptr<platform::ReadableFile> inner, std::atomic<int64_t>* bytes)
        : inner_(std::move(inner)), bytes_(bytes) {}
    Result<size_t> Read(std::span<char> buf) override {
      ASSIGN_OR_RETURN(size_t n, inner_->Read(buf));
      *bytes_ += static_cast<int64_t>(n);
      return n;
    }
    Result<int64_t> Seek(int64_t offset, platform::Whence whence) override {
      return inner_->Seek(offset, whence);
    }
    Result<platform::FileInfo> Stat() override { return inner_->Stat(); }
    const std::string& Path() const override { return inner_->Path(); }

   private:
    std::unique_ptr<platform::ReadableFile> inner_;
    std::atomic<int64_t>* bytes_;
  };
  const std::string folder_;
};

TEST_F(TransferTest, UploadReadsTheFileOnceAndRefusesOneChangedOnTheWay) {
  const std::string data = pattern(9 << 20);
  put("big.bin", data);
  const LocalObj seen = scanned("big.bin");
  ReadCountingEnv env(e_->folder);
  e_->env = &env;
  auto entry = e_->upload(ctx_, "", seen);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/big.bin"), data);
  EXPECT_EQ(env.bytes, int64_t{9} << 20);

  // Rewritten (same size, same time and inode) while its chunks travel:
  // nothing is installed, and the next turn sends it again.
  put("other.bin", data);
  const LocalObj other = scanned("other.bin");
  const auto when = fs::last_write_time(e_->abs("other.bin"));
  room_.onRequest([&](Request& r) {
    if (r.Method() != "PUT" || r.Header().Get("X-Kelbrin-Offset") != "0") return;
    std::string changed = data;
    changed[(8 << 20) + 1] ^= 1;  // in the last chunk, not read yet
    std::fstream f(e_->abs("other.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f << changed;
    f.close();
    fs::last_write_time(e_->abs("other.bin"), when);
  });
  EXPECT_TRUE(Is(e_->upload(ctx_, "", other).error(), ErrRetry));
  EXPECT_FALSE(fs::exists(room_.files() + "/other.bin"));
  EXPECT_FALSE(record());

  // A cached hash the file no longer has, with nothing in its times to
  // show it: the server refuses the upload and the cache forgets the hash.
  room_.onRequest(nullptr);
  put("stale.bin", data);
  fs::last_write_time(e_->abs("stale.bin"), when);
  e_->hashCache.Remember(e_->abs("stale.bin"), protocol::HashBytes("before"),
                         *e_->env->Lstat(e_->abs("stale.bin")));
  const LocalObj stale = scanned("stale.bin");
  ASSERT_EQ(stale.Hash, protocol::HashBytes("before"));
  EXPECT_TRUE(Is(e_->upload(ctx_, "", stale).error(), ErrRetry));
  EXPECT_FALSE(fs::exists(room_.files() + "/stale.bin"));
  EXPECT_EQ(scanned("stale.bin").Hash, protocol::HashBytes(data));
}

TEST_F(TransferTest, BundleUploadSendsTheZipAndRemovesIt) {
  put("s.quillo/index.html", "<p>");
  put("s.quillo/a/b.css", "b");
  LocalObj b = scanned("s.quillo");
  auto entry = e_->upload(ctx_, "", b);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->SHA256, b.Hash);
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/s.quillo/index.html"), "<p>");
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/s.quillo/a/b.css"), "b");
  EXPECT_TRUE(stateLeftovers().empty());
}

TEST_F(TransferTest, DownloadPutsCheckedContentInPlace) {
  put("dir/a.txt", "old copy");
  const auto entry = publish("dir/a.txt", "server copy");
  ASSERT_TRUE(e_->download(ctx_, {.Path = "dir/a.txt", .Size = entry.Size, .Generation = 0},
                           scanned("dir/a.txt")));
  EXPECT_EQ(read("dir/a.txt"), "server copy");
  // The generation comes from the answer's header.
  EXPECT_EQ(e_->idx.Files["dir/a.txt"],
            (StoredFile{protocol::HashBytes("server copy"), entry.Generation, false}));
  EXPECT_GT(entry.Generation, 0);
  EXPECT_TRUE(e_->wroteAt.count("dir/a.txt"));
  EXPECT_TRUE(stateLeftovers().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(e_->abs("dir")), {}), 1);
  // A new file too: readable by others like any file the person saves.
  publish("dir/new.txt", "new");
  ASSERT_TRUE(e_->download(ctx_, {.Path = "dir/new.txt", .Size = 3}, LocalObj{}));
  EXPECT_EQ(read("dir/new.txt"), "new");
  EXPECT_EQ(fs::status(e_->abs("dir/new.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_TRUE(stateLeftovers().empty());
}

// Notes folder flushes, file system flushes, saves of index.json and
// items moved to their place, in order.
class FlushRecordingEnv : public platform::EnvWrapper {
 public:
  FlushRecordingEnv() : EnvWrapper(platform::Env::Default()) {}
  Result<void> SyncDir(const std::string& dir) override {
    note("flush " + dir);
    return EnvWrapper::SyncDir(dir);
  }
  Result<void> SyncFileSystem(const std::string& dir) override {
    note("flush file system");
    return EnvWrapper::SyncFileSystem(dir);
  }
  Result<void> RenameNoReplace(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(EnvWrapper::RenameNoReplace(from, to));
    const std::string name = to.substr(to.rfind('/') + 1);
    if (name[0] != '.') note("place " + name);
    return {};
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(EnvWrapper::Rename(from, to));
    if (to.ends_with("/index.json")) note("save index");
    return {};
  }
  std::vector<std::string> taken() {
    std::scoped_lock l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void note(std::string what) {
    std::scoped_lock l(mu_);
    seen_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

TEST_F(TransferTest, DownloadedFilesAreRecordedOnlyAfterOneFlushOfTheirFolder) {
  std::vector<protocol::FileEntry> entries;
  for (const char* rel : {"dir/a.txt", "dir/b.txt", "dir/c.txt"}) {
    entries.push_back(publish(rel, rel));
  }
  FlushRecordingEnv env;
  e_->env = &env;
  // Saved by flushIndex alone.
  e_->indexSaveEvery = std::chrono::hours(1);
  e_->indexSavedAt = std::chrono::steady_clock::now();
  // The flushes of the shared folder and the saves of the index, in order.
  auto seen = [&] {
    std::vector<std::string> out;
    for (std::string& what : env.taken()) {
      if (what.starts_with("flush " + e_->folder) || what == "save index") out.push_back(what);
    }
    return out;
  };
  for (const auto& entry : entries) {
    ASSERT_TRUE(e_->download(ctx_, {.Path = entry.Path, .Size = entry.Size}, LocalObj{}));
  }
  EXPECT_EQ(read("dir/c.txt"), "dir/c.txt");
  EXPECT_EQ(seen(), std::vector<std::string>{});
  ASSERT_TRUE(e_->flushIndex());
  EXPECT_EQ(seen(), (std::vector<std::string>{"flush " + e_->abs("dir"), "save index"}));
}

TEST_F(TransferTest, FetchedFilesAreFlushedTogetherBeforeAnyIsPlaced) {
  std::vector<protocol::FileEntry> entries;
  for (const char* rel : {"a.txt", "b.txt", "c.txt", "d.txt"}) entries.push_back(publish(rel, rel));
  FlushRecordingEnv env;
  e_->env = &env;
  auto placing = [&] {
    std::vector<std::string> out;
    for (std::string& what : env.taken()) {
      if (what == "flush file system" || what.starts_with("place ")) out.push_back(what);
    }
    return out;
  };
  std::vector<Engine::Fetched> got;
  for (size_t i = 0; i < 3; ++i) {
    auto fetched = e_->fetch(ctx_, entries[i].Path, entries[i]);
    ASSERT_TRUE(fetched) << fetched.error().message();
    got.push_back(std::move(*fetched));
  }
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(e_->place(entries[i].Path, LocalObj{}, got[i]));
  EXPECT_EQ(placing(), (std::vector<std::string>{"flush file system", "place a.txt", "place b.txt",
                                                 "place c.txt"}));
  // A fetch that ends after the flush waits for one of its own.
  ASSERT_TRUE(e_->download(ctx_, entries[3], LocalObj{}));
  EXPECT_EQ(placing(), (std::vector<std::string>{"flush file system", "place d.txt"}));
  for (const auto& entry : entries) EXPECT_EQ(read(entry.Path), entry.Path);
}

TEST_F(TransferTest, DownloadLeavesALocallyEditedFileAlone) {
  put("a.txt", "mine");
  publish("a.txt", "theirs");
  const LocalObj seen = scanned("a.txt");
  {
    std::scoped_lock l(mu_);
    before_download_ = [this] { put("a.txt", "mine, edited"); };
  }
  auto r = e_->download(ctx_, {.Path = "a.txt", .Size = 6}, seen);
  EXPECT_TRUE(Is(r.error(), ErrRetry));
  EXPECT_EQ(read("a.txt"), "mine, edited");
  EXPECT_TRUE(stateLeftovers().empty());
}

TEST_F(TransferTest, DownloadRefusesUnsafeParentsAndBadPaths) {
  put("file", "x");
  EXPECT_EQ(e_->download(ctx_, {.Path = "file/a.txt"}, LocalObj{}).error().message(),
            "client: unsafe parent for file/a.txt");
  fs::create_directories(e_->abs("real"));
  fs::create_directory_symlink(e_->abs("real"), e_->abs("link"));
  EXPECT_EQ(e_->download(ctx_, {.Path = "link/a.txt"}, LocalObj{}).error().message(),
            "client: unsafe parent for link/a.txt");
  EXPECT_EQ(e_->download(ctx_, {.Path = "../x"}, LocalObj{}).error().message(),
            "client: invalid download path");
  EXPECT_TRUE(
      Is(e_->download(ctx_, {.Path = "missing"}, LocalObj{}).error(), platform::ErrNotExist));
}

TEST_F(TransferTest, BundleDownloadReplacesTheFolder) {
  put("s.quillo/old.html", "old");
  fs::create_directories(tmp_.Join("b-share/s.quillo/css"));
  std::ofstream(tmp_.Join("b-share/s.quillo/css/a.css")) << "a";
  const auto entry = publish("s.quillo/index.html", "<p>");
  auto manifest = protocol::ManifestHash(
      {{"css/a.css", protocol::HashBytes("a")}, {"index.html", protocol::HashBytes("<p>")}});
  ASSERT_EQ(entry.SHA256, *manifest);
  ASSERT_TRUE(e_->download(ctx_, {.Path = "s.quillo", .Size = entry.Size, .Bundle = true},
                           scanned("s.quillo")));
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");
  EXPECT_EQ(read("s.quillo/css/a.css"), "a");
  EXPECT_FALSE(fs::exists(e_->abs("s.quillo/old.html")));
  EXPECT_EQ(e_->idx.Files["s.quillo"], (StoredFile{*manifest, entry.Generation, true}));
  EXPECT_TRUE(stateLeftovers().empty());
}

TEST_F(TransferTest, InterruptedSwapIsRepairedAtTheNextStart) {
  // A crash after the old copy was moved aside and before the new one was
  // put in place.
  fs::create_directories(e_->abs("d/.kelbrin-backup-x1"));
  std::ofstream(e_->abs("d/.kelbrin-backup-x1/a.txt")) << "old";
  ASSERT_TRUE(newEngine(*platform::Env::Default(), e_->cfg));
  EXPECT_EQ(read("d/a.txt"), "old");
  EXPECT_FALSE(fs::exists(e_->abs("d/.kelbrin-backup-x1")));
}

// What a stopped engine left behind (downloads, unpacked and packed
// bundles and half-written state files in the state directory, staged new
// content in the shared folder) is gone when it starts again, and none of
// it reaches the server.
TEST_F(TransferTest, LeftoversOfAStoppedEngineAreSweptAtStart) {
  put("d/keep.txt", "kept");
  const std::vector<std::string> in_state = {".download-0123456789ab",
                                             ".unpack-0123456789ab/index.html",
                                             ".bundle-0123456789ab.zip", ".tmp-0123456789ab"};
  const std::vector<std::string> staged = {".kelbrin-stage-0123456789ab",
                                           "d/.kelbrin-stage-0123456789ab",
                                           "d/s.quillo/.kelbrin-stage-0123456789ab"};
  for (const auto& rel : in_state) {
    fs::create_directories(fs::path(e_->state + "/" + rel).parent_path());
    std::ofstream(e_->state + "/" + rel) << "left";
  }
  put(staged[0], "left");
  put(staged[1] + "/index.html", "left");
  put(staged[2], "left");
  put("d/s.quillo/index.html", "<p>");

  e_ = MUST(newEngine(*platform::Env::Default(), e_->cfg));
  e_->outLine = [](std::string_view) {};
  EXPECT_TRUE(stateLeftovers().empty());
  for (const auto& rel : staged) EXPECT_FALSE(fs::exists(e_->abs(rel))) << rel;
  ASSERT_TRUE(e_->reconcile(ctx_));
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/d/keep.txt"), "kept");
  std::vector<std::string> on_server;
  for (const auto& d : fs::recursive_directory_iterator(room_.files())) {
    if (d.is_regular_file()) on_server.push_back(fs::relative(d.path(), room_.files()));
  }
  std::sort(on_server.begin(), on_server.end());
  EXPECT_EQ(on_server, (std::vector<std::string>{"d/keep.txt", "d/s.quillo/index.html"}));
}

TEST_F(TransferTest, SwapPathRestoresTheOldItemWhenTheNewOneCannotMove) {
  put("a.txt", "old");
  auto r = swapPath(*e_->env, e_->abs("missing-item"), e_->abs("a.txt"), scanned("a.txt"));
  EXPECT_FALSE(r);
  EXPECT_EQ(read("a.txt"), "old");
  for (const auto& d : fs::directory_iterator(e_->folder)) {
    EXPECT_EQ(d.path().filename(), "a.txt");
  }
}

// The new item goes in only where the scan's view still holds; what a
// person did since stays as it is, and so does the new item.
TEST_F(TransferTest, SwapPathLeavesWhatChangedSinceTheScan) {
  struct Case {
    std::string what;
    bool scanned;  // a.txt was there for the scan
    std::function<void()> change;
    std::string want;  // the content at the target afterwards, "" for none
  } cases[] = {
      {"appeared", false, [&] { put("a.txt", "appeared"); }, "appeared"},
      {"edited, same size", true, [&] { put("a.txt", "edit"); }, "edit"},
      {"removed", true, [&] { fs::remove(e_->abs("a.txt")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(e_->folder);
    fs::create_directories(e_->folder);
    if (c.scanned) put("a.txt", "scan");
    const LocalObj seen = c.scanned ? scanned("a.txt") : LocalObj{};
    c.change();
    put("new-item", "new");
    EXPECT_TRUE(
        Is(swapPath(*e_->env, e_->abs("new-item"), e_->abs("a.txt"), seen).error(), ErrRetry));
    EXPECT_EQ(read("new-item"), "new");
    EXPECT_EQ(fs::exists(e_->abs("a.txt")) ? read("a.txt") : "", c.want);
    fs::remove(e_->abs("new-item"));
    for (const auto& d : fs::directory_iterator(e_->folder)) {
      EXPECT_EQ(d.path().filename(), "a.txt");
    }
  }
}

TEST_F(TransferTest, SweepUpload) {
  put("a.txt", "a");
  const StoredUpload rec{"id", "a.txt", 1, protocol::HashBytes("a"), "", false, 0};
  ASSERT_TRUE(saveUpload(*e_->env, e_->state, rec));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_TRUE(record());  // unfinished: kept
  ASSERT_TRUE(e_->remember("a.txt", protocol::HashBytes("a"), 4, false));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_FALSE(record());  // finished but not cleared
  ASSERT_TRUE(saveUpload(*e_->env, e_->state, {"id", "gone.txt", 1, "h", "", false, 0}));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_FALSE(record());  // its path is gone
}

// Answers a real server never gives: a server that forgets every upload it
// just created, a body that does not match its announced hash, a generation
// header that does not parse, and bundle ZIPs with hostile or wrong content.
class ScriptedTransferTest : public EngineFiles {
 protected:
  void SetUp() override {
    config::Client cfg{.Server = srv_.URL(""),
                       .Folder = tmp_.Join("share"),
                       .Person = "Ada",
                       .Computer = "pc",
                       .State = tmp_.Join("state")};
    e_ = MUST(newEngine(*platform::Env::Default(), cfg));
  }
  // Downloads answer body with hash announced, followed by filler bytes up
  // to stream bytes in all for as long as the client takes them.
  void serve(std::string body, std::string hash, std::string generation = "12",
             int64_t stream = 0) {
    std::scoped_lock l(mu_);
    body_ = std::move(body);
    hash_ = std::move(hash);
    generation_ = std::move(generation);
    stream_ = stream;
    streamed_ = 0;
  }
  // What the last download answer sent; waits for it to end.
  int64_t streamed() {
    std::scoped_lock l(mu_);
    return streamed_;
  }

  std::mutex mu_;
  int starts_ = 0;                        // guarded by mu_
  std::string body_, hash_, generation_;  // guarded by mu_
  int64_t stream_ = 0, streamed_ = 0;     // guarded by mu_
  http::testing::TestServer srv_{[this](ResponseWriter& w, Request& r) {
    (void)http::Discard(r.Body());
    std::scoped_lock l(mu_);
    if (r.Method() == "POST" && r.Path() == "/api/v1/uploads") {
      w.WriteHeader(201);
      (void)w.Write(*protocol::EncodeJSON(protocol::UploadCreated{std::to_string(++starts_)}));
      return;
    }
    if (r.Method() == "GET" && r.Path() == "/api/v1/files") {
      if (!hash_.empty()) w.Header().Set("X-Kelbrin-SHA256", hash_);
      w.Header().Set("X-Kelbrin-Generation", generation_);
      if (!w.Write(body_)) return;
      streamed_ = static_cast<int64_t>(body_.size());
      const std::string filler(64 << 10, 'x');
      while (streamed_ < stream_ && w.Write(filler)) streamed_ += int64_t(filler.size());
      return;
    }
    w.WriteHeader(404);
  }};
};

TEST_F(ScriptedTransferTest, OneFreshRestartAfterOffsetThenTheErrorStands) {
  put("b.txt", "world!");
  auto refused = e_->upload(ctx_, "", scanned("b.txt"));
  EXPECT_TRUE(Is(refused.error(), ErrOffset));
  std::scoped_lock l(mu_);
  EXPECT_EQ(starts_, 2);
}

TEST_F(ScriptedTransferTest, DownloadRejectsABodyThatDoesNotMatchItsHash) {
  put("dir/a.txt", "local copy");
  serve("tampered", protocol::HashBytes("something else"));
  auto r = e_->download(ctx_, {.Path = "dir/a.txt", .Size = 8}, scanned("dir/a.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client: hash mismatch for dir/a.txt");
  EXPECT_EQ(read("dir/a.txt"), "local copy");
  EXPECT_TRUE(stateLeftovers().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(e_->abs("dir")), {}), 1);
}

TEST_F(ScriptedTransferTest, LargeDownloadsAreCheckedAsTheyArrive) {
  // Many pieces of a buffer each: a byte changed anywhere is found.
  const std::string data = pattern((3 << 20) + 17);
  struct Case {
    const char* name;
    size_t changed;  // the byte served changed, or npos
  } cases[] = {{"whole", std::string::npos}, {"first byte", 0}, {"last byte", data.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = data;
    if (c.changed != std::string::npos) body[c.changed] ^= 1;
    serve(body, protocol::HashBytes(data));
    auto r = e_->download(ctx_, {.Path = "big.bin", .Size = static_cast<int64_t>(data.size())},
                          LocalObj{});
    if (c.changed == std::string::npos) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(read("big.bin") == data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "client: hash mismatch for big.bin");
    }
    EXPECT_TRUE(stateLeftovers().empty());
    fs::remove(e_->abs("big.bin"));
  }
}

TEST_F(ScriptedTransferTest, DownloadTakesTheEntrysGenerationWhenTheHeaderDoesNotParse) {
  serve("x", protocol::HashBytes("x"), "12abc");
  ASSERT_TRUE(e_->download(ctx_, {.Path = "a.txt", .Size = 1, .Generation = 4}, LocalObj{}));
  EXPECT_EQ(e_->idx.Files["a.txt"].Generation, 4);
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  testutil::StringSink sink;
  zip::ArchiveWriter w(sink);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(w.Begin({name, zip::Method::kDeflate, Now(), 0100644, int64_t(data.size())}));
    EXPECT_TRUE(w.Write(data));
  }
  EXPECT_TRUE(w.Close());
  return sink.data;
}

TEST_F(ScriptedTransferTest, BundleDownloadWithWrongOrHostileContentChangesNothing) {
  put("s.quillo/index.html", "<p>");
  // Content that does not match the announced manifest hash.
  serve(zipOf({{"index.html", "<b>"}}),
        *protocol::ManifestHash({{"index.html", protocol::HashBytes("<i>")}}));
  const LocalObj seen = scanned("s.quillo");
  auto wrong = e_->download(ctx_, {.Path = "s.quillo", .Size = 3, .Bundle = true}, seen);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "client: bundle hash mismatch for s.quillo");
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");

  // A hostile name fails the whole install (no hash to check: only the
  // name can fail it).
  serve(zipOf({{"ok.html", "x"}, {"../evil", "x"}}), "");
  auto r = e_->download(ctx_, {.Path = "s.quillo", .Size = 2, .Bundle = true}, seen);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), protocol::ErrInvalidPath)) << r.error().message();
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");
  EXPECT_FALSE(fs::exists(tmp_.Join("evil")));
  EXPECT_FALSE(fs::exists(e_->state + "/evil"));
  EXPECT_TRUE(stateLeftovers().empty());
  for (const auto& d : fs::directory_iterator(e_->folder)) {
    EXPECT_EQ(d.path().filename(), "s.quillo");
  }
}

// Reports little free space, as on a nearly full disk.
class SmallDiskEnv : public platform::EnvWrapper {
 public:
  explicit SmallDiskEnv(int64_t free) : EnvWrapper(platform::Env::Default()), free_(free) {}
  Result<int64_t> FreeSpace(const std::string&) override { return free_; }

 private:
  const int64_t free_;
};

// A body longer than the entry's version is read only to one byte past its
// size; a body of unknown size, and every bundle archive, only while it fits
// on the disk.
TEST_F(ScriptedTransferTest, DownloadStopsReadingAtItsLimit) {
  put("a.txt", "local");
  put("s.quillo/index.html", "<p>");
  SmallDiskEnv env(4 << 20);
  e_->env = &env;
  const std::string hello_hash = protocol::HashBytes("hello");
  const int64_t endless = int64_t{256} << 20;
  struct Case {
    std::string what;
    protocol::FileEntry entry;
    std::string error;
  } cases[] = {
      {"longer than its entry",
       {.Path = "a.txt", .Size = 5, .SHA256 = hello_hash},
       "client: size mismatch for a.txt"},
      {"of unknown size",
       {.Path = "a.txt", .Size = kUnknownSize},
       "client: a.txt does not fit on the disk"},
      {"a bundle archive",
       {.Path = "s.quillo", .Size = 3, .Bundle = true},
       "client: s.quillo does not fit on the disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve("hello", hello_hash, "12", endless);
    auto r = e_->download(ctx_, c.entry, scanned(c.entry.Path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_LT(streamed(), endless);
    EXPECT_EQ(read("a.txt"), "local");
    EXPECT_EQ(read("s.quillo/index.html"), "<p>");
    EXPECT_TRUE(stateLeftovers().empty());
  }
}

// A deflated archive whose members unpack far beyond the bundle's size
// (its entry's member total, or the free space when that is not known)
// writes no more than that and changes nothing.
TEST_F(ScriptedTransferTest, BundleUnpacksNoFurtherThanItsSize) {
  put("s.quillo/index.html", "<p>");
  const std::string zeros(32 << 20, '\0');
  const std::string manifest =
      *protocol::ManifestHash({{"index.html", protocol::HashBytes(zeros)}});
  serve(zipOf({{"index.html", zeros}}), manifest);
  SmallDiskEnv env(1 << 20);
  struct Case {
    std::string what;
    int64_t size;
    std::string error;
  } cases[] = {
      {"beyond the entry's size", 3, "client: size mismatch for s.quillo"},
      {"beyond the free space", kUnknownSize, "client: s.quillo does not fit on the disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e_->env = c.size == kUnknownSize ? static_cast<platform::Env*>(&env) : platform::Env::Default();
    auto r =
        e_->download(ctx_, {.Path = "s.quillo", .Size = c.size, .SHA256 = manifest, .Bundle = true},
                     scanned("s.quillo"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(read("s.quillo/index.html"), "<p>");
    EXPECT_EQ(std::distance(fs::directory_iterator(e_->abs("s.quillo")), {}), 1);
    EXPECT_TRUE(stateLeftovers().empty());
  }
}

TEST(HeaderInt, Table) {
  http::Headers h;
  h.Set("A", "42");
  h.Set("B", "4x");
  h.Set("C", "-7");
  EXPECT_EQ(headerInt(h, "A"), 42);
  EXPECT_EQ(headerInt(h, "B"), std::nullopt);
  EXPECT_EQ(headerInt(h, "C"), -7);
  EXPECT_EQ(headerInt(h, "D"), std::nullopt);
}

}  // namespace
}  // namespace kelbrin::client
