/*
 * Waits on fd and an eventfd together so that reading ends as soon as the context is cancelled,
 * not only when input arrives. A stop callback writes to the eventfd, and the poll loop returns
 * without error when it sees that write. Bytes read collect in a buffer, are split at line feeds
 * and are handed on one line at a time. The eventfd is closed only after the callback is
 * unregistered.
 */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stop_token>

#include "platform/console.h"
#include "platform/errors.h"

namespace kelbrin::platform {

Result<void> ReadLines(const Context& ctx, int fd, size_t max_line,
                       const std::function<bool(std::string)>& on_line) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return OsError("eventfd", "", errno);
  auto loop = [&]() -> Result<void> {
    std::string pending;
    char buf[4096];
    for (;;) {
      struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return OsError("poll", "", errno);
      }
      // A wake-up or an ended context wins over readable input: the loop returns before reading
      // even when fd also has data.
      if (p[1].revents != 0 || ctx.Done()) return Ok();
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return OsError("read", "standard input", errno);
      }
      if (n == 0) {
        if (!pending.empty()) on_line(std::move(pending));
        return Ok();
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_line) return Error::New("read standard input: line too long");
        if (!on_line(std::move(line))) return Ok();
      }
      pending.erase(0, start);
      if (pending.size() > max_line) return Error::New("read standard input: line too long");
    }
  };
  Result<void> result;
  {
    // The callback must be gone before wake is closed.
    std::stop_callback on_stop(ctx.StopToken(), [wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    result = loop();
  }
  ::close(wake);
  return result;
}

}  // namespace kelbrin::platform
