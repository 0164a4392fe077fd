// The room server's synchronisation interface: enrolment, the change feed,
// downloads, conditional deletes, resumable uploads and cleanup orders,
// mounted on a router next to the pass-through of "/room/" and the health
// check; and the listener that serves it until the process is told to stop.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "http/response.h"
#include "http/router.h"
#include "index/store.h"
#include "platform/env.h"

namespace kelbrin::server {

// What the server (and the panel) is built from.
struct Deps {
  // The store; not owned, must outlive the router the server is mounted on.
  index::Store* Store = nullptr;
  config::Server Config;
  // The clock; nullptr for the system clock. Not owned.
  const Clock* Now = nullptr;
  // The operating system; nullptr for the real one. Not owned.
  platform::Env* Env = nullptr;
};

// Registers the server's routes on router. Groups that need an optional
// store capability are registered only when the store has it. Fails
// without a router or a store, or when a page template does not parse.
// The handler set lives as long as the registered handlers.
Result<void> Mount(http::Router* router, const Deps& deps);

// The process-wide tree lock: held by everything that installs content into
// the shared tree or needs the tree and the index in step.
std::mutex& treeLock();

// The room's logo: its own PNG when it has one, else the built-in SVG;
// never cached. Shared by the panel and the public link pages.
void ServeLogo(http::ResponseWriter& w, platform::Env& env, const std::string& data_dir);

// The longest a change-feed request may wait for news (its query "wait",
// in seconds).
inline constexpr std::chrono::seconds kMaxChangeWait{60};
// Change-feed requests that wait for news at once. Each holds a connection
// and its thread of the listener's cap (256); past this bound a request is
// answered at once.
inline constexpr int kMaxChangeWaiters = 64;
// The largest content the single-request upload (PUT /api/v1/whole) takes;
// larger files go through the resumable uploads.
inline constexpr int64_t kMaxWholeUpload = 4 << 20;
// How long a stop waits for requests in progress.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Time a client has to send a request head, from connecting (or from the
// first byte of a later request on a kept-alive connection).
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};
// Time a kept-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// Time a request body read or an answer write may go without progress.
inline constexpr std::chrono::seconds kStallTimeout{60};

// Serves handler on cfg.Listen with the time limits above until ctx ends,
// then stops gracefully within kShutdownGrace ("server: missing listener
// arguments" without a handler; the configuration's own error when it does
// not validate; the listener's error; the shutdown's error when the grace
// period passes first).
Result<void> ListenAndServe(const Context& ctx, const http::Handler& handler,
                            const config::Server& cfg);

// The error of within for a path that leaves its root.
inline const ErrorKind ErrEscapesDataDir{"path escapes data dir"};

// root joined with the "/"-separated relative path rel after lexical
// normalisation; ErrEscapesDataDir for an empty, absolute or escaping path.
Result<std::string> within(std::string_view root, std::string_view rel);

// The clean form of an index path: protocol::CleanPath, and
// protocol::ErrInvalidPath for ignored paths.
Result<std::string> cleanRel(std::string_view text);

// Puts back what a completion interrupted by a crash left in the data
// directory's tmp folder: for every "aside-<id>" item the index decides
// whether the new content was committed (the aside item is dropped) or not
// (the previous content goes back into the tree). Then removes uploads
// nobody wrote to for a week and what no upload can use any more (staging
// folders, temporary files, part files without a record), and backups
// staged but never moved out. Files the server wrote itself (the website
// editor's, those sent through receiving links) are settled likewise
// (repairTreeChanges), and their leftover temporary files removed. Run
// before serving.
Result<void> RepairInterrupted(const Context& ctx, const Deps& deps);

}  // namespace kelbrin::server
