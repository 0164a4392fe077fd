// The room's display name and logo, kept as small files in the server's
// data directory, and the square picture routine for logos and computer
// pictures. Plain functions without state: every reader sees the latest
// saved value, and a damaged file reads as the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "platform/env.h"

namespace kelbrin::identity {

inline constexpr char kDefaultName[] = "Kelbrin";
inline constexpr char kNameFile[] = "identity.json";
inline constexpr char kLogoFile[] = "identity-logo.png";
inline constexpr size_t kMaxUpload = 3 << 20;   // 3 MiB
inline constexpr size_t kMaxPicture = 1 << 20;  // 1 MiB

// The saved name, or kDefaultName when none is saved or it is unusable.
std::string Name(platform::Env& env, const std::string& data_dir);

// 1 to 60 characters of valid UTF-8 without surrounding white space and
// without control characters.
bool ValidName(std::string_view name);

// "invalid name", or the write's result.
Result<void> SaveName(platform::Env& env, const std::string& data_dir, std::string_view name);

// The logo's PNG bytes. The file's own error when it is missing or
// unreadable; "invalid logo" for a link, a non-regular file or one above 1 MiB.
Result<std::string> Logo(platform::Env& env, const std::string& data_dir);

// The built-in logo (SVG), shown wherever the room has no logo of its own.
std::string_view BuiltinLogo();

// Crops the upload to a 256 x 256 PNG and saves it as the logo.
Result<void> SaveLogo(platform::Env& env, const std::string& data_dir, std::string_view upload);

// Removes the logo; no logo is fine.
Result<void> ResetLogo(platform::Env& env, const std::string& data_dir);

// Reads an uploaded image: "image must be at most 3 MB" past 3 MiB.
Result<std::string> ReadUpload(Reader& in);

// What an image's header declares: its format and size. Read without
// decoding anything, so that an image too large to decode is refused from
// its first bytes.
struct ImageHeader {
  bool png = false;  // else JPEG
  uint32_t width = 0, height = 0;
};
// The header of a JPEG or PNG; an error for anything else or an unreadable
// header.
Result<ImageHeader> ReadImageHeader(std::string_view image);

// RGBA pixels, row by row, 4 bytes each, not premultiplied.
struct Pixels {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// Decodes a JPEG or PNG of at most 4096 x 4096 pixels (its header read
// first, so nothing larger is decoded).
Result<Pixels> DecodeImage(std::string_view image);
// Encodes pixels as a JPEG at quality 85; transparent parts come out as if
// the picture lay on black.
Result<std::string> EncodeJPEG(Pixels pixels);
// Encodes pixels as a PNG, without the alpha channel when all are opaque.
Result<std::string> EncodePNG(const Pixels& pixels);

// The middle square of a JPEG or PNG of at most 4096 x 4096 pixels, scaled
// to 256 x 256 by nearest pixel, as PNG or as JPEG (quality 85). A large
// JPEG is decoded already scaled down (by at most 8), averaging each block,
// as long as its square keeps at least 256 pixels a side.
Result<std::string> CropPNG(std::string_view image);
Result<std::string> CropJPEG(std::string_view image);

// Replaces path with bytes as a whole: directory made 0750, a temporary
// ".identity-*" file beside it, mode 0640, renamed over path. A failure
// leaves the previous file untouched and no temporary file behind.
Result<void> atomicWrite(platform::Env& env, const std::string& path, std::string_view bytes);

}  // namespace kelbrin::identity
