// Share, receiving and review links.
#include <gtest/gtest.h>

#include "index/test_util.h"

namespace kelbrin::index {
namespace {

// Two distinct 64-character hash texts; the tests rely only on their differing.
const std::string kH1(64, '1');
const std::string kH2(64, '2');

// Reaches three store interfaces through As on the one store from StoreTest, so every call, and
// the RawQuery and RawExec helpers, act on the same database under dir_.
class LinksTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    shares_ = store_->As<ShareStore>();
    inbound_ = store_->As<InboundStore>();
    reviews_ = store_->As<ReviewStore>();
  }
  // Builds a share of the Docs folder; between calls only the id, the expected generation and the
  // created time vary.
  Share share(std::string id, int64_t expected, Time created = At(0)) {
    Share s;
    s.ID = std::move(id);
    s.SourcePath = "Docs";
    s.Title = "Docs";
    s.ExpectedGeneration = expected;
    s.Created = created;
    return s;
  }
  // An open link with an empty PIN, no uploads, and no close or last-upload time; its target path
  // is the folder that receipt builds stored paths under.
  InboundLink link(std::string id, Time created = At(0)) {
    return InboundLink{std::move(id), "Indsendt/x", "Send", "",
                       created,       std::nullopt, 0,      std::nullopt};
  }
  // The stored path is the link target plus the name, so receipt("b.pdf") is stored as
  // Indsendt/x/b.pdf; size is 3 and created defaults to At(1).
  InboundReceipt receipt(std::string name, Time created = At(1)) {
    std::string stored = "Indsendt/x/" + name;
    return InboundReceipt{std::move(name), std::move(stored), 3, "Gemt og synkroniseres", created};
  }
  // Builds an open entry for a path, hash and generation; CreateReview accepts it only when these
  // match the file's current revision.
  Review review(std::string id, const std::string& sha, int64_t generation,
                std::string path = "plan.pdf") {
    return Review{std::move(id), std::move(path), "Plan", "",          "$2b$10$pin",
                  sha,           generation,      At(0),  std::nullopt};
  }
  // Always targets r1. The 0 passed as ID is not what comes back: the tests expect stored ids to
  // grow with each insert.
  ReviewResponse answer(const std::string& sha, int64_t generation, Time at,
                        std::string decision = "approved") {
    return ReviewResponse{0, "r1", sha, generation, "Eva", std::move(decision), "ok", at};
  }

  ShareStore* shares_ = nullptr;
  InboundStore* inbound_ = nullptr;
  ReviewStore* reviews_ = nullptr;
};

// Expected generation 0 is accepted both before and after Docs/b is committed, while 1 is accepted
// only before. A refused create inserts nothing, and reusing an id fails.
TEST_F(LinksTest, ShareCreationIsGuardedByGeneration) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "Docs/a", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(shares_->CreateShare(ctx_, share("s0", 0)));
  ASSERT_TRUE(shares_->CreateShare(ctx_, share("s1", 1)));
  ASSERT_TRUE(store_->CommitFile(ctx_, "Docs/b", kH1, 1, "Ann", "", false, At(0)));
  EXPECT_TRUE(Is(shares_->CreateShare(ctx_, share("s2", 1)).error(), ErrConflict));
  EXPECT_TRUE(Is(shares_->GetShare(ctx_, "s2").error(), ErrNotFound)) << "nothing inserted";
  EXPECT_FALSE(shares_->CreateShare(ctx_, share("s0", 0))) << "duplicate id";

  Share with_pin = share("s3", 0);
  with_pin.Description = "Til revisor";
  // Built with an explicit length, so the embedded NUL stays in the string and the round trip
  // compares all 11 bytes.
  with_pin.PINHash = std::string("$2b$10$\0abc", 11);
  ASSERT_TRUE(shares_->CreateShare(ctx_, with_pin));
  auto got = shares_->GetShare(ctx_, "s3");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Description, "Til revisor");
  EXPECT_EQ(got->PINHash, with_pin.PINHash);
  EXPECT_EQ(got->Visits, 0);
  EXPECT_FALSE(got->Closed);
  // s0 was created with an empty PINHash, which the table holds as SQL NULL.
  EXPECT_EQ(RawQuery(dir_, "SELECT typeof(pin_hash) FROM shares WHERE id = 's0'"), "null");
}

