// StoreWrapper: a Store that hands every call to another one. Tests
// derive from it and override the calls they want to hold up or fail, the
// way EnvWrapper does for the operating system. The wrapper offers none of
// the optional capabilities; ShareStoreWrapper adds the share links,
// InboundStoreWrapper the receiving links and ReviewStoreWrapper the
// review links.
#pragma once

#include "index/store.h"

namespace kelbrin::index {

// Each override passes its arguments to inner_ in the same order and returns the inner result
// untouched, errors included, so the wrapper alone behaves exactly like the store it wraps. A test
// subclass overrides only the calls it wants to change and reaches the real behaviour by calling
// StoreWrapper::Name from its override, for example failing the first CommitFile and forwarding
// the rest.
class StoreWrapper : public Store {
 public:
  // inner is not owned and must outlive the wrapper.
  explicit StoreWrapper(Store* inner) : inner_(inner) {}

  // Close is forwarded like every other call, so closing the wrapper closes the inner store even
  // though the wrapper does not own it; any call made after that reaches a closed store.
  Result<void> Close() override { return inner_->Close(); }
  Result<Machine> Join(const Context& ctx, std::string_view person, std::string_view computer,
                       const Digest& token_hash, const std::optional<Digest>& code_hash,
                       Time now) override {
    // code_hash is forwarded as is, so an empty optional reaches the inner store still empty.
    return inner_->Join(ctx, person, computer, token_hash, code_hash, now);
  }
  Result<void> Approve(const Context& ctx, std::string_view id, Time now) override {
    return inner_->Approve(ctx, id, now);
  }
  Result<void> ApproveWithRole(const Context& ctx, std::string_view id, std::string_view role,
                               std::optional<Time> end, Time now) override {
    // An empty end is forwarded unchanged, as it is in SetRole; the wrapper gives neither value
    // any meaning of its own.
    return inner_->ApproveWithRole(ctx, id, role, end, now);
  }
  Result<void> SetRole(const Context& ctx, std::string_view id, std::string_view role,
                       std::optional<Time> end) override {
    return inner_->SetRole(ctx, id, role, end);
  }
  Result<void> Refuse(const Context& ctx, std::string_view id, Time now) override {
    return inner_->Refuse(ctx, id, now);
  }
  Result<void> Kick(const Context& ctx, std::string_view id, Time now) override {
    return inner_->Kick(ctx, id, now);
  }
  Result<void> Touch(const Context& ctx, std::string_view id, Time now) override {
    // now comes from the caller, never from a clock here, so a test fixes the time a call sees by
    // the argument it passes.
    return inner_->Touch(ctx, id, now);
  }
  Result<Machine> MachineByToken(const Context& ctx, const Digest& token_hash) override {
    return inner_->MachineByToken(ctx, token_hash);
  }
  Result<Machine> MachineByID(const Context& ctx, std::string_view id) override {
    return inner_->MachineByID(ctx, id);
  }
  Result<int64_t> CountPending(const Context& ctx) override { return inner_->CountPending(ctx); }
  Result<std::vector<Machine>> ListMachines(const Context& ctx) override {
    return inner_->ListMachines(ctx);
  }
  Result<void> CreateInvite(const Context& ctx, const Digest& code_hash, Time expires) override {
    return inner_->CreateInvite(ctx, code_hash, expires);
  }
  Result<void> CreateAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                 std::string_view machine_id, Time expires) override {
    return inner_->CreateAdminTicket(ctx, ticket_hash, machine_id, expires);
  }
  Result<Machine> ConsumeAdminTicket(const Context& ctx, const Digest& ticket_hash,
                                     Time now) override {
    return inner_->ConsumeAdminTicket(ctx, ticket_hash, now);
  }
  Result<std::vector<protocol::FileEntry>> ListSince(const Context& ctx, int64_t since) override {
    // since is passed on without any check, so a zero or negative value reaches the inner store as
    // given.
    return inner_->ListSince(ctx, since);
  }
  Result<int64_t> Generation(const Context& ctx) override { return inner_->Generation(ctx); }
  Result<protocol::FileEntry> Lookup(const Context& ctx, std::string_view path) override {
    return inner_->Lookup(ctx, path);
  }
  Result<protocol::FileEntry> CommitFile(const Context& ctx, std::string_view path,
                                         std::string_view hash, int64_t size,
                                         std::string_view person, std::string_view base_hash,
                                         bool bundle, Time at) override {
    // All eight arguments keep their order, including the bundle flag and the caller's time, so an
    // override in a subclass sees exactly what the caller passed.
    return inner_->CommitFile(ctx, path, hash, size, person, base_hash, bundle, at);
  }
  Result<protocol::FileEntry> DeleteFile(const Context& ctx, std::string_view path,
                                         std::string_view base_hash, std::string_view person,
                                         Time at) override {
    return inner_->DeleteFile(ctx, path, base_hash, person, at);
  }
  Result<protocol::FileEntry> LiveClash(const Context& ctx, std::string_view path) override {
    return inner_->LiveClash(ctx, path);
  }
  Result<protocol::FileEntry> LiveBelow(const Context& ctx, std::string_view path) override {
    return inner_->LiveBelow(ctx, path);
  }
  Result<int64_t> DiskUsage(const Context& ctx) override { return inner_->DiskUsage(ctx); }
  Result<int64_t> UploadBytes(const Context& ctx) override { return inner_->UploadBytes(ctx); }
  Result<std::vector<Upload>> ListUploads(const Context& ctx) override {
    return inner_->ListUploads(ctx);
  }
  Result<void> BeginUpload(const Context& ctx, const Upload& upload) override {
    return inner_->BeginUpload(ctx, upload);
  }
  Result<void> BeginUploads(const Context& ctx, std::span<const Upload> uploads) override {
    // The span is only a view of the caller's uploads, so that array must stay alive until this
    // call returns. The batch goes to inner_ as one call and is not split into BeginUpload calls
    // on this object, so an override of BeginUpload never sees uploads started here.
    return inner_->BeginUploads(ctx, uploads);
  }
  Result<Upload> GetUpload(const Context& ctx, std::string_view id) override {
    return inner_->GetUpload(ctx, id);
  }
  Result<void> AdvanceUpload(const Context& ctx, std::string_view id, int64_t received) override {
    return inner_->AdvanceUpload(ctx, id, received);
  }
  Result<void> DeleteUpload(const Context& ctx, std::string_view id) override {
    return inner_->DeleteUpload(ctx, id);
  }
  Result<std::vector<protocol::FileEntry>> CommitUploads(
      const Context& ctx, std::span<const UploadCommit> commits) override {
    // The batch is sent to inner_, not to this object's CommitFile, so an override of CommitFile
    // does not intercept these commits; a test that wants to fail them overrides this method.
    return inner_->CommitUploads(ctx, commits);
  }
  Result<void> AppendEvent(const Context& ctx, const Event& event) override {
    return inner_->AppendEvent(ctx, event);
  }
  Result<std::vector<Event>> RecentEvents(const Context& ctx, int n) override {
    // n is not clamped here; a zero or negative count reaches the inner store as given.
    return inner_->RecentEvents(ctx, n);
  }

