// Review links in the panel: choosing a document, creating the link
// against the document's revision at that moment, and the link's page with
// its address, status, answers and closing.
#include <algorithm>

#include "base/strings.h"
#include "bcrypt/bcrypt.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "protocol/paths.h"
#include "server/review_status.h"

namespace kelbrin::panel {
namespace {

// Both limits count characters with CharCount; the description may be empty.
constexpr size_t kTitleChars = 100;
constexpr size_t kDescriptionChars = 500;

// Both messages are shown inside the refilled form.
constexpr char kNoFile[] = "Filen findes ikke i den synkroniserede mappe.";
constexpr char kChanged[] = "Filen ændrede sig under oprettelsen. Indlæs siden igen.";

// An answer concerns the current edition only when both the hash and the generation match. The
// same content committed again at a new generation therefore counts as another edition.
bool sameRevision(const index::ReviewResponse& a, const protocol::FileEntry& current) {
  return a.RevisionSHA == current.SHA256 && a.RevisionGeneration == current.Generation;
}

}  // namespace

// Reads all entries from ListSince at 0 and keeps the live, non-bundle, publishable ones. They are
// sorted by path so the form lists documents alphabetically. The paths are moved out of entries,
// which is not used afterwards.
Result<std::vector<std::string>> panel::reviewFiles(const Context& ctx) {
  ASSIGN_OR_RETURN(auto entries, deps.Store->ListSince(ctx, 0));
  std::vector<std::string> out;
  for (auto& e : entries) {
    if (!e.Deleted && !e.Bundle && protocol::PublishablePath(e.Path)) {
      out.push_back(std::move(e.Path));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void panel::reviewsPage(http::ResponseWriter& w, int status, const access& a, const Context& ctx,
                        std::string_view error, std::string_view file, std::string_view title,
                        std::string_view description) {
  // Any failed read, including the status of a single row, replaces the whole page with a 500
  // error.
  auto files = reviewFiles(ctx);
  if (!files) return renderError(w, 500, "Filerne kunne ikke hentes.");
  auto* store = deps.Store->As<index::ReviewStore>();
  auto reviews = store->ListReviews(ctx);
  if (!reviews) return renderError(w, 500, "Godkendelserne kunne ikke hentes.");

  ctemplate::TemplateDictionary dict("reviews");
  frame(dict, {.title = "Godkendelser", .nav = "/admin/reviews"});
  dict.SetValue("CSRF", a.csrf);
  if (!error.empty()) dict.SetValueAndShowSection("ERROR", std::string(error), "ERROR");
  if (files->empty()) {
    dict.ShowSection("NO_FILES");
  } else {
    auto* form = dict.AddSectionDictionary("FILES");
    // The sent title and description refill the form after a refusal; a plain GET passes them
    // empty.
    form->SetValue("TITLE", std::string(title));
    form->SetValue("DESCRIPTION", std::string(description));
    for (const auto& f : *files) {
      auto* option = form->AddSectionDictionary("FILE");
      option->SetValue("PATH", f);
      if (f == file) option->ShowSection("SELECTED");
    }
  }
  if (reviews->empty()) dict.ShowSection("NO_REVIEWS");
  for (const auto& rv : *reviews) {
    // Each row costs one document lookup and one answer query. Its status comes from
    // server::ReviewStatus with the same inputs the detail page uses, so both show the same text.
    auto current = server::ReviewDocument(ctx, *deps.Store, rv.SourcePath);
    if (!current) return renderError(w, 500, "Dokumentstatus kunne ikke hentes.");
    auto answers = store->ListReviewResponses(ctx, rv.ID, server::kStatusAnswers);
    if (!answers) return renderError(w, 500, "Svarene kunne ikke hentes.");
    auto* row = dict.AddSectionDictionary("REVIEW");
    row->SetValue("URL", "/admin/reviews/" + rv.ID);
    row->SetValue("TITLE", rv.Title);
    row->SetValue("FILE", rv.SourcePath);
    row->SetValue("STATUS", server::ReviewStatus(rv, *current, *answers));
    row->SetValue("CREATED", formatLocal(rv.Created));
  }
  render(w, status, "reviews.html", dict);
}

void panel::reviews(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  reviewsPage(w, 200, *a, r.Ctx(), "", "", "", "");
}

void panel::createReview(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string file = r.PostFormValue("file");
  const std::string title(TrimSpace(r.PostFormValue("title")));
  const std::string description(TrimSpace(r.PostFormValue("description")));
  // A refused form is shown again as it was sent, the PIN left out.
  auto again = [&](std::string_view error) {
    reviewsPage(w, 400, *a, r.Ctx(), error, file, title, description);
  };
  // The tests show validSource refusing malformed, hidden and Indsendt paths. A path that passes
  // but has no live, non-bundle entry gets kNoFile instead. The entry read here supplies the
  // revision stored with the link.
  if (!validSource(file)) return again("Vælg en gyldig fil.");
  auto entry = deps.Store->Lookup(r.Ctx(), file);
  if (!entry || entry->Deleted || entry->Bundle) return again(kNoFile);
  // A title must have 1 to 100 characters and the description at most 500; one message covers
  // both.
  if (title.empty() || CharCount(title) > kTitleChars ||
      CharCount(description) > kDescriptionChars) {
    return again("Skriv en titel på højst 100 tegn og en beskrivelse på højst 500 tegn.");
  }
  const std::string pin = r.PostFormValue("pin");
  std::string pin_hash;
  if (!pin.empty()) {
    if (!fourDigits(pin)) return again("PIN skal bestå af præcis fire cifre.");
    auto hashed = bcrypt::Hash(*env, pin, kPINCost);
    // Failures past the form checks answer with an error page, not the form.
    if (!hashed) return renderError(w, 500, "PIN kunne ikke gemmes.");
    pin_hash = *hashed;
  }
  auto id = randomToken(*env);
  if (!id) return renderError(w, 500, "Godkendelsen kunne ikke oprettes.");
  // The store makes the link only while the document is still the revision
  // read above.
  auto created = deps.Store->As<index::ReviewStore>()->CreateReview(
      r.Ctx(), index::Review{.ID = *id,
                             .SourcePath = file,
                             .Title = title,
                             .Description = description,
                             .PINHash = pin_hash,
                             .InitialSHA = entry->SHA256,
                             .InitialGeneration = entry->Generation,
                             .Created = now()});
  if (!created) {
    // ErrConflict means the document moved to another revision after the lookup above, so the
    // admin is asked to reload.
    if (Is(created.error(), index::ErrConflict)) return again(kChanged);
    return renderError(w, 500, "Godkendelsen kunne ikke gemmes.");
  }
  // The PIN is passed as sent, empty or not; the detail page shows its section only for a
  // non-empty value.
  putPIN(r, *id, pin);
  http::Redirect(w, r, "/admin/reviews/" + *id, 303);
}

void panel::reviewDetail(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  auto* store = deps.Store->As<index::ReviewStore>();
  auto rv = store->GetReview(r.Ctx(), id);
  if (!rv) {
    if (Is(rv.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Godkendelsen kunne ikke hentes.");
  }
  // current holds the live entry, or nothing once the document is gone. The status, the revision
  // line and each answer's edition all follow from it.
  auto current = server::ReviewDocument(r.Ctx(), *deps.Store, rv->SourcePath);
  if (!current) return renderError(w, 500, "Dokumentstatus kunne ikke hentes.");
  auto answers = store->ListReviewResponses(r.Ctx(), id, server::kStatusAnswers);
  if (!answers) return renderError(w, 500, "Svarene kunne ikke hentes.");

  const std::string url = serverURL(r) + "/review/" + id;
  const std::string pin = takePIN(r, id);
  ctemplate::TemplateDictionary dict("review-detail");
  // The page title carries a fixed suffix after the link's own title.
  const std::string title = rv->Title + " - Godkendelser";
  frame(dict, {.title = title, .nav = "/admin/reviews"});
  dict.SetValue("CSRF", a->csrf);
  dict.SetValue("ID", id);
  dict.SetValue("TITLE", rv->Title);
  dict.SetValue("FILE", rv->SourcePath);
  dict.SetValue("URL", url);
  dict.SetValue("CREATED", formatLocal(rv->Created));
  dict.SetValue("STATUS", server::ReviewStatus(*rv, *current, *answers));
  // The description section appears only for a non-empty description, filling TEXT.
  if (!rv->Description.empty()) dict.SetValueAndShowSection("TEXT", rv->Description, "DESCRIPTION");
  if (!pin.empty()) dict.SetValueAndShowSection("ONE_TIME_PIN", pin, "ONE_TIME_PIN");
  if (*current) {
    dict.SetValueAndShowSection(
        "REVISION", server::RevisionShort((*current)->SHA256, (*current)->Generation), "REVISION");
  } else {
    dict.ShowSection("NO_REVISION");
  }
  // Exactly one of CLOSED and ACTIVE is shown.
  dict.ShowSection(rv->Closed ? "CLOSED" : "ACTIVE");
  if (answers->empty()) dict.ShowSection("NO_ANSWERS");
  for (const auto& answer : *answers) {
    auto* row = dict.AddSectionDictionary("ANSWER");
    row->SetValue("NAME", answer.Name);
    // Any decision other than approved is shown as a comment.
    row->SetValue("DECISION", answer.Decision == "approved" ? "Godkendt" : "Kommentar");
    row->SetValue("COMMENT", answer.Comment);
    row->SetValue("CREATED", formatLocal(answer.Created));
    row->SetValue("REVISION", server::RevisionShort(answer.RevisionSHA, answer.RevisionGeneration));
    // An answer is the current edition only while the document exists and matches the answer's
    // revision; after deletion every answer is labelled earlier.
    row->SetValue("EDITION", *current && sameRevision(answer, **current) ? "Aktuel udgave"
                                                                         : "Tidligere udgave");
    if (!answer.Comment.empty()) row->ShowSection("HAS_COMMENT");
  }
  render(w, 200, "review-detail.html", dict);
}

void panel::closeReview(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  // Unlike closing a receiving link, no tree lock is taken here.
  auto closed = deps.Store->As<index::ReviewStore>()->CloseReview(r.Ctx(), id, now());
  if (!closed) {
    // ErrNotFound answers 404, which the tests also get when they close a link a second time.
    if (Is(closed.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Godkendelsen kunne ikke lukkes.");
  }
  http::Redirect(w, r, "/admin/reviews/" + id, 303);
}

}  // namespace kelbrin::panel
