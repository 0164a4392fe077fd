// The dashboard's route table and the embedded page it serves.
#include "desktop/guard.h"
#include "desktop/host.h"
#include "http/router.h"
#include "identity/identity.h"
#include "uiFiles.h"

namespace kelbrin::desktop {
namespace {

// The built-in logo is checked first, so it wins over any embedded file of the same name.
// Otherwise the embedded list is searched in order, and an unknown name gives nullopt.
std::optional<std::string_view> uiFile(std::string_view name) {
  // The logo is the one the panel and the link pages show.
  if (name == "ui/logo.svg") return identity::BuiltinLogo();
  for (const auto& f : uiFiles()) {
    if (f.name == name) return f.data;
  }
  return std::nullopt;
}

// Every page path: the page finds its view from the address.
void page(http::ResponseWriter& w, http::Request& r) {
  auto html = uiFile("ui/index.html");
  // The page is embedded in the program, so a missing one gives a 500 rather than a 404.
  if (!html) return http::PlainError(w, 500, "UI unavailable");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(*html);
}

void asset(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.Path();
  // Drops the leading '/', so "/ui/app.js" looks up "ui/app.js" in the embedded names.
  if (name.starts_with('/')) name.remove_prefix(1);
  auto data = uiFile(name);
  if (!data) return http::NotFound(w);
  // For "ui/app.js" this gives ".js". With no dot, rfind's npos is capped at size, giving an empty
  // extension. Any other extension gets no Content-Type here.
  const std::string_view ext = name.substr(std::min(name.size(), name.rfind('.')));
  if (ext == ".js") {
    w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
  } else if (ext == ".css") {
    w.Header().Set("Content-Type", "text/css; charset=utf-8");
  } else if (ext == ".svg") {
    w.Header().Set("Content-Type", "image/svg+xml");
  }
  w.WriteHeader(200);
  (void)w.Write(*data);
}

}  // namespace

http::Handler routes(app& a, const std::string& address, const std::string& token) {
  // Shared so that the handler returned below keeps the router alive. The open and locked helpers
  // capture by reference only while this function runs.
  auto router = std::make_shared<http::Router>();
  auto open = [&](std::string_view pattern, http::Handler h) {
    router->Handle(pattern, std::move(h));
  };
  // Everything that reads or changes anything needs the run's token.
  auto locked = [&](std::string_view pattern,
                    void (app::*handler)(http::ResponseWriter&, http::Request&)) {
    // Captures the app by reference, so the app must outlive the returned handler.
    router->Handle(pattern, requireToken(address, token,
                                         [&a, handler](http::ResponseWriter& w, http::Request& r) {
                                           (a.*handler)(w, r);
                                         }));
  };
  open("GET /healthz", [token](http::ResponseWriter& w, http::Request& r) { health(w, r, token); });
  open("GET /unlock", [address, token](http::ResponseWriter& w, http::Request& r) {
    unlock(w, r, address, token);
  });
  open("GET /", page);
  // Only these four assets are routed: other embedded files cannot be fetched.
  for (const char* file : {"style.css", "app.js", "files.js", "logo.svg"}) {
    open(std::string("GET /ui/") + file, asset);
  }
  locked("GET /api/status", &app::status);
  locked("GET /api/diagnostics", &app::diagnostics);
  locked("GET /api/reviews", &app::reviews);
  locked("POST /api/setup", &app::setup);
  locked("POST /api/disconnect", &app::disconnect);
  locked("POST /api/invite", &app::invite);
  locked("POST /api/pick-folder", &app::pickFolder);
  locked("POST /api/update/download", &app::downloadUpdate);
  locked("GET /api/update/package", &app::updatePackage);
  locked("POST /api/update/install", &app::installUpdate);
  locked("GET /api/avatar", &app::avatar);
  // The same method serves both GET and POST, so it tells them apart itself.
  locked("POST /api/avatar", &app::avatar);
  locked("POST /api/dashboard-presence", &app::dashboardPresence);
  locked("GET /api/computers", &app::computers);
  locked("GET /api/files", &app::filesList);
  locked("GET /api/files/preview", &app::filesPreview);
  locked("GET /api/files/download", &app::filesDownload);
  // These two routes use lambdas because openServerPanel takes an extra flag: false for the admin
  // panel, true for the website.
  router->Handle("GET /admin/open",
                 requireToken(address, token, [&a](http::ResponseWriter& w, http::Request& r) {
                   a.openServerPanel(w, r, false);
                 }));
  router->Handle("GET /website/open",
                 requireToken(address, token, [&a](http::ResponseWriter& w, http::Request& r) {
                   a.openServerPanel(w, r, true);
                 }));
  // The guard sees every request before the router does, the open routes included.
  return guard(address,
               [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
}

}  // namespace kelbrin::desktop
