// The sync engine's record and its conversation with the server. One
// engine keeps one shared folder in step with one server. Only the engine's
// own thread changes it; the transfers of a turn (transfers.h) send
// requests and read and write files beside it through the members marked
// "any thread".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "client/errors.h"
#include "client/scan.h"
#include "client/state.h"
#include "config/config.h"
#include "http/client.h"
#include "platform/env.h"
#include "platform/notify.h"
#include "platform/watcher.h"
#include "protocol/records.h"

namespace kelbrin::client {

class Transfers;

// Limit for waiting on answer headers; transfers themselves have none.
inline constexpr std::chrono::seconds kAnswerHeaderLimit{120};

// The size of a version that is not known (taken from the stored index,
// or a version that a refused upload named).
inline constexpr int64_t kUnknownSize = -1;

// The server side of one path in a turn: from the stored index, or laid
// over it from this turn's change feed (InBatch).
struct RemoteObj {
  bool Present = false;
  std::string Hash;
  std::string By;  // empty when taken from the stored index
  int64_t Generation = 0;
  bool Bundle = false;
  bool InBatch = false;
  int64_t Size = kUnknownSize;  // known for entries of the feed
  bool operator==(const RemoteObj&) const = default;
};
using RemoteView = std::map<std::string, RemoteObj>;

// How a turn went, set by its actions.
struct TurnFlags {
  bool pending = false;     // a path was passed over or must be retried
  bool holdCursor = false;  // a path of this turn's feed was not settled
  bool quota = false;       // an upload was refused: the server is full
  bool conflict = false;    // a conflict was reported or given up on
  bool failed = false;      // a path's action failed and was passed over
  // Paths a download could not place because another spelling of the name
  // is on disk (case_clash.cc).
  std::vector<std::string> caseClashes;
  // Paths passed over, for the next turn to look at again.
  std::set<std::string> retry;
  bool rescan = false;  // the next turn scans the whole folder
};

// Status states of the engine.
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStatePending[] = "pending";
inline constexpr char kStateSyncing[] = "syncing";
inline constexpr char kStateSynced[] = "synced";
inline constexpr char kStateOffline[] = "offline";
inline constexpr char kStateRevoked[] = "revoked";
inline constexpr char kStateConflict[] = "conflict";
inline constexpr char kStateQuota[] = "quota";
inline constexpr char kStatePurging[] = "purging";
inline constexpr char kStatePurged[] = "purged";
inline constexpr char kStatePurgeFailed[] = "purge_failed";

// Sync loop timers.
inline constexpr std::chrono::seconds kJoinWait{1};
inline constexpr std::chrono::seconds kWaitingNotice{30};
inline constexpr std::chrono::seconds kTurnClock{5};
inline constexpr std::chrono::seconds kDebounce{2};
inline constexpr std::chrono::seconds kQuietPeriod{2};
inline constexpr std::chrono::seconds kOwnWriteWindow{1};
// Least time between two reads of the watcher's queue within a turn.
inline constexpr std::chrono::milliseconds kEventPoll{100};
// A turn scans the whole folder at least this often, even when the watcher
// reported nothing: a safety net for changes it may have missed.
inline constexpr std::chrono::minutes kRescanEvery{10};

// Files up to this size are sent in one chunk beside other transfers.
inline constexpr int64_t kWholeUploadLimit = 1 << 20;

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
  std::map<std::string, Time> dirty;  // by bundle key
  Time dirtyAll;                      // when lost watcher events last made every key dirty
  // Events were taken since the sync loop last looked: it restarts its
  // debounce timer.
  bool eventsTaken = false;
  // When isQuiet last read the watcher's queue.
  std::chrono::steady_clock::time_point lastTake;
  std::map<std::string, Time> wroteAt;  // by bundle key
  // What a turn looks at. With a watcher, only the keys it reported (and
  // those earlier turns passed over) and the paths of the feed; the whole
  // folder at the start of the sync loop, after the watcher lost events,
  // after a turn that failed or met a conflict, a full server or a clash of
  // names, and at least every rescanEvery. Without a watcher, always the
  // whole folder. rescanEvery may be changed from any thread while the
  // loop runs.
  std::set<std::string> unsettled;  // by bundle key
  bool rescan = true;
  std::chrono::steady_clock::time_point lastRescan{};
  std::atomic<std::chrono::steady_clock::duration> rescanEvery{kRescanEvery};
  bool wholeScanDue() const;
  // The factory of the sync loop's watcher (tests may replace it).
  std::function<Result<std::unique_ptr<platform::Watcher>>()> newWatcher = platform::NewWatcher;
  // How many transfers of a turn run at once: enough that the round trips
  // of small files overlap well and that the server and the receiver
  // flush many of them at once (8 gave 425 files/s, 16 457, 32 582 on two
  // cores). Each holds one small file in memory at most.
  size_t transferLanes = 32;
  // The sync loop's clock (kTurnClock; tests may change it).
  std::chrono::steady_clock::duration turnClock = kTurnClock;
  // Guards serverTime and the debug lines, which requests on any thread
  // touch.
  std::mutex linkMu;
  Time serverTime;  // zero until a Date header parsed; guarded by linkMu
  std::string lastState, lastMsg, lastConflict;
  std::string currentFile, lastFile;
  Time lastSynced;
  int64_t filesChanged = 0;
  // Turns that looked at items (here or in the feed), whether or not they
  // moved any; the others found nothing to look at.
  int64_t turnsLooking = 0;
  std::string lastWrittenFile;
  int64_t lastWrittenCount = 0;
  Time lastWrittenSynced;
  HashCache hashCache;
  // Names on disk spelled differently from their clean path, as the last
  // scan found them; abs() uses them so no second copy appears beside.
  std::map<std::string, std::string> aliases;
  // Where debug lines go (standard error unless a test replaces it).
  std::function<void(std::string_view)> debugLine;
  // Where status lines go (standard output unless a test replaces it).
  std::function<void(std::string_view)> outLine;
  // The file-system watcher while the sync loop runs.
  std::unique_ptr<platform::Watcher> watch;
  // Shows conflict notices; none means they are not shown. Not owned.
  platform::Notifier* notifier = nullptr;

