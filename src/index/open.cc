#include <openssl/sha.h>
#include <sqlite3.h>

#include <cctype>

#include "index/schema.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {

Digest HashSecret(std::string_view secret) {
  Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data());
  return out;
}

Result<std::string> formatTime(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

Result<std::optional<std::string>> formatOptionalTime(const std::optional<Time>& t) {
  if (!t) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, formatTime(*t));
  return std::optional<std::string>(std::move(text));
}

Result<Time> parseTime(std::string_view text) { return ParseRFC3339(text); }

Result<std::optional<Time>> columnOptionalTime(const Statement& st, int col) {
  if (st.IsNull(col)) return std::optional<Time>();
  ASSIGN_OR_RETURN(Time t, parseTime(st.Text(col)));
  return std::optional<Time>(t);
}

Result<std::string> SqliteStore::newID() { return platform::RandomHex(*env_, 16); }

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Everything after the database is open; the caller closes it on failure.
Result<void> prepare(Db& db, platform::Env& env) {
  db.SetBusyTimeout(5000);
  RETURN_IF_ERROR(db.Exec("PRAGMA foreign_keys = ON"));
  {
    // Does the connection answer at all (a file that is no database fails here).
    ASSIGN_OR_RETURN(auto ping, db.Prepare("SELECT COUNT(*) FROM sqlite_master"));
    RETURN_IF_ERROR(ping.Run());
  }
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("PRAGMA journal_mode=WAL"));
    ASSIGN_OR_RETURN(bool row, st.Step());
    std::string mode = row ? st.Text(0) : "";
    if (!equalFold(mode, "wal")) return Errorf("index: journal_mode {}", mode);
  }
  // With write-ahead logging, NORMAL flushes the log at checkpoints rather
  // than at every commit: a commit survives a crash of the process, and the
  // database cannot be corrupted, but a power failure may undo the last
  // commits. Flushing at every commit would cap the commit rate at the
  // disk's flush rate.
  RETURN_IF_ERROR(db.Exec("PRAGMA synchronous = NORMAL"));
  RETURN_IF_ERROR(EnsureSchema(db));
  RETURN_IF_ERROR(
      db.Run("INSERT INTO meta(key, value) VALUES ('generation', '0') "
             "ON CONFLICT(key) DO NOTHING"));
  // A database made before epochs existed takes its first one here, like
  // a new one.
  ASSIGN_OR_RETURN(std::string epoch, platform::RandomHex(env, 16));
  RETURN_IF_ERROR(
      db.Run("INSERT INTO meta(key, value) VALUES ('epoch', ?) "
             "ON CONFLICT(key) DO NOTHING",
             epoch));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& data_dir, const OpenOptions& options) {
  if (data_dir.empty()) return Error::New("index: empty data dir");
  platform::Env* env = options.env != nullptr ? options.env : platform::Env::Default();
  RETURN_IF_ERROR(env->MkdirAll(data_dir + "/files", 0755));
  RETURN_IF_ERROR(env->MkdirAll(data_dir + "/tmp", 0755));
  const std::string db_path = data_dir + "/index.db";
  {
    // SQLite would create the file with 0644; it holds token hashes.
    ASSIGN_OR_RETURN(auto file, env->OpenAppend(db_path, 0600));
    RETURN_IF_ERROR(file->Close());
  }
  ASSIGN_OR_RETURN(Db db, Db::Open(db_path, options.vfs));
  if (auto prepared = prepare(db, *env); !prepared) {
    (void)db.Close();
    return prepared.error();
  }
  return std::unique_ptr<Store>(new SqliteStore(std::move(db), data_dir, env));
}

}  // namespace kelbrin::index
