// The engine's outer loop against a real room server, its status reports,
// and how file-system events mark paths and add watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/engine.h"
#include "client/room_testing.h"
#include "http/request.h"
#include "http/response.h"
#include "index/store.h"
#include "platform/env.h"
#include "platform/notify.h"
#include "platform/watcher.h"
#include "testutil/temp_dir.h"

namespace kelbrin::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testutil::TempDir;

constexpr char kInviteError[] =
    "invitation code is invalid, expired, or already used; request a new code from the "
    "administrator";

// Runs RunWithInvites on a thread of its own and keeps its standard-output
// lines.
class Runner {
 public:
  Runner(const config::Client& cfg, Channel<std::string>* invites) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    opts_.notifier = notifier_.get();
    opts_.outLine = [this](std::string_view line) {
      std::scoped_lock l(mu_);
      lines_.emplace_back(line);
    };
    thread_ = std::thread(
        [this, ctx = ctx, cfg, invites] { result_ = RunWithInvites(ctx, invites, cfg, opts_); });
  }
  ~Runner() { (void)stop(); }

  // Waits (polling, at most a minute) until a line equal to want was
  // written; false when none came.
  bool waitForLine(const std::string& want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::scoped_lock l(mu_);
        for (const auto& line : lines_) {
          if (line == want) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no line " << want << "\nlines:\n" << joined();
    return false;
  }
  std::vector<std::string> lines() {
    std::scoped_lock l(mu_);
    return lines_;
  }
  std::string joined() {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // Cancels the run and gives its result.
  Result<void> stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::unique_ptr<platform::Notifier> notifier_ =
      platform::NewCommandNotifier("kelbrin-test-no-notifier", seconds(8));
  RunOptions opts_;
  Context::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  Result<void> result_;
  std::thread thread_;
};

class RunTest : public testing::Test {
 protected:
  config::Client config(const std::string& name) {
    return room_.clientConfig(tmp_.Join(name + "/folder"), tmp_.Join(name + "/state"), name);
  }
  // The one computer the room knows.
  std::string machineID() {
    auto machines = room_.store().ListMachines(Context::Background());
    EXPECT_TRUE(machines && machines->size() == 1);
    return machines && !machines->empty() ? machines->front().ID : "";
  }
  void createInvite(const std::string& code) {
    ASSERT_TRUE(room_.store().CreateInvite(Context::Background(), index::HashSecret(code),
                                           Now().Add(std::chrono::hours(1))));
  }
  std::string pendingLine() {
    return "status pending - Connected. Waiting for approval. Contact the administrator of " +
           room_.URL() + ".";
  }

  TempDir tmp_;
  TestRoom room_{tmp_.Join("room")};
};

TEST_F(RunTest, ApprovalWhileWaitingStartsSynchronisation) {
  Runner run(config("ann"), nullptr);
  ASSERT_TRUE(run.waitForLine(pendingLine()));
  ASSERT_TRUE(room_.store().Approve(Context::Background(), machineID(), Now()));
  ASSERT_TRUE(run.waitForLine(
      "status syncing - Server approved this computer. Starting synchronization..."));
  EXPECT_TRUE(run.stop());
  const auto lines = run.lines();
  EXPECT_EQ(lines.front(), "status connecting - Contacting server " + room_.URL() + "...");
}

TEST_F(RunTest, InvitationCodesFromTheQueue) {
  Channel<std::string> invites(1);
  Runner run(config("ann"), &invites);
  ASSERT_TRUE(run.waitForLine(pendingLine()));

  ASSERT_TRUE(invites.Put(Context::Background(), "not-a-code"));
  ASSERT_TRUE(run.waitForLine(std::string("status pending - Invitation failed: ") + kInviteError));

  createInvite("good-code");
  ASSERT_TRUE(invites.Put(Context::Background(), "good-code"));
  ASSERT_TRUE(run.waitForLine("status syncing - Invitation accepted. Starting synchronization..."));
  EXPECT_TRUE(run.stop());
  auto m = room_.store().MachineByID(Context::Background(), machineID());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Status, "active");
}

