// The image of the panel's picture forms (a computer's picture, the room's
// logo): the crop tool's square when the browser made one, else the file.
#include "base/base64.h"
#include "http/multipart.h"
#include "identity/identity.h"
#include "panel/handlers.h"

namespace kelbrin::panel {
namespace {

constexpr std::string_view kCroppedPrefix = "data:image/png;base64,";
constexpr size_t kMaxCropped = 4 << 20;

}  // namespace

Result<std::optional<std::string>> uploadImage(platform::Env& env, http::Request& r) {
  const std::string cropped = r.PostFormValue("cropped");
  if (!cropped.empty()) {
    if (!cropped.starts_with(kCroppedPrefix) || cropped.size() > kMaxCropped) {
      return Error::New("invalid crop");
    }
    ASSIGN_OR_RETURN(std::string png,
                     Base64Decode(std::string_view(cropped).substr(kCroppedPrefix.size())));
    return png;
  }
  const http::MultipartForm* form = r.Multipart();
  const http::FilePart* part = form != nullptr ? form->File("image") : nullptr;
  if (part == nullptr) return std::nullopt;
  ASSIGN_OR_RETURN(auto file, env.OpenRead(part->path));
  ASSIGN_OR_RETURN(std::string image, identity::ReadUpload(*file));
  return image;
}

}  // namespace kelbrin::panel
