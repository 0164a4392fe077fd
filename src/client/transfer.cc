// Uploads and downloads of the sync engine, and the replacement of items in
// the shared folder.
#include <charconv>
#include <future>
#include <utility>

#include "base/strings.h"
#include "client/engine.h"
#include "fileops/bundle.h"
#include "fileops/errors.h"
#include "http/io.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/hash.h"
#include "protocol/paths.h"

namespace kelbrin::client {

namespace {

constexpr int64_t kChunk = 4 << 20;
constexpr int64_t kAnswerLimit = 1 << 20;
constexpr int64_t kDownloadBuffer = 256 << 10;
constexpr int64_t kWritebackEvery = 8 << 20;

std::string lastElement(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Reads n bytes of r, fewer only at its end, into one buffer of n bytes.
Result<std::string> readChunk(Reader& r, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ASSIGN_OR_RETURN(size_t k, r.Read(std::span<char>(out.data() + got, out.size() - got)));
    if (k == 0) break;
    got += k;
  }
  out.resize(got);
  return out;
}

}  // namespace

// ---- Uploads.

Result<Engine::UploadSnapshot> Engine::snapshot(const LocalObj& local) {
  UploadSnapshot s;
  s.local = local;
  if (local.Bundle) {
    ASSIGN_OR_RETURN(auto info, fileops::ScanBundle(*env, local.Abs));
    ASSIGN_OR_RETURN(auto zip, fileops::PackUpload(*env, state, info.members));
    s.local.Hash = info.hash;
    s.local.Size = info.size;
    s.body_path = zip.path;
    s.body_size = zip.size;
    s.temporary = true;
    return s;
  }
  // A file is hashed while it is sent; one that no longer looks as the scan
  // saw it is left for the next turn before anything is sent.
  ASSIGN_OR_RETURN(auto info, env->Lstat(local.Abs));
  if (info.type != platform::FileType::kRegular || info.size != local.Size ||
      info.modified.UnixNano() != local.ModifiedNs || info.inode != local.Inode) {
    return Error(ErrRetry);
  }
  s.body_path = local.Abs;
  s.body_size = local.Size;
  return s;
}

Result<protocol::FileEntry> Engine::upload(const Context& ctx, const std::string& base_hash,
                                           const LocalObj& local) {
  ASSIGN_OR_RETURN(auto snap, snapshot(local));
  auto cleanup = [&] {
    if (snap.temporary) (void)env->Remove(snap.body_path);
  };
  if (snap.local.Hash != local.Hash || snap.local.Size != local.Size) {
    cleanup();
    return Error(ErrRetry);
  }
  auto out = uploadOnce(ctx, base_hash, false, snap);
  if (!out && Is(out.error(), ErrOffset)) {
    if (auto r = removeUpload(*env, state); !r) {
      cleanup();
      return r.error();
    }
    out = uploadOnce(ctx, base_hash, true, snap);
  }
  if (!out && Is(out.error(), ErrConflict)) {
    auto rec = loadUpload(*env, state);
    if (rec && *rec && (*rec)->Path == local.Path) (void)removeUpload(*env, state);
  }
  cleanup();
  return out;
}

Result<protocol::FileEntry> Engine::uploadWhole(const Context& ctx, const std::string& base_hash,
                                                const LocalObj& local) {
  ASSIGN_OR_RETURN(auto file, env->OpenRead(local.Abs));
  ASSIGN_OR_RETURN(std::string bytes, readAtMost(*file, kWholeUploadLimit + 1));
  file.reset();
  const auto size = static_cast<int64_t>(bytes.size());
  if (size != local.Size || size > kWholeUploadLimit || protocol::HashBytes(bytes) != local.Hash) {
    return Error(ErrRetry);
  }
  if (wholeRoute) {
    auto sent = putWhole(ctx, local.Path, base_hash, local.Hash, bytes);
    if (sent || !Is(sent.error(), platform::ErrNotExist)) return sent;
    wholeRoute = false;
  }
  for (int attempt = 0;; ++attempt) {
    auto sent = [&]() -> Result<protocol::FileEntry> {
      ASSIGN_OR_RETURN(std::string id,
                       startUpload(ctx, local.Path, base_hash, size, local.Hash, false));
      if (size > 0) RETURN_IF_ERROR(putChunk(ctx, id, 0, bytes));
      return completeUpload(ctx, id);
    }();
    if (sent || attempt > 0 || !Is(sent.error(), ErrOffset)) return sent;
  }
}

Result<protocol::FileEntry> Engine::uploadOnce(const Context& ctx, const std::string& base_hash,
                                               bool fresh, const UploadSnapshot& snap) {
  const LocalObj& l = snap.local;
  StoredUpload rec;
  bool resumed = false;
  if (!fresh) {
    ASSIGN_OR_RETURN(auto stored, loadUpload(*env, state));
    if (stored && stored->Path == l.Path && stored->SHA256 == l.Hash &&
        stored->Size == snap.body_size && stored->Bundle == l.Bundle &&
        stored->BaseHash == base_hash) {
      rec = *stored;
      resumed = true;
    }
  }
  if (!resumed) {
    ASSIGN_OR_RETURN(std::string id,
                     startUpload(ctx, l.Path, base_hash, snap.body_size, l.Hash, l.Bundle));
    rec = StoredUpload{id, l.Path, snap.body_size, l.Hash, base_hash, l.Bundle, 0};
    RETURN_IF_ERROR(saveUpload(*env, state, rec));
  }
  if (snap.body_size < rec.Sent) return Error(ErrOffset);
  // The body is read once, from where the server's copy ends. It is not
  // hashed again here: the server checks every byte against the hash the
  // scan gave, and refuses the upload if the file changed since.
  ASSIGN_OR_RETURN(auto body, env->OpenRead(snap.body_path));
  RETURN_IF_ERROR(body->Seek(rec.Sent, platform::Whence::kStart));
  // Each piece is read while the one before it is on its way. (A future of
  // std::async waits for its work when destroyed, before body goes.)
  auto readPiece = [&](int64_t at) {
    const int64_t n = std::min(kChunk, snap.body_size - at);
    return std::async(std::launch::async, [&body, n]() -> Result<std::string> {
      ASSIGN_OR_RETURN(std::string bytes, readChunk(*body, n));
      if (static_cast<int64_t>(bytes.size()) != n) return Error(ErrRetry);  // the file shrank
      return bytes;
    });
  };
  std::future<Result<std::string>> next;
  if (rec.Sent < snap.body_size) next = readPiece(rec.Sent);
  while (rec.Sent < snap.body_size) {
    ASSIGN_OR_RETURN(std::string bytes, next.get());
    const auto n = static_cast<int64_t>(bytes.size());
    if (rec.Sent + n < snap.body_size) next = readPiece(rec.Sent + n);
    RETURN_IF_ERROR(putChunk(ctx, rec.ID, rec.Sent, std::move(bytes)));
    rec.Sent += n;
    RETURN_IF_ERROR(saveUpload(*env, state, rec));
  }
  body.reset();
  auto entry = completeUpload(ctx, rec.ID);
  if (!entry && Is(entry.error(), ErrContent)) {
    // The file changed since the scan: the server dropped what it got, and
    // the next turn hashes the file afresh (its cached hash is forgotten in
    // case the change left no trace in its times) and sends it again.
    RETURN_IF_ERROR(removeUpload(*env, state));
    hashCache.Forget(l.Abs);
    return Error(ErrRetry);
  }
  if (!entry) return entry;
  RETURN_IF_ERROR(removeUpload(*env, state));
  return entry;
}

Result<std::string> Engine::startUpload(const Context& ctx, const std::string& path,
                                        const std::string& base_hash, int64_t size,
                                        const std::string& hash, bool bundle) {
  ASSIGN_OR_RETURN(std::string body, protocol::EncodeJSON(protocol::UploadStart{
                                         path, base_hash, size, hash, bundle}));
  ASSIGN_OR_RETURN(auto resp,
                   doRequest(ctx, jsonPost(endpoint("/api/v1/uploads"), std::move(body))));
  if (resp.Status() != 201) return statusErr(resp);
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, kAnswerLimit));
  protocol::UploadCreated created;
  RETURN_IF_ERROR(protocol::DecodeJSON(text, &created));
  if (created.ID.empty()) return Errorf("client: upload id missing");
  return created.ID;
}

