#include "server/backup.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>

#include "base/json.h"
#include "base/netaddr.h"
#include "fileops/bundle.h"
#include "fileops/safe_path.h"
#include "http/client.h"
#include "index/store.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/answers.h"
#include "server/api.h"
#include "server/copies.h"

namespace kelbrin::server {
namespace {

constexpr char kStagePrefix[] = "backup-";
constexpr char kRestorePrefix[] = "restore-";
constexpr char kReplacedPrefix[] = "replaced-";

// Items of the data directory that a backup takes in its own way, or
// never: the database with its log, the event log, the tree, the
// temporary folder and the share links' published versions, which are
// built again after a start; and the file system's own folder where the
// data directory is a mount point.
constexpr std::string_view kOwnItems[] = {
    "index.db", "index.db-wal", "index.db-shm", "index.db-journal", "events.log",
    "files",    "tmp",          "publications", "lost+found"};
// Items of the data directory that a restore leaves where they are.
constexpr std::string_view kKeptItems[] = {"tmp", "lost+found"};
// Items of a backup that a restore takes in its own way.
constexpr std::string_view kBackupItems[] = {"index.db", "events.log", "files", kBackupInfoFile};

bool listed(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Puts the items of folder from into the existing folder to, passing over
// the names in skip: folders are made anew, files linked (with link) or
// copied, anything else is passed over.
Result<void> putItems(platform::Env& env, const std::string& from, const std::string& to, bool link,
                      std::span<const std::string_view> skip = {}) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(from));
  ASSIGN_OR_RETURN(auto items, dir->List());
  dir.reset();
  for (const auto& item : items) {
    if (listed(item.name, skip)) continue;
    const std::string source = platform::PathJoin({from, item.name});
    const std::string target = platform::PathJoin({to, item.name});
    const uint32_t mode = item.mode & 0777;
    if (item.type == platform::FileType::kDirectory) {
      RETURN_IF_ERROR(env.MkdirAll(target, mode));
      RETURN_IF_ERROR(putItems(env, source, target, link));
    } else if (item.type == platform::FileType::kRegular) {
      RETURN_IF_ERROR(link ? linkOrCopy(env, source, target, mode, Flush::kYes)
                           : copyFile(env, source, target, mode, Flush::kYes));
    }
  }
  return Ok();
}

// The shared tree as a backup holds it, staged in passes beside the room:
// a first pass while the room goes on does the bulk of the work, a last one
// with the tree held brings it in line with the index of that moment.
// Every staged file is a hard link to a file of the tree (a copy where the
// file system has none), remembered with the tree file it was made from.
// As the tree's files are replaced, never written into, a staged file made
// from the file that is still in the tree holds its content.
class stagedTree {
 public:
  stagedTree(platform::Env& env, std::string files, std::string root)
      : env_(env), files_(std::move(files)), root_(std::move(root)) {}

  // Brings the staged tree in line with the live entries of entries:
  // stages each file not yet staged from the tree's current file, and
  // removes the staged files no entry names. With strict, an entry whose
  // content is missing from the tree or not of its kind fails the pass;
  // without, it is left for a later pass.
  Result<void> pass(const Context& ctx, const std::vector<protocol::FileEntry>& entries,
                    bool strict) {
    std::map<std::string, fileID> want;
    for (const auto& e : entries) {
      if (e.Deleted) continue;
      if (auto err = ctx.Err()) return *err;
      auto found = collect(e, &want);
      if (!found && strict) return Wrapf(found.error(), "backup: {}", e.Path);
    }
    for (auto it = staged_.begin(); it != staged_.end();) {
      if (want.contains(it->first)) {
        ++it;
        continue;
      }
      RETURN_IF_ERROR(drop(it->first));
      it = staged_.erase(it);
    }
    for (const auto& [key, id] : want) {
      if (auto err = ctx.Err()) return *err;
      auto staged = stage(key, id);
      if (!staged && strict) return Wrapf(staged.error(), "backup: {}", key);
    }
    return Ok();
  }

  // Removes the folders that removals left empty.
  void prune() {
    // Deeper folders sort after the folders holding them.
    for (auto it = emptied_.rbegin(); it != emptied_.rend(); ++it) (void)env_.Remove(*it);
  }

 private:
  // A file of the tree as a look saw it.
  struct fileID {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changed_ns = 0;
    uint32_t mode = 0;
  };
  static fileID idOf(const platform::FileInfo& info) {
    return fileID{info.device, info.inode, info.changed_ns, info.mode & 0777};
  }
  // What a staged file was made from.
  struct source {
    fileID from;
    bool linked = false;  // the same file, not a copy
  };

