// The public side of receiving links: the upload page behind the links' PIN
// lock, and files sent through it stored one part at a time into the
// folder's "Indsendt", each committed to the index like an upload.
#include <ctemplate/template.h>
#include <fmt/core.h>

#include <chrono>
#include <vector>

#include "base/strings.h"
#include "http/errors.h"
#include "http/multipart.h"
#include "http/url.h"
#include "index/errors.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "protocol/paths.h"
#include "server/api.h"
#include "server/tree_writes.h"

namespace kelbrin::server {
namespace {

constexpr int kMaxParts = 8;
constexpr int64_t kMaxFile = int64_t{64} << 20;
constexpr int64_t kMaxRequestFiles = int64_t{128} << 20;
// The files and what a form adds around them.
constexpr int64_t kMaxBody = int64_t{130} << 20;
// What a refused request's sender may still send, read and thrown away so
// that the browser shows the answer: a form of eight files of the largest
// size fits.
constexpr int64_t kMaxDiscard = 2 * kMaxBody;
constexpr int kUploadsPerWindow = 30;
constexpr auto kUploadWindow = std::chrono::hours(1);
constexpr size_t kMaxName = 160;
constexpr int kMaxVariants = 10000;
constexpr size_t kCopyBuffer = 256 << 10;

constexpr char kAuthor[] = "Ekstern indsendelse";
constexpr char kInbox[] = "Indsendt";

// The name after the last "/" or "\": browsers may send a whole path, in
// either form.
std::string_view baseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool reservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// A name sent with a file, made safe to store on every computer of the
// room, or nullopt when it cannot be.
std::optional<std::string> safeIncomingName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || !ValidUTF8(name)) return std::nullopt;
  if (name.front() == '.' || name.back() == '.') return std::nullopt;
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty() || trimmed.end() != name.end()) return std::nullopt;
  auto clean = protocol::CleanPath(name);
  if (!clean || clean->find('/') != std::string::npos || protocol::Ignored(*clean) ||
      clean->size() > kMaxName) {
    return std::nullopt;
  }
  for (size_t i = 0; i < clean->size(); ++i) {
    const auto c = static_cast<unsigned char>((*clean)[i]);
    if (c < 32 || c == 127) return std::nullopt;
    // U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < clean->size() && static_cast<unsigned char>((*clean)[i + 1]) <= 0x9F) {
      return std::nullopt;
    }
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (reservedDeviceName(*clean) || protocol::IsQuilloPath(*clean)) return std::nullopt;
  return std::move(*clean);
}

// The name made from base, number and extension for the nth try.
std::string variant(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Whether an Origin header, when sent, names the request's own host. The
// page's own form is sent with "null" (the public pages send no referrer,
// and browsers then hide the origin too), which the browser's own fetch
// metadata vouches for.
bool sameOrigin(const http::Request& r) {
  auto origin = r.Header().Find("Origin");
  if (!origin) return true;
  if (*origin == "null") return r.Header().Get("Sec-Fetch-Site") == "same-origin";
  auto url = http::ParseAbsoluteURL(*origin);
  return url && EqualFoldASCII(url->host, r.Host());
}

// A request body read up to a limit, whatever length it declared: a form
// over the limit is refused only once that much of it was read, so the
// files before are stored.
class cappedBody : public Reader {
 public:
  explicit cappedBody(Reader& source) : source_(source) {}

  Result<size_t> Read(std::span<char> buf) override {
    const int64_t room = limit_ - read_ + 1;  // a byte past the limit shows a longer body
    if (room <= 0) return Error(http::ErrBodyTooLarge);
    ASSIGN_OR_RETURN(size_t n, source_.Read(buf.first(static_cast<size_t>(
                                   std::min<int64_t>(static_cast<int64_t>(buf.size()), room)))));
    read_ += static_cast<int64_t>(n);
    if (read_ > limit_) return Error(http::ErrBodyTooLarge);
    return n;
  }

  // Reads and drops what is left, up to kMaxDiscard bytes in all, so that
  // the browser gets the answer instead of a reset connection.
  void Discard() {
    limit_ = kMaxDiscard;
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      auto n = Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) return;
    }
  }

 private:
  Reader& source_;
  int64_t limit_ = kMaxBody;
  int64_t read_ = 0;
};

}  // namespace

std::optional<index::InboundLink> api::openInbound(http::ResponseWriter& w, http::Request& r) {
  publicHeaders(w);
  const std::string id = r.PathValue("id");
  if (!isID(id)) {
    http::NotFound(w);
    return std::nullopt;
  }
  auto link = deps_.Store->As<index::InboundStore>()->GetInbound(r.Ctx(), id);
  if (!link) {
    if (Is(link.error(), index::ErrNotFound)) {
      http::NotFound(w);
    } else {
      send(w, protocol::InternalError());
    }
    return std::nullopt;
  }
  if (link->Closed) {
    http::NotFound(w);
    return std::nullopt;
  }
  return std::move(*link);
}

