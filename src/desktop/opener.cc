#include "desktop/opener.h"

#include <fmt/core.h>

#include <cctype>

#include "platform/errors.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kelbrin::desktop {
namespace {

// Redirect files of the dashboard at address start with this.
std::string redirectPrefix(std::string_view address) {
  return "open-" + std::string(address.substr(address.rfind(':') + 1)) + "-";
}

// A file:// URL for an absolute path: every byte outside the unreserved
// set and "/" is percent-encoded.
std::string fileURL(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    // Each byte is read as unsigned char, so bytes of 0x80 and above reach isalnum as non-negative
    // values and are encoded, not kept.
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Two uppercase hex digits per byte: a space becomes "%20", and the UTF-8 "é" (two bytes)
      // becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<void> open(const Context& ctx, const std::string& url) {
  ASSIGN_OR_RETURN(std::string program, platform::LookPath("xdg-open"));
  return platform::RunWithLimit(ctx, program, {url}, kOpenLimit, platform::KillScope::kProgram);
}

Result<std::string> redirectDir(platform::Env& env) {
  ASSIGN_OR_RETURN(std::string cache, env.UserCacheDir());
  const std::string dir = platform::PathJoin({cache, "kelbrin", "open"});
  RETURN_IF_ERROR(env.MkdirAll(dir, 0700));
  // An older folder may have been made with a looser mode.
  RETURN_IF_ERROR(env.Chmod(dir, 0700));
  return dir;
}

Result<std::string> writeRedirect(platform::Env& env, std::string_view address,
                                  std::string_view token) {
  ASSIGN_OR_RETURN(std::string dir, redirectDir(env));
  // The same target is used twice in the page: once for the immediate meta refresh and once as a
  // link to click if the refresh does not happen.
  const std::string target = fmt::format("http://{}/unlock?token={}", address, token);
  const std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"da\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"><title>Kelbrin</title></head>"
      "<body><a href=\"{0}\">Åbn Kelbrin</a></body></html>\n",
      target);
  // The name starts with the dashboard's prefix and ends in ".html", which is the pattern
  // sweepRedirects matches when it removes old pages.
  ASSIGN_OR_RETURN(auto file, env.CreateTemp(dir, redirectPrefix(address), ".html"));
  const std::string path = file->Path();
  // Append and Close both run even when Append fails, so the file is always closed. On either
  // failure the partial page is removed, and the append error is reported before the close error.
  auto written = file->Append(page);
  auto closed = file->Close();
  if (!written || !closed) {
    (void)env.Remove(path);
    return !written ? written.error() : closed.error();
  }
  // The URL names the page on disk, not the dashboard, so the token appears only inside the file.
  return fileURL(path);
}

// Best effort: a missing cache directory, folder or listing ends the sweep quietly, and failed
// removals are ignored.
void sweepRedirects(platform::Env& env, std::string_view address, std::chrono::nanoseconds age) {
  auto cache = env.UserCacheDir();
  if (!cache) return;
  auto dir = env.OpenDirectory(platform::PathJoin({*cache, "kelbrin", "open"}));
  if (!dir) return;
  auto entries = (*dir)->List();
  if (!entries) return;
  const std::string prefix = redirectPrefix(address);
  const Time cutoff = Now().Add(-age);
  for (const auto& e : *entries) {
    // A page is removed when it was modified no later than now minus age. With kRedirectLife, a
    // page written 61 seconds ago goes; with zero age, every matching page goes.
    if (e.name.starts_with(prefix) && e.name.ends_with(".html") && !e.modified.After(cutoff)) {
      (void)env.Remove(platform::PathJoin({(*dir)->Path(), e.name}));
    }
  }
}

Result<void> openUnlocked(const Context& ctx, platform::Env& env, std::string_view address,
                          std::string_view token) {
  ASSIGN_OR_RETURN(std::string url, writeRedirect(env, address, token));
  return open(ctx, url);
}

}  // namespace kelbrin::desktop