  // Adds the files of the live entry e, as the tree holds them now, by
  // their paths below the tree.
  Result<void> collect(const protocol::FileEntry& e, std::map<std::string, fileID>* want) {
    ASSIGN_OR_RETURN(fileops::SafeItem item, fileops::SafePath(env_, files_, e.Path));
    if (!e.Bundle) {
      if (item.info.type != platform::FileType::kRegular) {
        return Error::New("not a regular file in the tree");
      }
      (*want)[e.Path] = idOf(item.info);
      return Ok();
    }
    if (item.info.type != platform::FileType::kDirectory) {
      return Error::New("bundle is not a folder in the tree");
    }
    ASSIGN_OR_RETURN(auto members, fileops::BundleFiles(env_, item.path));
    for (const auto& m : members) {
      ASSIGN_OR_RETURN(auto info, env_.Lstat(platform::PathJoin({item.path, m.Path})));
      (*want)[e.Path + "/" + m.Path] = idOf(info);
    }
    return Ok();
  }

  // Stages the tree's file at key, seen as id, unless it is staged from
  // that file already.
  Result<void> stage(const std::string& key, const fileID& id) {
    if (auto it = staged_.find(key); it != staged_.end()) {
      const fileID& from = it->second.from;
      if (from.device == id.device && from.inode == id.inode &&
          (it->second.linked || from.changed_ns == id.changed_ns)) {
        return Ok();
      }
      RETURN_IF_ERROR(drop(key));
      staged_.erase(it);
    }
    const std::string to = platform::PathJoin({root_, key});
    if (const std::string parent = platform::PathDir(to); !made_.contains(parent)) {
      RETURN_IF_ERROR(env_.MkdirAll(parent, 0755));
      made_.insert(parent);
    }
    auto placed = place(key, id, to);
    if (!placed && Is(placed.error(), platform::ErrExist)) {
      // A folder whose staged files were removed stands where this file
      // goes (no entry can lie below a file's path).
      RETURN_IF_ERROR(env_.RemoveAll(to));
      made_.clear();
      placed = place(key, id, to);
    }
    if (!placed) return placed.error();
    staged_[key] = *placed;
    return Ok();
  }

  // Links or copies the tree's file at key, seen as id, to to.
  Result<source> place(const std::string& key, const fileID& id, const std::string& to) {
    const std::string from = platform::PathJoin({files_, key});
    if (env_.Link(from, to)) {
      // The file linked is the one the tree holds now, whatever the look
      // before saw.
      ASSIGN_OR_RETURN(auto info, env_.Lstat(to));
      return source{idOf(info), true};
    }
    RETURN_IF_ERROR(copyFile(env_, from, to, id.mode, Flush::kYes));
    return source{id, false};
  }

  // Removes the staged file at key.
  Result<void> drop(const std::string& key) {
    const std::string at = platform::PathJoin({root_, key});
    auto removed = env_.Remove(at);
    if (!removed && !Is(removed.error(), platform::ErrNotExist)) return removed;
    for (std::string dir = platform::PathDir(at); dir.size() > root_.size();
         dir = platform::PathDir(dir)) {
      emptied_.insert(dir);
    }
    return Ok();
  }