namespace {

// The upload page of a link: the names stored so far, or an error.
void receiveView(const publicPages& pages, http::ResponseWriter& w, int status,
                 const index::InboundLink& link, std::string_view error,
                 const std::vector<std::string>& names) {
  auto dict = pages.dictionary("receive");
  dict->SetValue("TITLE", link.Title);
  if (!error.empty()) dict->SetValueAndShowSection("TEXT", std::string(error), "ERROR");
  if (!names.empty()) {
    dict->ShowSection("RECEIVED");
    for (const auto& name : names) dict->AddSectionDictionary("NAME")->SetValue("NAME", name);
  }
  pages.render(w, status, "receive.html", *dict);
}

}  // namespace

void api::receivePage(http::ResponseWriter& w, http::Request& r) {
  auto link = openInbound(w, r);
  if (!link || !pins_->admit(w, r, kReceiveLink, link->ID, link->PINHash, link->Title)) return;
  receiveView(*public_, w, 200, *link, "", {});
}

void api::receiveUnlock(http::ResponseWriter& w, http::Request& r) {
  auto link = openInbound(w, r);
  if (!link) return;
  pins_->unlock(w, r, kReceiveLink, link->ID, link->PINHash, link->Title);
}

void api::receiveFiles(http::ResponseWriter& w, http::Request& r) {
  auto link = openInbound(w, r);
  if (!link || !pins_->admit(w, r, kReceiveLink, link->ID, link->PINHash, link->Title)) return;
  auto page = [&](int status, std::string_view error, const std::vector<std::string>& names) {
    receiveView(*public_, w, status, *link, error, names);
  };
  if (!sameOrigin(r)) return page(403, "Ugyldig afsender.", {});
  {
    std::scoped_lock lock(receive_mu_);
    auto& window = receive_tries_[link->ID];
    const Time at = now();
    if (at.After(window.until)) window = uploadWindow{.count = 0, .until = at.Add(kUploadWindow)};
    if (window.count >= kUploadsPerWindow) {
      return page(429, "Uploadgrænsen er nået. Prøv igen om en time.", {});
    }
    ++window.count;
  }
  auto boundary = http::MultipartBoundary(r.Header().Get("Content-Type"));
  if (!boundary) return page(400, "Vælg filer og prøv igen.", {});
  cappedBody body(r.Body());
  http::MultipartReader form(body, std::move(*boundary), http::MultipartLimits{});

  std::vector<std::string> names;
  int64_t total = 0;
  std::string name;
  int64_t size = 0;
  auto fail = [&](int status, std::string_view message) {
    (void)deps_.Store->As<index::InboundStore>()->RecordInboundFailure(
        r.Ctx(), link->ID,
        index::InboundReceipt{
            .OriginalName = name, .Size = size, .Result = std::string(message), .Created = now()});
    body.Discard();
    page(status, message, names);
  };
  std::string buf(kCopyBuffer, '\0');
  for (int parts = 0;;) {
    name = "Indsendelse";
    size = 0;
    auto part = form.NextPart();
    if (!part) {
      return fail(400,
                  "Overførslen blev afbrudt eller er for stor. Allerede kvitterede filer er gemt.");
    }
    if (*part == nullptr) {
      if (names.empty()) return fail(400, "Vælg mindst én fil.");
      return page(200, "", names);
    }
    http::MultipartPart& p = **part;
    if (++parts > kMaxParts || p.FormName() != "files") {
      return fail(400, "Vælg højst 8 filer ad gangen.");
    }
    // The first piece tells a form sent without a chosen file (no name, no
    // bytes) from a file.
    auto first = p.Read(std::span<char>(buf.data(), buf.size()));
    if (!first) return fail(400, "Overførslen blev afbrudt. Prøv igen.");
    if (p.FileName().empty() && *first == 0) continue;
    auto safe = safeIncomingName(baseName(p.FileName()));
    if (!safe) return fail(400, "Et filnavn kan ikke bruges. Fjern specialtegn og prøv igen.");
    name = *safe;
    if (total >= kMaxRequestFiles) return fail(413, "Den samlede størrelse må højst være 128 MB.");

    auto file = env_->CreateTemp(tmp_dir_, "receive-", "");
    if (!file) return fail(500, "Filen kunne ikke gemmes.");
    const std::string next = (*file)->Path().substr(tmp_dir_.size() + 1);
    const int64_t allowance = std::min(kMaxFile, kMaxRequestFiles - total);
    protocol::Sha256 sha;
    int64_t copied = 0;
    bool too_big = false;
    auto copy = [&]() -> Result<void> {
      for (size_t n = *first; n > 0;) {
        copied += static_cast<int64_t>(n);
        if (copied > allowance) {
          too_big = true;
          return Ok();
        }
        const std::string_view piece(buf.data(), n);
        sha.Update(piece);
        RETURN_IF_ERROR((*file)->Append(piece));
        // Never more than the allowance and one byte.
        const auto want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(buf.size()), allowance + 1 - copied));
        ASSIGN_OR_RETURN(n, p.Read(std::span<char>(buf.data(), want)));
      }
      RETURN_IF_ERROR((*file)->Chmod(0644));
      RETURN_IF_ERROR((*file)->Sync());
      return (*file)->Close();
    }();
    if (!copy || too_big) {
      (void)(*file)->Close();
      (void)env_->Remove(tmp_dir_ + "/" + next);
      if (too_big) return fail(413, "En fil må højst være 64 MB, og samlet højst 128 MB.");
      return fail(400, "Overførslen blev afbrudt. Prøv igen.");
    }
    size = copied;
    auto stored = installInbound(r.Ctx(), link->ID, name, next, sha.Finish(), size);
    if (!stored) {
      if (Is(stored.error(), ErrQuota)) {
        return fail(507, "Serveren har ikke plads til filen. Kontakt ejeren af linket.");
      }
      if (Is(stored.error(), index::ErrNotFound)) {
        return fail(410, "Linket er lukket. Allerede kvitterede filer er gemt.");
      }
      return fail(500, "Filen kunne ikke gemmes. Prøv igen eller kontakt ejeren af linket.");
    }
    names.push_back(std::move(*stored));
    total += size;
  }
}

