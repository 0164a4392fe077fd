// The public side of share links: a shared folder's pages, its files and
// the whole folder as one ZIP, served from an immutable version of the
// folder (publications.h) behind the links' PIN lock.
#include <ctemplate/template.h>

#include <algorithm>
#include <map>

#include "fileops/bundle.h"
#include "fileops/safe_path.h"
#include "http/mediatype.h"
#include "http/url.h"
#include "identity/share_theme.h"
#include "index/errors.h"
#include "platform/path.h"
#include "protocol/answers.h"
#include "protocol/paths.h"
#include "server/api.h"
#include "zip/writer.h"

namespace kelbrin::server {
namespace {

// Archives are sent through a large buffer at deflate's fastest level:
// people wait for them, and most of their bytes (pictures, documents) are
// compressed already.
constexpr size_t kArchiveBuffer = 256 << 10;
// This level is used both to write members and to probe them with zip::Compressible, so a file is
// judged at the level it will actually be written with.
constexpr int kArchiveLevel = 1;
// Size of each read from a shared file, both in shareFile and for archive members. A member's
// first read is also its compression sample.
constexpr size_t kCopyBuffer = 256 << 10;
// A file whose first 64 KiB do not shrink (a picture, a video, an archive)
// is stored as it is; small files are always deflated.
constexpr size_t kSample = 64 << 10;
// A member whose first read returns fewer bytes than this is deflated without probing. For
// example, a 10 KiB file gives n = 10240 < 16384, so it is deflated.
constexpr size_t kSmallFile = 16 << 10;

// The last "/"-separated element of path.
std::string lastElement(std::string_view path) {
  // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
  // "a/b.jpg" gives "b.jpg", and "c.png" gives "c.png".
  return std::string(path.substr(path.rfind('/') + 1));
}

// The name is case-folded first, so "IMG.JPG" counts as an image.
bool isImageName(std::string_view name) {
  const std::string lower = protocol::FoldPath(lastElement(name));
  for (std::string_view ext : {".gif", ".jpg", ".png", ".jpeg", ".webp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// Only called for names isImageName accepted. So anything that is not gif, png or webp ends in
// .jpg or .jpeg.
std::string_view imageType(std::string_view name) {
  const std::string lower = protocol::FoldPath(lastElement(name));
  if (lower.ends_with(".gif")) return "image/gif";
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/jpeg";
}

// The path of a folder or file route relative to the shared folder: one
// trailing "/" dropped, clean and publishable; nullopt for anything else.
std::optional<std::string> sharedPath(const http::Request& r) {
  std::string path = r.PathValue("path");
  // Only one trailing slash is dropped, so "a/b/" and "a/b" name the same item.
  if (path.ends_with('/')) path.pop_back();
  auto clean = protocol::CleanPath(path);
  if (!clean || !protocol::PublishablePath(*clean)) return std::nullopt;
  return std::move(*clean);
}

// By name without regard to letter case, then exactly.
template <typename T>
void sortByName(std::vector<T>& items) {
  // Each name is folded once into a key instead of at every comparison. Items are moved into the
  // pairs and moved back in sorted order at the end.
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(protocol::FoldPath(item.name), std::move(item));
  std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    // Names that fold alike, such as "Readme" and "README", are ordered by exact name, so the
    // listing order does not vary.
    return x.first != y.first ? x.first < y.first : x.second.name < y.second.name;
  });
  for (size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
}

// A subfolder on a page: count is the number of files anywhere below it, and preview is the first
// image found directly or deeper.
struct card {
  std::string name, url, preview;
  int64_t count = 0;
};

struct fileRow {
  std::string name, url;
  int64_t size = 0;
};

}  // namespace

// Yields the share only when its ID is well-formed, it is stored and it is not closed. Otherwise
// the error answer has already been sent and nullopt tells the caller just to return.
// publicHeaders is set first, so error answers carry those headers too.
std::optional<index::Share> api::openShare(http::ResponseWriter& w, http::Request& r) {
  publicHeaders(w);
  const std::string id = r.PathValue("id");
  if (!isID(id)) {
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  auto share = deps_.Store->As<index::ShareStore>()->GetShare(r.Ctx(), id);
  if (!share) {
    // Only ErrNotFound becomes 404; any other lookup failure is a 500.
    send(w, Is(share.error(), index::ErrNotFound) ? protocol::NotFoundError()
                                                  : protocol::InternalError());
    return std::nullopt;
  }
  if (share->Closed) {
    // Its published folder goes with its last reader.
    publications_->Drop(id);
    send(w, protocol::NotFoundError());
    return std::nullopt;
  }
  return std::move(*share);
}

// On failure a 500 is sent and nullptr returned, so callers only need to return.
std::shared_ptr<const publication> api::publishedShare(http::ResponseWriter& w,
                                                       const http::Request& r,
                                                       const index::Share& s) {
  auto version = publications_->Current(r.Ctx(), s.ID, s.SourcePath);
  if (!version) {
    send(w, protocol::InternalError());
    return nullptr;
  }
  return *version;
}

// After the share, PIN and path checks, one pass over the version's entries sorts each file below
// the current folder into a row (directly in it) or a card (its first subfolder).
void api::sharePage(http::ResponseWriter& w, http::Request& r) {
  auto s = openShare(w, r);
  if (!s || !pins_->admit(w, r, kShareLink, s->ID, s->PINHash, s->Title)) return;
  std::string path;
  if (!r.PathValue("path").empty()) {
    auto shared = sharedPath(r);
    if (!shared) return send(w, protocol::NotFoundError());
    path = *shared;
  }
  auto version = publishedShare(w, r, *s);
  if (!version) return;

  const std::string link = "/share/" + s->ID;
  const std::string base = path.empty() ? s->SourcePath : s->SourcePath + "/" + path;
  std::vector<card> cards;
  std::map<std::string, size_t, std::less<>> card_of;
  std::vector<fileRow> rows;
  for (const auto& e : version->entries()) {
    // The "/" keeps a sibling such as "Stort2/x" from matching base "Stort".
    if (!e.Path.starts_with(base + "/")) continue;
    // rel is relative to the shared folder and feeds URLs and the publishable check. rest is
    // relative to the folder being shown.
    const std::string rel = e.Path.substr(s->SourcePath.size() + 1);
    if (!protocol::PublishablePath(rel)) continue;
    const std::string rest = e.Path.substr(base.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      rows.push_back({rest, link + "/file/" + http::EscapePathElements(rel), e.Size});
      continue;
    }
    const std::string name = rest.substr(0, slash);
    // The map keeps the index of the first card made for a name, so later entries under it only
    // raise its count. With "a/x.jpg" and "a/y/z.txt", card "a" gets count 2 and x.jpg as preview.
    auto [at, added] = card_of.try_emplace(name, cards.size());
    if (added) {
      const std::string folder = path.empty() ? name : path + "/" + name;
      cards.push_back({name, link + "/folder/" + http::EscapePathElements(folder), "", 0});
    }
    card& c = cards[at->second];
    ++c.count;
    // Bundles are served as ZIP files, not images, so they never become a preview.
    if (c.preview.empty() && !e.Bundle && isImageName(rest)) {
      c.preview = link + "/file/" + http::EscapePathElements(rel) + "?preview=1";
    }
  }
  // Sorting invalidates the indices in card_of, which is not used after this point.
  sortByName(cards);
  sortByName(rows);

  auto dict = public_->dictionary("share");
  // The root page shows the share's title, description and archive link. A subfolder shows its
  // last element and a link back to its parent, or to the root when PathDir gives ".".
  if (path.empty()) {
    dict->SetValue("TITLE", s->Title);
    if (!s->Description.empty()) {
      dict->SetValueAndShowSection("TEXT", s->Description, "DESCRIPTION");
    }
    dict->SetValueAndShowSection("URL", link + "/archive", "ARCHIVE");
  } else {
    dict->SetValue("TITLE", lastElement(path));
    const std::string parent = platform::PathDir(path);
    dict->SetValueAndShowSection(
        "URL", parent == "." ? link : link + "/folder/" + http::EscapePathElements(parent), "BACK");
  }
  if (!cards.empty()) {
    auto* section = dict->AddSectionDictionary("CARDS");
    for (const auto& c : cards) {
      auto* d = section->AddSectionDictionary("CARD");
      d->SetValue("NAME", c.name);
      d->SetValue("URL", c.url);
      d->SetValue("LABEL",
                  c.count == 1 ? std::string("1 fil") : std::to_string(c.count) + " filer");
      if (c.preview.empty()) {
        d->ShowSection("NO_PREVIEW");
      } else {
        d->SetValueAndShowSection("SRC", c.preview, "PREVIEW");
      }
    }
  }
  if (!rows.empty()) {
    auto* section = dict->AddSectionDictionary("FILES");
    for (const auto& f : rows) {
      auto* d = section->AddSectionDictionary("ROW");
      d->SetValue("NAME", f.name);
      d->SetValue("URL", f.url);
      d->SetValue("SIZE", std::to_string(f.size));
    }
  }
  if (cards.empty() && rows.empty()) dict->ShowSection("EMPTY");
  dict->SetValue("CUSTOM_CSS", identity::ShareCSSFor(*env_, deps_.Config.Data));

  // HEAD requests are not counted as visits. A failure to record a visit turns the page into a 500
  // before anything is rendered.
  if (r.Method() != "HEAD") {
    auto store = deps_.Store->As<index::ShareStore>();
    if (!store->RecordShareVisit(r.Ctx(), s->ID, now())) return send(w, protocol::InternalError());
  }
  public_->render(w, 200, "share.html", *dict);
}

// Serves one published file, or a bundle folder as a ZIP. The download is recorded only after the
// whole body was sent, and a failure to record it is ignored.
void api::shareFile(http::ResponseWriter& w, http::Request& r) {
  auto s = openShare(w, r);
  if (!s || !pins_->admit(w, r, kShareLink, s->ID, s->PINHash, s->Title)) return;
  auto path = sharedPath(r);
  // An empty path is the shared folder itself, not a file.
  if (!path || path->empty()) return send(w, protocol::NotFoundError());
  auto version = publishedShare(w, r, *s);
  if (!version) return;
  const std::string full = s->SourcePath + "/" + *path;
  // The file must be listed in the published version before SafePath resolves it under the
  // version's root.
  auto entry = std::find_if(version->entries().begin(), version->entries().end(),
                            [&](const protocol::FileEntry& e) { return e.Path == full; });
  if (entry == version->entries().end()) return send(w, protocol::NotFoundError());
  auto item = fileops::SafePath(*env_, version->root(), *path);
  if (!item) return send(w, protocol::NotFoundError());

  const std::string name = lastElement(*path);
  // A preview goes out inline with its image type. Any other file is an attachment sent as
  // application/octet-stream.
  const bool preview = r.QueryValue("preview") == "1" && isImageName(name) && !entry->Bundle;
  const bool head = r.Method() == "HEAD";
  // Headers go out before the bundle is written, so a later failure can only abort the response.
  if (entry->Bundle) {
    if (item->info.type != platform::FileType::kDirectory) {
      return send(w, protocol::NotFoundError());
    }
    w.Header().Set("Content-Type", "application/zip");
    w.Header().Set("Content-Disposition", http::AttachmentDisposition(name + ".zip"));
    w.WriteHeader(200);
    if (head) return;
    AnswerSink sink(w);
    if (!fileops::WriteBundleArchive(*env_, item->path, sink)) return w.Abort();
  } else {
    if (item->info.type != platform::FileType::kRegular) return send(w, protocol::NotFoundError());
    auto file = env_->OpenRead(item->path);
    if (!file) return send(w, protocol::NotFoundError());
    // Type and Content-Length come from the opened file, so the length sent matches the file being
    // read.
    auto info = (*file)->Stat();
    if (!info || info->type != platform::FileType::kRegular) {
      return send(w, protocol::NotFoundError());
    }
    if (!preview) w.Header().Set("Content-Disposition", http::AttachmentDisposition(name));
    w.Header().Set("Content-Type", preview ? imageType(name) : "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(info->size));
    w.WriteHeader(200);
    if (head) return;
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = (*file)->Read(std::span<char>(buf.data(), buf.size()));
      // The status is already sent, so a read or write failure can only abort.
      if (!n) return w.Abort();
      if (*n == 0) break;
      if (!w.Write(std::string_view(buf.data(), *n))) return w.Abort();
    }
    if (!w.Flush()) return w.Abort();
  }
  (void)deps_.Store->As<index::ShareStore>()->RecordShareDownload(r.Ctx(), s->ID, now());
}

// Two passes: first every member is checked while an error status can still be sent, then the ZIP
// is streamed, and the download is recorded only when it completed.
void api::shareArchive(http::ResponseWriter& w, http::Request& r) {
  auto s = openShare(w, r);
  if (!s || !pins_->admit(w, r, kShareLink, s->ID, s->PINHash, s->Title)) return;
  auto version = publishedShare(w, r, *s);
  if (!version) return;
  // Every member is checked before the first byte: once the archive has
  // started, no error page can follow.
  // The version never changes, so what was checked is what is sent.
  std::vector<const protocol::FileEntry*> members;
  for (const auto& e : version->entries()) {
    if (!e.Path.starts_with(s->SourcePath + "/")) continue;
    const std::string_view rel = std::string_view(e.Path).substr(s->SourcePath.size() + 1);
    if (!protocol::PublishablePath(rel)) continue;
    // A listed member that is missing, or has the wrong type under the version root, makes the
    // whole archive 409 before any header goes out.
    auto item = fileops::SafePath(*env_, version->root(), rel);
    const auto want = e.Bundle ? platform::FileType::kDirectory : platform::FileType::kRegular;
    if (!item || item->info.type != want) {
      return http::PlainError(w, 409, "Delingen kan ikke pakkes lige nu.");
    }
    members.push_back(&e);
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition",
                 http::AttachmentDisposition(lastElement(s->SourcePath) + ".zip"));
  w.WriteHeader(200);
  if (r.Method() == "HEAD") return;

  AnswerSink sink(w);
  zip::ArchiveWriter zip(sink, kArchiveBuffer, kArchiveLevel);
  // The lambda stops at the first error from any member, Close or Flush, and that error is what
  // decides the abort below.
  auto written = [&]() -> Result<void> {
    std::string buf(kCopyBuffer, '\0');
    for (const protocol::FileEntry* e : members) {
      const std::string rel = e->Path.substr(s->SourcePath.size() + 1);
      const std::string path = platform::PathJoin({version->root(), rel});
      if (e->Bundle) {
        RETURN_IF_ERROR(fileops::AddBundleMembers(*env_, path, rel + "/", zip));
        continue;
      }
      auto file = env_->OpenRead(path);
      if (!file) return Error::New("unsafe file");
      ASSIGN_OR_RETURN(auto info, (*file)->Stat());
      if (info.type != platform::FileType::kRegular) return Error::New("unsafe file");
      // The first piece decides whether the entry is deflated or stored.
      ASSIGN_OR_RETURN(size_t n, (*file)->Read(std::span<char>(buf.data(), buf.size())));
      const std::string_view first(buf.data(), n);
      // Examples: a 10 KiB file is deflated because it is small. A 3 MiB JPEG whose first 64 KiB
      // do not shrink is stored. The test's file of zeros shrinks, so it is deflated.
      const auto method =
          n < kSmallFile || zip::Compressible(first.substr(0, kSample), kArchiveLevel)
              ? zip::Method::kDeflate
              : zip::Method::kStored;
      // The size is given from Stat before any data is written.
      RETURN_IF_ERROR(zip.Begin({rel, method, info.modified, info.mode, info.size}));
      // The first piece, already in buf, is written first. Reading then continues until Read
      // returns 0.
      while (n > 0) {
        RETURN_IF_ERROR(zip.Write(std::string_view(buf.data(), n)));
        ASSIGN_OR_RETURN(n, (*file)->Read(std::span<char>(buf.data(), buf.size())));
      }
    }
    RETURN_IF_ERROR(zip.Close());
    return w.Flush();
  }();
  // A cut-off archive must never look complete.
  if (!written) return w.Abort();
  (void)deps_.Store->As<index::ShareStore>()->RecordShareDownload(r.Ctx(), s->ID, now());
}

// No admit check here: unlock itself handles the PIN for this share.
void api::shareUnlock(http::ResponseWriter& w, http::Request& r) {
  auto s = openShare(w, r);
  if (!s) return;
  pins_->unlock(w, r, kShareLink, s->ID, s->PINHash, s->Title);
}

}  // namespace kelbrin::server
