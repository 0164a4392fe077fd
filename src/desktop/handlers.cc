// Dashboard handlers that read the engine's files or ask the server on the
// computer's behalf.
#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "desktop/app.h"
#include "http/client.h"
#include "http/io.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "protocol/hash.h"

namespace kelbrin::desktop {
namespace {

// The last 262144 bytes (256 KiB) of activity.log are all the diagnostics answer sends.
constexpr int64_t kDiagnosticsTail = 262144;
// Of the server's review list only this much is read.
constexpr size_t kReviewsBody = 1 << 20;

// The server origin without trailing slashes.
std::string origin(const config::Client& cfg) {
  std::string o = cfg.Server;
  while (o.ends_with('/')) o.pop_back();
  return o;
}

// Appends a newline after the JSON, like the PlainError bodies.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body.dump() + "\n");
}

// The text member key of an object, its key matched without regard to
// case; false when it is there but not a text.
bool decodeText(const nlohmann::json& j, std::string_view key, std::string* out) {
  for (const auto& [k, value] : j.items()) {
    if (EqualFoldASCII(k, key)) {
      if (value.is_null()) continue;
      if (!value.is_string()) return false;
      *out = value.get<std::string>();
    }
  }
  return true;
}

bool decodeCode(const nlohmann::json& j, std::string* code) { return decodeText(j, "code", code); }

// The first limit bytes of a body (all of a shorter one).
Result<std::string> readPrefix(Reader& body, size_t limit) {
  // Each read asks for no more than what is still missing, so the result never passes limit. With
  // a 1 MiB limit that is 64 full reads of 16384 bytes. A zero-byte read ends the loop early, and
  // a read error is returned as it is.
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    ASSIGN_OR_RETURN(size_t n,
                     body.Read(std::span<char>(buf, std::min(sizeof buf, limit - out.size()))));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

struct setupRequest {
  std::string server, folder, person, computer, invite;
  bool resetState = false;
};

// resetState must be a boolean when present and not null. The text fields then go through
// decodeText, so key case does not matter and a missing field stays empty.
bool decodeSetup(const nlohmann::json& j, setupRequest* out) {
  if (!j.is_object()) return false;
  for (const auto& [k, value] : j.items()) {
    if (EqualFoldASCII(k, "resetState") && !value.is_null()) {
      if (!value.is_boolean()) return false;
      out->resetState = value.get<bool>();
    }
  }
  return decodeText(j, "server", &out->server) && decodeText(j, "folder", &out->folder) &&
         decodeText(j, "person", &out->person) && decodeText(j, "computer", &out->computer) &&
         decodeText(j, "invite", &out->invite);
}

}  // namespace

// A missing activity.log gives an empty 200 answer, while any other read error gives 500.
// download=1 adds an attachment header, so the browser saves the text instead of showing it.
void app::diagnostics(http::ResponseWriter& w, http::Request& r) {
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Set up Kelbrin first");
  }
  auto log =
      platform::ReadTail(*env_, platform::PathJoin({cfg.State, "activity.log"}), kDiagnosticsTail);
  if (!log && Is(log.error(), platform::ErrNotExist)) log = std::string();
  if (!log) return http::PlainError(w, 500, "Could not read diagnostics");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (r.QueryValue("download") == "1") {
    w.Header().Set("Content-Disposition", "attachment; filename=\"kelbrin-diagnostics.txt\"");
  }
  w.WriteHeader(200);
  (void)w.Write(*log);
}

