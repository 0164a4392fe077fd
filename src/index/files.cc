// The file index with its generation counter, and uploads in progress.
#include <sqlite3.h>

#include <charconv>

#include "index/errors.h"
#include "index/sqlite_store.h"
#include "protocol/paths.h"

namespace kelbrin::index {
namespace {

using protocol::FileEntry;

// Ends with a space so that a WHERE clause can be appended directly. The column order matches the
// indexes read by scanEntry.
constexpr std::string_view kEntryColumns =
    "SELECT path, size, sha256, generation, deleted, bundle, by_person FROM files ";

// Reads the statement's current row by column index. deleted and bundle are stored as integers,
// and any non-zero value counts as true.
FileEntry scanEntry(const Statement& st) {
  FileEntry e;
  e.Path = st.Text(0);
  e.Size = st.Int64(1);
  e.SHA256 = st.Text(2);
  e.Generation = st.Int64(3);
  e.Deleted = st.Int64(4) != 0;
  e.Bundle = st.Int64(5) != 0;
  e.By = st.Text(6);
  return e;
}

// A decimal integer with an optional sign, and nothing else.
Result<int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a leading '-' but not '+', so a single '+' is removed first. "+7" gives 7.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Rejects empty text, text with no digits, leading spaces, and anything after the digits
  // ("12a"). This is checked before range, so an overlong number followed by junk is reported as
  // bad syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Errorf("parse generation \"{}\": invalid syntax", text);
  }
  // For example "9223372036854775808", one past the int64 maximum.
  if (ec == std::errc::result_out_of_range) {
    return Errorf("parse generation \"{}\": value out of range", text);
  }
  return v;
}

// Takes the next generation. REQUIRES: inside a write transaction.
Result<int64_t> nextGeneration(Db& db) {
  // This read-modify-write is correct only inside the caller's write transaction, which keeps two
  // commits from reading the same value. The counter is stored as decimal text and read back with
  // parseInt.
  ASSIGN_OR_RETURN(int64_t current, readGeneration(db));
  int64_t next = current + 1;
  RETURN_IF_ERROR(
      db.Run("UPDATE meta SET value = ? WHERE key = 'generation'", std::to_string(next)));
  return next;
}

// Commits a new state of path at the next generation, as CommitFile.
// REQUIRES: inside a write transaction.
Result<FileEntry> commitIn(Db& db, std::string_view path, std::string_view hash, int64_t size,
                           std::string_view person, std::string_view base_hash, bool bundle) {
  // live means a row exists and is not a tombstone. A live row needs a base equal to its current
  // hash, and an empty base never matches. A missing row or a tombstone needs an empty base. For
  // example, after "a" is committed with hash H1, base "" or H3 gives ErrConflict and base H1 is
  // accepted.
  bool live = false;
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT sha256, deleted FROM files WHERE path = ?"));
    st.Bind(path);
    ASSIGN_OR_RETURN(bool row, st.Step());
    live = row && st.Int64(1) == 0;
    if (live && (base_hash.empty() || base_hash != st.Text(0))) return Error(ErrConflict);
  }
  // A tombstone keeps its old hash, but that hash is no base: reviving needs an empty one.
  if (!live && !base_hash.empty()) return Error(ErrConflict);
  // The generation is taken only after both checks pass, so a refused commit leaves the counter
  // alone.
  ASSIGN_OR_RETURN(int64_t generation, nextGeneration(db));
  // Inserts a new path, or overwrites the existing row, live or tombstone. fold is written only on
  // insert; the path is unchanged on update, so its fold is too.
  RETURN_IF_ERROR(
      db.Run("INSERT INTO files(path, size, sha256, generation, deleted, bundle, by_person, fold) "
             "VALUES (?, ?, ?, ?, 0, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
             "size = excluded.size, sha256 = excluded.sha256, generation = excluded.generation, "
             "deleted = 0, bundle = excluded.bundle, by_person = excluded.by_person",
             path, size, hash, generation, bundle, person, protocol::FoldPath(path)));
  // Built from the arguments rather than read back, with deleted false.
  return FileEntry{std::string(path),  size, std::string(hash), generation, false, bundle,
                   std::string(person)};
}

