/*
 * Mounts the room server's HTTP interface. Mount loads the public page templates, builds one
 * shared api object from the dependencies, and lets routes register each handler as a
 * member-function call on that object. The purge, share, receive, review and backup groups are
 * added only when the store offers the matching capability. The helpers here serve those handlers:
 * send writes a protocol answer, readBody reads a bounded JSON body, within and cleanRel confine
 * and clean paths, and isID checks ids. ListenAndServe runs a handler on the configured address
 * with fixed time limits until its context ends.
 */
#include "server/server.h"

#include <array>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "base/url.h"
#include "http/errors.h"
#include "http/server.h"
#include "protocol/paths.h"
#include "server/api.h"
#include "server/backup.h"

namespace kelbrin::server {

// A function-local static is built on first use, and the language makes that thread-safe. Every
// caller shares one mutex without depending on the order in which static objects across files are
// initialised.
std::mutex& treeLock() {
  static std::mutex mu;
  return mu;
}

void send(http::ResponseWriter& w, const protocol::Answer& a) {
  // The type header is set only when the answer names one; an empty content_type leaves the header
  // out.
  if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
  if (a.nosniff) w.Header().Set("X-Content-Type-Options", "nosniff");
  // Headers must be set before the status goes out, so both Set calls come first. The result of
  // Write is dropped, because once the status is sent there is no other answer to give.
  w.WriteHeader(a.status);
  (void)w.Write(a.body);
}

// Reads at most protocol::kMaxJSONBody bytes. Reaching the limit ends the loop without an error,
// so the caller gets only the prefix and the rest of the body stays unread. An empty body gives an
// empty string.
Result<std::string> readBody(http::Request& r) {
  std::string out;
  std::array<char, 16 << 10> buf;
  while (out.size() < protocol::kMaxJSONBody) {
    // Clamps each read to what remains under the limit. For example, with 10 bytes left only 10
    // are asked for, so out never grows past the limit.
    size_t want = std::min(buf.size(), protocol::kMaxJSONBody - out.size());
    // A read error returns that error at once. A read of zero bytes is taken as the end of the
    // body.
    ASSIGN_OR_RETURN(size_t n, r.Body().Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Result<std::string> newID(platform::Env& env) { return platform::RandomHex(env, 16); }

// Accepts exactly 32 characters of 0-9 and lower-case a-f. Upper case is refused, so an id is
// matched in one spelling only.
bool isID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Splits rel on '/', keeps a stack of parts, skips empty and "." parts and pops one part for each
// "..". Tracing "a/../x": push a, pop it, push x, giving root + "/x". A ".." with nothing to pop
// fails, so "a/../../x" and ".." are refused.
Result<std::string> within(std::string_view root, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return Error(ErrEscapesDataDir);
  // Lexical normalisation of the relative part; root itself is trusted.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The <= lets the last part after the final '/' be handled. A trailing '/' yields an empty part,
  // which is skipped. After the last part, start becomes rel.size() + 1 and the loop ends.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return Error(ErrEscapesDataDir);
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (auto part : parts) out.append("/").append(part);
  return out;
}

// Passes any protocol::CleanPath error through. A path CleanPath accepts but protocol::Ignored
// names (as the tests show for Thumbs.db and .DS_Store) is refused with ErrInvalidPath.
Result<std::string> cleanRel(std::string_view text) {
  ASSIGN_OR_RETURN(std::string clean, protocol::CleanPath(text));
  if (protocol::Ignored(clean)) return Error(protocol::ErrInvalidPath);
  return clean;
}

// pins_ dereferences public_ in its initialiser, so public_ must be declared, and thus
// initialised, before pins_. The files and tmp folders are both derived from the data directory.
api::api(const Deps& deps, std::unique_ptr<publicPages> pages)
    : deps_(deps),
      env_(deps.Env != nullptr ? deps.Env : platform::Env::Default()),
      files_dir_(deps.Config.Data + "/files"),
      tmp_dir_(deps.Config.Data + "/tmp"),
      public_(std::move(pages)),
      pins_(std::make_unique<pinLock>(*public_, deps.Now)),
      publications_(std::make_unique<publications>(deps.Store, env_, deps.Config.Data)) {
  // Serving starts after the start-up sweep of uploads; the next is a day on.
  swept_ = now();
  // The pass-through is built only for an upstream that parses with both a scheme and a host, and
  // for which ReverseProxy::New succeeds. Otherwise proxy_ stays empty, and room answers 502 while
  // an upstream is configured.
  if (!deps_.Config.RoomUpstream.empty()) {
    auto url = ParseURL(deps_.Config.RoomUpstream);
    if (url && !url->Scheme.empty() && !url->Host.empty()) {
      auto proxy = http::ReverseProxy::New(deps_.Config.RoomUpstream);
      if (proxy) proxy_.emplace(std::move(*proxy));
    }
  }
}

// Uses the injected clock when there is one, so tests with a fixed clock control every time the
// server records.
Time api::now() const { return deps_.Now != nullptr ? deps_.Now->Now() : kelbrin::Now(); }

Result<void> api::append(const Context& ctx, index::Event event) {
  // An event without a time gets the current one; a time the caller set is kept.
  if (event.Time.IsZero()) event.Time = now();
  return deps_.Store->AppendEvent(ctx, event);
}

Result<std::string> api::filesPath(std::string_view rel) const { return within(files_dir_, rel); }

// Each handler lambda holds a copy of self, so the api object lives as long as any registered
// handler. The lambda calls the bound member through the pointer-to-member m.
void api::routes(http::Router& router, const std::shared_ptr<api>& self) {
  using Method = void (api::*)(http::ResponseWriter&, http::Request&);
  auto add = [&](std::string_view pattern, Method m) {
    router.Handle(pattern,
                  [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); });
  };
  index::Store* store = deps_.Store;
  add("GET /healthz", &api::health);
  add("POST /api/v1/join", &api::join);
  add("GET /api/v1/join", &api::joinState);
  // Each optional group is registered only when the store implements the matching capability
  // interface, found through As.
  if (store->As<index::PurgeStore>() != nullptr) {
    add("GET /api/v1/purge", &api::purgeFetch);
    add("POST /api/v1/purge/{id}/start", &api::purgeStart);
    add("POST /api/v1/purge/{id}/complete", &api::purgeComplete);
  }
  add("POST /api/v1/leave", &api::leave);
  add("GET /api/v1/changes", &api::changes);
  add("GET /api/v1/files", &api::download);
  add("DELETE /api/v1/files", &api::remove);
  add("POST /api/v1/uploads", &api::openUpload);
  add("PUT /api/v1/uploads/{id}", &api::chunk);
  add("POST /api/v1/uploads/{id}/complete", &api::completeUpload);
  add("PUT /api/v1/whole", &api::uploadWhole);
  if (store->As<index::ShareStore>() != nullptr) {
    add("GET /share/logo.svg", &api::logo);
    add("GET /share/{id}", &api::sharePage);
    add("GET /share/{id}/folder/{path...}", &api::sharePage);
    add("GET /share/{id}/file/{path...}", &api::shareFile);
    add("GET /share/{id}/archive", &api::shareArchive);
    add("POST /share/{id}/unlock", &api::shareUnlock);
    // Versions published by an earlier run are never served again.
    publications_->Sweep();
  }
  if (store->As<index::InboundStore>() != nullptr) {
    add("GET /receive/{id}", &api::receivePage);
    add("POST /receive/{id}", &api::receiveFiles);
    add("POST /receive/{id}/unlock", &api::receiveUnlock);
  }
  if (store->As<index::ReviewStore>() != nullptr) {
    add("GET /review/{id}", &api::reviewPage);
    add("POST /review/{id}/unlock", &api::reviewUnlock);
    add("POST /review/{id}/respond", &api::reviewRespond);
    add("GET /review/{id}/file", &api::reviewFile);
    add("GET /api/v1/reviews", &api::reviewSummaries);
  }
  if (store->As<index::BackupStore>() != nullptr) {
    add(std::string("POST ") + kBackupRoute, &api::backup);
  }
  // The pattern names no method, and room forwards whatever request reaches it.
  add("/room/", &api::room);
}

// A null router or store is refused before anything is loaded. A template error ends Mount before
// any route is registered.
Result<void> Mount(http::Router* router, const Deps& deps) {
  if (router == nullptr || deps.Store == nullptr) return Error::New("server: nothing to mount");
  platform::Env* env = deps.Env != nullptr ? deps.Env : platform::Env::Default();
  ASSIGN_OR_RETURN(auto pages, publicPages::Load(env, deps.Config.Data));
  auto a = std::make_shared<api>(deps, std::move(pages));
  a->routes(*router, a);
  return Ok();
}

void api::health(http::ResponseWriter& w, http::Request& r) {
  // A store that cannot report its generation, for example once it is closed, makes the check
  // answer 500.
  if (!deps_.Store->Generation(r.Ctx())) return send(w, protocol::InternalError());
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok\n");
}

void api::room(http::ResponseWriter& w, http::Request& r) {
  // With no upstream configured the answer is 404; with one configured that could not become a
  // proxy it is 502.
  if (deps_.Config.RoomUpstream.empty()) return send(w, protocol::NotFoundError());
  if (!proxy_) return send(w, protocol::BadGatewayError());
  proxy_->ServeHTTP(w, r);
}

Result<void> ListenAndServe(const Context& ctx, const http::Handler& handler,
                            const config::Server& cfg) {
  // The handler is checked before the configuration, so a missing handler is reported even when
  // the configuration is also bad.
  if (!handler) return Error::New("server: missing listener arguments");
  RETURN_IF_ERROR(cfg.Validate());
  http::ServerOptions options;
  options.read_header_timeout = kReadHeaderTimeout;
  options.idle_timeout = kIdleTimeout;
  options.stall_timeout = kStallTimeout;
  ASSIGN_OR_RETURN(auto server, http::Server::Listen(cfg.Listen, handler, options));
  // Blocks until ctx ends, then allows kShutdownGrace for requests still in progress.
  return http::ServeUntilDone(ctx, *server, kShutdownGrace);
}

}  // namespace kelbrin::server