  // The local-folder view used by the scan.
  LocalFolder local();
  std::string abs(std::string_view rel) const;
  std::string endpoint(std::string_view path) const { return server + std::string(path); }
  // The path of purge-binding.json.
  std::string bindingPath() const;

  // remember/forget change one index entry in memory. The index is saved
  // at most once per indexSaveEvery while work goes on; flushIndex saves
  // what is left. A change lost in a crash is harmless: the cursor is only
  // saved together with every entry, so the next turn meets the path again
  // and the three-way decision records it without a transfer.
  Result<void> remember(const std::string& path, const std::string& hash, int64_t generation,
                        bool bundle);
  Result<void> forget(const std::string& path);
  // Saves the index now when it has unsaved changes, after flushing the
  // folders that downloads placed items in since the last save: an entry
  // is recorded only once its item is durable. Downloaded bytes are
  // flushed before they are placed (makeDurable); the folders are flushed
  // here once per save rather than once per item.
  Result<void> flushIndex();
  std::set<std::string> unflushedDirs;  // absolute
  // Notes a change of idx; saves it unless the last save is too recent.
  Result<void> indexChanged();
  bool indexDirty = false;  // idx differs from index.json
  std::chrono::steady_clock::time_point indexSavedAt{};
  std::chrono::steady_clock::duration indexSaveEvery = std::chrono::seconds(1);

  // Sends req with the bearer token, writing a debug line (method, path
  // without query, outcome, elapsed time) when cfg.Debug is set, and notes
  // the server's Date. Any status is an answer; without one the error is
  // "client: server unreachable" with the HTTP client's message. Any
  // thread.
  Result<http::ClientResponse> doRequest(const Context& ctx, http::ClientRequest req);
  // Takes the server's clock from a Date header in one of the three HTTP
  // date forms; anything else leaves serverTime alone. Any thread.
  void noteDate(const http::Headers& h);
  // The server's clock as last seen; zero before any Date header.
  Time serverClock();

