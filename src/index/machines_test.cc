// Computers, invitation codes and device tickets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/hex.h"
#include "index/test_util.h"
#include "platform/env.h"

namespace kelbrin::index {
namespace {

using namespace std::chrono_literals;

// Wraps the store calls these tests repeat. The store, context and data directory come from
// StoreTest. Tokens and codes are passed as plain text and hashed with Secret before they reach
// the store.
class MachinesTest : public StoreTest {
 protected:
  // Person and computer are always "Ann" and "laptop". A code, when given, is hashed and passed as
  // the invitation hash. Without one, std::nullopt goes through, which is the join that waits for
  // approval. The time defaults to At(0).
  Result<Machine> join(std::string_view token, std::optional<std::string_view> code = {},
                       Time now = At(0)) {
    std::optional<Digest> code_hash;
    if (code) code_hash = Secret(*code);
    return store_->Join(ctx_, "Ann", "laptop", Secret(token), code_hash, now);
  }
  void invite(std::string_view code, Time expires) {
    ASSERT_TRUE(store_->CreateInvite(ctx_, Secret(code), expires));
  }
  // Returns the error message when the lookup fails, so a comparison against a status string also
  // prints why the row could not be read.
  std::string status(const std::string& id) {
    auto m = store_->MachineByID(ctx_, id);
    return m ? m->Status : m.error().message();
  }
  size_t machines() { return store_->ListMachines(ctx_)->size(); }
  // Reads the invites row directly with SQL. coalesce turns a NULL used_at into the text 'unused',
  // so one string comparison tells a consumed code from an unconsumed one. The hashed code is
  // hex-encoded into an x'…' blob literal to match code_hash.
  std::string usedAt(std::string_view code) {
    return RawQuery(dir_, "SELECT coalesce(used_at, 'unused') FROM invites WHERE code_hash = x'" +
                              HexEncode(Secret(code)) + "'");
  }
};

TEST_F(MachinesTest, JoinWithoutCodeWaitsForApproval) {
  auto m = join("token-0000000000001");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Status, "pending");
  EXPECT_EQ(m->Role, "") << "the first answer has no role";
  // The ID is 32 lowercase hex characters. The avatar id below is the hex of the first 16 of the
  // token hash's bytes.
  EXPECT_TRUE(IsLowerHex(m->ID, 32));
  const Digest token = Secret("token-0000000000001");
  EXPECT_EQ(m->AvatarID, HexEncode(std::span(token).first(16)));
  EXPECT_TRUE(m->Created.Equal(At(0)));

  // Looking up by the same token hash must find the same computer. Read back from storage, its
  // role is "sync", while Join's own answer carried an empty role.
  auto stored = store_->MachineByToken(ctx_, Secret("token-0000000000001"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ID, m->ID);
  EXPECT_EQ(stored->Role, "sync");
  EXPECT_EQ(stored->AvatarID, m->AvatarID);

  // Same token, different names and a later time. Join returns the existing computer instead of
  // adding a row, so the count stays at one.
  auto again =
      store_->Join(ctx_, "Other", "desk", Secret("token-0000000000001"), std::nullopt, At(9));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, m->ID);
  EXPECT_EQ(again->Person, "Ann") << "names of a repeated join are not applied";
  EXPECT_EQ(machines(), 1u);
}

TEST_F(MachinesTest, ValidCodeActivatesOnceOnly) {
  invite("code-1", At(60));
  auto m = join("token-0000000000001", "code-1");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Status, "active");
  // The consumption time is the join time At(0), stored as UTC text.
  EXPECT_EQ(usedAt("code-1"), "2025-03-07T09:05:00Z");

  // A second computer presenting the used code is rejected with ErrInvite, and no row is created
  // for it.
  auto reuse = join("token-0000000000002", "code-1");
  ASSERT_FALSE(reuse);
  EXPECT_TRUE(Is(reuse.error(), ErrInvite));
  EXPECT_EQ(machines(), 1u) << "nothing created";
}

// The code "now" expires exactly at the join time At(0) and is still rejected, so a code must
// expire strictly after the join.
TEST_F(MachinesTest, BadCodesCreateNothing) {
  invite("expired", At(-1));
  invite("now", At(0));
  invite("blank-used", At(60));
  // used_at becomes two spaces rather than NULL. The code is then treated as used even though the
  // text is blank.
  RawExec(dir_, "UPDATE invites SET used_at = '  ' WHERE code_hash = x'" +
                    HexEncode(Secret("blank-used")) + "'");
  for (const char* code : {"expired", "now", "never-issued", "blank-used"}) {
    SCOPED_TRACE(code);
    auto r = join("token-0000000000001", code);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvite)) << r.error().message();
  }
  EXPECT_EQ(machines(), 0u);
}

