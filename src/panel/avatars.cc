// Computer pictures in the panel: the picture files that synchronisation
// keeps in the shared tree's "_kelbrin/avatars", shown in the computer
// list when they are valid.
#include "base/hex.h"
#include "identity/identity.h"
#include "index/errors.h"
#include "panel/handlers.h"
#include "platform/errors.h"

namespace kelbrin::panel {
namespace {

constexpr int64_t kMaxPicture = 1 << 20;
constexpr uint32_t kMaxSide = 1024;

}  // namespace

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

}  // namespace kelbrin::panel