Result<void> Engine::putChunk(const Context& ctx, const std::string& id, int64_t offset,
                              std::string bytes) {
  http::ClientRequest req;
  req.method = "PUT";
  req.url = endpoint("/api/v1/uploads/" + http::PathEscape(id));
  req.header.Set("Content-Type", "application/octet-stream");
  req.header.Set("X-Kelbrin-Offset", std::to_string(offset));
  http::SetBody(req, std::move(bytes));
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() == 204) return {};
  if (resp.Status() == 404) return Error(ErrOffset);
  return statusErr(resp);
}

Result<protocol::FileEntry> Engine::putWhole(const Context& ctx, const std::string& path,
                                             const std::string& base_hash, const std::string& hash,
                                             std::string bytes) {
  http::ClientRequest req;
  req.method = "PUT";
  req.url = endpoint("/api/v1/whole?path=" + http::QueryEscape(path));
  req.header.Set("Content-Type", "application/octet-stream");
  req.header.Set("X-Kelbrin-Base", base_hash);
  req.header.Set("X-Kelbrin-SHA256", hash);
  http::SetBody(req, std::move(bytes));
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() != 200) return statusErr(resp);
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, kAnswerLimit));
  protocol::FileEntry entry;
  RETURN_IF_ERROR(protocol::DecodeJSON(text, &entry));
  return entry;
}

