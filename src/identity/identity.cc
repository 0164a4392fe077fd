/*
 * Reads and writes the room's name and logo files under data_dir, serves the built-in logo, and
 * reads uploads up to a size cap. Both saves go through atomicWrite. SaveLogo crops with CropPNG
 * before anything is written, so a refused image leaves the stored logo unchanged.
 */
#include "identity/identity.h"

#include "base/json.h"
#include "base/strings.h"
#include "builtinFiles.h"
#include "platform/errors.h"
#include "platform/path.h"

namespace kelbrin::identity {

bool ValidName(std::string_view name) { return ValidDisplayName(name, 60); }

std::string Name(platform::Env& env, const std::string& data_dir) {
  // Reads at most 4096 bytes; a larger, missing or unreadable file gives the default.
  auto text = env.ReadRegularFile(platform::PathJoin({data_dir, kNameFile}), 4096);
  if (!text) return kDefaultName;
  auto doc = json::ParseWhole(*text);
  if (!doc || !doc->is_object()) return kDefaultName;
  std::string name;
  json::ObjectReader reader;
  reader.String("name", &name);
  // A "name" of the wrong type makes Read fail, which gives the default.
  if (!reader.Read(*doc, "identity")) return kDefaultName;
  return ValidName(name) ? name : kDefaultName;
}

Result<void> SaveName(platform::Env& env, const std::string& data_dir, std::string_view name) {
  if (!ValidName(name)) return Error::New("invalid name");
  json::Value doc;
  doc["name"] = name;
  return atomicWrite(env, platform::PathJoin({data_dir, kNameFile}), json::Dump(doc));
}

std::string_view BuiltinLogo() {
  for (const auto& f : builtinFiles()) {
    // Searches the embedded files one by one and returns an empty view when logo.svg is not among
    // them.
    if (f.name == "logo.svg") return f.data;
  }
  return {};
}

Result<std::string> Logo(platform::Env& env, const std::string& data_dir) {
  auto data = env.ReadRegularFile(platform::PathJoin({data_dir, kLogoFile}), kMaxPicture);
  if (!data &&
      (Is(data.error(), platform::ErrUnexpectedType) || Is(data.error(), platform::ErrTooLarge))) {
    return Error::New("invalid logo");
  }
  return data;
}

Result<void> SaveLogo(platform::Env& env, const std::string& data_dir, std::string_view upload) {
  ASSIGN_OR_RETURN(std::string png, CropPNG(upload));
  return atomicWrite(env, platform::PathJoin({data_dir, kLogoFile}), png);
}

Result<void> ResetLogo(platform::Env& env, const std::string& data_dir) {
  auto removed = env.Remove(platform::PathJoin({data_dir, kLogoFile}));
  // Removing a file that does not exist counts as success, so ResetLogo can be repeated.
  if (!removed && Is(removed.error(), platform::ErrNotExist)) return Ok();
  return removed;
}

Result<std::string> ReadUpload(Reader& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the limit is enough to know it is too much.
    size_t want = std::min(sizeof buf, kMaxUpload + 1 - out.size());
    ASSIGN_OR_RETURN(size_t n, in.Read(std::span<char>(buf, want)));
    // A zero-byte read ends the input, so an empty reader yields an empty string rather than an
    // error.
    if (n == 0) break;
    out.append(buf, n);
    // The check comes after appending. Exactly 3 MiB passes, because the next want is 1 and a read
    // of 0 ends the loop.
    if (out.size() > kMaxUpload) return Error::New("image must be at most 3 MB");
  }
  return out;
}

Result<void> atomicWrite(platform::Env& env, const std::string& path, std::string_view bytes) {
  // The directory is created first, so the first save into a fresh data_dir works.
  RETURN_IF_ERROR(env.MkdirAll(platform::PathDir(path), 0750));
  return platform::ReplaceFile(env, path, bytes, 0640, ".identity-");
}

}  // namespace kelbrin::identity