TEST_F(MachinesTest, CodeActivatesOnlyPendingComputers) {
  auto pending = join("token-pending-00001");
  invite("code-1", At(60));
  // A valid code on a computer that is already pending activates it in place. The ID is kept, and
  // Seen becomes the join time At(5).
  auto activated = join("token-pending-00001", "code-1", At(5));
  ASSERT_TRUE(activated) << activated.error().message();
  EXPECT_EQ(activated->ID, pending->ID);
  EXPECT_EQ(activated->Status, "active");
  EXPECT_TRUE(activated->Seen.Equal(At(5)));
  EXPECT_EQ(status(pending->ID), "active");

  // Active, refused and revoked computers come back unchanged; the code stays unused.
  invite("code-2", At(60));
  auto refused = join("token-refused-00001");
  ASSERT_TRUE(store_->Refuse(ctx_, refused->ID, At(1)));
  auto revoked = join("token-revoked-00001");
  ASSERT_TRUE(store_->Kick(ctx_, revoked->ID, At(1)));
  // "token-pending-00001" is active by now, so the loop covers the active, refused and revoked
  // cases. Each join returns the computer with its status and Seen untouched and consumes nothing.
  for (const char* token : {"token-pending-00001", "token-refused-00001", "token-revoked-00001"}) {
    SCOPED_TRACE(token);
    auto r = join(token, "code-2", At(7));
    ASSERT_TRUE(r);
    EXPECT_NE(r->Status, "pending");
    EXPECT_FALSE(r->Seen.Equal(At(7)));
  }
  EXPECT_EQ(usedAt("code-2"), "unused");
  EXPECT_EQ(status(refused->ID), "refused");
  EXPECT_EQ(status(revoked->ID), "revoked");
}

TEST_F(MachinesTest, ApprovalAndRoles) {
  auto a = join("token-0000000000001");
  auto b = join("token-0000000000002");
  auto c = join("token-0000000000003");
  // "owner" is not an accepted role. The rejected approval leaves the computer pending, as the
  // status check below shows.
  EXPECT_TRUE(Is(store_->ApproveWithRole(ctx_, a->ID, "owner", std::nullopt, At(1)).error(),
                 ErrInvalidRole));
  EXPECT_EQ(Error(ErrInvalidRole).message(), "invalid role");
  EXPECT_EQ(status(a->ID), "pending");

  // An admin approval stores the end time At(3600) and sets Seen to the approval time At(1).
  ASSERT_TRUE(store_->ApproveWithRole(ctx_, a->ID, "admin", At(3600), At(1)));
  auto admin = store_->MachineByID(ctx_, a->ID);
  EXPECT_EQ(admin->Role, "admin");
  ASSERT_TRUE(admin->AdminUntil);
  EXPECT_TRUE(admin->AdminUntil->Equal(At(3600)));
  EXPECT_TRUE(admin->Seen.Equal(At(1)));

  ASSERT_TRUE(store_->ApproveWithRole(ctx_, b->ID, "website", At(3600), At(1)));
  EXPECT_FALSE(store_->MachineByID(ctx_, b->ID)->AdminUntil) << "only admins have an end time";

  // Approve and Refuse act only on pending computers. Calling them on the now-active computer
  // reports ErrNotFound rather than a conflict.
  EXPECT_TRUE(Is(store_->Approve(ctx_, a->ID, At(2)).error(), ErrNotFound)) << "already active";
  EXPECT_TRUE(Is(store_->Refuse(ctx_, a->ID, At(2)).error(), ErrNotFound));
  EXPECT_TRUE(Is(store_->SetRole(ctx_, c->ID, "admin", std::nullopt).error(), ErrNotFound))
      << "roles change only for active computers";
  // On an active computer, an unknown role is reported as ErrInvalidRole, not ErrNotFound.
  EXPECT_TRUE(Is(store_->SetRole(ctx_, a->ID, "root", std::nullopt).error(), ErrInvalidRole));

  // Moving from admin to sync drops AdminUntil even though an end time At(99) is passed.
  ASSERT_TRUE(store_->SetRole(ctx_, a->ID, "sync", At(99)));
  admin = store_->MachineByID(ctx_, a->ID);
  EXPECT_EQ(admin->Role, "sync");
  EXPECT_FALSE(admin->AdminUntil);

  // Plain Approve gives the default role "sync".
  ASSERT_TRUE(store_->Approve(ctx_, c->ID, At(3)));
  EXPECT_EQ(store_->MachineByID(ctx_, c->ID)->Role, "sync");
}