Result<protocol::FileEntry> Engine::completeUpload(const Context& ctx, const std::string& id) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint("/api/v1/uploads/" + http::PathEscape(id) + "/complete");
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() != 200) return statusErr(resp);
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, kAnswerLimit));
  protocol::FileEntry entry;
  RETURN_IF_ERROR(protocol::DecodeJSON(text, &entry));
  return entry;
}

void Engine::sweepUpload(const LocalScan& scan) {
  auto rec = loadUpload(*env, state);
  if (!rec || !*rec) return;
  const StoredUpload& u = **rec;
  auto it = scan.find(u.Path);
  bool stale = it == scan.end();
  if (!stale && !it->second.Unreadable) {
    auto known = idx.Files.find(u.Path);
    stale = known != idx.Files.end() && known->second.Hash == it->second.Hash &&
            known->second.Hash == u.SHA256;
  }
  if (stale) (void)removeUpload(*env, state);
}

std::optional<int64_t> headerInt(const http::Headers& h, std::string_view name) {
  const std::string v = h.Get(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// ---- Downloads.

Result<void> Engine::safeParents(const std::string& path) {
  std::string parent = folder;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       start = slash + 1, slash = path.find('/', start)) {
    parent = platform::PathJoin({parent, std::string_view(path).substr(start, slash - start)});
    auto info = env->Lstat(parent);
    if (!info) {
      if (Is(info.error(), platform::ErrNotExist)) continue;
      return info.error();
    }
    if (info->type != platform::FileType::kDirectory) {
      return Errorf("client: unsafe parent for {}", path);
    }
  }
  return {};
}

Engine::Fetched::~Fetched() {
  if (env != nullptr && !tmp.empty()) (void)env->Remove(tmp);
}

Engine::Fetched::Fetched(Fetched&& o) noexcept { *this = std::move(o); }

Engine::Fetched& Engine::Fetched::operator=(Fetched&& o) noexcept {
  if (this == &o) return *this;
  if (env != nullptr && !tmp.empty()) (void)env->Remove(tmp);
  env = o.env;
  tmp = std::exchange(o.tmp, {});
  bundle = o.bundle;
  hash = std::move(o.hash);
  generation = o.generation;
  size = o.size;
  written = o.written;
  return *this;
}

Result<void> Engine::download(const Context& ctx, const protocol::FileEntry& entry,
                              const LocalObj& seen) {
  auto clean = protocol::CleanPath(entry.Path);
  if (!clean) return Errorf("client: invalid download path");
  const std::string path = *clean;
  RETURN_IF_ERROR(safeParents(path));
  RETURN_IF_ERROR(checkSpelling(path));
  ASSIGN_OR_RETURN(auto got, fetch(ctx, path, entry));
  return place(path, seen, got);
}

Result<Engine::Fetched> Engine::fetch(const Context& ctx, const std::string& path,
                                      const protocol::FileEntry& entry) {
  http::ClientRequest req;
  req.url = endpoint("/api/v1/files?path=" + http::QueryEscape(path));
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() != 200) return statusErr(resp);
  const http::Headers& h = resp.Header();
  const std::string announced = h.Get("X-Kelbrin-SHA256");

  ASSIGN_OR_RETURN(auto file, env->CreateTemp(state, ".download-", ""));
  Fetched got;
  got.env = env;
  got.tmp = file->Path();
  got.bundle = entry.Bundle || h.Get("X-Kelbrin-Bundle") == "1";
  got.generation = headerInt(h, "X-Kelbrin-Generation").value_or(entry.Generation);
  // The answer may carry a newer version than the entry names; only the
  // entry's own version has a known size.
  const bool sized =
      entry.Size >= 0 && (announced.empty() || entry.SHA256.empty() || announced == entry.SHA256);
  if (got.bundle && sized) got.size = entry.Size;
  const bool size_bound = sized && !got.bundle;
  int64_t limit = entry.Size;
  if (!size_bound) {
    ASSIGN_OR_RETURN(limit, env->FreeSpace(state));
  }

  // Read to one byte past the limit at most: enough to know the body is
  // longer, and never more.
  protocol::Sha256 sum;
  int64_t received = 0, written_out = 0;
  // A small file's buffer is its size: a large one would only be cleared
  // and given back for every file of a tree of small ones.
  const int64_t capacity = std::min(kDownloadBuffer, limit + 1);
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
  for (;;) {
    const auto want = static_cast<size_t>(std::min(capacity - 1, limit - received) + 1);
    ASSIGN_OR_RETURN(size_t n, resp.Read(std::span<char>(buf.get(), want)));
    if (n == 0) break;
    received += static_cast<int64_t>(n);
    if (received > limit) {
      if (size_bound) return Errorf("client: size mismatch for {}", path);
      return Errorf("client: {} does not fit on the disk", path);
    }
    const std::string_view piece(buf.get(), n);
    if (!got.bundle) sum.Update(piece);
    RETURN_IF_ERROR(file->Append(piece));
    // A large file is written out while the rest arrives, so the flush
    // before it is placed finds little left to write.
    if (received - written_out >= kWritebackEvery) {
      file->StartWriteback();
      written_out = received;
    }
  }
  if (size_bound && received != entry.Size) return Errorf("client: size mismatch for {}", path);
  if (got.bundle) {
    got.hash = announced.empty() ? entry.SHA256 : announced;
  } else {
    got.hash = sum.Finish();
    const std::string& expected = announced.empty() ? entry.SHA256 : announced;
    if (!expected.empty() && expected != got.hash) {
      return Errorf("client: hash mismatch for {}", path);
    }
  }
  // Flushed by the finish step, together with the others written by then.
  RETURN_IF_ERROR(file->Close());
  got.written = ++fetchesWritten;
  return got;
}

