// The event log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "index/test_util.h"
#include "platform/env.h"
#include "platform/errors.h"

namespace kelbrin::index {
namespace {

// Returns the log's contents, or the marker "<missing>" when it can't be read, so a test can
// assert that the file was never created.
std::string readLog(const std::string& dir) {
  return platform::Env::Default()->ReadFile(dir + "/events.log").value_or("<missing>");
}

// Takes its store_, ctx_ and dir_ from StoreTest.
class EventsTest : public StoreTest {};

// The first event has a fraction of 120000000 ns and an offset of 7200 s, so its time is written
// as ".12+02:00" with the trailing zeros dropped. Its empty computer and message are left out, and
// the quotes in its path are escaped. The second event has no offset and ends in "Z". Each line
// ends in "\n".
TEST_F(EventsTest, AppendsOneJsonLinePerEvent) {
  ASSERT_TRUE(store_->AppendEvent(ctx_, {Time::FromUnix(1741338300, 120000000, 7200), "upload",
                                         "Docs/a \"b\".txt", "Ann", "", ""}));
  ASSERT_TRUE(
      store_->AppendEvent(ctx_, {Time::FromUnix(1741338301), "quota", "", "", "pc", "full"}));
  EXPECT_EQ(readLog(dir_),
            "{\"time\":\"2025-03-07T11:05:00.12+02:00\",\"kind\":\"upload\","
            "\"path\":\"Docs/a \\\"b\\\".txt\",\"person\":\"Ann\"}\n"
            "{\"time\":\"2025-03-07T09:05:01Z\",\"kind\":\"quota\",\"computer\":\"pc\","
            "\"message\":\"full\"}\n");
  // Masking with 0777 drops the file-type bits, leaving only the permissions given to OpenAppend.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/events.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Before any append, the missing file gives an empty list rather than an error. Asking for 5 of 3
// events gives all 3, and asking for 2 gives the last two, oldest first. Zero and negative counts
// return empty before the file is opened.
TEST_F(EventsTest, RecentEventsGivesTheLastNOldestFirst) {
  EXPECT_TRUE(store_->RecentEvents(ctx_, 5)->empty()) << "no log yet";
  std::vector<Event> events;
  for (int i = 0; i < 3; ++i) {
    events.push_back({At(i), "join", "", "P" + std::to_string(i), "C", ""});
    ASSERT_TRUE(store_->AppendEvent(ctx_, events.back()));
  }
  EXPECT_EQ(*store_->RecentEvents(ctx_, 5), events);
  EXPECT_EQ(*store_->RecentEvents(ctx_, 2), std::vector<Event>(events.begin() + 1, events.end()));
  EXPECT_TRUE(store_->RecentEvents(ctx_, 0)->empty());
  EXPECT_TRUE(store_->RecentEvents(ctx_, -1)->empty());
}

// Another writer's form: spaces around a line, blank and "\r\n" lines, keys in other cases, an
// unknown key, a null path and no final line feed. All of these must still decode. Blank lines are
// not counted, so exactly 2 events come back.
TEST_F(EventsTest, ReadingAcceptsOtherWritersForms) {
  ASSERT_TRUE(platform::ReplaceFile(
      *platform::Env::Default(), dir_ + "/events.log",
      "  {\"TIME\":\"2025-03-07T11:05:00+02:00\",\"Kind\":\"delete\",\"extra\":[1],"
      "\"path\":null}  \n\n\r\n{\"time\":\"2025-03-07T09:05:01Z\",\"kind\":\"join\"}",
      0644, ".t-"));
  auto events = store_->RecentEvents(ctx_, 10);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "delete");
  EXPECT_TRUE((*events)[0].Time.Equal(At(0)));
  EXPECT_EQ((*events)[0].Path, "");
  EXPECT_EQ((*events)[1].Kind, "join");
}

// The tail is read in blocks from the end: lines that straddle blocks, and
// lines longer than a block, come out whole, and only the lines asked for
// are decoded.
TEST_F(EventsTest, LongLogsAreReadFromTheEnd) {
  // The log starts with a line that isn't JSON. It is read only if a call asks for every line.
  ASSERT_TRUE(platform::ReplaceFile(*platform::Env::Default(), dir_ + "/events.log",
                                    "not json\n", 0644, ".t-"));
  std::vector<Event> events;
  for (int i = 0; i < 3000; ++i) {
    // Every 700th message (i = 0, 700, 1400, 2100, 2800) has 100000 characters, more than the 64
    // KiB block, so one such line takes two blocks or more. The other messages have 0 to 36
    // characters, so lines straddle block edges at varied places.
    std::string message(i % 700 == 0 ? 100000 : i % 37, 'm');
    events.push_back({At(i), "upload", "a/" + std::to_string(i), "P", "C", message});
    ASSERT_TRUE(store_->AppendEvent(ctx_, events.back()));
  }
  // 1 is served from the last block. 701 and 2999 span several long lines. 3000 may read the whole
  // file, but only the last 3000 lines are decoded, so the bad first line is skipped.
  for (int n : {1, 50, 701, 2999, 3000}) {
    SCOPED_TRACE(n);
    auto got = store_->RecentEvents(ctx_, n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::vector<Event>(events.end() - n, events.end()));
  }
  // 3001 lines include the damaged first line, and decoding it fails the call.
  EXPECT_FALSE(store_->RecentEvents(ctx_, 3001)) << "the damaged first line is read";
}

// Each content ends in a bad last line: text that isn't JSON, a time that doesn't parse, a number
// where a string belongs, and an array instead of an object. Asking for one line is enough to
// reach each of them.
TEST_F(EventsTest, MalformedLineFailsTheWholeCall) {
  for (const char* bad : {"{\"time\":\"2025-03-07T09:05:01Z\",\"kind\":\"join\"}\nnot json\n",
                          "{\"time\":\"yesterday\",\"kind\":\"join\"}\n",
                          "{\"time\":\"2025-03-07T09:05:01Z\",\"kind\":7}\n", "[1,2]\n"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(
        platform::ReplaceFile(*platform::Env::Default(), dir_ + "/events.log", bad, 0644, ".t-"));
    EXPECT_FALSE(store_->RecentEvents(ctx_, 1));
  }
}

// AppendEvent checks the context before opening anything, so a cancelled call leaves no log file
// behind.
TEST_F(EventsTest, EndedContextWritesNothing) {
  auto [ended, cancel] = Context::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(
      Is(store_->AppendEvent(ended, Event{At(0), "join", "", "", "", ""}).error(), ErrCanceled));
  EXPECT_TRUE(Is(store_->RecentEvents(ended, 3).error(), ErrCanceled));
  EXPECT_EQ(readLog(dir_), "<missing>");
}

// A disk that fills up after the first line.
class FullDisk : public platform::EnvWrapper {
 public:
  // Wraps the default environment and changes only OpenAppend.
  FullDisk() : EnvWrapper(platform::Env::Default()) {}
  Result<std::unique_ptr<platform::WritableFile>> OpenAppend(const std::string& path,
                                                             uint32_t mode) override {
    // Counts only opens of the event log. The first open passes through, and every later one fails
    // with ENOSPC as an OS error for "write".
    if (path.ends_with("events.log") && ++appends_ > 1)
      return platform::OsError("write", path, ENOSPC);
    return target()->OpenAppend(path, mode);
  }

 private:
  int appends_ = 0;
};

// The first append succeeds and the second fails. The error text carries the system message for
// ENOSPC. The log still holds exactly the one line written before.
TEST(EventsFaultTest, WriteErrorIsReturned) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  // env is declared before the store, so it is destroyed after it and outlives every call the
  // store makes to it.
  FullDisk env;
  auto store = Open(dir, {.env = &env});
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  ASSERT_TRUE((*store)->AppendEvent(ctx, Event{At(0), "join", "", "", "", ""}));
  auto full = (*store)->AppendEvent(ctx, Event{At(1), "upload", "", "", "", ""});
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("No space left on device"), std::string::npos);
  EXPECT_EQ((*store)->RecentEvents(ctx, 5)->size(), 1u);
}

// Four threads each append 50 lines with a 500-character path. Each line goes out in one Append
// under the event mutex, so any mixing would show up as a line that fails to decode or as a wrong
// count.
TEST_F(EventsTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store_->AppendEvent(
            ctx_, {At(i), "upload", std::string(500, static_cast<char>('a' + t)), "", "", ""}));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Asking for one more than were written forces the read back to the start of the file, so every
  // line in it is counted and decoded: exactly 200.
  auto events = store_->RecentEvents(ctx_, kThreads * kEach + 1);
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(events->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kelbrin::index
