/*
 * Builds the engine and carries its requests to the server. newEngine resolves the paths, prepares
 * the state directory and the shared folder, and loads the token, the HTTP client and the index.
 * doRequest adds the bearer token to each request, writes the debug line and records the server's
 * Date under linkMu for serverClock. statusErr, and the join, feed and delete calls, turn answers
 * into results or engine errors, reading bodies only up to a limit. remember and forget change the
 * index in memory through indexChanged, which saves it at most once per indexSaveEvery; flushIndex
 * flushes the folders that downloads placed items in before it saves.
 */
#include "client/engine.h"

#include <cstdio>

#include "base/strings.h"
#include "base/version.h"
#include "http/date.h"
#include "http/io.h"
#include "http/url.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::client {

namespace {

// These limits cap the answer bodies read into memory: 65536 bytes for a join status, 4096 bytes
// for a join refusal's error body, and 1 << 20 bytes (1 MiB) for the bodies that statusErr decodes
// and the ones that are only drained.
constexpr int64_t kJoinBodyLimit = 65536;
constexpr int64_t kErrorBodyLimit = 4096;
constexpr int64_t kDrainLimit = 1 << 20;

}  // namespace

Result<std::string> readAtMost(Reader& r, int64_t limit) {
  std::string out;
  char buf[16384];
  while (static_cast<int64_t>(out.size()) < limit) {
    // Each read asks for no more than what is still allowed. With a limit of 20000, the first read
    // asks for 16384 bytes and the second for 3616, so the result never passes the limit.
    size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(buf, want)));
    // A zero-byte read means the end of the body, which gives a shorter result. A read error
    // discards the bytes gathered so far.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

namespace {

// The path of a URL without scheme, host and query.
std::string urlPath(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : url.find('/', start + 3);
  if (start == std::string_view::npos) return "/";
  std::string_view rest = url.substr(start);
  // Cutting at the first '?' or '#' leaves "/api/v1/files".
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// text with every copy of url replaced by url without its query: transport
// errors name the URL, and the query may hold a file's path.
std::string withoutQuery(std::string text, const std::string& url) {
  const std::string bare = url.substr(0, url.find_first_of("?#"));
  // A URL with no query or fragment leaves nothing to hide.
  if (bare == url) return text;
  // The search resumes just after the bare URL that was written in, so text before the insertion
  // point is never searched again.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + bare.size())) {
    text.replace(at, url.size(), bare);
  }
  return text;
}

}  // namespace

http::ClientRequest jsonPost(std::string url, std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/json");
  http::SetBody(req, std::move(body));
  return req;
}

Error conflictError(protocol::ErrorBody body) {
  // The decoded error body travels with ErrConflict as its detail, and ErrConflict's own text is
  // the message.
  return Error::WithDetail(&ErrConflict, ErrConflict.text(),
                           std::make_shared<ConflictDetail>(std::move(body)));
}

std::string formatElapsed(int64_t ms) {
  // Zero gives "0s" rather than "0ms".
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  // For 3723500 ms, h is 1 and m is 2, so out is "1h2m". Minutes are shown whenever hours are, so
  // 3600000 ms gives "1h0m0s".
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  int64_t sec = ms / 1000 % 60, frac = ms % 1000;
  // Trailing zeros are dropped from the milliseconds: 1500 ms gives ".500", then ".5", then
  // "1.5s". A whole second shows no dot.
  std::string f = frac ? fmt::format(".{:03d}", frac) : "";
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + fmt::format("{}{}s", sec, f);
}

Result<http::Client> newHTTPClient(const std::string& ca_file) {
  http::ClientOptions o;
  o.ca_file = ca_file;
  o.header_timeout = kAnswerHeaderLimit;
  return http::Client::New(o);
}

Result<std::unique_ptr<Engine>> newEngine(platform::Env& env, const config::Client& cfg) {
  ASSIGN_OR_RETURN(std::string folder, platform::PathAbs(cfg.Folder));
  ASSIGN_OR_RETURN(std::string state, platform::PathAbs(cfg.State));
  RETURN_IF_ERROR(env.MkdirAll(state, 0700));
  RETURN_IF_ERROR(sweepStateDir(env, state));
  // A folder missing while a binding exists was removed by a cleanup order
  // and stays removed.
  const bool has_binding = bool(env.Lstat(platform::PathJoin({state, kBindingFile})));
  const bool has_folder = bool(env.Lstat(folder));
  // A folder that is missing while a binding exists is not created again. Any other case makes
  // sure the folder exists.
  if (has_folder || !has_binding) RETURN_IF_ERROR(ensureSharedFolder(env, folder));

  auto e = std::make_unique<Engine>();
  e->env = &env;
  ASSIGN_OR_RETURN(e->token, loadToken(env, state));
  ASSIGN_OR_RETURN(auto httpc, newHTTPClient(cfg.CAFile));
  e->httpc = std::move(httpc);
  ASSIGN_OR_RETURN(e->idx, loadIndex(env, state));
  std::string server(TrimSpace(cfg.Server));
  while (!server.empty() && server.back() == '/') server.pop_back();
  e->server = server;
  e->folder = folder;
  e->state = state;
  e->cfg = cfg;
  // cfg is made to hold the same resolved values as the fields, so later readers of cfg see
  // absolute paths and the normalised server.
  e->cfg.Folder = folder;
  e->cfg.State = state;
  e->cfg.Server = server;
  e->hashCache = HashCache::Load(env, state);
  return e;
}

