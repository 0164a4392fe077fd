// Desktop notifications: a short message shown by the desktop environment.
#pragma once

#include <memory>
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

}  // namespace kelbrin::platform