Result<void> Engine::place(const std::string& path, const LocalObj& seen, const Fetched& got) {
  RETURN_IF_ERROR(safeParents(path));
  // Another spelling may have appeared while the content was fetched.
  RETURN_IF_ERROR(checkSpelling(path));
  wrote(path);
  if (got.bundle) return installBundle(path, seen, got);
  RETURN_IF_ERROR(makeDurable(got));
  // The file as written, before it is where others can reach it.
  auto as_written = env->Lstat(got.tmp);
  const std::string target = abs(path);
  RETURN_IF_ERROR(replaceFile(*env, got.tmp, target, seen, &unflushedDirs));
  if (as_written) rememberHash(target, got.hash, *as_written);
  return remember(path, got.hash, got.generation, false);
}

Result<void> Engine::makeDurable(const Fetched& got) {
  if (got.written <= fetchesDurable) return {};
  // Every fetch counted here closed its file before the flush begins.
  const uint64_t written = fetchesWritten.load();
  RETURN_IF_ERROR(env->SyncFileSystem(state));
  fetchesDurable = written;
  return {};
}

void Engine::rememberHash(const std::string& target, const std::string& hash,
                          const platform::FileInfo& written) {
  // Moving and changing the mode leave the content and its modification
  // time alone; a write since would have moved it.
  auto now = env->Lstat(target);
  if (now && now->type == platform::FileType::kRegular && now->inode == written.inode &&
      now->device == written.device && now->size == written.size &&
      now->modified == written.modified) {
    hashCache.Remember(target, hash, *now);
  }
}

