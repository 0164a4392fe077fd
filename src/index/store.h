// The server store: computers, invitations, device tickets, the file index
// with its generation counter, uploads in progress, the event log, and the
// records of share, receiving and review links and cleanup orders.
//
// Store is the core interface; VersionStore, ShareStore, InboundStore,
// ReviewStore and PurgeStore are optional capabilities, found at run time with
// store.As<ShareStore>() (nullptr when absent). The SQLite store of Open
// implements all of them, and BackupStore and ChangeWaiter.
//
// Every operation takes a Context first: it waits for the database
// connection only until the context ends, and a statement running when it
// ends is interrupted; the operation then fails with the context's error.
// Operations fail with the shared errors of index/errors.h where stated;
// database errors are returned unchanged. A failed operation leaves the
// database as it was. All implementations are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "protocol/records.h"

namespace kelbrin::platform {
class Env;
}

namespace kelbrin::index {

// The SHA-256 digest under which a secret (computer token, invitation code,
// device ticket) is stored; the secret itself never is.
using Digest = std::array<uint8_t, 32>;

// The digest of a secret's text.
Digest HashSecret(std::string_view secret);

// One enrolled computer.
struct Machine {
  std::string ID;
  // The first 16 bytes of the token hash as 32 hex digits; empty when the
  // stored hash is not 32 bytes long. Names the computer's picture.
  std::string AvatarID;
  std::string Person;
  std::string Computer;
  std::string Status;  // "pending", "active", "refused" or "revoked"
  std::string Role;    // "sync", "admin" or "website"
  // End of a time-limited administrator role; absent means no limit.
  std::optional<Time> AdminUntil;
  Time Created;
  Time Seen;
  std::string ClientVersion;
};

// An active administrator: status "active", role "admin", and no end of
// the role or one after now.
bool ActiveAdmin(const Machine& m, Time now);
// The website access rule: an active computer with role "website", or an
// active administrator.
bool WebsiteAllowed(const Machine& m, Time now);

// One upload in progress.
struct Upload {
  std::string ID;
  std::string Path;
  std::string BaseHash;  // empty for a new path
  std::string SHA256;
  int64_t Size = 0;
  int64_t Received = 0;
  std::string By;
  bool Bundle = false;
  Time Created;
};

// The content of an upload placed in the tree, to be committed.
struct UploadCommit {
  const Upload* upload = nullptr;  // not owned
  int64_t size = 0;                // the content's size (a bundle's members)
};

// One line of the event log.
struct Event {
  kelbrin::Time Time;
  std::string Kind;
  std::string Path;      // omitted from JSON when empty
  std::string Person;    // omitted from JSON when empty
  std::string Computer;  // omitted from JSON when empty
  std::string Message;   // omitted from JSON when empty
  bool operator==(const Event&) const = default;
};

// A share link.
struct Share {
  std::string ID;
  std::string SourcePath;
  std::string Title;
  std::string Description;
  // Only for CreateShare: the generation the administrator reviewed; 0 skips
  // the check. Not stored.
  int64_t ExpectedGeneration = 0;
  std::string PINHash;  // raw bytes; empty when the link has no PIN
  Time Created;
  std::optional<Time> Closed;
  int64_t Visits = 0;
  int64_t Downloads = 0;
  std::optional<Time> LastVisit;
  std::optional<Time> LastDownload;
};

// A receiving link.
struct InboundLink {
  std::string ID;
  std::string TargetPath;
  std::string Title;
  std::string PINHash;  // raw bytes; empty when the link has no PIN
  Time Created;
  std::optional<Time> Closed;
  int64_t Uploads = 0;
  std::optional<Time> LastUpload;
};

// One file received (or refused) through a receiving link.
struct InboundReceipt {
  std::string OriginalName;
  std::string StoredPath;
  int64_t Size = 0;
  std::string Result;
  Time Created;
};

// A review link.
struct Review {
  std::string ID;
  std::string SourcePath;
  std::string Title;
  std::string Description;
  std::string PINHash;  // raw bytes; empty when the link has no PIN
  std::string InitialSHA;
  int64_t InitialGeneration = 0;
  Time Created;
  std::optional<Time> Closed;
};

// One answer to a review.
struct ReviewResponse {
  int64_t ID = 0;  // given by the store
  std::string ReviewID;
  std::string RevisionSHA;
  int64_t RevisionGeneration = 0;
  std::string Name;
  std::string Decision;  // "approved" or "comment"
  std::string Comment;
  Time Created;
};

// A cleanup order for a revoked computer (at most one per computer).
struct PurgeOrder {
  std::string ID;  // the command id
  std::string MachineID;
  std::string Status;  // "pending", "running", "done", "missing" or "failed"
  std::string Reason;
  Time Requested;
  Time Updated;
};

class Store {
 public:
  virtual ~Store() = default;

