/*
 * Wraps the SQLite C API in three layers: Connection lends out one Db at a time through a Lease,
 * Db prepares and runs SQL, and Statement binds, steps and reads columns. A Statement that goes
 * out of scope hands its handle back to its Db, which resets it and caches it by SQL text for the
 * next Prepare of that text. The caller's Context is installed on the Db for the length of a
 * lease, so the busy and progress handlers can cut waits and statements short, and LastError then
 * reports the context's error. Transaction issues BEGIN IMMEDIATE and rolls back in its destructor
 * unless Commit succeeded.
 */
#include "index/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace kelbrin::index {

// Searches the message text through the whole cause chain, so a wrapped error still counts.
bool IsUniqueViolation(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().find("UNIQUE constraint failed") != std::string::npos) return true;
  }
  return false;
}

// --- Statement ---

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), bind_rc_(o.bind_rc_) {}

// The current handle goes back to its Db before the other one is taken over, so it is cached or
// finalized rather than lost.
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  // The Db must outlive every Statement it prepared, since this dereferences db_.
  if (stmt_ != nullptr) db_->giveBack(std::exchange(stmt_, nullptr));
}

void Statement::bindInt(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, i, v);
  // Only the first failing bind code is kept; Step reports it before running, so a later
  // successful bind cannot hide an earlier failure.
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::bindText(int i, std::string_view v) {
  // An empty text must bind as '' and not as NULL, so never pass nullptr.
  int rc = sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::bindBlob(int i, std::span<const uint8_t> v) {
  static const uint8_t kEmpty = 0;
  int rc =
      sqlite3_bind_blob64(stmt_, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::bindNull(int i) {
  int rc = sqlite3_bind_null(stmt_, i);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Result<bool> Statement::Step() {
  // A failed bind fails the step without running the statement.
  if (bind_rc_ != SQLITE_OK) return db_->LastError(bind_rc_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = db_->LastError(rc);
  // The error is read before the reset, and the reset leaves the statement reusable when it goes
  // back to the cache.
  sqlite3_reset(stmt_);
  return err;
}

// Steps until done and discards any rows, for statements whose results are not read.
Result<void> Statement::Run() {
  for (;;) {
    ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  // The byte length is taken after the text pointer, so embedded zero bytes are kept; a NULL
  // column gives an empty string.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::Bytes(int col) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  if (p == nullptr) return {};
  // A NULL column and a zero-length blob both give an empty string.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::IsNull(int col) const { return Type(col) == SQLITE_NULL; }

int Statement::Type(int col) const { return sqlite3_column_type(stmt_, col); }

// --- Db ---

Db::Db(sqlite3* db) : state_(std::make_unique<State>()) {
  state_->db = db;
  installHandlers();
}

Db::Db(Db&& o) noexcept : state_(std::move(o.state_)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (state_) {
      finalizeCached();
      sqlite3_close_v2(state_->db);
    }
    state_ = std::move(o.state_);
  }
  return *this;
}

Db::~Db() {
  if (!state_) return;
  finalizeCached();
  sqlite3_close_v2(state_->db);
}

void Db::finalizeCached() {
  for (auto& [sql, stmt] : state_->cache) sqlite3_finalize(stmt);
  state_->cache.clear();
}

void Db::giveBack(sqlite3_stmt* stmt) {
  // The handle is reset and its bindings cleared, so its next user starts with no pending rows and
  // no old parameters. It is finalized instead when the connection is closed or a handle with the
  // same SQL text is already cached.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (state_->db == nullptr || !state_->cache.emplace(sqlite3_sql(stmt), stmt).second) {
    sqlite3_finalize(stmt);
  }
}

Result<Db> Db::Open(const std::string& path, const char* vfs) {
  // A relative name beginning with "file:" would be taken as a URI.
  std::string name = path.empty() || path[0] == '/' ? path : "./" + path;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // Without a handle, only the generic text for the code is available; a handle returned despite
    // the failure is still closed.
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Error::WithDetail(nullptr, message, std::make_shared<SqliteErrorDetail>(rc));
  }
  // With extended result codes on, LastError masks rc with 0xff to compare against the primary
  // codes.
  sqlite3_extended_result_codes(raw, 1);
  return Db(raw);
}

void Db::installHandlers() {
  // The handlers receive the State, not the Db, so they stay valid when the Db is moved, because
  // state_ moves as one heap object.
  sqlite3_busy_handler(state_->db, &Db::busyHandler, state_.get());
  sqlite3_progress_handler(state_->db, 1000, &Db::progressHandler, state_.get());
}

int Db::busyHandler(void* arg, int count) {
  auto* state = static_cast<State*>(arg);
  // The same growing delays as SQLite's own busy time-out.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kCount = sizeof kDelays / sizeof kDelays[0];
  int waited = 0;
  // waited is the total already slept: count 3 gives 1+2+5 = 8 ms; from the twelfth wait on, each
  // further wait adds 100, so count 14 gives 328 + 200 = 528.
  for (int i = 0; i < std::min(count, kCount); ++i) waited += kDelays[i];
  if (count >= kCount) waited += (count - kCount) * kDelays[kCount - 1];
  int delay = kDelays[std::min(count, kCount - 1)];
  // Returning 0 makes SQLite give up with SQLITE_BUSY. The last delay is cut to end at the
  // timeout: with 20 ms and count 4, waited is 18, so the delay becomes 2 rather than 15.
  if (waited >= state->busy_timeout_ms) return 0;
  delay = std::min(delay, state->busy_timeout_ms - waited);
  auto d = std::chrono::milliseconds(delay);
  // With a context installed, a false result from Sleep also ends the wait.
  if (state->ctx) return state->ctx->Sleep(d) ? 1 : 0;
  std::this_thread::sleep_for(d);
  return 1;
}

int Db::progressHandler(void* arg) {
  auto* state = static_cast<State*>(arg);
  // A nonzero return interrupts the running statement, checked every 1000 virtual machine steps.
  return state->ctx && state->ctx->Done() ? 1 : 0;
}

void Db::SetBusyTimeout(int ms) { state_->busy_timeout_ms = ms; }

void Db::SetContext(std::optional<Context> ctx) { state_->ctx = std::move(ctx); }

Error Db::LastError(int rc) const {
  // An interrupted statement, or a lock wait given up, because the context ended.
  if (((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) && state_->ctx) {
    if (auto err = state_->ctx->Err()) return *err;
  }
  std::string message = sqlite3_errmsg(state_->db);
  // A failed bind leaves no message of its own on the connection.
  if (sqlite3_errcode(state_->db) != rc) message = sqlite3_errstr(rc);
  return Error::WithDetail(nullptr, std::move(message), std::make_shared<SqliteErrorDetail>(rc));
}

Result<void> Db::Exec(const std::string& sql) {
  int rc = sqlite3_exec(state_->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return Ok();
}

Result<Statement> Db::Prepare(std::string_view sql) {
  // A cached handle leaves the cache while in use, so two Statements never share one handle; it
  // comes back through giveBack.
  if (auto it = state_->cache.find(sql); it != state_->cache.end()) {
    sqlite3_stmt* stmt = it->second;
    state_->cache.erase(it);
    return Statement(this, stmt);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled, because the tail pointer is not requested.
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // stmt may still be null here, which finalize accepts.
    sqlite3_finalize(stmt);
    return LastError(rc);
  }
  return Statement(this, stmt);
}

int64_t Db::Changes() const { return sqlite3_changes64(state_->db); }

bool Db::AutoCommit() const { return sqlite3_get_autocommit(state_->db) != 0; }

Result<void> Db::Close() {
  // A moved-from Db and a second Close both return Ok.
  if (!state_ || state_->db == nullptr) return Ok();
  finalizeCached();
  // Unlike close_v2 in the destructor, this close fails with SQLITE_BUSY while statements are
  // still unfinalized, so the cache is emptied first. If it fails, db stays set.
  int rc = sqlite3_close(state_->db);
  if (rc != SQLITE_OK) return LastError(rc);
  state_->db = nullptr;
  return Ok();
}

// --- Transaction ---

Result<Transaction> Transaction::Begin(Db& db) {
  // IMMEDIATE takes the write lock at the start, so the transaction never has to upgrade from a
  // read lock midway; waiting for that lock goes through the busy handler.
  RETURN_IF_ERROR(db.Exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ == nullptr) return;
  // An interrupted or failed statement may already have ended the
  // transaction; otherwise roll back without honouring the (possibly ended)
  // context, so the rollback itself cannot be interrupted.
  if (!db_->AutoCommit()) {
    (void)db_->Exec("ROLLBACK");
    // If the first rollback was itself interrupted by the ended context, the context is removed
    // and the rollback tried once more.
    if (!db_->AutoCommit()) {
      db_->SetContext(std::nullopt);
      (void)db_->Exec("ROLLBACK");
    }
  }
}

Result<void> Transaction::Commit() {
  // db_ is cleared first, so a successful commit leaves the destructor nothing to do; on failure
  // it is restored.
  Db* db = std::exchange(db_, nullptr);
  auto committed = db->Exec("COMMIT");
  if (!committed) {
    db_ = db;  // the destructor rolls back
    return committed;
  }
  return Ok();
}

// --- Connection ---

Connection::Lease::~Lease() {
  if (conn_ != nullptr) conn_->release();
}

Result<Connection::Lease> Connection::Acquire(const Context& ctx) {
  // An already ended context fails before the mutex is taken.
  if (auto err = ctx.Err()) return *err;
  std::unique_lock lock(mu_);
  // Waits until the connection is free or the store is closed; a false result from Wait means the
  // context ended first.
  if (!ctx.Wait(cv_, lock, [&] { return !busy_ || closed_; })) {
    // This waiter may have been the one woken for a free connection: the
    // turn passes to another.
    if (!busy_) cv_.notify_one();
    return ctx.Err().value_or(Error(ErrCanceled));
  }
  // Checked after waking, because Close wakes every waiter.
  if (closed_) return Error::New("index: store closed");
  busy_ = true;
  // The context stays on the Db until release, so the handlers honour it for every statement run
  // under this lease.
  db_.SetContext(ctx);
  return Lease(this);
}

void Connection::release() {
  // The context is cleared before busy_ drops, so the next lease never sees the previous caller's
  // context.
  db_.SetContext(std::nullopt);
  {
    std::scoped_lock lock(mu_);
    busy_ = false;
  }
  // One waiter at a time: waking all of them for one free connection costs
  // a thread switch each under load. A waiter leaving because its context
  // ended passes the wake-up on.
  cv_.notify_one();
}

Result<void> Connection::Close() {
  std::unique_lock lock(mu_);
  // Close waits for the current lease to end; a second Close returns Ok.
  cv_.wait(lock, [&] { return !busy_; });
  if (closed_) return Ok();
  closed_ = true;
  auto closed = db_.Close();
  lock.unlock();
  // All waiters are woken so that each one sees closed_ and returns the "store closed" error.
  cv_.notify_all();
  return closed;
}

}  // namespace kelbrin::index
