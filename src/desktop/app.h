// The dashboard's application record: what every dashboard handler shares.
// The engine's lifecycle (one engine task at a time, started and stopped by
// the host and by setup and disconnect, with the queue that hands it
// invitation codes), the cached access query and the update state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/records.h"
#include "update/result.h"
#include "update/update.h"

namespace kelbrin::desktop {

// The engine's entry: runs until ctx ends or the engine gives up.
using engineFn = std::function<Result<void>(const Context& ctx, Channel<std::string>* invites,
                                            const config::Client& cfg)>;

inline constexpr auto kStopLimit = std::chrono::seconds(10);
// How long an answer of the access query is used.
inline constexpr auto kAccessLife = std::chrono::seconds(5);

// This computer's rights on the server, as the access query saw them.
struct accessInfo {
  std::string role;  // "admin", "website" or ""
  std::optional<Time> until;
};

// The validated path of a file browser request, "" for the top when
// allow_top is set; nullopt for a path that is not clean ("a/", "a//b",
// "../x", "/a", "a\\b") or names a reserved folder ("_system", ".kelbrin",
// "_kelbrin" in any case) anywhere.
std::optional<std::string> filePath(std::string_view text, bool allow_top);
// The preview class of a name by its extension: "text", "image" or "".
std::string previewKind(std::string_view name);

// This computer's picture id: the first 16 bytes of the SHA-256 of its
// server token (the "token" file in state_dir, 64 hex digits), as 32
// lower-case hex digits; "invalid client token" otherwise.
Result<std::string> avatarID(platform::Env& env, const std::string& state_dir);
// The folder "_kelbrin/avatars" of the synchronised folder, each element
// looked at without following a link and made (0755) when missing and
// create is set; ErrNotExist when missing otherwise, "avatar path must be
// a real directory" for a link or a file on the way.
Result<std::unique_ptr<platform::Directory>> avatarDir(platform::Env& env,
                                                       const std::string& folder, bool create);

class app {
 public:
  // ctx: the process context; engine: the engine's entry (the real one in
  // the program, a stand-in in tests); initial: the configuration given to
  // `run`, whose invitation code and debug flag go to the first start only.
  app(const Context& ctx, std::string configPath, platform::Env* env, engineFn engine,
      std::optional<config::Client> initial = std::nullopt, const Clock* clock = nullptr);
  // Cancels the engine and waits for every engine task it started.
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Starts the engine task unless one runs. The task loads the
  // configuration afresh (its error is the task's result) and runs the
  // engine with the current invitation queue.
  void startClient();
  // Cancels the running engine and waits for it at most limit: "client did
  // not stop within 10 seconds" when it is still running then (it is left
  // as it is). After a stop the invitation queue is a new, empty one.
  Result<void> stopClient(std::chrono::milliseconds limit = kStopLimit);

  // The queue that hands codes to the engine running now.
  std::shared_ptr<Channel<std::string>> invites();
  // The error of the last engine run that ended by itself; "" otherwise.
  std::string workerErr();
  bool started();

  // The computer's role and the end of an administrator role, asked of the
  // server (GET /api/v1/join with the computer's token, 3 seconds at most,
  // the configuration's CA file) at most once per kAccessLife; any failure
  // gives no role and is kept as long. A caller arriving while an answer is
  // awaited waits for it (or for the end of ctx, then no role).
  accessInfo access(const Context& ctx, const config::Client& cfg);
  // The linked services of the last answer of an active computer.
  std::vector<protocol::ServiceLink> accessServices();

  // The last update check, shown by status.
  void setUpdate(update::Result r);
  // Checks for a newer version at once and then every updates.interval
  // until ctx ends. A new latest version drops a fetched package (unless a
  // download runs).
  void checkUpdates(const Context& ctx);

