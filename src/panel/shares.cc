// Share links in the panel: choosing a folder, reviewing exactly what the
// link will show, creating it against the reviewed state of the room, and
// the link's page with its address, mail text, activity and closing.
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/hex.h"
#include "base/strings.h"
#include "bcrypt/bcrypt.h"
#include "fileops/safe_path.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "platform/path.h"
#include "protocol/paths.h"

namespace kelbrin::panel {
namespace {

// Number of attempts previewShare makes to read the folder while the room's generation stays
// unchanged; once all three passes see a change, it gives up with ErrConflict.
constexpr int kReviewPasses = 3;

// Every proper prefix of path ("a", "a/b" for "a/b/c").
template <typename Set>
void addPrefixes(std::string_view path, Set& out) {
  // Each slash found marks the end of one prefix, so "a/b/c" yields "a" (slash at 1) and "a/b"
  // (slash at 3). A path without a slash adds nothing, and the full path itself is never added.
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace(path.substr(0, slash));
  }
}

}  // namespace

// Accepts only a source that CleanPath leaves exactly as given and that is publishable. A spelling
// CleanPath would rewrite is rejected rather than normalised, so the stored SourcePath always
// matches the reviewed one.
bool validSource(std::string_view source) {
  auto clean = protocol::CleanPath(source);
  return clean && *clean == source && protocol::PublishablePath(source);
}

// Link ids are exactly 32 lowercase hex characters. Malformed ids are turned away with 404 before
// any store lookup.
bool validLinkID(std::string_view id) { return IsLowerHex(id, 32); }

// Exactly four ASCII digits; leading zeros such as "0007" are allowed, and signs or spaces are
// not.
bool fourDigits(std::string_view pin) {
  return pin.size() == 4 &&
         std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Renders local time as zero-padded day.month.year hour.minute, with the hour and minute separated
// by a dot.
std::string formatLocal(const Time& t) {
  auto c = t.Local().ToCivil();
  return fmt::format("{:02}.{:02}.{:04} {:02}.{:02}", c.day, c.month, c.year, c.hour, c.minute);
}

// Offers every folder that holds at least one live, publishable entry at any depth, by collecting
// the proper prefixes of those paths. The set removes duplicates and sorts bytewise. Entries at
// the root contribute no folder.
Result<std::vector<std::string>> panel::offeredFolders(const Context& ctx) {
  ASSIGN_OR_RETURN(auto entries, deps.Store->ListSince(ctx, 0));
  std::set<std::string, std::less<>> folders;
  for (const auto& e : entries) {
    if (!e.Deleted && protocol::PublishablePath(e.Path)) addPrefixes(e.Path, folders);
  }
  return std::vector<std::string>(folders.begin(), folders.end());
}

// An invalid folder is reported as ErrNotFound, the same as an empty one, so previewPage shows
// both as 404.
Result<shareReview> panel::previewShare(const Context& ctx, const std::string& folder) {
  if (!validSource(folder)) return Error(index::ErrNotFound);
  const std::string files = platform::PathJoin({deps.Config.Data, "files"});
  for (int pass = 0; pass < kReviewPasses; ++pass) {
    shareReview p;
    std::set<std::string, std::less<>> subfolders;
    {
      // Nothing is installed into the room while the folder is read.
      std::scoped_lock lock(server::treeLock());
      // The generation is read before and after the listing. Together with the tree lock, equal
      // values mean the rows describe a single state of the room.
      ASSIGN_OR_RETURN(int64_t before, deps.Store->Generation(ctx));
      ASSIGN_OR_RETURN(auto entries, deps.Store->ListSince(ctx, 0));
      for (const auto& e : entries) {
        // Appending "/" keeps "docs" from matching "docs2/x" and excludes an entry named exactly
        // like the folder.
        if (e.Deleted || !e.Path.starts_with(folder + "/")) continue;
        const std::string rel = e.Path.substr(folder.size() + 1);
        if (!protocol::PublishablePath(rel)) continue;
        // The file on disk must resolve inside the files directory and have the kind the index
        // claims: a directory for a bundle, a regular file otherwise. Any mismatch aborts the
        // whole review instead of skipping the entry.
        auto item = fileops::SafePath(*env, files, e.Path);
        const auto want = e.Bundle ? platform::FileType::kDirectory : platform::FileType::kRegular;
        if (!item || item->info.type != want) {
          return Error::New("filen " + rel + " kan ikke publiceres sikkert");
        }
        if (e.Bundle) {
          // Bundle members are listed as extra rows under the bundle's path. They add nothing to
          // the file count or total, which take only the bundle's own entry and size.
          auto members = fileops::BundleFiles(*env, item->path);
          if (!members) return Error::New("pakken " + rel + " kan ikke publiceres sikkert");
          for (const auto& m : *members) {
            p.rows.push_back({rel + "/" + m.Path, "Indhold i Quillo-pakke", m.Size});
          }
        }
        p.rows.push_back({rel, e.Bundle ? "Quillo-pakke" : "Fil", e.Size});
        ++p.files;
        p.total += e.Size;
        addPrefixes(rel, subfolders);
      }
      ASSIGN_OR_RETURN(int64_t after, deps.Store->Generation(ctx));
      // A changed generation abandons this pass, including the empty check below, and starts a
      // fresh one.
      if (before != after) continue;
      p.generation = before;
    }
    // A folder whose live entries are all deleted or unpublishable yields no rows and is reported
    // as ErrNotFound.
    if (p.rows.empty()) return Error(index::ErrNotFound);
    // By path without regard to letter case (Danish letters included),
    // then exactly; each key folded once.
    std::vector<std::pair<std::string, previewRow>> keyed;
    keyed.reserve(p.rows.size());
    // Folding each path once avoids refolding it on every comparison. The exact-path tie-break
    // gives a fixed order to paths that differ only in letter case.
    for (auto& row : p.rows) keyed.emplace_back(protocol::FoldPath(row.path), std::move(row));
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first < y.first : x.second.path < y.second.path;
    });
    // The keyed vector has the same length as rows, so every slot is overwritten in sorted order.
    for (size_t i = 0; i < keyed.size(); ++i) p.rows[i] = std::move(keyed[i].second);
    // Counts distinct relative subfolders: "a/b/c.txt" contributes "a" and "a/b". Bundle member
    // paths are not included.
    p.folders = static_cast<int64_t>(subfolders.size());
    return p;
  }
  return Error(index::ErrConflict);
}

