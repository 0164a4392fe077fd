// The panel's handler set and the helpers its handlers share. Internal to
// the panel library.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "http/reverse_proxy.h"
#include "http/router.h"
#include "index/store.h"
#include "panel/pages.h"
#include "panel/sessions.h"
#include "platform/env.h"
#include "server/server.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace kelbrin::panel {

inline constexpr char kSessionCookie[] = "kelbrin_session";
inline constexpr char kFormExpired[] = "Formularen er udløbet. Indlæs siden igen.";
// The refusal of a form that shows its page again: the picture forms and
// the settings page's own forms.
inline constexpr char kFormUnreadable[] = "Formularen kunne ikke læses. Indlæs siden igen.";

// 16 random bytes as 32 lower-case hex digits: session and CSRF tokens,
// invitation codes, device tickets and link ids.
Result<std::string> randomToken(platform::Env& env);

// A byte count for people: "999 B", "1,5 kB", up to "TB".
std::string formatBytes(int64_t n);
// The host name of this computer, "Ukendt" when it cannot be read.
std::string serverName(platform::Env& env);
// Scheme and host by which the browser reached the server; "" without a
// host. "https" on TLS, or from a loopback peer (the reverse proxy) that
// says "X-Forwarded-Proto: https"; else "http".
std::string serverURL(const http::Request& r);
// The placeholder letter of a computer without a picture.
std::string avatarInitial(std::string_view person, std::string_view computer);
// pattern with "%s" replaced by id escaped as one path segment.
std::string machinePath(std::string_view pattern, std::string_view id);
// 32 lower-case hex digits: the id of a public link.
bool validLinkID(std::string_view id);
// A path of the room that cleaning leaves as it is and that a link may
// publish.
bool validSource(std::string_view source);
// Exactly four ASCII digits: a link's PIN.
bool fourDigits(std::string_view pin);
// The bcrypt cost of link PINs.
inline constexpr int kPINCost = 10;
// "05.03.2025 kl. 14.07 UTC".
std::string formatUTC(const Time& t);
// "05.03.2025 14.07" in the server's local time.
std::string formatLocal(const Time& t);

// What a share link of a folder would show, as the administrator reviews
// it: files and bundles (with their members) below the folder that may be
// published, read at one generation of the room.
struct previewRow {
  std::string path, kind;
  int64_t size = 0;
};
struct shareReview {
  int64_t generation = 0;
  std::vector<previewRow> rows;  // sorted by path without regard to case
  int64_t files = 0;             // files and bundles, not bundle members
  int64_t folders = 0;           // subfolders holding them
  int64_t total = 0;             // bytes
};

// Whose session a request carries.
struct access {
  std::string csrf;
  std::string machineID;  // empty for a password login
  std::string role;       // website sessions: "admin" or "client"
};

class panel {
 public:
  panel(const server::Deps& deps, std::unique_ptr<pages> tmpl);

  void routes(http::Router& router, const std::shared_ptr<panel>& self);

  // --- Shared helpers ---
  Time now() const;
  // Writes the page name expanded with dict: the page headers, then status
  // and the page, or 500 "internal error" when the expansion fails.
  void render(http::ResponseWriter& w, int status, std::string_view name,
              ctemplate::TemplateDictionary& dict);
  // The common frame of a page (pages::fillPage) with the room name and
  // the server version.
  void frame(ctemplate::TemplateDictionary& dict, const pageFrame& f);
  // The frame of a single-box page (pages::fillBox), likewise.
  void boxFrame(ctemplate::TemplateDictionary& dict, std::string_view title, bool brandHeading);
  // "error.html" with status and message.
  void renderError(http::ResponseWriter& w, int status, std::string_view message);
  // The built-in script name ("crop.js"), not to be cached; 404 if missing.
  void script(http::ResponseWriter& w, std::string_view name);

