// The public side of review links: the page that shows one document of the
// room and takes an answer to the revision shown, the document itself, and
// the computers' list of open reviews. Every answer names the revision it
// was given to, and only an answer to the document's current revision is
// stored.
#include <ctemplate/template.h>

#include <algorithm>
#include <charconv>

#include "base/hex.h"
#include "base/strings.h"
#include "fileops/safe_path.h"
#include "http/mediatype.h"
#include "http/serve_content.h"
#include "index/errors.h"
#include "protocol/answers.h"
#include "protocol/paths.h"
#include "server/api.h"
#include "server/review_status.h"

namespace kelbrin::server {
namespace {

// Form tokens live an hour; a review keeps at most this many at once.
constexpr auto kFormLife = std::chrono::hours(1);
constexpr size_t kFormsPerReview = 256;
// The answer form: a name of 80 characters, a comment of 2000, each of up
// to four bytes written in up to three.
constexpr int64_t kAnswerFormLimit = 64 << 10;
constexpr size_t kNameChars = 80;
constexpr size_t kCommentChars = 2000;
// Open reviews a computer's list holds at most.
constexpr size_t kSummaries = 20;

constexpr char kUnavailable[] = "Dokumentet er ikke tilgængeligt lige nu.";

std::string lastElement(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

// The type of a document by its extension, and whether browsers may show
// it in place: PDF and the common pictures; everything else is a download.
std::pair<std::string_view, bool> documentType(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
      {".pdf", "application/pdf"}, {".png", "image/png"},   {".gif", "image/gif"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
  };
  for (const auto& [e, type] : kShown) {
    if (EqualFoldASCII(ext, e)) return {type, true};
  }
  return {"application/octet-stream", false};
}

// The live entry of a review's document as the public routes see it:
// ErrNotFound when it is missing, deleted, a bundle or not publishable.
Result<protocol::FileEntry> currentReviewEntry(const Context& ctx, index::Store& store,
                                               std::string_view path) {
  ASSIGN_OR_RETURN(protocol::FileEntry e, store.Lookup(ctx, path));
  if (e.Deleted || e.Bundle || !protocol::PublishablePath(path)) return Error(index::ErrNotFound);
  return e;
}

struct openDocument {
  protocol::FileEntry entry;
  std::unique_ptr<platform::ReadableFile> file;
  platform::FileInfo info;
};

// The document's entry and its content, opened together under the tree
// lock: installs put new content in place and commit it while they hold
// the lock, so what is opened here is the revision the entry names. Later
// installs replace the file by a rename and leave the open one as it is.
// ErrNotFound unless the document is a regular file of the entry's size.
Result<openDocument> openReviewDocument(const Context& ctx, index::Store& store, platform::Env& env,
                                        const std::string& files_dir, std::string_view path) {
  std::scoped_lock lock(treeLock());
  ASSIGN_OR_RETURN(protocol::FileEntry entry, currentReviewEntry(ctx, store, path));
  ASSIGN_OR_RETURN(fileops::SafeItem item, fileops::SafePath(env, files_dir, path));
  // Only a regular file is opened: a pipe in its place would hold the open.
  if (item.info.type != platform::FileType::kRegular || item.info.size != entry.Size) {
    return Error(index::ErrNotFound);
  }
  ASSIGN_OR_RETURN(auto file, env.OpenRead(item.path));
  ASSIGN_OR_RETURN(platform::FileInfo info, file->Stat());
  if (info.type != platform::FileType::kRegular || info.size != entry.Size) {
    return Error(index::ErrNotFound);
  }
  return openDocument{std::move(entry), std::move(file), std::move(info)};
}

std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<index::Review> api::activeReview(http::ResponseWriter& w, http::Request& r) {
  publicHeaders(w);
  const std::string id = r.PathValue("id");
  if (!isID(id)) {
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  auto review = deps_.Store->As<index::ReviewStore>()->GetReview(r.Ctx(), id);
  if (!review) {
    send(w, Is(review.error(), index::ErrNotFound) ? protocol::NotFoundError()
                                                   : protocol::InternalError());
    return std::nullopt;
  }
  if (review->Closed) {
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  return std::move(*review);
}

Result<std::string> api::newReviewForm(std::string_view review_id) {
  ASSIGN_OR_RETURN(std::string token, newID(*env_));
  const Time at = now();
  std::scoped_lock lock(review_mu_);
  for (auto review = review_forms_.begin(); review != review_forms_.end();) {
    std::erase_if(review->second, [&](const auto& t) { return !t.second.After(at); });
    review = review->second.empty() ? review_forms_.erase(review) : std::next(review);
  }
  auto& forms = review_forms_[std::string(review_id)];
  if (forms.size() >= kFormsPerReview) {
    forms.erase(std::min_element(forms.begin(), forms.end(), [](const auto& x, const auto& y) {
      return x.second.Before(y.second);
    }));
  }
  forms[token] = at.Add(kFormLife);
  return token;
}

bool api::consumeReviewForm(std::string_view review_id, std::string_view token) {
  if (!IsLowerHex(token, 32)) return false;
  const Time at = now();
  std::scoped_lock lock(review_mu_);
  auto review = review_forms_.find(review_id);
  if (review == review_forms_.end()) return false;
  auto form = review->second.find(token);
  if (form == review->second.end()) return false;
  const bool live = form->second.After(at);
  review->second.erase(form);
  return live;
}

void api::reviewPage(http::ResponseWriter& w, http::Request& r) {
  auto rv = activeReview(w, r);
  if (!rv || !pins_->admit(w, r, kReviewLink, rv->ID, rv->PINHash, rv->Title)) return;
  auto current = currentReviewEntry(r.Ctx(), *deps_.Store, rv->SourcePath);
  if (!current) {
    if (Is(current.error(), index::ErrNotFound)) return http::PlainError(w, 409, kUnavailable);
    return send(w, protocol::InternalError());
  }
  auto token = newReviewForm(rv->ID);
  if (!token) return send(w, protocol::InternalError());

  const std::string link = "/review/" + rv->ID;
  auto dict = public_->dictionary("review");
  dict->SetValue("TITLE", rv->Title);
  if (!rv->Description.empty()) {
    dict->SetValueAndShowSection("TEXT", rv->Description, "DESCRIPTION");
  }
  dict->SetValue("FILE_NAME", lastElement(rv->SourcePath));
  dict->SetValue("FILE_URL", link + "/file");
  dict->SetValue("REVISION", current->SHA256);
  dict->SetValue("REVISION_GENERATION", std::to_string(current->Generation));
  dict->SetValue("REVISION_SHORT", RevisionShort(current->SHA256, current->Generation));
  dict->SetValue("FORM_TOKEN", *token);
  dict->SetValue("ACTION", link + "/respond");
  if (r.QueryValue("submitted") == "1") {
    dict->SetValueAndShowSection("TEXT", "Dit svar er gemt for denne dokumentudgave.", "NOTICE");
  }
  if (r.QueryValue("updated") == "1") {
    dict->SetValueAndShowSection(
        "TEXT", "Dokumentet er ændret. Gennemgå den nye udgave, før du svarer igen.", "ERROR");
  }
  public_->render(w, 200, "review.html", *dict);
}

void api::reviewUnlock(http::ResponseWriter& w, http::Request& r) {
  auto rv = activeReview(w, r);
  if (!rv) return;
  pins_->unlock(w, r, kReviewLink, rv->ID, rv->PINHash, rv->Title);
}

void api::reviewRespond(http::ResponseWriter& w, http::Request& r) {
  auto rv = activeReview(w, r);
  if (!rv || !pins_->admit(w, r, kReviewLink, rv->ID, rv->PINHash, rv->Title)) return;
  if (!r.ParseForm(kAnswerFormLimit)) return http::PlainError(w, 400, "Ugyldig formular.");
  // The token is spent whatever becomes of the answer.
  if (!consumeReviewForm(rv->ID, r.PostFormValue("form_token"))) {
    return http::PlainError(w, 400, "Formularen er udløbet. Indlæs siden igen.");
  }
  const std::string name(TrimSpace(r.PostFormValue("name")));
  const std::string comment(TrimSpace(r.PostFormValue("comment")));
  const std::string decision = r.PostFormValue("decision");
  const std::string revision = r.PostFormValue("revision");
  const auto generation = decimal(r.PostFormValue("revision_generation"));
  const size_t name_chars = CharCount(name);
  if (name_chars < 1 || name_chars > kNameChars || CharCount(comment) > kCommentChars ||
      (decision != "approved" && decision != "comment") ||
      (decision == "comment" && comment.empty())) {
    return http::PlainError(w, 400, "Skriv dit navn og en gyldig kommentar, eller vælg Godkend.");
  }
  auto current = currentReviewEntry(r.Ctx(), *deps_.Store, rv->SourcePath);
  if (!current) return http::PlainError(w, 409, kUnavailable);
  const std::string link = "/review/" + rv->ID;
  if (!generation || revision != current->SHA256 || *generation != current->Generation) {
    return http::Redirect(w, r, link + "?updated=1", 303);
  }
  // The store checks the revision again in the statement that stores the
  // answer: a commit since the look-up above refuses it.
  auto added = deps_.Store->As<index::ReviewStore>()->AddReviewResponse(
      r.Ctx(), index::ReviewResponse{.ReviewID = rv->ID,
                                     .RevisionSHA = revision,
                                     .RevisionGeneration = *generation,
                                     .Name = name,
                                     .Decision = decision,
                                     .Comment = comment,
                                     .Created = now()});
  if (!added) {
    if (Is(added.error(), index::ErrRateLimit)) {
      return http::PlainError(w, 429,
                              "Der er sendt for mange svar via dette link. Prøv igen senere.");
    }
    if (Is(added.error(), index::ErrConflict)) {
      return http::Redirect(w, r, link + "?updated=1", 303);
    }
    return http::PlainError(w, 500, "Svar kunne ikke gemmes.");
  }
  http::Redirect(w, r, link + "?submitted=1", 303);
}

void api::reviewFile(http::ResponseWriter& w, http::Request& r) {
  auto rv = activeReview(w, r);
  if (!rv || !pins_->admit(w, r, kReviewLink, rv->ID, rv->PINHash, rv->Title)) return;
  auto doc = openReviewDocument(r.Ctx(), *deps_.Store, *env_, files_dir_, rv->SourcePath);
  if (!doc) return send(w, protocol::NotFoundError());
  const std::string name = lastElement(rv->SourcePath);
  const auto [type, inline_ok] = documentType(name);
  w.Header().Set("Content-Type", std::string(type));
  w.Header().Set("Content-Disposition",
                 http::FormatMediaType(inline_ok ? "inline" : "attachment", {{"filename", name}}));
  w.Header().Set("ETag", "\"" + doc->entry.SHA256 + "\"");
  http::ServeContent(w, r, name, doc->info.modified, doc->info.size, *doc->file);
}

void api::reviewSummaries(http::ResponseWriter& w, http::Request& r) {
  auto m = authSync(w, r);
  if (!m) return;
  if (!index::ActiveAdmin(*m, now())) {
    return send(w, protocol::ShortError(protocol::kErrAdminRequired));
  }
  auto* store = deps_.Store->As<index::ReviewStore>();
  auto reviews = store->ListReviews(r.Ctx());
  if (!reviews) return send(w, protocol::InternalError());
  std::vector<protocol::ReviewSummary> out;
  for (const auto& rv : *reviews) {
    if (out.size() >= kSummaries) break;
    if (rv.Closed) continue;
    auto current = ReviewDocument(r.Ctx(), *deps_.Store, rv.SourcePath);
    if (!current) return send(w, protocol::InternalError());
    std::vector<index::ReviewResponse> answers;
    if (*current) {
      auto listed = store->ListReviewResponses(r.Ctx(), rv.ID, kStatusAnswers);
      if (!listed) return send(w, protocol::InternalError());
      answers = std::move(*listed);
    }
    out.push_back({rv.ID, rv.Title, rv.SourcePath, ReviewStatus(rv, *current, answers)});
  }
  writeJSON(w, 200, out);
}

}  // namespace kelbrin::server
