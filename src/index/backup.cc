// The room's epoch and copies of the store.
#include "index/sqlite_store.h"
#include "platform/errors.h"

namespace kelbrin::index {

Result<std::string> SqliteStore::Epoch(const Context& ctx) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare("SELECT value FROM meta WHERE key = 'epoch'"));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error::New("index: epoch missing");
  return st.Text(0);
}

Result<std::string> SqliteStore::NewEpoch(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string epoch, newID());
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  RETURN_IF_ERROR(
      db.Run("INSERT INTO meta(key, value) VALUES ('epoch', ?) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             epoch));
  RETURN_IF_ERROR(db.Run("DELETE FROM uploads"));
  RETURN_IF_ERROR(tx.Commit());
  return epoch;
}

Result<int64_t> SqliteStore::CopyDatabase(const Context& ctx, const std::string& path) {
  {
    // VACUUM INTO fills an empty file: made first with the mode of the
    // database itself, which holds token hashes.
    ASSIGN_OR_RETURN(auto made, env_->CreateExclusive(path, 0600));
    RETURN_IF_ERROR(made->Close());
  }
  int64_t generation = 0;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(generation, readGeneration(lease.db()));
    RETURN_IF_ERROR(lease.db().Run("VACUUM INTO ?", path));
  }
  ASSIGN_OR_RETURN(auto written, env_->OpenAppend(path, 0600));
  RETURN_IF_ERROR(written->Sync());
  RETURN_IF_ERROR(written->Close());
  return generation;
}

Result<bool> SqliteStore::CopyEventLog(const Context& ctx, const std::string& path) {
  // Lines are appended whole under the event mutex: the size seen under it
  // ends on a line boundary, and the bytes before it never change, so they
  // are copied without holding up the appends.
  std::unique_ptr<platform::ReadableFile> log;
  int64_t size = 0;
  {
    std::scoped_lock lock(event_mu_);
    auto opened = env_->OpenRead(data_dir_ + "/" + kEventLog);
    if (!opened) {
      if (Is(opened.error(), platform::ErrNotExist)) return false;
      return opened.error();
    }
    log = std::move(*opened);
    ASSIGN_OR_RETURN(auto info, log->Stat());
    size = info.size;
  }
  ASSIGN_OR_RETURN(auto out, env_->CreateExclusive(path, 0644));
  std::string buf(64 << 10, '\0');
  for (int64_t left = size; left > 0;) {
    if (auto err = ctx.Err()) return *err;
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    ASSIGN_OR_RETURN(size_t n, log->Read(std::span<char>(buf.data(), want)));
    if (n == 0) return Errorf("read {}: file shrank", kEventLog);
    RETURN_IF_ERROR(out->Append(std::string_view(buf.data(), n)));
    left -= static_cast<int64_t>(n);
  }
  RETURN_IF_ERROR(out->Sync());
  RETURN_IF_ERROR(out->Close());
  return true;
}

}  // namespace kelbrin::index