// Asks the server for a one-time ticket with the computer's bearer token, then sends the browser
// to the website or admin device page with that ticket in the query. The network failures and 5xx
// answers become 502. Any other non-200 answer means the access is not active and becomes 403.
void app::openServerPanel(http::ResponseWriter& w, http::Request& r, bool website) {
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  auto token = env_->ReadFile(platform::PathJoin({cfg.State, "token"}));
  if (!token) return http::PlainError(w, 409, "Forbindelsen har ingen adgangskode endnu.");
  const std::string base = origin(cfg);
  auto client = http::Client::New(
      http::ClientOptions{.ca_file = cfg.CAFile, .request_timeout = std::chrono::seconds(5)});
  if (!client) return http::PlainError(w, 400, "Ugyldig serveradresse.");
  http::ClientRequest req{
      .method = "POST",
      .url = base + (website ? "/api/v1/website-ticket" : "/api/v1/admin-ticket")};
  req.header.Set("Authorization", "Bearer " + std::string(TrimSpace(*token)));
  auto resp = client->Do(r.Ctx(), std::move(req));
  if (!resp) {
    return http::PlainError(w, 502, "Serveren kunne ikke kontaktes: " + resp.error().message());
  }
  if (resp->Status() >= 500) {
    // The room, or the proxy in front of it, is down or failing: that says
    // nothing about this computer's rights.
    return http::PlainError(w, 502,
                            fmt::format("Serveren kunne ikke kontaktes: HTTP {}", resp->Status()));
  }
  if (resp->Status() != 200) {
    return http::PlainError(w, 403,
                            std::string(website ? "Website-adgangen er ikke aktiv."
                                                : "Administratoradgangen er ikke aktiv.") +
                                " Kontakt serverens ejer.");
  }
  // The reply is capped at 4096 bytes. A read failure, bad JSON or a missing ticket leaves the
  // ticket empty, and that fails the 32-character check below.
  auto body = http::ReadAll(*resp, 4096);
  auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  std::string ticket;
  if (j.is_object() && j.contains("ticket") && j["ticket"].is_string()) {
    ticket = j["ticket"].get<std::string>();
  }
  if (ticket.size() != 32)
    return http::PlainError(w, 502, "Serveren sendte et ugyldigt admin-link.");
  // Set on the redirect itself as well, so the request that follows it carries no Referer.
  w.Header().Set("Referrer-Policy", "no-referrer");
  http::Redirect(w, r,
                 base + (website ? "/website/device" : "/admin/device") +
                     "?ticket=" + http::QueryEscape(ticket),
                 303);
}

void app::reviews(http::ResponseWriter& w, http::Request& r) {
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  // The server is asked only when the access check reports the admin role, so other roles get 403
  // without a request.
  if (access(r.Ctx(), cfg).role != "admin") {
    return http::PlainError(w, 403, "Administratoradgang er ikke aktiv.");
  }
  auto token = env_->ReadFile(platform::PathJoin({cfg.State, "token"}));
  if (!token) return http::PlainError(w, 409, "Adgangskoden mangler.");
  const std::string url = origin(cfg) + "/api/v1/reviews";
  auto parsed = ParseURL(url);
  auto client = http::Client::New(
      http::ClientOptions{.ca_file = cfg.CAFile, .request_timeout = std::chrono::seconds(5)});
  // ParseURL catches a server setting with no host. An empty Server gives "/api/v1/reviews", whose
  // host is empty, and that is answered 400.
  if (!parsed || parsed->Host.empty() || !client) {
    return http::PlainError(w, 400, "Ugyldig serveradresse.");
  }
  http::ClientRequest req{.url = url};
  req.header.Set("Authorization", "Bearer " + std::string(TrimSpace(*token)));
  auto resp = client->Do(r.Ctx(), std::move(req));
  if (!resp) return http::PlainError(w, 502, "Serveren kunne ikke kontaktes.");
  if (resp->Status() != 200) return http::PlainError(w, 502, "Godkendelserne kunne ikke hentes.");
  // Reads at most 1 MiB, then decodes it into ReviewSummary values. The answer is rebuilt from
  // that list rather than passed through.
  auto body = readPrefix(*resp, kReviewsBody);
  std::vector<protocol::ReviewSummary> list;
  if (!body || !protocol::DecodeJSON(*body, &list)) {
    return http::PlainError(w, 502, "Serveren sendte et ugyldigt svar.");
  }
  auto text = protocol::EncodeJSON(list);
  if (!text) return http::PlainError(w, 500, "internal error");
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*text);
}

