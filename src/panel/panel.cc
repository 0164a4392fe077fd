/*
 * Wires the administration panel to the router and provides what its handlers share: template
 * rendering, sessions, the CSRF check and a serialised password check. Mount loads the templates
 * and builds one panel, which every route lambda holds through a shared_ptr. A request normally
 * passes requireSession or requireWebsiteSession, then csrfOK for forms, then render or
 * renderError, which set the page's security headers. Sessions are keyed by the cookie token set
 * in startForMachine, and a session tied to a computer is re-checked against the store on every
 * request.
 */
#include "panel/panel.h"

#include <iostream>

#include "base/strings.h"
#include "base/version.h"
#include "bcrypt/bcrypt.h"
#include "http/cookie.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "templateFiles.h"
#include "update/settings.h"

namespace kelbrin::panel {
// With no router or no store nothing is mounted and Ok is still returned; a template that fails to
// parse does stop the caller.
Result<void> Mount(http::Router* router, const server::Deps& deps) {
  if (router == nullptr || deps.Store == nullptr) return Ok();
  ASSIGN_OR_RETURN(auto tmpl, pages::Load());
  auto p = std::make_shared<panel>(deps, std::move(tmpl));
  p->routes(*router, p);
  return Ok();
}

// Reads the password in plain text and keeps only its bcrypt hash; "" on any failure, which makes
// every password login fail.
std::string passwordHash(platform::Env& env, const std::string& file) {
  auto text = env.ReadFile(file);
  if (!text) {
    std::cerr << "kelbrin: admin password file " << file
              << " cannot be read; password login is off\n";
    return "";
  }
  std::string_view password = *text;
  // Only trailing spaces, tabs, CR and LF are cut, so a file ending in a newline works; leading
  // whitespace stays part of the password.
  while (!password.empty() && (password.back() == ' ' || password.back() == '\t' ||
                               password.back() == '\r' || password.back() == '\n')) {
    password.remove_suffix(1);
  }
  auto hash = bcrypt::Hash(env, password);
  if (!hash) {
    std::cerr << "kelbrin: admin password in " << file
              << " cannot be used (longer than 72 bytes or holding NUL); password login is off\n";
    return "";
  }
  return *hash;
}

panel::panel(const server::Deps& d, std::unique_ptr<pages> t)
    : deps(d), env(d.Env != nullptr ? d.Env : platform::Env::Default()), tmpl(std::move(t)) {
  passHash = passwordHash(*env, deps.Config.AdminPasswordFile);
  startWebsite();
}

void panel::routes(http::Router& router, const std::shared_ptr<panel>& self) {
  using Method = void (panel::*)(http::ResponseWriter&, http::Request&);
  // Each handler captures the shared_ptr by value, so the panel lives as long as the router holds
  // any of these handlers.
  auto add = [&](std::string_view pattern, Method m) {
    router.Handle(pattern,
                  [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); });
  };
  // For handlers taking a bool, the flag is fixed per pattern at registration.
  auto addFlag = [&](std::string_view pattern,
                     void (panel::*m)(http::ResponseWriter&, http::Request&, bool), bool flag) {
    router.Handle(pattern, [self, m, flag](http::ResponseWriter& w, http::Request& r) {
      ((*self).*m)(w, r, flag);
    });
  };
  add("GET /admin/login", &panel::loginGet);
  add("GET /admin/logo.svg", &panel::logo);
  add("GET /admin/settings", &panel::settings);
  add("POST /admin/settings", &panel::saveSettings);
  add("POST /admin/settings/reset-logo", &panel::resetLogo);
  add("POST /admin/settings/sharing", &panel::saveShareTheme);
  add("POST /admin/settings/sharing/reset", &panel::resetShareTheme);
  add("POST /admin/settings/sharing/css", &panel::saveShareCSS);
  add("POST /admin/settings/sharing/css/reset", &panel::resetShareCSS);
  add("POST /admin/settings/services", &panel::saveService);
  add("POST /admin/settings/services/delete", &panel::deleteService);
  add("GET /admin/share-theme.js", &panel::shareThemeScript);
  add("GET /admin/crop.js", &panel::cropScript);
  add("POST /admin/login", &panel::loginPost);
  add("GET /admin", &panel::home);
  add("GET /admin/{$}", &panel::home);
  add("GET /admin/computers", &panel::home);
  // Groups whose store interface is missing register no routes at all.
  if (deps.Store->As<index::PurgeStore>() != nullptr) {
    add("GET /admin/computers/{id}/purge", &panel::purgeConfirm);
    add("POST /admin/computers/{id}/purge", &panel::purgeSubmit);
  }
  add("GET /admin/activity", &panel::home);
  add("GET /admin/machines/{id}/avatar", &panel::avatarPicture);
  add("GET /admin/computers/{id}/avatar/edit", &panel::avatarEdit);
  add("POST /admin/computers/{id}/avatar/edit", &panel::avatarSave);
  if (deps.Store->As<index::ShareStore>() != nullptr) {
    add("GET /admin/shares", &panel::shares);
    add("GET /admin/shares/preview", &panel::sharePreview);
    add("POST /admin/shares", &panel::createShare);
    add("GET /admin/shares/{id}", &panel::shareDetail);
    add("POST /admin/shares/{id}/close", &panel::closeShare);
    add("GET /admin/share-mail.js", &panel::shareMailScript);
  }
  if (deps.Store->As<index::InboundStore>() != nullptr) {
    add("GET /admin/receiving", &panel::receiving);
    add("POST /admin/receiving", &panel::createReceiving);
    add("GET /admin/receiving/{id}", &panel::receivingDetail);
    add("POST /admin/receiving/{id}/close", &panel::closeReceiving);
  }
  if (deps.Store->As<index::ReviewStore>() != nullptr) {
    add("GET /admin/reviews", &panel::reviews);
    add("POST /admin/reviews", &panel::createReview);
    add("GET /admin/reviews/{id}", &panel::reviewDetail);
    add("POST /admin/reviews/{id}/close", &panel::closeReview);
  }
  // Each flagged pair passes false for the admin variant and true for the website variant.
  addFlag("POST /api/v1/admin-ticket", &panel::issueTicket, false);
  addFlag("POST /api/v1/website-ticket", &panel::issueTicket, true);
  addFlag("GET /admin/device", &panel::consumeTicket, false);
  addFlag("GET /website/device", &panel::consumeTicket, true);
  for (const char* pattern :
       {"/admin/website", "/admin/website/", "GET /client", "GET /client/{$}", "/client/website",
        "/client/website/", "/editor/", "/preview/", "/assets/", "/source/"}) {
    add(pattern, &panel::website);
  }
  add("POST /internal/website/file", &panel::websiteFile);
  add("GET /internal/website/generation", &panel::websiteGeneration);
  addFlag("POST /admin/machines/{id}/approve", &panel::actRole, true);
  addFlag("POST /admin/machines/{id}/role", &panel::actRole, false);
  addFlag("POST /admin/machines/{id}/refuse", &panel::act, false);
  addFlag("POST /admin/machines/{id}/kick", &panel::act, true);
  add("POST /admin/invites", &panel::invite);
  // Paths routed here need a session first, so without one they redirect to login rather than
  // answer 404.
  add("/admin/", &panel::other);
}

