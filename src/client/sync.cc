// The engine's outer loops: enrolment and approval (RunWithInvites) and
// the sync loop that runs turns on a clock and after file-system events.
#include <algorithm>
#include <chrono>

#include "client/engine.h"
#include "client/feed_watch.h"
#include "platform/memory.h"
#include "platform/notify.h"

namespace kelbrin::client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kJoinPending[] = "pending";
constexpr char kJoinActive[] = "active";
constexpr char kJoinRefused[] = "refused";
constexpr char kJoinRevoked[] = "revoked";

constexpr char kApprovedMessage[] = "Server approved this computer. Starting synchronization...";

// Closes and clears the engine's watcher when the sync loop ends.
struct WatchScope {
  Engine& e;
  ~WatchScope() {
    if (e.watch) (void)e.watch->Close();
    e.watch.reset();
  }
};

}  // namespace

std::string waitedText(std::chrono::nanoseconds d) {
  const auto seconds = std::chrono::round<std::chrono::seconds>(d).count();
  return formatElapsed(std::max<int64_t>(seconds, 0) * 1000);
}

Result<void> Engine::turn(const Context& ctx) {
  auto done = reconcile(ctx);
  if (done) return Ok();
  const Error& err = done.error();
  if (Is(err, ErrRetry) || ctx.Done()) return Ok();
  if (errorsIsStop(err)) return err;
  setStatus(kStateOffline, "Synchronization failed: " + err.message() + ". Retrying...", "");
  return Ok();
}

Result<void> Engine::sync(const Context& ctx) {
  markSyncing();
  // Without a watcher the loop still runs on the clock.
  if (auto w = newWatcher()) {
    watch = std::move(*w);
    watchTree(folder);
  }
  WatchScope scope{*this};
  eventsTaken = false;
  // Nothing was watched before: the first turn looks at everything.
  rescan = true;
  FeedWatch feed(*this, ctx);

  // A turn that moved files is followed at once by another rather than at
  // the next tick: while another computer sends many files, more are
  // already waiting, and the clock would add its wait to every batch.
  auto next_tick = Clock::now() + turnClock;
  // Set at the start, whose turn scans the whole folder, and by turns that
  // move files; the first turn that moves nothing after them gives the
  // memory that their buffers and maps took and freed back to the system,
  // so that an idle computer stays small. So does any turn that looked at
  // items without moving one: saving the index and the hash cache after
  // it takes and frees as much again.
  bool busy = true;
  auto runTurn = [&]() -> Result<void> {
    const int64_t moved = filesChanged, looking = turnsLooking;
    RETURN_IF_ERROR(turn(ctx));
    if (filesChanged != moved) {
      next_tick = Clock::now();
      busy = true;
    } else if (busy || turnsLooking != looking) {
      platform::ReleaseFreeMemory();
      busy = false;
    }
    feed.Arm(feedSeen);
    return {};
  };
  RETURN_IF_ERROR(runTurn());
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point debounce = kNever;
  // Events taken since the last look restart the debounce: those the wait
  // delivers and those a turn read while judging its paths.
  auto restartDebounce = [&] {
    if (!eventsTaken) return;
    eventsTaken = false;
    debounce = Clock::now() + kDebounce;
  };
  for (;;) {
    if (ctx.Done()) return Ok();
    restartDebounce();
    const auto until = std::min(debounce, next_tick);
    // News from the server ends the wait at once.
    auto [waiting, wake] = Context::WithCancel(ctx);
    feed.OnNews(wake);
    if (!feed.TakeNews()) {
      if (watch) {
        switch (watch->Wait(waiting, until)) {
          case platform::WaitOutcome::kCanceled:
            break;  // the end of ctx, or news
          case platform::WaitOutcome::kClosed:
            return Ok();
          case platform::WaitOutcome::kReady:
            takeEvents();
            break;  // a steady stream of events must not hold back the clock
          case platform::WaitOutcome::kTimeout:
            break;
        }
      } else {
        auto left = until - Clock::now();
        if (left > Clock::duration::zero()) (void)waiting.Sleep(left);
      }
    }
    feed.OnNews(nullptr);
    wake();
    if (ctx.Done()) return Ok();
    restartDebounce();
    const auto now = Clock::now();
    const bool news = feed.TakeNews();
    const bool debounced = now >= debounce;
    const bool ticked = now >= next_tick;
    if (!news && !debounced && !ticked) continue;
    if (debounced) debounce = kNever;
    // Like a ticker, a late turn is followed by at most one catch-up tick.
    if (ticked) {
      while (next_tick <= now) next_tick += turnClock;
    }
    RETURN_IF_ERROR(runTurn());
  }
}

