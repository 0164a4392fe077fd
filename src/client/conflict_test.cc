/*
 * Tests of conflict handling between two computers that share one server. Most tests build a state
 * with put and turn on both computers; some then call resolveConflict directly, with facts that
 * carry the fixed time at_ so the copy names are known in advance. Each test then checks the files
 * on disk, the server's copies, the stored index and the status. Every copy of a version is named
 * by the person whose version it holds, so the asserts can find Bo's copies by pattern.
 */
#include <gtest/gtest.h>

#include <regex>

#include "client/pair_testing.h"
#include "protocol/hash.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;

class ConflictTest : public TwoComputers {
 protected:
  // Both computers hold path with content, agreed with the server.
  void agreeOn(const std::string& path, const std::string& content) {
    // The upload on one computer and the download on the other give both the same starting
    // version, agreed with the server and recorded in both indexes.
    put(*a_, path, content);
    turn(*a_);
    turn(*b_);
    ASSERT_EQ(read(*b_, path), content);
  }
  // The one name in Bo's folder dir that matches pattern, or "".
  std::string bosCopy(const std::string& dir, const std::string& pattern) {
    std::string found;
    for (const std::string& name : names(*b_, dir)) {
      // regex_match must match the whole name, so a pattern without ".*" at its ends matches only
      // complete copy names.
      if (std::regex_match(name, std::regex(pattern))) {
        // A second match fails the test, because a conflict must leave exactly one copy of a
        // version.
        EXPECT_EQ(found, "") << "two copies";
        // The result is relative to the folder, the same form that read, server and idx.Files
        // take.
        found = dir.empty() ? name : dir + "/" + name;
      }
    }
    return found;
  }
  TurnFlags flags_;
  // A fixed conflict time for resolutions started by the tests.
  const Time at_ = Time::FromCivil(2025, 3, 7, 9, 5, 0, 0);
  // Because ServerTime is set, resolveConflict uses at_ rather than serverClock or the current
  // time, and the copy name is the same on every run.
  protocol::ErrorBody facts(const std::string& hash, const std::string& by) const {
    return {.Error = "conflict", .ServerTime = at_, .CurrentHash = hash, .CurrentBy = by};
  }
};

TEST_F(ConflictTest, BothSidesEditedKeepsBothVersions) {
  // Anne's save reaches Bo either through the feed (the decision says
  // conflict) or while Bo's upload is on its way (the server refuses it).
  for (const bool during_upload : {false, true}) {
    SCOPED_TRACE(during_upload ? "refused upload" : "decided");
    const std::string path = during_upload ? "docs/late.txt" : "docs/plan.txt";
    agreeOn(path, "v0");
    put(*b_, path, "Bo's");
    put(*a_, path, "Anne's");
    bool saved = false;
    if (during_upload) {
      // Bo's first status line of the turn comes as his upload starts.
      b_->outLine = [&](std::string_view) {
        if (saved) return;
        saved = true;
        turn(*a_);
      };
    } else {
      turn(*a_);
    }
    turn(*b_);
    // saved is true only when the hook ran, which proves that the refused-upload case really
    // overlapped Bo's upload.
    EXPECT_EQ(saved, during_upload);

    // Takes the name between "docs/" and ".txt": "docs/plan.txt" has 13 characters, and substr(5,
    // 4) gives "plan".
    const std::string stem = path.substr(5, path.size() - 9);
    const std::string copy = bosCopy("docs", stem + R"( - Bo \d{4}-\d\d-\d\d \d{4}\.txt)");
    ASSERT_NE(copy, "");
    // Both versions survive: the server's version holds the path, and Bo's version lives on under
    // the copy name, both here and on the server.
    EXPECT_EQ(read(*b_, path), "Anne's");
    EXPECT_EQ(read(*b_, copy), "Bo's");
    EXPECT_EQ(server(path), "Anne's");
    EXPECT_EQ(server(copy), "Bo's");
    EXPECT_EQ(b_->lastState, kStateConflict);
    EXPECT_EQ(b_->lastMsg,
              "Anne also saved " + path.substr(5) + ". Your save is " + copy.substr(5) + ".");
    EXPECT_EQ(b_->lastConflict, copy);
    // The copy is recorded with the hash of Bo's bytes, so Bo's next turn sees it as agreed rather
    // than as a new change.
    EXPECT_EQ(b_->idx.Files[copy].Hash, protocol::HashBytes("Bo's"));

    // Anne receives the copy; Bo's next turn finds everything in step.
    turn(*a_);
    EXPECT_EQ(read(*a_, copy), "Bo's");
    turn(*b_);
    EXPECT_EQ(b_->lastState, kStateSynced);
  }
}

