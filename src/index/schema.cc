/*
 * Holds the store's whole schema as one SQL text and brings a database up to it. SchemaStatements
 * splits that text into trimmed statements, and both fresh creation and migration draw on them, so
 * each table and index is defined in one place. EnsureSchema creates everything when there is no
 * files table; otherwise it adds missing columns, replays the statements of missing tables and
 * indexes, and back-fills the folded path column. Either way it then makes sure the live_size row
 * and its triggers exist. Fresh creation runs in one transaction; the migration steps before the
 * fold back-fill run one by one.
 */
#include "index/schema.h"

#include <algorithm>
#include <string>

#include "protocol/paths.h"

namespace kelbrin::index {

// Every statement uses IF NOT EXISTS, so replaying it on a database that already has the object
// does nothing. Splitting is by plain ';', so no statement here may contain a semicolon inside a
// literal or comment. purge_orders is keyed by machine_id, so a machine holds at most one order
// row at a time.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS machines (
  id TEXT PRIMARY KEY,
  person TEXT NOT NULL,
  computer TEXT NOT NULL,
  token_hash BLOB NOT NULL UNIQUE,
  status TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'sync',
  admin_until TEXT,
  created TEXT NOT NULL,
  seen TEXT NOT NULL,
  client_version TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS admin_tickets (
  ticket_hash BLOB PRIMARY KEY,
  machine_id TEXT NOT NULL,
  expires TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS invites (
  code_hash BLOB PRIMARY KEY,
  expires TEXT NOT NULL,
  used_at TEXT
);
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  generation INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  bundle INTEGER NOT NULL,
  by_person TEXT NOT NULL,
  fold TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS files_generation ON files(generation);
CREATE INDEX IF NOT EXISTS files_fold ON files(fold);
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  base_hash TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  received INTEGER NOT NULL,
  by_person TEXT NOT NULL,
  bundle INTEGER NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS shares (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  pin_hash BLOB,
  created TEXT NOT NULL,
  closed TEXT,
  visits INTEGER NOT NULL DEFAULT 0,
  downloads INTEGER NOT NULL DEFAULT 0,
  last_visit TEXT,
  last_download TEXT
);
CREATE TABLE IF NOT EXISTS inbound_links (
  id TEXT PRIMARY KEY,
  target_path TEXT NOT NULL,
  title TEXT NOT NULL,
  pin_hash BLOB,
  created TEXT NOT NULL,
  closed TEXT,
  uploads INTEGER NOT NULL DEFAULT 0,
  last_upload TEXT
);
CREATE TABLE IF NOT EXISTS inbound_receipts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  link_id TEXT NOT NULL REFERENCES inbound_links(id),
  original_name TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  size INTEGER NOT NULL,
  result TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS inbound_receipts_link ON inbound_receipts(link_id, id DESC);
CREATE TABLE IF NOT EXISTS purge_orders (
  machine_id TEXT PRIMARY KEY REFERENCES machines(id),
  command_id TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  requested TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reviews (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  pin_hash BLOB,
  initial_sha TEXT NOT NULL,
  initial_generation INTEGER NOT NULL,
  created TEXT NOT NULL,
  closed TEXT
);
CREATE TABLE IF NOT EXISTS review_responses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  review_id TEXT NOT NULL REFERENCES reviews(id),
  revision_sha TEXT NOT NULL,
  revision_generation INTEGER NOT NULL,
  name TEXT NOT NULL,
  decision TEXT NOT NULL,
  comment TEXT NOT NULL DEFAULT '',
  created TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS review_responses_review ON review_responses(review_id, id DESC);
)sql";

namespace {

// Strips spaces, tabs, CR and LF from both ends; an empty or all-whitespace view gives an empty
// view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The statement of kSchema that creates the table or index name.
std::string_view createStatement(std::string_view name) {
  // The trailing " (" and " ON " keep a name from matching a longer name that starts with it.
  const std::string table = "CREATE TABLE IF NOT EXISTS " + std::string(name) + " (";
  const std::string index = "CREATE INDEX IF NOT EXISTS " + std::string(name) + " ON ";
  for (std::string_view stmt : SchemaStatements()) {
    if (stmt.starts_with(table) || stmt.starts_with(index)) return stmt;
  }
  return {};  // every caller names an object of kSchema
}

// Counts rows of type table in sqlite_master, so it gives 1 when the table exists and 0 otherwise;
// indexes and triggers of that name are not counted.
Result<int64_t> countTables(Db& db, std::string_view name) {
  ASSIGN_OR_RETURN(
      auto st, db.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?"));
  st.Bind(name);
  ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : 0;
}

// Returns the column names in declaration order. An unknown table gives an empty list, not an
// error.
Result<std::vector<std::string>> columnNames(Db& db, std::string_view table) {
  // PRAGMA arguments cannot be bound; the table-valued form can.
  ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT name FROM pragma_table_info(?)"));
  st.Bind(table);
  std::vector<std::string> names;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return names;
    names.push_back(st.Text(0));
  }
}

// Adds, in the order given, each column whose name the table lacks. Only names are compared, so an
// existing column with a different definition is left as it is. Names and definitions are pasted
// into the SQL text, so callers pass fixed literals only.
Result<void> addMissingColumns(
    Db& db, std::string_view table,
    std::initializer_list<std::pair<std::string_view, std::string_view>> columns) {
  ASSIGN_OR_RETURN(auto have, columnNames(db, table));
  for (const auto& [name, definition] : columns) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    RETURN_IF_ERROR(db.Exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                            std::string(name) + " " + std::string(definition)));
  }
  return Ok();
}

// All statements share one transaction. If any fails, the error gets the "index: schema" prefix,
// and the rollback leaves none of the tables behind.
Result<void> createSchema(Db& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  for (std::string_view stmt : SchemaStatements()) {
    if (auto done = db.Exec(std::string(stmt)); !done) {
      return Wrap(done.error(), "index: schema");
    }
  }
  return tx.Commit();
}

// Older databases get the case-folded path of every entry, computed here
// because SQL's own lower() knows only ASCII.
Result<void> addFoldedPaths(Db& db) {
  // The check comes before the transaction, so a database that already has fold returns at once
  // without taking the write lock.
  ASSIGN_OR_RETURN(auto have, columnNames(db, "files"));
  if (std::find(have.begin(), have.end(), "fold") != have.end()) return Ok();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  // Adding the column and filling it share one transaction. A crash therefore cannot leave fold
  // present but still '' for old entries, a state the early return above would never repair.
  RETURN_IF_ERROR(addMissingColumns(db, "files", {{"fold", "TEXT NOT NULL DEFAULT ''"}}));
  // The select finishes in its own block before any update runs, with all paths held in memory; N
  // files then take N single-row updates.
  std::vector<std::string> paths;
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT path FROM files"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      paths.push_back(st.Text(0));
    }
  }
  ASSIGN_OR_RETURN(auto update, db.Prepare("UPDATE files SET fold = ? WHERE path = ?"));
  for (const auto& path : paths) {
    // Reset before each rebinding so the finished statement can run again; the bind order is the
    // fold value, then the path.
    update.Reset();
    update.Bind(protocol::FoldPath(path), path);
    RETURN_IF_ERROR(update.Run());
  }
  // The index is created after the back-fill, from the same statement kSchema uses.
  RETURN_IF_ERROR(db.Exec(std::string(createStatement("files_fold"))));
  return tx.Commit();
}