  platform::Env& env_;
  const std::string files_;
  const std::string root_;
  std::map<std::string, source> staged_;  // by path below root_
  std::set<std::string> made_;            // folders known to exist
  std::set<std::string> emptied_;         // folders that removals may have emptied
};

// The names in folder.
Result<std::vector<std::string>> names(platform::Env& env, const std::string& folder) {
  ASSIGN_OR_RETURN(auto dir, env.OpenDirectory(folder));
  ASSIGN_OR_RETURN(auto items, dir->List());
  std::vector<std::string> out;
  for (auto& item : items) out.push_back(std::move(item.name));
  return out;
}

// Removes a folder made for work when it is not handed on.
struct Unfinished {
  platform::Env& env;
  std::string path;
  bool done = false;
  ~Unfinished() {
    if (!done) (void)env.RemoveAll(path);
  }
};

// path absolute, with every link along the part of it that exists
// resolved.
Result<std::string> resolved(platform::Env& env, const std::string& path) {
  ASSIGN_OR_RETURN(std::string at, platform::PathAbs(path));
  std::string rest;
  for (;;) {
    auto real = env.RealPath(at);
    if (real) return platform::PathJoin({*real, rest});
    if (!Is(real.error(), platform::ErrNotExist) || at == "/") return real.error();
    rest = platform::PathJoin({at.substr(at.rfind('/') + 1), rest});
    at = platform::PathDir(at);
  }
}

// Fails when path is the data directory, lies inside it or holds it: the
// items of both are moved and copied as a whole, and would take the other
// along.
Result<void> outsideData(platform::Env& env, const std::string& data, const std::string& path) {
  ASSIGN_OR_RETURN(std::string d, resolved(env, data));
  ASSIGN_OR_RETURN(std::string p, resolved(env, path));
  if (p == d || p.starts_with(d + "/")) {
    return Errorf("{} lies inside the data directory {}", path, data);
  }
  if (d.starts_with(p == "/" ? p : p + "/")) {
    return Errorf("the data directory {} lies inside {}", data, path);
  }
  return Ok();
}

// The server's address for a program on its machine.
std::string localURL(const config::Server& cfg, std::string_view path) {
  return "http://" + cfg.Listen + std::string(path);
}

// True when a and b are the same text, compared in a time that tells
// nothing about where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  const index::Digest da = index::HashSecret(a), db = index::HashSecret(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

Result<std::string> EncodeBackupInfo(const BackupInfo& info) {
  json::Value j;
  if (!info.Folder.empty()) j["folder"] = info.Folder;
  j["generation"] = info.Generation;
  j["epoch"] = info.Epoch;
  j["files"] = info.Files;
  j["bytes"] = info.Bytes;
  j["held_ms"] = info.HeldMillis;
  ASSIGN_OR_RETURN(j["taken"], json::TimeValue(info.Taken));
  return json::Dump(j);
}

Result<BackupInfo> DecodeBackupInfo(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseWhole(text));
  BackupInfo info;
  json::ObjectReader r;
  r.String("folder", &info.Folder)
      .Int64("generation", &info.Generation)
      .String("epoch", &info.Epoch)
      .Int64("files", &info.Files)
      .Int64("bytes", &info.Bytes)
      .Int64("held_ms", &info.HeldMillis)
      .Time("taken", &info.Taken);
  RETURN_IF_ERROR(r.Read(v, "BackupInfo"));
  return info;
}

Result<std::string> EncodeJSON(const BackupRequest& req) {
  json::Value j;
  j["password"] = req.Password;
  return json::Dump(j);
}

Result<void> DecodeJSON(std::string_view text, BackupRequest* out) {
  ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(text));
  json::ObjectReader r;
  r.String("password", &out->Password);
  return r.Read(v, "BackupRequest");
}

Result<std::string> AdminPassword(platform::Env& env, const std::string& file) {
  ASSIGN_OR_RETURN(std::string text, env.ReadFile(file));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.pop_back();
  }
  return text;
}

Result<BackupInfo> TakeBackup(const Context& ctx, const Deps& deps) {
  platform::Env& env = deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
  auto* store = deps.Store->As<index::BackupStore>();
  if (store == nullptr) return Error::New("backup: the store cannot be copied");
  const std::string& data = deps.Config.Data;
  const std::string files = data + "/files";
  ASSIGN_OR_RETURN(std::string stage, env.MakeTempDir(data + "/tmp", kStagePrefix));
  Unfinished unfinished{env, stage};
  BackupInfo info;
  info.Folder = stage.substr(stage.rfind('/') + 1);
  RETURN_IF_ERROR(env.MkdirAll(stage + "/files", 0755));
  stagedTree tree(env, files, stage + "/files");
  {
    // The bulk of the tree is linked while the room goes on.
    ASSIGN_OR_RETURN(auto entries, deps.Store->ListSince(ctx, 0));
    RETURN_IF_ERROR(tree.pass(ctx, entries, false));
  }
  {
    // Nothing is installed into the tree or removed from it while the
    // index is copied and the staged tree brought in line with it, so the
    // backup never describes content it lacks. That costs a look at each
    // file, and a link for each that changed since the first pass.
    const auto start = std::chrono::steady_clock::now();
    std::scoped_lock lock(treeLock());
    ASSIGN_OR_RETURN(info.Generation, store->CopyDatabase(ctx, stage + "/index.db"));
    ASSIGN_OR_RETURN(auto entries, deps.Store->ListSince(ctx, 0));
    RETURN_IF_ERROR(tree.pass(ctx, entries, true));
    for (const auto& e : entries) {
      if (e.Deleted) continue;
      ++info.Files;
      info.Bytes += e.Size;
    }
    info.HeldMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  }
  tree.prune();
  ASSIGN_OR_RETURN(info.Epoch, store->Epoch(ctx));
  RETURN_IF_ERROR(store->CopyEventLog(ctx, stage + "/events.log"));
  RETURN_IF_ERROR(putItems(env, data, stage, false, kOwnItems));
  info.Taken = deps.Now != nullptr ? deps.Now->Now() : kelbrin::Now();
  unfinished.done = true;
  return info;
}

