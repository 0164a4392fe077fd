/*
 * Shows desktop notices by running a program through RunWithLimit, with title and message
 * flattened to single lines and placed after "--"; NewNotifier builds such a notifier for
 * notify-send with kNotifyLimit.
 */
#include "platform/errors.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace kelbrin::platform {
namespace {

// Each carriage return and each line feed becomes one space, so "a\r\nb" turns into "a  b" with
// two spaces.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

class CommandNotifier : public Notifier {
 public:
  CommandNotifier(std::string program, std::chrono::milliseconds limit)
      : program_(std::move(program)), limit_(limit) {}

  Result<void> Notify(std::string_view title, std::string_view message) override {
    // "--" keeps a message that starts with a dash from being an option.
    auto ran = RunWithLimit(program_, {"--", oneLine(title), oneLine(message)}, limit_);
    // A program that cannot be found counts as having no notifier; every other failure, a kill at
    // the limit among them, is passed on.
    if (!ran && Is(ran.error(), ErrNotExist)) return Ok();
    return ran;
  }

 private:
  std::string program_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<Notifier> NewCommandNotifier(std::string program, std::chrono::milliseconds limit) {
  return std::make_unique<CommandNotifier>(std::move(program), limit);
}

std::unique_ptr<Notifier> NewNotifier() { return NewCommandNotifier("notify-send", kNotifyLimit); }

}  // namespace kelbrin::platform
