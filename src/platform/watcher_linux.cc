// The watcher on inotify. One inotify descriptor carries every watch; an
// eventfd woken by the context's stop request lets Wait give up at once.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <stop_token>

#include "platform/errors.h"
#include "platform/watcher.h"

namespace kelbrin::platform {
namespace {

// IN_ONLYDIR makes Add refuse a path that is not a directory, and IN_DONT_FOLLOW keeps a symbolic
// link from being watched as its target; the other bits are the ones translate maps to WatchKind
// values.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR |
                                IN_DONT_FOLLOW;

// readAvailable drains the kernel into events_ and errors_, which Wait, TakeEvent and TakeError
// share; dirs_ maps watch numbers back to paths for translate.
class InotifyWatcher : public Watcher {
 public:
  InotifyWatcher(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~InotifyWatcher() override { (void)Close(); }

  Result<void> Add(const std::string& dir) override {
    if (closed_) return Error::New("watch " + dir + ": watcher closed");
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) return OsError("watch", dir, errno);
    // The same directory keeps its watch number; a moved one takes its new
    // path here.
    dirs_[wd] = dir;
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    events_.clear();
    errors_.clear();
    dirs_.clear();
    // errno is saved before the second close can overwrite it, so the returned error is the
    // inotify one; both descriptors are closed even when the first close fails.
    const int fd_closed = ::close(fd_);
    const int saved = errno;
    ::close(wake_);
    if (fd_closed != 0) return OsError("close", "inotify", saved);
    return Ok();
  }

  WaitOutcome Wait(const Context& ctx, std::chrono::steady_clock::time_point until) override {
    if (closed_) return WaitOutcome::kClosed;
    // While Wait runs, a stop request on ctx from any thread writes to the eventfd and wakes the
    // poll below; the callback is unregistered when Wait returns.
    std::stop_callback on_stop(ctx.StopToken(), [wake = wake_] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    for (;;) {
      readAvailable();
      // Queued items are checked before the context, so they win over a cancellation that has
      // already happened.
      if (!events_.empty() || !errors_.empty()) return WaitOutcome::kReady;
      if (ctx.Done()) return WaitOutcome::kCanceled;
      auto limit = until;
      // The nearer of until and the context's deadline bounds the poll; e.g. until in 5 s and a
      // deadline in 2 s gives 2 s.
      if (auto deadline = ctx.Deadline(); deadline && *deadline < limit) limit = *deadline;
      const auto left = limit - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return ctx.Done() ? WaitOutcome::kCanceled : WaitOutcome::kTimeout;
      }
      // Rounded up, so the wait never ends before until.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // Each poll is capped at 60 000 ms and EINTR just loops; waking early only costs another
      // pass through the checks above.
      if (::poll(p, 2, static_cast<int>(std::min<int64_t>(ms, 60'000))) < 0 && errno != EINTR) {
        errors_.push_back(OsError("poll", "inotify", errno));
        return WaitOutcome::kReady;
      }
      // Reading the eventfd resets its counter, so the next poll does not return at once.
      if (p[1].revents != 0) {
        uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
  }

  std::optional<WatchEvent> TakeEvent() override {
    if (events_.empty()) return std::nullopt;
    WatchEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

  std::optional<Error> TakeError() override {
    if (errors_.empty()) return std::nullopt;
    Error e = errors_.front();
    errors_.pop_front();
    return e;
  }

 private:
  // Moves whatever the kernel has queued into events_ without blocking.
  void readAvailable() {
    // The buffer is aligned for inotify_event, so the casts below read aligned records.
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the nonblocking descriptor is empty, which ends the drain without an error.
        if (errno != EAGAIN) errors_.push_back(OsError("read", "inotify", errno));
        return;
      }
      if (n == 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        // Each record is a fixed header followed by len bytes of name, so the next record starts
        // that far on.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        translate(*ev);
      }
    }
  }

  void translate(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // An overflow has no watch number to look up, so it is queued before the dirs_ lookup, with
      // an empty path.
      events_.push_back({"", WatchKind::kOverflow});
      return;
    }
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end()) return;
    // IN_IGNORED arrives once a watch is gone, so its number is forgotten.
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(dir);
      return;
    }
    // The name is padded with NUL bytes up to len.
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    // An event about the watched directory itself carries no name, so its path is the directory;
    // e.g. IN_DELETE_SELF on /d gives kRemove for /d.
    const std::string path = name.empty() ? dir->second : dir->second + "/" + name;
    // One record may carry several bits, and each becomes its own event in this fixed order.
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) events_.push_back({path, WatchKind::kCreate});
    if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) events_.push_back({path, WatchKind::kRemove});
    if (ev.mask & IN_MODIFY) events_.push_back({path, WatchKind::kWrite});
    if (ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) events_.push_back({path, WatchKind::kRename});
    if (ev.mask & IN_ATTRIB) events_.push_back({path, WatchKind::kChmod});
  }

  int fd_;
  int wake_;
  bool closed_ = false;
  std::map<int, std::string> dirs_;  // watch number to directory
  std::deque<WatchEvent> events_;
  std::deque<Error> errors_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return OsError("inotify_init1", "", errno);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int saved = errno;
    ::close(fd);
    return OsError("eventfd", "", saved);
  }
  return std::unique_ptr<Watcher>(std::make_unique<InotifyWatcher>(fd, wake));
}

}  // namespace kelbrin::platform
