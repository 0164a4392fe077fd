// The client role with the local dashboard: the desktop's own
// configuration, or a configuration file given to `run`.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace kelbrin::desktop {

// The desktop's default configuration and state (per user) behind the
// dashboard at 127.0.0.1:8792; opens the browser on it when asked.
Result<void> Run(const Context& ctx, bool openBrowser, std::string_view version, std::ostream& out);

// `run -config FILE` with the dashboard: its own port and token file,
// derived from the configuration's path. console (may be null) carries
// codes typed on the console; ready (may be empty) runs once the address
// is printed. cfg's invitation code and debug flag go to the first start
// of the engine. The default configuration file runs as Run, unless cfg
// has a code or the debug flag: the desktop manages that file.
Result<void> RunConfigured(const Context& ctx, const std::string& configPath,
                           Channel<std::string>* console, std::function<void()> ready,
                           bool openBrowser, std::string_view version, const config::Client& cfg,
                           std::ostream& out);

}  // namespace kelbrin::desktop