// An injected clock in deps replaces the system clock for every expiry check that goes through
// now().
Time panel::now() const { return deps.Now != nullptr ? deps.Now->Now() : kelbrin::Now(); }

Result<std::string> randomToken(platform::Env& env) { return platform::RandomHex(env, 16); }

// --- Pages ---

void panel::globals(ctemplate::TemplateDictionary& dict) {
  // Template-global, so BRAND, VERSION and UPDATE_PAGE reach every included piece of the frame,
  // not only the top dictionary.
  dict.SetTemplateGlobalValue("BRAND", identity::Name(*env, deps.Config.Data));
  dict.SetTemplateGlobalValue("VERSION", std::string(kVersion));
  dict.SetTemplateGlobalValue("UPDATE_PAGE", update::kPage);
}

void panel::frame(ctemplate::TemplateDictionary& dict, const pageFrame& f) {
  globals(dict);
  pages::fillPage(dict, f);
}

void panel::boxFrame(ctemplate::TemplateDictionary& dict, std::string_view title,
                     bool brandHeading) {
  globals(dict);
  pages::fillBox(dict, title, brandHeading);
}

void panel::render(http::ResponseWriter& w, int status, std::string_view name,
                   ctemplate::TemplateDictionary& dict) {
  // Expands into a string first, so a failed expansion can still send a plain 500 before any
  // header or body went out.
  std::string page;
  if (!tmpl->expand(name, dict, &page)) {
    w.Header().Set("Cache-Control", "no-store");
    return http::PlainError(w, 500, "internal error");
  }
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", tmpl->csp());
  w.WriteHeader(status);
  (void)w.Write(page);
}

