#include "cmd/kelbrin/console_invites.h"

#include "base/strings.h"
#include "platform/console.h"

namespace kelbrin::cmd {

ConsoleInvites::ConsoleInvites(const Context& ctx, std::ostream& out, int fd)
    : ctx_(ctx), out_(out), fd_(fd) {
  auto [child, cancel] = Context::WithCancel(ctx);
  ctx_ = child;
  stop_ = cancel;
}

ConsoleInvites::~ConsoleInvites() {
  stop_();
  if (reader_.joinable()) reader_.join();
}

void ConsoleInvites::Start() {
  if (reader_.joinable()) return;
  reader_ = std::thread([this] {
    out_ << kInvitePrompt << std::endl;
    // A read error (a line past 64 KiB) ends the prompt like the end of input.
    (void)platform::ReadLines(ctx_, fd_, 65536, [this](std::string line) {
      std::string_view code = TrimSpace(line);
      if (code.empty()) return true;
      return queue_.Put(ctx_, std::string(code));
    });
  });
}

}  // namespace kelbrin::cmd