  // The capability T of this store, or nullptr.
  template <typename T>
  T* As() {
    return dynamic_cast<T*>(this);
  }

  // Closes the database after the operation holding it ends. Operations
  // after Close fail.
  virtual Result<void> Close() = 0;

  // --- Computers, invitations and device tickets ---

  // Enrols the computer with token_hash, or gives the one already enrolled
  // with it (unchanged, unless it is pending and a valid code comes along,
  // which activates it). A new computer is "active" with a valid code and
  // "pending" without one; its answer has an empty Role. An unknown,
  // expired or used code fails with ErrInvite and changes nothing.
  virtual Result<Machine> Join(const Context& ctx, std::string_view person,
                               std::string_view computer, const Digest& token_hash,
                               const std::optional<Digest>& code_hash, Time now) = 0;
  // Approves a pending computer with role "sync"; ErrNotFound otherwise.
  virtual Result<void> Approve(const Context& ctx, std::string_view id, Time now) = 0;
  // Approves a pending computer with role and end (kept only for "admin").
  // ErrInvalidRole ("invalid role") for an unknown role, ErrNotFound when the
  // computer is missing or not pending.
  virtual Result<void> ApproveWithRole(const Context& ctx, std::string_view id,
                                       std::string_view role, std::optional<Time> end,
                                       Time now) = 0;
  // Changes the role of an active computer; errors as ApproveWithRole.
  virtual Result<void> SetRole(const Context& ctx, std::string_view id, std::string_view role,
                               std::optional<Time> end) = 0;
  // Refuses a pending computer; ErrNotFound otherwise.
  virtual Result<void> Refuse(const Context& ctx, std::string_view id, Time now) = 0;
  // Revokes a computer whatever its status (role "sync", no end time);
  // ErrNotFound when there is no such computer.
  virtual Result<void> Kick(const Context& ctx, std::string_view id, Time now) = 0;
  // Records the computer as seen at now; ErrNotFound when missing.
  virtual Result<void> Touch(const Context& ctx, std::string_view id, Time now) = 0;
  virtual Result<Machine> MachineByToken(const Context& ctx, const Digest& token_hash) = 0;
  virtual Result<Machine> MachineByID(const Context& ctx, std::string_view id) = 0;
  // The number of computers waiting for approval.
  virtual Result<int64_t> CountPending(const Context& ctx) = 0;
  // All computers, oldest first (ties by id).
  virtual Result<std::vector<Machine>> ListMachines(const Context& ctx) = 0;
  // Stores an invitation code's digest; a duplicate is a database error.
  virtual Result<void> CreateInvite(const Context& ctx, const Digest& code_hash, Time expires) = 0;
  virtual Result<void> CreateAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                         std::string_view machine_id, Time expires) = 0;
  // Uses up a device ticket and gives its computer (whatever its status).
  // ErrNotFound for an unknown, used or expired ticket. Also removes tickets
  // that expired more than a minute ago.
  virtual Result<Machine> ConsumeAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                             Time now) = 0;

  // --- File index, uploads, events ---

  // Entries with a generation above since, ascending, tombstones included.
  virtual Result<std::vector<protocol::FileEntry>> ListSince(const Context& ctx, int64_t since) = 0;
  // The current generation.
  virtual Result<int64_t> Generation(const Context& ctx) = 0;
  // The entry of path (tombstones included); ErrNotFound when never committed.
  virtual Result<protocol::FileEntry> Lookup(const Context& ctx, std::string_view path) = 0;
  // Commits a new state of path at the next generation. base_hash must be
  // the live entry's hash, or empty when the path is new or deleted;
  // ErrConflict otherwise.
  virtual Result<protocol::FileEntry> CommitFile(const Context& ctx, std::string_view path,
                                                 std::string_view hash, int64_t size,
                                                 std::string_view person,
                                                 std::string_view base_hash, bool bundle,
                                                 Time at) = 0;
  // Turns the live entry of path into a tombstone at the next generation.
  // ErrNotFound when there is no live entry; ErrConflict when base_hash is
  // not its hash.
  virtual Result<protocol::FileEntry> DeleteFile(const Context& ctx, std::string_view path,
                                                 std::string_view base_hash,
                                                 std::string_view person, Time at) = 0;
  // The first live entry, in path order, that a new live entry at path
  // would clash with on a file system that ignores letter case: one whose
  // case-folded path equals path's but is spelled differently, one below
  // path (path would take a folder's place) or one at a folder above path
  // (path would need a file to be a folder), all compared case-folded.
  // ErrNotFound when there is none.
  virtual Result<protocol::FileEntry> LiveClash(const Context& ctx, std::string_view path) = 0;
  // The first live entry, in path order, below path (spelled exactly as
  // path); ErrNotFound when there is none.
  virtual Result<protocol::FileEntry> LiveBelow(const Context& ctx, std::string_view path) = 0;
  // Bytes of all live entries.
  virtual Result<int64_t> DiskUsage(const Context& ctx) = 0;
  // The declared sizes of all uploads in progress, added up.
  virtual Result<int64_t> UploadBytes(const Context& ctx) = 0;
  // Every upload in progress.
  virtual Result<std::vector<Upload>> ListUploads(const Context& ctx) = 0;
  virtual Result<void> BeginUpload(const Context& ctx, const Upload& upload) = 0;
  // Records several uploads in one transaction: all or none.
  virtual Result<void> BeginUploads(const Context& ctx, std::span<const Upload> uploads) = 0;
  // ErrNotFound when there is no such upload.
  virtual Result<Upload> GetUpload(const Context& ctx, std::string_view id) = 0;
  // Sets the received count forward to received (at most the upload's Size);
  // ErrOffset when it would not move forward or would pass Size,
  // ErrNotFound for an unknown upload.
  virtual Result<void> AdvanceUpload(const Context& ctx, std::string_view id, int64_t received) = 0;
  // Deleting a missing upload is no error.
  virtual Result<void> DeleteUpload(const Context& ctx, std::string_view id) = 0;
  // Commits the content of each upload, in order, as CommitFile does with
  // its path, hash, by, base hash and bundle flag and the content's size,
  // and deletes the uploads' records, all in one transaction: on any
  // failure (ErrConflict when a base no longer matches) nothing changed.
  // Gives the new entries in the order of commits.
  virtual Result<std::vector<protocol::FileEntry>> CommitUploads(
      const Context& ctx, std::span<const UploadCommit> commits) = 0;
  // Appends one line to the event log.
  virtual Result<void> AppendEvent(const Context& ctx, const Event& event) = 0;
  // The last n events of the log, oldest first; empty for n <= 0 or no log.
  // A line that is not an event fails the call.
  virtual Result<std::vector<Event>> RecentEvents(const Context& ctx, int n) = 0;
};