TEST_F(RunTest, RejectedConfiguredCodeEndsTheRun) {
  config::Client cfg = config("ann");
  cfg.Invite = "not-a-code";
  std::vector<std::string> lines;
  RunOptions opts;
  auto quiet = platform::NewCommandNotifier("kelbrin-test-no-notifier", seconds(8));
  opts.notifier = quiet.get();
  opts.outLine = [&](std::string_view line) { lines.emplace_back(line); };
  auto r = RunWithInvites(Context::Background(), nullptr, cfg, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvite));
  EXPECT_EQ(lines.back(), std::string("status offline - ") + kInviteError);
}

TEST_F(RunTest, RevokedWhileSyncingAndRefusedWhileWaiting) {
  createInvite("code");
  config::Client cfg = config("ann");
  cfg.Invite = "code";
  {
    Runner run(cfg, nullptr);
    ASSERT_TRUE(run.waitForLine(
        "status syncing - Server approved this computer. Starting synchronization..."));
    ASSERT_TRUE(room_.store().Kick(Context::Background(), machineID(), Now()));
    // Noticed at the next turn, at most one turn clock later.
    ASSERT_TRUE(run.waitForLine("status revoked - Access was revoked. Contact the administrator."));
    EXPECT_TRUE(run.stop());
  }
  Runner run(config("bob"), nullptr);
  std::string bob;
  ASSERT_TRUE(run.waitForLine(
      "status pending - Connected. Waiting for approval. Contact the administrator of " +
      room_.URL() + "."));
  auto machines = room_.store().ListMachines(Context::Background());
  ASSERT_TRUE(machines);
  for (const auto& m : *machines) {
    if (m.Person == "bob") bob = m.ID;
  }
  ASSERT_TRUE(room_.store().Refuse(Context::Background(), bob, Now()));
  ASSERT_TRUE(run.waitForLine("status revoked - Access was refused. Contact the administrator."));
  EXPECT_TRUE(run.stop());
}