Result<void> Engine::installBundle(const std::string& path, const LocalObj& seen,
                                   const Fetched& got) {
  // The members of the entry's version add up to its size exactly (both
  // sides count member bytes, not the archive's); a deflated archive may
  // hold far more, which is never written.
  ASSIGN_OR_RETURN(const int64_t free, env->FreeSpace(state));
  const bool size_bound = got.size >= 0 && got.size <= free;
  const int64_t ceiling = size_bound ? got.size : free;
  auto unpacked = fileops::UnpackDownload(*env, got.tmp, state, path, got.hash, ceiling);
  if (!unpacked) {
    if (!Is(unpacked.error(), fileops::ErrQuota)) return unpacked.error();
    if (size_bound) return Errorf("client: size mismatch for {}", path);
    return Errorf("client: {} does not fit on the disk", path);
  }
  if (auto r = replaceDir(*env, unpacked->dir, abs(path), seen, &unflushedDirs); !r) {
    (void)env->RemoveAll(unpacked->dir);
    return r;
  }
  return remember(path, unpacked->hash, got.generation, true);
}

// ---- Replacements.

Result<void> copyFile(platform::Env& env, const std::string& source, const std::string& target) {
  ASSIGN_OR_RETURN(auto src, env.OpenRead(source));
  const std::string dir = platform::PathDir(target);
  RETURN_IF_ERROR(env.MkdirAll(dir, 0755));
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(dir));
  ASSIGN_OR_RETURN(auto out, d->CreateFile(lastElement(target), 0644));
  char buf[65536];
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, src->Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) break;
    RETURN_IF_ERROR(out->Append(std::string_view(buf, n)));
  }
  RETURN_IF_ERROR(out->Sync());
  return out->Close();
}

Result<void> replaceFile(platform::Env& env, const std::string& source, const std::string& target,
                         const LocalObj& seen, std::set<std::string>* unflushed) {
  const std::string dir = platform::PathDir(target);
  RETURN_IF_ERROR(env.MkdirAll(dir, 0755));
  // On one file system the flushed source is simply moved in under a fresh
  // name (and given the mode a copy would have); elsewhere it is copied
  // there and the copy flushed.
  std::string stage;
  Result<void> moved = Ok();
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::string random, platform::RandomHex(env, 6));
    stage = platform::PathJoin({dir, ".kelbrin-stage-" + random});
    moved = env.RenameNoReplace(source, stage);
    if (moved || !Is(moved.error(), platform::ErrExist) || attempt == 9) break;
  }
  auto done = [&]() -> Result<void> {
    if (moved) {
      RETURN_IF_ERROR(env.Chmod(stage, 0644));
    } else {
      RETURN_IF_ERROR(copyFile(env, source, stage));
    }
    return swapPath(env, stage, target, seen, unflushed);
  }();
  if (!done) {
    if (moved) (void)env.Rename(stage, source);
    (void)env.Remove(stage);
    return done;
  }
  return moved ? Ok() : env.Remove(source);
}

namespace {

Result<void> copyTree(platform::Env& env, const std::string& from, const std::string& to) {
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(from));
  ASSIGN_OR_RETURN(auto list, d->List());
  for (const auto& e : list) {
    const std::string src = platform::PathJoin({from, e.name});
    const std::string dst = platform::PathJoin({to, e.name});
    if (e.type == platform::FileType::kDirectory) {
      RETURN_IF_ERROR(env.MkdirAll(dst, 0755));
      RETURN_IF_ERROR(copyTree(env, src, dst));
    } else if (e.type == platform::FileType::kRegular) {
      RETURN_IF_ERROR(copyFile(env, src, dst));
    } else {
      return Errorf("copy {}: unsupported file type", src);
    }
  }
  return {};
}

}  // namespace

