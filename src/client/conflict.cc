// Refused uploads and conflicts. No version is ever lost: this computer's
// version moves to a conflict copy beside the path before the server's
// version is fetched, and the copy is then sent as a new file.
#include "base/strings.h"
#include "client/engine.h"
#include "platform/errors.h"
#include "platform/lock_probe.h"
#include "protocol/names.h"

namespace kelbrin::client {

namespace {

// Conflict copies of conflict copies are attempted down to this depth in
// one turn; deeper ones wait for the next turn.
constexpr int kMaxConflictDepth = 2;

std::string lastName(std::string_view path) {
  return std::string(path.substr(path.find_last_of('/') + 1));
}

}  // namespace

Result<void> Engine::uploadErr(const Context& ctx, const Error& err, TurnFlags& flags,
                               const LocalObj& local, const RemoteObj& remote) {
  if (Is(err, ErrRetry)) {
    flags.pending = true;
    flags.retry.insert(local.Path);
    if (remote.InBatch) flags.holdCursor = true;
    return {};
  }
  if (Is(err, ErrQuota)) {
    flags.quota = true;
    setStatus(kStateQuota,
              lastName(local.Path) + " stayed on this computer because the server is full.", "");
    return {};
  }
  if (errorsIsStop(err)) return err;
  const protocol::ErrorBody* body = conflictBody(err);
  if (body == nullptr) return err;
  protocol::ErrorBody facts = *body;
  if (facts.CurrentHash.empty()) facts.CurrentHash = remote.Hash;
  if (facts.CurrentBy.empty()) facts.CurrentBy = remote.By;
  RemoteObj current = remote;
  if (!facts.CurrentHash.empty()) {
    current.Present = true;
    current.Hash = facts.CurrentHash;
  }
  if (!facts.CurrentBy.empty()) current.By = facts.CurrentBy;
  return resolveConflict(ctx, local.Path, flags, 0, local, current, facts);
}

Result<void> Engine::resolveConflict(const Context& ctx, const std::string& path, TurnFlags& flags,
                                     int depth, const LocalObj& local, const RemoteObj& remote,
                                     const protocol::ErrorBody& facts) {
  if (depth > kMaxConflictDepth) {
    flags.conflict = true;
    return {};
  }
  Time when = facts.ServerTime;
  if (when.IsZero()) when = serverClock();
  if (when.IsZero()) when = Now().UTC();
  std::string author = facts.CurrentBy;
  if (TrimSpace(author).empty()) author = remote.By;
  if (TrimSpace(author).empty()) author = "Someone";
  const std::string item = local.Abs.empty() ? abs(path) : local.Abs;

  // The person's version cannot be moved while another program holds it:
  // nothing is touched, and every turn tries again until it is closed.
  auto locked = [&]() -> Result<void> {
    flags.conflict = true;
    setStatus(kStateConflict,
              lastName(path) + " is open, so your version is still only on this computer.", "");
    return {};
  };
  if (platform::PathLocked(item)) return locked();

  const std::string copy = protocol::ConflictName(
      path, cfg.Person, when,
      [this](const std::string& candidate) { return bool(env->Lstat(abs(candidate))); });
  wrote(path);
  wrote(copy);
  if (auto moved = env->Rename(item, abs(copy)); !moved) {
    if (platform::RenameLocked(moved.error()) || platform::PathLocked(item)) return locked();
    return moved;
  }

  // The path is free now; a failure from here on leaves the person's
  // version in the copy, which later turns send as a new file. The size is
  // known only for the version this turn's feed named.
  if (remote.Present) {
    const bool feed_version = facts.CurrentHash.empty() || facts.CurrentHash == remote.Hash;
    auto fetched = download(ctx,
                            protocol::FileEntry{
                                .Path = path,
                                .Size = feed_version ? remote.Size : kUnknownSize,
                                .SHA256 = feed_version ? remote.Hash : facts.CurrentHash,
                                .Generation = remote.Generation,
                                .Bundle = remote.Bundle || local.Bundle,
                                .By = author,
                            },
                            LocalObj{});
    if (!fetched) {
      if (!Is(fetched.error(), platform::ErrNotExist)) return fetched;
      RETURN_IF_ERROR(forget(path));  // the server's copy is gone meanwhile
    }
  } else {
    RETURN_IF_ERROR(forget(path));
  }

  auto copied = statPath(this->local(), copy);
  if (copied.obj.Present && copied.obj.Unreadable) {
    flags.pending = true;
    flags.conflict = true;
    return {};
  }
  RETURN_IF_ERROR(copied.err);
  const LocalObj& copy_local = copied.obj;

  auto sent = upload(ctx, "", copy_local);
  if (!sent) {
    const Error& err = sent.error();
    if (Is(err, ErrQuota)) {
      flags.quota = true;
      setStatus(kStateQuota,
                lastName(copy) + " stayed on this computer because the server is full.", "");
      return {};
    }
    if (const protocol::ErrorBody* body = conflictBody(err)) {
      // The copy's name is taken on the server too.
      RemoteObj taken{.Present = true, .Hash = body->CurrentHash, .By = body->CurrentBy};
      return resolveConflict(ctx, copy, flags, depth + 1, copy_local, taken, *body);
    }
    return err;
  }
  RETURN_IF_ERROR(remember(copy, sent->SHA256.empty() ? copy_local.Hash : sent->SHA256,
                           sent->Generation, copy_local.Bundle || sent->Bundle));
  flags.conflict = true;
  setStatus(kStateConflict,
            author + " also saved " + lastName(path) + ". Your save is " + lastName(copy) + ".",
            copy);
  return {};
}

}  // namespace kelbrin::client
