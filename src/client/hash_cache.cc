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

void HashCache::Begin(const Time& start) {
  start_ns_ = start.UnixNano();
  seen_.clear();
  files_read_ = 0;
}

Result<protocol::Hashed> HashCache::Hash(platform::Env& env, const std::string& abs,
                                         const platform::FileInfo& info) {
  const Entry now{"",         info.size,  info.modified.UnixNano(), info.changed_ns,
                  info.inode, info.device};
  const bool settled = now.mtime_ns <= start_ns_ - kHashCacheSettleNs;
  if (auto it = entries_.find(abs); it != entries_.end() && settled) {
    Entry want = it->second;
    want.hash.clear();
    if (want == now) {
      seen_[abs] = it->second;
      return protocol::Hashed{it->second.hash, it->second.size};
    }
  }
  ++files_read_;
  ASSIGN_OR_RETURN(auto file, env.OpenRead(abs));
  ASSIGN_OR_RETURN(auto hashed, protocol::HashReader(*file));
  // The identity was taken before reading: a change during the read moves
  // the change time, so the stored entry no longer matches next time.
  if (settled && hashed.size == now.size) {
    Entry e = now;
    e.hash = hashed.hash;
    seen_[abs] = e;
    changed_ = true;
  }
  return hashed;
}

void HashCache::Save(platform::Env& env, const std::string& state_dir) {
  if (seen_.size() != entries_.size()) changed_ = true;
  entries_ = std::move(seen_);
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