// A visit to an unknown id, and calls made after the close, still return success but change
// nothing. The counts stop at 2 visits and 1 download, with the times from before At(4).
TEST_F(LinksTest, ShareCountersChangeOnlyWhileOpen) {
  ASSERT_TRUE(shares_->CreateShare(ctx_, share("s1", 0)));
  ASSERT_TRUE(shares_->RecordShareVisit(ctx_, "s1", At(1)));
  ASSERT_TRUE(shares_->RecordShareVisit(ctx_, "s1", At(2)));
  ASSERT_TRUE(shares_->RecordShareDownload(ctx_, "s1", At(3)));
  ASSERT_TRUE(shares_->RecordShareVisit(ctx_, "missing", At(3)));

  ASSERT_TRUE(shares_->CloseShare(ctx_, "s1", At(4)));
  EXPECT_TRUE(Is(shares_->CloseShare(ctx_, "s1", At(5)).error(), ErrNotFound));
  EXPECT_TRUE(Is(shares_->CloseShare(ctx_, "missing", At(5)).error(), ErrNotFound));
  ASSERT_TRUE(shares_->RecordShareVisit(ctx_, "s1", At(6)));
  ASSERT_TRUE(shares_->RecordShareDownload(ctx_, "s1", At(6)));

  auto s = shares_->GetShare(ctx_, "s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Visits, 2);
  EXPECT_EQ(s->Downloads, 1);
  EXPECT_TRUE(s->LastVisit->Equal(At(2)));
  EXPECT_TRUE(s->LastDownload->Equal(At(3)));
  EXPECT_TRUE(s->Closed->Equal(At(4)));
}

// Before anything is created, each list comes back as an empty vector rather than an error.
TEST_F(LinksTest, ListsAreNewestFirst) {
  EXPECT_TRUE(shares_->ListShares(ctx_)->empty());
  EXPECT_TRUE(inbound_->ListInbound(ctx_)->empty());
  EXPECT_TRUE(reviews_->ListReviews(ctx_)->empty());
  ASSERT_TRUE(shares_->CreateShare(ctx_, share("old", 0, At(0))));
  ASSERT_TRUE(shares_->CreateShare(ctx_, share("new", 0, Time::FromUnix(At(0).Unix(), 5))));
  ASSERT_TRUE(inbound_->CreateInbound(ctx_, link("old", At(0))));
  ASSERT_TRUE(inbound_->CreateInbound(ctx_, link("new", At(1))));
  auto s = shares_->ListShares(ctx_);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].ID, "new") << "half a second later, though it sorts first as text";
  auto l = inbound_->ListInbound(ctx_);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].ID, "new");
}

// Two accepted uploads give Uploads 2 and LastUpload At(2). The failure receipt written after the
// close is listed but not counted, and closing twice or uploading late gives ErrNotFound.
TEST_F(LinksTest, ReceiptsFollowTheLinkState) {
  ASSERT_TRUE(inbound_->CreateInbound(ctx_, link("l1")));
  ASSERT_TRUE(inbound_->RecordInbound(ctx_, "l1", receipt("a.pdf", At(1))));
  ASSERT_TRUE(inbound_->RecordInbound(ctx_, "l1", receipt("b.pdf", At(2))));
  EXPECT_TRUE(Is(inbound_->RecordInbound(ctx_, "missing", receipt("c.pdf")).error(), ErrNotFound));

  ASSERT_TRUE(inbound_->CloseInbound(ctx_, "l1", At(3)));
  EXPECT_TRUE(Is(inbound_->CloseInbound(ctx_, "l1", At(3)).error(), ErrNotFound));
  EXPECT_TRUE(Is(inbound_->RecordInbound(ctx_, "l1", receipt("late.pdf")).error(), ErrNotFound));
  ASSERT_TRUE(inbound_->RecordInboundFailure(ctx_, "l1", receipt("refused.exe", At(4))));

  auto l = inbound_->GetInbound(ctx_, "l1");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Uploads, 2);
  EXPECT_TRUE(l->LastUpload->Equal(At(2)));
  EXPECT_TRUE(l->Closed->Equal(At(3)));

  auto list = inbound_->ListInboundReceipts(ctx_, "l1");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& r : *list) names.push_back(r.OriginalName);
  // Listed by descending insertion id, so the failure receipt written last comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"refused.exe", "b.pdf", "a.pdf"}));
  EXPECT_EQ((*list)[1].StoredPath, "Indsendt/x/b.pdf");
  EXPECT_TRUE((*list)[1].Created.Equal(At(2)));
  EXPECT_TRUE(inbound_->ListInboundReceipts(ctx_, "missing")->empty());
}

