// Desktop notifications: a short message shown by the desktop environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelbrin::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows title and message and waits until the notification is handed
  // over (a bounded wait); an error when it could not be shown.
  virtual Result<void> Notify(std::string_view title, std::string_view message) = 0;
};

// Longest run of the program that shows a notification.
inline constexpr std::chrono::seconds kNotifyLimit{8};

// The desktop's notifier: on Linux "notify-send" when it is on the search
// path (killed after kNotifyLimit); without it notices are skipped and
// Notify succeeds.
std::unique_ptr<Notifier> NewNotifier();

// A notifier running program with the arguments "--", title and message
// (line breaks turned into spaces), killed after limit. A program that
// cannot be found skips the notice without error; a failed or killed run
// is an error.
std::unique_ptr<Notifier> NewCommandNotifier(std::string program, std::chrono::milliseconds limit);

}  // namespace kelbrin::platform
