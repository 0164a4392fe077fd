/*
 * Serves the PIN step that the public link kinds share. publicPages expands the embedded templates
 * with the room's name and theme. pinLock builds keys, cookie names and paths from a linkKind plus
 * a link id, and leaves counting and unlocks to a pinGate. A route calls admit before showing a
 * link; the PIN page's form posts to unlock. A right answer there records an unlock id, sets it as
 * a cookie and redirects back, so the next admit finds it.
 */
#include "server/public_links.h"

#include <ctemplate/template.h>

#include "http/cookie.h"
#include "identity/identity.h"
#include "identity/share_theme.h"
#include "protocol/answers.h"
#include "server/api.h"
#include "serverTemplates.h"

namespace kelbrin::server {
namespace {

// A PIN form holds one short field.
constexpr int64_t kPINFormLimit = 4096;

}  // namespace

void publicHeaders(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Set("Cache-Control", "private, no-store");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Robots-Tag", "noindex, nofollow");
  h.Set("Content-Security-Policy",
        "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; "
        "base-uri 'none'");
}

publicPages::publicPages(platform::Env* env, std::string data_dir)
    : env_(env), data_dir_(std::move(data_dir)) {}

Result<std::unique_ptr<publicPages>> publicPages::Load(platform::Env* env, std::string data_dir) {
  std::unique_ptr<publicPages> p(new publicPages(env, std::move(data_dir)));
  for (const auto& f : serverTemplates()) {
    // The first template that fails to parse ends the load with its error wrapped as server.
    // Freeze runs only after every template was added.
    if (auto added = p->set_.Add(f.name, f.data); !added) return added.error().Wrap("server");
  }
  p->set_.Freeze();
  return p;
}

std::unique_ptr<ctemplate::TemplateDictionary> publicPages::dictionary(
    std::string_view name) const {
  auto dict = std::make_unique<ctemplate::TemplateDictionary>(std::string(name));
  // The name and theme are looked up on each call rather than kept in the object.
  const std::string brand = identity::Name(*env_, data_dir_);
  const identity::ShareTheme theme = identity::ShareThemeFor(*env_, data_dir_);
  dict->SetValue("BRAND", brand);
  dict->SetValue("PRIMARY", theme.Primary);
  dict->SetValue("ACCENT", theme.Accent);
  return dict;
}

void publicPages::render(http::ResponseWriter& w, int status, std::string_view name,
                         const ctemplate::TemplateDictionary& dict) const {
  std::string out;
  // On failure the error answer replaces the page, and the HTML content type is not set.
  if (!set_.Expand(name, dict, &out)) return send(w, protocol::InternalError());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(out);
}

pinLock::pinLock(const publicPages& pages, const Clock* clock) : pages_(pages), gate_(clock) {}

bool pinLock::admit(http::ResponseWriter& w, http::Request& r, const linkKind& kind,
                    std::string_view id, std::string_view pin_hash, std::string_view title) {
  if (pin_hash.empty()) return true;
  // Example: kReceiveLink with id abc gives key receive:abc and cookie kb_receive_abc. A share
  // link's empty prefix makes its key the bare id, so the same id under different kinds keeps
  // separate tries and unlocks.
  const std::string key = std::string(kind.key_prefix) + std::string(id);
  auto cookie = r.Cookie(std::string(kind.cookie_prefix) + std::string(id));
  if (cookie && gate_.Unlocked(key, *cookie)) return true;
  // No error text is passed, so the ERROR section stays hidden.
  pinPage(w, 200, kind, id, title, "");
  return false;
}

void pinLock::unlock(http::ResponseWriter& w, http::Request& r, const linkKind& kind,
                     std::string_view id, std::string_view pin_hash, std::string_view title) {
  const std::string page = std::string(kind.path_prefix) + std::string(id);
  // A 303 makes the browser follow with GET, so a reload does not post the form again.
  if (pin_hash.empty()) return http::Redirect(w, r, page, 303);
  if (!r.ParseForm(kPINFormLimit)) return http::PlainError(w, 400, "Ugyldig formular.");
  const std::string key = std::string(kind.key_prefix) + std::string(id);
  switch (gate_.Try(key, pin_hash, r.PostFormValue("pin"))) {
    case pinGate::verdict::kTooMany:
      return http::PlainError(w, 429, "Prøv igen senere.");
    case pinGate::verdict::kWrong:
      return pinPage(w, 401, kind, id, title, "PIN-koden passer ikke.");
    case pinGate::verdict::kRight:
      break;
  }
  // The unlock is recorded before the cookie is set, so the id the browser gets is already live.
  auto unlock_id = newID(pages_.env());
  if (!unlock_id) return send(w, protocol::InternalError());
  gate_.AddUnlock(key, *unlock_id);
  const bool secure =
      kind.always_secure || r.TLS() || r.Header().Get("X-Forwarded-Proto") == "https";
  // The cookie's path is the link's page, so the browser sends it only for that link. Its value is
  // the id that admit checks.
  http::SetCookie(w, http::Cookie{.name = std::string(kind.cookie_prefix) + std::string(id),
                                  .value = *unlock_id,
                                  .path = page,
                                  .secure = secure,
                                  .http_only = true,
                                  .same_site = http::SameSite::kLax});
  http::Redirect(w, r, page, 303);
}

void pinLock::pinPage(http::ResponseWriter& w, int status, const linkKind& kind,
                      std::string_view id, std::string_view title, std::string_view error) const {
  auto dict = pages_.dictionary("pin");
  dict->SetValue("TITLE", std::string(title));
  // Example: a review link abc posts to /review/abc/unlock.
  dict->SetValue("ACTION", std::string(kind.path_prefix) + std::string(id) + "/unlock");
  if (!error.empty()) dict->SetValueAndShowSection("TEXT", std::string(error), "ERROR");
  pages_.render(w, status, "pin.html", *dict);
}

}  // namespace kelbrin::server