// The view points into this engine's hashCache and aliases, so it must not outlive the engine.
LocalFolder Engine::local() {
  LocalFolder lf;
  lf.env = env;
  lf.folder = folder;
  lf.state = state;
  lf.website_access = websiteAccess;
  lf.cache = &hashCache;
  lf.aliases = &aliases;
  return lf;
}

std::string Engine::abs(std::string_view rel) const {
  return platform::PathJoin({folder, onDiskPath(aliases, rel)});
}

std::string Engine::bindingPath() const { return platform::PathJoin({state, kBindingFile}); }

Result<void> Engine::remember(const std::string& path, const std::string& hash, int64_t generation,
                              bool bundle) {
  StoredFile f{hash, generation, bundle};
  auto it = idx.Files.find(path);
  // An identical entry changes nothing and triggers no save.
  if (it != idx.Files.end() && it->second == f) return {};
  idx.Files[path] = f;
  return indexChanged();
}

Result<void> Engine::forget(const std::string& path) {
  // erase gives 0 for a path that is not in the index, so there is nothing to save.
  if (idx.Files.erase(path) == 0) return {};
  return indexChanged();
}

Result<void> Engine::indexChanged() {
  indexDirty = true;
  // A recent save defers this one. The change stays marked as dirty until a later indexChanged or
  // flushIndex saves it.
  if (std::chrono::steady_clock::now() - indexSavedAt < indexSaveEvery) return {};
  return flushIndex();
}

Result<void> Engine::flushIndex() {
  if (!indexDirty) return {};
  // SyncDir errors are ignored. The folders are flushed before the index is saved, so an entry is
  // saved only after its item's directory entry is durable.
  for (const std::string& dir : unflushedDirs) (void)env->SyncDir(dir);
  unflushedDirs.clear();
  RETURN_IF_ERROR(saveIndex(*env, state, idx));
  // The dirty mark and the save time change only after a successful save, so a failed save is
  // tried again by the next call.
  indexDirty = false;
  indexSavedAt = std::chrono::steady_clock::now();
  return {};
}

