// Receiving links over real HTTP, on a real store and data folder: what a
// sender's form does to the tree, the index and the receipts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "bcrypt/bcrypt.h"
#include "http/client.h"
#include "http/router.h"
#include "http/testing.h"
#include "index/errors.h"
#include "index/store.h"
#include "index/store_wrapper.h"
#include "platform/env.h"
#include "protocol/hash.h"
#include "server/server.h"
#include "testutil/fixed_clock.h"
#include "testutil/temp_dir.h"

namespace kelbrin::server {
namespace {

namespace fs = std::filesystem;
using http::testing::Fetch;
using http::testing::Fetched;

// The same boundary goes into the Content-Type header of post and into every part head that
// FormBody writes, so the server splits the body only if the two match.
constexpr char kBoundary[] = "kelbrin-test-boundary";
constexpr char kTarget[] = "Kunder/Acme";
constexpr int64_t kMiB = 1 << 20;

using testutil::FixedClock;

// One part of a form: a file field unless name says otherwise; its content
// is text followed by filler bytes of 'x'.
struct Part {
  // Sent as the part's filename only when name is "files"; an empty filename with empty text makes
  // the part look like a form sent with no file chosen.
  std::string filename;
  std::string text = "data";
  // Count of 'x' bytes that follow text. FormBody makes them as they are read, so a 64 MiB part
  // needs no buffer.
  int64_t filler = 0;
  // Any other field name makes head() leave out the filename, and makes the server refuse the part
  // as a foreign field.
  std::string name = "files";
};

// A multipart body produced as it is read, so that parts of many MiB cost
// no memory; before runs when the reader reaches a part's content (its
// head was read already). A preamble of filler bytes may come first.
class FormBody : public Reader {
 public:
  // Builds a list of segments: first the preamble, then for each part its head, an empty hook
  // marker, its content (text then filler) and a CRLF, and last the closing delimiter.
  FormBody(const std::vector<Part>& parts, std::function<void(size_t)> before = nullptr,
           int64_t preamble = 0)
      : before_(std::move(before)) {
    // The preamble is not counted by Length, so a caller that uses one must add it to the
    // Content-Length, as the body-limit test does with 140 MiB.
    segments_.push_back({"", preamble});
    for (size_t i = 0; i < parts.size(); ++i) {
      segments_.push_back({head(parts[i])});
      // An empty marker segment that carries the part's index. Read calls before(i) on reaching
      // it, which is after the head bytes went out and before any content.
      segments_.push_back({"", 0, static_cast<int>(i)});
      segments_.push_back({parts[i].text, parts[i].filler});
      segments_.push_back({"\r\n"});
    }
    segments_.push_back({std::string("--") + kBoundary + "--\r\n"});
  }

  static std::string head(const Part& p) {
    std::string h = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                    p.name + "\"";
    if (p.name == "files") h += "; filename=\"" + p.filename + "\"";
    return h + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  }
  // Must equal exactly what Read produces, since it is sent as Content-Length. Each part adds its
  // head, text, the 2-byte CRLF and its filler. The closing "--" + boundary + "--\r\n" adds the
  // boundary plus 6 bytes. The preamble is left out.
  static int64_t Length(const std::vector<Part>& parts) {
    int64_t n = 0;
    for (const auto& p : parts) {
      n += static_cast<int64_t>(head(p).size() + p.text.size() + 2) + p.filler;
    }
    return n + static_cast<int64_t>(std::string(kBoundary).size() + 6);
  }