TEST_F(ConflictTest, ServerDeletedWhileEdited) {
  // Anne deletes the file and her turn sends the deletion, so the server has no version when Bo's
  // edit goes up.
  agreeOn("doc.txt", "v0");
  fs::remove(a_->abs("doc.txt"));
  turn(*a_);
  put(*b_, "doc.txt", "Bo's");
  turn(*b_);
  const std::string copy = bosCopy("", R"(doc - Bo .*\.txt)");
  ASSERT_NE(copy, "");
  // With no server version, resolveConflict downloads nothing and forgets the path, so the path is
  // gone from disk and from the index.
  EXPECT_FALSE(has(*b_, "doc.txt"));
  EXPECT_EQ(b_->idx.Files.count("doc.txt"), 0u);
  EXPECT_EQ(server(copy), "Bo's");
  // The server body names no author and the index's remote By is empty, so the message falls back
  // to "Someone".
  EXPECT_EQ(b_->lastMsg, "Someone also saved doc.txt. Your save is " + copy + ".");
}

TEST_F(ConflictTest, BlankAuthorIsSomeone) {
  agreeOn("doc.txt", "v0");
  put(*b_, "doc.txt", "Bo's");
  const LocalObj local = statPath(b_->local(), "doc.txt").obj;
  // An author made only of blanks trims to empty, both here and in facts, so the fallback applies.
  const RemoteObj remote{.Present = true, .Hash = protocol::HashBytes("v0"), .By = " "};
  ASSERT_TRUE(b_->resolveConflict(ctx_, "doc.txt", flags_, 0, local, remote,
                                  facts(protocol::HashBytes("v0"), "  ")));
  EXPECT_EQ(b_->lastMsg, "Someone also saved doc.txt. Your save is doc - Bo 2025-03-07 0905.txt.");
  // The facts' hash equals remote.Hash, so the download uses the size and hash of the feed's
  // version and restores v0 at the path.
  EXPECT_EQ(read(*b_, "doc.txt"), "v0");
  EXPECT_EQ(server("doc - Bo 2025-03-07 0905.txt"), "Bo's");
  EXPECT_TRUE(flags_.conflict);
}

TEST_F(ConflictTest, ServerCopyGoneBeforeTheDownload) {
  agreeOn("doc.txt", "v0");
  fs::remove(a_->abs("doc.txt"));
  turn(*a_);
  put(*b_, "doc.txt", "Bo's");
  // Bo still believes the server holds v0.
  const RemoteObj remote{.Present = true, .Hash = protocol::HashBytes("v0"), .By = "Anne"};
  // The server has already dropped doc.txt, so the download fails with ErrNotExist. That failure
  // is taken as the server's copy being gone: the path is forgotten, and the copy is still sent.
  ASSERT_TRUE(b_->resolveConflict(ctx_, "doc.txt", flags_, 0, statPath(b_->local(), "doc.txt").obj,
                                  remote, facts(protocol::HashBytes("v0"), "Anne")));
  EXPECT_FALSE(has(*b_, "doc.txt"));
  EXPECT_EQ(b_->idx.Files.count("doc.txt"), 0u);
  EXPECT_EQ(server("doc - Bo 2025-03-07 0905.txt"), "Bo's");
}

