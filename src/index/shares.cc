// Share links.
#include <algorithm>

#include "index/errors.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {
namespace {

// The column order must match the indexes in scanShare; the text ends in a space for the clause
// callers append.
constexpr std::string_view kShareColumns =
    "SELECT id, source_path, title, description, pin_hash, created, closed, visits, downloads, "
    "last_visit, last_download FROM shares ";

// Reads one row laid out as kShareColumns. If any of the three time columns fails to parse, the
// whole row fails.
Result<Share> scanShare(const Statement& st) {
  Share s;
  s.ID = st.Text(0);
  s.SourcePath = st.Text(1);
  s.Title = st.Text(2);
  s.Description = st.Text(3);
  s.PINHash = st.Bytes(4);
  ASSIGN_OR_RETURN(s.Created, parseTime(st.Text(5)));
  ASSIGN_OR_RETURN(s.Closed, columnOptionalTime(st, 6));
  s.Visits = st.Int64(7);
  s.Downloads = st.Int64(8);
  ASSIGN_OR_RETURN(s.LastVisit, columnOptionalTime(st, 9));
  ASSIGN_OR_RETURN(s.LastDownload, columnOptionalTime(st, 10));
  return s;
}

}  // namespace

// An empty hash gives std::nullopt instead of a zero-length blob. A NULL pin_hash later reads back
// through Statement::Bytes as an empty string, so an empty hash survives the round trip.
std::optional<Blob> pinBlob(const std::string& pin_hash) {
  if (pin_hash.empty()) return std::nullopt;
  return Blob{std::span(reinterpret_cast<const uint8_t*>(pin_hash.data()), pin_hash.size())};
}

// Inserts only if the meta row 'generation' exists and, when ExpectedGeneration is nonzero, equals
// it. With 0 the check is skipped; 7 against a stored 8 inserts nothing and returns ErrConflict,
// as does a missing generation row.
Result<void> SqliteStore::CreateShare(const Context& ctx, const Share& s) {
  ASSIGN_OR_RETURN(std::string created, formatTime(s.Created));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  // One statement, so that no commit can come between the check and the insert.
  ASSIGN_OR_RETURN(
      int64_t inserted,
      lease.db().Run("INSERT INTO shares(id, source_path, title, description, pin_hash, created) "
                     "SELECT ?, ?, ?, ?, ?, ? FROM meta WHERE key = 'generation' "
                     "AND (? = 0 OR CAST(value AS INTEGER) = ?)",
                     s.ID, s.SourcePath, s.Title, s.Description, pinBlob(s.PINHash), created,
                     s.ExpectedGeneration, s.ExpectedGeneration));
  if (inserted == 0) return Error(ErrConflict);
  return Ok();
}

// An unknown id gives ErrNotFound; closed shares are returned as well, since the query does not
// filter on closed.
Result<Share> SqliteStore::GetShare(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kShareColumns) + "WHERE id = ?"));
  st.Bind(id);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanShare(st);
}

// The lease lives in an inner block, so the connection is released before sorting.
Result<std::vector<Share>> SqliteStore::ListShares(const Context& ctx) {
  std::vector<Share> out;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(auto st,
                     lease.db().Prepare(std::string(kShareColumns) + "ORDER BY created DESC, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ASSIGN_OR_RETURN(Share s, scanShare(st));
      out.push_back(std::move(s));
    }
  }
  sortNewestFirst(out);
  return out;
}

Result<void> SqliteStore::CloseShare(const Context& ctx, std::string_view id, Time now) {
  return closeLink(ctx, "shares", id, now);
}

// Only open shares are counted. An unknown or closed id changes nothing and still returns Ok,
// because the count of changed rows is ignored.
Result<void> SqliteStore::RecordShareVisit(const Context& ctx, std::string_view id, Time now) {
  return countShare(ctx, "visits", "last_visit", id, now);
}

Result<void> SqliteStore::RecordShareDownload(const Context& ctx, std::string_view id, Time now) {
  return countShare(ctx, "downloads", "last_download", id, now);
}

// Raises the counter and stamps its time column in one UPDATE, so both always move together: a
// visit turns visits 4 into 5 and sets last_visit to now.
Result<void> SqliteStore::countShare(const Context& ctx, std::string_view counter,
                                     std::string_view time_column, std::string_view id, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  // counter and time_column are fixed names of this file, never outside input.
  const std::string sql = "UPDATE shares SET " + std::string(counter) + " = " +
                          std::string(counter) + " + 1, " + std::string(time_column) +
                          " = ? WHERE id = ? AND closed IS NULL";
  RETURN_IF_ERROR(lease.db().Run(sql, now_text, id));
  return Ok();
}

// Closes at most one row. The closed IS NULL condition makes a second close find nothing, so it
// gets ErrNotFound just like an unknown id.
Result<void> SqliteStore::closeLink(const Context& ctx, std::string_view table, std::string_view id,
                                    Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  // table is one of the fixed link tables, never outside input.
  const std::string sql =
      "UPDATE " + std::string(table) + " SET closed = ? WHERE id = ? AND closed IS NULL";
  ASSIGN_OR_RETURN(int64_t changed, lease.db().Run(sql, now_text, id));
  if (changed != 1) return Error(ErrNotFound);
  return Ok();
}

}  // namespace kelbrin::index
