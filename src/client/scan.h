// The local picture of the shared folder: which relative paths exist and
// what their content hashes are. Bundle folders (names with the bundle
// extension) count as one item hashed by their manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "client/hash_cache.h"
#include "platform/env.h"
#include "protocol/hash.h"

namespace kelbrin::client {

// The local view of one relative path; the zero value means "not present".
struct LocalObj {
  bool Present = false;
  bool Unreadable = false;  // present, but its content cannot be hashed now
  std::string Path;         // clean relative "/" path
  std::string Hash;         // content or manifest hash; empty when Unreadable
  int64_t Size = 0;         // bytes; for a bundle the sum of its members
  bool Bundle = false;
  std::string Abs;  // absolute path on this computer
  // For a file: its modification time (nanoseconds since 1970) and inode
  // as they were when it was hashed. Settled when that modification was
  // kHashCacheSettleNs older than the scan: a later change then moves the
  // size, the time or the inode, while one within the same clock tick as
  // an unsettled modification may move none of them.
  int64_t ModifiedNs = 0;
  uint64_t Inode = 0;
  bool Settled = false;
  bool operator==(const LocalObj&) const = default;
};

using LocalScan = std::map<std::string, LocalObj>;

// What a scan needs to know of the engine. env outlives the value.
struct LocalFolder {
  platform::Env* env = nullptr;
  std::string folder;  // absolute, clean
  std::string state;   // absolute, clean
  bool website_access = false;
  HashCache* cache = nullptr;  // optional
  // Names on disk that differ from their clean form (a decomposed name, for
  // one): clean relative path -> relative path as it is on disk. Each scan
  // replaces the content; absPath consults it. Optional.
  std::map<std::string, std::string>* aliases = nullptr;
  std::function<Time()> now = [] { return Now(); };  // start of a scan
};

// The absolute path of a relative "/" path under the shared folder, under
// the names the item and its folders have on disk when the last scan saw
// them spelled differently.
std::string absPath(const LocalFolder& lf, std::string_view rel);
// rel with its longest prefix found in aliases replaced by the name on disk.
std::string onDiskPath(const std::map<std::string, std::string>& aliases, std::string_view rel);

// Hashes the file at abs (links followed) in one pass.
Result<protocol::Hashed> hashFile(platform::Env& env, const std::string& abs);

// The clean relative "/" path of path under base (both absolute); "" for
// base itself. ErrInvalidPath for a path outside base or one CleanPath
// refuses.
Result<std::string> relUnder(std::string_view base, std::string_view path);

// True when path is dir or lies below it (lexically, after cleaning).
bool withinDir(std::string_view dir, std::string_view path);

// The bundle folder at abs as one item: its manifest hash and member total,
// or {present, unreadable, bundle} when a member cannot be read or is a
// link or special file.
LocalObj hashBundle(platform::Env& env, const std::string& abs, std::string_view rel);

// Walks the shared folder in byte order of names and gives every
// synchronised path. Passed over: the state directory, ignored names, the
// former website area and the website area without website access, names
// that are not clean paths. A link stops the scan with "scan <abs>:
// symbolic links are not supported in the shared folder", a special file
// with "scan <abs>: unsupported file type", a walk error with "scan <abs>:
// <cause>". Files that cannot be read are listed as unreadable, and so are
// two items whose names clean to the same path (neither may stand for the
// other). With a cache, unchanged files are not read again.
Result<LocalScan> scan(const LocalFolder& lf);

// The part of scan's picture at each key (a bundle key) and below it, as a
// whole scan would give it: for the paths the watcher reported, when the
// rest of the folder is known not to have changed. Keys that are missing,
// or that a whole scan passes over, give nothing. The cache is consulted
// but not saved.
Result<LocalScan> scanKeys(const LocalFolder& lf, const std::set<std::string>& keys);

// The local view of one path. err is set when the view is not complete:
// the lookup's error (ErrNotExist for a missing path) with a zero obj,
// "client: symbolic link at <abs>", ErrInvalidArgument for a folder that
// is not a bundle, or the hash error of an unreadable file (obj then says
// present and unreadable).
struct StatOutcome {
  LocalObj obj;
  Result<void> err;
};
StatOutcome statPath(const LocalFolder& lf, std::string_view rel);

}  // namespace kelbrin::client
