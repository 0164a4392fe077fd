#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/engine.h"
#include "http/io.h"
#include "http/request.h"
#include "http/response.h"
#include "http/testing.h"
#include "platform/errors.h"
#include "protocol/errors.h"
#include "testutil/temp_dir.h"
#include "zip/writer.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;
using http::Request;
using http::ResponseWriter;
using http::testing::TestServer;
using testutil::TempDir;

struct StringSink : Writer {
  std::string data;
  Result<void> Write(std::string_view d) override {
    data.append(d);
    return {};
  }
};

// A stand-in for the room server's upload and download calls: enough of
// the protocol for the client's side of it (uploads kept in memory, one
// stored file per path).
class FakeRoom {
 public:
  struct Upload {
    std::string path, data;
    int64_t size = 0;
  };
  std::mutex mu;
  std::map<std::string, Upload> uploads;
  std::vector<std::pair<int64_t, int64_t>> chunks;  // (offset, length)
  int starts = 0;
  int fail_chunk_at = -1;  // answer 503 to the chunk with this index
  bool forget_uploads = false;
  // Downloads: content, headers to send, and a hook run before answering.
  std::map<std::string, std::string> files;
  std::string lie_hash;
  std::string bundle_header;
  std::string generation_header = "12";
  std::function<void()> before_download;

  void handle(ResponseWriter& w, Request& r) {
    std::string body = *http::ReadAll(r.Body(), 8 << 20);
    std::scoped_lock l(mu);
    const std::string& p = r.Path();
    if (r.Method() == "POST" && p == "/api/v1/uploads") {
      protocol::UploadStart s;
      (void)protocol::DecodeJSON(body, &s);
      std::string id = "up " + std::to_string(++starts);
      uploads[id] = {s.Path, "", s.Size};
      w.WriteHeader(201);
      (void)w.Write(*protocol::EncodeJSON(protocol::UploadCreated{id}));
      return;
    }
    if (r.Method() == "PUT" && p.rfind("/api/v1/uploads/", 0) == 0) {
      auto it = uploads.find(p.substr(16));
      if (forget_uploads || it == uploads.end()) return w.WriteHeader(404);
      int64_t off = std::stoll(r.Header().Get("X-Kelbrin-Offset"));
      if (int(chunks.size()) == fail_chunk_at) {
        fail_chunk_at = -1;
        return w.WriteHeader(503);
      }
      chunks.emplace_back(off, body.size());
      if (off != int64_t(it->second.data.size())) {
        w.WriteHeader(409);
        (void)w.Write("{\"error\":\"offset\"}");
        return;
      }
      it->second.data += body;
      return w.WriteHeader(204);
    }
    if (r.Method() == "POST" && p.size() > 9 && p.substr(p.size() - 9) == "/complete") {
      auto it = uploads.find(p.substr(16, p.size() - 16 - 9));
      if (it == uploads.end()) return w.WriteHeader(404);
      protocol::FileEntry e{it->second.path, int64_t(it->second.data.size()),
                            protocol::HashBytes(it->second.data), 5};
      files[it->second.path] = it->second.data;
      uploads.erase(it);
      (void)w.Write(*protocol::EncodeJSON(e));
      return;
    }
    if (r.Method() == "GET" && p == "/api/v1/files") {
      if (before_download) before_download();
      auto it = files.find(r.QueryValue("path"));
      if (it == files.end()) return w.WriteHeader(404);
      w.Header().Set("X-Kelbrin-SHA256",
                     lie_hash.empty() ? protocol::HashBytes(it->second) : lie_hash);
      w.Header().Set("X-Kelbrin-Generation", generation_header);
      if (bundle_header == "-") w.Header().Del("X-Kelbrin-SHA256");
      if (!bundle_header.empty() && bundle_header != "-") {
        w.Header().Set("X-Kelbrin-SHA256", bundle_header);
      }
      (void)w.Write(it->second);
      return;
    }
    w.WriteHeader(400);
  }
};