void app::setup(http::ResponseWriter& w, http::Request& r) {
  // Held for the whole setup, so a disconnect or another setup can't interleave with the stop,
  // save and start below.
  std::scoped_lock config_lock(configMu);
  setupRequest req;
  auto body = http::ReadAll(r.Body(), 16384);
  if (!body || !decodeSetup(nlohmann::json::parse(*body, nullptr, false), &req)) {
    return http::PlainError(w, 400, "Invalid form");
  }
  // State defaults to statePath. The branches below replace it for a first setup or a confirmed
  // change.
  config::Client next{.Server = std::string(TrimSpace(req.server)),
                      .Folder = std::string(TrimSpace(req.folder)),
                      .Person = std::string(TrimSpace(req.person)),
                      .Computer = std::string(TrimSpace(req.computer)),
                      .State = statePath};
  const std::string dir = platform::PathDir(configPath);
  auto there = env_->Lstat(configPath);
  // Only a config file that does not exist counts as a first setup. Any other Lstat error keeps
  // statePath.
  if (!there && Is(there.error(), platform::ErrNotExist)) {
    // A first setup gets a state directory of its own.
    auto random = platform::RandomHex(*env_, 8);
    if (!random) return http::PlainError(w, 500, "Kunne ikke oprette ny forbindelse.");
    next.State = platform::PathJoin({dir, "state-" + *random});
  }
  if (!next.Folder.starts_with('/')) {
    return http::PlainError(w, 400, "Vælg en absolut sti til mappen.");
  }
  // The limit is checked on the untrimmed invite, so surrounding spaces count toward the 256.
  if (req.invite.size() > 256) return http::PlainError(w, 400, "Engangskoden er for lang.");
  config::Client old;
  if (config::LoadClient(*env_, configPath, &old)) {
    // The form has no CA file: the one trusted for this server stays with it.
    if (old.Server == next.Server) next.CAFile = old.CAFile;
    if (old.Server == next.Server && old.Folder == next.Folder && old.Person == next.Person &&
        old.Computer == next.Computer) {
      // The same computer in the same room: its enrolment stays.
      next.State = old.State;
    } else if (!req.resetState) {
      return http::PlainError(w, 409, "Bekræft ændringen. Denne computer skal godkendes igen.");
    } else {
      // Coming back to the same four values comes back to their state.
      std::string identity = next.Server;
      for (const std::string* part : {&next.Folder, &next.Person, &next.Computer}) {
        identity += '\0';
        identity += *part;
      }
      next.State =
          platform::PathJoin({dir, "state-" + protocol::HashBytes(identity).substr(0, 16)});
    }
  }
  if (auto valid = next.Validate(); !valid)
    return http::PlainError(w, 400, valid.error().message());
  // The running client is stopped before the file changes. If it does not stop within stopLimit,
  // nothing is saved.
  if (auto stopped = stopClient(stopLimit); !stopped) {
    return http::PlainError(w, 409, stopped.error().message());
  }
  auto saved = config::SaveClient(*env_, configPath, next);
  // The client is started again whether or not the save worked, so it runs on either the new or
  // the old settings.
  startClient();
  if (!saved) return http::PlainError(w, 400, saved.error().message());
  if (std::string code(TrimSpace(req.invite)); !code.empty()) {
    // Put may wait for room in the queue, bounded by the request's context, unlike the TryPut in
    // invite.
    std::shared_ptr<Channel<std::string>> queue = invites();
    (void)queue->Put(r.Ctx(), std::move(code));
  }
  w.WriteHeader(204);
}

void app::invite(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(r.Body(), 4096);
  auto j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  std::string code;
  // A body that is not a JSON object, or a code that is not text, is refused. The code is trimmed
  // before the 1 to 256 length check.
  if (!j.is_object() || !decodeCode(j, &code)) return http::PlainError(w, 400, "Invalid code");
  code = std::string(TrimSpace(code));
  if (code.empty() || code.size() > 256)
    return http::PlainError(w, 400, "Enter an invitation code");
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Sæt Kelbrin op først.");
  }
  protocol::Status status;
  auto text = env_->ReadFile(platform::PathJoin({cfg.State, "status.json"}));
  // An invite is accepted only while status.json says the computer is pending approval.
  if (!text || !protocol::DecodeJSON(*text, &status) || status.State != "pending") {
    return http::PlainError(w, 409, "Computeren afventer ikke godkendelse lige nu.");
  }
  std::shared_ptr<Channel<std::string>> queue;
  {
    std::scoped_lock lock(mu);
    if (!started_) return http::PlainError(w, 409, "Set up Kelbrin first");
    queue = invites_;
  }
  // TryPut does not wait. If a code is already queued and not yet taken, this one is refused with
  // 409.
  if (!queue->TryPut(code)) {
    return http::PlainError(w, 409, "An invitation is already being checked");
  }
  w.WriteHeader(204);
}

