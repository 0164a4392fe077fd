// Computer pictures in the panel: the picture files that synchronisation
// keeps in the shared tree's "_kelbrin/avatars", shown in the computer
// list when they are valid, and replaced by the administrator through the
// edit page as a change of the room made by "Administrator".
#include "base/hex.h"
#include "http/multipart.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "panel/dictionary.h"
#include "panel/handlers.h"
#include "platform/errors.h"
#include "protocol/hash.h"
#include "server/tree_writes.h"

namespace kelbrin::panel {
namespace {

constexpr int64_t kMaxPicture = 1 << 20;
constexpr uint32_t kMaxSide = 1024;
constexpr int64_t kMaxForm = 8 << 20;
constexpr char kAuthor[] = "Administrator";

platform::Env& envOf(const server::Deps& deps) {
  return deps.Env != nullptr ? *deps.Env : *platform::Env::Default();
}

// The live hash and size of path in the index; "" and 0 without one.
Result<std::pair<std::string, int64_t>> liveEntry(const Context& ctx, const server::Deps& deps,
                                                  const std::string& path) {
  auto entry = deps.Store->Lookup(ctx, path);
  if (!entry) {
    if (Is(entry.error(), index::ErrNotFound)) return std::pair<std::string, int64_t>{"", 0};
    return entry.error();
  }
  if (entry->Deleted) return std::pair<std::string, int64_t>{"", 0};
  return std::pair{entry->SHA256, entry->Size};
}

// Saves that moved the picture aside to "<id>.jpg.old" before putting the
// new one in place (as earlier versions did) can have been cut short by a
// stop. Seen under the tree lock, such a side file is what is left of one;
// unless the index holds a file of that name, it is settled by the index:
// when the picture in place is the one committed, the side file goes,
// otherwise the side file is the committed picture and goes back.
Result<void> settleSideFile(const Context& ctx, const server::Deps& deps, platform::Env& env,
                            const std::string& path) {
  const std::string side = path + ".old";
  auto place = server::walkPlace(env, deps.Config.Data + "/files", side);
  if (!place || !place->missing.empty() || place->existing != platform::FileType::kRegular) {
    return Ok();
  }
  ASSIGN_OR_RETURN(auto side_entry, liveEntry(ctx, deps, side));
  if (!side_entry.first.empty()) return Ok();
  ASSIGN_OR_RETURN(auto entry, liveEntry(ctx, deps, path));
  platform::Directory& dir = place->parent();
  const std::string name = place->name.substr(0, place->name.size() - 4);
  std::string in_place;
  if (auto info = dir.Lstat(name); info && info->type == platform::FileType::kRegular) {
    ASSIGN_OR_RETURN(auto file, dir.OpenFile(name));
    ASSIGN_OR_RETURN(protocol::Hashed hashed, protocol::HashReader(*file));
    in_place = hashed.hash;
  }
  if (!entry.first.empty() && in_place == entry.first) return dir.Remove(place->name);
  return dir.Rename(place->name, dir, name);
}

}  // namespace

Result<void> saveAvatar(const Context& ctx, const server::Deps& deps, std::string_view id,
                        std::string_view jpeg) {
  if (!IsLowerHex(id, 32)) return Error::New("invalid avatar ID");
  platform::Env& env = envOf(deps);
  const std::string path = "_kelbrin/avatars/" + std::string(id) + ".jpg";
  std::scoped_lock lock(server::treeLock());
  RETURN_IF_ERROR(settleSideFile(ctx, deps, env, path));
  auto place = server::walkPlace(env, deps.Config.Data + "/files", path);
  if (!place) return Wrap(place.error(), "invalid avatar directory");
  if (place->existing && *place->existing != platform::FileType::kRegular) {
    return Error::New("invalid avatar file");
  }
  ASSIGN_OR_RETURN(auto live, liveEntry(ctx, deps, path));
  const auto& [expected, old_size] = live;
  ASSIGN_OR_RETURN(int64_t used, deps.Store->DiskUsage(ctx));
  const int64_t ceiling = deps.Config.DiskCeilingBytes;
  if (ceiling > 0 && ceiling < used + static_cast<int64_t>(jpeg.size()) - old_size) {
    return Error::New("disk quota");
  }
  server::treeChange change(deps, path, kAuthor);
  RETURN_IF_ERROR(change.write(ctx, *place, expected, std::string(jpeg)));
  return Ok();
}

Result<std::unique_ptr<platform::ReadableFile>> panel::avatarFile(std::string_view id) {
  if (!IsLowerHex(id, 32)) return Error(platform::ErrNotExist);
  // Every folder on the way and the file itself are opened without
  // following a link; the file checked is the file opened.
  ASSIGN_OR_RETURN(auto dir, env->OpenDirectory(deps.Config.Data + "/files"));
  for (const char* name : {"_kelbrin", "avatars"}) {
    ASSIGN_OR_RETURN(dir, dir->OpenDir(name));
  }
  const std::string name = std::string(id) + ".jpg";
  ASSIGN_OR_RETURN(platform::FileInfo seen, dir->Lstat(name));
  if (seen.type != platform::FileType::kRegular || seen.size < 1 || seen.size > kMaxPicture) {
    return Error(platform::ErrNotExist);
  }
  ASSIGN_OR_RETURN(auto file, dir->OpenFile(name));
  ASSIGN_OR_RETURN(platform::FileInfo opened, file->Stat());
  if (opened.inode != seen.inode || opened.device != seen.device || opened.size != seen.size) {
    return Error(platform::ErrNotExist);
  }
  std::string bytes(static_cast<size_t>(opened.size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ASSIGN_OR_RETURN(size_t n, file->Read(std::span<char>(bytes.data() + got, bytes.size() - got)));
    if (n == 0) break;
    got += n;
  }
  auto header = identity::ReadImageHeader(std::string_view(bytes.data(), got));
  if (!header || header->png || header->width < 1 || header->height < 1 ||
      header->width > kMaxSide || header->height > kMaxSide) {
    return Error(platform::ErrNotExist);
  }
  ASSIGN_OR_RETURN(int64_t start, file->Seek(0, platform::Whence::kStart));
  (void)start;
  return file;
}

bool panel::avatarAvailable(std::string_view id) { return static_cast<bool>(avatarFile(id)); }

void panel::avatarPicture(http::ResponseWriter& w, http::Request& r) {
  if (!requireSession(w, r)) return;
  auto m = deps.Store->MachineByID(r.Ctx(), r.PathValue("id"));
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Computerens billede kunne ikke hentes.");
  }
  auto file = avatarFile(m->AvatarID);
  if (!file) return http::NotFound(w);
  http::Headers& h = w.Header();
  h.Set("Content-Type", "image/jpeg");
  h.Set("Cache-Control", "private, no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  w.WriteHeader(200);
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = (*file)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0 || !w.Write(std::string_view(buf.data(), *n))) return;
  }
}

