// One turn of the sync loop: the change feed, the local folder and the
// stored index combined into one decision per path, carried out in order.
#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "client/case_clash.h"
#include "client/engine.h"
#include "client/transfers.h"
#include "platform/errors.h"
#include "platform/path.h"
#include "protocol/decide.h"
#include "protocol/paths.h"

namespace kelbrin::client {

namespace {

// The start of the status message for a path passed over.
constexpr std::string_view kPassedOver = "Could not sync ";

// Paths the engine keeps out of its folder and index: the former website
// area always, the website area while this computer has no access to it.
bool outOfReach(std::string_view path, bool website_access) {
  return protocol::IsLegacyWebsitePath(path) || (!website_access && protocol::IsWebsitePath(path));
}

}  // namespace

RemoteView remoteView(const StoredIndex& idx, const protocol::Changes& feed, bool website_access,
                      const std::set<std::string>* keys) {
  RemoteView view;
  auto add = [&](const std::string& path, const StoredFile& f) {
    if (outOfReach(path, website_access)) return;
    view[path] =
        RemoteObj{.Present = true, .Hash = f.Hash, .Generation = f.Generation, .Bundle = f.Bundle};
  };
  if (keys == nullptr) {
    for (const auto& [path, f] : idx.Files) add(path, f);
  } else {
    // The paths below a key follow one another in byte order.
    for (const std::string& key : *keys) {
      if (auto it = idx.Files.find(key); it != idx.Files.end()) add(it->first, it->second);
      const std::string below = key + "/";
      for (auto it = idx.Files.lower_bound(below);
           it != idx.Files.end() && it->first.starts_with(below); ++it) {
        add(it->first, it->second);
      }
    }
  }
  for (const auto& entry : feed.Files) {
    auto clean = protocol::CleanPath(entry.Path);
    if (!clean) continue;
    const std::string& path = *clean;
    if (protocol::Ignored(path) || bundleKey(path) != path || outOfReach(path, website_access)) {
      continue;
    }
    if (entry.Deleted) {
      view[path] = RemoteObj{.Generation = entry.Generation, .InBatch = true};
    } else {
      view[path] = RemoteObj{.Present = true,
                             .Hash = entry.SHA256,
                             .By = entry.By,
                             .Generation = entry.Generation,
                             .Bundle = entry.Bundle,
                             .InBatch = true,
                             .Size = entry.Size};
    }
  }
  return view;
}

std::vector<std::string> unionPaths(const LocalScan& local, const RemoteView& remote) {
  // Both are ordered by path already: one merge, no set of every path.
  std::vector<std::string> all;
  all.reserve(std::max(local.size(), remote.size()));
  auto l = local.begin();
  auto r = remote.begin();
  while (l != local.end() || r != remote.end()) {
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      all.push_back((l++)->first);
    } else if (l == local.end() || r->first < l->first) {
      all.push_back((r++)->first);
    } else {
      all.push_back(l->first);
      ++l;
      ++r;
    }
  }
  return all;
}

bool Engine::wholeScanDue() const {
  return rescan || !watch || std::chrono::steady_clock::now() - lastRescan >= rescanEvery.load();
}

