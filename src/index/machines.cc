// Computers, invitation codes and device tickets.
#include <algorithm>
#include <chrono>

#include "base/hex.h"
#include "index/errors.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {
namespace {

// A join retries after a uniqueness violation (a concurrent join with the
// same token, or an id collision). Bounded so that a violation that keeps
// coming back cannot spin for ever.
constexpr int kJoinAttempts = 8;

// Column order matches the indexes scanMachine reads; the trailing space lets a WHERE or ORDER BY
// clause be appended directly.
constexpr std::string_view kMachineColumns =
    "SELECT id, person, computer, status, role, admin_until, created, seen, token_hash, "
    "client_version FROM machines ";

// Only a 32-byte hash yields an id: its first 16 bytes hex-encode to 32 characters. Any other
// length gives an empty string.
std::string avatarID(std::string_view token_hash) {
  if (token_hash.size() != 32) return {};
  return HexEncode(token_hash.substr(0, 16));
}

Result<Machine> scanMachine(const Statement& st) {
  Machine m;
  m.ID = st.Text(0);
  m.Person = st.Text(1);
  m.Computer = st.Text(2);
  m.Status = st.Text(3);
  m.Role = st.Text(4);
  ASSIGN_OR_RETURN(m.AdminUntil, columnOptionalTime(st, 5));
  ASSIGN_OR_RETURN(m.Created, parseTime(st.Text(6)));
  ASSIGN_OR_RETURN(m.Seen, parseTime(st.Text(7)));
  // The token hash itself is never put in a Machine; only the avatar derived from its prefix is.
  m.AvatarID = avatarID(st.Bytes(8));
  m.ClientVersion = st.Text(9);
  return m;
}

// The one machine matching where (with its bound value), or ErrNotFound.
template <typename T>
Result<Machine> machineWhere(Db& db, std::string_view where, const T& value) {
  // The caller's clause follows the column list directly; only the first row is read.
  ASSIGN_OR_RETURN(auto st, db.Prepare(std::string(kMachineColumns) + std::string(where)));
  st.Bind(value);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanMachine(st);
}

// True exactly when a row with this id exists, taken from whether Step produced a row.
Result<bool> machineExists(Db& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT 1 FROM machines WHERE id = ?"));
  st.Bind(id);
  return st.Step();
}

// An invitation code is valid while unused and not yet expired.
Result<void> checkInvite(Db& db, const Digest& code_hash, Time now) {
  // An unknown code gives ErrInvite. A used_at that is NULL or only whitespace counts as unused,
  // and the code must expire strictly after now, so expires equal to now is refused.
  ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT expires, used_at FROM invites WHERE code_hash = ?"));
  st.Bind(Blob{code_hash});
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrInvite);
  if (!st.IsNull(1) && st.Text(1).find_first_not_of(" \t\r\n") != std::string::npos) {
    return Error(ErrInvite);
  }
  ASSIGN_OR_RETURN(Time expires, parseTime(st.Text(0)));
  if (expires.After(now)) return Ok();
  return Error(ErrInvite);
}

// Marks the code used; exactly one row must change.
Result<void> useInvite(Db& db, const Digest& code_hash, const std::string& now) {
  // Because the update requires used_at IS NULL, a code already consumed gives zero changed rows
  // and ErrInvite.
  ASSIGN_OR_RETURN(int64_t changed,
                   db.Run("UPDATE invites SET used_at = ? WHERE code_hash = ? AND used_at IS NULL",
                          now, Blob{code_hash}));
  if (changed != 1) return Error(ErrInvite);
  return Ok();
}

// Exactly three roles are accepted; anything else fails before the database is touched.
Result<void> checkRole(std::string_view role) {
  if (role == "sync" || role == "admin" || role == "website") return Ok();
  return Error(ErrInvalidRole);
}

// The stored end of a role: only an administrator role has one.
Result<std::optional<std::string>> roleEnd(std::string_view role, const std::optional<Time>& end) {
  // For sync and website roles any end passed in is dropped and NULL is stored; for admin a
  // missing end is passed on to formatOptionalTime.
  if (role != "admin") return std::optional<std::string>();
  return formatOptionalTime(end);
}

// Rows changed by an update of one id; none while the id exists is fine.
Result<void> changedOrExists(Db& db, int64_t changed, std::string_view id) {
  // Any changed row is success. Otherwise a separate query decides between ErrNotFound and
  // success.
  if (changed > 0) return Ok();
  ASSIGN_OR_RETURN(bool exists, machineExists(db, id));
  if (!exists) return Error(ErrNotFound);
  return Ok();
}

// Used for updates guarded by status, so a missing id and a machine in the wrong state both report
// ErrNotFound.
Result<void> exactlyOne(int64_t changed) {
  if (changed != 1) return Error(ErrNotFound);
  return Ok();
}

}  // namespace

// A missing AdminUntil means no end. An end equal to now already fails, because After is strict.
bool ActiveAdmin(const Machine& m, Time now) {
  return m.Status == "active" && m.Role == "admin" && (!m.AdminUntil || m.AdminUntil->After(now));
}