TEST_F(RunTest, UnreachableServerIsRetried) {
  config::Client cfg = config("ann");
  {
    // A port that was free a moment ago: nothing listens there.
    TestRoom gone(tmp_.Join("gone"));
    cfg.Server = gone.URL();
  }
  Runner run(cfg, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<std::string> offline;
  while (offline.empty() && std::chrono::steady_clock::now() < give_up) {
    for (const auto& line : run.lines()) {
      if (line.starts_with("status offline - Could not contact server: ")) offline.push_back(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(run.stop());
  ASSERT_FALSE(offline.empty()) << run.joined();
  EXPECT_TRUE(offline.front().ends_with(". Retrying...")) << offline.front();
}

TEST_F(RunTest, BurstOfSavesTravelsOnceToTheOtherComputer) {
  createInvite("code-a");
  createInvite("code-b");
  config::Client ann = config("ann"), bob = config("bob");
  ann.Invite = "code-a";
  bob.Invite = "code-b";
  Runner ann_run(ann, nullptr), bob_run(bob, nullptr);
  // Both have run their first turn.
  ASSERT_TRUE(ann_run.waitForLine("status synced"));
  ASSERT_TRUE(bob_run.waitForLine("status synced"));

  // Each save comes well within the quiet period of the one before, so no
  // turn takes the file until the saving has stopped.
  for (int i = 0; i < 10; ++i) {
    std::ofstream(ann.Folder + "/plan.txt") << "version " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (testutil::ReadFile(bob.Folder + "/plan.txt") != "version 9" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testutil::ReadFile(bob.Folder + "/plan.txt"), "version 9");
  auto generation = room_.store().Generation(Context::Background());
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 1);  // one upload
  EXPECT_TRUE(ann_run.stop());
  EXPECT_TRUE(bob_run.stop());
}

TEST_F(RunTest, TurnThatMovedFilesIsFollowedAtOnceByAnother) {
  createInvite("code-b");
  config::Client bob = config("bob");
  bob.Invite = "code-b";
  Runner bob_run(bob, nullptr);
  ASSERT_TRUE(bob_run.waitForLine("status synced"));
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> feeds;  // guarded by mu
  room_.onRequest([&](http::Request& r) {
    if (r.Path() != "/api/v1/changes") return;
    std::scoped_lock l(mu);
    feeds.push_back(Clock::now());
  });

  // Another computer sends a file; Bob fetches it at a tick and looks
  // again at once instead of at the next tick five seconds later.
  auto ann = room_.approvedEngine(tmp_.Join("ann/folder"), tmp_.Join("ann/state"), "ann");
  std::ofstream(ann->abs("new.txt")) << "news";
  ASSERT_TRUE(ann->upload(Context::Background(), "", MUST(scan(ann->local())).at("new.txt")));
  const auto sent = Clock::now();
  const auto give_up = sent + std::chrono::seconds(30);
  while (!fs::exists(bob.Folder + "/new.txt") && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(bob.Folder + "/new.txt"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  room_.onRequest(nullptr);
  std::scoped_lock l(mu);
  // The first feed after the upload brought the file; the next follows
  // within a second (its own writes start no debounce, which would take
  // two).
  auto fetched = std::find_if(feeds.begin(), feeds.end(), [&](auto t) { return t > sent; });
  ASSERT_TRUE(fetched != feeds.end() && fetched + 1 != feeds.end());
  EXPECT_LT(*(fetched + 1) - *fetched, std::chrono::seconds(1));
  EXPECT_TRUE(bob_run.stop());
}

// Waits (polling, at most 30 seconds) until done() holds.
bool waitFor(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An engine's sync loop on a thread of its own, until the value goes.
class Loop {
 public:
  explicit Loop(Engine& e) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&e, ctx = ctx] { EXPECT_TRUE(e.sync(ctx)); });
  }
  ~Loop() {
    cancel_();
    thread_.join();
  }

 private:
  Context::CancelFunc cancel_;
  std::thread thread_;
};

bool waitingFeed(const http::Request& r) {
  return r.Path() == "/api/v1/changes" && !r.QueryValue("wait").empty();
}

TEST_F(RunTest, ChangeOnTheServerReachesAnIdleComputerWithoutItsClock) {
  auto bob = room_.approvedEngine(tmp_.Join("bob/folder"), tmp_.Join("bob/state"), "bob");
  bob->outLine = [](std::string_view) {};
  // After the first turn only news from the server can start one.
  bob->turnClock = std::chrono::hours(1);
  std::atomic<int> waiting{0};
  room_.onRequest([&](http::Request& r) { waiting += waitingFeed(r) ? 1 : 0; });
  Loop loop(*bob);
  ASSERT_TRUE(waitFor([&] { return waiting > 0; }));

  auto ann = room_.approvedEngine(tmp_.Join("ann/folder"), tmp_.Join("ann/state"), "ann");
  std::ofstream(ann->abs("new.txt")) << "news";
  ASSERT_TRUE(ann->upload(Context::Background(), "", MUST(scan(ann->local())).at("new.txt")));
  EXPECT_TRUE(waitFor([&] { return testutil::ReadFile(bob->abs("new.txt")) == "news"; }));
  room_.onRequest(nullptr);
}

TEST_F(RunTest, ServersThatDoNotHoldTheFeedLeaveItToTheClock) {
  const struct {
    const char* name;
    bool older;  // the server drops the wait; else it fails the request
  } cases[] = {{"server from before waiting feeds", true}, {"waiting feed fails", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.older ? "older" : "failing";
    std::atomic<int> asked{0};
    room_.intercept([&](http::ResponseWriter& w, http::Request& r) {
      if (!waitingFeed(r)) return false;
      ++asked;
      if (!c.older) {
        http::PlainError(w, 500, "internal error");
        return true;
      }
      http::Request::Params p;
      p.method = r.Method();
      p.raw_path = r.RawPath();
      p.raw_query = "since=" + r.QueryValue("since");
      p.target = p.raw_path + "?" + p.raw_query;
      p.header = r.Header();
      p.host = r.Host();
      p.remote_addr = r.RemoteAddr();
      p.ctx = r.Ctx();
      http::Request older(std::move(p));
      room_.serve(w, older);
      return true;
    });
    auto bob =
        room_.approvedEngine(tmp_.Join(name + "/bob"), tmp_.Join(name + "/bob-state"), "bob");
    bob->outLine = [](std::string_view) {};
    bob->turnClock = std::chrono::milliseconds(500);
    Loop loop(*bob);
    ASSERT_TRUE(waitFor([&] { return asked > 0; }));
    auto ann =
        room_.approvedEngine(tmp_.Join(name + "/ann"), tmp_.Join(name + "/ann-state"), "ann");
    std::ofstream(ann->abs(name + ".txt")) << name;
    ASSERT_TRUE(ann->upload(Context::Background(), "", MUST(scan(ann->local())).at(name + ".txt")));
    EXPECT_TRUE(waitFor([&] { return testutil::ReadFile(bob->abs(name + ".txt")) == name; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // An older server is asked once; a failing one once per turn at most.
    if (c.older) {
      EXPECT_EQ(asked, 1);
    } else {
      EXPECT_GE(asked, 1);
      EXPECT_LT(asked, 20);
    }
    room_.intercept(nullptr);
  }
}

// Counts what is opened in one folder: files for their content, and
// folders for their listing.
class CountingEnv : public platform::EnvWrapper {
 public:
  explicit CountingEnv(std::string folder)
      : EnvWrapper(platform::Env::Default()), folder_(std::move(folder) + "/") {}
  Result<std::unique_ptr<platform::ReadableFile>> OpenRead(const std::string& path) override {
    if (path.starts_with(folder_)) ++reads;
    return EnvWrapper::OpenRead(path);
  }
  Result<std::unique_ptr<platform::Directory>> OpenDirectory(const std::string& path) override {
    if ((path + "/").starts_with(folder_)) ++listings;
    return EnvWrapper::OpenDirectory(path);
  }
  std::atomic<int> reads{0}, listings{0};

 private:
  const std::string folder_;
};

// A watcher that loses the events of the real one while blind, and when it
// sees again reports that events were lost (as a full queue does).
class BlindableWatcher : public platform::Watcher {
 public:
  explicit BlindableWatcher(std::unique_ptr<platform::Watcher> inner) : inner_(std::move(inner)) {}
  Result<void> Add(const std::string& dir) override { return inner_->Add(dir); }
  Result<void> Close() override { return inner_->Close(); }
  platform::WaitOutcome Wait(const Context& ctx,
                             std::chrono::steady_clock::time_point until) override {
    if (lost) return platform::WaitOutcome::kReady;
    return inner_->Wait(ctx, until);
  }
  std::optional<platform::WatchEvent> TakeEvent() override {
    if (!blind && lost.exchange(false)) {
      return platform::WatchEvent{.path = "", .kind = platform::WatchKind::kOverflow};
    }
    while (auto ev = inner_->TakeEvent()) {
      if (!blind) return ev;
    }
    return std::nullopt;
  }
  std::optional<Error> TakeError() override { return inner_->TakeError(); }
  std::atomic<bool> blind{false};
  std::atomic<bool> lost{false};  // set with blind cleared: reports the loss

 private:
  std::unique_ptr<platform::Watcher> inner_;
};

class IdleTest : public RunTest {
 protected:
  // Bob's engine, through counting, with its folder holding files in
  // folders, all sent, and the loop running on a fast clock.
  void SetUp() override {
    for (int i = 0; i < 40; ++i) {
      const std::string dir = counting_folder_ + "/f" + std::to_string(i % 4);
      fs::create_directories(dir);
      std::ofstream(dir + "/file" + std::to_string(i)) << "content " << i;
    }
    bob_ = MUST(
        newEngine(counting_, room_.clientConfig(counting_folder_, tmp_.Join("bob/state"), "bob")));
    bob_->outLine = [](std::string_view) {};
    ASSERT_EQ(MUST(bob_->postJoin(Context::Background())), "pending");
    room_.approve(*bob_);
    bob_->turnClock = std::chrono::milliseconds(200);
    bob_->newWatcher = [this]() -> Result<std::unique_ptr<platform::Watcher>> {
      ASSIGN_OR_RETURN(auto real, platform::NewWatcher());
      auto w = std::make_unique<BlindableWatcher>(std::move(real));
      watcher_ = w.get();
      return std::unique_ptr<platform::Watcher>(std::move(w));
    };
    loop_ = std::make_unique<Loop>(*bob_);
    ASSERT_TRUE(
        waitFor([&] { return MUST(room_.store().Generation(Context::Background())) == 40; }));
    // The clock of the hash cache: files count as unchanged once they are
    // two seconds old, and the next whole scan has read them all.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  void TearDown() override { loop_.reset(); }

  int64_t generation() { return MUST(room_.store().Generation(Context::Background())); }

  const std::string counting_folder_ = tmp_.Join("bob/folder");
  CountingEnv counting_{counting_folder_};
  std::unique_ptr<Engine> bob_;
  BlindableWatcher* watcher_ = nullptr;
  std::unique_ptr<Loop> loop_;
};

TEST_F(IdleTest, IdleComputerOpensNothingInItsFolder) {
  counting_.reads = 0;
  counting_.listings = 0;
  // Many ticks of the clock pass.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(counting_.reads, 0);
  EXPECT_EQ(counting_.listings, 0);
  // A change is still seen, and only its own item is read.
  std::ofstream(counting_folder_ + "/f1/file1") << "changed";
  EXPECT_TRUE(waitFor([&] { return generation() == 41; }));
  EXPECT_EQ(testutil::ReadFile(room_.files() + "/f1/file1"), "changed");
  EXPECT_LE(counting_.reads, 3);
  EXPECT_EQ(counting_.listings, 0);
}

TEST_F(IdleTest, ChangesTheWatcherMissedAreFoundByAWholeScan) {
  const struct {
    const char* name;
    bool told;  // the watcher reports the loss; else only the safety net finds it
  } cases[] = {{"lost events reported", true}, {"nothing reported", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = generation();
    watcher_->blind = true;
    const std::string rel = std::string("f2/missed-") + (c.told ? "told" : "untold");
    std::ofstream(counting_folder_ + "/" + rel) << c.name;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(generation(), before);  // the loop did not see it
    if (c.told) {
      watcher_->lost = true;
    } else {
      bob_->rescanEvery = std::chrono::seconds(1);
    }
    watcher_->blind = false;
    EXPECT_TRUE(waitFor([&] { return generation() == before + 1; }));
    EXPECT_EQ(testutil::ReadFile(room_.files() + "/" + rel), c.name);
  }
}

TEST(WaitedText, WholeSecondsWithUnits) {
  const struct {
    std::chrono::milliseconds in;
    const char* want;
  } cases[] = {
      {std::chrono::milliseconds(0), "0s"},       {std::chrono::milliseconds(400), "0s"},
      {std::chrono::milliseconds(44'600), "45s"}, {std::chrono::milliseconds(45'000), "45s"},
      {std::chrono::minutes(2), "2m0s"},          {std::chrono::seconds(3605), "1h0m5s"},
      {std::chrono::hours(26), "26h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(waitedText(c.in), c.want);
  }
}

class LocalEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    auto e = newEngine(*platform::Env::Default(),
                       room_.clientConfig(tmp_.Join("folder"), tmp_.Join("state")));
    ASSERT_TRUE(e) << e.error().message();
    e_ = std::move(*e);
    e_->outLine = [this](std::string_view line) { out_.emplace_back(line); };
  }
  std::string read(const std::string& rel) const {
    return testutil::ReadFile(tmp_.Join("state/" + rel));
  }
  std::string folder(const std::string& rel) const { return e_->folder + "/" + rel; }

  TempDir tmp_;
  TestRoom room_{tmp_.Join("room")};
  std::unique_ptr<Engine> e_;
  std::vector<std::string> out_;
};

TEST_F(LocalEngineTest, StatusWritesThatOnlyShowProgress) {
  e_->setStatus(kStateSyncing, "working", "");
  ASSERT_EQ(out_, std::vector<std::string>{"status syncing - working"});
  const std::string activity = read("activity.log");
  const std::string first = read("status.json");

  e_->setStatus(kStateSyncing, "working", "");  // nothing changed: no write at all
  EXPECT_EQ(read("status.json"), first);

  // Progress alone waits until the last write is old enough, or a flush.
  e_->currentFile = "a.txt";
  e_->setStatus(kStateSyncing, "working", "");
  EXPECT_EQ(read("status.json"), first);
  e_->flushStatus();
  EXPECT_NE(read("status.json").find("\"current_file\": \"a.txt\""), std::string::npos);
  e_->currentFile = "b.txt";
  e_->statusWrittenAt -= e_->statusEvery;
  e_->setStatus(kStateSyncing, "working", "");
  EXPECT_NE(read("status.json").find("\"current_file\": \"b.txt\""), std::string::npos);
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(read("activity.log"), activity);

  e_->setStatus(kStateSyncing, "", "");
  EXPECT_EQ(out_.back(), "status syncing");
  EXPECT_TRUE(read("activity.log").ends_with(" status syncing - \n"));
}

TEST_F(LocalEngineTest, EventsMarkPathsDirty) {
  e_->wrote("own.txt");
  e_->noteEvent(folder("own.txt"), platform::WatchKind::kWrite);
  e_->noteEvent(folder("theirs.txt"), platform::WatchKind::kWrite);
  e_->noteEvent(folder("b.quillo/page.xml"), platform::WatchKind::kCreate);
  e_->noteEvent(folder(".git/HEAD"), platform::WatchKind::kWrite);
  e_->noteEvent(tmp_.Join("elsewhere.txt"), platform::WatchKind::kWrite);
  e_->noteEvent(e_->folder, platform::WatchKind::kChmod);

  EXPECT_TRUE(e_->isQuiet("own.txt"));
  EXPECT_FALSE(e_->isQuiet("theirs.txt"));
  EXPECT_FALSE(e_->isQuiet("b.quillo"));
  EXPECT_FALSE(e_->isQuiet("b.quillo/other.xml"));
  EXPECT_TRUE(e_->isQuiet("untouched.txt"));
  EXPECT_EQ(e_->dirty.size(), 2u);  // theirs.txt and b.quillo only

  e_->noteEvent("", platform::WatchKind::kOverflow);
  EXPECT_FALSE(e_->isQuiet("untouched.txt"));
}

TEST_F(LocalEngineTest, QueuedEventsCountBeforeAPathIsJudgedQuiet) {
  auto w = platform::NewWatcher();
  ASSERT_TRUE(w);
  e_->watch = std::move(*w);
  e_->watchTree(e_->folder);
  // Written after the watch: its event waits in the watcher's queue, as
  // when a scan meets a file saved a moment ago.
  std::ofstream(folder("fresh.txt")) << "x";
  EXPECT_FALSE(e_->isQuiet("fresh.txt"));
  EXPECT_TRUE(e_->eventsTaken);
}

// Collects watcher events until one for want arrives (true) or 10 seconds
// passed.
bool seenEvent(platform::Watcher& w, const std::string& want, std::vector<std::string>* seen) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(10);
  while (std::find(seen->begin(), seen->end(), want) == seen->end()) {
    if (w.Wait(Context::Background(), give_up) != platform::WaitOutcome::kReady) return false;
    while (auto ev = w.TakeEvent()) seen->push_back(ev->path);
    while (w.TakeError()) {
    }
  }
  return true;
}

TEST_F(LocalEngineTest, NewDirectoriesAreWatched) {
  auto w = platform::NewWatcher();
  ASSERT_TRUE(w);
  e_->watch = std::move(*w);
  e_->watchTree(e_->folder);
  fs::create_directories(folder("new/deep"));
  fs::create_directories(folder("b.quillo/inner"));
  fs::create_directories(folder("node_modules/pkg"));
  for (const char* dir : {"new", "b.quillo", "node_modules"}) {
    e_->noteEvent(folder(dir), platform::WatchKind::kCreate);
  }
  std::ofstream(folder("new/deep/f.txt")) << "x";
  std::ofstream(folder("node_modules/pkg/f.txt")) << "x";
  std::ofstream(folder("b.quillo/inner/f.txt")) << "x";
  std::ofstream(folder("b.quillo/f.txt")) << "x";
  std::vector<std::string> seen;
  EXPECT_TRUE(seenEvent(*e_->watch, folder("new/deep/f.txt"), &seen));
  // The bundle's own entries are watched, its subfolders and ignored
  // folders are not.
  EXPECT_TRUE(seenEvent(*e_->watch, folder("b.quillo/f.txt"), &seen));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), folder("b.quillo/inner/f.txt")), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), folder("node_modules/pkg/f.txt")), 0);
}

}  // namespace
}  // namespace kelbrin::client