  // The session of a panel page, or nullopt after answering (redirect to
  // the login page, or the error page).
  std::optional<access> requireSession(http::ResponseWriter& w, http::Request& r);
  // The same for the website editor, with the editor role.
  std::optional<access> requireWebsiteSession(http::ResponseWriter& w, http::Request& r);
  // True when the posted "csrf" field equals the session's token.
  bool csrfOK(http::Request& r, const access& a);
  // Starts a session (sets its cookie).
  Result<access> startForMachine(http::ResponseWriter& w, std::string_view machine_id);
  std::optional<session> lookup(const http::Request& r) const;
  void remove(const http::Request& r);
  void putPIN(const http::Request& r, std::string_view link, std::string_view pin);
  std::string takePIN(const http::Request& r, std::string_view link);
  // True when posted matches the administrator password. One check runs at
  // a time in the process; false when r's context ends while waiting.
  bool passwordOK(const Context& ctx, std::string_view posted);

  // --- Handlers ---
  void loginGet(http::ResponseWriter& w, http::Request& r);
  void loginPost(http::ResponseWriter& w, http::Request& r);
  void logo(http::ResponseWriter& w, http::Request& r);
  void other(http::ResponseWriter& w, http::Request& r);
  void issueTicket(http::ResponseWriter& w, http::Request& r, bool website);
  void consumeTicket(http::ResponseWriter& w, http::Request& r, bool website);
  void home(http::ResponseWriter& w, http::Request& r);
  void actRole(http::ResponseWriter& w, http::Request& r, bool approve);
  void act(http::ResponseWriter& w, http::Request& r, bool kick);
  void invite(http::ResponseWriter& w, http::Request& r);
  void purgeConfirm(http::ResponseWriter& w, http::Request& r);
  void purgeSubmit(http::ResponseWriter& w, http::Request& r);
  void shares(http::ResponseWriter& w, http::Request& r);
  void sharePreview(http::ResponseWriter& w, http::Request& r);
  void createShare(http::ResponseWriter& w, http::Request& r);
  void shareDetail(http::ResponseWriter& w, http::Request& r);
  void closeShare(http::ResponseWriter& w, http::Request& r);
  void shareMailScript(http::ResponseWriter& w, http::Request& r);
  void avatarPicture(http::ResponseWriter& w, http::Request& r);
  void avatarEdit(http::ResponseWriter& w, http::Request& r);
  void avatarSave(http::ResponseWriter& w, http::Request& r);
  void cropScript(http::ResponseWriter& w, http::Request& r);
  void settings(http::ResponseWriter& w, http::Request& r);
  void saveSettings(http::ResponseWriter& w, http::Request& r);
  void resetLogo(http::ResponseWriter& w, http::Request& r);
  void saveShareTheme(http::ResponseWriter& w, http::Request& r);
  void resetShareTheme(http::ResponseWriter& w, http::Request& r);
  void saveShareCSS(http::ResponseWriter& w, http::Request& r);
  void resetShareCSS(http::ResponseWriter& w, http::Request& r);
  void saveService(http::ResponseWriter& w, http::Request& r);
  void deleteService(http::ResponseWriter& w, http::Request& r);
  void shareThemeScript(http::ResponseWriter& w, http::Request& r);
  void receiving(http::ResponseWriter& w, http::Request& r);
  void createReceiving(http::ResponseWriter& w, http::Request& r);
  void receivingDetail(http::ResponseWriter& w, http::Request& r);
  void closeReceiving(http::ResponseWriter& w, http::Request& r);
  void reviews(http::ResponseWriter& w, http::Request& r);
  void createReview(http::ResponseWriter& w, http::Request& r);
  void reviewDetail(http::ResponseWriter& w, http::Request& r);
  void closeReview(http::ResponseWriter& w, http::Request& r);
  void website(http::ResponseWriter& w, http::Request& r);
  void websiteFile(http::ResponseWriter& w, http::Request& r);
  void websiteGeneration(http::ResponseWriter& w, http::Request& r);

  // True when an internal call comes from the editor: from 127.0.0.1 with
  // no forwarding fields and the editor token.
  bool websiteInternalAllowed(const http::Request& r) const;

  // The picture of the computer with picture id, opened at its start: a
  // regular JPEG of 1 byte to 1 MiB and 1 to 1024 pixels a side in the
  // shared tree's "_kelbrin/avatars", reached and opened without following
  // a link. ErrNotExist for anything else.
  Result<std::unique_ptr<platform::ReadableFile>> avatarFile(std::string_view id);
  bool avatarAvailable(std::string_view id);