// Website access needs an active machine with either the website role or a live admin role.
bool WebsiteAllowed(const Machine& m, Time now) {
  return (m.Status == "active" && m.Role == "website") || ActiveAdmin(m, now);
}

// Each attempt is a fresh joinOnce, with its own transaction and a new id. It returns the first
// success, the first error that is not a uniqueness violation, or the result of the eighth
// attempt.
Result<Machine> SqliteStore::Join(const Context& ctx, std::string_view person,
                                  std::string_view computer, const Digest& token_hash,
                                  const std::optional<Digest>& code_hash, Time now) {
  for (int attempt = 1;; ++attempt) {
    auto joined = joinOnce(ctx, person, computer, token_hash, code_hash, now);
    if (joined || !IsUniqueViolation(joined.error()) || attempt == kJoinAttempts) return joined;
  }
}

// In one transaction: a known token returns its machine, activating a pending one when a code is
// given. An unknown token inserts a new machine that is active with a valid code and pending
// without one.
Result<Machine> SqliteStore::joinOnce(const Context& ctx, std::string_view person,
                                      std::string_view computer, const Digest& token_hash,
                                      const std::optional<Digest>& code_hash, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));

  auto found = machineWhere(db, "WHERE token_hash = ?", Blob{token_hash});
  if (found) {
    // An active, refused or revoked machine, or any machine when no code is given, is returned as
    // stored with nothing written or committed.
    if (found->Status != "pending" || !code_hash) return found;
    RETURN_IF_ERROR(checkInvite(db, *code_hash, now));
    RETURN_IF_ERROR(
        db.Run("UPDATE machines SET status = 'active', seen = ? "
               "WHERE id = ? AND status = 'pending'",
               now_text, found->ID));
    RETURN_IF_ERROR(useInvite(db, *code_hash, now_text));
    RETURN_IF_ERROR(tx.Commit());
    // The returned copy is patched in memory rather than read back.
    found->Status = "active";
    found->Seen = now;
    return found;
  }
  // Only ErrNotFound leads on to the insert; any other lookup error is returned as it is.
  if (!Is(found.error(), ErrNotFound)) return found.error();

  std::string status = "pending";
  // The code is checked before the insert and marked used after it, both inside the transaction.
  // Without a code the machine waits as pending for Approve or Refuse.
  if (code_hash) {
    RETURN_IF_ERROR(checkInvite(db, *code_hash, now));
    status = "active";
  }
  ASSIGN_OR_RETURN(std::string id, newID());
  RETURN_IF_ERROR(
      db.Run("INSERT INTO machines(id, person, computer, token_hash, status, created, "
             "seen) VALUES (?, ?, ?, ?, ?, ?, ?)",
             id, person, computer, Blob{token_hash}, status, now_text, now_text));
  if (code_hash) RETURN_IF_ERROR(useInvite(db, *code_hash, now_text));
  RETURN_IF_ERROR(tx.Commit());

  // Built from the inputs rather than read back, so fields not set here keep Machine's defaults,
  // not the table's.
  Machine m;
  m.ID = std::move(id);
  // The same first 16 bytes that avatarID encodes when reading rows.
  m.AvatarID = HexEncode(std::span(token_hash).first(16));
  m.Person = std::string(person);
  m.Computer = std::string(computer);
  m.Status = std::move(status);
  m.Created = now;
  m.Seen = now;
  return m;
}

Result<void> SqliteStore::Approve(const Context& ctx, std::string_view id, Time now) {
  return ApproveWithRole(ctx, id, "sync", std::nullopt, now);
}

// Validates the role and drops the end for non-admin roles before touching the database. Only a
// pending machine changes, so approving twice gives ErrNotFound.
Result<void> SqliteStore::ApproveWithRole(const Context& ctx, std::string_view id,
                                          std::string_view role, std::optional<Time> end,
                                          Time now) {
  RETURN_IF_ERROR(checkRole(role));
  ASSIGN_OR_RETURN(auto until, roleEnd(role, end));
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed,
                   lease.db().Run("UPDATE machines SET status = 'active', role = ?, "
                                  "admin_until = ?, seen = ? WHERE id = ? AND status = 'pending'",
                                  role, until, now_text, id));
  return exactlyOne(changed);
}

// Changes only active machines, leaving status and seen as they are; pending, refused, revoked or
// missing ids give ErrNotFound.
Result<void> SqliteStore::SetRole(const Context& ctx, std::string_view id, std::string_view role,
                                  std::optional<Time> end) {
  RETURN_IF_ERROR(checkRole(role));
  ASSIGN_OR_RETURN(auto until, roleEnd(role, end));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed, lease.db().Run("UPDATE machines SET role = ?, admin_until = ? "
                                                   "WHERE id = ? AND status = 'active'",
                                                   role, until, id));
  return exactlyOne(changed);
}

// Only a pending machine can be refused.
Result<void> SqliteStore::Refuse(const Context& ctx, std::string_view id, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed,
                   lease.db().Run("UPDATE machines SET status = 'refused', seen = ? "
                                  "WHERE id = ? AND status = 'pending'",
                                  now_text, id));
  return exactlyOne(changed);
}

