// Receiving links in the panel: the list with the form that makes one for
// a synchronised folder, a link's page with its address and receipts, and
// closing it.
#include <algorithm>

#include "base/strings.h"
#include "bcrypt/bcrypt.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "protocol/paths.h"

namespace kelbrin::panel {
namespace {

// The limit counts characters with CharCount, not bytes: 100 copies of å are 200 UTF-8 bytes and
// still pass.
constexpr size_t kMaxTitle = 100;

const char* statusOf(const index::InboundLink& link) { return link.Closed ? "Lukket" : "Aktivt"; }

// A link with no upload yet shows a fixed placeholder instead of a time.
std::string lastUpload(const index::InboundLink& link) {
  return link.LastUpload ? formatLocal(*link.LastUpload) : "Aldrig";
}

}  // namespace

// Serves both a plain GET, which passes an empty error, title and target, and a refused submit,
// which passes its status, message and the sent title and target so the form comes back filled.
// The PIN is never passed back. A failed read of the links or the folders replaces the whole page
// with a 500 error.
void panel::receivingPage(http::ResponseWriter& w, int status, const access& a,
                          std::string_view error, std::string_view title, std::string_view target,
                          const Context& ctx) {
  auto links = deps.Store->As<index::InboundStore>()->ListInbound(ctx);
  if (!links) return renderError(w, 500, "Modtagelinks kunne ikke hentes.");
  auto folders = offeredFolders(ctx);
  if (!folders) return renderError(w, 500, "Mapperne kunne ikke hentes.");
  ctemplate::TemplateDictionary dict("receiving");
  frame(dict, {.title = "Modtag filer", .nav = "/admin/receiving"});
  dict.SetValue("CSRF", a.csrf);
  if (!error.empty()) dict.SetValueAndShowSection("ERROR", std::string(error), "ERROR");
  // With no offered folders the form gives way to NO_FOLDERS. Otherwise the option equal to target
  // is marked selected, comparing against the target as sent, not its cleaned form.
  if (folders->empty()) {
    dict.ShowSection("NO_FOLDERS");
  } else {
    auto* form = dict.AddSectionDictionary("FOLDERS");
    form->SetValue("TITLE", std::string(title));
    for (const auto& f : *folders) {
      auto* option = form->AddSectionDictionary("FOLDER");
      option->SetValue("PATH", f);
      if (f == target) option->ShowSection("SELECTED");
    }
  }
  if (links->empty()) dict.ShowSection("NO_LINKS");
  for (const auto& link : *links) {
    auto* row = dict.AddSectionDictionary("LINK");
    row->SetValue("URL", "/admin/receiving/" + link.ID);
    row->SetValue("TITLE", link.Title);
    row->SetValue("TARGET", link.TargetPath);
    row->SetValue("STATUS", statusOf(link));
    row->SetValue("CREATED", formatLocal(link.Created));
    row->SetValue("LAST_UPLOAD", lastUpload(link));
    row->SetIntValue("UPLOADS", link.Uploads);
  }
  render(w, status, "receiving.html", dict);
}

void panel::receiving(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  receivingPage(w, 200, *a, "", "", "", r.Ctx());
}

void panel::createReceiving(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  // The title is trimmed before any check, so a title of only spaces counts as empty. The target
  // is kept raw for rendering again and is cleaned separately below.
  const std::string title(TrimSpace(r.PostFormValue("title")));
  const std::string target = r.PostFormValue("target");
  auto again = [&](int status, std::string_view error) {
    receivingPage(w, status, *a, error, title, target, r.Ctx());
  };
  // The checks run in this order, and the first failure decides the message. The path must clean
  // and be publishable. Then the cleaned path must be one of the folders offered right now. Then
  // come the title and the PIN.
  auto clean = protocol::CleanPath(target);
  if (!clean || !protocol::PublishablePath(*clean)) return again(400, "Vælg en gyldig mappe.");
  auto folders = offeredFolders(r.Ctx());
  if (!folders) return renderError(w, 500, "Mapperne kunne ikke hentes.");
  if (std::find(folders->begin(), folders->end(), *clean) == folders->end()) {
    return again(400, "Mappen findes ikke i den synkroniserede filoversigt.");
  }
  if (title.empty() || CharCount(title) > kMaxTitle) {
    return again(400, "Skriv en titel på højst 100 tegn.");
  }
  const std::string pin = r.PostFormValue("pin");
  std::string pin_hash;
  // An empty PIN means the link has none, and PINHash stays empty. A non-empty PIN must be exactly
  // four digits, and only its bcrypt hash is stored.
  if (!pin.empty()) {
    if (!fourDigits(pin)) return again(400, "PIN skal bestå af præcis fire cifre.");
    auto hashed = bcrypt::Hash(*env, pin, kPINCost);
    if (!hashed) return again(500, "PIN kunne ikke gemmes.");
    pin_hash = *hashed;
  }
  auto id = randomToken(*env);
  if (!id) return again(500, "Linket kunne ikke oprettes.");
  auto created = deps.Store->As<index::InboundStore>()->CreateInbound(
      r.Ctx(),
      index::InboundLink{
          .ID = *id, .TargetPath = *clean, .Title = title, .PINHash = pin_hash, .Created = now()});
  if (!created) return again(500, "Linket kunne ikke gemmes.");
  // The plain PIN goes to putPIN only after the link is stored, so the detail page can show it
  // through takePIN.
  if (!pin.empty()) putPIN(r, *id, pin);
  http::Redirect(w, r, "/admin/receiving/" + *id, 303);
}

void panel::receivingDetail(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  auto* store = deps.Store->As<index::InboundStore>();
  auto link = store->GetInbound(r.Ctx(), id);
  if (!link) {
    if (Is(link.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Linket kunne ikke hentes.");
  }
  auto receipts = store->ListInboundReceipts(r.Ctx(), id);
  if (!receipts) return renderError(w, 500, "Modtagelser kunne ikke hentes.");
  const std::string url = serverURL(r) + "/receive/" + id;
  // takePIN yields the PIN put at creation; the tests show that a second view of the page no
  // longer has it.
  const std::string pin = takePIN(r, id);
  ctemplate::TemplateDictionary dict("receiving-detail");
  frame(dict, {.title = link->Title, .nav = "/admin/receiving"});
  dict.SetValue("CSRF", a->csrf);
  dict.SetValue("ID", id);
  dict.SetValue("TITLE", link->Title);
  dict.SetValue("TARGET", link->TargetPath);
  dict.SetValue("URL", url);
  dict.SetValue("STATUS", statusOf(*link));
  dict.SetValue("CREATED", formatLocal(link->Created));
  dict.SetValue("LAST_UPLOAD", lastUpload(*link));
  dict.SetIntValue("UPLOADS", link->Uploads);
  if (!pin.empty()) dict.SetValueAndShowSection("ONE_TIME_PIN", pin, "ONE_TIME_PIN");
  // Only an open link gets the ACTIVE section and the ROOM name, so a closed link's page has no
  // close button.
  if (!link->Closed) {
    dict.ShowSection("ACTIVE");
    dict.SetValue("ROOM", identity::Name(*env, deps.Config.Data));
  }
  if (receipts->empty()) dict.ShowSection("NO_RECEIPTS");
  for (const auto& receipt : *receipts) {
    auto* row = dict.AddSectionDictionary("RECEIPT");
    row->SetValue("NAME", receipt.OriginalName);
    // A receipt with no stored path was not saved, and it is shown with a fixed text instead of a
    // path.
    row->SetValue("STORED", receipt.StoredPath.empty() ? "Ikke gemt" : receipt.StoredPath);
    row->SetIntValue("SIZE", receipt.Size);
    row->SetValue("CREATED", formatLocal(receipt.Created));
    row->SetValue("RESULT", receipt.Result);
  }
  render(w, 200, "receiving-detail.html", dict);
}

void panel::closeReceiving(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  // Ok() only gives the variable a value so that the store call can assign it inside the locked
  // block. The lock ends with that block, before any error page or redirect is written.
  Result<void> closed = Ok();
  {
    // No file of this link is being installed while it closes.
    std::scoped_lock lock(server::treeLock());
    closed = deps.Store->As<index::InboundStore>()->CloseInbound(r.Ctx(), id, now());
  }
  if (!closed) {
    if (Is(closed.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Linket kunne ikke lukkes.");
  }
  http::Redirect(w, r, "/admin/receiving/" + id, 303);
}

}  // namespace kelbrin::panel
