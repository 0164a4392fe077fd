// The sync engine's files in its state directory (the computer's token, the
// index of what was last agreed with the server, the unfinished upload, the
// status file and the activity log) and the start-up repair of the shared
// folder. Only the engine's own thread writes these files; the dashboard
// reads the status file and the log, which are replaced whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "platform/env.h"
#include "protocol/records.h"

namespace kelbrin::client {

inline constexpr char kTokenFile[] = "token";
inline constexpr char kIndexFile[] = "index.json";
inline constexpr char kUploadFile[] = "upload.json";
inline constexpr char kStatusFile[] = "status.json";
inline constexpr char kActivityFile[] = "activity.log";
// The folder this computer was approved for, and the receipts of cleanup
// orders ("purge-result-<order id>.json").
inline constexpr char kBindingFile[] = "purge-binding.json";
inline constexpr char kReceiptPrefix[] = "purge-result-";
inline constexpr int64_t kActivityCutAt = 512 << 10;  // cut when larger than this
inline constexpr int64_t kActivityKeep = 256 << 10;   // keep at most this much

// One path on which client and server last agreed.
struct StoredFile {
  std::string Hash;
  int64_t Generation = 0;
  bool Bundle = false;
  bool operator==(const StoredFile&) const = default;
};

// The content of index.json: the change-feed cursor and the agreed files,
// keyed by clean relative path, and the room epoch they belong to (empty
// until a server named one).
struct StoredIndex {
  int64_t Generation = 0;
  std::map<std::string, StoredFile> Files;
  std::string Epoch;
};

// The content of upload.json: the one unfinished upload.
struct StoredUpload {
  std::string ID;
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  std::string BaseHash;
  bool Bundle = false;
  int64_t Sent = 0;
  bool operator==(const StoredUpload&) const = default;
};

// Replaces path with bytes as a whole: a ".tmp-*" file beside it with mode,
// flushed, renamed over path, directory flushed (errors there ignored).
// Without durable nothing is flushed (for files only read for display).
Result<void> writeAtomic(platform::Env& env, const std::string& path, std::string_view bytes,
                         uint32_t mode, bool durable = true);

// The token kept in "token": 64 hex digits. A missing file or one holding
// anything else is replaced by a fresh random token (0600).
Result<std::string> loadToken(platform::Env& env, const std::string& state_dir);

// The stored index; empty when the file is missing or blank. Entries whose
// key is not a clean path, is ignored or lies inside a bundle are dropped;
// the rest are kept under their clean key. A file that does not decode is
// an error.
Result<StoredIndex> loadIndex(platform::Env& env, const std::string& state_dir);
Result<void> saveIndex(platform::Env& env, const std::string& state_dir, const StoredIndex& idx);

// The unfinished upload, or nullopt (no file, blank, or without id or path).
Result<std::optional<StoredUpload>> loadUpload(platform::Env& env, const std::string& state_dir);
// Replaced atomically but not flushed to the disk (see state.cc).
Result<void> saveUpload(platform::Env& env, const std::string& state_dir, const StoredUpload& u);
// Deletes upload.json; a missing file is fine.
Result<void> removeUpload(platform::Env& env, const std::string& state_dir);

// The bytes of status.json for s: indented JSON and a line feed, times in UTC.
Result<std::string> statusJSON(const protocol::Status& s);

// Appends "<local time> <message>" to activity.log (0600), first cutting a
// log above 512 KiB back to its last 256 KiB from a line start. A line that
// cannot be written is dropped.
void appendActivity(platform::Env& env, const std::string& state_dir, const Time& now,
                    std::string_view message);

// The unit of work a relative path belongs to: the path up to and including
// its first element with the bundle extension, or the path itself.
std::string bundleKey(std::string_view rel);

// Removes the temporary items an engine stopped midway left in its state
// directory (".download-", ".unpack-", ".bundle-" and ".tmp-" names with
// the 12 hex digits of a temporary name). REQUIRES: no engine works on
// state_dir.
Result<void> sweepStateDir(platform::Env& env, const std::string& state_dir);

// Creates the shared folder (0755) when missing, refuses a link, and
// repairs replacements a crash interrupted: a ".kelbrin-backup-*" directory
// holding the one item it replaced is moved back when its place is free,
// and ".kelbrin-stage-<12 hex digits>" items (new content not yet put in
// place) are removed. REQUIRES: no replacement is under way in folder.
Result<void> ensureSharedFolder(platform::Env& env, const std::string& folder);

}  // namespace kelbrin::client