// Matches any status, so even a pending or refused machine becomes revoked. Role is reset to sync
// with no end, so ActiveAdmin and WebsiteAllowed are false afterwards.
Result<void> SqliteStore::Kick(const Context& ctx, std::string_view id, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed,
                   lease.db().Run("UPDATE machines SET status = 'revoked', role = 'sync', "
                                  "admin_until = NULL, seen = ? WHERE id = ?",
                                  now_text, id));
  return changedOrExists(lease.db(), changed, id);
}

// Updates only seen; a missing id gives ErrNotFound via changedOrExists.
Result<void> SqliteStore::Touch(const Context& ctx, std::string_view id, Time now) {
  ASSIGN_OR_RETURN(std::string now_text, formatTime(now));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(int64_t changed,
                   lease.db().Run("UPDATE machines SET seen = ? WHERE id = ?", now_text, id));
  return changedOrExists(lease.db(), changed, id);
}

Result<Machine> SqliteStore::MachineByToken(const Context& ctx, const Digest& token_hash) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  return machineWhere(lease.db(), "WHERE token_hash = ?", Blob{token_hash});
}

Result<Machine> SqliteStore::MachineByID(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  return machineWhere(lease.db(), "WHERE id = ?", id);
}

Result<int64_t> SqliteStore::CountPending(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st,
                   lease.db().Prepare("SELECT COUNT(*) FROM machines WHERE status = 'pending'"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  // COUNT(*) returns a row even on an empty table; the zero fallback covers a step that yields
  // none.
  return row ? st.Int64(0) : int64_t{0};
}

Result<std::vector<Machine>> SqliteStore::ListMachines(const Context& ctx) {
  // Rows are collected inside the braces, so the statement and lease are released before the sort.
  std::vector<Machine> out;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(auto st,
                     lease.db().Prepare(std::string(kMachineColumns) + "ORDER BY created, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ASSIGN_OR_RETURN(Machine m, scanMachine(st));
      out.push_back(std::move(m));
    }
  }
  // As instants: stored texts with fractions of different lengths do not
  // sort as text.
  std::sort(out.begin(), out.end(), [](const Machine& a, const Machine& b) {
    if (!a.Created.Equal(b.Created)) return a.Created.Before(b.Created);
    return a.ID < b.ID;
  });
  return out;
}

// The changed count is not checked, so an unknown id still returns Ok.
Result<void> SqliteStore::SetClientVersion(const Context& ctx, std::string_view id,
                                           std::string_view version) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(
      lease.db().Run("UPDATE machines SET client_version = ? WHERE id = ?", version, id));
  return Ok();
}

// used_at is left out, so checkInvite sees the new code as unused until expires.
Result<void> SqliteStore::CreateInvite(const Context& ctx, const Digest& code_hash, Time expires) {
  ASSIGN_OR_RETURN(std::string expires_text, formatTime(expires));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(lease.db().Run("INSERT INTO invites(code_hash, expires) VALUES (?, ?)",
                                 Blob{code_hash}, expires_text));
  return Ok();
}

Result<void> SqliteStore::CreateAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                            std::string_view machine_id, Time expires) {
  ASSIGN_OR_RETURN(std::string expires_text, formatTime(expires));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  RETURN_IF_ERROR(
      lease.db().Run("INSERT INTO admin_tickets(ticket_hash, machine_id, expires) VALUES (?, ?, ?)",
                     Blob{ticket_hash}, machine_id, expires_text));
  return Ok();
}

// In one transaction, purges tickets that expired more than 60 s ago, reads this ticket, deletes
// it and loads its machine. For example, with now 100, a ticket expiring at 30 is below cutoff 40
// and purged, so ErrNotFound; one expiring at 70 is found and deleted, then refused by the final
// check.
Result<Machine> SqliteStore::ConsumeAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                                Time now) {
  ASSIGN_OR_RETURN(std::string cutoff, formatTime(now.Add(-std::chrono::seconds(60))));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  RETURN_IF_ERROR(db.Run("DELETE FROM admin_tickets WHERE expires < ?", cutoff));

  std::string machine_id, expires_text;
  {
    // The braces finish this statement before the delete on the same table.
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT machine_id, expires FROM admin_tickets "
                                         "WHERE ticket_hash = ?"));
    st.Bind(Blob{ticket_hash});
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Error(ErrNotFound);
    machine_id = st.Text(0);
    expires_text = st.Text(1);
  }
  RETURN_IF_ERROR(db.Run("DELETE FROM admin_tickets WHERE ticket_hash = ?", Blob{ticket_hash}));
  ASSIGN_OR_RETURN(Machine m, machineWhere(db, "WHERE id = ?", machine_id));
  ASSIGN_OR_RETURN(Time expires, parseTime(expires_text));
  RETURN_IF_ERROR(tx.Commit());
  // Expiry is checked after Commit, so a stale ticket found here stays deleted even though the
  // call reports ErrNotFound.
  if (!expires.After(now)) return Error(ErrNotFound);
  return m;
}

}  // namespace kelbrin::index