  // Enrols or presents cfg.Invite; gives "pending", "active", "refused" or
  // "revoked".
  Result<std::string> postJoin(const Context& ctx);
  // The join state: "revoked" on 401, "pending" on 403, else the server's
  // status text unchecked; "client: join <code>" for other answers.
  Result<std::string> getJoin(const Context& ctx);
  Result<protocol::Changes> getChangesSince(const Context& ctx, int64_t generation);
  // The change feed asked to wait for news past generation (the query
  // "wait"). held is the wait the server granted (its header
  // X-Kelbrin-Wait): 0 when it answered at once without news to give, none
  // when it does not wait at all. Any thread.
  struct HeldFeed {
    protocol::Changes feed;
    std::optional<int64_t> held;
  };
  Result<HeldFeed> waitForChanges(const Context& ctx, int64_t generation,
                                  std::chrono::seconds wait);
  // The generation of the last feed a turn read: news is what lies past it.
  int64_t feedSeen = 0;
  // Deletes path on the server unless its copy differs from base_hash;
  // 204 and 404 are success.
  Result<void> deleteRemote(const Context& ctx, const std::string& path,
                            const std::string& base_hash);

  // Marks path (by its bundle key) as written by the engine just now.
  void wrote(std::string_view path);
  // True unless a file-system event touched path's bundle key, or lost
  // events made every key dirty, less than the quiet period ago. Events the
  // watcher holds are taken first, so a change that a scan has seen is
  // never judged quiet for want of its event.
  bool isQuiet(std::string_view path);
  // True while lost watcher events make every key dirty.
  bool eventsLost() const;
  // Takes the watcher's queued events without waiting (noteEvent each) and
  // drops its queued errors; sets eventsTaken when there were events.
  void takeEvents();
  // Takes one watcher event on the absolute path: marks its bundle key dirty
  // (unless the engine wrote it within the own-write window; ignored and
  // outside paths are passed over) and watches a new directory. Lost events
  // make every key dirty and renew the watches of the whole folder.
  void noteEvent(const std::string& path, platform::WatchKind kind);
  // Watches the directory at path (rel below the folder) after a creation
  // or rename event: a bundle on its own, other directories with their
  // subdirectories. Only while a watcher exists.
  void maybeWatch(const std::string& path, platform::WatchKind kind, const std::string& rel);
  // Adds watches for dir and the directories below it that are synchronised
  // as folders (a bundle gets a watch of its own and is not entered; the
  // state directory and ignored folders are left out). Only while a watcher
  // exists; errors are ignored.
  void watchTree(const std::string& dir);

  // ---- Status file, standard output, activity log.

  // Writes status.json when anything shown changed; a new state, message
  // or conflict path also gives a standard-output line and an activity
  // line, and a conflict with a message a desktop notice. A change of the
  // progress alone (current and last file, count, last synced) is written
  // only when the last write is statusEvery old; flushStatus writes it.
  void setStatus(std::string_view state, std::string_view message, std::string_view conflict_path);
  void flushStatus();
  void writeStatus(std::string_view state, std::string_view message, std::string_view conflict_path,
                   bool flush);
  std::chrono::steady_clock::time_point statusWrittenAt{};
  std::chrono::steady_clock::duration statusEvery = std::chrono::milliseconds(250);
  // "syncing" unless the status shows quota, revoked, syncing or conflict.
  void markSyncing();
  void fileStart(std::string_view action, std::string_view path);
  void fileEnd(std::string_view action, std::string_view path, const Result<void>& outcome);
  void recordActivity(std::string_view message);

  // ---- Uploads (resumable, 4 MiB chunks, progress kept in upload.json).