  // Gives at most one segment's bytes per call and uses up segments in order, skipping empty ones.
  // It returns 0 once all are used, which ends the body.
  Result<size_t> Read(std::span<char> buf) override {
    while (at_ < segments_.size()) {
      Segment& s = segments_[at_];
      // exchange sets hook to -1, so the callback runs once even though later Read calls come back
      // to the same segment.
      if (s.hook >= 0 && before_) before_(static_cast<size_t>(std::exchange(s.hook, -1)));
      if (!s.text.empty()) {
        size_t n = std::min(buf.size(), s.text.size());
        std::copy_n(s.text.data(), n, buf.data());
        s.text.erase(0, n);
        return n;
      }
      if (s.filler > 0) {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(s.filler, static_cast<int64_t>(buf.size())));
        std::fill_n(buf.data(), n, 'x');
        s.filler -= static_cast<int64_t>(n);
        return n;
      }
      ++at_;
    }
    return size_t{0};
  }

 private:
  struct Segment {
    std::string text;
    int64_t filler = 0;
    int hook = -1;
  };
  std::vector<Segment> segments_;
  std::function<void(size_t)> before_;
  size_t at_ = 0;
};

// Fails the calls a test names, on top of the real store.
class FailingStore : public index::InboundStoreWrapper {
 public:
  using InboundStoreWrapper::InboundStoreWrapper;
  // Fails before the wrapped store is called, so a refused commit changes nothing in the index.
  Result<protocol::FileEntry> CommitFile(const Context& ctx, std::string_view path,
                                         std::string_view hash, int64_t size,
                                         std::string_view person, std::string_view base_hash,
                                         bool bundle, Time at) override {
    if (fail_commit) return Error::New("commit refused");
    return inner_->CommitFile(ctx, path, hash, size, person, base_hash, bundle, at);
  }
  Result<void> RecordInbound(const Context& ctx, std::string_view link_id,
                             const index::InboundReceipt& receipt) override {
    if (fail_record) return Error::New("receipt refused");
    return inbound_->RecordInbound(ctx, link_id, receipt);
  }
  // Atomic because the test thread sets them while the server's handler threads read them.
  std::atomic<bool> fail_commit{false}, fail_record{false};
};

// Refuses to move anything into the shared tree.
class NoMoveEnv : public platform::EnvWrapper {
 public:
  // Wraps the default env, so every call not overridden works on the real disk.
  NoMoveEnv() : EnvWrapper(platform::Env::Default()) {}
  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    ASSIGN_OR_RETURN(auto dir, target()->OpenDirectory(path));
    return std::unique_ptr<platform::Directory>(new Dir(std::move(dir), this));
  }
  std::atomic<bool> refuse{false};

 private:
  class Dir : public platform::DirectoryWrapper {
   public:
    Dir(std::unique_ptr<platform::Directory> d, NoMoveEnv* env)
        : DirectoryWrapper(std::move(d)), env_(env) {}
    Result<void> Rename(std::string_view n, platform::Directory& to,
                        std::string_view to_name) override {
      // Only renames whose target directory path contains "/files" are refused, which is the move
      // from tmp into the data tree. Temp files can still be made and removed, so the cleanup on
      // failure can be checked.
      if (env_->refuse && to.Path().find("/files") != std::string::npos) {
        return Error::New("no room to move");
      }
      return target().Rename(n, to, to_name);
    }

