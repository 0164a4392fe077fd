// Cleanup orders.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "index/test_util.h"

namespace kelbrin::index {
namespace {

// Fixture that reaches the same store in two ways: store_ for machines and invites, and purge_,
// obtained through As<PurgeStore>, for cleanup orders.
class PurgeTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Called after the base SetUp because this line dereferences store_.
    purge_ = store_->As<PurgeStore>();
  }
  // A computer joined with an invitation code, so active.
  std::string activeMachine(std::string_view token) {
    // The invite code is built from the token, so different tokens get different codes; the invite
    // expires at At(3600) and the join happens at At(0), inside that window.
    std::string code = "code-" + std::string(token);
    EXPECT_TRUE(store_->CreateInvite(ctx_, Secret(code), At(3600)));
    auto m = store_->Join(ctx_, "Ann", "pc", Secret(token), Secret(code), At(0));
    EXPECT_TRUE(m);
    // On a failed join EXPECT_TRUE has already recorded the failure, and an empty id is returned
    // so the test continues instead of crashing.
    return m ? m->ID : "";
  }
  PurgeStore* purge_ = nullptr;
};

TEST_F(PurgeTest, RequestRevokesAndIsRefusedWhileAnOrderIsOpen) {
  // A join without an invitation code (std::nullopt) gives a machine that is not active, and a
  // request for it is refused with ErrConflict; an unknown id gives ErrNotFound instead.
  auto pending = store_->Join(ctx_, "Bo", "pc", Secret("token-pending-0001"), std::nullopt, At(0));
  EXPECT_TRUE(Is(purge_->RequestPurge(ctx_, pending->ID, At(1)).error(), ErrConflict));
  EXPECT_TRUE(Is(purge_->RequestPurge(ctx_, "missing", At(1)).error(), ErrNotFound));
  // The refused request created no order, so a lookup by machine finds none.
  EXPECT_TRUE(Is(purge_->PurgeByMachine(ctx_, pending->ID).error(), ErrNotFound));

  std::string id = activeMachine("token-active-00001");
  // The admin role with an expiry is set only so the test can see the request strip it: role back
  // to sync and AdminUntil cleared.
  ASSERT_TRUE(store_->SetRole(ctx_, id, "admin", At(999)));
  auto order = purge_->RequestPurge(ctx_, id, At(10));
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_TRUE(IsLowerHex(order->ID, 32));
  EXPECT_EQ(order->MachineID, id);
  EXPECT_EQ(order->Status, "pending");
  EXPECT_TRUE(order->Requested.Equal(At(10)));

  auto m = store_->MachineByID(ctx_, id);
  EXPECT_EQ(m->Status, "revoked");
  EXPECT_EQ(m->Role, "sync");
  EXPECT_FALSE(m->AdminUntil);
  // Requesting an order also revokes the machine and moves its Seen time to the request time,
  // At(10).
  EXPECT_TRUE(m->Seen.Equal(At(10)));

  auto stored = purge_->PurgeByMachine(ctx_, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, order->ID);
  // A fresh order has Updated equal to Requested.
  EXPECT_TRUE(stored->Updated.Equal(At(10)));
  auto all = purge_->ListPurges(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, order->ID);
  EXPECT_EQ((*all)[0].MachineID, id);

  // Each of pending, running and done blocks a new request for the same machine; a failed order,
  // by contrast, can be replaced, as the next test shows.
  EXPECT_TRUE(Is(purge_->RequestPurge(ctx_, id, At(11)).error(), ErrConflict)) << "pending";
  ASSERT_TRUE(purge_->StartPurge(ctx_, id, order->ID, At(12)));
  EXPECT_TRUE(Is(purge_->RequestPurge(ctx_, id, At(13)).error(), ErrConflict)) << "running";
  ASSERT_TRUE(purge_->CompletePurge(ctx_, id, order->ID, "done", "", At(14)));
  EXPECT_TRUE(Is(purge_->RequestPurge(ctx_, id, At(15)).error(), ErrConflict)) << "done";
}