// Each step checks before it acts, by column name or by IF NOT EXISTS, so a migration interrupted
// midway can simply run again.
Result<void> migrate(Db& db) {
  RETURN_IF_ERROR(addMissingColumns(db, "machines",
                                    {{"role", "TEXT NOT NULL DEFAULT 'sync'"},
                                     {"admin_until", "TEXT"},
                                     {"client_version", "TEXT NOT NULL DEFAULT ''"}}));
  RETURN_IF_ERROR(db.Exec(std::string(createStatement("admin_tickets"))));
  // shares is created first for databases that lack it; an older shares table that does exist then
  // gets last_download.
  RETURN_IF_ERROR(db.Exec(std::string(createStatement("shares"))));
  RETURN_IF_ERROR(addMissingColumns(db, "shares", {{"last_download", "TEXT"}}));
  // Each table comes before its index in this list, since an index cannot be created on a table
  // that does not exist yet.
  for (std::string_view name :
       {"inbound_links", "inbound_receipts", "inbound_receipts_link", "purge_orders", "reviews",
        "review_responses", "review_responses_review"}) {
    RETURN_IF_ERROR(db.Exec(std::string(createStatement(name))));
  }
  return addFoldedPaths(db);
}

// The live size of the shared tree is kept in one row by triggers on files,
// so the disk ceiling check at every upload reads one row instead of
// summing every file. Older databases get the row, counted once, and the
// triggers in one transaction.
Result<void> ensureLiveSize(Db& db) {
  // An existing live_size table is taken as complete with its triggers, and setup is skipped.
  ASSIGN_OR_RETURN(int64_t have, countTables(db, "live_size"));
  if (have != 0) return Ok();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  // The starting total is the sum of live sizes, computed in the same transaction that creates the
  // triggers, so no file change can fall between the count and the triggers taking over. Example:
  // a live file growing from 100 to 150 adds -100 + 150 = +50; marking it deleted subtracts 100
  // and adds 0.
  for (const char* stmt : {
           "CREATE TABLE IF NOT EXISTS live_size (\n"
           "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
           "  bytes INTEGER NOT NULL\n"
           ")",
           "INSERT INTO live_size(id, bytes) "
           "SELECT 1, COALESCE(SUM(size), 0) FROM files WHERE deleted = 0 "
           "ON CONFLICT(id) DO NOTHING",
           "CREATE TRIGGER IF NOT EXISTS files_live_insert AFTER INSERT ON files "
           "WHEN NEW.deleted = 0 BEGIN UPDATE live_size SET bytes = bytes + NEW.size; END",
           "CREATE TRIGGER IF NOT EXISTS files_live_delete AFTER DELETE ON files "
           "WHEN OLD.deleted = 0 BEGIN UPDATE live_size SET bytes = bytes - OLD.size; END",
           "CREATE TRIGGER IF NOT EXISTS files_live_update AFTER UPDATE OF size, deleted ON files "
           "BEGIN UPDATE live_size SET bytes = bytes "
           "- CASE WHEN OLD.deleted = 0 THEN OLD.size ELSE 0 END "
           "+ CASE WHEN NEW.deleted = 0 THEN NEW.size ELSE 0 END; END",
       }) {
    if (auto done = db.Exec(stmt); !done) return Wrap(done.error(), "index: schema");
  }
  return tx.Commit();
}

}  // namespace

// Splits at each ';', trims each piece and drops the empty ones, such as the whitespace after the
// last semicolon. The views point into kSchema, so they stay valid for the life of the program.
std::vector<std::string_view> SchemaStatements() {
  std::vector<std::string_view> out;
  std::string_view rest = kSchema;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    // When no ';' is left, semi is npos and substr takes the rest of the text.
    std::string_view stmt = trim(rest.substr(0, semi));
    if (!stmt.empty()) out.push_back(stmt);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

Result<void> EnsureSchema(Db& db) {
  // Whether a files table exists decides the path; a database with other tables but no files table
  // gets createSchema, whose IF NOT EXISTS keeps those tables.
  ASSIGN_OR_RETURN(int64_t files, countTables(db, "files"));
  RETURN_IF_ERROR(files == 0 ? createSchema(db) : migrate(db));
  // Runs after both paths, because neither of them creates live_size or its triggers.
  return ensureLiveSize(db);
}

}  // namespace kelbrin::index
