// The change feed, downloads, conditional deletes and resumable uploads.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>
#include <stop_token>

#include "fileops/bundle.h"
#include "fileops/errors.h"
#include "fileops/safe_path.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "server/api.h"
#include "server/tree_writes.h"

namespace kelbrin::server {
namespace {

// A base hash that no longer matches, found before anything moved.
const ErrorKind ErrBase{"base conflict"};
// Another live path in the way of the upload's path, found before anything
// moved.
const ErrorKind ErrClash{"path clash"};

// Uploads nobody wrote to for this long are removed with their files.
constexpr std::chrono::hours kUploadLifetime{24 * 7};
// How often uploads are looked at for that.
constexpr std::chrono::hours kSweepEvery{24};

constexpr size_t kCopyBuffer = 256 << 10;

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// a + b for sizes that are not negative, held at the largest value.
int64_t addSizes(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

struct BaseCheck {
  bool good = false;
  bool live = false;
  protocol::FileEntry entry;
};

Result<BaseCheck> liveBase(const Context& ctx, index::Store& store, std::string_view path,
                           std::string_view base) {
  auto e = store.Lookup(ctx, path);
  if (!e) {
    if (Is(e.error(), index::ErrNotFound)) return BaseCheck{base.empty(), false, {}};
    return e.error();
  }
  if (!e->Deleted) return BaseCheck{base == e->SHA256, true, std::move(*e)};
  return BaseCheck{base.empty(), false, std::move(*e)};
}

constexpr std::string_view kMarkerPrefix = "install-";

std::string installMarker(const std::string& tmp, std::string_view id) {
  return tmp + "/" + std::string(kMarkerPrefix) + std::string(id);
}

std::string partPath(const std::string& tmp, std::string_view id) {
  return tmp + "/" + std::string(id) + ".part";
}

std::string unpackPath(const std::string& tmp, std::string_view id) {
  return tmp + "/unpack-" + std::string(id);
}

// Removes an upload's record and files; what is already gone is no error.
Result<void> dropUpload(const Context& ctx, platform::Env& env, index::Store& store,
                        const std::string& tmp, std::string_view id) {
  auto part = env.Remove(partPath(tmp, id));
  if (!part && !Is(part.error(), platform::ErrNotExist)) return part.error();
  RETURN_IF_ERROR(env.RemoveAll(unpackPath(tmp, id)));
  return store.DeleteUpload(ctx, id);
}

// True when nothing was written to upload u for kUploadLifetime before now:
// its part file, which every accepted chunk changes, is that old, and so is
// the record.
bool untouched(platform::Env& env, const std::string& tmp, const index::Upload& u, Time now) {
  Time touched = u.Created;
  if (auto info = env.Lstat(partPath(tmp, u.ID)); info && info->modified.After(touched)) {
    touched = info->modified;
  }
  return now.Sub(touched) >= kUploadLifetime;
}

// Flushes the bytes of the file at path to the disk.
Result<void> flushFile(platform::Env& env, const std::string& path) {
  ASSIGN_OR_RETURN(auto file, env.OpenAppend(path, 0644));
  RETURN_IF_ERROR(file->Sync());
  return file->Close();
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

// Fails unless every folder above rel in the shared tree that exists is a
// real folder: a link planted there must never lead a write or a removal
// out of the tree.
static Result<void> noLinkAbove(platform::Env& env, const std::string& root, std::string_view rel) {
  std::string at = root;
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = rel.find('/', start)) {
    at.append("/").append(rel.substr(start, slash - start));
    auto info = env.Lstat(at);
    if (!info) {
      if (Is(info.error(), platform::ErrNotExist)) return Ok();
      return info.error();
    }
    if (info->type != platform::FileType::kDirectory) return Error(fileops::ErrSymlink);
  }
  return Ok();
}

void api::writeConflictBody(http::ResponseWriter& w, bool live, const protocol::FileEntry& entry) {
  protocol::ErrorBody body;
  body.ServerTime = now();
  if (live) {
    body.CurrentHash = entry.SHA256;
    body.CurrentBy = entry.By;
  }
  send(w, protocol::ConflictAnswer(std::move(body)));
}

void api::writeClash(http::ResponseWriter& w, const protocol::FileEntry& clash) {
  protocol::ErrorBody body;
  body.ServerTime = now();
  body.CurrentPath = clash.Path;
  send(w, protocol::ConflictAnswer(std::move(body)));
}

void api::writeConflict(http::ResponseWriter& w, const Context& ctx, std::string_view path) {
  auto e = deps_.Store->Lookup(ctx, path);
  if (!e && !Is(e.error(), index::ErrNotFound)) return send(w, protocol::InternalError());
  bool live = e && !e->Deleted;
  writeConflictBody(w, live, live ? *e : protocol::FileEntry{});
}

void api::changes(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  int64_t since = 0;
  if (std::string s = r.QueryValue("since"); !s.empty()) {
    auto v = parseInt64(s);
    if (!v) return send(w, protocol::ShortError(protocol::kErrRequest));
    since = *v;
  }
  int64_t wait = 0;
  if (std::string s = r.QueryValue("wait"); !s.empty()) {
    auto v = parseInt64(s);
    if (!v) return send(w, protocol::ShortError(protocol::kErrRequest));
    wait = std::clamp<int64_t>(*v, 0, kMaxChangeWait.count());
  }
  protocol::Changes out;
  if (auto* backups = deps_.Store->As<index::BackupStore>()) {
    auto epoch = backups->Epoch(r.Ctx());
    if (!epoch) return send(w, protocol::InternalError());
    out.Epoch = std::move(*epoch);
  }
  auto gen = deps_.Store->Generation(r.Ctx());
  if (!gen) return send(w, protocol::InternalError());
  auto list = deps_.Store->ListSince(r.Ctx(), since);
  if (!list) return send(w, protocol::InternalError());
  if (wait > 0) {
    // The answer tells how long the server was willing to hold it: 0 when
    // it could not (news at hand, too many waiting, a store that cannot
    // wait), so the caller knows to ask again on its own clock.
    int64_t held = 0;
    if (list->empty() && since == *gen) {
      held = holdForChange(r, *gen, std::chrono::seconds(wait));
      if (r.Ctx().Done()) return;
      if (held > 0) {
        gen = deps_.Store->Generation(r.Ctx());
        if (!gen) return send(w, protocol::InternalError());
        list = deps_.Store->ListSince(r.Ctx(), since);
        if (!list) return send(w, protocol::InternalError());
      }
    }
    w.Header().Set("X-Kelbrin-Wait", std::to_string(held));
  }
  out.Generation = *gen;
  out.WebsiteAccess = websiteAccess(*m);
  out.Files.reserve(list->size());
  for (auto& e : *list) {
    if (protocol::IsLegacyWebsitePath(e.Path)) continue;
    if (protocol::IsWebsitePath(e.Path) && !out.WebsiteAccess) continue;
    out.Files.push_back(std::move(e));
  }
  writeJSON(w, 200, out);
}

int64_t api::holdForChange(http::Request& r, int64_t generation, std::chrono::seconds wait) {
  auto* waiter = deps_.Store->As<index::ChangeWaiter>();
  if (waiter == nullptr) return 0;
  if (waiting_.fetch_add(1) >= kMaxChangeWaiters) {
    waiting_.fetch_sub(1);
    return 0;
  }
  auto [held, cancel] = Context::WithTimeout(r.Ctx(), wait);
  {
    // A stop of the server ends the wait at once: the graceful stop does
    // not wait for requests that only wait for news.
    std::stop_callback on_stop(r.Stopping().StopToken(), cancel);
    (void)waiter->WaitPast(held, generation);
  }
  cancel();
  waiting_.fetch_sub(1);
  return wait.count();
}

void api::download(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  auto path = cleanRel(r.QueryValue("path"));
  if (!path) return send(w, protocol::ShortError(protocol::kErrPath));
  if (!syncPathAllowed(w, *path, *m)) return;
  if (!filesPath(*path)) return send(w, protocol::ShortError(protocol::kErrPath));
  auto e = deps_.Store->Lookup(r.Ctx(), *path);
  if (!e) {
    if (Is(e.error(), index::ErrNotFound)) return send(w, protocol::NotFoundError());
    return send(w, protocol::InternalError());
  }
  if (e->Deleted) return send(w, protocol::NotFoundError());
  // SafePath never follows a link at any level, so nothing outside the
  // tree can be reached through the index path.
  auto item = fileops::SafePath(*env_, files_dir_, *path);
  if (!item) return send(w, protocol::InternalError());
  bool is_dir = item->info.type == platform::FileType::kDirectory;
  if (e->Bundle != is_dir) return send(w, protocol::InternalError());
  if (!e->Bundle && item->info.type != platform::FileType::kRegular) {
    return send(w, protocol::InternalError());
  }
  std::unique_ptr<platform::ReadableFile> file;
  if (!e->Bundle) {
    auto f = env_->OpenRead(item->path);
    if (!f) return send(w, protocol::InternalError());
    file = std::move(*f);
  }
  w.Header().Set("X-Kelbrin-SHA256", e->SHA256);
  w.Header().Set("X-Kelbrin-Generation", std::to_string(e->Generation));
  if (e->Bundle) {
    w.Header().Set("X-Kelbrin-Bundle", "1");
    w.WriteHeader(200);
    AnswerSink sink(w);
    if (!fileops::WriteBundleArchive(*env_, item->path, sink)) w.Abort();
    return;
  }
  w.WriteHeader(200);
  // A small file's buffer is its size: a large one would only be cleared
  // and given back for every file of a tree of small ones.
  std::string buf(static_cast<size_t>(std::clamp<int64_t>(item->info.size + 1, 1,
                                                          static_cast<int64_t>(kCopyBuffer))),
                  '\0');
  for (;;) {
    auto n = file->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return w.Abort();
    if (*n == 0) return;
    if (!w.Write(std::string_view(buf.data(), *n))) return w.Abort();
  }
}

void api::remove(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  auto path = cleanRel(r.QueryValue("path"));
  if (!path || protocol::InsideBundle(*path)) {
    return send(w, protocol::ShortError(protocol::kErrPath));
  }
  if (!syncPathAllowed(w, *path, *m)) return;
  auto place = filesPath(*path);
  if (!place) return send(w, protocol::ShortError(protocol::kErrPath));
  // A link planted above the path fails before the index changes.
  if (!noLinkAbove(*env_, files_dir_, *path)) return send(w, protocol::InternalError());
  std::string base = r.Header().Get("X-Kelbrin-Base");
  const Context& ctx = r.Ctx();
  std::optional<protocol::FileEntry> below;
  Result<protocol::FileEntry> del = Error(index::ErrNotFound);
  {
    // Under the tree lock no completion of the path can land between the
    // index change and the removal, which would take its content away.
    std::scoped_lock lock(treeLock());
    // Removing the item takes everything under it: a path with live entries
    // below stays while they are there.
    auto under = deps_.Store->LiveBelow(ctx, *path);
    if (under) {
      below = std::move(*under);
      auto e = deps_.Store->Lookup(ctx, *path);
      if (!e && !Is(e.error(), index::ErrNotFound)) return send(w, protocol::InternalError());
      if (!e || e->Deleted) return send(w, protocol::NotFoundError());
    } else if (!Is(under.error(), index::ErrNotFound)) {
      return send(w, protocol::InternalError());
    } else {
      del = deps_.Store->DeleteFile(ctx, *path, base, m->Person, now());
      if (del && !env_->RemoveAll(*place)) return send(w, protocol::InternalError());
    }
  }
  if (below) return writeClash(w, *below);
  if (!del) {
    if (Is(del.error(), index::ErrNotFound)) return send(w, protocol::NotFoundError());
    if (Is(del.error(), index::ErrConflict)) return writeConflict(w, ctx, *path);
    return send(w, protocol::InternalError());
  }
  if (!append(ctx, index::Event{.Kind = "delete", .Path = *path, .Person = m->Person})) {
    return send(w, protocol::InternalError());
  }
  w.WriteHeader(204);
}

void api::openUpload(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  protocol::UploadStart req;
  if (!readJSON(w, r, &req)) return;
  auto path = cleanRel(req.Path);
  // A bundle travels only as a whole, and only a bundle's name can hold one.
  if (!path || protocol::InsideBundle(*path) || (req.Bundle && !protocol::IsQuilloPath(*path))) {
    return send(w, protocol::ShortError(protocol::kErrPath));
  }
  if (!syncPathAllowed(w, *path, *m)) return;
  if (!filesPath(*path)) return send(w, protocol::ShortError(protocol::kErrPath));
  if (req.Size < 0) return send(w, protocol::ShortError(protocol::kErrRequest));
  const Context& ctx = r.Ctx();
  sweepUploads(ctx);
  if (!admitUpload(w, ctx, *path, req.Size, req.BaseHash, m->Person)) return;
  auto id = newID(*env_);
  if (!id) return send(w, protocol::InternalError());
  std::string part = partPath(tmp_dir_, *id);
  {
    auto f = env_->CreateTemp(tmp_dir_, ".open-", "");
    if (!f) return send(w, protocol::InternalError());
    std::string temp = (*f)->Path();
    if (!(*f)->Chmod(0644) || !(*f)->Close() || !env_->Rename(temp, part)) {
      (void)env_->Remove(temp);
      return send(w, protocol::InternalError());
    }
  }
  index::Upload u{.ID = *id,
                  .Path = *path,
                  .BaseHash = req.BaseHash,
                  .SHA256 = req.SHA256,
                  .Size = req.Size,
                  .Received = 0,
                  .By = m->Person,
                  .Bundle = req.Bundle,
                  .Created = now()};
  if (!deps_.Store->BeginUpload(ctx, u)) {
    (void)env_->Remove(part);
    return send(w, protocol::InternalError());
  }
  writeJSON(w, 201, protocol::UploadCreated{*id});
}

bool api::admitUpload(http::ResponseWriter& w, const Context& ctx, const std::string& path,
                      int64_t size, const std::string& base_hash, const std::string& person) {
  // Uploads in progress will take their declared sizes in the temporary
  // folder and then in the tree: they count as used.
  auto used = deps_.Store->DiskUsage(ctx);
  auto reserved = used ? deps_.Store->UploadBytes(ctx) : Result<int64_t>(used.error());
  if (!reserved) {
    send(w, protocol::InternalError());
    return false;
  }
  if (!fits(size, addSizes(*used, *reserved), deps_.Config.DiskCeilingBytes)) {
    (void)append(ctx, index::Event{.Kind = "quota", .Path = path, .Person = person});
    send(w, protocol::ShortError(protocol::kErrQuota));
    return false;
  }
  auto base = liveBase(ctx, *deps_.Store, path, base_hash);
  if (!base) {
    send(w, protocol::InternalError());
    return false;
  }
  if (!base->good) {
    writeConflictBody(w, base->live, base->entry);
    return false;
  }
  auto clash = deps_.Store->LiveClash(ctx, path);
  if (clash) {
    writeClash(w, *clash);
    return false;
  }
  if (!Is(clash.error(), index::ErrNotFound)) {
    send(w, protocol::InternalError());
    return false;
  }
  return true;
}

api::Held::~Held() {
  if (owner == nullptr) return;
  std::scoped_lock lock(owner->uploads_mu_);
  owner->busy_.erase(u.ID);
}

std::optional<api::Held> api::ownUpload(http::ResponseWriter& w, http::Request& r,
                                        const index::Machine& m, UploadWork work) {
  std::string id = r.PathValue("id");
  if (!isID(id)) {
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  {
    std::scoped_lock lock(uploads_mu_);
    auto [at, fresh] = busy_.try_emplace(id, work);
    if (!fresh) {
      if (work == UploadWork::kChunk && at->second == UploadWork::kChunk) {
        send(w, protocol::ShortError(protocol::kErrOffset));
      } else {
        w.Header().Set("Retry-After", "2");
        send(w, protocol::ShortError(protocol::kErrBusy));
      }
      return std::nullopt;
    }
  }
  // From here on the hold is released on every way out. The record is read
  // under it, so it is the one every step of this request works with.
  Held held(this, index::Upload{.ID = id});
  auto u = deps_.Store->GetUpload(r.Ctx(), id);
  if (!u) {
    send(w,
         Is(u.error(), index::ErrNotFound) ? protocol::NotFoundError() : protocol::InternalError());
    return std::nullopt;
  }
  if (u->By != m.Person) {
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  if (!syncPathAllowed(w, u->Path, m)) return std::nullopt;
  held.u = std::move(*u);
  return held;
}

void api::sweepUploads(const Context& ctx) {
  const Time at = now();
  {
    std::scoped_lock lock(uploads_mu_);
    if (!swept_.IsZero() && at.Sub(swept_) < kSweepEvery) return;
    swept_ = at;
  }
  auto uploads = deps_.Store->ListUploads(ctx);
  if (!uploads) return;  // the next sweep tries again
  for (const auto& u : *uploads) {
    if (!untouched(*env_, tmp_dir_, u, at)) continue;
    {
      std::scoped_lock lock(uploads_mu_);
      if (!busy_.try_emplace(u.ID, UploadWork::kComplete).second) continue;
    }
    Held held(this, u);
    {
      std::scoped_lock lock(uploads_mu_);
      running_.erase(u.ID);
    }
    (void)dropUpload(ctx, *env_, *deps_.Store, tmp_dir_, u.ID);
  }
}

std::optional<protocol::Sha256> api::takeRunningHash(const std::string& id, int64_t offset) {
  std::scoped_lock lock(uploads_mu_);
  auto it = running_.find(id);
  if (it == running_.end()) {
    if (offset == 0) return protocol::Sha256();
    return std::nullopt;
  }
  auto node = running_.extract(it);
  if (node.mapped().offset != offset) return std::nullopt;
  return std::move(node.mapped().sum);
}

void api::chunk(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  auto held = ownUpload(w, r, *m, UploadWork::kChunk);
  if (!held) return;
  const index::Upload* u = &held->u;
  auto offset = parseInt64(r.Header().Get("X-Kelbrin-Offset"));
  if (!offset || *offset != u->Received || *offset < 0) {
    return send(w, protocol::ShortError(protocol::kErrOffset));
  }
  const int64_t o = *offset;
  const std::string part = partPath(tmp_dir_, u->ID);
  auto truncateBack = [&] { (void)env_->Truncate(part, o); };
  // The part file holds exactly the accepted bytes; cutting it to the
  // offset first also drops whatever a crashed earlier chunk left.
  if (!env_->Truncate(part, o)) return send(w, protocol::InternalError());
  auto file = env_->OpenAppend(part, 0644);
  if (!file) return send(w, protocol::InternalError());
  const int64_t rest = u->Size - o;
  int64_t n = 0;
  // Bytes that continue those already hashed are hashed as they arrive.
  std::optional<protocol::Sha256> sum = takeRunningHash(u->ID, o);
  std::string buf(kCopyBuffer, '\0');
  while (n <= rest) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), rest + 1 - n));
    auto got = r.Body().Read(std::span<char>(buf.data(), want));
    if (!got || (*got > 0 && !(*file)->Append(std::string_view(buf.data(), *got)))) {
      (void)(*file)->Close();
      truncateBack();
      return send(w, protocol::InternalError());
    }
    if (*got == 0) break;
    if (sum) sum->Update(std::string_view(buf.data(), *got));
    n += static_cast<int64_t>(*got);
  }
  if (n == 0 || n > rest) {
    (void)(*file)->Close();
    truncateBack();
    return send(w, protocol::ShortError(protocol::kErrOffset));
  }
  // The system writes each chunk out while the next arrives, so the flush
  // at completion finds little left to write.
  (*file)->StartWriteback();
  if (!(*file)->Close()) {
    truncateBack();
    return send(w, protocol::InternalError());
  }
  auto adv = deps_.Store->AdvanceUpload(r.Ctx(), u->ID, o + n);
  if (!adv) {
    truncateBack();
    if (Is(adv.error(), index::ErrOffset)) {
      return send(w, protocol::ShortError(protocol::kErrOffset));
    }
    return send(w, protocol::InternalError());
  }
  if (sum) {
    std::scoped_lock lock(uploads_mu_);
    running_[u->ID] = RunningHash{o + n, std::move(*sum)};
  }
  w.WriteHeader(204);
}

void api::discard(const Context& ctx, const index::Upload& u) {
  {
    std::scoped_lock lock(uploads_mu_);
    running_.erase(u.ID);
  }
  (void)dropUpload(ctx, *env_, *deps_.Store, tmp_dir_, u.ID);
}

void api::uploadError(http::ResponseWriter& w, const Context& ctx, const index::Upload& u,
                      const Error& err) {
  if (Is(err, index::ErrConflict)) return writeConflict(w, ctx, u.Path);
  if (Is(err, ErrQuota) || Is(err, fileops::ErrQuota)) {
    (void)append(ctx, index::Event{.Kind = "quota", .Path = u.Path, .Person = u.By});
    return send(w, protocol::ShortError(protocol::kErrQuota));
  }
  if (Is(err, fileops::ErrHash)) return send(w, protocol::ShortError(protocol::kErrHash));
  send(w, protocol::InternalError());
}

void api::completeUpload(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  auto held = ownUpload(w, r, *m, UploadWork::kComplete);
  if (!held) return;
  const index::Upload* u = &held->u;
  if (u->Received != u->Size) return send(w, protocol::ShortError(protocol::kErrOffset));
  const Context& ctx = r.Ctx();
  const std::string part = partPath(tmp_dir_, u->ID);
  std::string content = part;
  int64_t size = u->Size;
  // Verification happens before the tree lock is taken.
  if (u->Bundle) {
    (void)takeRunningHash(u->ID, u->Size);  // the archive's: its members are checked
    content = unpackPath(tmp_dir_, u->ID);
    // The members may take what the ceiling leaves once the tree and the
    // other uploads in progress are counted; the archive itself is counted
    // among the uploads.
    std::scoped_lock unpacking(unpack_);
    auto used = deps_.Store->DiskUsage(ctx);
    auto reserved = deps_.Store->UploadBytes(ctx);
    if (!used || !reserved) {
      discard(ctx, *u);
      return send(w, protocol::InternalError());
    }
    const int64_t others = std::max<int64_t>(*reserved - u->Size, 0);
    const int64_t left = deps_.Config.DiskCeilingBytes - addSizes(*used, others);
    auto total = fileops::UnpackUpload(*env_, part, content, u->SHA256, left > 0 ? left : 1);
    if (!total) {
      discard(ctx, *u);
      return uploadError(w, ctx, *u, total.error());
    }
    size = *total;
  } else if (auto sum = takeRunningHash(u->ID, u->Size)) {
    // Every byte was hashed as it arrived, in order: nothing is read again.
    if (sum->Finish() != u->SHA256) {
      discard(ctx, *u);
      return send(w, protocol::ShortError(protocol::kErrHash));
    }
  } else {
    auto f = env_->OpenRead(part);
    if (!f) {
      discard(ctx, *u);
      return send(w, protocol::InternalError());
    }
    auto h = protocol::HashReader(**f);
    if (!h) {
      discard(ctx, *u);
      return send(w, protocol::InternalError());
    }
    if (h->hash != u->SHA256 || h->size != u->Size) {
      discard(ctx, *u);
      return send(w, protocol::ShortError(protocol::kErrHash));
    }
  }
  // The bytes are installed only once they are durable. They are flushed
  // once, here, rather than chunk by chunk, so that the system writes a
  // large upload out while the rest of it arrives.
  if (!u->Bundle && !flushFile(*env_, part)) {
    discard(ctx, *u);
    return send(w, protocol::InternalError());
  }
  finishUpload(w, ctx, *u, content, size, true, true);
}

void api::finishUpload(http::ResponseWriter& w, const Context& ctx, const index::Upload& u,
                       const std::string& content, int64_t size, bool recorded, bool flushed) {
  installJob job{
      .u = &u, .content = content, .size = size, .recorded = recorded, .flushed = flushed};
  install(job);
  if (job.err) {
    discard(ctx, u);
    if (Is(*job.err, ErrBase)) return writeConflictBody(w, job.live, job.current);
    if (Is(*job.err, ErrClash)) return writeClash(w, job.current);
    return uploadError(w, ctx, u, *job.err);
  }
  if (u.Bundle) (void)env_->Remove(partPath(tmp_dir_, u.ID));
  if (!append(ctx, index::Event{.Kind = "upload", .Path = u.Path, .Person = u.By})) {
    return send(w, protocol::InternalError());
  }
  writeJSON(w, 200, job.entry);
}

void api::uploadWhole(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  auto path = cleanRel(r.QueryValue("path"));
  if (!path || protocol::InsideBundle(*path)) {
    return send(w, protocol::ShortError(protocol::kErrPath));
  }
  if (!syncPathAllowed(w, *path, *m)) return;
  if (!filesPath(*path)) return send(w, protocol::ShortError(protocol::kErrPath));
  const int64_t size = r.ContentLength();
  const std::string hash = r.Header().Get("X-Kelbrin-SHA256");
  const std::string base = r.Header().Get("X-Kelbrin-Base");
  if (size < 0 || size > kMaxWholeUpload || hash.empty()) {
    return send(w, protocol::ShortError(protocol::kErrRequest));
  }
  const Context& ctx = r.Ctx();
  // The content is received into a file first, hashed on the way; the
  // installation flushes it together with the others of its group.
  auto f = env_->CreateTemp(tmp_dir_, ".open-", "");
  if (!f) return send(w, protocol::InternalError());
  const std::string temp = (*f)->Path();
  struct Drop {
    platform::Env& env;
    const std::string& temp;
    ~Drop() { (void)env.Remove(temp); }  // gone already once renamed
  } drop{*env_, temp};
  protocol::Sha256 sum;
  int64_t n = 0;
  std::string buf(static_cast<size_t>(std::min<int64_t>(kCopyBuffer, size + 1)), '\0');
  for (;;) {
    auto got = r.Body().Read(std::span<char>(buf.data(), buf.size()));
    if (!got) return send(w, protocol::InternalError());
    if (*got == 0) break;
    n += static_cast<int64_t>(*got);
    if (n > size) return send(w, protocol::ShortError(protocol::kErrRequest));
    sum.Update(std::string_view(buf.data(), *got));
    if (!(*f)->Append(std::string_view(buf.data(), *got))) {
      return send(w, protocol::InternalError());
    }
  }
  if (!(*f)->Chmod(0644) || !(*f)->Close()) return send(w, protocol::InternalError());
  if (n != size) return send(w, protocol::ShortError(protocol::kErrRequest));
  if (sum.Finish() != hash) return send(w, protocol::ShortError(protocol::kErrHash));
  // From here it is an upload whose bytes all arrived; the installation
  // checks it against the ceiling, its base and the other paths under the
  // tree lock, and records it before anything moves, so that a restart can
  // settle an installation that a stop cut short.
  auto id = newID(*env_);
  if (!id) return send(w, protocol::InternalError());
  {
    std::scoped_lock lock(uploads_mu_);
    busy_.emplace(*id, UploadWork::kComplete);
  }
  Held held(this, index::Upload{.ID = *id,
                                .Path = *path,
                                .BaseHash = base,
                                .SHA256 = hash,
                                .Size = size,
                                .Received = size,
                                .By = m->Person,
                                .Bundle = false,
                                .Created = now()});
  const std::string part = partPath(tmp_dir_, *id);
  if (!env_->Rename(temp, part)) return send(w, protocol::InternalError());
  finishUpload(w, ctx, held.u, part, size, false, false);
}

// Jobs whose paths meet (the same path in another spelling, or one inside
// the other) are never in one group: the checks of the later one must see
// the earlier one committed.
static bool pathsMeet(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

void api::install(installJob& job) {
  job.fold = protocol::FoldPath(job.u->Path);
  std::unique_lock lock(group_mu_);
  queued_.push_back(&job);
  while (!job.done) {
    if (installing_) {
      group_cv_.wait(lock);
      continue;
    }
    installing_ = true;
    std::vector<installJob*> group;
    std::erase_if(queued_, [&](installJob* j) {
      for (const installJob* in : group) {
        if (pathsMeet(in->fold, j->fold)) return false;
      }
      group.push_back(j);
      return true;
    });
    lock.unlock();
    installGroup(group);
    lock.lock();
    for (installJob* j : group) j->done = true;
    installing_ = false;
    group_cv_.notify_all();
  }
}

void api::installGroup(const std::vector<installJob*>& group) {
  // The group's work is not cut short by the request that happens to do it.
  const Context ctx = Context::Background();
  // Each marker tells a restart after a crash that its upload's moves may
  // have begun (see RepairInterrupted). They are flushed together, before
  // the lock is taken, and with them the content that still waits for its
  // flush: one flush of the file system for the group instead of one per
  // file.
  std::vector<installJob*> marked;
  for (installJob* j : group) {
    auto file = env_->CreateExclusive(installMarker(tmp_dir_, j->u->ID), 0600);
    if (!file && !Is(file.error(), platform::ErrExist)) {
      j->err = file.error();
      continue;
    }
    if (file) {
      if (auto closed = (*file)->Close(); !closed) {
        j->err = closed.error();
        continue;
      }
    }
    marked.push_back(j);
  }
  // The markers go while the lock is still held: once it is released,
  // another upload may commit these paths, and a repair led by a marker
  // would then remove that upload's content.
  struct Unmark {
    api& self;
    const std::vector<installJob*>& jobs;
    ~Unmark() {
      for (const installJob* j : jobs)
        (void)self.env_->Remove(installMarker(self.tmp_dir_, j->u->ID));
    }
  };
  auto failAll = [](const std::vector<installJob*>& jobs, const Error& err) {
    for (installJob* j : jobs) j->err = err;
  };
  if (marked.empty()) return;
  const bool unflushed =
      std::any_of(marked.begin(), marked.end(), [](const installJob* j) { return !j->flushed; });
  if (auto synced = unflushed ? env_->SyncFileSystem(tmp_dir_) : env_->SyncDir(tmp_dir_); !synced) {
    Unmark unmark{*this, marked};
    return failAll(marked, synced.error());
  }
  std::scoped_lock lock(complete_, treeLock());
  Unmark unmark{*this, marked};
  auto used = deps_.Store->DiskUsage(ctx);
  if (!used) return failAll(marked, used.error());
  // Each job admitted counts against the ceiling for those after it.
  std::vector<installJob*> admitted;
  for (installJob* j : marked) {
    if (auto ok = admitJob(ctx, *j, *used); !ok) {
      j->err = ok.error();
      continue;
    }
    *used = addSizes(*used, j->size);
    admitted.push_back(j);
  }
  std::vector<index::Upload> fresh;
  for (const installJob* j : admitted) {
    if (!j->recorded) fresh.push_back(*j->u);
  }
  if (!fresh.empty()) {
    if (auto recorded = deps_.Store->BeginUploads(ctx, fresh); !recorded) {
      return failAll(admitted, recorded.error());
    }
  }
  std::vector<installJob*> moved;
  std::vector<index::UploadCommit> commits;
  for (installJob* j : admitted) {
    if (auto in = moveIn(*j); !in) {
      j->err = in.error();
      continue;
    }
    moved.push_back(j);
    commits.push_back(index::UploadCommit{.upload = j->u, .size = j->size});
  }
  if (moved.empty()) return;
  auto entries = deps_.Store->CommitUploads(ctx, commits);
  if (!entries) {
    for (installJob* j : moved) moveBack(*j);
    return failAll(moved, entries.error());
  }
  for (size_t i = 0; i < moved.size(); ++i) {
    installJob& j = *moved[i];
    j.entry = std::move((*entries)[i]);
    if (j.moved_aside) (void)env_->RemoveAll(tmp_dir_ + "/aside-" + j.u->ID);
  }
}

Result<void> api::admitJob(const Context& ctx, installJob& job, int64_t used) {
  const index::Upload& u = *job.u;
  const int64_t ceiling = deps_.Config.DiskCeilingBytes;
  if (!fits(u.Size, used, ceiling) || !fits(job.size, used, ceiling)) return Error(ErrQuota);
  ASSIGN_OR_RETURN(BaseCheck base, liveBase(ctx, *deps_.Store, u.Path, u.BaseHash));
  if (!base.good) {
    job.live = base.live;
    job.current = std::move(base.entry);
    return Error(ErrBase);
  }
  // Checked again under the lock: another path may have become live since
  // the upload was opened.
  auto clash = deps_.Store->LiveClash(ctx, u.Path);
  if (clash) {
    job.current = std::move(*clash);
    return Error(ErrClash);
  }
  if (!Is(clash.error(), index::ErrNotFound)) return clash.error();
  return noLinkAbove(*env_, files_dir_, u.Path);
}

Result<void> api::moveIn(installJob& job) {
  ASSIGN_OR_RETURN(std::string target, filesPath(job.u->Path));
  RETURN_IF_ERROR(env_->MkdirAll(parentOf(target), 0755));
  const std::string aside = tmp_dir_ + "/aside-" + job.u->ID;
  auto existing = env_->Lstat(target);
  if (!existing && !Is(existing.error(), platform::ErrNotExist)) return existing.error();
  if (existing) {
    auto moved = env_->RemoveAll(aside);
    if (moved) moved = env_->Rename(target, aside);
    if (!moved) return moved.error();
    job.moved_aside = true;
  }
  if (auto moved = env_->Rename(job.content, target); !moved) {
    if (job.moved_aside) (void)env_->Rename(aside, target);
    return moved.error();
  }
  return Ok();
}

void api::moveBack(installJob& job) {
  auto target = filesPath(job.u->Path);
  if (!target) return;
  (void)env_->Rename(*target, job.content);
  if (job.moved_aside) (void)env_->Rename(tmp_dir_ + "/aside-" + job.u->ID, *target);
}

// Removes what no upload can use any more: uploads untouched for
// kUploadLifetime, staging folders of unpacks that a stop cut short (a
// completion asked again unpacks afresh), temporary files of uploads being
// opened (and of install markers, as earlier versions wrote them), files
// being received through receiving links, and part files without a record;
// and backups that were staged but never moved out.
static Result<void> sweepLeftovers(const Context& ctx, const Deps& deps, platform::Env& env,
                                   const std::string& tmp) {
  const Time now = deps.Now != nullptr ? deps.Now->Now() : kelbrin::Now();
  ASSIGN_OR_RETURN(auto uploads, deps.Store->ListUploads(ctx));
  std::set<std::string> open;
  for (const auto& u : uploads) {
    if (untouched(env, tmp, u, now)) {
      RETURN_IF_ERROR(dropUpload(ctx, env, *deps.Store, tmp, u.ID));
    } else {
      open.insert(u.ID);
    }
  }
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(tmp));
  ASSIGN_OR_RETURN(auto items, dir->List());
  for (const auto& item : items) {
    std::string_view name = item.name;
    const std::string at = tmp + "/" + item.name;
    if (name.starts_with("unpack-") || name.starts_with("backup-")) {
      RETURN_IF_ERROR(env.RemoveAll(at));
    } else if (name.starts_with(".open-") || name.starts_with(".install-") ||
               name.starts_with("receive-")) {
      RETURN_IF_ERROR(env.Remove(at));
    } else if (name.ends_with(".part") && isID(name.substr(0, name.size() - 5)) &&
               !open.contains(std::string(name.substr(0, name.size() - 5)))) {
      RETURN_IF_ERROR(env.Remove(at));
    }
  }
  return Ok();
}

Result<void> RepairInterrupted(const Context& ctx, const Deps& deps) {
  platform::Env& env = deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
  const std::string tmp = deps.Config.Data + "/tmp";
  const std::string files = deps.Config.Data + "/files";
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(tmp));
  ASSIGN_OR_RETURN(auto items, dir->List());
  for (const auto& item : items) {
    std::string_view name = item.name;
    if (!name.starts_with(kMarkerPrefix) || !isID(name.substr(kMarkerPrefix.size()))) continue;
    const std::string id(name.substr(kMarkerPrefix.size()));
    const std::string marker = installMarker(tmp, id);
    const std::string aside = tmp + "/aside-" + id;
    auto upload = deps.Store->GetUpload(ctx, id);
    if (!upload && !Is(upload.error(), index::ErrNotFound)) return upload.error();
    // The record is deleted only after the commit. With it, the index
    // holding the upload's content means the commit happened (when the
    // content did not change at all, either answer is right).
    bool committed = !upload;
    if (upload) {
      auto entry = deps.Store->Lookup(ctx, upload->Path);
      if (!entry && !Is(entry.error(), index::ErrNotFound)) return entry.error();
      committed = entry && !entry->Deleted && entry->SHA256 == upload->SHA256;
    }
    if (committed) {
      RETURN_IF_ERROR(env.RemoveAll(aside));
    } else {
      ASSIGN_OR_RETURN(std::string target, within(files, upload->Path));
      RETURN_IF_ERROR(noLinkAbove(env, files, upload->Path));
      // The moves leave their own trace: previous content moved aside, and
      // the upload's content gone from the temporary folder once it was
      // moved to the target. Without either, the target was not touched.
      const bool has_aside = static_cast<bool>(env.Lstat(aside));
      const std::string content = upload->Bundle ? tmp + "/unpack-" + id : tmp + "/" + id + ".part";
      auto left = env.Lstat(content);
      if (!left && !Is(left.error(), platform::ErrNotExist)) return left.error();
      if (has_aside || !left) RETURN_IF_ERROR(env.RemoveAll(target));
      if (has_aside) RETURN_IF_ERROR(env.Rename(aside, target));
    }
    if (upload) {
      // The content was installed or thrown away: the upload cannot go on.
      (void)env.Remove(tmp + "/" + id + ".part");
      RETURN_IF_ERROR(env.RemoveAll(tmp + "/unpack-" + id));
      RETURN_IF_ERROR(deps.Store->DeleteUpload(ctx, id));
    }
    RETURN_IF_ERROR(env.Remove(marker));
  }
  RETURN_IF_ERROR(repairTreeChanges(ctx, deps));
  return sweepLeftovers(ctx, deps, env, tmp);
}

void api::logo(http::ResponseWriter& w, http::Request& r) {
  (void)r;
  ServeLogo(w, *env_, deps_.Config.Data);
}

void ServeLogo(http::ResponseWriter& w, platform::Env& env, const std::string& data_dir) {
  w.Header().Set("Cache-Control", "no-store");
  if (auto png = identity::Logo(env, data_dir); png) {
    w.Header().Set("Content-Type", "image/png");
    w.WriteHeader(200);
    (void)w.Write(*png);
    return;
  }
  std::string_view svg = identity::BuiltinLogo();
  if (svg.empty()) return http::PlainError(w, 500, "Logo not found");
  w.Header().Set("Content-Type", "image/svg+xml");
  w.WriteHeader(200);
  (void)w.Write(svg);
}

}  // namespace kelbrin::server
