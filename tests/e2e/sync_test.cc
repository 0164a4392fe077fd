// Whole rooms on loopback: a real `kelbrin serve` and two or three real
// `kelbrin run -no-browser` computers on their own folders. Each scenario
// changes folders as a person would and waits, within a stated limit, until
// every folder matches the server's tree by SHA-256 and the server's tree
// matches its index.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "base/time.h"
#include "e2e/harness.h"
#include "protocol/hash.h"
#include "testutil/temp_dir.h"

namespace kelbrin::e2e {
namespace {

namespace fs = std::filesystem;

#define ASSERT_CONVERGED(...)                  \
  do {                                         \
    std::string diff_ = converge(__VA_ARGS__); \
    ASSERT_TRUE(diff_.empty()) << diff_;       \
  } while (0)

// A change reaches another computer within the sender's 2-second debounce,
// the receiver's 5-second clock and the transfers; the limits leave room for
// a loaded machine.
constexpr auto kSmallChange = 45s;
constexpr auto kLargeChange = 120s;

class Sync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(room_.Start()) << room_.Log(); }

  // A computer enrolled with a fresh invitation code, started.
  Computer& join(const std::string& name, const std::string& person, bool debug = false,
                 const std::string& server = "", const std::string& ca_file = "") {
    auto code = room_.Invite();
    EXPECT_TRUE(code) << code.error().message();
    computers_.push_back(std::make_unique<Computer>(
        tmp_.Join(name), ComputerOptions{.computer = name,
                                         .person = person,
                                         .server = server.empty() ? room_.URL() : server,
                                         .invite = code ? *code : "",
                                         .ca_file = ca_file,
                                         .debug = debug}));
    Computer& c = *computers_.back();
    EXPECT_TRUE(c.Start());
    return c;
  }

  std::vector<Computer*> all() {
    std::vector<Computer*> out;
    for (auto& c : computers_) out.push_back(c.get());
    return out;
  }

  // Waits until every computer that is meant to run and the server agree
  // (and the server holds want, when given); gives what still differs.
  std::string converge(std::chrono::milliseconds limit, const Tree* want = nullptr) {
    std::vector<Computer*> running;
    for (Computer* c : all()) {
      if (!c->stopped()) running.push_back(c);
    }
    return WaitConverged(room_, running, limit, want);
  }

  Tree serverTree() {
    auto t = ReadTree(room_.files(), false);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Tree{};
  }

  testutil::TempDir tmp_;
  Room room_{tmp_.Join("room")};
  std::vector<std::unique_ptr<Computer>> computers_;
};

TEST_F(Sync, CreateModifyAndDeleteReachEveryComputer) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  Computer& c = join("gamma", "Cai");

  WriteFile(a.at("top.txt"), "top v1");
  WriteFile(a.at("docs/a.txt"), "a v1");
  WriteRandomFile(a.at("docs/sub/b.bin"), 300 * 1024, 1);
  WriteFile(b.at("from-beta.txt"), "beta's");
  Tree want{{"top.txt", protocol::HashBytes("top v1")},
            {"docs/a.txt", protocol::HashBytes("a v1")},
            {"docs/sub/b.bin", HashFile(a.at("docs/sub/b.bin"))},
            {"from-beta.txt", protocol::HashBytes("beta's")}};
  ASSERT_CONVERGED(kSmallChange, &want);

  // A change on one computer and a deletion on another.
  WriteFile(b.at("docs/a.txt"), "a v2 from beta");
  fs::remove(c.at("top.txt"));
  want["docs/a.txt"] = protocol::HashBytes("a v2 from beta");
  want.erase("top.txt");
  ASSERT_CONVERGED(kSmallChange, &want);
  EXPECT_EQ(testutil::ReadFile(a.at("docs/a.txt")), "a v2 from beta");
  EXPECT_FALSE(fs::exists(a.at("top.txt")));

  // A whole folder removed; the index keeps a tombstone, not the entry.
  fs::remove_all(a.at("docs/sub"));
  want.erase("docs/sub/b.bin");
  ASSERT_CONVERGED(kSmallChange, &want);
  ASSERT_TRUE(room_.WithStore([](index::Store& s) -> Result<void> {
    auto e = s.Lookup(Context::Background(), "docs/sub/b.bin");
    if (!e) return e.error();
    EXPECT_TRUE(e->Deleted);
    auto f = s.Lookup(Context::Background(), "docs/a.txt");
    if (!f) return f.error();
    EXPECT_EQ(f->By, "Bea");
    return Ok();
  }));
  for (Computer* x : all()) {
    EXPECT_TRUE(x->Running()) << x->Log();
    EXPECT_TRUE(WaitUntil(15s, [&] { return x->Status().state == "synced"; }))
        << x->name() << ": " << x->Status().state << " - " << x->Status().message;
  }
}

