// A cache of file hashes kept in the state directory, so that a scan does
// not read every file's content on every turn. A cached hash is used only
// while the file's size, modification time (nanoseconds), change time,
// inode and device are all unchanged, and only when the file's times show
// that any later write would move its modification time: a file written
// within the same clock tick as its hashing might change again without any
// of those values changing, so it is hashed again next time. That holds
// when the modification time was at least two seconds older than the start
// of the scan that hashed it, or older than the file's own change time (a
// write sets both to the current time, so a later one sets a modification
// time at least the change time seen). With these rules a scan gives
// exactly what hashing every file would give.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "platform/env.h"
#include "protocol/hash.h"

namespace kelbrin::client {

inline constexpr char kHashCacheFile[] = "hash-cache.json";
inline constexpr int64_t kHashCacheSettleNs = 2'000'000'000;

class HashCache {
 public:
  // Loads the cache of state_dir. A missing, unreadable or corrupt file
  // gives an empty cache: the cache only ever saves work.
  static HashCache Load(platform::Env& env, const std::string& state_dir);

  // Marks the start of a pass (a scan): entries not looked up or stored
  // before Save are dropped, and hashes stored from now on are kept only
  // for files whose modification time is kSettleNs older than start.
  void Begin(const Time& start);

  // The hash of the file at abs whose current stat is info: the cached one
  // when every identity value matches, else the file is read and hashed
  // (and the result stored when it may be trusted later).
  Result<protocol::Hashed> Hash(platform::Env& env, const std::string& abs,
                                const platform::FileInfo& info);

  // Notes the hash of a file this program has just written whole and
  // checked, whose current stat is info, so that the next scan need not
  // read it back. Kept only when it may be trusted (see above).
  void Remember(const std::string& abs, const std::string& hash, const platform::FileInfo& info);
  // Drops what is known of the file at abs: it is read at its next lookup.
  void Forget(const std::string& abs);

  // Writes the cache when it changed during the pass; errors are ignored
  // (a lost cache only costs hashing again).
  void Save(platform::Env& env, const std::string& state_dir);

  // Number of files whose content was read since Begin.
  int64_t files_read() const { return files_read_; }

 private:
  struct Entry {
    std::string hash;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
  };
  // Whether the file's times make a cached hash trustworthy, for a pass
  // started at start_ns.
  static bool trusted(const platform::FileInfo& info, int64_t start_ns);
  static Entry entryOf(const std::string& hash, const platform::FileInfo& info);

  std::map<std::string, Entry> entries_;  // by absolute path; not yet used in this pass
  std::map<std::string, Entry> seen_;     // entries used or stored in this pass
  int64_t start_ns_ = 0;
  bool changed_ = false;
  int64_t files_read_ = 0;
};

}  // namespace kelbrin::client