TEST_F(PurgeTest, FailedOrderMayBeReplaced) {
  std::string id = activeMachine("token-active-00001");
  auto first = purge_->RequestPurge(ctx_, id, At(1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(purge_->CompletePurge(ctx_, id, first->ID, "failed", "locked file", At(2)));
  auto second = purge_->RequestPurge(ctx_, id, At(3));
  ASSERT_TRUE(second) << second.error().message();
  // The replacement keeps the machine key but gets a new command id, an empty Reason and the new
  // request time.
  EXPECT_NE(second->ID, first->ID);
  auto stored = purge_->PurgeByMachine(ctx_, id);
  EXPECT_EQ(stored->ID, second->ID);
  EXPECT_EQ(stored->Status, "pending");
  EXPECT_EQ(stored->Reason, "");
  EXPECT_TRUE(stored->Requested.Equal(At(3)));
  // StartPurge checks the command id against the machine's current order, so the replaced order's
  // id is a conflict.
  EXPECT_TRUE(Is(purge_->StartPurge(ctx_, id, first->ID, At(4)).error(), ErrConflict))
      << "the old command id is no longer valid";
}

TEST_F(PurgeTest, StartAndCompleteAreRepeatable) {
  std::string id = activeMachine("token-active-00001");
  auto order = purge_->RequestPurge(ctx_, id, At(1));
  ASSERT_TRUE(order);
  // A wrong command id is a conflict, while an unknown machine is not-found.
  EXPECT_TRUE(Is(purge_->StartPurge(ctx_, id, "other-command", At(2)).error(), ErrConflict));
  EXPECT_TRUE(Is(purge_->StartPurge(ctx_, "missing", order->ID, At(2)).error(), ErrNotFound));
  ASSERT_TRUE(purge_->StartPurge(ctx_, id, order->ID, At(2)));
  // The repeated start succeeds but does not move Updated, which stays At(2).
  ASSERT_TRUE(purge_->StartPurge(ctx_, id, order->ID, At(3))) << "repeated start";
  EXPECT_EQ(purge_->PurgeByMachine(ctx_, id)->Status, "running");
  EXPECT_TRUE(purge_->PurgeByMachine(ctx_, id)->Updated.Equal(At(2)));

  // A 120-byte reason is the longest accepted; 121 bytes is refused with ErrConflict.
  const std::string reason(120, 'r');
  EXPECT_TRUE(Is(purge_->CompletePurge(ctx_, id, order->ID, "done", reason + "r", At(4)).error(),
                 ErrConflict))
      << "121 bytes";
  EXPECT_TRUE(
      Is(purge_->CompletePurge(ctx_, id, order->ID, "running", "", At(4)).error(), ErrConflict));
  // missing is accepted as a final status. Repeating the identical report succeeds, while a
  // different reason or a different status after completion is a conflict.
  ASSERT_TRUE(purge_->CompletePurge(ctx_, id, order->ID, "missing", reason, At(4)));
  ASSERT_TRUE(purge_->CompletePurge(ctx_, id, order->ID, "missing", reason, At(5)))
      << "the same report again";
  EXPECT_TRUE(Is(purge_->CompletePurge(ctx_, id, order->ID, "missing", "other", At(5)).error(),
                 ErrConflict));
  EXPECT_TRUE(
      Is(purge_->CompletePurge(ctx_, id, order->ID, "done", reason, At(5)).error(), ErrConflict));
  // Starting a finished order succeeds without changing it: Status stays missing and Updated stays
  // At(4), the time of the first completion.
  ASSERT_TRUE(purge_->StartPurge(ctx_, id, order->ID, At(6))) << "start after the end";

  auto done = purge_->PurgeByMachine(ctx_, id);
  EXPECT_EQ(done->Status, "missing");
  EXPECT_EQ(done->Reason, reason);
  EXPECT_TRUE(done->Updated.Equal(At(4)));
}

// An order can be completed without StartPurge having been called.
TEST_F(PurgeTest, CompletionStraightFromPending) {
  std::string id = activeMachine("token-active-00001");
  auto order = purge_->RequestPurge(ctx_, id, At(1));
  ASSERT_TRUE(order);
  ASSERT_TRUE(purge_->CompletePurge(ctx_, id, order->ID, "done", "", At(2)));
  EXPECT_EQ(purge_->PurgeByMachine(ctx_, id)->Status, "done");
}

}  // namespace
}  // namespace kelbrin::index