TEST_F(Sync, BundleFolderTravelsAsOneUnit) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");

  WriteFile(a.at("Sites/Home.quillo/index.html"), "<h1>Home</h1>");
  WriteRandomFile(a.at("Sites/Home.quillo/img/logo.png"), 40 * 1024, 2);
  fs::create_directories(a.at("Sites/Home.quillo/empty"));
  ASSERT_CONVERGED(kSmallChange);
  Tree server = serverTree();
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(server.contains("Sites/Home.quillo"));
  ASSERT_TRUE(room_.WithStore([](index::Store& s) -> Result<void> {
    auto e = s.Lookup(Context::Background(), "Sites/Home.quillo");
    if (!e) return e.error();
    EXPECT_TRUE(e->Bundle);
    return Ok();
  }));
  EXPECT_EQ(testutil::ReadFile(b.at("Sites/Home.quillo/index.html")), "<h1>Home</h1>");

  // A member changed on the other computer sends the bundle back; a member
  // removed there disappears everywhere.
  WriteFile(b.at("Sites/Home.quillo/index.html"), "<h1>Home, edited</h1>");
  fs::remove(b.at("Sites/Home.quillo/img/logo.png"));
  ASSERT_CONVERGED(kSmallChange);
  EXPECT_EQ(testutil::ReadFile(a.at("Sites/Home.quillo/index.html")), "<h1>Home, edited</h1>");
  EXPECT_FALSE(fs::exists(a.at("Sites/Home.quillo/img/logo.png")));

  fs::remove_all(a.at("Sites/Home.quillo"));
  ASSERT_CONVERGED(kSmallChange);
  EXPECT_TRUE(serverTree().empty());
  EXPECT_FALSE(fs::exists(b.at("Sites/Home.quillo")));
}

TEST_F(Sync, DecomposedNamesArriveComposed) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  const std::string decomposed = "Kunder/A\u030Ase/bla\u030Abær.txt";
  const std::string composed = "Kunder/\u00C5se/bl\u00E5b\u00E6r.txt";

  WriteFile(a.at(decomposed), "v1");
  Tree want{{composed, protocol::HashBytes("v1")}};
  ASSERT_CONVERGED(kSmallChange, &want);
  EXPECT_TRUE(fs::exists(room_.files() + "/" + composed));
  EXPECT_TRUE(fs::exists(b.at(composed)));
  EXPECT_FALSE(fs::exists(b.at(decomposed)));

  // A later save under the decomposed name is the same file.
  WriteFile(a.at(decomposed), "v2 from alpha");
  want[composed] = protocol::HashBytes("v2 from alpha");
  ASSERT_CONVERGED(kSmallChange, &want);
  EXPECT_EQ(testutil::ReadFile(b.at(composed)), "v2 from alpha");
}

