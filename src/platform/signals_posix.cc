#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/signals.h"

namespace kelbrin::platform {
namespace {

// Written by the handler, read by the watcher thread: a handler may do
// little more than write(2).
int g_pipe[2] = {-1, -1};
struct sigaction g_old_int, g_old_term;

void onSignal(int sig) {
  int saved = errno;
  char b = static_cast<char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  // The watcher ends on a signal (after cancelling) or on the byte 0 that
  // the destructor writes.
  watcher_ = std::thread([cancel = cancel_] {
    for (;;) {
      struct pollfd p {
        g_pipe[0], POLLIN, 0
      };
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char b;
      ssize_t n = ::read(g_pipe[0], &b, 1);
      if (n != 1) continue;
      if (b == 0) return;
      cancel();
    }
  });
}

SignalContext::~SignalContext() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  char stop = 0;
  (void)!::write(g_pipe[1], &stop, 1);
  watcher_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
  cancel_();
}

}  // namespace kelbrin::platform