Result<void> PlaceBackup(platform::Env& env, const std::string& staged, const std::string& out,
                         const BackupInfo& info) {
  RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(out), 0700));
  auto moved = env.RenameNoReplace(staged, out);
  if (!moved) {
    if (Is(moved.error(), platform::ErrExist)) return Errorf("backup: {} already exists", out);
    // Another file system: the staged links are copied there.
    if (auto there = env.Lstat(out); there) return Errorf("backup: {} already exists", out);
    RETURN_IF_ERROR(env.MkdirAll(out, 0700));
    Unfinished unfinished{env, out};
    RETURN_IF_ERROR(putItems(env, staged, out, false));
    unfinished.done = true;
    RETURN_IF_ERROR(env.RemoveAll(staged));
  }
  BackupInfo kept = info;
  kept.Folder.clear();
  ASSIGN_OR_RETURN(std::string text, EncodeBackupInfo(kept));
  return platform::ReplaceFile(env, platform::PathJoin({out, kBackupInfoFile}), text + "\n", 0600,
                               ".backup-");
}

Result<BackupInfo> Restore(const Context& ctx, platform::Env& env, const config::Server& cfg,
                           const std::string& from) {
  auto text = env.ReadFile(platform::PathJoin({from, kBackupInfoFile}));
  if (!text) {
    return Errorf("restore: {} holds no complete backup: {}", from, text.error().message());
  }
  auto info = DecodeBackupInfo(*text);
  if (!info) return Wrapf(info.error(), "restore: {}", kBackupInfoFile);
  const std::string& data = cfg.Data;
  const std::string tmp = data + "/tmp";
  RETURN_IF_ERROR(env.MkdirAll(data, 0750));
  RETURN_IF_ERROR(env.MkdirAll(tmp, 0755));

  // The restored room is put together beside the data: the database and
  // the event log are copied (both are written in place), the tree linked.
  ASSIGN_OR_RETURN(std::string stage, env.MakeTempDir(tmp, kRestorePrefix));
  Unfinished unfinished{env, stage};
  RETURN_IF_ERROR(copyFile(env, platform::PathJoin({from, "index.db"}), stage + "/index.db", 0600,
                           Flush::kYes));
  if (auto log = env.Lstat(platform::PathJoin({from, "events.log"})); log) {
    RETURN_IF_ERROR(copyFile(env, platform::PathJoin({from, "events.log"}), stage + "/events.log",
                             0644, Flush::kYes));
  }
  RETURN_IF_ERROR(env.MkdirAll(stage + "/files", 0755));
  RETURN_IF_ERROR(putItems(env, platform::PathJoin({from, "files"}), stage + "/files", true));
  RETURN_IF_ERROR(putItems(env, from, stage, false, kBackupItems));
  {
    ASSIGN_OR_RETURN(auto store, index::Open(stage, index::OpenOptions{.env = &env}));
    auto renewed = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(info->Epoch, store->As<index::BackupStore>()->NewEpoch(ctx));
      ASSIGN_OR_RETURN(std::string taken, FormatRFC3339Nano(info->Taken.UTC()));
      return store->AppendEvent(
          ctx, index::Event{.Time = kelbrin::Now(),
                            .Kind = "restore",
                            .Message = fmt::format(
                                "Lagt tilbage fra sikkerhedskopi af generation {} taget {}",
                                info->Generation, taken)});
    }();
    auto closed = store->Close();
    RETURN_IF_ERROR(renewed);
    RETURN_IF_ERROR(closed);
  }
  RETURN_IF_ERROR(env.RemoveAll(stage + "/tmp"));

  // What the data held goes aside, the restored room comes in; both moves
  // stay on one file system. Run again after an interruption, the restore
  // puts its room together afresh and moves whatever is there aside.
  ASSIGN_OR_RETURN(std::string aside, env.MakeTempDir(tmp, kReplacedPrefix));
  ASSIGN_OR_RETURN(auto current, names(env, data));
  for (const auto& name : current) {
    if (listed(name, kKeptItems)) continue;
    RETURN_IF_ERROR(
        env.Rename(platform::PathJoin({data, name}), platform::PathJoin({aside, name})));
  }
  ASSIGN_OR_RETURN(auto restored, names(env, stage));
  for (const auto& name : restored) {
    RETURN_IF_ERROR(
        env.Rename(platform::PathJoin({stage, name}), platform::PathJoin({data, name})));
  }
  RETURN_IF_ERROR(env.SyncDir(data));
  // Uploads in progress, the replaced data and whatever else was left in
  // the temporary folder belong to the room that was replaced.
  ASSIGN_OR_RETURN(auto leftovers, names(env, tmp));
  for (const auto& name : leftovers) {
    RETURN_IF_ERROR(env.RemoveAll(platform::PathJoin({tmp, name})));
  }
  unfinished.done = true;
  info->Folder.clear();
  return *info;
}

