// The SQLite implementation of the store and its capabilities. Internal to
// the index library and its tests; everyone else uses store.h.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite.h"
#include "index/store.h"
#include "platform/env.h"

namespace kelbrin::index {

// The stored text of a time: UTC, RFC 3339, up to nine fractional digits.
Result<std::string> formatTime(const Time& t);
// NULL for an absent time.
Result<std::optional<std::string>> formatOptionalTime(const std::optional<Time>& t);
// A stored time; any zone is accepted. A text that does not parse fails.
Result<Time> parseTime(std::string_view text);
// Column col of the current row as an optional time (NULL: absent).
Result<std::optional<Time>> columnOptionalTime(const Statement& st, int col);

// The event log's name in the data directory.
inline constexpr char kEventLog[] = "events.log";

// The current generation. REQUIRES: the caller holds the connection.
Result<int64_t> readGeneration(Db& db);

// A link's PIN hash as a BLOB parameter; NULL when the link has none.
std::optional<Blob> pinBlob(const std::string& pin_hash);

// Orders records by Created, newest first. Stored times are compared as
// instants: texts with fractions of different lengths do not sort as text.
template <typename T>
void sortNewestFirst(std::vector<T>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const T& a, const T& b) { return a.Created.After(b.Created); });
}

class SqliteStore final : public Store,
                          public VersionStore,
                          public ShareStore,
                          public InboundStore,
                          public ReviewStore,
                          public PurgeStore,
                          public BackupStore,
                          public ChangeWaiter {
 public:
  SqliteStore(Db db, std::string data_dir, platform::Env* env)
      : conn_(std::move(db)), data_dir_(std::move(data_dir)), env_(env) {}
  ~SqliteStore() override { (void)conn_.Close(); }

  // The shared connection, for tests that need to reach below the store.
  Connection& connection() { return conn_; }

  Result<void> Close() override { return conn_.Close(); }

  // Computers, invitations, device tickets.
  Result<Machine> Join(const Context& ctx, std::string_view person, std::string_view computer,
                       const Digest& token_hash, const std::optional<Digest>& code_hash,
                       Time now) override;
  Result<void> Approve(const Context& ctx, std::string_view id, Time now) override;
  Result<void> ApproveWithRole(const Context& ctx, std::string_view id, std::string_view role,
                               std::optional<Time> end, Time now) override;
  Result<void> SetRole(const Context& ctx, std::string_view id, std::string_view role,
                       std::optional<Time> end) override;
  Result<void> Refuse(const Context& ctx, std::string_view id, Time now) override;
  Result<void> Kick(const Context& ctx, std::string_view id, Time now) override;
  Result<void> Touch(const Context& ctx, std::string_view id, Time now) override;
  Result<Machine> MachineByToken(const Context& ctx, const Digest& token_hash) override;
  Result<Machine> MachineByID(const Context& ctx, std::string_view id) override;
  Result<int64_t> CountPending(const Context& ctx) override;
  Result<std::vector<Machine>> ListMachines(const Context& ctx) override;
  Result<void> CreateInvite(const Context& ctx, const Digest& code_hash, Time expires) override;
  Result<void> CreateAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                 std::string_view machine_id, Time expires) override;
  Result<Machine> ConsumeAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                     Time now) override;
  Result<void> SetClientVersion(const Context& ctx, std::string_view id,
                                std::string_view version) override;

  // File index, uploads, events.
  Result<std::vector<protocol::FileEntry>> ListSince(const Context& ctx, int64_t since) override;
  Result<int64_t> Generation(const Context& ctx) override;
  Result<protocol::FileEntry> Lookup(const Context& ctx, std::string_view path) override;
  Result<protocol::FileEntry> CommitFile(const Context& ctx, std::string_view path,
                                         std::string_view hash, int64_t size,
                                         std::string_view person, std::string_view base_hash,
                                         bool bundle, Time at) override;
  Result<protocol::FileEntry> DeleteFile(const Context& ctx, std::string_view path,
                                         std::string_view base_hash, std::string_view person,
                                         Time at) override;
  Result<protocol::FileEntry> LiveClash(const Context& ctx, std::string_view path) override;
  Result<protocol::FileEntry> LiveBelow(const Context& ctx, std::string_view path) override;
  Result<int64_t> DiskUsage(const Context& ctx) override;
  Result<int64_t> UploadBytes(const Context& ctx) override;
  Result<std::vector<Upload>> ListUploads(const Context& ctx) override;
  Result<void> BeginUpload(const Context& ctx, const Upload& upload) override;
  Result<void> BeginUploads(const Context& ctx, std::span<const Upload> uploads) override;
  Result<Upload> GetUpload(const Context& ctx, std::string_view id) override;
  Result<void> AdvanceUpload(const Context& ctx, std::string_view id, int64_t received) override;
  Result<void> DeleteUpload(const Context& ctx, std::string_view id) override;
  Result<std::vector<protocol::FileEntry>> CommitUploads(
      const Context& ctx, std::span<const UploadCommit> commits) override;
  Result<void> AppendEvent(const Context& ctx, const Event& event) override;
  Result<std::vector<Event>> RecentEvents(const Context& ctx, int n) override;

  // Share links.
  Result<void> CreateShare(const Context& ctx, const Share& share) override;
  Result<Share> GetShare(const Context& ctx, std::string_view id) override;
  Result<std::vector<Share>> ListShares(const Context& ctx) override;
  Result<void> CloseShare(const Context& ctx, std::string_view id, Time now) override;
  Result<void> RecordShareVisit(const Context& ctx, std::string_view id, Time now) override;
  Result<void> RecordShareDownload(const Context& ctx, std::string_view id, Time now) override;

  // Receiving links.
  Result<void> CreateInbound(const Context& ctx, const InboundLink& link) override;
  Result<InboundLink> GetInbound(const Context& ctx, std::string_view id) override;
  Result<std::vector<InboundLink>> ListInbound(const Context& ctx) override;
  Result<void> CloseInbound(const Context& ctx, std::string_view id, Time now) override;
  Result<void> RecordInbound(const Context& ctx, std::string_view link_id,
                             const InboundReceipt& receipt) override;
  Result<void> RecordInboundFailure(const Context& ctx, std::string_view link_id,
                                    const InboundReceipt& receipt) override;
  Result<std::vector<InboundReceipt>> ListInboundReceipts(const Context& ctx,
                                                          std::string_view link_id) override;

  // Review links.
  Result<void> CreateReview(const Context& ctx, const Review& review) override;
  Result<Review> GetReview(const Context& ctx, std::string_view id) override;
  Result<std::vector<Review>> ListReviews(const Context& ctx) override;
  Result<void> CloseReview(const Context& ctx, std::string_view id, Time now) override;
  Result<void> AddReviewResponse(const Context& ctx, const ReviewResponse& response) override;
  Result<std::vector<ReviewResponse>> ListReviewResponses(const Context& ctx,
                                                          std::string_view review_id,
                                                          int limit) override;

  // Cleanup orders.
  Result<PurgeOrder> RequestPurge(const Context& ctx, std::string_view machine_id,
                                  Time now) override;
  Result<PurgeOrder> PurgeByMachine(const Context& ctx, std::string_view machine_id) override;
  Result<std::vector<PurgeOrder>> ListPurges(const Context& ctx) override;
  Result<void> StartPurge(const Context& ctx, std::string_view machine_id,
                          std::string_view command_id, Time now) override;
  Result<void> CompletePurge(const Context& ctx, std::string_view machine_id,
                             std::string_view command_id, std::string_view status,
                             std::string_view reason, Time now) override;

  // Epoch and copies.
  Result<std::string> Epoch(const Context& ctx) override;
  Result<std::string> NewEpoch(const Context& ctx) override;
  Result<int64_t> CopyDatabase(const Context& ctx, const std::string& path) override;
  Result<bool> CopyEventLog(const Context& ctx, const std::string& path) override;

  // ChangeWaiter.
  bool WaitPast(const Context& ctx, int64_t generation) override;

 private:
  // A fresh identifier: 16 random bytes as 32 lower-case hex digits.
  Result<std::string> newID();
  // One join attempt; a uniqueness violation means "try again".
  Result<Machine> joinOnce(const Context& ctx, std::string_view person, std::string_view computer,
                           const Digest& token_hash, const std::optional<Digest>& code_hash,
                           Time now);
  // Sets closed = now on an open row of table; ErrNotFound otherwise.
  Result<void> closeLink(const Context& ctx, std::string_view table, std::string_view id, Time now);
  // Adds one to a share counter column and sets its time column.
  Result<void> countShare(const Context& ctx, std::string_view counter,
                          std::string_view time_column, std::string_view id, Time now);

  Connection conn_;
  const std::string data_dir_;
  platform::Env* const env_;
  std::mutex event_mu_;  // guards the event log
  // The highest generation this store committed, for WaitPast.
  std::mutex raised_mu_;
  std::condition_variable_any raised_cv_;
  int64_t raised_ = 0;  // guarded by raised_mu_
  void generationRaised(int64_t generation);
};

}  // namespace kelbrin::index