  // Sends local (a file or a bundle as its ZIP) as the new content of its
  // path over base_hash. "client: retry" when the item changed since it
  // was scanned; one fresh restart after "client: offset". A file is read
  // once, hashed as it is sent (a resumed upload reads what was sent before
  // once more); when it turns out to differ from local, the server is left
  // to refuse the completion and "client: retry" is given.
  Result<protocol::FileEntry> upload(const Context& ctx, const std::string& base_hash,
                                     const LocalObj& local);
  // Sends a file (not a bundle) of at most kWholeUploadLimit bytes, read
  // once: "client: retry" when it differs from local. In one request
  // (putWhole) while the server answers it, else in one chunk of the
  // three upload requests. Keeps no upload record, as there is nothing to
  // resume; one fresh restart after "client: offset". Any thread.
  Result<protocol::FileEntry> uploadWhole(const Context& ctx, const std::string& base_hash,
                                          const LocalObj& local);
  // The single-request upload of bytes as path's content over base_hash.
  // ErrNotExist from a server without it. Any thread.
  Result<protocol::FileEntry> putWhole(const Context& ctx, const std::string& path,
                                       const std::string& base_hash, const std::string& hash,
                                       std::string bytes);
  // False once the server answered the single-request upload with 404: it
  // is older, and small files go through the three upload requests.
  std::atomic<bool> wholeRoute{true};
  struct UploadSnapshot {
    LocalObj local;         // a bundle's hash and size measured now
    std::string body_path;  // the file sent: the item itself or a ZIP
    int64_t body_size = 0;
    bool temporary = false;  // body_path is a ZIP to delete afterwards
  };
  Result<UploadSnapshot> snapshot(const LocalObj& local);
  Result<protocol::FileEntry> uploadOnce(const Context& ctx, const std::string& base_hash,
                                         bool fresh, const UploadSnapshot& snap);
  // The three upload requests. Any thread.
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
  // it in place of seen, what the scan found at the path (nothing when not
  // present): safeParents, checkSpelling, fetch, place. entry.Size is
  // kUnknownSize when the size of its version is not known.
  Result<void> download(const Context& ctx, const protocol::FileEntry& entry, const LocalObj& seen);
  // "client: unsafe parent for <path>" when a parent of path in the shared
  // folder exists and is not a plain directory.
  Result<void> safeParents(const std::string& path);
  // Content fetched for a path, flushed to a temporary file in the state
  // directory that goes when this does (unless placed).
  struct Fetched {
    platform::Env* env = nullptr;
    std::string tmp;
    bool bundle = false;
    std::string hash;  // checked for a file; announced for a bundle
    int64_t generation = 0;
    // A bundle's member total as its entry names it, or kUnknownSize.
    int64_t size = kUnknownSize;
    // The count of fetches that had finished writing when this one did
    // (fetchesWritten).
    uint64_t written = 0;
    Fetched() = default;
    Fetched(Fetched&& o) noexcept;
    Fetched& operator=(Fetched&& o) noexcept;
    ~Fetched();
  };
  // Fetches the content of path (entry gives the bundle flag, hash, size
  // and generation the answer leaves out) and checks a file's size and
  // hash. The answer is the entry's version unless it names another hash;
  // a file of that version is read to one byte past its size at most.
  // Other bodies and every bundle archive are read only while they fit in
  // the free space of the state directory. "client: size mismatch for
  // <path>", "client: hash mismatch for <path>", "client: <path> does not
  // fit on the disk". Any thread.
  Result<Fetched> fetch(const Context& ctx, const std::string& path,
                        const protocol::FileEntry& entry);
  // Puts fetched content in place of path and records it when the item
  // there is still seen (swapPath); "client: retry" when it changed.
  Result<void> place(const std::string& path, const LocalObj& seen, const Fetched& got);
  // Tells the hash cache the hash of a downloaded file just moved to
  // target, written as written shows, unless something changed it since.
  void rememberHash(const std::string& target, const std::string& hash,
                    const platform::FileInfo& written);
  // Makes the content of a fetched file durable before it is placed. The
  // files that fetches finished writing are flushed together, once for
  // all of them, rather than one by one as each arrives.
  Result<void> makeDurable(const Fetched& got);
  std::atomic<uint64_t> fetchesWritten{0};  // any thread
  uint64_t fetchesDurable = 0;              // fetches 1..fetchesDurable are flushed
  // Unpacks a fetched bundle, never past the member total its entry names
  // nor past the free space of the state directory, and puts it in place.
  Result<void> installBundle(const std::string& path, const LocalObj& seen, const Fetched& got);

  // ---- One turn: the feed, the folder and the index combined.