// Unlike kEntryColumns it has no trailing space, so an appended clause must start with one ("
// WHERE id = ?").
constexpr std::string_view kUploadColumns =
    "SELECT id, path, base_hash, sha256, size, received, by_person, bundle, created FROM uploads";

// created is stored as text, and a value that doesn't parse fails the whole read.
Result<Upload> scanUpload(const Statement& st) {
  Upload u;
  u.ID = st.Text(0);
  u.Path = st.Text(1);
  u.BaseHash = st.Text(2);
  u.SHA256 = st.Text(3);
  u.Size = st.Int64(4);
  u.Received = st.Int64(5);
  u.By = st.Text(6);
  u.Bundle = st.Int64(7) != 0;
  ASSIGN_OR_RETURN(u.Created, parseTime(st.Text(8)));
  return u;
}

}  // namespace

// A missing generation row is an error, not zero. The stored text must be a plain decimal (see
// parseInt).
Result<int64_t> readGeneration(Db& db) {
  ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT value FROM meta WHERE key = 'generation'"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error::New("index: generation missing");
  return parseInt(st.Text(0));
}

Result<int64_t> SqliteStore::Generation(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  return readGeneration(lease.db());
}

// Each path has one row holding its latest state, tombstones included, so this yields each path
// changed after since once. Any negative since yields every row. Ordering by generation puts the
// newest change last.
Result<std::vector<FileEntry>> SqliteStore::ListSince(const Context& ctx, int64_t since) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kEntryColumns) +
                                               "WHERE generation > ? ORDER BY generation"));
  st.Bind(since);
  std::vector<FileEntry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(scanEntry(st));
  }
}

// An exact, case-sensitive match that returns tombstones as well as live rows.
Result<FileEntry> SqliteStore::Lookup(const Context& ctx, std::string_view path) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kEntryColumns) + "WHERE path = ?"));
  st.Bind(path);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanEntry(st);
}

Result<FileEntry> SqliteStore::CommitFile(const Context& ctx, std::string_view path,
                                          std::string_view hash, int64_t size,
                                          std::string_view person, std::string_view base_hash,
                                          bool bundle, Time at) {
  // Steps run in order: lease, begin, check and write, commit. An error returns before Commit, and
  // the test of a full disk shows that such a failure takes no generation.
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  ASSIGN_OR_RETURN(FileEntry entry, commitIn(db, path, hash, size, person, base_hash, bundle));
  RETURN_IF_ERROR(tx.Commit());
  // Waiters are woken only after the commit, so a WaitPast caller that then reads finds the new
  // row.
  generationRaised(entry.Generation);
  return entry;
}

// Turns a live row into a tombstone at the next generation, so ListSince reports the deletion to
// anyone who synced before it.
Result<FileEntry> SqliteStore::DeleteFile(const Context& ctx, std::string_view path,
                                          std::string_view base_hash, std::string_view person,
                                          Time at) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  std::string hash;
  bool bundle = false;
  {
    ASSIGN_OR_RETURN(auto st,
                     db.Prepare("SELECT sha256, deleted, bundle FROM files WHERE path = ?"));
    st.Bind(path);
    ASSIGN_OR_RETURN(bool row, st.Step());
    // A missing path and an already deleted one both give ErrNotFound.
    if (!row || st.Int64(1) != 0) return Error(ErrNotFound);
    hash = st.Text(0);
    bundle = st.Int64(2) != 0;
  }
  // The base must equal the stored hash exactly. An empty base conflicts with a live row.
  if (hash != base_hash) return Error(ErrConflict);
  ASSIGN_OR_RETURN(int64_t generation, nextGeneration(db));
  // The tombstone keeps its sha256 and bundle, gets size 0, and records who deleted it.
  RETURN_IF_ERROR(
      db.Run("UPDATE files SET deleted = 1, size = 0, generation = ?, by_person = ? "
             "WHERE path = ?",
             generation, person, path));
  RETURN_IF_ERROR(tx.Commit());
  generationRaised(generation);
  return FileEntry{std::string(path),  0, std::move(hash), generation, true, bundle,
                   std::string(person)};
}