void app::disconnect(http::ResponseWriter& w, http::Request& r) {
  std::scoped_lock config_lock(configMu);
  config::Client cfg;
  if (!config::LoadClient(*env_, configPath, &cfg)) {
    return http::PlainError(w, 409, "Ingen forbindelse at afbryde.");
  }
  // The client is stopped before the token file goes away. If it does not stop, nothing is
  // removed.
  if (auto stopped = stopClient(stopLimit); !stopped) {
    return http::PlainError(w, 409, stopped.error().message());
  }
  const std::string token_file = platform::PathJoin({cfg.State, "token"});
  // The word stays "unconfirmed" unless the server answers the leave request with exactly 204. A
  // missing token or an unreachable server does not block the local removal.
  std::string word = "unconfirmed";
  if (auto token = env_->ReadFile(token_file)) {
    auto client = http::Client::New(
        http::ClientOptions{.ca_file = cfg.CAFile, .request_timeout = std::chrono::seconds(4)});
    if (client) {
      http::ClientRequest req{.method = "POST", .url = origin(cfg) + "/api/v1/leave"};
      req.header.Set("Authorization", "Bearer " + std::string(TrimSpace(*token)));
      auto resp = client->Do(r.Ctx(), std::move(req));
      if (resp && resp->Status() == 204) word = "revoked";
    }
  }
  if (auto removed = env_->Remove(token_file);
      !removed && !Is(removed.error(), platform::ErrNotExist)) {
    // The token is still there, so the client is started again before failing.
    startClient();
    return http::PlainError(w, 500,
                            "Adgangskoden kunne ikke fjernes: " + removed.error().message());
  }
  if (auto removed = env_->Remove(configPath); !removed) {
    return http::PlainError(w, 500, "Opsætningen kunne ikke fjernes: " + removed.error().message());
  }
  {
    std::scoped_lock lock(mu);
    // The cached access answer is dropped, so a later setup checks its role afresh.
    accessRole_.clear();
    accessUntil_.reset();
    accessChecked_.reset();
  }
  writeJSON(w, 200, {{"server", word}});
}

void app::pickFolder(http::ResponseWriter& w, http::Request& r) {
  // The desktop's own directory chooser: zenity, else kdialog.
  std::string program;
  std::vector<std::string> args;
  // zenity is preferred when both are installed. Without either, the page has to take a typed
  // path.
  if (platform::LookPath("zenity")) {
    program = "zenity";
    args = {"--file-selection", "--directory"};
  } else if (platform::LookPath("kdialog")) {
    program = "kdialog";
    args = {"--getexistingdirectory"};
  } else {
    return http::PlainError(w, 501,
                            "Denne computer har ingen installeret mappevælger. Skriv mappens sti i "
                            "feltet.");
  }
  // The dialog closes when the page gives up on the request.
  auto [ctx, cancel] = Context::WithCancel(r.Ctx());
  // Checks every 100 ms whether the browser has closed the connection, and if so cancels ctx,
  // which ends the dialog.
  std::thread watch([&r, ctx = ctx, cancel = cancel] {
    while (ctx.Sleep(std::chrono::milliseconds(100))) {
      if (r.PeerClosed()) cancel();
    }
  });
  auto ran =
      platform::RunCaptured(ctx, program, args, platform::CaptureOptions{.max_output = 64 << 10});
  // cancel() ends the watcher's Sleep loop. Without it, join would wait forever once the dialog
  // had returned.
  cancel();
  watch.join();
  // A non-zero exit, as when the dialog is dismissed, counts as no choice. Output is capped at 64
  // KiB.
  if (!ran || ran->exit_code != 0) return http::PlainError(w, 400, "Der blev ikke valgt en mappe.");
  const std::string folder(TrimSpace(ran->output));
  // The same absolute-path rule that setup applies to the folder.
  if (folder.empty() || !folder.starts_with('/')) return http::PlainError(w, 400, "Ugyldig mappe.");
  writeJSON(w, 200, {{"folder", folder}});
}

}  // namespace kelbrin::desktop