class VersionStore {
 public:
  virtual ~VersionStore() = default;
  // Records the client version a computer reported; a missing id is no error.
  virtual Result<void> SetClientVersion(const Context& ctx, std::string_view id,
                                        std::string_view version) = 0;
};

class ShareStore {
 public:
  virtual ~ShareStore() = default;
  // Inserts the share (counters 0, open) unless its ExpectedGeneration is
  // non-zero and differs from the current generation: ErrConflict.
  virtual Result<void> CreateShare(const Context& ctx, const Share& share) = 0;
  virtual Result<Share> GetShare(const Context& ctx, std::string_view id) = 0;
  // Newest first.
  virtual Result<std::vector<Share>> ListShares(const Context& ctx) = 0;
  // ErrNotFound when missing or already closed.
  virtual Result<void> CloseShare(const Context& ctx, std::string_view id, Time now) = 0;
  // Count a visit or download of an open share; nothing happens otherwise.
  virtual Result<void> RecordShareVisit(const Context& ctx, std::string_view id, Time now) = 0;
  virtual Result<void> RecordShareDownload(const Context& ctx, std::string_view id, Time now) = 0;
};

class InboundStore {
 public:
  virtual ~InboundStore() = default;
  virtual Result<void> CreateInbound(const Context& ctx, const InboundLink& link) = 0;
  virtual Result<InboundLink> GetInbound(const Context& ctx, std::string_view id) = 0;
  // Newest first.
  virtual Result<std::vector<InboundLink>> ListInbound(const Context& ctx) = 0;
  // ErrNotFound when missing or already closed.
  virtual Result<void> CloseInbound(const Context& ctx, std::string_view id, Time now) = 0;
  // Counts an upload of an open link and stores its receipt; ErrNotFound
  // (and nothing stored) when the link is missing or closed.
  virtual Result<void> RecordInbound(const Context& ctx, std::string_view link_id,
                                     const InboundReceipt& receipt) = 0;
  // Stores a receipt only, whatever the link's state.
  virtual Result<void> RecordInboundFailure(const Context& ctx, std::string_view link_id,
                                            const InboundReceipt& receipt) = 0;
  // The newest 500 receipts of a link, newest first.
  virtual Result<std::vector<InboundReceipt>> ListInboundReceipts(const Context& ctx,
                                                                  std::string_view link_id) = 0;
};

