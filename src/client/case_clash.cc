// Names that differ only in letter case. An older server may hold both
// "Rapport.txt" and "rapport.txt"; a folder that folds case can hold only
// one of them. The engine never lets a download or a removal reach an item
// spelled otherwise, keeps the second name on the server (reported as a
// conflict) and, since the first stays on disk under its own name, never
// takes it for deleted here.
#include "client/case_clash.h"

#include "client/engine.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/paths.h"

namespace kelbrin::client {

namespace {

// name with the case of its ASCII letters swapped.
std::string swappedCase(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The name, as spelled in the directory dir, of the item that name reaches
// there (REQUIRES: it reaches one).
Result<std::string> nameOnDisk(platform::Env& env, const std::string& dir,
                               const std::string& name) {
  // Where the name with swapped letter case reaches nothing, the directory
  // tells case apart and found name itself; that is the common answer, and
  // it costs one lookup instead of a listing.
  const std::string swapped = swappedCase(name);
  if (swapped != name) {
    auto other = env.Lstat(platform::PathJoin({dir, swapped}));
    if (!other) {
      if (Is(other.error(), platform::ErrNotExist)) return name;
      return other.error();
    }
  } else if (isASCII(name)) {
    return name;  // no letters, so no other spelling
  }
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(dir));
  ASSIGN_OR_RETURN(auto list, d->List());
  const std::string folded = protocol::FoldPath(name);
  std::string twin;
  for (const platform::FileInfo& e : list) {
    if (e.name == name) return name;
    if (twin.empty() && protocol::FoldPath(e.name) == folded) twin = e.name;
  }
  // Nothing folds alike: the system matched the name some other way (a
  // normal form, which the scan's aliases cover).
  return twin.empty() ? name : twin;
}

Result<bool> emptyDirectory(platform::Env& env, const std::string& path) {
  auto info = env.Lstat(path);
  if (!info) return info.error();
  if (info->type != platform::FileType::kDirectory) return false;
  ASSIGN_OR_RETURN(auto d, env.OpenDirectory(path));
  ASSIGN_OR_RETURN(auto list, d->List());
  return list.empty();
}

}  // namespace

Result<std::optional<OtherSpelling>> spelledOtherwise(const LocalFolder& lf, std::string_view rel) {
  const std::string meant = lf.aliases ? onDiskPath(*lf.aliases, rel) : std::string(rel);
  std::string dir = lf.folder;
  for (size_t start = 0; start < meant.size();) {
    size_t end = meant.find('/', start);
    if (end == std::string::npos) end = meant.size();
    const std::string name = meant.substr(start, end - start);
    const std::string at = platform::PathJoin({dir, name});
    auto info = lf.env->Lstat(at);
    if (!info) {
      if (Is(info.error(), platform::ErrNotExist)) return std::nullopt;
      return info.error();
    }
    ASSIGN_OR_RETURN(std::string spelled, nameOnDisk(*lf.env, dir, name));
    if (spelled != name) {
      return OtherSpelling{meant.substr(0, end), meant.substr(0, start) + spelled};
    }
    // Nothing lies below an item that is not a folder.
    if (info->type != platform::FileType::kDirectory) return std::nullopt;
    dir = at;
    start = end + 1;
  }
  return std::nullopt;
}

Result<void> Engine::checkSpelling(const std::string& path) {
  const LocalFolder lf = local();
  const std::string meant = onDiskPath(aliases, path);
  std::string respelled;
  for (;;) {
    ASSIGN_OR_RETURN(auto other, spelledOtherwise(lf, path));
    if (!other) return {};
    const std::string on_disk = platform::PathJoin({folder, other->on_disk});
    if (other->meant.size() == meant.size()) {
      return Error(ErrCaseClash,
                   fmt::format("client: {} is spelled {} on disk", path, other->on_disk));
    }
    // A folder that kept its spelling through the rename is not tried again.
    ASSIGN_OR_RETURN(bool empty, emptyDirectory(*env, on_disk));
    if (!empty || other->meant == respelled) {
      return Error(ErrCaseClash, fmt::format("client: folder {} of {} is spelled {} on disk",
                                             other->meant, path, other->on_disk));
    }
    wrote(other->on_disk);
    wrote(other->meant);
    RETURN_IF_ERROR(env->Rename(on_disk, platform::PathJoin({folder, other->meant})));
    respelled = other->meant;
  }
}

void Engine::reportCaseClashes(TurnFlags& flags) {
  for (const std::string& path : flags.caseClashes) {
    auto other = spelledOtherwise(local(), path);
    if (!other || !*other) continue;
    const OtherSpelling& o = **other;
    if (o.meant != onDiskPath(aliases, path)) {
      auto empty = emptyDirectory(*env, platform::PathJoin({folder, o.on_disk}));
      if (!empty || *empty) continue;
    }
    flags.conflict = true;
    setStatus(kStateConflict,
              fmt::format("{} stayed on the server because this folder holds {}, a name that "
                          "differs only in letter case, and cannot keep both.",
                          path, o.on_disk),
              "");
    return;
  }
}

Result<protocol::FileEntry> Engine::retryCaseRename(const Context& ctx,
                                                    Result<protocol::FileEntry> refused,
                                                    const LocalObj& local,
                                                    const RemoteObj& remote) {
  const protocol::ErrorBody* body = refused ? nullptr : conflictBody(refused.error());
  if (body == nullptr || body->CurrentPath.empty() || remote.Present) return refused;
  auto old = protocol::CleanPath(body->CurrentPath);
  if (!old || *old == local.Path || protocol::FoldPath(*old) != protocol::FoldPath(local.Path)) {
    return refused;
  }
  // The old spelling is gone from this folder only when no item answers to
  // it under its own name; where case folds, its name now reaches the new
  // spelling.
  ASSIGN_OR_RETURN(auto other, spelledOtherwise(this->local(), *old));
  if (!other) {
    auto info = env->Lstat(abs(*old));
    if (info) return refused;
    if (!Is(info.error(), platform::ErrNotExist)) return info.error();
  }
  // The old spelling's own step, in this turn or the next, finds it gone
  // on the server and forgets it; forgetting it here would make that step
  // fetch it again.
  if (auto known = idx.Files.find(*old); known != idx.Files.end()) {
    auto deleted = deleteRemote(ctx, *old, known->second.Hash);
    if (!deleted) {
      // Changed on the server meanwhile: both versions stay, as a conflict.
      if (conflictBody(deleted.error()) != nullptr) return refused;
      return deleted.error();
    }
  }
  return upload(ctx, "", local);
}

bool Engine::refusedUnderFile(const Error& err, TurnFlags& flags, const LocalObj& local) {
  const protocol::ErrorBody* body = conflictBody(err);
  if (body == nullptr || body->CurrentPath.empty()) return false;
  const std::string above = protocol::FoldPath(body->CurrentPath) + "/";
  if (!protocol::FoldPath(local.Path).starts_with(above)) return false;
  flags.conflict = true;
  setStatus(kStateConflict,
            fmt::format("{} stayed on this computer because the server holds a file {} where "
                        "this computer has a folder.",
                        local.Path, body->CurrentPath),
            "");
  return true;
}

}  // namespace kelbrin::client