   private:
    NoMoveEnv* env_;
  };
};

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unwrapped store is kept in inner_, so setup and checks go around the failure switches of
    // store_.
    inner_ = std::move(*index::Open(dir_.Join("data")));
    store_ = std::make_unique<FailingStore>(inner_.get());
    // Seeds the target folder. Two inbox files make later names collide: "tilbud.pdf" differs from
    // Tilbud.pdf only by letter case, and "æble.pdf" from Æble.pdf, so both are stored with "
    // (2)".
    commit("Kunder/Acme/brief.txt", "brief");
    commit("Kunder/Acme/Indsendt/Tilbud.pdf", "tilbud");
    commit("Kunder/Acme/Indsendt/Æble.pdf", "æble");
    start();
  }

  // Rebuilds the server, for example with another disk ceiling. The old server is torn down first
  // because it serves the old router's handler. The default ceiling of 1 GiB is above anything the
  // tests send.
  void start(int64_t ceiling = 1 << 30) {
    server_.reset();
    router_ = std::make_unique<http::Router>();
    Deps deps{.Store = store_.get(),
              .Config = config::Server{.Listen = "127.0.0.1:0",
                                       .Data = dir_.Join("data"),
                                       .AdminPasswordFile = dir_.Join("pw"),
                                       .DiskCeilingBytes = ceiling},
              .Now = &clock_,
              .Env = &env_};
    ASSERT_TRUE(Mount(router_.get(), deps));
    server_ = std::make_unique<http::testing::TestServer>(router_->AsHandler());
  }

  // Writes the file on disk and commits the same hash and size to the index, so disk and index
  // agree from the start, as receivedSince requires.
  void commit(const std::string& path, const std::string& content) {
    dir_.WriteFile("data/files/" + path, content);
    ASSERT_TRUE(inner_->CommitFile(Context::Background(), path, protocol::HashBytes(content),
                                   static_cast<int64_t>(content.size()), "Anna", "", false,
                                   clock_.Now()));
  }
  index::InboundStore* inbound() { return inner_->As<index::InboundStore>(); }
  // A new open link on kTarget.
  std::string link(const std::string& pin = "") {
    // Ids are 32 characters: n padded on the left with 'a', so the first link gets 31 'a's
    // followed by "1". Every link points at kTarget, so files from earlier links stay in the
    // shared inbox and later names collide with them.
    std::string id = fmt(++links_);
    index::InboundLink l{.ID = id, .TargetPath = kTarget, .Title = "Materiale <til> katalog"};
    // bcrypt cost 4, its lowest, so making a hash takes little time.
    if (!pin.empty()) l.PINHash = *bcrypt::Hash(*platform::Env::Default(), pin, 4);
    l.Created = clock_.Now();
    EXPECT_TRUE(inbound()->CreateInbound(Context::Background(), l));
    return id;
  }
  static std::string fmt(int n) {
    std::string s = std::to_string(n);
    return std::string(32 - s.size(), 'a') + s;
  }

  // Origin and Sec-Fetch-Site are set only when given. The default request therefore carries no
  // Origin, which sameOrigin lets through.
  Fetched post(const std::string& id, std::vector<Part> parts,
               std::function<void(size_t)> before = nullptr, const std::string& origin = "",
               const std::string& fetch_site = "") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL("/receive/" + id);
    req.header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    if (!origin.empty()) req.header.Set("Origin", origin);
    if (!fetch_site.empty()) req.header.Set("Sec-Fetch-Site", fetch_site);
    req.content_length = FormBody::Length(parts);
    req.body = std::make_shared<FormBody>(parts, std::move(before));
    return Fetch(std::move(req));
  }
  // Sends a fixed body and content type, for requests that are not a valid form.
  Fetched postRaw(const std::string& id, const std::string& content_type, const std::string& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL("/receive/" + id);
    req.header.Set("Content-Type", content_type);
    http::SetBody(req, body);
    return Fetch(std::move(req));
  }
  std::vector<index::InboundReceipt> receipts(const std::string& id) {
    return *inbound()->ListInboundReceipts(Context::Background(), id);
  }
  // Live index entries and regular files of the tree, by path.
  std::map<std::string, std::string> indexTree() {
    std::map<std::string, std::string> out;
    auto entries = inner_->ListSince(Context::Background(), 0);
    for (const auto& e : *entries) {
      if (!e.Deleted) out[e.Path] = e.SHA256;
    }
    return out;
  }
  // Files already hashed are known by size and time, so that large ones are
  // read once.
  std::map<std::string, std::string> diskTree() {
    std::map<std::string, std::string> out;
    const std::string root = dir_.Join("data/files");
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), root).string();
      const auto stamp = std::make_pair(e.file_size(), e.last_write_time());
      auto known = hashed_.find(rel);
      if (known == hashed_.end() || known->second.first != stamp) {
        hashed_[rel] = {stamp, protocol::HashBytes(testutil::ReadFile(e.path().string()))};
      }
      out[rel] = hashed_[rel].second;
    }
    return out;
  }
  // What was received since before: the new files below the inbox, each
  // with its hash, in both index and tree; nothing else changed and
  // nothing is left in tmp.
  std::map<std::string, std::string> receivedSince(
      const std::map<std::string, std::string>& before) {
    auto now = indexTree();
    EXPECT_EQ(now, diskTree()) << "tree and index agree";
    // Paths that existed before must keep their hash. New ones must lie in the inbox, and are
    // returned keyed by name relative to it.
    std::map<std::string, std::string> added;
    for (const auto& [path, hash] : now) {
      auto old = before.find(path);
      if (old != before.end()) {
        EXPECT_EQ(old->second, hash) << path;
        continue;
      }
      EXPECT_TRUE(path.starts_with("Kunder/Acme/Indsendt/")) << path;
      added[path.substr(std::string("Kunder/Acme/Indsendt/").size())] = hash;
    }
    for (const auto& [path, hash] : before) EXPECT_TRUE(now.contains(path)) << path;
    // The handler's temp files start with "receive-", so one left here shows a failure path that
    // did not remove its file.
    for (const auto& item : fs::directory_iterator(dir_.Join("data/tmp"))) {
      EXPECT_FALSE(item.path().filename().string().starts_with("receive-"))
          << "left in tmp: " << item.path().filename();
    }
    return added;
  }

  testutil::TempDir dir_;
  FixedClock clock_;
  NoMoveEnv env_;
  std::unique_ptr<index::Store> inner_;
  std::unique_ptr<FailingStore> store_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
  int links_ = 0;
  std::map<std::string, std::pair<std::pair<uintmax_t, fs::file_time_type>, std::string>> hashed_;
};