Result<void> RunWithInvites(const Context& ctx, Channel<std::string>* invites,
                            const config::Client& cfg, const RunOptions& opts) {
  RETURN_IF_ERROR(cfg.Validate());
  platform::Env* env = opts.env ? opts.env : platform::Env::Default();
  ASSIGN_OR_RETURN(std::unique_ptr<Engine> e, newEngine(*env, cfg));
  std::unique_ptr<platform::Notifier> own_notifier;
  if (opts.notifier) {
    e->notifier = opts.notifier;
  } else {
    own_notifier = platform::NewNotifier();
    e->notifier = own_notifier.get();
  }
  e->outLine = opts.outLine;
  const std::string& server = e->server;

  e->setStatus(kStateConnecting, "Contacting server " + server + "...", "");
  bool joined = false;
  Time waiting_start, last_notice;
  auto wait = [&ctx] { return ctx.Sleep(kJoinWait); };

  while (!ctx.Done()) {
    if (!joined) {
      auto joined_as = e->postJoin(ctx);
      if (!joined_as) {
        if (ctx.Done()) break;
        const Error& err = joined_as.error();
        if (Is(err, ErrInvite)) {
          e->setStatus(kStateOffline, err.message(), "");
          return err;
        }
        e->setStatus(kStateOffline, "Could not contact server: " + err.message() + ". Retrying...",
                     "");
        if (!wait()) break;
        continue;
      }
      e->cfg.Invite.clear();
      if (*joined_as == kJoinPending) {
        waiting_start = last_notice = Now();
        e->setStatus(
            kStatePending,
            "Connected. Waiting for approval. Contact the administrator of " + server + ".", "");
      } else if (*joined_as == kJoinActive) {
        e->setStatus(kStateSyncing, kApprovedMessage, "");
      }
    }

    auto state = e->getJoin(ctx);
    if (!state) {
      if (ctx.Done()) break;
      e->setStatus(kStateOffline,
                   "Could not check approval: " + state.error().message() + ". Retrying...", "");
      if (!wait()) break;
      continue;
    }
    joined = true;

    if (*state == kJoinActive) {
      waiting_start = Time();
      if (auto prepared = ensureSharedFolder(*env, e->folder); !prepared) {
        e->setStatus(kStateOffline,
                     "Shared folder could not be prepared: " + prepared.error().message(), "");
        if (!wait()) break;
        continue;
      }
      if (auto bound = e->bindPurgeFolder(); !bound) {
        e->setStatus(kStateOffline,
                     "Local folder identity could not be saved: " + bound.error().message(), "");
        if (!wait()) break;
        continue;
      }
      if (e->lastState == kStatePending || e->lastState == kStateOffline ||
          e->lastState == kStateConnecting) {
        e->setStatus(kStateSyncing, kApprovedMessage, "");
      }
      auto synced = e->sync(ctx);
      if (ctx.Done()) break;
      if (!synced) {
        const Error& err = synced.error();
        if (Is(err, ErrRevoked)) {
          e->setStatus(kStateRevoked, "Access was revoked. Contact the administrator.", "");
        } else if (Is(err, ErrPending)) {
          waiting_start = last_notice = Now();
          e->setStatus(kStatePending,
                       "Approval is pending. Contact the administrator of " + server + ".", "");
        } else {
          e->setStatus(kStateOffline, "Sync failed: " + err.message() + ". Retrying...", "");
        }
      }
    } else if (*state == kJoinPending) {
      std::optional<std::string> code = invites ? invites->TryTake() : std::nullopt;
      if (code && !code->empty()) {
        e->cfg.Invite = *code;
        auto presented = e->postJoin(ctx);
        e->cfg.Invite.clear();
        if (ctx.Done()) break;
        if (!presented) {
          e->setStatus(kStatePending, "Invitation failed: " + presented.error().message(), "");
        } else if (*presented == kJoinActive) {
          e->setStatus(kStateSyncing, "Invitation accepted. Starting synchronization...", "");
          continue;
        }
      }
      const Time now = Now();
      if (waiting_start.IsZero()) waiting_start = now;
      if (last_notice.IsZero() || now.Sub(last_notice) >= kWaitingNotice) {
        e->setStatus(kStatePending,
                     fmt::format("Still waiting for approval from {} ({}). Contact the "
                                 "administrator.",
                                 server, waitedText(now.Sub(waiting_start))),
                     "");
        last_notice = now;
      }
    } else if (*state == kJoinRefused) {
      e->setStatus(kStateRevoked, "Access was refused. Contact the administrator.", "");
    } else if (*state == kJoinRevoked) {
      e->pollPurge(ctx);
    } else {
      e->setStatus(kStateOffline, "Server returned an unknown approval status: " + *state, "");
    }
    if (!wait()) break;
  }
  return Ok();
}

}  // namespace kelbrin::client
