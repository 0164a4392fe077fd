// A thin RAII layer over the SQLite C library: Db (one connection),
// Statement (one prepared statement), Transaction (rolled back unless
// committed) and Connection (one Db shared by many threads, handed out to one
// caller at a time for as long as that caller's context allows).
//
// Values are always bound to parameters, never pasted into SQL text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelbrin::index {

// The SQLite result code behind a database error (extended form).
struct SqliteErrorDetail : ErrorDetail {
  explicit SqliteErrorDetail(int c) : code(c) {}
  int code;
};

// True when err is a database error whose text contains
// "UNIQUE constraint failed".
bool IsUniqueViolation(const Error& err);

// Bind wrappers for the two kinds that a C++ type does not tell apart.
struct Blob {
  std::span<const uint8_t> bytes;
};
struct Null {};

class Db;

// One prepared statement. Bind values, then Step through the rows.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds args to parameters 1, 2, ... in order. Integers and bools bind as
  // INTEGER, texts as TEXT, Blob as BLOB, Null and empty optionals as NULL.
  // A failed bind is reported by the next Step.
  template <typename... Args>
  Statement& Bind(const Args&... args) {
    int i = 0;
    (bindOne(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps until done, ignoring rows.
  Result<void> Run();
  // Resets the statement for another run with the same bindings.
  void Reset();

  // Columns of the current row, counted from 0.
  int64_t Int64(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // BLOB (or TEXT) bytes.
  std::string Bytes(int col) const;
  bool IsNull(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int Type(int col) const;

 private:
  friend class Db;
  Statement(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // Hands the statement back to the Db's cache (or finalizes it).
  void release();

  void bindInt(int i, int64_t v);
  void bindText(int i, std::string_view v);
  void bindBlob(int i, std::span<const uint8_t> v);
  void bindNull(int i);
  template <typename T>
  void bindOne(int i, const T& v) {
    if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, std::nullopt_t>) {
      bindNull(i);
    } else if constexpr (std::is_same_v<T, Blob>) {
      bindBlob(i, v.bytes);
    } else if constexpr (std::is_integral_v<T>) {
      bindInt(i, static_cast<int64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      bindText(i, std::string_view(v));
    } else {
      if (v) {
        bindOne(i, *v);
      } else {
        bindNull(i);
      }
    }
  }

  Db* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = 0;  // first failed bind, reported by Step
};

// One open database connection. Not safe for concurrent use by itself: share
// it through a Connection.
class Db {
 public:
  // Opens (creating when missing) the database file at path for reading and
  // writing. vfs names an SQLite VFS, nullptr for the default one.
  static Result<Db> Open(const std::string& path, const char* vfs = nullptr);

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  // Closes the connection if Close was not called.
  ~Db();

  // Runs SQL text (one or more statements) that returns no rows of interest.
  Result<void> Exec(const std::string& sql);
  // A statement for sql. Statements are kept for reuse: preparing the same
  // text again, once the previous statement is destroyed, reuses it.
  Result<Statement> Prepare(std::string_view sql);
  // Prepares sql, binds args (as Statement::Bind), runs it to completion and
  // gives the number of rows it changed.
  template <typename... Args>
  Result<int64_t> Run(std::string_view sql, const Args&... args) {
    ASSIGN_OR_RETURN(auto st, Prepare(sql));
    st.Bind(args...);
    RETURN_IF_ERROR(st.Run());
    return Changes();
  }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True outside an explicit transaction.
  bool AutoCommit() const;

  // Waits up to ms milliseconds for a lock that another connection holds,
  // giving up earlier when the current context ends.
  void SetBusyTimeout(int ms);
  // The context that statements honour from now on: a running statement is
  // interrupted when it ends, a wait for another connection's lock stops,
  // and the error is then the context's.
  void SetContext(std::optional<Context> ctx);

  // Closes the connection; statements handed out must have been destroyed.
  Result<void> Close();

  // The error of the last failed call with result code rc.
  Error LastError(int rc) const;

 private:
  friend class Statement;
  explicit Db(sqlite3* db);
  void installHandlers();
  void finalizeCached();
  // Takes back a statement of Prepare, ready for its next use.
  void giveBack(sqlite3_stmt* stmt);
  static int busyHandler(void* self, int count);
  static int progressHandler(void* self);

  // Heap-held so that the handlers' pointer survives moves of Db.
  struct State {
    sqlite3* db = nullptr;
    int busy_timeout_ms = 0;
    std::optional<Context> ctx;
    // Prepared statements not in use, by SQL text.
    std::map<std::string, sqlite3_stmt*, std::less<>> cache;
  };
  std::unique_ptr<State> state_;
};

// An immediate transaction: it takes the write lock when it begins, and is
// rolled back by the destructor unless Commit succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> Commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;  // nullptr once committed or rolled back
};

// One Db shared by many threads. Acquire hands it to one caller at a time;
// the others wait until it is released or their context ends.
class Connection {
 public:
  explicit Connection(Db db) : db_(std::move(db)) {}

  // Exclusive use of the database until destroyed; statements run under the
  // context it was acquired with.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Db& db() const { return conn_->db_; }

   private:
    friend class Connection;
    explicit Lease(Connection* conn) : conn_(conn) {}
    Connection* conn_;
  };

  // Waits for the connection. Fails with the context's error when it has
  // ended before or while waiting, and with "index: store closed" after Close.
  Result<Lease> Acquire(const Context& ctx);

  // Waits for the connection and closes the database. Later Acquire calls fail.
  Result<void> Close();

 private:
  void release();

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  Db db_;                // used by the lease holder only
};

}  // namespace kelbrin::index