constexpr char kBadName[] = "Et filnavn kan ikke bruges. Fjern specialtegn og prøv igen.";
constexpr char kTooLarge[] = "En fil må højst være 64 MB, og samlet højst 128 MB.";
constexpr char kBroken[] =
    "Overførslen blev afbrudt eller er for stor. Allerede kvitterede filer er gemt.";
constexpr char kTooMany[] = "Vælg højst 8 filer ad gangen.";

// stored lists the names each case should add to the inbox. They are compared after sorting,
// because receivedSince returns an ordered map.
struct FormCase {
  const char* label;
  std::vector<Part> parts;
  int status;
  const char* message;  // nullptr: the receipt page
  std::vector<std::string> stored;
  // The failure receipt: name and size; none when name is empty.
  std::string receipt_name = "";
  int64_t receipt_size = 0;
};

TEST_F(ReceiveTest, FormsAndNamesTable) {
  const std::string long_name = std::string(156, 'n') + ".txt";
  // Cases run in order against one inbox, so results depend on earlier cases: "unix path" stores
  // b.txt, so "windows path" gets "b (2).txt". In "3 x 50 MiB", after 100 MiB the allowance for
  // c.bin is min(64, 128−100) = 28 MiB, so its 50 MiB is too big. Its receipt size stays 0 because
  // size is set only after a full copy. In "128 MiB reached", e and f bring the total to 128 MiB,
  // so g.bin is refused before copying. A 156-byte stem plus ".txt" is exactly 160 bytes.
  const std::vector<FormCase> cases = {
      {"plain", {{"tilbud.pdf"}, {"noter.txt"}}, 200, nullptr, {"tilbud (2).pdf", "noter.txt"}},
      {"unix path", {{"a/b.txt"}}, 200, nullptr, {"b.txt"}},
      {"windows path", {{"C:\\x\\b.txt"}}, 200, nullptr, {"b (2).txt"}},
      {"decomposed", {{"a\xCC\x8A.txt"}}, 200, nullptr, {"\xC3\xA5.txt"}},
      {"case variant, Unicode", {{"æble.pdf"}}, 200, nullptr, {"æble (2).pdf"}},
      {"no extension", {{"README"}}, 200, nullptr, {"README"}},
      {"no file chosen", {{"", ""}}, 400, "Vælg mindst én fil.", {}, "Indsendelse"},
      {"no file and a file", {{"", ""}, {"c.txt"}}, 200, nullptr, {"c.txt"}},
      {"empty form", {}, 400, "Vælg mindst én fil.", {}, "Indsendelse"},
      {"foreign field",
       {{"d.txt"}, {"", "hej", 0, "note"}},
       400,
       kTooMany,
       {"d.txt"},
       "Indsendelse"},
      {"ninth part",
       {{"1.txt"},
        {"2.txt"},
        {"3.txt"},
        {"4.txt"},
        {"5.txt"},
        {"6.txt"},
        {"7.txt"},
        {"8.txt"},
        {"9.txt"}},
       400,
       kTooMany,
       {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt", "6.txt", "7.txt", "8.txt"},
       "Indsendelse"},
      {"exactly 64 MiB", {{"stor.bin", "", 64 * kMiB}}, 200, nullptr, {"stor.bin"}},
      {"one byte more", {{"større.bin", "", 64 * kMiB + 1}}, 413, kTooLarge, {}, "større.bin", 0},
      {"3 x 50 MiB",
       {{"a.bin", "", 50 * kMiB}, {"b.bin", "", 50 * kMiB}, {"c.bin", "", 50 * kMiB}},
       413,
       kTooLarge,
       {"a.bin", "b.bin"},
       "c.bin",
       0},
      {"128 MiB reached",
       {{"e.bin", "", 64 * kMiB}, {"f.bin", "", 64 * kMiB}, {"g.bin", "", 1}},
       413,
       "Den samlede størrelse må højst være 128 MB.",
       {"e.bin", "f.bin"},
       "g.bin",
       0},
      {"long name", {{long_name + "x"}}, 400, kBadName, {}, "Indsendelse"},
      {"160 bytes", {{long_name}}, 200, nullptr, {long_name}},
  };
  // Each bad name runs as its own case, expecting 400 and the default receipt name "Indsendelse".
  // The sent filename is taken as name only after it passes the checks.
  const char* bad_names[] = {
      "..",        ".env",          "rapport.",  "a ",      "a<b.txt", "a:b",      "a\x01.txt",
      "a\x7F.txt", "a\xC2\x85.txt", "a\xFF.txt", "CON.txt", "com1",    "LPT9.log", "bog.QUILLO",
      "Thumbs.db", "~$x.docx",      "a|b",       "a?b",     "a*b"};
  std::vector<FormCase> all = cases;
  for (const char* name : bad_names) {
    all.push_back({name, {{name}}, 400, kBadName, {}, "Indsendelse"});
  }
  // Each case gets a fresh link, so its receipts and upload count start at zero while the inbox
  // keeps earlier files.
  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    const std::string id = link();
    const auto before = indexTree();
    auto got = post(id, c.parts);
    EXPECT_EQ(got.status, c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(got.has(c.message)) << got.body;
    } else {
      EXPECT_TRUE(got.has("Filerne er modtaget og synkroniseres:")) << got.body;
    }
    auto added = receivedSince(before);
    std::vector<std::string> names;
    for (const auto& [name, hash] : added) names.push_back(name);
    std::vector<std::string> want = c.stored;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    for (const auto& name : c.stored) {
      EXPECT_TRUE(got.has("<li>" + name + "</li>")) << name;
    }
    auto r = receipts(id);
    // One receipt for each stored file, plus the failure receipt when the case names one; front()
    // is expected to be that failure receipt.
    ASSERT_EQ(r.size(), c.stored.size() + (c.receipt_name.empty() ? 0 : 1));
    if (!c.receipt_name.empty()) {
      EXPECT_EQ(r.front().OriginalName, c.receipt_name);
      EXPECT_EQ(r.front().StoredPath, "");
      EXPECT_EQ(r.front().Size, c.receipt_size);
      EXPECT_EQ(r.front().Result, c.message);
    }
    auto l = *inbound()->GetInbound(Context::Background(), id);
    // Uploads counts only stored files, not failure receipts.
    EXPECT_EQ(l.Uploads, static_cast<int64_t>(c.stored.size()));
  }
  // Stored files carry their content and the author of outside senders.
  auto entry = *inner_->Lookup(Context::Background(), "Kunder/Acme/Indsendt/noter.txt");
  EXPECT_EQ(entry.SHA256, protocol::HashBytes("data"));
  EXPECT_EQ(entry.By, "Ekstern indsendelse");
  auto events = *inner_->RecentEvents(Context::Background(), 100);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const index::Event& e) {
    return e.Kind == "inbound_upload" && e.Path == "Kunder/Acme/Indsendt/noter.txt" &&
           e.Message == "Ekstern fil modtaget";
  }));
}