  Result<void> reconcile(const Context& ctx);
  // Carries out the action for path. With transfers, an upload of a small
  // file or a download runs there and is finished by a later call of it.
  Result<void> apply(const Context& ctx, const std::string& path, TurnFlags& flags,
                     const LocalObj& local, const RemoteObj& remote,
                     Transfers* transfers = nullptr);
  Result<void> putAction(const Context& ctx, const std::string& base_hash, TurnFlags& flags,
                         const LocalObj& local, const RemoteObj& remote);
  // Records a finished upload, or handles its refusal (uploadErr).
  Result<void> putDone(const Context& ctx, Result<protocol::FileEntry> sent, TurnFlags& flags,
                       const LocalObj& local, const RemoteObj& remote);
  // Ends an action: "client: retry" leaves the path for a later turn
  // (pending, and the cursor held for a path of this feed), and so does
  // any other failure that does not end the turn (errorsEndTurn), which
  // the status shows as "Could not sync <path>: <error>. Retrying..." unless
  // this turn met a conflict or a full server. The outcome goes to the
  // activity log.
  Result<void> settle(std::string_view action, const std::string& path, TurnFlags& flags,
                      const RemoteObj& remote, bool was_pending, bool was_quota, Result<void> done);
  Result<void> deleteLocal(const std::string& path, const LocalObj& local);
  // Removes the former website area, and the website area while this
  // computer has no access to it, from the folder and the index.
  Result<void> pruneWebsiteFiles();
  // Sets the status at the end of a turn.
  void finish(const TurnFlags& flags);
  // Raises the stored cursor to generation and saves the index.
  Result<void> setCursor(int64_t generation);
  // Forgets the cursor, the agreed files and the unfinished upload of a
  // room that was put back from a backup, and records its new epoch: the
  // next feed is read from the start, and every difference becomes an
  // upload or a conflict copy, never a deletion.
  Result<void> startOver(const std::string& epoch);

  // ---- Conflicts: no version is ever lost.

  Result<void> uploadErr(const Context& ctx, const Error& err, TurnFlags& flags,
                         const LocalObj& local, const RemoteObj& remote);
  Result<void> resolveConflict(const Context& ctx, const std::string& path, TurnFlags& flags,
                               int depth, const LocalObj& local, const RemoteObj& remote,
                               const protocol::ErrorBody& facts);

  // ---- Names that differ only in letter case (case_clash.cc).

  // ErrCaseClash when an element of path exists on disk under another
  // spelling, so that writing path would land on another item. An empty
  // folder above spelled otherwise holds nothing synchronised: it is given
  // path's spelling first.
  Result<void> checkSpelling(const std::string& path);
  // Reports the first path of flags.caseClashes that the folder still
  // cannot hold as a conflict; a clash with an empty folder is left to the
  // next turn, which respells the folder.
  void reportCaseClashes(TurnFlags& flags);
  // A local rename by letter case alone meets the server's refusal of the
  // new spelling while the old one is live there. When refused says so for
  // the creation of local.Path and the old spelling is gone from the folder
  // under its own name, the old spelling is deleted on the server (over the
  // agreed hash, when the index holds one) and local is sent once more;
  // otherwise refused is given back.
  Result<protocol::FileEntry> retryCaseRename(const Context& ctx,
                                              Result<protocol::FileEntry> refused,
                                              const LocalObj& local, const RemoteObj& remote);
  // True, with the conflict reported, when err refuses local because the
  // server holds a file where local's path has a folder: a copy beside the
  // path would be refused alike, so the file stays here as it is.
  bool refusedUnderFile(const Error& err, TurnFlags& flags, const LocalObj& local);

  // ---- The sync loop.

  // Turns at start, on the clock and after file-system events until ctx
  // ends (no error) or a turn meets revoked or pending (that error).
  Result<void> sync(const Context& ctx);
  // One reconciliation; failures other than revoked and pending become the
  // "offline" status and no error.
  Result<void> turn(const Context& ctx);

  // ---- Cleanup orders.

  // Records, once the server has named this computer, which folder it was
  // approved for (server, computer ID, folder, folder with links resolved).
  // Later calls give "folder binding differs from the approved computer"
  // when any of the four changed; without a computer ID it does nothing.
  Result<void> bindPurgeFolder();
  // Fetches the cleanup order of this revoked computer and carries it out:
  // confirms the start, removes the shared folder when every safety test
  // passes, saves the receipt and sends it. Reports only through the
  // status. Every step may be repeated: a saved receipt is sent again
  // without touching the folder.
  void pollPurge(const Context& ctx);
  // A request to the cleanup-order endpoints: "/api/v1/purge" + suffix, a
  // body sent as JSON.
  Result<http::ClientResponse> purgeRequest(const Context& ctx, std::string_view method,
                                            std::string_view suffix,
                                            std::optional<std::string> body);
  // Why the shared folder must not be removed for the order of machine_id,
  // or no error. A missing folder gives ErrNotExist.
  Result<void> safePurgeFolder(std::string_view machine_id);
};