void panel::sharesPage(http::ResponseWriter& w, int status, const access& a, std::string_view error,
                       const Context& ctx) {
  // Both lists are loaded before anything is rendered, so a failure in either gives a plain 500
  // page instead of a partial list.
  auto shares = deps.Store->As<index::ShareStore>()->ListShares(ctx);
  if (!shares) return renderError(w, 500, "Delingerne kunne ikke hentes.");
  auto folders = offeredFolders(ctx);
  if (!folders) return renderError(w, 500, "Mapperne kunne ikke hentes.");
  ctemplate::TemplateDictionary dict("shares");
  frame(dict, {.title = "Delinger", .nav = "/admin/shares"});
  dict.SetValue("CSRF", a.csrf);
  if (!error.empty()) {
    dict.SetValue("ERROR", std::string(error));
    dict.ShowSection("ERROR");
  }
  // With no offerable folder, the creation form is replaced by the NO_FOLDERS notice.
  if (folders->empty()) {
    dict.ShowSection("NO_FOLDERS");
  } else {
    auto* form = dict.AddSectionDictionary("FOLDERS");
    for (const auto& f : *folders) form->AddSectionDictionary("FOLDER")->SetValue("PATH", f);
  }
  if (shares->empty()) dict.ShowSection("NO_SHARES");
  for (const auto& s : *shares) {
    auto* row = dict.AddSectionDictionary("SHARE");
    row->SetValue("URL", "/admin/shares/" + s.ID);
    row->SetValue("TITLE", s.Title);
    row->SetValue("SOURCE", s.SourcePath);
    row->SetValue("STATUS", s.Closed ? "Lukket" : "Aktiv");
    row->SetValue("CREATED", formatLocal(s.Created));
    // A share that has never been visited shows "Aldrig".
    row->SetValue("LAST_VISIT", s.LastVisit ? formatLocal(*s.LastVisit) : "Aldrig");
  }
  render(w, status, "shares.html", dict);
}