Result<void> Engine::reconcile(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  // The keys the watcher reported, and those earlier turns passed over; a
  // turn that fails gives them back.
  std::set<std::string> keys = std::exchange(unsettled, {});
  bool whole = wholeScanDue();
  auto done = [&]() -> Result<void> {
    if (whole) watchTree(folder);
    ASSIGN_OR_RETURN(protocol::Changes feed, getChangesSince(ctx, idx.Generation));
    switch (epochStep(idx, feed)) {
      case EpochStep::kKeep:
        break;
      case EpochStep::kAdopt:
        idx.Epoch = feed.Epoch;
        indexDirty = true;
        break;
      case EpochStep::kStartOver:
        RETURN_IF_ERROR(startOver(feed.Epoch));
        ASSIGN_OR_RETURN(feed, getChangesSince(ctx, 0));
        whole = true;
        break;
    }
    if (feed.WebsiteAccess && !websiteAccess) {
      // Entries of the website area were left out of every earlier feed.
      ASSIGN_OR_RETURN(feed, getChangesSince(ctx, 0));
    }
    // The area comes into the folder or leaves it.
    if (feed.WebsiteAccess != websiteAccess) whole = true;
    websiteAccess = feed.WebsiteAccess;
    feedSeen = feed.Generation;

    // Whatever happens below, what was recorded is saved when the turn ends.
    auto settled = [&]() -> Result<void> {
      TurnFlags flags;
      if (!whole && keys.empty() && feed.Files.empty()) {
        // Nothing changed here since the last look, and nothing there: no
        // item is inspected.
        if (feed.Generation > idx.Generation) RETURN_IF_ERROR(setCursor(feed.Generation));
        finish(flags);
        flushStatus();
        return {};
      }
      ++turnsLooking;
      LocalScan scanned;
      RemoteView remote;
      if (whole) {
        RETURN_IF_ERROR(pruneWebsiteFiles());
        ASSIGN_OR_RETURN(scanned, scan(local()));
        sweepUpload(scanned);
        remote = remoteView(idx, feed, websiteAccess);
        rescan = false;
        lastRescan = std::chrono::steady_clock::now();
      } else {
        // The watcher saw every change here: only the reported keys and the
        // paths of the feed are looked at.
        std::set<std::string> inspect = keys;
        std::set<std::string> batch;
        for (const auto& entry : feed.Files) {
          if (auto clean = protocol::CleanPath(entry.Path)) batch.insert(bundleKey(*clean));
        }
        inspect.insert(batch.begin(), batch.end());
        // A key still being written is not read now; the turn after the
        // quiet period looks at it.
        std::erase_if(inspect, [&](const std::string& key) {
          if (isQuiet(key)) return false;
          flags.pending = true;
          if (batch.contains(key)) flags.holdCursor = true;
          if (eventsLost()) {
            flags.rescan = true;
          } else {
            flags.retry.insert(key);
          }
          return true;
        });
        ASSIGN_OR_RETURN(scanned, scanKeys(local(), inspect));
        remote = remoteView(idx, feed, websiteAccess, &inspect);
      }
      Transfers transfers(transferLanes);
      for (const std::string& path : unionPaths(scanned, remote)) {
        if (protocol::Ignored(path) || bundleKey(path) != path) continue;
        static const LocalObj kNoLocal;
        static const RemoteObj kNoRemote;
        auto l = scanned.find(path);
        const LocalObj& lo = l == scanned.end() ? kNoLocal : l->second;
        auto r = remote.find(path);
        const RemoteObj& ro = r == remote.end() ? kNoRemote : r->second;
        if (!isQuiet(path) || lo.Unreadable) {
          flags.pending = true;
          if (ro.InBatch) flags.holdCursor = true;
          // While lost events hold every path, the next whole scan looks
          // at them all again.
          if (eventsLost()) {
            flags.rescan = true;
          } else {
            flags.retry.insert(path);
          }
          continue;
        }
        RETURN_IF_ERROR(apply(ctx, path, flags, lo, ro, &transfers));
      }
      RETURN_IF_ERROR(transfers.Settle());
      reportCaseClashes(flags);
      // Paths passed over are looked at again by the next turn; what a
      // conflict, a full server or a clash of names leaves behind is found
      // by a whole scan.
      unsettled.merge(flags.retry);
      if (flags.rescan || flags.conflict || flags.quota || !flags.caseClashes.empty()) {
        rescan = true;
      }
      if (!flags.holdCursor && feed.Generation > idx.Generation) {
        RETURN_IF_ERROR(setCursor(feed.Generation));
      }
      RETURN_IF_ERROR(flushIndex());
      finish(flags);
      flushStatus();
      return {};
    }();
    auto saved = flushIndex();
    if (!settled) return settled;
    return saved;
  }();
  if (!done) {
    unsettled.merge(keys);
    if (whole) rescan = true;
  }
  return done;
}