  // Folders a link may show: every folder above a live file that may be
  // published, in byte order; never the top of the room.
  Result<std::vector<std::string>> offeredFolders(const Context& ctx);
  // Reviews folder in up to 3 passes, each under the tree lock, until one
  // reads the room unchanged. ErrNotFound for a folder that is no clean,
  // publishable path or holds nothing to show; ErrConflict when every pass
  // saw a change; "filen/pakken <path> kan ikke publiceres sikkert" for
  // content that is not what the index says.
  Result<shareReview> previewShare(const Context& ctx, const std::string& folder);

  server::Deps deps;
  platform::Env* env;
  std::string passHash;  // empty: no password is accepted
  std::unique_ptr<pages> tmpl;
  // The website editor's gateway, fixed at start: absent, and the token
  // empty, unless the editor is configured with a usable token.
  std::optional<http::ReverseProxy> websiteProxy;
  std::string websiteToken;

 private:
  // Sets up websiteProxy and websiteToken from the configuration.
  void startWebsite();
  // The list page with status and error.
  void sharesPage(http::ResponseWriter& w, int status, const access& a, std::string_view error,
                  const Context& ctx);
  // The picture edit page of the computer in the path, with status and
  // error.
  void avatarEditPage(http::ResponseWriter& w, http::Request& r, const access& a, int status,
                      std::string_view error);
  // The receiving links' list page with status, error and the form's
  // values.
  void receivingPage(http::ResponseWriter& w, int status, const access& a, std::string_view error,
                     std::string_view title, std::string_view target, const Context& ctx);
  // The preview page of source with status, error and the form's values.
  void previewPage(http::ResponseWriter& w, http::Request& r, int status, const access& a,
                   const std::string& source, std::string_view error, std::string_view title,
                   std::string_view description);
  // The review links' page with status, error and the form's values.
  void reviewsPage(http::ResponseWriter& w, int status, const access& a, const Context& ctx,
                   std::string_view error, std::string_view file, std::string_view title,
                   std::string_view description);
  // The documents a review link may be made for: live files (not bundles)
  // that may be published, in byte order.
  Result<std::vector<std::string>> reviewFiles(const Context& ctx);

  // The room name, the server version and its update page, for a page and
  // every piece it includes.
  void globals(ctemplate::TemplateDictionary& dict);

  sessions sessions_;
  // Password checks run one at a time: bcrypt takes a core for a good part
  // of a second, and a flood of logins must not take them all.
  std::mutex login_mu_;
  std::condition_variable_any login_cv_;
  bool login_busy_ = false;  // guarded by login_mu_
};

// The image of a picture form, whose multipart body r has parsed: the crop
// tool's square when "cropped" is sent (a PNG data address of at most
// 4 MiB in all, else "invalid crop"; its Base64 must be canonical), else
// the file "image" (identity::ReadUpload's limit); nullopt when neither
// came.
Result<std::optional<std::string>> uploadImage(platform::Env& env, http::Request& r);

// Makes jpeg the picture of the computer with picture id (32 lower-case
// hex digits, else "invalid avatar ID"): "_kelbrin/avatars/<id>.jpg" in
// the shared tree, put in place under the tree lock and committed as made
// by "Administrator" over the live entry read under the lock, so it
// reaches every computer as a change of the room. The folders on the way
// must be folders, not links ("invalid avatar directory"; missing ones are
// made), and the place must hold a regular file or nothing ("invalid
// avatar file"). With a disk ceiling, the room's usage with the new
// picture in place of the old must fit under it ("disk quota"). A failure
// leaves the tree and the index as they were; a stop in between is settled
// at the next start (server/tree_writes.h). A side file a stop left from a
// save that moved the picture aside is settled first.
Result<void> saveAvatar(const Context& ctx, const server::Deps& deps, std::string_view id,
                        std::string_view jpeg);

// True for a POST the website gateway passes on: no "Origin", the
// request's own origin over https or http, or "null" from the same site.
bool websitePostOriginAllowed(const http::Request& r);

// The bcrypt hash of the administrator password in file, or "" (with one
// line on standard error naming the file) when it cannot be read or hashed.
std::string passwordHash(platform::Env& env, const std::string& file);

}  // namespace kelbrin::panel