void panel::renderError(http::ResponseWriter& w, int status, std::string_view message) {
  ctemplate::TemplateDictionary dict("error");
  boxFrame(dict, "Fejl", true);
  dict.SetValue("MESSAGE", std::string(message));
  render(w, status, "error.html", dict);
}

// Looks the name up among the embedded files by exact match; unknown names get 404.
void panel::script(http::ResponseWriter& w, std::string_view name) {
  for (const auto& f : templateFiles()) {
    if (f.name != name) continue;
    w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(f.data);
    return;
  }
  http::NotFound(w);
}

// --- Sessions ---

std::optional<session> panel::lookup(const http::Request& r) const {
  // A missing or empty cookie never reaches the session table.
  auto token = r.Cookie(kSessionCookie);
  if (!token || token->empty()) return std::nullopt;
  return sessions_.get(*token);
}

void panel::remove(const http::Request& r) {
  if (auto token = r.Cookie(kSessionCookie)) sessions_.remove(*token);
}

// Without a cookie nothing is stored here, and takePIN returns "".
void panel::putPIN(const http::Request& r, std::string_view link, std::string_view pin) {
  if (auto token = r.Cookie(kSessionCookie)) sessions_.putPIN(*token, link, pin);
}

std::string panel::takePIN(const http::Request& r, std::string_view link) {
  auto token = r.Cookie(kSessionCookie);
  return token ? sessions_.takePIN(*token, link) : "";
}

// Issues two separate random tokens: one names the session in the cookie, the other is its CSRF
// secret. An empty machine_id marks a password login.
Result<access> panel::startForMachine(http::ResponseWriter& w, std::string_view machine_id) {
  ASSIGN_OR_RETURN(std::string token, randomToken(*env));
  ASSIGN_OR_RETURN(std::string csrf, randomToken(*env));
  sessions_.put(token, session{.csrf = csrf, .machineID = std::string(machine_id)});
  http::SetCookie(w, http::Cookie{.name = kSessionCookie,
                                  .value = token,
                                  .path = "/",
                                  .secure = true,
                                  .http_only = true,
                                  .same_site = http::SameSite::kLax});
  return access{.csrf = std::move(csrf), .machineID = std::string(machine_id)};
}

// Password sessions pass without a store read. A computer session is re-checked every time: a
// store error other than not found gives 500 and keeps the session, while a missing computer or
// one no longer an active admin loses its session and goes to login. Every returned access has
// role "admin".
std::optional<access> panel::requireSession(http::ResponseWriter& w, http::Request& r) {
  auto s = lookup(r);
  if (!s) {
    http::Redirect(w, r, "/admin/login", 303);
    return std::nullopt;
  }
  if (!s->machineID.empty()) {
    auto m = deps.Store->MachineByID(r.Ctx(), s->machineID);
    if (!m && !Is(m.error(), index::ErrNotFound)) {
      renderError(w, 500, "Adgangen kunne ikke kontrolleres.");
      return std::nullopt;
    }
    if (!m || !index::ActiveAdmin(*m, now())) {
      remove(r);
      http::Redirect(w, r, "/admin/login", 303);
      return std::nullopt;
    }
  }
  return access{.csrf = s->csrf, .machineID = s->machineID, .role = "admin"};
}