// max keeps raised_ from going back when commits on different threads report out of order.
// notify_all wakes every waiting WaitPast so that each can check its own target.
void SqliteStore::generationRaised(int64_t generation) {
  std::scoped_lock lock(raised_mu_);
  raised_ = std::max(raised_, generation);
  raised_cv_.notify_all();
}

// Returns true at once if raised_ is already past generation. Otherwise it sleeps until
// generationRaised passes it, or returns false when ctx ends (a 50 ms timeout in the tests).
bool SqliteStore::WaitPast(const Context& ctx, int64_t generation) {
  std::unique_lock lock(raised_mu_);
  return ctx.Wait(raised_cv_, lock, [&] { return raised_ > generation; });
}

// Finds a live row other than path that would collide with it once names are folded. There are
// three checks, in order: the same fold under a different path, a live file at an ancestor folder
// of path, and a live entry below path used as a folder. From the tests: "docs/rapport.txt" hits
// the first, "docs/Rapport.txt/x" the second, and "DOCS" the third, each against
// "Docs/Rapport.txt".
Result<FileEntry> SqliteStore::LiveClash(const Context& ctx, std::string_view path) {
  const std::string fold = protocol::FoldPath(path);
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto twin, db.Prepare(std::string(kEntryColumns) +
                                         "WHERE fold = ? AND path <> ? AND deleted = 0 LIMIT 1"));
  // path <> ? lets a path not clash with its own row, while a different spelling of the same fold
  // still clashes.
  twin.Bind(fold, path);
  ASSIGN_OR_RETURN(bool row, twin.Step());
  if (row) return scanEntry(twin);
  ASSIGN_OR_RETURN(auto above, db.Prepare(std::string(kEntryColumns) +
                                          "WHERE fold = ? AND deleted = 0 LIMIT 1"));
  // Visits each '/' in fold. For "a/b/c" it looks up "a", then "a/b".
  for (size_t slash = fold.find('/'); slash != std::string::npos;
       slash = fold.find('/', slash + 1)) {
    // The prepared statement is reused, so it is reset before each new binding.
    above.Reset();
    above.Bind(std::string_view(fold).substr(0, slash));
    ASSIGN_OR_RETURN(row, above.Step());
    if (row) return scanEntry(above);
  }
  // Everything below the folder sorts between its name followed by "/" and
  // its name followed by "0", the character after "/".
  ASSIGN_OR_RETURN(auto below, db.Prepare(std::string(kEntryColumns) +
                                          "WHERE fold > ? AND fold < ? AND deleted = 0 LIMIT 1"));
  // For "docs" the bounds are "docs/" and "docs0". They cover "docs/x" but not "docs2" or the fold
  // "docs" itself.
  below.Bind(fold + "/", fold + "0");
  ASSIGN_OR_RETURN(row, below.Step());
  if (row) return scanEntry(below);
  return Error(ErrNotFound);
}

// Uses the same range trick as LiveClash, but on exact paths, so case matters. "Doc" finds
// nothing, because "Docs/…" has 's' where the bound has '/' or '0'. ORDER BY path returns the
// smallest match.
Result<FileEntry> SqliteStore::LiveBelow(const Context& ctx, std::string_view path) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(
      auto st,
      lease.db().Prepare(std::string(kEntryColumns) +
                         "WHERE path > ? AND path < ? AND deleted = 0 ORDER BY path LIMIT 1"));
  st.Bind(std::string(path) + "/", std::string(path) + "0");
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanEntry(st);
}

Result<int64_t> SqliteStore::UploadBytes(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  // COALESCE turns the NULL sum of an empty table into 0. It sums the declared size of each
  // upload, not what was received.
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare("SELECT COALESCE(SUM(size), 0) FROM uploads"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  return row ? st.Int64(0) : int64_t{0};
}

// The lease ends with the inner block, before the vector is returned. One row whose time doesn't
// parse fails the whole list.
Result<std::vector<Upload>> SqliteStore::ListUploads(const Context& ctx) {
  std::vector<Upload> out;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kUploadColumns)));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ASSIGN_OR_RETURN(Upload u, scanUpload(st));
      out.push_back(std::move(u));
    }
  }
  return out;
}

