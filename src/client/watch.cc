// The engine's bookkeeping of file-system events: which paths it wrote
// itself, which were touched recently, and which directories are watched.
#include "client/engine.h"
#include "platform/path.h"
#include "protocol/paths.h"

namespace kelbrin::client {

void Engine::wrote(std::string_view path) { wroteAt[bundleKey(path)] = Now(); }

namespace {

// True when t is set and less than d ago.
bool within(const Time& t, std::chrono::nanoseconds d) { return !t.IsZero() && Now().Sub(t) < d; }

}  // namespace

void Engine::takeEvents() {
  if (!watch) return;
  // A deadline already passed: only what is queued is read.
  if (watch->Wait(Context::Background(), std::chrono::steady_clock::time_point()) !=
      platform::WaitOutcome::kReady) {
    return;
  }
  while (auto ev = watch->TakeEvent()) {
    noteEvent(ev->path, ev->kind);
    eventsTaken = true;
  }
  // Errors only cost the events they lost; the next turn scans the whole
  // folder to find what they told of.
  while (watch->TakeError()) rescan = true;
}

bool Engine::eventsLost() const { return within(dirtyAll, kQuietPeriod); }

bool Engine::isQuiet(std::string_view path) {
  // Queued events count, but a turn judging thousands of paths asks the
  // watcher only now and then.
  const auto now = std::chrono::steady_clock::now();
  if (now - lastTake >= kEventPoll) {
    lastTake = now;
    takeEvents();
  }
  if (eventsLost()) return false;
  auto it = dirty.find(bundleKey(path));
  return it == dirty.end() || !within(it->second, kQuietPeriod);
}

void Engine::noteEvent(const std::string& path, platform::WatchKind kind) {
  if (kind == platform::WatchKind::kOverflow) {
    // Events were lost: any path may be changing, and new directories may
    // have gone unseen.
    dirtyAll = Now();
    rescan = true;
    watchTree(folder);
    return;
  }
  auto rel = relUnder(folder, path);
  if (!rel || rel->empty() || protocol::Ignored(*rel)) return;
  const std::string key = bundleKey(*rel);
  // The engine's own writes do not make a path busy, but the next turn
  // still looks at it: a person may have changed it right after.
  unsettled.insert(key);
  auto own = wroteAt.find(key);
  if (own == wroteAt.end() || !within(own->second, kOwnWriteWindow)) dirty[key] = Now();
  maybeWatch(path, kind, *rel);
}

void Engine::maybeWatch(const std::string& path, platform::WatchKind kind, const std::string& rel) {
  if (!watch || (kind != platform::WatchKind::kCreate && kind != platform::WatchKind::kRename)) {
    return;
  }
  if (protocol::Ignored(rel) || bundleKey(rel) != rel) return;
  auto info = env->Lstat(path);
  if (!info || info->type != platform::FileType::kDirectory) return;
  // watchTree gives a bundle its own watch and does not enter it.
  watchTree(path);
}

void Engine::watchTree(const std::string& dir) {
  if (!watch || withinDir(state, dir)) return;
  auto rel = relUnder(folder, dir);
  if (!rel) return;
  if (!rel->empty()) {
    if (protocol::Ignored(*rel)) return;
    const std::string key = bundleKey(*rel);
    if (key != *rel) return;  // inside a bundle: the bundle's own watch covers it
    if (protocol::IsQuilloPath(rel->substr(rel->rfind('/') + 1))) {
      (void)watch->Add(dir);
      return;
    }
  }
  (void)watch->Add(dir);
  auto d = env->OpenDirectory(dir);
  if (!d) return;
  auto subdirs = (*d)->ListDirectories();
  if (!subdirs) return;
  for (const auto& name : *subdirs) watchTree(platform::PathJoin({dir, name}));
}

}  // namespace kelbrin::client
