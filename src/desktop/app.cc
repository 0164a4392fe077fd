#include "desktop/app.h"

namespace kelbrin::desktop {

app::app(const Context& ctx, std::string config_path, platform::Env* env, engineFn engine,
         std::optional<config::Client> initial)
    : configPath(std::move(config_path)),
      ctx_(ctx),
      env_(env != nullptr ? env : platform::Env::Default()),
      engine_(std::move(engine)),
      invites_(std::make_shared<Channel<std::string>>(1)),
      initialClient_(std::move(initial)) {}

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
  if (started_) return;
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  started_ = true;
  workerErr_.clear();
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
    cfg.Invite = initial ? initial->Invite : "";
    cfg.Debug = initial ? initial->Debug : false;
    return engine_(ctx, queue.get(), cfg);
  }();
  {
    std::scoped_lock lock(mu);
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
  if (!done || !stop) return Ok();
  stop();
  {
    std::unique_lock lock(done->mu);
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

}  // namespace kelbrin::desktop
