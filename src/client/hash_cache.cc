#include "client/hash_cache.h"

#include "base/json.h"
#include "client/state.h"

namespace kelbrin::client {

namespace {

std::string cachePath(const std::string& state_dir) { return state_dir + "/" + kHashCacheFile; }

}  // namespace

HashCache HashCache::Load(platform::Env& env, const std::string& state_dir) {
  HashCache cache;
  auto text = env.ReadFile(cachePath(state_dir));
  if (!text) return cache;
  auto doc = json::ParseWhole(*text);
  if (!doc || !doc->is_array()) return cache;
  // One array per file: path, hash, size, mtime, ctime, inode, device.
  for (const auto& v : *doc) {
    if (!v.is_array() || v.size() != 7 || !v[0].is_string() || !v[1].is_string()) continue;
    bool numbers = true;
    for (size_t i = 2; i < 7; ++i) numbers = numbers && v[i].is_number_integer();
    if (!numbers) continue;
    cache.entries_[v[0].get<std::string>()] =
        Entry{v[1].get<std::string>(), v[2].get<int64_t>(),  v[3].get<int64_t>(),
              v[4].get<int64_t>(),     v[5].get<uint64_t>(), v[6].get<uint64_t>()};
  }
  return cache;
}

bool HashCache::trusted(const platform::FileInfo& info, int64_t start_ns) {
  const int64_t mtime_ns = info.modified.UnixNano();
  return mtime_ns <= start_ns - kHashCacheSettleNs || mtime_ns < info.changed_ns;
}

HashCache::Entry HashCache::entryOf(const std::string& hash, const platform::FileInfo& info) {
  return Entry{hash, info.size, info.modified.UnixNano(), info.changed_ns, info.inode, info.device};
}

void HashCache::Begin(const Time& start) {
  start_ns_ = start.UnixNano();
  // Entries taken over by a pass that never saved stay usable.
  entries_.merge(seen_);
  seen_.clear();
  files_read_ = 0;
}

Result<protocol::Hashed> HashCache::Hash(platform::Env& env, const std::string& abs,
                                         const platform::FileInfo& info) {
  const bool settled = trusted(info, start_ns_);
  const Entry now = entryOf({}, info);
  auto same = [&](const Entry& e) {
    return e.size == now.size && e.mtime_ns == now.mtime_ns && e.ctime_ns == now.ctime_ns &&
           e.inode == now.inode && e.device == now.device;
  };
  if (settled) {
    // A match moves its node into this pass's entries: no copy, and what
    // is left in entries_ at Save was not used.
    if (auto it = entries_.find(abs); it != entries_.end() && same(it->second)) {
      auto node = seen_.insert(entries_.extract(it)).position;
      return protocol::Hashed{node->second.hash, node->second.size};
    }
    if (auto it = seen_.find(abs); it != seen_.end() && same(it->second)) {
      return protocol::Hashed{it->second.hash, it->second.size};
    }
  }
  ++files_read_;
  ASSIGN_OR_RETURN(auto file, env.OpenRead(abs));
  ASSIGN_OR_RETURN(auto hashed, protocol::HashReader(*file));
  // The identity was taken before reading: a change during the read moves
  // the change time, so the stored entry no longer matches next time.
  if (settled && hashed.size == info.size) {
    seen_[abs] = entryOf(hashed.hash, info);
    changed_ = true;
  }
  return hashed;
}

void HashCache::Remember(const std::string& abs, const std::string& hash,
                         const platform::FileInfo& info) {
  Forget(abs);
  if (!trusted(info, Now().UnixNano())) return;
  entries_[abs] = entryOf(hash, info);
  changed_ = true;
}

void HashCache::Forget(const std::string& abs) {
  if (entries_.erase(abs) + seen_.erase(abs) > 0) changed_ = true;
}

void HashCache::Save(platform::Env& env, const std::string& state_dir) {
  // Entries not used in this pass are dropped.
  if (!entries_.empty()) changed_ = true;
  entries_.swap(seen_);
  seen_.clear();
  if (!changed_) return;
  json::Value doc = json::Value::array();
  for (const auto& [path, e] : entries_) {
    doc.push_back(
        json::Value::array({path, e.hash, e.size, e.mtime_ns, e.ctime_ns, e.inode, e.device}));
  }
  if (writeAtomic(env, cachePath(state_dir), json::Dump(doc), 0600)) changed_ = false;
}

}  // namespace kelbrin::client
