// Receiving links and their receipts.
#include "index/errors.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {
namespace {

// Column order here is the index order scanInbound reads; the trailing space lets callers append a
// WHERE or ORDER BY clause directly.
constexpr std::string_view kInboundColumns =
    "SELECT id, target_path, title, pin_hash, created, closed, uploads, last_upload "
    "FROM inbound_links ";

// RecordInbound and RecordInboundFailure both use this, so either path writes the same receipt
// row, with created taken from the receipt's own time.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO inbound_receipts(link_id, original_name, stored_path, size, result, created) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// Reads the current row of a statement that has already been stepped. A created or optional time
// that fails to parse fails the whole call, so one bad row also fails ListInbound.
Result<InboundLink> scanInbound(const Statement& st) {
  InboundLink l;
  l.ID = st.Text(0);
  l.TargetPath = st.Text(1);
  l.Title = st.Text(2);
  // Read as bytes rather than text, so the stored hash comes back unchanged.
  l.PINHash = st.Bytes(3);
  ASSIGN_OR_RETURN(l.Created, parseTime(st.Text(4)));
  ASSIGN_OR_RETURN(l.Closed, columnOptionalTime(st, 5));
  l.Uploads = st.Int64(6);
  ASSIGN_OR_RETURN(l.LastUpload, columnOptionalTime(st, 7));
  return l;
}

}  // namespace

// Formats the time before taking a connection and writes only the creation columns; closed,
// uploads and last_upload are left to the table.
Result<void> SqliteStore::CreateInbound(const Context& ctx, const InboundLink& l) {
  ASSIGN_OR_RETURN(std::string created, formatTime(l.Created));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(lease.db().Run(
      "INSERT INTO inbound_links(id, target_path, title, pin_hash, created) VALUES (?, ?, ?, ?, ?)",
      l.ID, l.TargetPath, l.Title, pinBlob(l.PINHash), created));
  return Ok();
}

Result<InboundLink> SqliteStore::GetInbound(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kInboundColumns) + "WHERE id = ?"));
  st.Bind(id);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanInbound(st);
}

Result<std::vector<InboundLink>> SqliteStore::ListInbound(const Context& ctx) {
  // Rows are gathered inside the braces, so the statement and lease are released before
  // sortNewestFirst reorders them. An empty table gives an empty vector.
  std::vector<InboundLink> out;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(
        auto st, lease.db().Prepare(std::string(kInboundColumns) + "ORDER BY created DESC, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ASSIGN_OR_RETURN(InboundLink l, scanInbound(st));
      out.push_back(std::move(l));
    }
  }
  sortNewestFirst(out);
  return out;
}

// A second close of the same id reports ErrNotFound.
Result<void> SqliteStore::CloseInbound(const Context& ctx, std::string_view id, Time now) {
  return closeLink(ctx, "inbound_links", id, now);
}

// Counts the upload and writes its receipt in one transaction. The update matches only open links,
// so a missing or closed link returns ErrNotFound before the insert and before Commit.
Result<void> SqliteStore::RecordInbound(const Context& ctx, std::string_view link_id,
                                        const InboundReceipt& r) {
  ASSIGN_OR_RETURN(std::string created, formatTime(r.Created));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  // last_upload takes the receipt's created time, not a clock reading: receipts at At(1) then
  // At(2) leave LastUpload at At(2).
  ASSIGN_OR_RETURN(int64_t counted,
                   db.Run("UPDATE inbound_links SET uploads = uploads + 1, last_upload = ? "
                          "WHERE id = ? AND closed IS NULL",
                          created, link_id));
  if (counted != 1) return Error(ErrNotFound);
  RETURN_IF_ERROR(
      db.Run(kInsertReceipt, link_id, r.OriginalName, r.StoredPath, r.Size, r.Result, created));
  return tx.Commit();
}

// Writes a receipt alone, with no link check and no counter update. It therefore succeeds for a
// closed link and leaves uploads and last_upload unchanged.
Result<void> SqliteStore::RecordInboundFailure(const Context& ctx, std::string_view link_id,
                                               const InboundReceipt& r) {
  ASSIGN_OR_RETURN(std::string created, formatTime(r.Created));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(lease.db().Run(kInsertReceipt, link_id, r.OriginalName, r.StoredPath, r.Size,
                                 r.Result, created));
  return Ok();
}

// Orders newest first by insertion id rather than by created time, capped at 500 rows; an unknown
// link gives an empty vector, not an error.
Result<std::vector<InboundReceipt>> SqliteStore::ListInboundReceipts(const Context& ctx,
                                                                     std::string_view link_id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(
      auto st,
      lease.db().Prepare("SELECT original_name, stored_path, size, result, created "
                         "FROM inbound_receipts WHERE link_id = ? ORDER BY id DESC LIMIT 500"));
  st.Bind(link_id);
  std::vector<InboundReceipt> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    InboundReceipt r;
    r.OriginalName = st.Text(0);
    r.StoredPath = st.Text(1);
    r.Size = st.Int64(2);
    r.Result = st.Text(3);
    ASSIGN_OR_RETURN(r.Created, parseTime(st.Text(4)));
    out.push_back(std::move(r));
  }
}

}  // namespace kelbrin::index