void panel::previewPage(http::ResponseWriter& w, http::Request& r, int status, const access& a,
                        const std::string& source, std::string_view error, std::string_view title,
                        std::string_view description) {
  // The folder is reviewed again on every render, so the generation placed in the form is always
  // the current one.
  auto p = previewShare(r.Ctx(), source);
  if (!p) {
    if (Is(p.error(), index::ErrNotFound)) {
      return renderError(w, 404, "Mappen har ingen filer, der kan deles.");
    }
    if (Is(p.error(), index::ErrConflict)) {
      return renderError(w, 409, "Mappen ændrede sig under gennemsynet. Prøv igen.");
    }
    // Any other review failure, such as an unsafe file or bundle, is shown with its message and
    // status 409.
    return renderError(w, 409, "Mappen kan ikke deles: " + p.error().message());
  }
  ctemplate::TemplateDictionary dict("share-preview");
  frame(dict, {.title = "Gennemgå deling", .nav = "/admin/shares"});
  dict.SetValue("CSRF", a.csrf);
  if (!error.empty()) {
    dict.SetValue("ERROR", std::string(error));
    dict.ShowSection("ERROR");
  }
  dict.SetValue("SOURCE", source);
  // Sent as a decimal string and compared by string equality in createShare.
  dict.SetValue("GENERATION", std::to_string(p->generation));
  dict.SetIntValue("FILE_COUNT", p->files);
  // Singular or plural label chosen from the count: 1 gives "fil", 0 or 2 give "filer".
  dict.SetValue("FILE_LABEL", p->files == 1 ? "fil" : "filer");
  dict.SetIntValue("FOLDER_COUNT", p->folders);
  dict.SetValue("FOLDER_LABEL", p->folders == 1 ? "undermappe" : "undermapper");
  dict.SetValue("TOTAL_SIZE", formatBytes(p->total));
  // Title and description are echoed back so a retry keeps the text already typed. The PIN is
  // never echoed.
  dict.SetValue("TITLE", std::string(title));
  dict.SetValue("DESCRIPTION", std::string(description));
  for (const auto& row : p->rows) {
    auto* d = dict.AddSectionDictionary("ROW");
    d->SetValue("PATH", row.path);
    d->SetValue("KIND", row.kind);
    d->SetValue("SIZE", formatBytes(row.size));
  }
  render(w, status, "share-preview.html", dict);
}

void panel::shares(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  sharesPage(w, 200, *a, "", r.Ctx());
}

void panel::sharePreview(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  // The query value is not checked here; previewShare rejects an invalid source, which is then
  // shown as 404.
  previewPage(w, r, 200, *a, r.QueryValue("source"), "", "", "");
}

void panel::createShare(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string source = r.PostFormValue("source");
  const std::string title(TrimSpace(r.PostFormValue("title")));
  const std::string description(TrimSpace(r.PostFormValue("description")));
  // An invalid source goes back to the list page, since the preview page could only show an error.
  if (!validSource(source)) return sharesPage(w, 400, *a, "Vælg en gyldig mappe.", r.Ctx());
  auto again = [&](int status, std::string_view error) {
    previewPage(w, r, status, *a, source, error, title, description);
  };
  // A fresh review is taken here, so the checks below compare against the room as it is now, not
  // as it was shown to the user.
  auto p = previewShare(r.Ctx(), source);
  if (!p) return again(409, "Mappen kan ikke deles i øjeblikket. Gennemgå den igen.");
  // The generation posted with the form must equal the current one. Any installation since the
  // user reviewed the folder forces a new review, so nothing unreviewed is shared.
  if (r.PostFormValue("generation") != std::to_string(p->generation)) {
    return again(409,
                 "Mappen er ændret siden gennemsynet. Kontrollér filerne igen og indtast PIN på "
                 "ny, hvis du vil bruge en.");
  }
  // A title that is only whitespace is empty after trimming and is refused. The limits are 100 and
  // 500 as measured by CharCount.
  if (title.empty() || CharCount(title) > 100 || CharCount(description) > 500) {
    return again(400, "Skriv en titel på højst 100 tegn og en beskrivelse på højst 500 tegn.");
  }
  const std::string pin = r.PostFormValue("pin");
  std::string pin_hash;
  // An empty PIN means the link has none, and pin_hash stays empty.
  if (!pin.empty()) {
    if (!fourDigits(pin)) return again(400, "PIN skal bestå af præcis fire cifre.");
    auto hashed = bcrypt::Hash(*env, pin, kPINCost);
    if (!hashed) return renderError(w, 500, "PIN kunne ikke gemmes.");
    pin_hash = *hashed;
  }
  auto id = randomToken(*env);
  if (!id) return renderError(w, 500, "Delingen kunne ikke oprettes.");
  auto created = deps.Store->As<index::ShareStore>()->CreateShare(
      r.Ctx(), index::Share{.ID = *id,
                            .SourcePath = source,
                            .Title = title,
                            .Description = description,
                            .ExpectedGeneration = p->generation,
                            .PINHash = pin_hash,
                            .Created = now()});
  // An ErrConflict from the store is reported as the folder changing during creation, and the user
  // is sent back to review it again.
  if (!created) {
    if (Is(created.error(), index::ErrConflict)) {
      return again(409,
                   "Mappen blev opdateret under oprettelsen. Kontrollér filerne igen og indtast "
                   "PIN på ny, hvis du vil bruge en.");
    }
    return renderError(w, 500, "Delingen kunne ikke gemmes.");
  }
  // The plain PIN is handed to the detail page through putPIN; only its hash is stored with the
  // share.
  if (!pin.empty()) putPIN(r, *id, pin);
  // A 303 redirect sends the browser to the detail page with a GET, so reloading it does not
  // submit the form again.
  http::Redirect(w, r, "/admin/shares/" + *id, 303);
}