  // --- Handlers ---
  // GET /api/status: the configuration, the engine's status and this
  // computer's rights, for the page to poll.
  void status(http::ResponseWriter& w, http::Request& r);
  // GET /api/diagnostics: the last 256 KiB of the activity log.
  void diagnostics(http::ResponseWriter& w, http::Request& r);
  // GET /admin/open and GET /website/open: a device ticket from the server,
  // then the browser is sent to redeem it.
  void openServerPanel(http::ResponseWriter& w, http::Request& r, bool website);
  // GET /api/reviews: the open review links of the room, for a computer
  // with administrator rights, as the server lists them.
  void reviews(http::ResponseWriter& w, http::Request& r);
  // POST /api/setup: writes the configuration from the form and restarts
  // the engine.
  void setup(http::ResponseWriter& w, http::Request& r);
  // POST /api/invite: hands a one-time code to the engine waiting for
  // approval.
  void invite(http::ResponseWriter& w, http::Request& r);
  // POST /api/disconnect: stops the engine, tells the server this computer
  // leaves, and removes the token and the configuration.
  void disconnect(http::ResponseWriter& w, http::Request& r);
  // POST /api/pick-folder: the desktop's folder dialog.
  void pickFolder(http::ResponseWriter& w, http::Request& r);
  // POST /api/update/download: starts fetching the newest version's
  // package in the background (202), one at a time (409).
  void downloadUpdate(http::ResponseWriter& w, http::Request& r);
  // GET /api/update/package: the verified package as a download.
  void updatePackage(http::ResponseWriter& w, http::Request& r);
  // POST /api/update/install: this build installs nothing itself (409).
  void installUpdate(http::ResponseWriter& w, http::Request& r);
  // GET /api/avatar: a computer's picture (this one's without "id");
  // POST /api/avatar: this computer's new picture (JPEG or PNG, at most
  // 1024 x 1024), stored as a JPEG with the presence record.
  void avatar(http::ResponseWriter& w, http::Request& r);
  // POST /api/dashboard-presence: whether this dashboard is open now.
  void dashboardPresence(http::ResponseWriter& w, http::Request& r);
  // GET /api/computers: the computers whose presence records the folder
  // holds, with their pictures and whether their dashboards are open.
  void computers(http::ResponseWriter& w, http::Request& r);
  // GET /api/files: a folder of the synchronised folder, as JSON rows.
  void filesList(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/preview: a text file as text, an image as what its
  // content is.
  void filesPreview(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/download: a file as an attachment.
  void filesDownload(http::ResponseWriter& w, http::Request& r);

  const std::string configPath;
  // How long setup and disconnect wait for the engine to stop.
  std::chrono::milliseconds stopLimit = kStopLimit;
  // The running version.
  std::string version;
  // Where updates come from (set before the host serves).
  update::Settings updates;
  // The state directory handed in at start: the state of a configuration
  // written by setup when an existing one cannot be loaded.
  std::string statePath;

 private:
  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  Time now() const;
  // The request's file browser path opened below the synchronised folder:
  // dir is the folder holding name (the folder itself, and name empty, for
  // the top). Every element below the folder is looked at and opened
  // without following a link. nullopt after answering the refusal.
  struct fileRootResult {
    std::unique_ptr<platform::Directory> dir;
    std::string path;
    std::string name;
  };
  std::optional<fileRootResult> fileRoot(http::ResponseWriter& w, http::Request& r, bool allow_top);
  // Whether this computer's role lets it see the website folder.
  bool canBrowseWebsites(http::Request& r, const config::Client& cfg);
  accessInfo askServer(const config::Client& cfg, std::vector<protocol::ServiceLink>* services);
  void work(Context ctx, std::shared_ptr<Channel<std::string>> queue,
            std::optional<config::Client> initial, std::shared_ptr<doneSignal> done);
  // Checks again and fetches the package of the newest version.
  void prepareUpdate();
  void failUpdate(std::string text);

  const Context ctx_;
  platform::Env* const env_;
  const engineFn engine_;
  const Clock* const clock_;

  // Held for the whole of a setup or disconnect (taken before mu).
  std::mutex configMu;
  std::mutex mu;
  std::shared_ptr<Channel<std::string>> invites_;      // guarded by mu
  std::optional<config::Client> initialClient_;        // guarded by mu
  bool started_ = false;                               // guarded by mu
  std::string workerErr_;                              // guarded by mu
  std::shared_ptr<doneSignal> workerDone_;             // guarded by mu
  Context::CancelFunc workerStop_;                     // guarded by mu
  std::vector<std::thread> tasks_;                     // guarded by mu: engines, downloads
  std::string accessRole_;                             // guarded by mu
  std::optional<Time> accessUntil_;                    // guarded by mu
  std::vector<protocol::ServiceLink> accessServices_;  // guarded by mu
  std::optional<Time> accessChecked_;                  // guarded by mu; unset: never
  bool accessAsking_ = false;                          // guarded by mu
  std::condition_variable_any accessCv_;               // signals the end of an ask
  update::Result updateState_;                         // guarded by mu
  // The package download of the last check: its phase ("", "downloading",
  // "ready" or "failed"), the bytes fetched, the verified file (set only
  // when ready) and the error (only when failed).
  std::string updatePhase_;  // guarded by mu
  int64_t updateBytes_ = 0;  // guarded by mu
  std::string updatePath_;   // guarded by mu
  std::string updateError_;  // guarded by mu
};

}  // namespace kelbrin::desktop
