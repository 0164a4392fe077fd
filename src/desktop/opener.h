// Opening the dashboard in the user's browser. The browser goes through a
// redirect file that sends it to the dashboard's unlock address, so that
// the token never stands on a command line where other users could read it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::desktop {

inline constexpr auto kOpenLimit = std::chrono::seconds(10);
// How long a redirect file is kept: the browser reads it at once.
inline constexpr auto kRedirectLife = std::chrono::minutes(1);

// Opens url in the user's default browser with xdg-open (from the search
// path), the URL as its one argument and no shell, waiting at most
// kOpenLimit or until ctx ends. xdg-open may be the parent of the browser
// it started: only xdg-open itself is ended.
Result<void> open(const Context& ctx, const std::string& url);

// The folder of redirect files: "kelbrin/open" in the user's cache
// directory, mode 0700.
Result<std::string> redirectDir(platform::Env& env);

// Writes a redirect file for the dashboard at address, mode 0600, sending
// the browser to its unlock address, and gives the file's URL.
Result<std::string> writeRedirect(platform::Env& env, std::string_view address,
                                  std::string_view token);

// Removes the redirect files of the dashboard at address that are at
// least age old (all of them with zero).
void sweepRedirects(platform::Env& env, std::string_view address, std::chrono::nanoseconds age);

// Opens the dashboard at address in the browser, unlocked with token.
Result<void> openUnlocked(const Context& ctx, platform::Env& env, std::string_view address,
                          std::string_view token);

}  // namespace kelbrin::desktop
