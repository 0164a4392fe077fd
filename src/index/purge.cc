// Cleanup orders for revoked computers.
#include "index/errors.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {
namespace {

// The longest failure reason a computer may report, in bytes.
constexpr size_t kMaxReason = 120;

// These are the three end states. CompletePurge accepts only these. StartPurge treats an order
// already in one of them, with the same command id, as started.
bool isFinal(std::string_view status) {
  return status == "done" || status == "missing" || status == "failed";
}

// Column order matches the indexes readOrder uses.
constexpr char kSelectOrder[] =
    "SELECT command_id, machine_id, status, reason, requested, updated FROM purge_orders";

// A stored time that does not parse fails the whole read rather than giving a zero time.
Result<PurgeOrder> readOrder(Statement& st) {
  PurgeOrder o;
  o.ID = st.Text(0);
  o.MachineID = st.Text(1);
  o.Status = st.Text(2);
  o.Reason = st.Text(3);
  ASSIGN_OR_RETURN(o.Requested, parseTime(st.Text(4)));
  ASSIGN_OR_RETURN(o.Updated, parseTime(st.Text(5)));
  return o;
}

// Finds the order for a computer by machine_id, which is the conflict target of the upsert in
// RequestPurge. It returns ErrNotFound when there is none.
Result<PurgeOrder> orderOf(Db& db, std::string_view machine_id) {
  ASSIGN_OR_RETURN(auto st, db.Prepare(std::string(kSelectOrder) + " WHERE machine_id = ?"));
  st.Bind(machine_id);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return readOrder(st);
}

}  // namespace

// Inside one transaction, checks that the computer exists and is active or revoked. It then marks
// the computer revoked, resets its role to sync, clears any admin end time, and writes a pending
// order under a freshly drawn command id.
Result<PurgeOrder> SqliteStore::RequestPurge(const Context& ctx, std::string_view machine_id,
                                             Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(std::string command_id, newID());
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT status FROM machines WHERE id = ?"));
    st.Bind(machine_id);
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Error(ErrNotFound);
    std::string status = st.Text(0);
    if (status != "active" && status != "revoked") return Error(ErrConflict);
  }
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT status FROM purge_orders WHERE machine_id = ?"));
    st.Bind(machine_id);
    ASSIGN_OR_RETURN(bool row, st.Step());
    // Only a failed order may be requested again. Any other existing order (pending, running, done
    // or missing) gives ErrConflict.
    if (row && st.Text(0) != "failed") return Error(ErrConflict);
  }
  RETURN_IF_ERROR(
      db.Run("UPDATE machines SET status = 'revoked', role = 'sync', "
             "admin_until = NULL, seen = ? WHERE id = ?",
             now_text, machine_id));
  // For a failed order, the upsert overwrites the existing row. It takes the new command id, goes
  // back to pending, clears the reason, and updates both times.
  RETURN_IF_ERROR(
      db.Run("INSERT INTO purge_orders(machine_id, command_id, status, reason, requested, updated) "
             "VALUES (?, ?, 'pending', '', ?, ?) ON CONFLICT(machine_id) DO UPDATE SET "
             "command_id = excluded.command_id, status = 'pending', reason = '', "
             "requested = excluded.requested, updated = excluded.updated",
             machine_id, command_id, now_text, now_text));
  RETURN_IF_ERROR(tx.Commit());
  return PurgeOrder{std::move(command_id), std::string(machine_id), "pending", "", now, now};
}

Result<PurgeOrder> SqliteStore::PurgeByMachine(const Context& ctx, std::string_view machine_id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  return orderOf(lease.db(), machine_id);
}

Result<std::vector<PurgeOrder>> SqliteStore::ListPurges(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(kSelectOrder));
  std::vector<PurgeOrder> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    ASSIGN_OR_RETURN(PurgeOrder o, readOrder(st));
    out.push_back(std::move(o));
  }
}

// Moves an order from pending to running only when the command id matches. If no row changed, the
// order is read again. The same command already running or finished counts as success, so a
// repeated start returns Ok. A different command id gives ErrConflict. A computer with no order
// gives ErrNotFound from orderOf.
Result<void> SqliteStore::StartPurge(const Context& ctx, std::string_view machine_id,
                                     std::string_view command_id, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed,
                   lease.db().Run("UPDATE purge_orders SET status = 'running', updated = ? "
                                  "WHERE machine_id = ? AND command_id = ? AND status = 'pending'",
                                  now_text, machine_id, command_id));
  if (changed == 1) return Ok();
  ASSIGN_OR_RETURN(PurgeOrder order, orderOf(lease.db(), machine_id));
  if (order.ID == command_id && (order.Status == "running" || isFinal(order.Status))) return Ok();
  return Error(ErrConflict);
}

// Checks the status and reason before touching the database. A status outside the three end
// states, or a 121-byte reason, gives ErrConflict at once. A pending or running order with the
// matching command id takes the outcome. Repeating the same status and reason later succeeds; a
// different outcome for a finished order is a conflict.
Result<void> SqliteStore::CompletePurge(const Context& ctx, std::string_view machine_id,
                                        std::string_view command_id, std::string_view status,
                                        std::string_view reason, Time now) {
  if (!isFinal(status) || reason.size() > kMaxReason) return Error(ErrConflict);
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(
      int64_t changed,
      lease.db().Run("UPDATE purge_orders SET status = ?, reason = ?, updated = ? "
                     "WHERE machine_id = ? AND command_id = ? AND status IN ('pending', 'running')",
                     status, reason, now_text, machine_id, command_id));
  if (changed == 1) return Ok();
  ASSIGN_OR_RETURN(PurgeOrder order, orderOf(lease.db(), machine_id));
  if (order.ID == command_id && order.Status == status && order.Reason == reason) return Ok();
  return Error(ErrConflict);
}

}  // namespace kelbrin::index