TEST_F(ReceiveTest, BodiesThatAreNoFormOrBreakOff) {
  const std::string id = link();
  const auto before = indexTree();
  // Neither content type gives a multipart boundary, so the handler answers 400 before reading the
  // body and records no receipt.
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data"}) {
    auto got = postRaw(id, type, "files=a");
    EXPECT_EQ(got.status, 400) << type;
    EXPECT_TRUE(got.has("Vælg filer og prøv igen.")) << type;
  }
  EXPECT_TRUE(receipts(id).empty()) << "a body that is no form leaves no receipt";

  // A sender that stops sending: nobody is left to answer, but the file
  // cut off is not stored and its receipt names it; the one before is.
  auto cutOff = [&](const std::string& sent) {
    const size_t had = receipts(id).size();
    // A raw connection can declare 100000000 bytes, send far fewer, and then close its write side,
    // which a client sending an exact Content-Length cannot do.
    http::testing::RawConn conn(server_->Address());
    conn.Send("POST /receive/" + id + " HTTP/1.1\r\nHost: " + server_->Address() +
              "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
              "\r\nContent-Length: 100000000\r\n\r\n" + sent);
    conn.CloseWrite();
    // The failure's receipt comes last, after those of files stored.
    auto failed = [&] {
      auto r = receipts(id);
      return r.size() > had && r.front().StoredPath.empty();
    };
    // Polls up to 500 times 10 ms, because the cut-off request gets no answer to wait for.
    for (int i = 0; i < 500 && !failed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return receipts(id).front();
  };
  // A 1 MiB part with no delimiter after it. The part's read fails during the copy after name
  // became halv.txt, so the receipt names it with the "afbrudt" message.
  const Part cut{"halv.txt", std::string(1 << 20, 'h')};
  auto receipt = cutOff(FormBody::head(cut) + cut.text);
  EXPECT_EQ(receipt.OriginalName, "halv.txt");
  EXPECT_EQ(receipt.Result, "Overførslen blev afbrudt. Prøv igen.");
  const Part whole{"hel.txt", "hele"};
  // A complete part followed by the next delimiter, then the cut. hel.txt is stored, and the next
  // NextPart fails after name was reset, giving kBroken under "Indsendelse".
  receipt = cutOff(FormBody::head(whole) + whole.text + "\r\n--" + kBoundary + "\r\n");
  EXPECT_EQ(receipt.OriginalName, "Indsendelse");
  EXPECT_EQ(receipt.Result, kBroken);

  // A part header past its limit.
  auto got =
      postRaw(id, std::string("multipart/form-data; boundary=") + kBoundary,
              std::string("--") + kBoundary + "\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n");
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(got.has(kBroken));

  // More than the body limit before the first part: read up to the limit,
  // refused, and the rest read too so the sender sees the answer.
  http::ClientRequest big{.method = "POST", .url = server_->URL("/receive/" + id)};
  big.header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  // The 140 MiB preamble is more than kMaxBody (130 MiB). cappedBody fails one byte past 130 MiB
  // while still in the preamble, so NextPart fails. Discard then raises the limit to 260 MiB,
  // which covers the rest of the roughly 140 MiB body, so the sender reads the 400.
  big.content_length = 140 * kMiB + FormBody::Length({{"sen.txt"}});
  big.body = std::make_shared<FormBody>(std::vector<Part>{{"sen.txt"}}, nullptr, 140 * kMiB);
  got = Fetch(std::move(big));
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(got.has(kBroken));

  // Across the whole test, only hel.txt reaches the tree and index.
  EXPECT_EQ(receivedSince(before),
            (std::map<std::string, std::string>{{"hel.txt", protocol::HashBytes("hele")}}));
}