class ReviewStore {
 public:
  virtual ~ReviewStore() = default;
  // Inserts the review only while the index holds its SourcePath live, not
  // a bundle, with exactly InitialSHA and InitialGeneration; ErrConflict
  // otherwise.
  virtual Result<void> CreateReview(const Context& ctx, const Review& review) = 0;
  virtual Result<Review> GetReview(const Context& ctx, std::string_view id) = 0;
  // Newest first.
  virtual Result<std::vector<Review>> ListReviews(const Context& ctx) = 0;
  // ErrNotFound when missing or already closed.
  virtual Result<void> CloseReview(const Context& ctx, std::string_view id, Time now) = 0;
  // Stores an answer to the current revision of an open review.
  // ErrConflict for a decision other than "approved" or "comment", a closed
  // review, or a revision that is not the document's live one; ErrRateLimit
  // when the review had 30 answers in the hour before response.Created.
  virtual Result<void> AddReviewResponse(const Context& ctx, const ReviewResponse& response) = 0;
  // Newest first; limit outside 1..500 means 100.
  virtual Result<std::vector<ReviewResponse>> ListReviewResponses(const Context& ctx,
                                                                  std::string_view review_id,
                                                                  int limit) = 0;
};

class PurgeStore {
 public:
  virtual ~PurgeStore() = default;
  // Revokes an active or revoked computer and gives it a new pending order.
  // ErrNotFound for an unknown computer; ErrConflict for another status or
  // an existing order that has not failed.
  virtual Result<PurgeOrder> RequestPurge(const Context& ctx, std::string_view machine_id,
                                          Time now) = 0;
  virtual Result<PurgeOrder> PurgeByMachine(const Context& ctx, std::string_view machine_id) = 0;
  // Every computer's order (at most one each), in no particular order.
  virtual Result<std::vector<PurgeOrder>> ListPurges(const Context& ctx) = 0;
  // Moves a pending order with command_id to "running"; a repeated start of
  // an order that has started is fine. ErrConflict otherwise.
  virtual Result<void> StartPurge(const Context& ctx, std::string_view machine_id,
                                  std::string_view command_id, Time now) = 0;
  // Ends a pending or running order with status "done", "missing" or
  // "failed" and a reason of at most 120 bytes; repeating the same report is
  // fine. ErrConflict otherwise.
  virtual Result<void> CompletePurge(const Context& ctx, std::string_view machine_id,
                                     std::string_view command_id, std::string_view status,
                                     std::string_view reason, Time now) = 0;
};

class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // The room's epoch: random text that the store takes when it is first
  // opened and that only NewEpoch changes. A computer that finds it changed
  // knows that the room was put back to an earlier state.
  virtual Result<std::string> Epoch(const Context& ctx) = 0;
  // Gives the room a new epoch and drops every upload in progress, for a
  // store just put back from a copy; gives the new epoch.
  virtual Result<std::string> NewEpoch(const Context& ctx) = 0;
  // Writes the database as it stands, in one file without a log, to path:
  // a new file (0600, flushed). Gives the generation the copy holds. Fails
  // when anything is at path; on failure the file written so far stays.
  virtual Result<int64_t> CopyDatabase(const Context& ctx, const std::string& path) = 0;
  // Writes the whole lines of the event log as they stand to path: a new
  // file (0644, flushed), made only when there is a log. Gives whether
  // there was one. Fails like CopyDatabase.
  virtual Result<bool> CopyEventLog(const Context& ctx, const std::string& path) = 0;
};

// Readers of the change feed that wait for news instead of asking again.
class ChangeWaiter {
 public:
  virtual ~ChangeWaiter() = default;
  // Waits until a commit or deletion through this store raises the
  // generation above `generation`, or ctx ends (also at its deadline).
  // True when it rose.
  virtual bool WaitPast(const Context& ctx, int64_t generation) = 0;
};

struct OpenOptions {
  // The operating system; nullptr for the real one.
  platform::Env* env = nullptr;
  // The SQLite VFS to open the database with; nullptr for the default one.
  const char* vfs = nullptr;
};

// Opens the store in data_dir: creates the folders files and tmp (0755) and
// the database index.db (0600) when missing, opens one connection in
// write-ahead-log mode, brings the schema up to date and sets up the
// generation counter and the room's epoch. A failure leaves no open
// database behind.
//
// Commits are flushed to disk at write-ahead-log checkpoints, not at each
// commit: a commit survives a crash of the process and the database is never
// left corrupt, but a power failure may undo the last commits.
Result<std::unique_ptr<Store>> Open(const std::string& data_dir, const OpenOptions& options = {});

}  // namespace kelbrin::index