 protected:
  // Protected so subclasses can call the inner store directly and skip their own overrides. Every
  // forwarding call dereferences it without a check, so it must point to a live Store for the
  // wrapper's whole life.
  Store* inner_;
};

// A StoreWrapper that offers the share links of a store that has them.
class ShareStoreWrapper : public StoreWrapper, public ShareStore {
 public:
  // The capability is looked up once, when the wrapper is built, and the pointer kept. inner is
  // dereferenced here, so it must not be null even if no call is ever made.
  explicit ShareStoreWrapper(Store* inner)
      : StoreWrapper(inner), shares_(inner->As<ShareStore>()) {}

  Result<void> CreateShare(const Context& ctx, const Share& share) override {
    // To hold up or fail share creation, a test overrides this and calls
    // ShareStoreWrapper::CreateShare for the calls that should go through.
    return shares_->CreateShare(ctx, share);
  }
  Result<Share> GetShare(const Context& ctx, std::string_view id) override {
    return shares_->GetShare(ctx, id);
  }
  Result<std::vector<Share>> ListShares(const Context& ctx) override {
    return shares_->ListShares(ctx);
  }
  Result<void> CloseShare(const Context& ctx, std::string_view id, Time now) override {
    return shares_->CloseShare(ctx, id, now);
  }
  Result<void> RecordShareVisit(const Context& ctx, std::string_view id, Time now) override {
    return shares_->RecordShareVisit(ctx, id, now);
  }
  Result<void> RecordShareDownload(const Context& ctx, std::string_view id, Time now) override {
    return shares_->RecordShareDownload(ctx, id, now);
  }

