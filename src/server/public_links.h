// What the public links (share, receiving and review links) have in common:
// the headers of every answer, the pages' templates with the room's name
// and theme, and the PIN lock. Internal to the server library.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/env.h"
#include "server/pin_gate.h"
#include "templates/templates.h"

namespace ctemplate {
class TemplateDictionary;
}  // namespace ctemplate

namespace kelbrin::server {

// Sets the headers every answer of a public link route carries, refusals
// included: never cached, never framed, no referrer, no sniffing, not
// indexed, and a policy that allows only this origin's images and forms.
void publicHeaders(http::ResponseWriter& w);

// The public pages: parsed once at start, shown with the room's name and
// share theme.
class publicPages {
 public:
  static Result<std::unique_ptr<publicPages>> Load(platform::Env* env, std::string data_dir);

  // A dictionary with the room's name (BRAND) and theme colours (PRIMARY,
  // ACCENT) filled in.
  std::unique_ptr<ctemplate::TemplateDictionary> dictionary(std::string_view name) const;
  // Answers the expanded template with status as an HTML page; 500
  // "internal error" when the expansion fails.
  void render(http::ResponseWriter& w, int status, std::string_view name,
              const ctemplate::TemplateDictionary& dict) const;

  platform::Env& env() const { return *env_; }
  const std::string& dataDir() const { return data_dir_; }

 private:
  publicPages(platform::Env* env, std::string data_dir);
  platform::Env* env_;
  std::string data_dir_;
  templates::Set set_;
};

// A kind of public link as its PIN lock sees it.
struct linkKind {
  std::string_view cookie_prefix;  // + link id: the unlock cookie's name
  std::string_view path_prefix;    // + link id: the link's page and cookie path
  std::string_view key_prefix;     // + link id: the link's unlock key
  // Whether the unlock cookie is always Secure; otherwise only when the
  // request came over TLS or through a proxy that says it did.
  bool always_secure;
};

inline constexpr linkKind kShareLink{"kb_share_", "/share/", "", true};
inline constexpr linkKind kReceiveLink{"kb_receive_", "/receive/", "receive:", false};
inline constexpr linkKind kReviewLink{"kb_review_", "/review/", "review:", true};

// The PIN lock of all public links: the page that asks for the PIN, its
// form's target, the limit of wrong PINs and the unlocks a right one gives.
class pinLock {
 public:
  pinLock(const publicPages& pages, const Clock* clock);

  // True when the request may see the link: it has no PIN, or the browser
  // holds a live unlock of it. Otherwise answers 200 with the PIN page.
  bool admit(http::ResponseWriter& w, http::Request& r, const linkKind& kind, std::string_view id,
             std::string_view pin_hash, std::string_view title);

  // The PIN form's target for a link found open. Without a PIN: 303 to the
  // link. Then 400 "Ugyldig formular." for an unreadable form, 429 "Prøv
  // igen senere." once the window's tries are used, 401 with the PIN page
  // and "PIN-koden passer ikke." for a wrong PIN; a right one sets the
  // unlock cookie and answers 303 to the link.
  void unlock(http::ResponseWriter& w, http::Request& r, const linkKind& kind, std::string_view id,
              std::string_view pin_hash, std::string_view title);

 private:
  void pinPage(http::ResponseWriter& w, int status, const linkKind& kind, std::string_view id,
               std::string_view title, std::string_view error) const;

  const publicPages& pages_;
  pinGate gate_;  // the unlocks and tries of every link kind
};

}  // namespace kelbrin::server