TEST_F(ReceiveTest, OverTheBodyLimitTheSenderStillGetsTheAnswer) {
  const std::string id = link();
  // 131 MiB of files: the third part meets the total, and the rest of the
  // body is read up to the limit so the browser sees the page.
  auto got =
      post(id, {{"h.bin", "", 64 * kMiB}, {"i.bin", "", 64 * kMiB}, {"j.bin", "", 3 * kMiB}});
  EXPECT_EQ(got.status, 413);
  EXPECT_TRUE(got.has("Den samlede størrelse må højst være 128 MB."));
  EXPECT_TRUE(got.has("h.bin") && got.has("i.bin"));
}

TEST_F(ReceiveTest, SenderOriginAndHourlyLimit) {
  const std::string id = link();
  const std::string own = "http://" + server_->Address();
  // These pass: no Origin, the server's own address, and "null" with same-origin fetch metadata.
  // These are refused: a foreign host, "null" with no Sec-Fetch-Site or with cross-site, and the
  // same address on another port.
  struct {
    std::string origin, fetch_site;
    int status;
  } origins[] = {{"", "", 200},
                 {own, "", 200},
                 {"null", "same-origin", 200},
                 {"http://evil.example", "", 403},
                 {"null", "", 403},
                 {"null", "cross-site", 403},
                 {"http://127.0.0.1:1", "", 403}};
  for (const auto& o : origins) {
    auto got = post(id, {{"o.txt"}}, nullptr, o.origin, o.fetch_site);
    EXPECT_EQ(got.status, o.status) << o.origin << " " << o.fetch_site;
    if (o.status == 403) {
      EXPECT_TRUE(got.has("Ugyldig afsender.")) << o.origin;
    }
  }
  // Every request that reaches the counter counts, refused ones too (three
  // so far: a foreign sender is turned away before it).
  for (int i = 3; i < 30; ++i) {
    EXPECT_EQ(postRaw(id, "text/plain", "x").status, 400);
  }
  // The 31st counted request in the window finds count ≥ 30.
  auto got = post(id, {{"31.txt"}});
  EXPECT_EQ(got.status, 429);
  EXPECT_TRUE(got.has("Uploadgrænsen er nået. Prøv igen om en time."));
  // 3601 seconds is past the one-hour window, so the next request starts a new window at count 0.
  clock_.Advance(3601);
  EXPECT_EQ(post(id, {{"ny.txt"}}).status, 200);
}

