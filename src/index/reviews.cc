// Review links and their answers.
#include <chrono>

#include "index/errors.h"
#include "index/sqlite_store.h"

namespace kelbrin::index {
namespace {

// The column order must match the indexes read in scanReview. Callers append WHERE or ORDER BY to
// this prefix, which is why it ends in a space.
constexpr std::string_view kReviewColumns =
    "SELECT id, source_path, title, description, pin_hash, initial_sha, initial_generation, "
    "created, closed FROM reviews ";

// Answers one review may receive within an hour.
constexpr int64_t kAnswersPerHour = 30;

// Reads one row laid out as kReviewColumns; pin_hash is taken as raw bytes. If either time column
// fails to parse, the whole row fails.
Result<Review> scanReview(const Statement& st) {
  Review r;
  r.ID = st.Text(0);
  r.SourcePath = st.Text(1);
  r.Title = st.Text(2);
  r.Description = st.Text(3);
  r.PINHash = st.Bytes(4);
  r.InitialSHA = st.Text(5);
  r.InitialGeneration = st.Int64(6);
  ASSIGN_OR_RETURN(r.Created, parseTime(st.Text(7)));
  ASSIGN_OR_RETURN(r.Closed, columnOptionalTime(st, 8));
  return r;
}

}  // namespace

// The review is inserted only if files holds a live, non-bundle entry at SourcePath whose sha256
// and generation equal InitialSHA and InitialGeneration. An empty PINHash goes through pinBlob and
// becomes std::nullopt rather than a zero-length blob.
Result<void> SqliteStore::CreateReview(const Context& ctx, const Review& r) {
  ASSIGN_OR_RETURN(std::string created, formatTime(r.Created));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  // One statement, so that no commit can come between the check and the insert.
  ASSIGN_OR_RETURN(
      int64_t inserted,
      lease.db().Run("INSERT INTO reviews(id, source_path, title, description, pin_hash, "
                     "initial_sha, initial_generation, created, closed) "
                     "SELECT ?, ?, ?, ?, ?, ?, ?, ?, NULL FROM files WHERE path = ? "
                     "AND sha256 = ? AND generation = ? AND deleted = 0 AND bundle = 0",
                     r.ID, r.SourcePath, r.Title, r.Description, pinBlob(r.PINHash), r.InitialSHA,
                     r.InitialGeneration, created, r.SourcePath, r.InitialSHA,
                     r.InitialGeneration));
  // Zero rows means the file was missing, deleted, a bundle, or at another revision than the
  // caller saw.
  if (inserted == 0) return Error(ErrConflict);
  return Ok();
}

Result<Review> SqliteStore::GetReview(const Context& ctx, std::string_view id) {
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(auto st, lease.db().Prepare(std::string(kReviewColumns) + "WHERE id = ?"));
  st.Bind(id);
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return Error(ErrNotFound);
  return scanReview(st);
}

// The lease lives in an inner block, so the connection is released before the sort below.
Result<std::vector<Review>> SqliteStore::ListReviews(const Context& ctx) {
  std::vector<Review> out;
  {
    ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
    ASSIGN_OR_RETURN(auto st,
                     lease.db().Prepare(std::string(kReviewColumns) + "ORDER BY created DESC, id"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      ASSIGN_OR_RETURN(Review r, scanReview(st));
      out.push_back(std::move(r));
    }
  }
  sortNewestFirst(out);
  return out;
}

// Goes through closeLink, which gives ErrNotFound for an unknown review and for one already
// closed.
Result<void> SqliteStore::CloseReview(const Context& ctx, std::string_view id, Time now) {
  return closeLink(ctx, "reviews", id, now);
}

Result<void> SqliteStore::AddReviewResponse(const Context& ctx, const ReviewResponse& r) {
  // Any decision other than approved or comment is refused before the database is touched.
  if (r.Decision != "approved" && r.Decision != "comment") return Error(ErrConflict);
  ASSIGN_OR_RETURN(std::string created, formatTime(r.Created));
  // The window starts one hour before this answer: for Created = T, every stored answer with
  // created >= T - 1h counts toward the limit.
  ASSIGN_OR_RETURN(std::string hour_ago, formatTime(r.Created.Add(-std::chrono::hours(1))));
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  Db& db = lease.db();
  // The count and the insert run in one BEGIN IMMEDIATE transaction, so two concurrent answers
  // cannot both see 29 and both pass; with 30 answers in the window, the 31st gets ErrRateLimit.
  ASSIGN_OR_RETURN(auto tx, Transaction::Begin(db));
  {
    ASSIGN_OR_RETURN(auto st, db.Prepare("SELECT COUNT(*) FROM review_responses "
                                         "WHERE review_id = ? AND created >= ?"));
    st.Bind(r.ReviewID, hour_ago);
    ASSIGN_OR_RETURN(bool row, st.Step());
    // Returning here destroys tx, and its destructor rolls back.
    if (row && st.Int64(0) >= kAnswersPerHour) return Error(ErrRateLimit);
  }
  // The revision is taken from the index in the same statement that checks it.
  ASSIGN_OR_RETURN(
      int64_t inserted,
      db.Run("INSERT INTO review_responses(review_id, revision_sha, revision_generation, name, "
             "decision, comment, created) "
             "SELECT r.id, f.sha256, f.generation, ?, ?, ?, ? FROM reviews r "
             "JOIN files f ON f.path = r.source_path "
             "WHERE r.id = ? AND r.closed IS NULL AND f.deleted = 0 AND f.bundle = 0 "
             "AND f.sha256 = ? AND f.generation = ?",
             r.Name, r.Decision, r.Comment, created, r.ReviewID, r.RevisionSHA,
             r.RevisionGeneration));
  if (inserted == 0) return Error(ErrConflict);
  return tx.Commit();
}

Result<std::vector<ReviewResponse>> SqliteStore::ListReviewResponses(const Context& ctx,
                                                                     std::string_view review_id,
                                                                     int limit) {
  // A limit outside 1..500 falls back to 100, so both 0 and 600 return at most 100 rows.
  if (limit < 1 || limit > 500) limit = 100;
  ASSIGN_OR_RETURN(auto lease, conn_.Acquire(ctx));
  ASSIGN_OR_RETURN(
      auto st, lease.db().Prepare("SELECT id, review_id, revision_sha, revision_generation, name, "
                                  "decision, comment, created FROM review_responses "
                                  "WHERE review_id = ? ORDER BY id DESC LIMIT ?"));
  // Newest first by autoincrement id; rows beyond the limit are never read.
  st.Bind(review_id, limit);
  std::vector<ReviewResponse> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    ReviewResponse r;
    r.ID = st.Int64(0);
    r.ReviewID = st.Text(1);
    r.RevisionSHA = st.Text(2);
    r.RevisionGeneration = st.Int64(3);
    r.Name = st.Text(4);
    r.Decision = st.Text(5);
    r.Comment = st.Text(6);
    ASSIGN_OR_RETURN(r.Created, parseTime(st.Text(7)));
    out.push_back(std::move(r));
  }
}

}  // namespace kelbrin::index