// The server side of every path: the stored index (without the former
// website area, and without the website area while access is off) with the
// feed's entries laid over it in order.
// With keys, only the paths that are a key or lie below one (and the
// feed's).
RemoteView remoteView(const StoredIndex& idx, const protocol::Changes& feed, bool website_access,
                      const std::set<std::string>* keys = nullptr);
// Every path of both views in byte order.
std::vector<std::string> unionPaths(const LocalScan& local, const RemoteView& remote);

// What the room epoch of a feed asks of a computer holding idx.
enum class EpochStep {
  kKeep,       // nothing changes: same epoch, or a server without epochs
  kAdopt,      // the first epoch seen: recorded, the index kept
  kStartOver,  // another epoch than the recorded one: the room was put
               // back from a backup (Engine::startOver)
};
EpochStep epochStep(const StoredIndex& idx, const protocol::Changes& feed);

// What RunWithInvites uses besides its configuration; empty fields take
// the real ones.
struct RunOptions {
  platform::Env* env = nullptr;                   // Env::Default()
  platform::Notifier* notifier = nullptr;         // platform::NewNotifier()
  std::function<void(std::string_view)> outLine;  // standard output
};

// The engine's entry point: builds the engine, enrols the computer, waits
// for approval (taking invitation codes from invites, which may be null),
// then keeps the folder in step until ctx ends (no error). Errors: an
// invalid configuration, an engine that cannot be built, a rejected
// invitation code.
Result<void> RunWithInvites(const Context& ctx, Channel<std::string>* invites,
                            const config::Client& cfg, const RunOptions& opts = {});

// A waiting time to the nearest whole second with the units h, m and s,
// leading zero units left out: "45s", "2m0s", "1h0m5s".
std::string waitedText(std::chrono::nanoseconds d);

// Reads at most limit bytes of r (less at its end).
Result<std::string> readAtMost(Reader& r, int64_t limit);

// A POST request to url carrying body as JSON.
http::ClientRequest jsonPost(std::string url, std::string body);

// The header as a decimal 64-bit integer, or nullopt.
std::optional<int64_t> headerInt(const http::Headers& h, std::string_view name);

// Replacement steps. The new content is staged beside the target as
// ".kelbrin-stage-*" and swapped in by swapPath. The folder whose entries
// a swap changed is flushed at once, or, when unflushed is given, added to
// it for the caller to flush before it records the item.
Result<void> copyFile(platform::Env& env, const std::string& source, const std::string& target);
Result<void> replaceFile(platform::Env& env, const std::string& source, const std::string& target,
                         const LocalObj& seen, std::set<std::string>* unflushed = nullptr);
Result<void> replaceDir(platform::Env& env, const std::string& source, const std::string& target,
                        const LocalObj& seen, std::set<std::string>* unflushed = nullptr);
// Puts item in the place of target while target still holds what the scan
// saw there (seen; nothing when not present), and only then: the old item
// is moved into a new ".kelbrin-backup-*" directory beside target and
// checked (movedUnchanged), item is moved in unless something took the
// place meanwhile, and the backup is removed. "client: retry" when target
// changed since the scan: a changed old item is put back, and a new one
// that appeared stays. item is left where it was on every failure.
Result<void> swapPath(platform::Env& env, const std::string& item, const std::string& target,
                      const LocalObj& seen, std::set<std::string>* unflushed = nullptr);
// Moves the item at target aside into a new ".kelbrin-backup-*" directory
// beside it and gives that directory when the item is still seen; a
// changed item is put back and "client: retry" given, as is a missing one.
// The caller removes the directory or puts the item back (restoreAside).
Result<std::string> moveAsideUnchanged(platform::Env& env, const std::string& target,
                                       const LocalObj& seen);
// Puts the item moved aside into backup_dir back at target unless
// something took its place; then it stays there, named in the error.
Result<void> restoreAside(platform::Env& env, const std::string& backup_dir,
                          const std::string& target);
// True when the item at path, renamed since the scan (which keeps a file's
// time and inode), is still what seen describes: for a file the same size,
// modification time and inode, and the same hash unless seen is settled;
// for a bundle the same manifest hash.
Result<bool> movedUnchanged(platform::Env& env, const std::string& path, const LocalObj& seen);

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
