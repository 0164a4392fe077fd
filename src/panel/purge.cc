// Cleanup orders from the panel: a confirmation page that asks for the
// computer's name, and the form that stops its access and orders its client
// to delete the local folder.
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"

namespace kelbrin::panel {
namespace {

// Sets the fields that both the confirmation page and a refused submit need, so each renders the
// same form. ACTION posts back to this machine's purge path, and CSRF carries the token that the
// submit checks.
void fillPurge(ctemplate::TemplateDictionary& dict, const access& a, const index::Machine& m) {
  dict.SetValue("CSRF", a.csrf);
  dict.SetValue("PERSON", m.Person);
  dict.SetValue("COMPUTER", m.Computer);
  dict.SetValue("ACTION", machinePath("/admin/computers/%s/purge", m.ID));
}

}  // namespace

void panel::purgeConfirm(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  auto m = deps.Store->MachineByID(r.Ctx(), r.PathValue("id"));
  if (!m) return http::NotFound(w);
  // Only active or revoked machines get the form; any other status answers 409.
  if (m->Status != "active" && m->Status != "revoked") {
    return renderError(w, 409, "Denne computer kan ikke ryddes.");
  }
  ctemplate::TemplateDictionary dict("purge");
  frame(dict, {.title = "Ryd computer", .nav = "/admin/computers"});
  fillPurge(dict, *a, *m);
  render(w, 200, "purge.html", dict);
}

void panel::purgeSubmit(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  auto m = deps.Store->MachineByID(r.Ctx(), r.PathValue("id"));
  if (!m) return http::NotFound(w);
  // The typed name must equal the stored name byte for byte, with no trimming or case folding. A
  // mismatch renders the form again with 400 and the error section, and no order is made.
  if (r.PostFormValue("computer") != m->Computer) {
    ctemplate::TemplateDictionary dict("purge");
    frame(dict, {.title = "Ryd computer", .nav = "/admin/computers"});
    fillPurge(dict, *a, *m);
    dict.SetValue("ERROR", "Skriv computerens navn præcis som vist.");
    dict.ShowSection("ERROR");
    return render(w, 400, "purge.html", dict);
  }
  auto order = deps.Store->As<index::PurgeStore>()->RequestPurge(r.Ctx(), m->ID, now());
  if (!order) {
    // The store reports an order that already exists as ErrConflict, which is answered with 409.
    if (Is(order.error(), index::ErrConflict)) {
      return renderError(w, 409, "Der findes allerede en rydningsordre. Indlæs oversigten igen.");
    }
    return renderError(w, 500, "Rydningsordren kunne ikke oprettes.");
  }
  // The 303 makes the browser's next request a GET of the list.
  http::Redirect(w, r, "/admin/computers", 303);
}

}  // namespace kelbrin::panel