// Changes made elsewhere to a file that this computer holds under a
// decomposed name land on that file: on Linux the composed name is another
// name, and a second copy beside the old one would let a later turn take the
// old file for a local edit and send it back over the newer version.
TEST_F(Sync, ChangesFromElsewhereReachADecomposedName) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  const std::string edited_nfd = "A\u030Ase.txt", edited = "\u00C5se.txt";
  const std::string deleted_nfd = "bla\u030Ab\u00E6r.txt", deleted = "bl\u00E5b\u00E6r.txt";
  WriteFile(a.at(edited_nfd), "v1");
  WriteFile(a.at(deleted_nfd), "to be deleted");
  ASSERT_CONVERGED(kSmallChange);

  WriteFile(b.at(edited), "v2 from beta");
  fs::remove(b.at(deleted));
  Tree want{{edited, protocol::HashBytes("v2 from beta")}};
  std::string diff = converge(kSmallChange, &want);
  EXPECT_TRUE(diff.empty()) << diff;
  auto local = ReadTree(a.folder(), true);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, want);
}

TEST_F(Sync, IgnoredNamesNeverLeaveTheComputer) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  const std::vector<std::string> ignored = {
      ".DS_Store",        "Thumbs.db",           "proj/desktop.ini", "proj/~$Rapport.docx",
      "proj/.git/config", "node_modules/x/i.js", ".kelbrin-stage-x", "proj/THUMBS.DB"};
  for (const auto& rel : ignored) WriteFile(a.at(rel), "local only: " + rel);
  // One ordinary file written afterwards: once it has arrived, the turns
  // that saw the ignored names are over.
  WriteFile(a.at("proj/main.c"), "int main() {}");
  Tree want{{"proj/main.c", protocol::HashBytes("int main() {}")}};
  ASSERT_CONVERGED(kSmallChange, &want);
  ASSERT_TRUE(room_.WithStore([&](index::Store& s) -> Result<void> {
    auto entries = s.ListSince(Context::Background(), 0);
    if (!entries) return entries.error();
    EXPECT_EQ(entries->size(), 1u);
    return Ok();
  }));
  for (const auto& rel : ignored) {
    EXPECT_FALSE(fs::exists(b.at(rel))) << rel;
    EXPECT_TRUE(fs::exists(a.at(rel))) << rel;
  }
}

// "report - Bea 2026-12-16 0942.txt" for a save between from and to (UTC or
// the local zone, to the minute).
bool conflictNameFits(const std::string& name, const std::string& stem, const std::string& person,
                      const std::string& ext, Time from, Time to) {
  std::smatch m;
  std::regex re("^" + stem + " - " + person + R"( (\d{4})-(\d\d)-(\d\d) (\d\d)(\d\d))" +
                R"((?: \d+)?)" + ext + "$");
  if (!std::regex_match(name, m, re)) return false;
  auto civil = [&](int32_t offset) {
    return Time::FromCivil(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                           std::stoi(m[5]), 0, 0, offset);
  };
  for (Time t : {civil(0), civil(LocalOffset(from.Unix()))}) {
    if (!t.Before(from.Add(-std::chrono::minutes(1))) && !t.After(to)) return true;
  }
  return false;
}