TEST_F(MachinesTest, KickTouchAndVersion) {
  auto m = join("token-0000000000001");
  // Kick also applies to a refused computer and turns it revoked.
  ASSERT_TRUE(store_->Refuse(ctx_, m->ID, At(1)));
  ASSERT_TRUE(store_->Kick(ctx_, m->ID, At(2)));
  EXPECT_EQ(status(m->ID), "revoked");
  ASSERT_TRUE(store_->Kick(ctx_, m->ID, At(2))) << "no change, but the computer exists";
  EXPECT_TRUE(Is(store_->Kick(ctx_, "no-such-id", At(2)).error(), ErrNotFound));

  // Touching twice with the same time still succeeds, so an update that changes nothing counts as
  // success.
  ASSERT_TRUE(store_->Touch(ctx_, m->ID, At(50)));
  ASSERT_TRUE(store_->Touch(ctx_, m->ID, At(50)));
  EXPECT_TRUE(store_->MachineByID(ctx_, m->ID)->Seen.Equal(At(50)));
  EXPECT_TRUE(Is(store_->Touch(ctx_, "no-such-id", At(2)).error(), ErrNotFound));

  auto* versions = store_->As<VersionStore>();
  ASSERT_TRUE(versions->SetClientVersion(ctx_, m->ID, "0.1.40"));
  // SetClientVersion reports success for an unknown id, unlike Kick and Touch, which report
  // ErrNotFound.
  ASSERT_TRUE(versions->SetClientVersion(ctx_, "no-such-id", "0.1.40"));
  EXPECT_EQ(store_->MachineByID(ctx_, m->ID)->ClientVersion, "0.1.40");
  EXPECT_TRUE(Is(store_->MachineByToken(ctx_, Secret("unknown")).error(), ErrNotFound));
}

TEST_F(MachinesTest, TokenLookupSeesEveryChangeOfTheComputer) {
  // Each lookup by token follows a change made after the previous lookup.
  auto m = join("token-0000000000002");
  ASSERT_TRUE(m);
  // Queries the store on every call, so each comparison sees the row as it is after the preceding
  // change.
  auto byToken = [&] { return *store_->MachineByToken(ctx_, Secret("token-0000000000002")); };
  EXPECT_EQ(byToken().Status, "pending");
  // The cases run in order and build on each other. The approval as admin must come first, because
  // SetRole acts only on active computers. The cleanup order comes last; RequestPurge accepts an
  // active computer and leaves it revoked.
  struct Case {
    const char* name;
    std::function<Result<void>()> change;
    std::function<bool(const Machine&)> seen;
  } cases[] = {
      {"approval", [&] { return store_->ApproveWithRole(ctx_, m->ID, "admin", {}, At(1)); },
       [](const Machine& x) { return x.Status == "active" && x.Role == "admin"; }},
      {"role", [&] { return store_->SetRole(ctx_, m->ID, "website", {}); },
       [](const Machine& x) { return x.Role == "website"; }},
      {"touch", [&] { return store_->Touch(ctx_, m->ID, At(40)); },
       [](const Machine& x) { return x.Seen.Equal(At(40)); }},
      {"version",
       [&] { return store_->As<VersionStore>()->SetClientVersion(ctx_, m->ID, "0.2.0"); },
       [](const Machine& x) { return x.ClientVersion == "0.2.0"; }},
      {"cleanup order",
       [&]() -> Result<void> {
         // RequestPurge returns the created order. The lambda drops it so the case fits the
         // Result<void> signature.
         RETURN_IF_ERROR(store_->As<PurgeStore>()->RequestPurge(ctx_, m->ID, At(50)));
         return Ok();
       },
       [](const Machine& x) { return x.Status == "revoked"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.change());
    EXPECT_TRUE(c.seen(byToken()));
  }
  // Joining a second computer must not change what the first token's lookup sees.
  auto other = join("token-0000000000003");
  EXPECT_EQ(byToken().Status, "revoked");
  // Kick also works on a pending computer, and the change shows through the lookup by token.
  ASSERT_TRUE(store_->Kick(ctx_, other->ID, At(60)));
  EXPECT_EQ(store_->MachineByToken(ctx_, Secret("token-0000000000003"))->Status, "revoked");
}

TEST_F(MachinesTest, ListIsOldestFirstAsInstants) {
  EXPECT_TRUE(store_->ListMachines(ctx_)->empty());
  // "…:00Z" sorts after "…:00.5Z" as text, but is the earlier instant.
  ASSERT_TRUE(store_->Join(ctx_, "B", "b", Secret("token-0000000000002"), std::nullopt,
                           Time::FromUnix(1741338300, 500000000)));
  ASSERT_TRUE(store_->Join(ctx_, "A", "a", Secret("token-0000000000001"), std::nullopt,
                           Time::FromUnix(1741338300)));
  auto list = store_->ListMachines(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Person, "A");
  EXPECT_EQ((*list)[1].Person, "B");
}

TEST_F(MachinesTest, TicketsWorkOnceAndExpire) {
  auto m = join("token-0000000000001");
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("t1"), m->ID, At(30)));
  // The ticket expires at At(30) and is consumed at At(0), so it is valid. The result is the
  // computer it was made for.
  auto used = store_->ConsumeAdminTicket(ctx_, Secret("t1"), At(0));
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->ID, m->ID);
  EXPECT_EQ(used->Status, "pending") << "given whatever its status";
  // The same ticket a second time gives ErrNotFound, so a ticket works once.
  EXPECT_TRUE(Is(store_->ConsumeAdminTicket(ctx_, Secret("t1"), At(0)).error(), ErrNotFound));

  // Expired 30 seconds ago: refused, and deleted all the same.
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("t2"), m->ID, At(-30)));
  EXPECT_TRUE(Is(store_->ConsumeAdminTicket(ctx_, Secret("t2"), At(0)).error(), ErrNotFound));
  // Zero rows means both t1 and the expired t2 were deleted.
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM admin_tickets"), "0");

  // Expired two minutes ago: swept by any later consumption.
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("old"), m->ID, At(-120)));
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("t3"), m->ID, At(30)));
  // Consuming t3 also removes "old", which expired 120 seconds before, so the table is empty.
  ASSERT_TRUE(store_->ConsumeAdminTicket(ctx_, Secret("t3"), At(0)));
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM admin_tickets"), "0");

  // An unknown ticket rolls the sweep back.
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("old"), m->ID, At(-120)));
  // The failed lookup keeps the freshly re-created "old" ticket, so the count is 1.
  EXPECT_TRUE(Is(store_->ConsumeAdminTicket(ctx_, Secret("nope"), At(0)).error(), ErrNotFound));
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM admin_tickets"), "1");

  // A ticket of a computer that is gone survives the failed attempt.
  ASSERT_TRUE(store_->CreateAdminTicket(ctx_, Secret("orphan"), "gone", At(30)));
  EXPECT_TRUE(Is(store_->ConsumeAdminTicket(ctx_, Secret("orphan"), At(0)).error(), ErrNotFound));
  EXPECT_EQ(RawQuery(dir_, "SELECT COUNT(*) FROM admin_tickets"), "2");
}