Result<void> replaceDir(platform::Env& env, const std::string& source, const std::string& target,
                        const LocalObj& seen, std::set<std::string>* unflushed) {
  const std::string dir = platform::PathDir(target);
  RETURN_IF_ERROR(env.MkdirAll(dir, 0755));
  ASSIGN_OR_RETURN(std::string stage, env.MakeTempDir(dir, ".kelbrin-stage-"));
  auto done = [&]() -> Result<void> {
    RETURN_IF_ERROR(copyTree(env, source, stage));
    RETURN_IF_ERROR(env.Chmod(stage, 0755));
    return swapPath(env, stage, target, seen, unflushed);
  }();
  if (!done) {
    (void)env.RemoveAll(stage);
    return done;
  }
  return env.RemoveAll(source);
}

Result<bool> movedUnchanged(platform::Env& env, const std::string& path, const LocalObj& seen) {
  ASSIGN_OR_RETURN(auto info, env.Lstat(path));
  if (seen.Bundle) {
    if (info.type != platform::FileType::kDirectory) return false;
    auto now = fileops::ScanBundle(env, path);
    return now && now->hash == seen.Hash;
  }
  if (info.type != platform::FileType::kRegular || info.size != seen.Size ||
      info.modified.UnixNano() != seen.ModifiedNs || info.inode != seen.Inode) {
    return false;
  }
  if (seen.Settled) return true;
  auto now = hashFile(env, path);
  return now && now->hash == seen.Hash;
}

Result<std::string> moveAsideUnchanged(platform::Env& env, const std::string& target,
                                       const LocalObj& seen) {
  ASSIGN_OR_RETURN(std::string backup_dir,
                   env.MakeTempDir(platform::PathDir(target), ".kelbrin-backup-"));
  const std::string backup = platform::PathJoin({backup_dir, lastElement(target)});
  if (auto r = env.Rename(target, backup); !r) {
    (void)env.Remove(backup_dir);
    return Is(r.error(), platform::ErrNotExist) ? Error(ErrRetry) : r.error();
  }
  auto same = movedUnchanged(env, backup, seen);
  if (same && *same) return backup_dir;
  RETURN_IF_ERROR(restoreAside(env, backup_dir, target));
  return same ? Error(ErrRetry) : same.error();
}

Result<void> restoreAside(platform::Env& env, const std::string& backup_dir,
                          const std::string& target) {
  auto back = env.RenameNoReplace(platform::PathJoin({backup_dir, lastElement(target)}), target);
  if (!back) return Wrapf(back.error(), "client: put back {}: kept at {}", target, backup_dir);
  (void)env.Remove(backup_dir);
  return {};
}

Result<void> swapPath(platform::Env& env, const std::string& item, const std::string& target,
                      const LocalObj& seen, std::set<std::string>* unflushed) {
  const std::string dir = platform::PathDir(target);
  auto flush = [&] {
    if (unflushed != nullptr) {
      unflushed->insert(dir);
    } else {
      (void)env.SyncDir(dir);
    }
  };
  if (!seen.Present) {
    // Nothing to keep aside: a crash leaves either no item or the new one.
    // Something that appeared since the scan stays.
    auto moved = env.RenameNoReplace(item, target);
    if (!moved) return Is(moved.error(), platform::ErrExist) ? Error(ErrRetry) : moved;
    flush();
    return {};
  }
  ASSIGN_OR_RETURN(std::string backup_dir, moveAsideUnchanged(env, target, seen));
  if (auto moved = env.RenameNoReplace(item, target); !moved) {
    if (!Is(moved.error(), platform::ErrExist)) {
      RETURN_IF_ERROR(restoreAside(env, backup_dir, target));
      return moved;
    }
    // A new item took the place while the old one was checked: it stays,
    // and the old one, which was to be replaced anyway, goes.
    (void)env.RemoveAll(backup_dir);
    return Error(ErrRetry);
  }
  flush();
  if (auto r = env.RemoveAll(backup_dir); !r) {
    return Wrapf(r.error(), "installed new file; old file retained at {}", backup_dir);
  }
  return {};
}

}  // namespace kelbrin::client