TEST_F(Sync, SameFileEditedOnTwoComputersKeepsBothVersions) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  WriteFile(a.at("report.txt"), "v0");
  ASSERT_CONVERGED(kSmallChange);

  // Bea edits while her computer is off; Ann's edit reaches the server first.
  ASSERT_TRUE(b.Stop());
  const Time from = Now();
  WriteFile(a.at("report.txt"), "Ann's edit");
  WriteFile(b.at("report.txt"), "Bea's edit");
  ASSERT_CONVERGED(kSmallChange);
  ASSERT_TRUE(b.Start());
  ASSERT_CONVERGED(kSmallChange);
  const Time to = Now();

  Tree server = serverTree();
  ASSERT_EQ(server.size(), 2u) << TreeDiff({}, server, "", "server");
  EXPECT_EQ(server["report.txt"], protocol::HashBytes("Ann's edit"));
  std::string copy;
  for (const auto& [path, hash] : server) {
    if (path != "report.txt") copy = path;
  }
  EXPECT_TRUE(conflictNameFits(copy, "report", "Bea", "\\.txt", from, to)) << copy;
  EXPECT_EQ(server[copy], protocol::HashBytes("Bea's edit"));
  // The conflict status lasts until the next quiet turn; its line stays.
  EXPECT_NE(
      b.Log().find("status conflict - Ann also saved report.txt. Your save is " + copy + ".\n"),
      std::string::npos)
      << b.Log();

  // Both computers save the same file at the same moment, online: whoever
  // loses the race keeps a conflict copy, and both versions reach everyone.
  WriteFile(a.at("plan.md"), "plan v0");
  ASSERT_CONVERGED(kSmallChange);
  WriteFile(a.at("plan.md"), "plan by Ann");
  WriteFile(b.at("plan.md"), "plan by Bea");
  std::set<std::string> hashes;
  ASSERT_TRUE(WaitUntil(kSmallChange, [&] {
    hashes.clear();
    for (const auto& [path, hash] : serverTree()) hashes.insert(hash);
    return hashes.contains(protocol::HashBytes("plan by Ann")) &&
           hashes.contains(protocol::HashBytes("plan by Bea"));
  }));
  ASSERT_CONVERGED(kSmallChange);
  server = serverTree();
  EXPECT_EQ(server.size(), 4u) << TreeDiff({}, server, "", "server");
  int copies = 0;
  for (const auto& [path, hash] : server) {
    if (path.starts_with("plan - ")) {
      ++copies;
      EXPECT_TRUE(conflictNameFits(path, "plan", "(?:Ann|Bea)", "\\.md", from, Now())) << path;
    }
  }
  EXPECT_EQ(copies, 1);
}