TEST_F(ReceiveTest, ClosedLinksAndPIN) {
  const std::string closed = link();
  ASSERT_TRUE(inbound()->CloseInbound(Context::Background(), closed, clock_.Now()));
  for (const auto& path :
       {"/receive/" + closed, "/receive/" + fmt(999), std::string("/receive/nope")}) {
    EXPECT_EQ(Fetch(http::ClientRequest{.url = server_->URL(path)}).status, 404) << path;
  }
  EXPECT_EQ(post(closed, {{"x.txt"}}).status, 404);
  EXPECT_EQ(Fetch(http::ClientRequest{.method = "POST",
                                      .url = server_->URL("/receive/" + closed + "/unlock")})
                .status,
            404);

  const std::string locked = link("1234");
  auto page = Fetch(http::ClientRequest{.url = server_->URL("/receive/" + locked)});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("/receive/" + locked + "/unlock"));
  // Without the PIN cookie, admit answers with the PIN page (status 200) and no file is taken.
  EXPECT_EQ(post(locked, {{"x.txt"}}).status, 200) << "the PIN page";
  EXPECT_TRUE(receipts(locked).empty());
  http::ClientRequest unlock{.method = "POST",
                             .url = server_->URL("/receive/" + locked + "/unlock")};
  unlock.header.Set("Content-Type", "application/x-www-form-urlencoded");
  http::SetBody(unlock, "pin=1234");
  auto unlocked = Fetch(std::move(unlock));
  ASSERT_EQ(unlocked.status, 303);
  // The cookie is named after the link and scoped to its path, so unlocking one link does not
  // unlock another.
  const std::string cookie = unlocked.header.Get("Set-Cookie");
  EXPECT_NE(cookie.find("kb_receive_" + locked), std::string::npos);
  EXPECT_NE(cookie.find("Path=/receive/" + locked), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: no Secure mark";
}

