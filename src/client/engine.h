// The sync engine's record and its conversation with the server. One
// engine keeps one shared folder in step with one server; only the
// engine's own thread uses it, and one request is in flight at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "client/errors.h"
#include "client/scan.h"
#include "client/state.h"
#include "config/config.h"
#include "http/client.h"
#include "platform/env.h"
#include "protocol/records.h"

namespace kelbrin::client {

// Limit for waiting on answer headers; transfers themselves have none.
inline constexpr std::chrono::seconds kAnswerHeaderLimit{120};

struct Engine {
  platform::Env* env = nullptr;
  config::Client cfg;  // folder and state absolute, server normalised
  std::string server;  // origin without trailing "/"
  std::string folder;  // absolute
  std::string state;   // absolute
  std::string machineID;
  std::string token;
  std::optional<http::Client> httpc;
  StoredIndex idx;
  bool websiteAccess = false;
  std::map<std::string, Time> dirty;    // by bundle key
  std::map<std::string, Time> wroteAt;  // by bundle key
  Time serverTime;                      // zero until a Date header parsed
  std::string lastState, lastMsg, lastConflict;
  std::string currentFile, lastFile;
  Time lastSynced;
  int64_t filesChanged = 0;
  std::string lastWrittenFile;
  int64_t lastWrittenCount = 0;
  Time lastWrittenSynced;
  HashCache hashCache;
  // Where debug lines go (standard error unless a test replaces it).
  std::function<void(std::string_view)> debugLine;

  // The local-folder view used by the scan.
  LocalFolder local();
  std::string abs(std::string_view rel) const;
  std::string endpoint(std::string_view path) const { return server + std::string(path); }

  // remember/forget change one index entry and save the index when it
  // changed.
  Result<void> remember(const std::string& path, const std::string& hash, int64_t generation,
                        bool bundle);
  Result<void> forget(const std::string& path);

  // Sends req with the bearer token, writing a debug line (method, path
  // without query, outcome, elapsed time) when cfg.Debug is set, and notes
  // the server's Date. Any status is an answer.
  Result<http::ClientResponse> doRequest(const Context& ctx, http::ClientRequest req);
  // Takes the server's clock from a Date header in one of the three HTTP
  // date forms; anything else leaves serverTime alone.
  void noteDate(const http::Headers& h);

  // Enrols or presents cfg.Invite; gives "pending", "active", "refused" or
  // "revoked".
  Result<std::string> postJoin(const Context& ctx);
  // The join state: "revoked" on 401, "pending" on 403, else the server's
  // status text unchecked; "client: join <code>" for other answers.
  Result<std::string> getJoin(const Context& ctx);
  Result<protocol::Changes> getChangesSince(const Context& ctx, int64_t generation);
  // Deletes path on the server unless its copy differs from base_hash;
  // 204 and 404 are success.
  Result<void> deleteRemote(const Context& ctx, const std::string& path,
                            const std::string& base_hash);

  // Marks path (by its bundle key) as written by the engine just now.
  void wrote(std::string_view path);

  // ---- Uploads (resumable, 4 MiB chunks, progress kept in upload.json).

  // Sends local (a file or a bundle as its ZIP) as the new content of its
  // path over base_hash. "client: retry" when the item changed since it
  // was scanned; one fresh restart after "client: offset".
  Result<protocol::FileEntry> upload(const Context& ctx, const std::string& base_hash,
                                     const LocalObj& local);
  struct UploadSnapshot {
    LocalObj local;         // hash and size measured now
    std::string body_path;  // the file sent: the item itself or a ZIP
    int64_t body_size = 0;
    bool temporary = false;  // body_path is a ZIP to delete afterwards
  };
  Result<UploadSnapshot> snapshot(const LocalObj& local);
  Result<protocol::FileEntry> uploadOnce(const Context& ctx, const std::string& base_hash,
                                         bool fresh, const UploadSnapshot& snap);
  Result<std::string> startUpload(const Context& ctx, const std::string& path,
                                  const std::string& base_hash, int64_t size,
                                  const std::string& hash, bool bundle);
  Result<void> putChunk(const Context& ctx, const std::string& id, int64_t offset,
                        std::string bytes);
  Result<protocol::FileEntry> completeUpload(const Context& ctx, const std::string& id);
  // Drops an upload record that the scan shows to be stale.
  void sweepUpload(const LocalScan& scan);

  // ---- Downloads and replacements in the shared folder.

  // Fetches entry's content into the state directory, checks it, and puts
  // it in place unless the local item changed meanwhile ("client: retry").
  Result<void> download(const Context& ctx, const protocol::FileEntry& entry);
  struct TargetSnap {
    bool present = false;
    std::string hash;
    bool bundle = false;
    bool operator==(const TargetSnap&) const = default;
  };
  Result<TargetSnap> targetSnapshot(const std::string& path);
  // "client: unsafe parent for <path>" when a parent of path in the shared
  // folder exists and is not a plain directory.
  Result<void> safeParents(const std::string& path);
  Result<void> installBundle(const std::string& zip_path, const http::Headers& headers,
                             int64_t generation, const protocol::FileEntry& entry);
};

// Reads exactly count bytes of the file at path from offset.
Result<std::string> readAt(platform::Env& env, const std::string& path, int64_t offset,
                           int64_t count);
// The header as a decimal 64-bit integer, or nullopt.
std::optional<int64_t> headerInt(const http::Headers& h, std::string_view name);

// Replacement steps. Each replacement moves the old item into a new
// ".kelbrin-backup-*" directory beside the target, moves the new item in
// and removes the backup; a failure puts the old item back when it can.
Result<std::string> unusedPath(platform::Env& env, const std::string& dir, std::string_view prefix);
Result<void> copyFile(platform::Env& env, const std::string& source, const std::string& target);
Result<void> replaceFile(platform::Env& env, const std::string& source, const std::string& target);
Result<void> replaceDir(platform::Env& env, const std::string& source, const std::string& target);
Result<void> swapPath(platform::Env& env, const std::string& item, const std::string& target);

// Builds the engine from a validated configuration: absolute paths, state
// directory (0700), shared folder prepared (unless a cleanup order removed
// it), token, HTTP client, index.
Result<std::unique_ptr<Engine>> newEngine(platform::Env& env, const config::Client& cfg);

// The HTTP client of the engine: system roots plus the CA file, TLS 1.2 at
// least, 120 seconds for answer headers, no overall limit.
Result<http::Client> newHTTPClient(const std::string& ca_file);

// The engine's error for an answer it did not expect (body read up to
// 1 MiB): 401 revoked, 403 pending, 404 ErrNotExist, 409 offset or a
// conflict error with the body, 413 quota, 416 offset, body error "offset"
// offset, else "client: http <code>[: <error>]".
Error statusErr(http::ClientResponse& resp);

// "12ms", "1.5s", "2m3s": a duration in milliseconds the way people read it.
std::string formatElapsed(int64_t ms);

}  // namespace kelbrin::client