// Gives zero bytes for the first `zeros` requests, then real random ones.
class RepeatingRandom : public platform::EnvWrapper {
 public:
  explicit RepeatingRandom(int zeros) : EnvWrapper(platform::Env::Default()), zeros_(zeros) {}
  Result<void> RandomBytes(std::span<uint8_t> out) override {
    // The post-decrement compares the count before lowering it. With zeros = 2, exactly two
    // requests are zero-filled before real bytes come from the wrapped env.
    if (zeros_-- > 0) {
      std::fill(out.begin(), out.end(), 0);
      return Ok();
    }
    return target()->RandomBytes(out);
  }

 private:
  int zeros_;
};

// The env passed to Open is the one the store later draws computer IDs from. Zero-filled random
// bytes therefore produce an all-zero ID that a second join can collide with.
TEST(JoinRetryTest, IdCollisionGetsAFreshID) {
  for (int zeros : {2, 1000}) {
    SCOPED_TRACE(zeros);
    testutil::TempDir tmp;
    const std::string dir = tmp.path();
    RepeatingRandom env(zeros);
    auto store = Open(dir, {.env = &env});
    ASSERT_TRUE(store);
    Context ctx = Context::Background();
    auto a = (*store)->Join(ctx, "A", "a", Secret("token-0000000000001"), std::nullopt, At(0));
    ASSERT_TRUE(a);
    // Sixteen zero bytes, hex-encoded, give the 32 '0' characters of the first ID.
    EXPECT_EQ(a->ID, std::string(32, '0'));
    auto b = (*store)->Join(ctx, "B", "b", Secret("token-0000000000002"), std::nullopt, At(0));
    // With only two zero requests, B's join gets an ID different from A's. With 1000, every ID it
    // draws is all zeros, and the join fails with SQLite's unique-constraint message on
    // machines.id.
    if (zeros == 2) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_NE(b->ID, a->ID);
    } else {
      // A collision that keeps coming back ends in the database error.
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), "UNIQUE constraint failed: machines.id");
    }
  }
}

}  // namespace
}  // namespace kelbrin::index