TEST_F(Sync, ClientRestartedDuringALargeUploadResumesIt) {
  Computer& a = join("alpha", "Ann", /*debug=*/true);
  join("beta", "Bea");  // receives the file
  ASSERT_CONVERGED(kSmallChange);
  const int64_t size = int64_t{160} << 20;  // 40 chunks of 4 MiB
  WriteRandomFile(tmp_.Join("big.bin"), size, 3);
  fs::rename(tmp_.Join("big.bin"), a.at("big.bin"));

  // Freeze the client in the middle of the upload at a moment when its saved
  // record agrees with the server, then end it without warning.
  std::string id;
  int64_t sent = 0;
  auto record = [&]() {
    auto v = nlohmann::json::parse(testutil::ReadFile(a.state() + "/upload.json"), nullptr, false);
    if (!v.is_object()) return false;
    id = v.value("id", "");
    sent = v.value("sent", int64_t{0});
    return !id.empty() && sent > 0;
  };
  bool frozen = false;
  for (int attempt = 0; attempt < 20 && !frozen; ++attempt) {
    ASSERT_TRUE(WaitUntil(kLargeChange, record, 2ms)) << a.Log();
    a.Signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(record());
    int64_t received = -1;
    ASSERT_TRUE(room_.WithStore([&](index::Store& s) -> Result<void> {
      auto u = s.GetUpload(Context::Background(), id);
      if (u) received = u->Received;
      return Ok();
    }));
    frozen = received == sent && sent < size;
    if (!frozen) {
      a.Signal(SIGCONT);
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(frozen) << "the upload was never caught in the middle";
  a.Kill();
  const size_t before = a.Err().size();

  ASSERT_TRUE(a.Start());
  Tree want{{"big.bin", HashFile(a.at("big.bin"))}};
  ASSERT_CONVERGED(kLargeChange, &want);
  // The new run went on with the same upload from where the record stood.
  std::string after = a.Err().substr(before);
  EXPECT_EQ(after.find("debug POST /api/v1/uploads "), std::string::npos) << after;
  size_t puts = 0;
  for (size_t at = 0; (at = after.find("debug PUT /api/v1/uploads/" + id + " -> HTTP 204", at)) !=
                      std::string::npos;
       ++at) {
    ++puts;
  }
  const int64_t chunk = int64_t{4} << 20;
  EXPECT_EQ(puts, static_cast<size_t>((size - sent + chunk - 1) / chunk)) << after;
}

TEST_F(Sync, ServerRestartedWhileComputersWork) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  Tree want;
  for (int i = 0; i < 10; ++i) {
    std::string rel = "batch1/f" + std::to_string(i) + ".txt";
    WriteFile(a.at(rel), rel);
    want[rel] = protocol::HashBytes(rel);
  }
  ASSERT_CONVERGED(kSmallChange, &want);

  // A large file is on its way when the server goes down; more changes
  // follow on both sides while it is away.
  WriteRandomFile(tmp_.Join("large.bin"), int64_t{96} << 20, 4);
  want["large.bin"] = HashFile(tmp_.Join("large.bin"));
  fs::rename(tmp_.Join("large.bin"), a.at("large.bin"));
  EXPECT_TRUE(WaitUntil(
      kSmallChange,
      [&] {
        return fs::exists(a.state() + "/upload.json") || fs::exists(room_.files() + "/large.bin");
      },
      5ms));
  ASSERT_TRUE(room_.Stop()) << room_.Log();
  for (int i = 0; i < 10; ++i) {
    std::string rel = "batch2/f" + std::to_string(i) + ".txt";
    WriteFile((i % 2 ? a : b).at(rel), rel);
    want[rel] = protocol::HashBytes(rel);
  }
  WriteFile(b.at("batch1/f0.txt"), "changed while the server was away");
  want["batch1/f0.txt"] = protocol::HashBytes("changed while the server was away");
  EXPECT_TRUE(WaitUntil(30s, [&] {
    return a.Status().state == "offline" && b.Status().state == "offline";
  })) << a.Status().message;

  ASSERT_TRUE(room_.Start()) << room_.Log();
  ASSERT_CONVERGED(kLargeChange, &want);
  EXPECT_TRUE(
      WaitUntil(15s, [&] { return a.Status().state == "synced" && b.Status().state == "synced"; }))
      << a.Status().state << " / " << b.Status().state;
}

// What a receiver's index.json records as synced, path by hash.
Tree recordedBy(const Computer& c) {
  Tree out;
  auto doc = nlohmann::json::parse(testutil::ReadFile(c.state() + "/index.json"), nullptr, false);
  if (!doc.is_object() || !doc["files"].is_object()) return out;
  for (const auto& [path, f] : doc["files"].items()) out[path] = f.value("hash", "");
  return out;
}

// Paths of recorded whose file below root is missing or holds other bytes.
std::vector<std::string> notOnDisk(const Tree& recorded, const std::string& root) {
  std::vector<std::string> bad;
  for (const auto& [path, hash] : recorded) {
    if (!fs::is_regular_file(root + "/" + path) || HashFile(root + "/" + path) != hash) {
      bad.push_back(path);
    }
  }
  return bad;
}

TEST_F(Sync, KilledServerAndReceiverLoseNothingRecordedAsSynced) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  ASSERT_CONVERGED(kSmallChange);
  Tree want;
  for (int i = 0; i < 10000; ++i) {
    const std::string rel = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    const std::string text = std::string(4000, char('a' + i % 26)) + rel;
    WriteFile(tmp_.Join("many/" + rel), text, /*direct=*/true);
    want["many/" + rel] = protocol::HashBytes(text);
  }
  fs::rename(tmp_.Join("many"), a.at("many"));

  // The server dies by kill -9 while the files arrive: what its index
  // holds is in its tree, whole, before and after the repair at start.
  auto indexed = [&] {
    auto t = room_.IndexTree();
    return t ? t->size() : 0;
  };
  ASSERT_TRUE(WaitUntil(kLargeChange, [&] { return indexed() >= 2000; }, 20ms)) << room_.Log();
  room_.Kill();
  auto held = room_.IndexTree();
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_LT(held->size(), want.size()) << "the server was not caught in the middle";
  EXPECT_EQ(notOnDisk(*held, room_.files()), std::vector<std::string>{});
  ASSERT_TRUE(room_.Start()) << room_.Log();
  held = room_.IndexTree();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(notOnDisk(*held, room_.files()), std::vector<std::string>{});

  // Then the receiver dies by kill -9 while it downloads.
  ASSERT_TRUE(WaitUntil(kLargeChange, [&] { return recordedBy(b).size() >= 4000; }, 20ms))
      << b.Log();
  b.Kill();
  const Tree recorded = recordedBy(b);
  ASSERT_LT(recorded.size(), want.size()) << "the receiver was not caught in the middle";
  EXPECT_EQ(notOnDisk(recorded, b.folder()), std::vector<std::string>{});

  ASSERT_TRUE(b.Start());
  ASSERT_CONVERGED(std::chrono::minutes(5), &want);
}