// Like requireSession but with the website rule: password sessions are admin, a computer session
// needs WebsiteAllowed or gets a plain 403 and loses its session, and its role is "admin" only
// while it is also an active admin, else "client".
std::optional<access> panel::requireWebsiteSession(http::ResponseWriter& w, http::Request& r) {
  auto s = lookup(r);
  if (!s) {
    http::Redirect(w, r, "/admin/login", 303);
    return std::nullopt;
  }
  access a{.csrf = s->csrf, .machineID = s->machineID, .role = "admin"};
  if (s->machineID.empty()) return a;
  auto m = deps.Store->MachineByID(r.Ctx(), s->machineID);
  if (!m && !Is(m.error(), index::ErrNotFound)) {
    renderError(w, 500, "Adgangen kunne ikke kontrolleres.");
    return std::nullopt;
  }
  const Time t = now();
  if (!m || !index::WebsiteAllowed(*m, t)) {
    remove(r);
    http::PlainError(w, 403, "Website-adgangen er trukket tilbage.");
    return std::nullopt;
  }
  a.role = index::ActiveAdmin(*m, t) ? "admin" : "client";
  return a;
}

bool panel::csrfOK(http::Request& r, const access& a) {
  if (!r.ParseForm()) return false;
  const std::string posted = r.PostFormValue("csrf");
  if (posted.size() != a.csrf.size()) return false;
  unsigned char diff = 0;
  // Compares every byte without an early exit, so the time taken does not depend on where the
  // first mismatch lies.
  for (size_t i = 0; i < posted.size(); ++i) {
    diff |= static_cast<unsigned char>(posted[i] ^ a.csrf[i]);
  }
  return diff == 0;
}

bool panel::passwordOK(const Context& ctx, std::string_view posted) {
  // With no usable hash every login fails at once, without waiting for the lock.
  if (passHash.empty()) return false;
  {
    std::unique_lock lock(login_mu_);
    // One bcrypt check at a time: a caller waits until none is running, and gives up with false if
    // its context ends first.
    if (!ctx.Wait(login_cv_, lock, [&] { return !login_busy_; })) return false;
    login_busy_ = true;
  }
  const bool ok = bcrypt::Matches(passHash, posted);
  {
    std::scoped_lock lock(login_mu_);
    login_busy_ = false;
  }
  // Wakes one waiting caller to run its check.
  login_cv_.notify_one();
  return ok;
}

// --- Login and the routes without a session ---

void panel::loginGet(http::ResponseWriter& w, http::Request& r) {
  ctemplate::TemplateDictionary dict("login");
  boxFrame(dict, "Log ind", false);
  render(w, 200, "login.html", dict);
}

void panel::loginPost(http::ResponseWriter& w, http::Request& r) {
  // A form that fails to parse is treated like a wrong password.
  if (r.ParseForm() && passwordOK(r.Ctx(), r.PostFormValue("password"))) {
    // The empty machine id makes this a password session, which requireSession accepts without a
    // store check.
    if (!startForMachine(w, "")) return renderError(w, 500, "Login kunne ikke startes.");
    return http::Redirect(w, r, "/admin", 303);
  }
  ctemplate::TemplateDictionary dict("login");
  boxFrame(dict, "Log ind", false);
  dict.SetValue("ERROR", "Adgangskoden passer ikke.");
  dict.ShowSection("ERROR");
  render(w, 401, "login.html", dict);
}

void panel::logo(http::ResponseWriter& w, http::Request& r) {
  server::ServeLogo(w, *env, deps.Config.Data);
}

void panel::other(http::ResponseWriter& w, http::Request& r) {
  // requireSession has already written the redirect or error when it returns none.
  if (!requireSession(w, r)) return;
  http::NotFound(w);
}

}  // namespace kelbrin::panel
