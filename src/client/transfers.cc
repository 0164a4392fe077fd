/*
 * Runs each transfer's work on lane threads while the finish steps run on the caller's thread in
 * the order the transfers were added. Add records an Item holding the work's future in order_ and
 * puts the packaged task on queue_, which is guarded by mu_ and drained by lane(). finishOldest
 * pops order_, waits on the future and runs the finish step. The destructor sets closing_ so idle
 * lanes return, then joins every thread.
 */
#include "client/transfers.h"

#include <chrono>

namespace kelbrin::client {

Transfers::Transfers(size_t lanes) : lanes_(lanes) {}

Transfers::~Transfers() {
  {
    std::scoped_lock lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Result<void> Transfers::Add(std::function<void()> work, std::function<Result<void>()> finish) {
  // The loop ends once fewer than lanes_ transfers are open and the oldest is not yet done. The
  // zero-second wait only polls the future.
  while (!order_.empty() &&
         (order_.size() >= lanes_ ||
          order_.front().done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
    RETURN_IF_ERROR(finishOldest());
  }
  std::packaged_task<void()> task(std::move(work));
  order_.push_back(Item{task.get_future(), std::move(finish)});
  {
    std::scoped_lock lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  // After the loop order_ holds at most lanes_ items, so threads_ never grows past lanes_. For
  // example, with 3 lanes the third Add starts the third thread.
  if (threads_.size() < order_.size()) threads_.emplace_back([this] { lane(); });
  return {};
}

Result<void> Transfers::Settle() {
  while (!order_.empty()) RETURN_IF_ERROR(finishOldest());
  return {};
}

Result<void> Transfers::finishOldest() {
  Item item = std::move(order_.front());
  order_.pop_front();
  item.done.wait();
  return item.finish();
}

void Transfers::lane() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mu_);
      // A lane that is in the middle of task() finishes it before it checks closing_, which is why
      // the destructor's join waits for running work.
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Work not started when closing is dropped with its finish step.
      if (closing_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kelbrin::client