TEST_F(Sync, RevokedComputerCarriesOutItsCleanupOrder) {
  Computer& a = join("alpha", "Ann");
  Computer& b = join("beta", "Bea");
  WriteFile(a.at("keep/one.txt"), "one");
  WriteFile(b.at("keep/two.txt"), "two");
  Tree want{{"keep/one.txt", protocol::HashBytes("one")},
            {"keep/two.txt", protocol::HashBytes("two")}};
  ASSERT_CONVERGED(kSmallChange, &want);

  auto m = room_.MachineNamed("beta");
  ASSERT_TRUE(m) << m.error().message();
  std::string order;
  ASSERT_TRUE(room_.WithStore([&](index::Store& s) -> Result<void> {
    auto o = s.As<index::PurgeStore>()->RequestPurge(Context::Background(), m->ID, Now());
    if (!o) return o.error();
    order = o->ID;
    return Ok();
  }));

  ASSERT_TRUE(WaitUntil(30s, [&] { return b.Status().state == "purged"; }))
      << b.Status().state << " - " << b.Status().message << "\n"
      << b.Log();
  EXPECT_EQ(b.Status().message, "Local Kelbrin folder was removed. Access remains stopped.");
  EXPECT_FALSE(fs::exists(b.folder()));
  EXPECT_TRUE(fs::exists(b.state()));
  EXPECT_TRUE(fs::exists(b.state() + "/purge-result-" + order + ".json"));
  ASSERT_TRUE(room_.WithStore([&](index::Store& s) -> Result<void> {
    auto o = s.As<index::PurgeStore>()->PurgeByMachine(Context::Background(), m->ID);
    if (!o) return o.error();
    EXPECT_EQ(o->Status, "done");
    EXPECT_EQ(o->ID, order);
    return Ok();
  }));
  // The removal stayed on that computer: the room and the other computer
  // keep everything, and the revoked computer stays stopped.
  std::string diff = WaitConverged(room_, {&a}, 1s, &want);
  EXPECT_EQ(diff, "");
  EXPECT_TRUE(b.Running());
  WriteFile(a.at("keep/three.txt"), "three");
  want["keep/three.txt"] = protocol::HashBytes("three");
  diff = WaitConverged(room_, {&a}, kSmallChange, &want);
  EXPECT_EQ(diff, "");
  EXPECT_FALSE(fs::exists(b.folder()));
}

TEST_F(Sync, ThroughAnHttpsReverseProxy) {
  if (!TlsProxy::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  auto ca = MakeTestCA(tmp_.Join("ca"));
  ASSERT_TRUE(ca) << ca.error().message();
  TlsProxy proxy(tmp_.Join("nginx"), *ca, room_.URL());
  ASSERT_TRUE(proxy.Start());
  Computer& a = join("alpha", "Ann", false, proxy.URL(), ca->ca_cert);
  Computer& b = join("beta", "Bea", false, proxy.URL(), ca->ca_cert);

  WriteFile(a.at("notes.txt"), "over TLS");
  WriteRandomFile(a.at("media/clip.bin"), int64_t{20} << 20, 5);
  WriteFile(b.at("reply.txt"), "back over TLS");
  ASSERT_CONVERGED(kLargeChange);
  WriteFile(b.at("notes.txt"), "edited over TLS");
  fs::remove(a.at("reply.txt"));
  Tree want{{"notes.txt", protocol::HashBytes("edited over TLS")},
            {"media/clip.bin", HashFile(a.at("media/clip.bin"))}};
  ASSERT_CONVERGED(kSmallChange, &want);
}

}  // namespace
}  // namespace kelbrin::e2e
