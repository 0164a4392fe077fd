/*
 * Checks what Open produces: the data directory layout and file modes, the full schema, and
 * upgrades of older databases that keep existing rows. It also covers Open's failures: empty path,
 * uncreatable folder, corrupt file, refused write-ahead log and failing migration. RawQuery and
 * RawExec reach the database file directly, beside the store. They plant older table shapes or bad
 * values and inspect what the store wrote. Each OpenTest starts from a fresh temporary directory.
 * Later tests check the storage of times as UTC instants, corrupt generation values, and
 * capability lookup through As, which stops working after Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hex.h"
#include "index/sqlite_store.h"
#include "index/test_util.h"
#include "platform/env.h"

namespace kelbrin::index {
namespace {

// Keeps only the permission bits. It returns 0 when stat fails, so a missing path fails the mode
// comparisons instead of aborting.
uint32_t modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Gives an empty string when the file cannot be read.
std::string readFile(const std::string& path) {
  return platform::Env::Default()->ReadFile(path).value_or("");
}

class OpenTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string columns(const std::string& table, const std::string& dir = "") {
    return RawQuery(dir.empty() ? dir_ : dir,
                    "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
  }
  testutil::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::string dir_;
};

TEST_F(OpenTest, NewDirectoryGetsLayoutSchemaAndGenerationZero) {
  const std::string data = dir_ + "/data";
  {
    auto store = Open(data);
    ASSERT_TRUE(store) << store.error().message();
    // A new database starts at generation 0, from the row prepare inserts.
    EXPECT_EQ(*(*store)->Generation(ctx_), 0);
    // This one commit raises the generation to the 1 that the reopen below expects.
    ASSERT_TRUE(
        (*store)->CommitFile(ctx_, "a.txt", std::string(64, 'a'), 1, "Ann", "", false, At(0)));
    ASSERT_TRUE((*store)->Close());
  }
  EXPECT_EQ(modeOf(data + "/files"), 0755u);
  EXPECT_EQ(modeOf(data + "/tmp"), 0755u);
  // index.db has mode 0600 because Open creates the file itself before SQLite opens it.
  EXPECT_EQ(modeOf(data + "/index.db"), 0600u);
  EXPECT_EQ(RawQuery(data, "PRAGMA journal_mode"), "wal");
  // Every named schema object except SQLite's internal ones, sorted by name: tables, indexes and
  // triggers together.
  EXPECT_EQ(RawQuery(data,
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                     "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "admin_tickets,files,files_fold,files_generation,files_live_delete,files_live_insert,"
            "files_live_update,inbound_links,inbound_receipts,inbound_receipts_link,invites,"
            "live_size,machines,meta,purge_orders,review_responses,review_responses_review,"
            "reviews,shares,uploads");
  // In a fresh database, role, admin_until and client_version sit between status and created.
  EXPECT_EQ(columns("machines", data),
            "id,person,computer,token_hash,status,role,admin_until,created,seen,client_version");

  auto again = Open(data);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*(*again)->Generation(ctx_), 1) << "reopening keeps the generation";
}

TEST(HashSecretTest, IsSha256OfTheText) {
  // HashSecret is SHA-256 over the raw bytes of the text; the digest is compared in hex.
  EXPECT_EQ(HexEncode(HashSecret("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(OpenTest, EmptyDataDirIsRefused) {
  auto store = Open("");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "index: empty data dir");
}

// A regular file stands where the data folder should be, so creating its subfolders fails. Only
// the failure itself is checked.
TEST_F(OpenTest, UncreatableFolderGivesFileSystemError) {
  ASSERT_TRUE(platform::ReplaceFile(*platform::Env::Default(), dir_ + "/plain", "x", 0600, ".t-"));
  auto store = Open(dir_ + "/plain");
  ASSERT_FALSE(store);
}

// An old database: computers without role, end time and client version,
// files without their case-folded paths, no device tickets, no links,
// reviews or cleanup orders.
constexpr const char* kOldShape = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE machines (id TEXT PRIMARY KEY, person TEXT NOT NULL, computer TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE, status TEXT NOT NULL, created TEXT NOT NULL, seen TEXT NOT NULL);
CREATE TABLE invites (code_hash BLOB PRIMARY KEY, expires TEXT NOT NULL, used_at TEXT);
CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, sha256 TEXT NOT NULL,
  generation INTEGER NOT NULL, deleted INTEGER NOT NULL, bundle INTEGER NOT NULL,
  by_person TEXT NOT NULL);
CREATE INDEX files_generation ON files(generation);
CREATE TABLE uploads (id TEXT PRIMARY KEY, path TEXT NOT NULL, base_hash TEXT NOT NULL,
  sha256 TEXT NOT NULL, size INTEGER NOT NULL, received INTEGER NOT NULL,
  by_person TEXT NOT NULL, bundle INTEGER NOT NULL, created TEXT NOT NULL);
INSERT INTO meta VALUES ('generation', '7');
INSERT INTO machines VALUES ('m1', 'Ann', 'laptop', x'00', 'active',
  '2025-03-07T09:05:00Z', '2025-03-07T09:05:00Z');
INSERT INTO files VALUES ('a.txt', 3, 'abc', 7, 0, 0, 'Ann');
INSERT INTO files VALUES ('Docs/År.txt', 3, 'abc', 6, 0, 0, 'Ann');
)sql";

TEST_F(OpenTest, OldDatabaseGainsWhatIsMissingAndKeepsRows) {
  RawExec(dir_, kOldShape);
  auto store = Open(dir_);
  ASSERT_TRUE(store) << store.error().message();
  // In an upgraded table, the added columns come after the original ones, unlike the fresh layout
  // above.
  EXPECT_EQ(columns("machines"),
            "id,person,computer,token_hash,status,created,seen,role,admin_until,client_version");
  EXPECT_EQ(columns("shares"),
            "id,source_path,title,description,pin_hash,created,closed,visits,downloads,"
            "last_visit,last_download");

  // The old row reads back with the defaults: role "sync", empty client version and no admin end
  // time.
  auto m = (*store)->MachineByID(ctx_, "m1");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Role, "sync");
  EXPECT_EQ(m->ClientVersion, "");
  EXPECT_FALSE(m->AdminUntil);
  EXPECT_EQ(m->AvatarID, "") << "a stored hash that is not 32 bytes gives no avatar id";
  EXPECT_EQ(*(*store)->Generation(ctx_), 7);
  EXPECT_EQ((*store)->Lookup(ctx_, "a.txt")->SHA256, "abc");
  // Entries gain their case-folded paths.
  EXPECT_EQ((*store)->LiveClash(ctx_, "docs/\xc3\xa5R.TXT")->Path, "Docs/\xc3\x85r.txt");

  // The new tables work, foreign keys included.
  auto* purge = (*store)->As<PurgeStore>();
  ASSERT_NE(purge, nullptr);
  // m1 is active, so a cleanup order can be created against the migrated machines table.
  auto order = purge->RequestPurge(ctx_, "m1", At(0));
  ASSERT_TRUE(order) << order.error().message();
  auto* inbound = (*store)->As<InboundStore>();
  // An unknown link id fails with a FOREIGN KEY error. This shows that foreign key enforcement is
  // on for the store's connection.
  auto orphan = inbound->RecordInboundFailure(ctx_, "no-such-link", {"a", "", 1, "x", At(0)});
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(OpenTest, SharesWithoutLastDownloadGainIt) {
  RawExec(dir_, kOldShape);
  RawExec(dir_,
          "CREATE TABLE shares (id TEXT PRIMARY KEY, source_path TEXT NOT NULL, title TEXT NOT "
          "NULL, description TEXT NOT NULL DEFAULT '', pin_hash BLOB, created TEXT NOT NULL, "
          "closed TEXT, visits INTEGER NOT NULL DEFAULT 0, downloads INTEGER NOT NULL DEFAULT 0, "
          "last_visit TEXT);"
          "INSERT INTO shares(id, source_path, title, created, downloads) "
          "VALUES ('s1', 'Docs', 'Docs', '2025-03-07T09:05:00Z', 4)");
  // An existing shares table without last_download gains the column. Its row keeps the stored
  // count of 4.
  auto store = Open(dir_);
  ASSERT_TRUE(store) << store.error().message();
  auto* shares = (*store)->As<ShareStore>();
  // One recorded download raises the count from 4 to 5 and sets LastDownload to At(5).
  ASSERT_TRUE(shares->RecordShareDownload(ctx_, "s1", At(5)));
  auto s = shares->GetShare(ctx_, "s1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Downloads, 5);
  ASSERT_TRUE(s->LastDownload);
  EXPECT_TRUE(s->LastDownload->Equal(At(5)));
}

TEST_F(OpenTest, FailingMigrationStepGivesDatabaseError) {
  // A database whose computers are a view cannot gain columns.
  RawExec(dir_,
          "CREATE TABLE files (path TEXT PRIMARY KEY);"
          "CREATE VIEW machines AS SELECT 1 AS id");
  // The migration cannot add columns to the view. SQLite's own message comes back unchanged.
  auto store = Open(dir_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "Cannot add a column to a view");
}

TEST_F(OpenTest, CorruptFileGivesErrorAndStaysAsItWas) {
  // 8192 bytes starting with text that is no SQLite header.
  std::string garbage(8192, '\x5a');
  garbage.replace(0, 16, "not a database!!");
  ASSERT_TRUE(
      platform::ReplaceFile(*platform::Env::Default(), dir_ + "/index.db", garbage, 0600, ".t-"));
  auto store = Open(dir_);
  ASSERT_FALSE(store);
  // The error comes from prepare's first query. The byte-for-byte comparison below shows that
  // Open's pre-creation of the file did not truncate or rewrite it.
  EXPECT_EQ(store.error().message(), "file is not a database");
  EXPECT_EQ(readFile(dir_ + "/index.db"), garbage);
}

TEST_F(OpenTest, RefusedWriteAheadLogGivesJournalModeError) {
  // This VFS has no shared memory, so SQLite keeps the rollback journal.
  auto store = Open(dir_, {.vfs = "unix-none"});
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "index: journal_mode delete");
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM sqlite_master"), "0") << "no schema written";
}

TEST_F(OpenTest, StoredTimesReadBackAsInstants) {
  auto opened = Open(dir_);
  ASSERT_TRUE(opened);
  auto& store = *opened;
  // The instant is 1741338300.123 s. The stored text is the same instant in UTC, whatever the
  // third argument.
  auto m = store->Join(ctx_, "Ann", "laptop", Secret("token-ann-0000001"), std::nullopt,
                       Time::FromUnix(1741338300, 123000000, 3600));
  ASSERT_TRUE(m);
  EXPECT_EQ(RawQuery(dir_, "SELECT created FROM machines"), "2025-03-07T09:05:00.123Z")
      << "stored in UTC with the fraction's trailing zeros dropped";

  // Another tool wrote a time with an offset: the same instant comes back.
  RawExec(dir_, "UPDATE machines SET seen = '2025-03-07T11:05:00.5+02:00'");
  // 11:05:00.5+02:00 is 09:05:00.5Z, which is 1741338300.5 s. That is the instant expected below.
  auto read = store->MachineByID(ctx_, m->ID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->Seen.Equal(Time::FromUnix(1741338300, 500000000)));

  // A text that is no time fails the read instead of giving a zero time.
  RawExec(dir_, "UPDATE machines SET seen = 'yesterday'");
  // The bad text makes the whole read fail, and the message names the stored value.
  auto bad = store->MachineByID(ctx_, m->ID);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("yesterday"), std::string::npos);
  // One unparsable row makes the entire listing fail.
  EXPECT_FALSE(store->ListMachines(ctx_));
  EXPECT_EQ(RawQuery(dir_, "SELECT seen FROM machines"), "yesterday") << "nothing rewritten";
}

TEST_F(OpenTest, CorruptGenerationFailsCommitsAndChangesNothing) {
  auto opened = Open(dir_);
  ASSERT_TRUE(opened);
  auto& store = *opened;
  // The generation text no longer parses as a number.
  RawExec(dir_, "UPDATE meta SET value = 'seven' WHERE key = 'generation'");
  EXPECT_FALSE(store->Generation(ctx_));
  // The commit fails and leaves no row in files.
  EXPECT_FALSE(store->CommitFile(ctx_, "a.txt", "h", 1, "Ann", "", false, At(0)));
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM files"), "0");
  // With the meta row gone, Generation fails with its own message.
  RawExec(dir_, "DELETE FROM meta");
  auto missing = store->Generation(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "index: generation missing");
}

TEST_F(OpenTest, CapabilitiesAreFoundAtRunTime) {
  auto opened = Open(dir_);
  ASSERT_TRUE(opened);
  Store& store = **opened;
  // Each capability is found with As on the store Open returned.
  EXPECT_NE(store.As<VersionStore>(), nullptr);
  EXPECT_NE(store.As<ShareStore>(), nullptr);
  EXPECT_NE(store.As<InboundStore>(), nullptr);
  EXPECT_NE(store.As<ReviewStore>(), nullptr);
  EXPECT_NE(store.As<PurgeStore>(), nullptr);
  ASSERT_TRUE(store.Close());
  // After Close, calls fail with "index: store closed".
  auto closed = store.Generation(ctx_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "index: store closed");
}

}  // namespace
}  // namespace kelbrin::index
