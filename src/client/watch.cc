// The engine's bookkeeping of file-system events: which paths it wrote
// itself, which were touched recently, and which directories are watched.
#include "client/engine.h"
#include "platform/path.h"
#include "protocol/paths.h"

namespace kelbrin::client {

void Engine::wrote(std::string_view path) { wroteAt[bundleKey(path)] = Now(); }

bool Engine::isQuiet(std::string_view path) const {
  auto it = dirty.find(bundleKey(path));
  return it == dirty.end() ||
         Now().UnixNano() - it->second.UnixNano() >=
             std::chrono::nanoseconds(kQuietPeriod).count();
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
  auto entries = (*d)->List();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.type == platform::FileType::kDirectory) watchTree(platform::PathJoin({dir, e.name}));
  }
}

}  // namespace kelbrin::client
