/*
 * Runs the engine on a worker thread and answers the access query from a short-lived cache.
 * startClient starts work on a new thread under a cancellable child of the process context. work
 * loads the configuration, runs the engine, records its error and then fires that run's
 * doneSignal, which stopClient waits on after cancelling. mu guards the run state and the access
 * cache, and accessAsking_ makes concurrent access callers wait on accessCv_ instead of asking the
 * server again.
 */
#include "desktop/app.h"

#include "base/strings.h"
#include "http/client.h"
#include "http/io.h"
#include "platform/path.h"

namespace kelbrin::desktop {

app::app(const Context& ctx, std::string config_path, platform::Env* env, engineFn engine,
         std::optional<config::Client> initial, const Clock* clock)
    : configPath(std::move(config_path)),
      ctx_(ctx),
      env_(env != nullptr ? env : platform::Env::Default()),
      engine_(std::move(engine)),
      clock_(clock != nullptr ? clock : &SystemClock()),
      invites_(std::make_shared<Channel<std::string>>(1)),
      initialClient_(std::move(initial)) {}

// The threads are moved out under mu and joined after it is released, because each work thread
// takes mu before it ends; joining while holding mu would deadlock.
app::~app() {
  std::vector<std::thread> tasks;
  {
    std::scoped_lock lock(mu);
    if (workerStop_) workerStop_();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void app::startClient() {
  std::scoped_lock lock(mu);
  // The initial configuration is moved out and reset below, so only the first run receives its
  // invitation code and debug flag; later runs get "" and false.
  if (started_) return;
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  started_ = true;
  workerErr_.clear();
  // Each run gets its own doneSignal, so a stop waiting on one run is not woken by a later one.
  workerDone_ = std::make_shared<doneSignal>();
  workerStop_ = cancel;
  std::optional<config::Client> initial = std::move(initialClient_);
  initialClient_.reset();
  tasks_.emplace_back(&app::work, this, ctx, invites_, std::move(initial), workerDone_);
}

void app::work(Context ctx, std::shared_ptr<Channel<std::string>> queue,
               std::optional<config::Client> initial, std::shared_ptr<doneSignal> done) {
  Result<void> result = [&]() -> Result<void> {
    config::Client cfg;
    RETURN_IF_ERROR(config::LoadClient(*env_, configPath, &cfg));
    // The invitation and debug flag come only from initial and replace whatever the file held.
    cfg.Invite = initial ? initial->Invite : "";
    cfg.Debug = initial ? initial->Debug : false;
    return engine_(ctx, queue.get(), cfg);
  }();
  {
    std::scoped_lock lock(mu);
    // A run that was cancelled leaves workerErr_ empty; only a run that ended by itself keeps its
    // message.
    if (!result && !ctx.Done()) workerErr_ = result.error().message();
    started_ = false;
  }
  {
    std::scoped_lock lock(done->mu);
    done->fired = true;
  }
  done->cv.notify_all();
}

Result<void> app::stopClient(std::chrono::milliseconds limit) {
  std::shared_ptr<doneSignal> done;
  Context::CancelFunc stop;
  {
    std::scoped_lock lock(mu);
    done = workerDone_;
    stop = workerStop_;
  }
  // Returns Ok at once when no run was started or an earlier stop already cleared the run's state.
  if (!done || !stop) return Ok();
  stop();
  {
    std::unique_lock lock(done->mu);
    // On a timeout the run's signal, cancel function and queue are kept, so a later call can wait
    // again.
    if (!done->cv.wait_for(lock, limit, [&] { return done->fired; })) {
      return Error::New("client did not stop within 10 seconds");
    }
  }
  std::scoped_lock lock(mu);
  workerDone_.reset();
  workerStop_ = nullptr;
  invites_ = std::make_shared<Channel<std::string>>(1);
  return Ok();
}

std::shared_ptr<Channel<std::string>> app::invites() {
  std::scoped_lock lock(mu);
  return invites_;
}

std::string app::workerErr() {
  std::scoped_lock lock(mu);
  return workerErr_;
}

bool app::started() {
  std::scoped_lock lock(mu);
  return started_;
}

Time app::now() const { return clock_->Now(); }

accessInfo app::access(const Context& ctx, const config::Client& cfg) {
  // The time is read before waiting, so a caller that waited for someone else's ask is judged
  // against its own arrival.
  const Time t = now();
  {
    std::unique_lock lock(mu);
    if (!ctx.Wait(accessCv_, lock, [&] { return !accessAsking_; })) return {};
    // Asked at 0 s, calls before 5 s reuse the answer and a call at 5 s asks again; a failed ask
    // is cached the same way.
    if (accessChecked_ && t.Sub(*accessChecked_) < kAccessLife) {
      if (accessUntil_ && !accessUntil_->After(t)) return {};
      return accessInfo{accessRole_, accessUntil_};
    }
    // Until the answer is in, the cache is empty, and callers wait for it.
    accessChecked_ = t;
    accessRole_.clear();
    accessUntil_.reset();
    accessServices_.clear();
    // Set before the lock is released, so callers arriving during the ask wait on accessCv_
    // instead of asking too.
    accessAsking_ = true;
  }
  std::vector<protocol::ServiceLink> services;
  // Asked outside mu, so other users of mu are not held up while the request runs.
  accessInfo got = askServer(cfg, &services);
  {
    std::scoped_lock lock(mu);
    accessRole_ = got.role;
    accessUntil_ = got.until;
    accessServices_ = std::move(services);
    accessAsking_ = false;
  }
  accessCv_.notify_all();
  return got;
}

accessInfo app::askServer(const config::Client& cfg, std::vector<protocol::ServiceLink>* services) {
  auto token = env_->ReadFile(platform::PathJoin({cfg.State, "token"}));
  // Every failure below returns an empty accessInfo and leaves services empty.
  if (!token) return {};
  auto client = http::Client::New(
      http::ClientOptions{.ca_file = cfg.CAFile, .request_timeout = std::chrono::seconds(3)});
  if (!client) return {};
  std::string origin = cfg.Server;
  while (origin.ends_with('/')) origin.pop_back();
  http::ClientRequest req{.url = origin + "/api/v1/join"};
  req.header.Set("Authorization", "Bearer " + std::string(TrimSpace(*token)));
  auto resp = client->Do(ctx_, std::move(req));
  if (!resp || resp->Status() != 200) return {};
  auto body = http::ReadAll(*resp, 65536);
  protocol::JoinStatus s;
  if (!body || !protocol::DecodeJSON(*body, &s)) return {};
  if (s.Status != "active") return {};
  *services = std::move(s.Services);
  // Services stay visible when only the administrator role has ended.
  if (s.AdminUntil && !s.AdminUntil->After(now())) return {};
  return accessInfo{s.Role, s.AdminUntil};
}

std::vector<protocol::ServiceLink> app::accessServices() {
  std::scoped_lock lock(mu);
  return accessServices_;
}

}  // namespace kelbrin::desktop