void panel::shareDetail(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  auto s = deps.Store->As<index::ShareStore>()->GetShare(r.Ctx(), id);
  if (!s) {
    if (Is(s.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Delingen kunne ikke hentes.");
  }
  const std::string url = serverURL(r) + "/share/" + id;
  // The PIN stored by putPIN in createShare, if any. When empty, no PIN is shown and the mail text
  // depends on the check below.
  const std::string pin = takePIN(r, id);
  ctemplate::TemplateDictionary dict("share-detail");
  frame(dict, {.title = s->Title, .nav = "/admin/shares", .scripts = {"/admin/share-mail.js"}});
  dict.SetValue("CSRF", a->csrf);
  dict.SetValue("ID", id);
  dict.SetValue("TITLE", s->Title);
  dict.SetValue("DESCRIPTION", s->Description);
  dict.SetValue("SOURCE", s->SourcePath);
  dict.SetValue("URL", url);
  dict.SetValue("CREATED", formatLocal(s->Created));
  dict.SetValue("STATUS", s->Closed ? "Lukket" : "Aktiv");
  dict.SetValue("LAST_VISIT", s->LastVisit ? formatLocal(*s->LastVisit) : "Aldrig");
  dict.SetValue("LAST_DOWNLOAD", s->LastDownload ? formatLocal(*s->LastDownload) : "Aldrig");
  dict.SetIntValue("VISITS", s->Visits);
  dict.SetIntValue("DOWNLOADS", s->Downloads);
  if (!s->Description.empty()) dict.ShowSection("HAS_DESCRIPTION");
  if (!pin.empty()) {
    dict.SetValue("ONE_TIME_PIN", pin);
    dict.ShowSection("ONE_TIME_PIN");
  }
  if (!s->Closed) {
    dict.ShowSection("ACTIVE");
    dict.SetValue("ROOM", identity::Name(*env, deps.Config.Data));
    // Mail text is offered only when the link has no PIN or the plain PIN is at hand; otherwise a
    // notice explains it. A closed share gets neither.
    if (s->PINHash.empty() || !pin.empty()) {
      std::string mail = "Hej\n\nDu kan hente " + s->Title + " her:\n" + url + "\n";
      if (!s->Description.empty()) mail += "\n" + s->Description + "\n";
      if (!pin.empty()) mail += "\nPIN-kode: " + pin + "\n";
      mail += "\nVenlig hilsen\n";
      dict.SetValue("MAIL_TEXT", mail);
      dict.ShowSection("MAIL");
    } else {
      dict.SetValue("MAIL_NOTICE",
                    "PIN-koden blev kun vist ved oprettelsen. Hvis du ikke har gemt den, skal du "
                    "lukke delingen og oprette et nyt link.");
      dict.ShowSection("MAIL_NOTICE");
    }
  }
  render(w, 200, "share-detail.html", dict);
}

// The CSRF token is checked before the id, so a stale form is refused even for an unknown link.
void panel::closeShare(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  if (!csrfOK(r, *a)) return renderError(w, 400, kFormExpired);
  const std::string id = r.PathValue("id");
  if (!validLinkID(id)) return http::NotFound(w);
  auto closed = deps.Store->As<index::ShareStore>()->CloseShare(r.Ctx(), id, now());
  if (!closed) {
    if (Is(closed.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Delingen kunne ikke lukkes.");
  }
  // Redirects to the detail page, which then shows the link as "Lukket".
  http::Redirect(w, r, "/admin/shares/" + id, 303);
}

// Serves the script that the detail page loads.
void panel::shareMailScript(http::ResponseWriter& w, http::Request& r) {
  script(w, "share-mail.js");
}

}  // namespace kelbrin::panel