Result<std::string> api::installInbound(const Context& ctx, std::string_view link_id,
                                        const std::string& name, const std::string& next,
                                        const std::string& hash, int64_t size) {
  // Whatever happens, the file in tmp goes: the change owns it from here.
  std::scoped_lock lock(treeLock());
  auto* inbound = deps_.Store->As<index::InboundStore>();
  auto discard = [&](Error err) -> Error {
    (void)env_->Remove(tmp_dir_ + "/" + next);
    return err;
  };
  auto link = inbound->GetInbound(ctx, link_id);
  if (!link) return discard(link.error());
  if (link->Closed) return discard(Error(index::ErrNotFound));
  auto used = deps_.Store->DiskUsage(ctx);
  if (!used) return discard(used.error());
  if (!fits(size, *used, deps_.Config.DiskCeilingBytes)) return discard(Error(ErrQuota));

  const std::string folder = link->TargetPath + "/" + kInbox;
  auto place = walkPlace(*env_, files_dir_, folder + "/" + name);
  if (!place) return discard(place.error());
  std::string chosen, path;
  for (int n = 1; n <= kMaxVariants && chosen.empty(); ++n) {
    const std::string candidate = variant(name, n);
    auto clean = protocol::CleanPath(folder + "/" + candidate);
    if (!clean) return discard(clean.error());
    // A live twin that differs only in letter case, or a live file below
    // the name, takes it; a file in place of the folder takes them all.
    auto clash = deps_.Store->LiveClash(ctx, *clean);
    if (clash) {
      if (protocol::FoldPath(*clean).starts_with(protocol::FoldPath(clash->Path) + "/")) {
        return discard(Error::New("a file stands in place of " + folder));
      }
      continue;
    }
    if (!Is(clash.error(), index::ErrNotFound)) return discard(clash.error());
    auto entry = deps_.Store->Lookup(ctx, *clean);
    if (entry && !entry->Deleted) continue;
    if (!entry && !Is(entry.error(), index::ErrNotFound)) return discard(entry.error());
    if (place->missing.empty()) {
      auto there = place->parent().Lstat(candidate);
      if (there) continue;
      if (!Is(there.error(), platform::ErrNotExist)) return discard(there.error());
    }
    chosen = candidate;
    path = std::move(*clean);
  }
  if (chosen.empty()) return discard(Error::New("too many name collisions"));

  place->name = chosen;
  treeChange change(deps_, path, kAuthor);
  RETURN_IF_ERROR(change.place(ctx, *place, "", next, hash, size));
  auto recorded = inbound->RecordInbound(ctx, link_id,
                                         index::InboundReceipt{.OriginalName = name,
                                                               .StoredPath = path,
                                                               .Size = size,
                                                               .Result = "Gemt og synkroniseres",
                                                               .Created = now()});
  if (!recorded) {
    (void)change.undoNew(ctx, *place, hash);
    return recorded.error();
  }
  // The file is stored and acknowledged; a missing log line does not undo
  // that.
  (void)append(
      ctx, index::Event{.Kind = "inbound_upload", .Path = path, .Message = "Ekstern fil modtaget"});
  return chosen;
}

}  // namespace kelbrin::server