class TransferTest : public testing::Test {
 protected:
  void SetUp() override {
    cfg_.Server = srv_.URL("");
    cfg_.Folder = tmp_.path() + "/share";
    cfg_.State = tmp_.path() + "/state";
    cfg_.Person = "Ada";
    cfg_.Computer = "pc";
    e_ = std::move(*newEngine(*platform::Env::Default(), cfg_));
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(e_->abs(rel)).parent_path());
    std::ofstream(e_->abs(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(e_->abs(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  LocalObj scanned(const std::string& rel) { return scan(e_->local())->at(rel); }
  std::vector<std::string> stateLeftovers() {
    std::vector<std::string> out;
    for (const auto& d : fs::directory_iterator(cfg_.State)) {
      std::string n = d.path().filename();
      if (n[0] == '.') out.push_back(n);
    }
    return out;
  }
  std::optional<StoredUpload> record() { return *loadUpload(*e_->env, cfg_.State); }

  TempDir tmp_;
  FakeRoom room_;
  TestServer srv_{[this](ResponseWriter& w, Request& r) { room_.handle(w, r); }};
  config::Client cfg_;
  std::unique_ptr<Engine> e_;
  Context ctx_ = Context::Background();
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 % 251);
  return s;
}

TEST_F(TransferTest, UploadSendsChunksAndKeepsProgress) {
  const std::string data = pattern(10 << 20);
  put("big.bin", data);
  // The third chunk fails once, as if the connection dropped there.
  room_.fail_chunk_at = 2;
  auto first = e_->upload(ctx_, "", scanned("big.bin"));
  ASSERT_FALSE(first);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Sent, 8 << 20);
  EXPECT_EQ(rec->Size, 10 << 20);
  EXPECT_EQ(rec->SHA256, protocol::HashBytes(data));

  // A new engine (a restart) resumes from the saved offset.
  e_ = std::move(*newEngine(*platform::Env::Default(), cfg_));
  auto entry = e_->upload(ctx_, "", scanned("big.bin"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->SHA256, protocol::HashBytes(data));
  EXPECT_EQ(room_.starts, 1);
  EXPECT_EQ(room_.chunks, (std::vector<std::pair<int64_t, int64_t>>{
                              {0, 4194304}, {4194304, 4194304}, {8388608, 2097152}}));
  EXPECT_EQ(room_.files["big.bin"], data);
  EXPECT_FALSE(record());
}

TEST_F(TransferTest, UploadStartsAfreshWhenTheRecordDoesNotMatchOrTheServerForgot) {
  put("a.txt", "hello");
  ASSERT_TRUE(
      saveUpload(*e_->env, cfg_.State,
                 {"old", "a.txt", 5, protocol::HashBytes("hello"), "other-base", false, 0}));
  ASSERT_TRUE(e_->upload(ctx_, "base", scanned("a.txt")));
  EXPECT_EQ(room_.starts, 1);

  // A matching record whose upload the server no longer knows: one restart.
  put("b.txt", "world!");
  ASSERT_TRUE(saveUpload(*e_->env, cfg_.State,
                         {"gone", "b.txt", 6, protocol::HashBytes("world!"), "", false, 3}));
  auto entry = e_->upload(ctx_, "", scanned("b.txt"));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(room_.starts, 2);
  EXPECT_EQ(room_.files["b.txt"], "world!");

  // When even the fresh upload is refused, the error stands.
  room_.forget_uploads = true;
  auto refused = e_->upload(ctx_, "", scanned("b.txt"));
  EXPECT_TRUE(Is(refused.error(), ErrOffset));
  EXPECT_EQ(room_.starts, 4);
}

TEST_F(TransferTest, UploadOfAChangedFileIsRetriedLater) {
  put("a.txt", "one");
  LocalObj seen = scanned("a.txt");
  put("a.txt", "two!");
  EXPECT_TRUE(Is(e_->upload(ctx_, "", seen).error(), ErrRetry));
  EXPECT_EQ(room_.starts, 0);
}

TEST_F(TransferTest, BundleUploadSendsTheZipAndRemovesIt) {
  put("s.quillo/index.html", "<p>");
  put("s.quillo/a/b.css", "b");
  LocalObj b = scanned("s.quillo");
  auto entry = e_->upload(ctx_, "", b);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(room_.files["s.quillo"].substr(0, 2), "PK");
  EXPECT_TRUE(stateLeftovers().empty());
}

TEST_F(TransferTest, DownloadPutsCheckedContentInPlace) {
  room_.files["dir/a.txt"] = "server copy";
  ASSERT_TRUE(e_->download(ctx_, {.Path = "dir/a.txt", .Generation = 3}));
  EXPECT_EQ(read("dir/a.txt"), "server copy");
  EXPECT_EQ(e_->idx.Files["dir/a.txt"],
            (StoredFile{protocol::HashBytes("server copy"), 12, false}));
  EXPECT_TRUE(e_->wroteAt.count("dir/a.txt"));

  // A body that does not match the announced hash leaves the old file.
  room_.files["dir/a.txt"] = "tampered";
  room_.lie_hash = protocol::HashBytes("something else");
  auto r = e_->download(ctx_, {.Path = "dir/a.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client: hash mismatch for dir/a.txt");
  EXPECT_EQ(read("dir/a.txt"), "server copy");
  EXPECT_TRUE(stateLeftovers().empty());
  std::vector<std::string> beside;
  for (const auto& d : fs::directory_iterator(cfg_.Folder + "/dir")) beside.push_back(d.path());
  EXPECT_EQ(beside.size(), 1u);
}

TEST_F(TransferTest, DownloadTakesTheEntrysGenerationWhenTheHeaderDoesNotParse) {
  room_.files["a.txt"] = "x";
  room_.generation_header = "12abc";
  ASSERT_TRUE(e_->download(ctx_, {.Path = "a.txt", .Generation = 4}));
  EXPECT_EQ(e_->idx.Files["a.txt"].Generation, 4);
}

TEST_F(TransferTest, DownloadLeavesALocallyEditedFileAlone) {
  put("a.txt", "mine");
  room_.files["a.txt"] = "theirs";
  room_.before_download = [this] { put("a.txt", "mine, edited"); };
  auto r = e_->download(ctx_, {.Path = "a.txt"});
  EXPECT_TRUE(Is(r.error(), ErrRetry));
  EXPECT_EQ(read("a.txt"), "mine, edited");
  EXPECT_TRUE(stateLeftovers().empty());
}

TEST_F(TransferTest, DownloadRefusesUnsafeParentsAndBadPaths) {
  put("file", "x");
  room_.files["file/a.txt"] = "y";
  auto r = e_->download(ctx_, {.Path = "file/a.txt"});
  EXPECT_EQ(r.error().message(), "client: unsafe parent for file/a.txt");
  fs::create_directories(cfg_.Folder + "/real");
  fs::create_directory_symlink(cfg_.Folder + "/real", cfg_.Folder + "/link");
  EXPECT_EQ(e_->download(ctx_, {.Path = "link/a.txt"}).error().message(),
            "client: unsafe parent for link/a.txt");
  EXPECT_EQ(e_->download(ctx_, {.Path = "../x"}).error().message(),
            "client: invalid download path");
  EXPECT_TRUE(Is(e_->download(ctx_, {.Path = "missing"}).error(), platform::ErrNotExist));
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  StringSink sink;
  zip::ArchiveWriter w(sink);
  for (const auto& [name, data] : entries) {
    EXPECT_TRUE(w.Begin({name, zip::Method::kDeflate, Now(), 0100644, int64_t(data.size())}));
    EXPECT_TRUE(w.Write(data));
  }
  EXPECT_TRUE(w.Close());
  return sink.data;
}

TEST_F(TransferTest, BundleDownloadReplacesTheFolderOrNothing) {
  put("s.quillo/old.html", "old");
  room_.files["s.quillo"] = zipOf({{"index.html", "<p>"}, {"css/a.css", "a"}});
  auto manifest = protocol::ManifestHash(
      {{"css/a.css", protocol::HashBytes("a")}, {"index.html", protocol::HashBytes("<p>")}});
  room_.bundle_header = *manifest;
  ASSERT_TRUE(e_->download(ctx_, {.Path = "s.quillo", .Bundle = true}));
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");
  EXPECT_EQ(read("s.quillo/css/a.css"), "a");
  EXPECT_FALSE(fs::exists(e_->abs("s.quillo/old.html")));
  EXPECT_EQ(e_->idx.Files["s.quillo"], (StoredFile{*manifest, 12, true}));

  // Content that does not match the announced manifest hash is refused.
  room_.files["s.quillo"] = zipOf({{"index.html", "<b>"}});
  auto wrong = e_->download(ctx_, {.Path = "s.quillo", .Bundle = true});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "client: bundle hash mismatch for s.quillo");
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");

  // A hostile name fails the whole install; the installed bundle stays.
  room_.files["s.quillo"] = zipOf({{"ok.html", "x"}, {"../evil", "x"}});
  room_.bundle_header = "-";  // no hash to check: only the name can fail it
  auto r = e_->download(ctx_, {.Path = "s.quillo", .Bundle = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), protocol::ErrInvalidPath)) << r.error().message();
  EXPECT_EQ(read("s.quillo/index.html"), "<p>");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/evil"));
  EXPECT_TRUE(stateLeftovers().empty());
  for (const auto& d : fs::directory_iterator(cfg_.Folder)) {
    EXPECT_EQ(d.path().filename(), "s.quillo");
  }
}

TEST_F(TransferTest, InterruptedSwapIsRepairedAtTheNextStart) {
  // A crash after the old copy was moved aside and before the new one was
  // put in place.
  fs::create_directories(cfg_.Folder + "/d/.kelbrin-backup-x1");
  std::ofstream(cfg_.Folder + "/d/.kelbrin-backup-x1/a.txt") << "old";
  ASSERT_TRUE(newEngine(*platform::Env::Default(), cfg_));
  EXPECT_EQ(read("d/a.txt"), "old");
  EXPECT_FALSE(fs::exists(cfg_.Folder + "/d/.kelbrin-backup-x1"));
}

TEST_F(TransferTest, SwapPathRestoresTheOldItemWhenTheNewOneCannotMove) {
  put("a.txt", "old");
  auto r = swapPath(*e_->env, cfg_.Folder + "/missing-item", e_->abs("a.txt"));
  EXPECT_FALSE(r);
  EXPECT_EQ(read("a.txt"), "old");
  for (const auto& d : fs::directory_iterator(cfg_.Folder)) {
    EXPECT_EQ(d.path().filename(), "a.txt");
  }
}

TEST_F(TransferTest, SweepUpload) {
  put("a.txt", "a");
  const StoredUpload rec{"id", "a.txt", 1, protocol::HashBytes("a"), "", false, 0};
  ASSERT_TRUE(saveUpload(*e_->env, cfg_.State, rec));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_TRUE(record());  // unfinished: kept
  ASSERT_TRUE(e_->remember("a.txt", protocol::HashBytes("a"), 4, false));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_FALSE(record());  // finished but not cleared
  ASSERT_TRUE(saveUpload(*e_->env, cfg_.State, {"id", "gone.txt", 1, "h", "", false, 0}));
  e_->sweepUpload(*scan(e_->local()));
  EXPECT_FALSE(record());  // its path is gone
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