Result<void> Engine::apply(const Context& ctx, const std::string& path, TurnFlags& flags,
                           const LocalObj& local, const RemoteObj& remote, Transfers* transfers) {
  auto known = idx.Files.find(path);
  const std::string base = known == idx.Files.end() ? "" : known->second.Hash;
  const protocol::Action action =
      protocol::Decide(local.Present, local.Hash, base, remote.Present, remote.Hash);

  if (action == protocol::kActionNone) {
    if (local.Present && remote.Present) {
      return remember(path, remote.Hash, remote.Generation, remote.Bundle || local.Bundle);
    }
    if (!local.Present && !remote.Present) return forget(path);
    return {};
  }

  fileStart(action, path);
  const bool put = action == protocol::kActionCreate || action == protocol::kActionUpload;
  const std::string put_base = action == protocol::kActionCreate ? "" : remote.Hash;
  const protocol::FileEntry fetched_entry{.Path = path,
                                          .Size = remote.Size,
                                          .SHA256 = remote.Hash,
                                          .Generation = remote.Generation,
                                          .Bundle = remote.Bundle,
                                          .By = remote.By};
  // Uploads of small files and downloads run beside the turn, so their
  // round trips and disk flushes overlap; what they change in the index
  // and the status is done here, in path order, by the finish steps.
  if (transfers != nullptr && put && !local.Bundle && local.Size <= kWholeUploadLimit) {
    markSyncing();
    auto sent = std::make_shared<Result<protocol::FileEntry>>(Error(ErrRetry));
    return transfers->Add(
        [this, &ctx, sent, put_base, local] { *sent = uploadWhole(ctx, put_base, local); },
        [this, &ctx, &flags, sent, action, local, remote]() -> Result<void> {
          const bool was_pending = flags.pending, was_quota = flags.quota;
          return settle(action, local.Path, flags, remote, was_pending, was_quota,
                        putDone(ctx, std::move(*sent), flags, local, remote));
        });
  }
  if (transfers != nullptr && action == protocol::kActionDownload) {
    if (auto parents = safeParents(path); !parents) {
      return settle(action, path, flags, remote, flags.pending, flags.quota, parents.error());
    }
    // What the scan saw is what the download may replace, however long
    // the fetch takes.
    auto got = std::make_shared<Result<Fetched>>(Error(ErrRetry));
    return transfers->Add(
        [this, &ctx, got, path, fetched_entry] { *got = fetch(ctx, path, fetched_entry); },
        [this, &flags, got, action, path, remote, local]() -> Result<void> {
          const bool was_pending = flags.pending, was_quota = flags.quota;
          Result<void> done = *got ? place(path, local, **got) : Result<void>(got->error());
          return settle(action, path, flags, remote, was_pending, was_quota, std::move(done));
        });
  }

  const bool was_pending = flags.pending, was_quota = flags.quota;
  Result<void> done = [&]() -> Result<void> {
    if (put) return putAction(ctx, put_base, flags, local, remote);
    if (action == protocol::kActionDownload) return download(ctx, fetched_entry, local);
    if (action == protocol::kActionConflict) {
      protocol::ErrorBody facts{.Error = "conflict",
                                .ServerTime = serverClock(),
                                .CurrentHash = remote.Hash,
                                .CurrentBy = remote.By};
      return resolveConflict(ctx, path, flags, 0, local, remote, facts);
    }
    if (action == protocol::kActionDeleteLocal) return deleteLocal(path, local);
    if (action == protocol::kActionDeleteRemote) {
      auto deleted = deleteRemote(ctx, path, base.empty() ? remote.Hash : base);
      if (deleted) return forget(path);
      if (conflictBody(deleted.error()) != nullptr) {
        // The server's copy changed meanwhile: nothing was deleted, and the
        // next turn meets the new copy in the feed.
        flags.holdCursor = true;
        flags.pending = true;
        flags.retry.insert(path);
        return {};
      }
      return deleted;
    }
    return {};
  }();
  return settle(action, path, flags, remote, was_pending, was_quota, std::move(done));
}

Result<void> Engine::settle(std::string_view action, const std::string& path, TurnFlags& flags,
                            const RemoteObj& remote, bool was_pending, bool was_quota,
                            Result<void> done) {
  // Another spelling of the name on disk holds the path back until it
  // goes; the end of the turn reports it if it stays.
  if (!done && Is(done.error(), ErrCaseClash)) {
    flags.caseClashes.push_back(path);
    done = Error(ErrRetry);
  }
  // The local item changed while the action ran: the path is settled by a
  // later turn, and the others go on now.
  if (!done && Is(done.error(), ErrRetry)) {
    flags.pending = true;
    flags.retry.insert(path);
    if (remote.InBatch) flags.holdCursor = true;
    done = Result<void>();
  }
  // The action failed on its own (a download that fails its checks, an
  // error answer, a local file that cannot be written): the path is passed
  // over and tried again by the next turn, and the others go on.
  if (!done && !errorsEndTurn(done.error())) {
    const Error err = done.error();
    flags.pending = true;
    flags.failed = true;
    flags.retry.insert(path);
    if (remote.InBatch) flags.holdCursor = true;
    fileEnd(action, path, err);
    // A conflict or a full server met in this turn stays in view.
    if (!flags.conflict && !flags.quota) {
      setStatus(kStateSyncing,
                fmt::format("{}{}: {}. Retrying...", kPassedOver, path, err.message()), "");
    }
    return {};
  }
  Result<void> shown = done;
  if (done && ((!was_pending && flags.pending) || (!was_quota && flags.quota))) {
    shown = Error(ErrRetry);
  }
  fileEnd(action, path, shown);
  return done;
}

