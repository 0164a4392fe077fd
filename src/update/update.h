// The update check: a manifest of the newest version, signed with the key
// built into the program, fetched from the update sources in order; and the
// package for this computer, fetched and kept only when its size and hash
// match the signed manifest. Nothing is installed or run here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"
#include "platform/env.h"
#include "update/result.h"

namespace kelbrin::update {

// Where updates come from and what they are for.
struct Settings {
  std::vector<std::string> sources;  // https://host[:port], tried in order
  std::string page;                  // the page for downloading by hand
  std::string key;                   // the manifests' Ed25519 public key, hex
  std::string system, architecture;  // this build's names in the manifests
  std::string ca_file;               // extra trusted certificates (tests)
  std::chrono::milliseconds interval = std::chrono::hours(12);  // between checks
};

// The settings this build was made with.
Settings BuiltIn();

inline constexpr auto kCheckLimit = std::chrono::seconds(8);
inline constexpr auto kDownloadLimit = std::chrono::minutes(15);
inline constexpr int64_t kManifestLimit = 1048576;
inline constexpr int64_t kSignatureLimit = 512;
inline constexpr int64_t kPackageLimit = int64_t{512} << 20;

// An HTTPS-only client for the sources: each request limited to limit, no
// redirects followed, the settings' extra certificates trusted.
kelbrin::Result<http::Client> SourceClient(const Settings& s, std::chrono::milliseconds limit);

// Three decimal numbers joined by ".", each fitting 32 bits unsigned.
bool validVersion(std::string_view v);
// Whether the manifest version latest ("v1.2.3") is above the running
// version ("1.2.2"); false when either is not valid.
bool newer(std::string_view latest, std::string_view running);

// Asks the sources in order for the newest version; never fails: what went
// wrong is in the result's Error.
Result Check(const Context& ctx, std::string_view running, const Settings& s);
Result CheckFrom(const Context& ctx, std::string_view running, const Settings& s,
                 const http::Client& client);

// The folder for the packages of a version ("v1.2.3"):
// <user cache>/kelbrin/updates/<version>.
kelbrin::Result<std::string> CacheDir(platform::Env& env, std::string_view version);

// Fetches the package r describes into dir (kept as it is when already
// there and verified), from r's source first and then the other sources.
// progress, if set, gets the bytes fetched so far. Gives the package's
// path. Once it verifies, other versions' folders beside dir and broken
// downloads in dir are removed.
kelbrin::Result<std::string> DownloadFrom(const Context& ctx, platform::Env& env,
                                          const std::string& dir, const Settings& s,
                                          const http::Client& client,
                                          const std::function<void(int64_t)>& progress,
                                          const Result& r);

}  // namespace kelbrin::update