Result<BackupInfo> BackupRoom(const Context& ctx, platform::Env& env, const config::Server& cfg,
                              const std::string& out) {
  if (env.Lstat(out)) return Errorf("backup: {} already exists", out);
  if (auto outside = outsideData(env, cfg.Data, out); !outside) {
    return Wrap(outside.error(), "backup");
  }
  auto password = AdminPassword(env, cfg.AdminPasswordFile);
  if (!password) return Wrap(password.error(), "backup: administrator password");
  ASSIGN_OR_RETURN(std::string body, EncodeJSON(BackupRequest{*password}));
  ASSIGN_OR_RETURN(auto client, http::Client::New());
  http::ClientRequest req;
  req.method = "POST";
  req.url = localURL(cfg, kBackupRoute);
  req.header.Set("Content-Type", "application/json");
  http::SetBody(req, std::move(body));
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) {
    return Errorf("backup: no server answers at {} ({}); the running server takes backups",
                  cfg.Listen, resp.error().message());
  }
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(*resp, 1 << 20));
  switch (resp->Status()) {
    case 200:
      break;
    case 404:
      return Errorf("backup: the server at {} takes no backups; it is older than this program",
                    cfg.Listen);
    case 403:
      return Errorf("backup: the server refused the administrator password of {}",
                    cfg.AdminPasswordFile);
    case 503:
      return Error::New("backup: another backup is being taken; try again when it is done");
    default:
      while (!text.empty() && text.back() == '\n') text.pop_back();
      return Errorf("backup: the server answered {}: {}", resp->Status(), text);
  }
  ASSIGN_OR_RETURN(BackupInfo info, DecodeBackupInfo(text));
  if (!info.Folder.starts_with(kStagePrefix) || info.Folder.find('/') != std::string::npos) {
    return Errorf("backup: the server named the folder \"{}\"", info.Folder);
  }
  const std::string staged = cfg.Data + "/tmp/" + info.Folder;
  if (auto placed = PlaceBackup(env, staged, out, info); !placed) {
    (void)env.RemoveAll(staged);
    return placed.error();
  }
  return info;
}

Result<BackupInfo> RestoreRoom(const Context& ctx, platform::Env& env, const config::Server& cfg,
                               const std::string& from) {
  ASSIGN_OR_RETURN(
      auto client,
      http::Client::New(http::ClientOptions{.request_timeout = std::chrono::seconds(5)}));
  http::ClientRequest probe;
  probe.url = localURL(cfg, "/healthz");
  if (client.Do(ctx, std::move(probe))) {
    return Errorf("restore: a server answers at {}; stop it first", cfg.Listen);
  }
  if (auto outside = outsideData(env, cfg.Data, from); !outside) {
    return Wrap(outside.error(), "restore");
  }
  return Restore(ctx, env, cfg, from);
}

void api::backup(http::ResponseWriter& w, http::Request& r) {
  // Only programs on this machine, never through a reverse proxy.
  const auto peer = ParseIP(r.RemoteIP());
  const http::Headers& h = r.Header();
  if (!peer || !peer->IsLoopback() || !h.Get("Forwarded").empty() ||
      !h.Get("X-Forwarded-For").empty() || !h.Get("X-Forwarded-Proto").empty() ||
      !h.Get("X-Real-IP").empty()) {
    return send(w, protocol::NotFoundError());
  }
  // The password travels in the body, where any text it holds fits.
  BackupRequest req;
  if (!readJSON(w, r, &req)) return;
  auto password = AdminPassword(*env_, deps_.Config.AdminPasswordFile);
  if (!password) return send(w, protocol::InternalError());
  if (password->empty() || !sameSecret(req.Password, *password)) {
    return send(w, protocol::ShortError(protocol::kErrAccess));
  }
  std::unique_lock one(backup_, std::try_to_lock);
  if (!one.owns_lock()) {
    w.Header().Set("Retry-After", "10");
    return send(w, protocol::ShortError(protocol::kErrBusy));
  }
  auto info = TakeBackup(r.Ctx(), deps_);
  if (!info) return send(w, protocol::PlainError(500, info.error().message()));
  auto text = EncodeBackupInfo(*info);
  if (!text) return send(w, protocol::InternalError());
  send(w, protocol::Answer{200, "application/json", std::move(*text), false});
}

}  // namespace kelbrin::server