TEST_F(ReceiveTest, ClosedMeanwhileRefusesTheNextFile) {
  const std::string id = link();
  // The hook runs for part 1, the second file, before its content is sent, so the client stalls
  // there. It waits until the first receipt shows that the first file was installed, then closes
  // the link. installInbound then finds the link Closed for the second file and the handler
  // answers 410.
  auto got = post(id, {{"først.txt"}, {"anden.txt"}}, [&](size_t part) {
    if (part != 1) return;
    // The first file is stored before the second is read.
    for (int i = 0; i < 500 && receipts(id).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(inbound()->CloseInbound(Context::Background(), id, clock_.Now()));
  });
  EXPECT_EQ(got.status, 410);
  EXPECT_TRUE(got.has("Linket er lukket. Allerede kvitterede filer er gemt."));
  EXPECT_TRUE(got.has("først.txt"));
  EXPECT_TRUE(inner_->Lookup(Context::Background(), "Kunder/Acme/Indsendt/først.txt"));
  EXPECT_FALSE(inner_->Lookup(Context::Background(), "Kunder/Acme/Indsendt/anden.txt"));
}

TEST_F(ReceiveTest, FailedInstallsLeaveNothingHalfDone) {
  const std::string id = link();
  const auto before = indexTree();
  const char* kFailed = "Filen kunne ikke gemmes. Prøv igen eller kontakt ejeren af linket.";
  struct {
    const char* label;
    std::atomic<bool>* flag;
  } steps[] = {
      {"move", &env_.refuse}, {"commit", &store_->fail_commit}, {"receipt", &store_->fail_record}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    *step.flag = true;
    // "ny/fil.txt" is cut to its base name fil.txt. aldrig.txt is never stored, because the first
    // failure ends the request.
    auto got = post(id, {{"ny/fil.txt"}, {"aldrig.txt"}});
    *step.flag = false;
    EXPECT_EQ(got.status, 500);
    EXPECT_TRUE(got.has(kFailed)) << got.body;
    EXPECT_TRUE(receivedSince(before).empty());
    EXPECT_EQ(receipts(id).front().Result, kFailed);
    EXPECT_EQ(receipts(id).front().OriginalName, "fil.txt");
  }
  // No stray fil.txt is left on disk by any of the three failures.
  EXPECT_FALSE(fs::exists(dir_.Join("data/files/Kunder/Acme/Indsendt/fil.txt")));

  // The disk ceiling counts the live tree.
  start(static_cast<int64_t>(inner_->DiskUsage(Context::Background()).value()) + 4);
  auto got = post(id, {{"fire.txt", "1234"}, {"fem.txt", "12345"}});
  EXPECT_EQ(got.status, 507);
  EXPECT_TRUE(got.has("Serveren har ikke plads til filen. Kontakt ejeren af linket."));
  EXPECT_EQ(receivedSince(before).size(), 1u);
}

}  // namespace
}  // namespace kelbrin::server