// Reads the running total in live_size, which the tests show being kept by triggers and rebuilt on
// Open. It accepts the storage types SQLite may give: NULL is 0, an integer as is, and a float
// truncated toward zero (2.75 gives 2). Any other type is an error.
Result<int64_t> SqliteStore::DiskUsage(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare("SELECT bytes FROM live_size"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return int64_t{0};
  switch (st.Type(0)) {
    case SQLITE_NULL:
      return int64_t{0};
    case SQLITE_INTEGER:
      return st.Int64(0);
    case SQLITE_FLOAT:
      return static_cast<int64_t>(st.Double(0));
    default:
      return Error::New("index: disk usage type");
  }
}

// Goes through the batch path as a batch of one.
Result<void> SqliteStore::BeginUpload(const Context& ctx, const Upload& u) {
  return BeginUploads(ctx, std::span<const Upload>(&u, 1));
}

// All records go in under one transaction. A duplicate id or a time that can't be formatted
// returns before Commit, and the tests show that none of the batch is kept.
Result<void> SqliteStore::BeginUploads(const Context& ctx, std::span<const Upload> uploads) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  for (const Upload& u : uploads) {
    ASSIGN_OR_RETURN(std::string created, formatTime(u.Created));
    RETURN_IF_ERROR(db.Run(
        "INSERT INTO uploads(id, path, base_hash, sha256, size, received, by_person, bundle, "
        "created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        u.ID, u.Path, u.BaseHash, u.SHA256, u.Size, u.Received, u.By, u.Bundle, created));
  }
  return tx.Commit();
}

Result<Upload> SqliteStore::GetUpload(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kUploadColumns) + " WHERE id = ?"));
  st.Bind(id);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanUpload(st);
}

// Progress must strictly increase and may not pass the size. With received 40 and size 100, the
// values 40, 30 and 101 are refused with ErrOffset, and 100 is accepted.
Result<void> SqliteStore::AdvanceUpload(const Context& ctx, std::string_view id, int64_t received) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT received, size FROM uploads WHERE id = ?"));
    st.Bind(id);
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Error(ErrNotFound);
    if (!(st.Int64(0) < received && received <= st.Int64(1))) return Error(ErrOffset);
  }
  RETURN_IF_ERROR(db.Run("UPDATE uploads SET received = ? WHERE id = ?", received, id));
  return tx.Commit();
}

// Does not check that the upload exists, so deleting a missing id succeeds.
Result<void> SqliteStore::DeleteUpload(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(lease.db().Run("DELETE FROM uploads WHERE id = ?", id));
  return Ok();
}

// Commits each upload at consecutive generations and drops its record, all in one transaction. A
// conflict on any element returns before Commit, and the test shows that nothing of the batch
// lands. The size committed is c.size, not the upload's declared size. Each c.upload must point to
// a live Upload.
Result<std::vector<FileEntry>> SqliteStore::CommitUploads(const Context& ctx,
                                                          std::span<const UploadCommit> commits) {
  std::vector<FileEntry> out;
  out.reserve(commits.size());
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    Db& db = lease.db();
    ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
    for (const UploadCommit& c : commits) {
      const Upload& u = *c.upload;
      ASSIGN_OR_RETURN(FileEntry e,
                       commitIn(db, u.Path, u.SHA256, c.size, u.By, u.BaseHash, u.Bundle));
      RETURN_IF_ERROR(db.Run("DELETE FROM uploads WHERE id = ?", u.ID));
      out.push_back(std::move(e));
    }
    RETURN_IF_ERROR(tx.Commit());
  }
  // Generations are taken in order, so the last is the highest. An empty batch wakes no one.
  if (!out.empty()) generationRaised(out.back().Generation);
  return out;
}

}  // namespace kelbrin::index