TEST_F(ConflictTest, CopyNameTakenOnTheServerTooGetsACopyOfItsOwn) {
  agreeOn("doc.txt", "v0");
  const std::string first = "doc - Bo 2025-03-07 0905.txt";
  // Anne claims the exact name that Bo's first copy will get, so the server refuses the upload of
  // that copy as a conflict too.
  put(*a_, first, "Anne's file of that name");
  put(*a_, "doc.txt", "Anne's");
  turn(*a_);
  put(*b_, "doc.txt", "Bo's");
  const RemoteObj remote{.Present = true, .Hash = protocol::HashBytes("Anne's"), .By = "Anne"};
  ASSERT_TRUE(b_->resolveConflict(ctx_, "doc.txt", flags_, 0, statPath(b_->local(), "doc.txt").obj,
                                  remote, facts(protocol::HashBytes("Anne's"), "Anne")));
  // The refusal recurses with depth 1 on the copy's path, so the second copy's name is built from
  // the first copy's name.
  const std::string second = bosCopy("", R"(doc - Bo 2025-03-07 0905 - Bo .*\.txt)");
  ASSERT_NE(second, "");
  EXPECT_EQ(read(*b_, "doc.txt"), "Anne's");
  // At depth 1, the server's version of the first name is downloaded there, so Anne's file of that
  // name is what Bo now holds under it.
  EXPECT_EQ(read(*b_, first), "Anne's file of that name");
  EXPECT_EQ(read(*b_, second), "Bo's");
  EXPECT_EQ(server(second), "Bo's");
  // The message names the first copy as the saved path, because the recursion resolved the
  // conflict on that path.
  EXPECT_EQ(b_->lastMsg, "Anne also saved " + first + ". Your save is " + second + ".");
}

TEST_F(ConflictTest, TooDeepIsLeftForTheNextTurn) {
  put(*b_, "doc.txt", "Bo's");
  // A depth of 3 is past kMaxConflictDepth (2), so only flags.conflict is set. Nothing is renamed,
  // downloaded or uploaded.
  ASSERT_TRUE(b_->resolveConflict(ctx_, "doc.txt", flags_, 3, statPath(b_->local(), "doc.txt").obj,
                                  RemoteObj{}, facts("", "")));
  EXPECT_TRUE(flags_.conflict);
  EXPECT_EQ(names(*b_), std::vector<std::string>{"doc.txt"});
  EXPECT_FALSE(serverHas("doc.txt"));
}

TEST_F(ConflictTest, UploadRefusalsOtherThanConflicts) {
  const struct {
    const char* name;
    Error err;
    bool in_batch;
    bool fails, pending, hold;
  } cases[] = {
      {"retry, feed entry", ErrRetry, true, false, true, true},
      {"retry, no feed entry", ErrRetry, false, false, true, false},
      {"revoked", ErrRevoked, true, true, false, false},
      {"pending", ErrPending, true, true, false, false},
      {"network", Error::New("connection refused"), true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFlags flags;
    // Only the retry cases are handled and give success: they set pending, and they hold the
    // cursor only when the path came from this turn's feed. Every other case comes back as the
    // same error.
    auto r = b_->uploadErr(ctx_, c.err, flags, LocalObj{.Present = true, .Path = "a.txt"},
                           RemoteObj{.InBatch = c.in_batch});
    EXPECT_EQ(!r, c.fails);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.err.message());
    }
    EXPECT_EQ(flags.pending, c.pending);
    EXPECT_EQ(flags.holdCursor, c.hold);
    // None of these refusals counts as a conflict or a full server.
    EXPECT_FALSE(flags.conflict || flags.quota);
  }
}

class FullRoomTest : public ConflictTest {
 protected:
  // A ceiling_ of 100 makes Bo's 200-byte copy meet the quota refusal in the test below.
  FullRoomTest() { ceiling_ = 100; }
};

TEST_F(FullRoomTest, CopyStaysHereWhileTheServerIsFull) {
  agreeOn("doc.txt", "v0");
  put(*a_, "doc.txt", "Anne's");
  turn(*a_);
  const std::string big(200, 'b');
  put(*b_, "doc.txt", big);
  // Anne's newer version wins the path, Bo's version moves to a copy, and the copy's upload is
  // refused for quota, so the copy stays only here.
  turn(*b_);
  const std::string copy = bosCopy("", R"(doc - Bo .*\.txt)");
  ASSERT_NE(copy, "");
  EXPECT_EQ(read(*b_, "doc.txt"), "Anne's");
  EXPECT_EQ(read(*b_, copy), big);
  EXPECT_FALSE(serverHas(copy));
  EXPECT_EQ(b_->lastState, kStateQuota);
  EXPECT_EQ(b_->lastMsg, copy + " stayed on this computer because the server is full.");

  // Later turns keep trying; the copy is never lost.
  turn(*b_);
  EXPECT_EQ(b_->lastState, kStateQuota);
  EXPECT_EQ(read(*b_, copy), big);
}

}  // namespace
}  // namespace kelbrin::client