void panel::avatarEditPage(http::ResponseWriter& w, http::Request& r, const access& a, int status,
                           std::string_view error) {
  auto m = deps.Store->MachineByID(r.Ctx(), r.PathValue("id"));
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Computeren kunne ikke hentes.");
  }
  ctemplate::TemplateDictionary dict("avatar-edit");
  frame(dict, {.title = "Skift billede", .nav = "/admin/computers", .scripts = {"/admin/crop.js"}});
  dict.SetValue("CSRF", a.csrf);
  dict.SetValue("PERSON", m->Person);
  dict.SetValue("COMPUTER", m->Computer);
  dict.SetValue("ACTION", machinePath("/admin/computers/%s/avatar/edit", m->ID));
  if (avatarAvailable(m->AvatarID)) {
    dict.SetValueAndShowSection("AVATAR_URL", machinePath("/admin/machines/%s/avatar", m->ID),
                                "AVATAR");
  }
  if (r.QueryValue("saved") == "1") dict.ShowSection("NOTICE");
  if (!error.empty()) dict.SetValueAndShowSection("ERROR", std::string(error), "ERROR");
  render(w, status, "avatar-edit.html", dict);
}

void panel::avatarEdit(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  avatarEditPage(w, r, *a, 200, "");
}

void panel::avatarSave(http::ResponseWriter& w, http::Request& r) {
  auto a = requireSession(w, r);
  if (!a) return;
  // The whole form may be held in memory: a cropped square of up to 4 MiB
  // is a field, not a file.
  r.LimitBody(kMaxForm);
  if (!r.ParseMultipartForm(http::MultipartLimits{.max_memory = kMaxForm, .env = env}) ||
      !csrfOK(r, *a)) {
    return avatarEditPage(w, r, *a, 400, kFormUnreadable);
  }
  auto m = deps.Store->MachineByID(r.Ctx(), r.PathValue("id"));
  if (!m) {
    if (Is(m.error(), index::ErrNotFound)) return http::NotFound(w);
    return renderError(w, 500, "Computeren kunne ikke hentes.");
  }
  auto image = uploadImage(*env, r);
  if (!image || !*image) {
    return avatarEditPage(w, r, *a, 400, "Vælg et JPEG- eller PNG-billede på højst 3 MB.");
  }
  auto jpeg = identity::CropJPEG(**image);
  if (!jpeg) {
    return avatarEditPage(w, r, *a, 400, "Billedet skal være højst 4096 x 4096 pixels.");
  }
  if (!saveAvatar(r.Ctx(), deps, m->AvatarID, *jpeg)) {
    return avatarEditPage(w, r, *a, 409, "Billedet kunne ikke gemmes. Prøv igen.");
  }
  http::Redirect(w, r, machinePath("/admin/computers/%s/avatar/edit", m->ID) + "?saved=1", 303);
}

void panel::cropScript(http::ResponseWriter& w, http::Request& r) {
  if (!requireSession(w, r)) return;
  script(w, "crop.js");
}

}  // namespace kelbrin::panel