Result<http::ClientResponse> Engine::doRequest(const Context& ctx, http::ClientRequest req) {
  const auto start = std::chrono::steady_clock::now();
  req.header.Set("Authorization", "Bearer " + token);
  // Method and URL are copied out before req is moved into the client, because the debug line
  // needs them afterwards.
  const std::string method = req.method;
  const std::string url = req.url;
  const std::string path = urlPath(url);
  auto resp = httpc->Do(ctx, std::move(req));
  if (cfg.Debug) {
    int64_t ms = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
    // Rounds microseconds to the nearest millisecond: 1499 µs gives 1 ms and 1500 µs gives 2 ms.
    ms = (ms + 500) / 1000;
    std::string line =
        resp ? fmt::format("debug {} {} -> HTTP {} ({})", method, path, resp->Status(),
                           formatElapsed(ms))
             : fmt::format("debug {} {} -> {} ({})", method, path,
                           withoutQuery(resp.error().message(), url), formatElapsed(ms));
    // Requests run on any thread, so debug lines are written one at a time under linkMu.
    std::scoped_lock lock(linkMu);
    if (debugLine) {
      debugLine(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  // Only a failure to get any answer becomes ErrUnreachable. Every HTTP status comes back as a
  // response for the caller to judge.
  if (!resp) return Error(ErrUnreachable, resp.error().message());
  noteDate(resp->Header());
  return resp;
}

void Engine::noteDate(const http::Headers& h) {
  auto t = http::ParseHTTPDate(h.Get("Date"));
  if (!t) return;
  std::scoped_lock lock(linkMu);
  // A Date that does not parse leaves the last known time in place.
  serverTime = *t;
}

Time Engine::serverClock() {
  std::scoped_lock lock(linkMu);
  return serverTime;
}

Error statusErr(http::ClientResponse& resp) {
  protocol::ErrorBody body;
  if (auto text = readAtMost(resp, kDrainLimit)) {
    // A body that does not decode is reset to empty, so no partly filled fields steer the choice
    // of error below.
    if (!protocol::DecodeJSON(*text, &body)) body = {};
  }
  const int code = resp.Status();
  switch (code) {
    case 400:
      if (body.Error == "hash") return ErrContent;
      break;
    case 401:
      return ErrRevoked;
    case 403:
      return ErrPending;
    case 404:
      return platform::ErrNotExist;
    case 409:
      // A 409 is a conflict unless the body says "offset". The conflict error carries the body
      // with it.
      return body.Error == "offset" ? Error(ErrOffset) : conflictError(body);
    case 413:
      return ErrQuota;
    case 416:
      return ErrOffset;
    case 503:
      // Another request of this computer is still working on the upload
      // (a completion that outlived its answer time): ask again next turn.
      if (body.Error == "busy") return ErrRetry;
      break;
    default:
      break;
  }
  // An "offset" body gives ErrOffset whatever the status, for example a 400 whose body error is
  // not "hash".
  if (body.Error == "offset") return ErrOffset;
  if (!body.Error.empty()) return Errorf("client: http {}: {}", code, body.Error);
  return Errorf("client: http {}", code);
}

Result<std::string> Engine::postJoin(const Context& ctx) {
  protocol::JoinRequest jr{cfg.Person, cfg.Computer, token, cfg.Invite, std::string(kVersion)};
  ASSIGN_OR_RETURN(std::string body, protocol::EncodeJSON(jr));
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, jsonPost(endpoint("/api/v1/join"), std::move(body))));
  if (resp.Status() == 200) {
    protocol::JoinStatus js;
    auto text = readAtMost(resp, kJoinBodyLimit);
    if (!text) return Wrap(text.error(), "join response");
    if (auto d = protocol::DecodeJSON(*text, &js); !d) return Wrap(d.error(), "join response");
    // Only the four known states pass through; any other text is an error rather than a state the
    // loop would act on.
    if (js.Status != "pending" && js.Status != "active" && js.Status != "refused" &&
        js.Status != "revoked") {
      return Errorf("join response has unknown status {}", Quote(js.Status));
    }
    // The server's computer ID is taken from every successful join answer.
    machineID = js.MachineID;
    return js.Status;
  }
  protocol::ErrorBody eb;
  if (auto text = readAtMost(resp, kErrorBodyLimit)) {
    if (!protocol::DecodeJSON(*text, &eb)) eb = {};
  }
  // A refused invitation code gets an error of its own; every other refusal is reported with its
  // status and body error.
  if (resp.Status() == 400 && eb.Error == "invite") return Error(ErrInvite);
  return Errorf("join rejected by server: HTTP {} ({})", resp.Status(), eb.Error);
}

Result<std::string> Engine::getJoin(const Context& ctx) {
  http::ClientRequest req;
  req.url = endpoint("/api/v1/join");
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  // 401 and 403 are states of the join rather than failures, so their bodies are not read.
  if (resp.Status() == 401) return std::string("revoked");
  if (resp.Status() == 403) return std::string("pending");
  if (resp.Status() == 200) {
    ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, kDrainLimit));
    protocol::JoinStatus js;
    RETURN_IF_ERROR(protocol::DecodeJSON(text, &js));
    machineID = js.MachineID;
    return js.Status;
  }
  (void)readAtMost(resp, kDrainLimit);
  return Errorf("client: join {}", resp.Status());
}

Result<protocol::Changes> Engine::getChangesSince(const Context& ctx, int64_t generation) {
  http::ClientRequest req;
  // since asks only for changes past the given generation.
  req.url = fmt::format("{}{}?since={}", server, "/api/v1/changes", generation);
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() != 200) return statusErr(resp);
  // The feed may be long; it is read whole but never past 256 MiB.
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, int64_t{256} << 20));
  protocol::Changes c;
  RETURN_IF_ERROR(protocol::DecodeJSON(text, &c));
  return c;
}

Result<Engine::HeldFeed> Engine::waitForChanges(const Context& ctx, int64_t generation,
                                                std::chrono::seconds wait) {
  http::ClientRequest req;
  req.url =
      fmt::format("{}{}?since={}&wait={}", server, "/api/v1/changes", generation, wait.count());
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  if (resp.Status() != 200) return statusErr(resp);
  HeldFeed out;
  // A missing header gives nullopt, which means a server that does not wait.
  out.held = headerInt(resp.Header(), "X-Kelbrin-Wait");
  ASSIGN_OR_RETURN(std::string text, http::ReadAll(resp, int64_t{256} << 20));
  RETURN_IF_ERROR(protocol::DecodeJSON(text, &out.feed));
  return out;
}

Result<void> Engine::deleteRemote(const Context& ctx, const std::string& path,
                                  const std::string& base_hash) {
  http::ClientRequest req;
  req.method = "DELETE";
  // The path goes in the query, so it is escaped: a path holding '&' or '?' stays one value.
  req.url = endpoint("/api/v1/files?path=" + http::QueryEscape(path));
  // The delete carries the hash this computer last agreed on, so the server can refuse it when its
  // copy differs.
  req.header.Set("X-Kelbrin-Base", base_hash);
  ASSIGN_OR_RETURN(auto resp, doRequest(ctx, std::move(req)));
  // A 404 counts as success, because the path is already gone on the server.
  if (resp.Status() == 204 || resp.Status() == 404) return http::Discard(resp);
  return statusErr(resp);
}

}  // namespace kelbrin::client
