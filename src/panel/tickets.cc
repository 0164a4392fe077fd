// Device tickets: an enrolled computer proves itself with its token and gets
// a one-time ticket that its browser turns into a panel session.

#include <chrono>

#include "base/strings.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"

namespace kelbrin::panel {
namespace {

constexpr auto kTicketLife = std::chrono::seconds(45);
constexpr char kNoAccess[] = "Ingen administratoradgang.";
constexpr char kTicketExpired[] = "Admin-linket er udløbet. Åbn det igen fra klienten.";

// The rule a ticket kind checks: the administrator kind needs an active
// administrator, the website kind the website access rule.
bool ticketAllowed(const index::Machine& m, bool website, Time now) {
  return website ? index::WebsiteAllowed(m, now) : index::ActiveAdmin(m, now);
}

}  // namespace

void panel::issueTicket(http::ResponseWriter& w, http::Request& r, bool website) {
  w.Header().Set("Cache-Control", "no-store");
  const std::string auth = r.Header().Get("Authorization");
  size_t blank = auth.find(' ');
  std::string_view scheme = std::string_view(auth).substr(0, blank);
  std::string_view token =
      blank == std::string_view::npos ? std::string_view() : TrimSpace(std::string_view(auth).substr(blank + 1));
  if (!EqualFoldASCII(scheme, "Bearer") || token.empty()) {
    return http::PlainError(w, 401, kNoAccess);
  }
  auto m = deps.Store->MachineByToken(r.Ctx(), index::HashSecret(token));
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) return http::PlainError(w, 403, kNoAccess);
    return renderError(w, 500, "Adgangen kunne ikke kontrolleres.");
  }
  const Time t = now();
  if (!ticketAllowed(*m, website, t)) return http::PlainError(w, 403, kNoAccess);
  auto ticket = randomToken(*env);
  if (!ticket) return renderError(w, 500, "Adgangen kunne ikke oprettes.");
  if (!deps.Store->CreateAdminTicket(r.Ctx(), index::HashSecret(*ticket), m->ID,
                                     t.Add(kTicketLife))) {
    return renderError(w, 500, "Adgangen kunne ikke oprettes.");
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  // The ticket is 32 hex digits: nothing in it needs escaping.
  (void)w.Write("{\"ticket\":\"" + *ticket + "\"}\n");
}

void panel::consumeTicket(http::ResponseWriter& w, http::Request& r, bool website) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  const std::string ticket = r.QueryValue("ticket");
  if (ticket.size() != 32) return renderError(w, 401, kTicketExpired);
  const Time t = now();
  auto m = deps.Store->ConsumeAdminTicket(r.Ctx(), index::HashSecret(ticket), t);
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) return renderError(w, 401, kTicketExpired);
    return renderError(w, 500, "Adgangen kunne ikke kontrolleres.");
  }
  if (!ticketAllowed(*m, website, t)) return renderError(w, 401, kTicketExpired);
  if (!startForMachine(w, m->ID)) return renderError(w, 500, "Adgangen kunne ikke oprettes.");
  http::Redirect(w, r, website ? "/client/website/desktop" : "/admin", 303);
}

}  // namespace kelbrin::panel