// All 501 rows share one created text, so order comes from ids alone: f501 is newest, f1 is the
// row cut off, and f2 ends the list.
TEST_F(LinksTest, ReceiptListStopsAt500) {
  ASSERT_TRUE(inbound_->CreateInbound(ctx_, link("l1")));
  RawExec(
      dir_,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO inbound_receipts(link_id, original_name, stored_path, size, result, created) "
      "SELECT 'l1', 'f' || i, '', 1, 'ok', '2025-03-07T09:05:00Z' FROM n");
  auto list = inbound_->ListInboundReceipts(ctx_, "l1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().OriginalName, "f501");
  EXPECT_EQ(list->back().OriginalName, "f2");
}

// Each refused case differs from the committed state in one way: x1 has the wrong hash, x2 the
// wrong generation, x3 a path committed with the boolean set to true, x4 a deleted file, x5 a path
// never committed.
TEST_F(LinksTest, ReviewsAreCreatedOnlyForTheSeenRevision) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "plan.pdf", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(store_->CommitFile(ctx_, "site.quillo", kH1, 1, "Ann", "", true, At(0)));
  ASSERT_TRUE(store_->CommitFile(ctx_, "gone.pdf", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(store_->DeleteFile(ctx_, "gone.pdf", kH1, "Ann", At(0)));

  for (const Review& bad :
       {review("x1", kH2, 1), review("x2", kH1, 2), review("x3", kH1, 2, "site.quillo"),
        review("x4", kH1, 4, "gone.pdf"), review("x5", kH1, 1, "missing.pdf")}) {
    SCOPED_TRACE(bad.ID);
    EXPECT_TRUE(Is(reviews_->CreateReview(ctx_, bad).error(), ErrConflict));
  }
  ASSERT_TRUE(reviews_->CreateReview(ctx_, review("r1", kH1, 1)));
  auto r = reviews_->GetReview(ctx_, "r1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InitialSHA, kH1);
  EXPECT_EQ(r->InitialGeneration, 1);
  EXPECT_EQ(r->PINHash, "$2b$10$pin");
  EXPECT_EQ(reviews_->ListReviews(ctx_)->size(), 1u);
  // Refused creates leave no row, so x1 is not found and the list holds only r1.
  EXPECT_TRUE(Is(reviews_->GetReview(ctx_, "x1").error(), ErrNotFound));
}

// A second answer at the same revision with a different decision is refused. Once plan.pdf moves
// to kH2, answers naming kH1 and generation 1 conflict, while kH2 with generation 2 is accepted.
TEST_F(LinksTest, AnswersNameTheCurrentRevisionOfAnOpenReview) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "plan.pdf", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(reviews_->CreateReview(ctx_, review("r1", kH1, 1)));
  ASSERT_TRUE(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(1))));
  EXPECT_TRUE(Is(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(2), "rejected")).error(),
                 ErrConflict));

  ASSERT_TRUE(store_->CommitFile(ctx_, "plan.pdf", kH2, 1, "Ann", kH1, false, At(3)));
  EXPECT_TRUE(Is(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(4))).error(), ErrConflict))
      << "an older revision";
  ASSERT_TRUE(reviews_->AddReviewResponse(ctx_, answer(kH2, 2, At(5), "comment")));

  auto list = reviews_->ListReviewResponses(ctx_, "r1", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Decision, "comment");
  EXPECT_EQ((*list)[0].RevisionSHA, kH2);
  EXPECT_EQ((*list)[0].RevisionGeneration, 2);
  // Newest first: the later answer carries the larger id.
  EXPECT_GT((*list)[0].ID, (*list)[1].ID);
  EXPECT_EQ((*list)[1].Name, "Eva");

  ASSERT_TRUE(reviews_->CloseReview(ctx_, "r1", At(6)));
  EXPECT_TRUE(Is(reviews_->CloseReview(ctx_, "r1", At(6)).error(), ErrNotFound));
  // After the close, even an answer for the current revision conflicts rather than reporting not
  // found.
  EXPECT_TRUE(Is(reviews_->AddReviewResponse(ctx_, answer(kH2, 2, At(7))).error(), ErrConflict));
  // The file can still be deleted once its entry is closed.
  ASSERT_TRUE(store_->DeleteFile(ctx_, "plan.pdf", kH2, "Ann", At(8)));
}

// Thirty answers, one a minute from At(0) to At(1740), fill the hour, so the one at At(1800) is
// refused. At At(3601) the answer at At(0) has left the window, and a new answer is accepted.
TEST_F(LinksTest, AnswersAreLimitedTo30AnHour) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "plan.pdf", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(reviews_->CreateReview(ctx_, review("r1", kH1, 1)));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(i * 60)))) << i;
  }
  EXPECT_TRUE(
      Is(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(30 * 60))).error(), ErrRateLimit));
  // An hour after the first answer it no longer counts.
  ASSERT_TRUE(reviews_->AddReviewResponse(ctx_, answer(kH1, 1, At(3600 + 1))));

  // Zero, negative and over-large limits all return every one of the 31 answers, while 5 trims the
  // list.
  for (int limit : {0, 1000, -5}) {
    EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", limit)->size(), 31u) << limit;
  }
  EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", 5)->size(), 5u);
}

// With 600 rows inserted directly, both 0 and 1000 fall back to 100 while 500 is honoured; limit 1
// returns n600, the row with the highest id.
TEST_F(LinksTest, ResponseListDefaultsTo100) {
  ASSERT_TRUE(store_->CommitFile(ctx_, "plan.pdf", kH1, 1, "Ann", "", false, At(0)));
  ASSERT_TRUE(reviews_->CreateReview(ctx_, review("r1", kH1, 1)));
  RawExec(dir_,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
          "INSERT INTO review_responses(review_id, revision_sha, revision_generation, name, "
          "decision, created) SELECT 'r1', 'h', 1, 'n' || i, 'comment', "
          "'2025-03-07T09:05:00Z' FROM n");
  EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", 0)->size(), 100u);
  EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", 1000)->size(), 100u);
  EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", 500)->size(), 500u);
  EXPECT_EQ(reviews_->ListReviewResponses(ctx_, "r1", 1)->front().Name, "n600");
}

}  // namespace
}  // namespace kelbrin::index