Result<void> Engine::putAction(const Context& ctx, const std::string& base_hash, TurnFlags& flags,
                               const LocalObj& local, const RemoteObj& remote) {
  markSyncing();
  return putDone(ctx, upload(ctx, base_hash, local), flags, local, remote);
}

Result<void> Engine::putDone(const Context& ctx, Result<protocol::FileEntry> sent, TurnFlags& flags,
                             const LocalObj& local, const RemoteObj& remote) {
  if (!sent) sent = retryCaseRename(ctx, std::move(sent), local, remote);
  if (!sent) {
    if (refusedUnderFile(sent.error(), flags, local)) return {};
    return uploadErr(ctx, sent.error(), flags, local, remote);
  }
  return remember(local.Path, sent->SHA256.empty() ? local.Hash : sent->SHA256,
                  sent->Generation == 0 ? remote.Generation : sent->Generation,
                  local.Bundle || sent->Bundle);
}

Result<void> Engine::deleteLocal(const std::string& path, const LocalObj& local) {
  if (path.empty() || path.find("..") != std::string::npos) {
    return Error::New("client: refuse delete");
  }
  RETURN_IF_ERROR(safeParents(path));
  // Where case folds, the path may now reach an item spelled otherwise,
  // which is not the one to remove; the next scan sees what is there.
  ASSIGN_OR_RETURN(auto other, spelledOtherwise(this->local(), path));
  if (other) return Error(ErrRetry);
  const std::string item = local.Abs.empty() ? abs(path) : local.Abs;
  // The item is removed because it still holds the agreed content: it is
  // moved aside and checked first, so a change made since the scan is kept
  // and decided again by the next turn, and so is an item that appeared.
  if (local.Present) {
    wrote(path);
    ASSIGN_OR_RETURN(std::string aside, moveAsideUnchanged(*env, item, local));
    RETURN_IF_ERROR(env->RemoveAll(aside));
  }
  return forget(path);
}

void Engine::finish(const TurnFlags& flags) {
  if (flags.conflict || flags.quota) return;
  if (flags.pending) {
    // A path reported by an earlier turn did not fail again.
    if (!flags.failed && lastState == kStateSyncing && lastMsg.starts_with(kPassedOver)) {
      setStatus(kStateSyncing, "", "");
    }
    return markSyncing();
  }
  if (lastSynced.IsZero()) lastSynced = Now().UTC();
  setStatus(kStateSynced, "", "");
}

Result<void> Engine::setCursor(int64_t generation) {
  if (generation > idx.Generation) {
    idx.Generation = generation;
    indexDirty = true;
  }
  return flushIndex();
}

EpochStep epochStep(const StoredIndex& idx, const protocol::Changes& feed) {
  if (feed.Epoch.empty() || feed.Epoch == idx.Epoch) return EpochStep::kKeep;
  if (idx.Epoch.empty()) return EpochStep::kAdopt;
  return EpochStep::kStartOver;
}

Result<void> Engine::startOver(const std::string& epoch) {
  // Saved at once and whole: after a crash the engine goes on from the
  // start against the new epoch, never from the old cursor.
  idx = StoredIndex{.Epoch = epoch};
  indexDirty = true;
  RETURN_IF_ERROR(flushIndex());
  // An upload opened before the restore names the old base and an upload
  // the server no longer has.
  RETURN_IF_ERROR(removeUpload(*env, state));
  setStatus(kStateSyncing,
            "The server was restored from a backup. Offering this computer's files again...", "");
  return {};
}

Result<void> Engine::pruneWebsiteFiles() {
  ASSIGN_OR_RETURN(auto dir, env->OpenDirectory(folder));
  ASSIGN_OR_RETURN(auto entries, dir->List());
  dir.reset();
  for (const auto& e : entries) {
    if (!outOfReach(e.name, websiteAccess)) continue;
    const std::string item = platform::PathJoin({folder, e.name});
    // The engine's own state is never removed with the area it sits in.
    if (withinDir(item, state)) continue;
    wrote(e.name);
    RETURN_IF_ERROR(env->RemoveAll(item));
  }
  bool dropped = false;
  for (auto it = idx.Files.begin(); it != idx.Files.end();) {
    if (outOfReach(it->first, websiteAccess)) {
      it = idx.Files.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) {
    indexDirty = true;
    RETURN_IF_ERROR(flushIndex());
  }
  auto rec = loadUpload(*env, state);
  if (rec && *rec && outOfReach((*rec)->Path, websiteAccess)) {
    RETURN_IF_ERROR(removeUpload(*env, state));
  }
  return {};
}

}  // namespace kelbrin::client