 protected:
  // Share calls go through this pointer straight to what inner->As<ShareStore>() returned, not
  // through this object's Store overrides, so overriding a Store method does not change how share
  // calls behave.
  ShareStore* shares_;
};

// A StoreWrapper that offers the receiving links of a store that has them.
class InboundStoreWrapper : public StoreWrapper, public InboundStore {
 public:
  explicit InboundStoreWrapper(Store* inner)
      : StoreWrapper(inner), inbound_(inner->As<InboundStore>()) {}

  Result<void> CreateInbound(const Context& ctx, const InboundLink& link) override {
    return inbound_->CreateInbound(ctx, link);
  }
  Result<InboundLink> GetInbound(const Context& ctx, std::string_view id) override {
    return inbound_->GetInbound(ctx, id);
  }
  Result<std::vector<InboundLink>> ListInbound(const Context& ctx) override {
    return inbound_->ListInbound(ctx);
  }
  Result<void> CloseInbound(const Context& ctx, std::string_view id, Time now) override {
    return inbound_->CloseInbound(ctx, id, now);
  }
  Result<void> RecordInbound(const Context& ctx, std::string_view link_id,
                             const InboundReceipt& receipt) override {
    // RecordInbound and RecordInboundFailure are forwarded separately, so a test can fail
    // recording a successful receipt while letting failure records through, or the other way
    // round.
    return inbound_->RecordInbound(ctx, link_id, receipt);
  }
  Result<void> RecordInboundFailure(const Context& ctx, std::string_view link_id,
                                    const InboundReceipt& receipt) override {
    return inbound_->RecordInboundFailure(ctx, link_id, receipt);
  }
  Result<std::vector<InboundReceipt>> ListInboundReceipts(const Context& ctx,
                                                          std::string_view link_id) override {
    return inbound_->ListInboundReceipts(ctx, link_id);
  }

 protected:
  // Calls through this pointer reach what inner->As<InboundStore>() returned directly and bypass
  // any Store override in a subclass.
  InboundStore* inbound_;
};

// A StoreWrapper that offers the review links of a store that has them.
class ReviewStoreWrapper : public StoreWrapper, public ReviewStore {
 public:
  explicit ReviewStoreWrapper(Store* inner)
      : StoreWrapper(inner), reviews_(inner->As<ReviewStore>()) {}

  Result<void> CreateReview(const Context& ctx, const Review& review) override {
    return reviews_->CreateReview(ctx, review);
  }
  Result<Review> GetReview(const Context& ctx, std::string_view id) override {
    return reviews_->GetReview(ctx, id);
  }
  Result<std::vector<Review>> ListReviews(const Context& ctx) override {
    return reviews_->ListReviews(ctx);
  }
  Result<void> CloseReview(const Context& ctx, std::string_view id, Time now) override {
    return reviews_->CloseReview(ctx, id, now);
  }
  Result<void> AddReviewResponse(const Context& ctx, const ReviewResponse& response) override {
    return reviews_->AddReviewResponse(ctx, response);
  }
  Result<std::vector<ReviewResponse>> ListReviewResponses(const Context& ctx,
                                                          std::string_view review_id,
                                                          int limit) override {
    // limit is passed unchanged, with no clamping here.
    return reviews_->ListReviewResponses(ctx, review_id, limit);
  }

 protected:
  // Calls through this pointer reach what inner->As<ReviewStore>() returned directly, so a
  // subclass changes review behaviour only by overriding the review methods themselves.
  ReviewStore* reviews_;
};

}  // namespace kelbrin::index
