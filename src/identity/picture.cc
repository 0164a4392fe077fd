// Square pictures: header check, decode, middle square, nearest-pixel
// scaling to 256 x 256, encode. Decoders see only images whose header
// promised at most 4096 x 4096 pixels.
#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "identity/identity.h"

namespace kelbrin::identity {
namespace {

constexpr int kSide = 256;
constexpr uint32_t kMaxDimension = 4096;

const char kTooBig[] = "image must be at most 3 MB";
const char kBadHeader[] = "choose a JPEG or PNG image up to 4096 x 4096 pixels";
const char kUnreadable[] = "image could not be read";
const char kUnsaved[] = "image could not be saved";

bool isPNG(std::string_view b) {
  return b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
}
bool isJPEG(std::string_view b) { return b.size() >= 2 && b[0] == '\xff' && b[1] == '\xd8'; }

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Spng = std::unique_ptr<spng_ctx, SpngFree>;

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Tj = std::unique_ptr<void, TjFree>;

Spng pngDecoder(std::string_view image) {
  Spng ctx(spng_ctx_new(0));
  if (!ctx) return nullptr;
  spng_set_image_limits(ctx.get(), kMaxDimension, kMaxDimension);
  // Ancillary chunks may inflate; keep what they can cost small.
  spng_set_chunk_limits(ctx.get(), 4 << 20, 8 << 20);
  if (spng_set_png_buffer(ctx.get(), image.data(), image.size()) != 0) return nullptr;
  return ctx;
}

Result<ImageHeader> header(std::string_view image) {
  if (isPNG(image)) {
    Spng ctx = pngDecoder(image);
    spng_ihdr ihdr{};
    if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0) return Error::New(kBadHeader);
    return ImageHeader{.png = true, .width = ihdr.width, .height = ihdr.height};
  }
  if (isJPEG(image)) {
    Tj tj(tjInitDecompress());
    int jw = 0, jh = 0, subsamp = 0, colorspace = 0;
    if (!tj || tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(image.data()),
                                   image.size(), &jw, &jh, &subsamp, &colorspace) != 0) {
      return Error::New(kBadHeader);
    }
    return ImageHeader{
        .png = false, .width = static_cast<uint32_t>(jw), .height = static_cast<uint32_t>(jh)};
  }
  return Error::New(kBadHeader);
}

// Step 1 and 2: size, format and dimensions from the header alone.
Result<void> checkHeader(std::string_view image) {
  if (image.empty() || image.size() > kMaxUpload) return Error::New(kTooBig);
  ASSIGN_OR_RETURN(ImageHeader h, header(image));
  if (h.width < 1 || h.height < 1 || h.width > kMaxDimension || h.height > kMaxDimension) {
    return Error::New(kBadHeader);
  }
  return Ok();
}

Result<Pixels> decodePNG(std::string_view image) {
  Spng ctx = pngDecoder(image);
  spng_ihdr ihdr{};
  size_t len = 0;
  if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len) != 0) {
    return Error::New(kUnreadable);
  }
  Pixels p{ihdr.width, ihdr.height, std::vector<uint8_t>(len)};
  if (spng_decode_image(ctx.get(), p.rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) {
    return Error::New(kUnreadable);
  }
  return p;
}

// Decodes at the smallest of libjpeg-turbo's scales (down to 1/8) whose
// shorter side is still at least min_side pixels (or the whole image, when
// that is smaller): a large photo cut down to a small square never lies in
// memory at full size. 0 decodes at full size.
Result<Pixels> decodeJPEG(std::string_view image, int min_side = 0) {
  Tj tj(tjInitDecompress());
  const auto* src = reinterpret_cast<const unsigned char*>(image.data());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (!tj || tjDecompressHeader3(tj.get(), src, image.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return Error::New(kUnreadable);
  }
  if (min_side > 0) {
    const int want = std::min({min_side, w, h});
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    const int full_w = w, full_h = h;
    for (int i = 0; factors != nullptr && i < count; ++i) {
      const tjscalingfactor f = factors[i];
      const int sw = TJSCALED(full_w, f), sh = TJSCALED(full_h, f);
      if (f.num <= f.denom && std::min(sw, sh) >= want && sw < w) {
        w = sw;
        h = sh;
      }
    }
  }
  Pixels p{static_cast<uint32_t>(w), static_cast<uint32_t>(h),
           std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    // CMYK JPEGs are stored inverted (255 = no ink): red = c * k / 255.
    if (tjDecompress2(tj.get(), src, image.size(), p.rgba.data(), w, 0, h, TJPF_CMYK, 0) != 0) {
      return Error::New(kUnreadable);
    }
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
      unsigned c = p.rgba[i], m = p.rgba[i + 1], y = p.rgba[i + 2], k = p.rgba[i + 3];
      p.rgba[i] = static_cast<uint8_t>(c * k / 255);
      p.rgba[i + 1] = static_cast<uint8_t>(m * k / 255);
      p.rgba[i + 2] = static_cast<uint8_t>(y * k / 255);
      p.rgba[i + 3] = 255;
    }
    return p;
  }
  if (tjDecompress2(tj.get(), src, image.size(), p.rgba.data(), w, 0, h, TJPF_RGBA, 0) != 0) {
    return Error::New(kUnreadable);
  }
  return p;
}

// Where the middle square of a width x height image lies, and which
// source pixel each of its 256 x 256 pixels takes (nearest pixel).
struct squareMap {
  squareMap(uint64_t width, uint64_t height)
      : side(std::min(width, height)), left((width - side) / 2), top((height - side) / 2) {}
  uint64_t row(uint64_t y) const { return top + side * y / kSide; }
  // Fills out's row y from the source row src (RGBA).
  void sample(const uint8_t* src, Pixels& out, uint64_t y) const {
    for (uint64_t x = 0; x < kSide; ++x) {
      std::memcpy(&out.rgba[(y * kSide + x) * 4], &src[(left + side * x / kSide) * 4], 4);
    }
  }
  uint64_t side, left, top;
};

// The square of a PNG that is not interlaced, decoded row by row down to
// the square's last row and keeping one row at a time; nullopt for an
// interlaced PNG, whose rows come in passes.
Result<std::optional<Pixels>> squareByRows(std::string_view image) {
  Spng ctx = pngDecoder(image);
  spng_ihdr ihdr{};
  size_t len = 0;
  if (!ctx || spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len) != 0) {
    return Error::New(kUnreadable);
  }
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) return std::nullopt;
  if (spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                        SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE) != 0) {
    return Error::New(kUnreadable);
  }
  const squareMap map(ihdr.width, ihdr.height);
  std::vector<uint8_t> row(len / ihdr.height);
  Pixels out{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  uint64_t y = 0;
  for (uint64_t r = 0; y < kSide; ++r) {
    // The last row comes with SPNG_EOI.
    const int got = spng_decode_row(ctx.get(), row.data(), row.size());
    if (got != 0 && got != SPNG_EOI) return Error::New(kUnreadable);
    for (; y < kSide && map.row(y) == r; ++y) map.sample(row.data(), out, y);
    if (got == SPNG_EOI) break;
  }
  if (y < kSide) return Error::New(kUnreadable);
  return out;
}

// Steps 1 to 5: the middle square scaled to 256 x 256 by nearest pixel.
Result<Pixels> square(std::string_view image) {
  RETURN_IF_ERROR(checkHeader(image));
  if (isPNG(image)) {
    ASSIGN_OR_RETURN(auto by_rows, squareByRows(image));
    if (by_rows) return std::move(*by_rows);
  }
  ASSIGN_OR_RETURN(Pixels src, isPNG(image) ? decodePNG(image) : decodeJPEG(image, kSide));
  const squareMap map(src.width, src.height);
  Pixels out{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4)};
  for (uint64_t y = 0; y < kSide; ++y) {
    map.sample(&src.rgba[map.row(y) * src.width * 4], out, y);
  }
  return out;
}

}  // namespace

Result<std::string> EncodePNG(const Pixels& p) {
  bool opaque = true;
  for (size_t i = 3; i < p.rgba.size(); i += 4) opaque = opaque && p.rgba[i] == 255;
  // Opaque pictures are written without the alpha channel.
  std::vector<uint8_t> rgb;
  if (opaque) {
    rgb.reserve(p.rgba.size() / 4 * 3);
    for (size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), &p.rgba[i], &p.rgba[i + 3]);
  }
  Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Error::New(kUnsaved);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = p.width;
  ihdr.height = p.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const std::vector<uint8_t>& img = opaque ? rgb : p.rgba;
  if (spng_set_ihdr(ctx.get(), &ihdr) != 0 ||
      spng_encode_image(ctx.get(), img.data(), img.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) !=
          0) {
    return Error::New(kUnsaved);
  }
  size_t len = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&free)> buf(spng_get_png_buffer(ctx.get(), &len, &err), &free);
  if (!buf || err != 0) return Error::New(kUnsaved);
  return std::string(static_cast<const char*>(buf.get()), len);
}

Result<std::string> CropPNG(std::string_view image) {
  ASSIGN_OR_RETURN(Pixels sq, square(image));
  ASSIGN_OR_RETURN(std::string out, EncodePNG(sq));
  if (out.size() > kMaxPicture) return Error::New(kUnsaved);
  return out;
}

Result<ImageHeader> ReadImageHeader(std::string_view image) { return header(image); }

Result<Pixels> DecodeImage(std::string_view image) {
  ASSIGN_OR_RETURN(ImageHeader h, header(image));
  if (h.width < 1 || h.height < 1 || h.width > kMaxDimension || h.height > kMaxDimension) {
    return Error::New(kBadHeader);
  }
  return h.png ? decodePNG(image) : decodeJPEG(image);
}

Result<std::string> EncodeJPEG(Pixels p) {
  // JPEG has no transparency: what is transparent comes out dark, as if the
  // picture lay on black.
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    for (int c = 0; c < 3; ++c) p.rgba[i + c] = static_cast<uint8_t>(p.rgba[i + c] * a / 255);
  }
  Tj tj(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long len = 0;
  if (!tj ||
      tjCompress2(tj.get(), p.rgba.data(), static_cast<int>(p.width), 0, static_cast<int>(p.height),
                  TJPF_RGBA, &out, &len, TJSAMP_420, 85, 0) != 0) {
    if (out != nullptr) tjFree(out);
    return Error::New(kUnsaved);
  }
  std::string jpeg(reinterpret_cast<const char*>(out), len);
  tjFree(out);
  return jpeg;
}

Result<std::string> CropJPEG(std::string_view image) {
  ASSIGN_OR_RETURN(Pixels sq, square(image));
  ASSIGN_OR_RETURN(std::string jpeg, EncodeJPEG(std::move(sq)));
  if (jpeg.size() > kMaxPicture) return Error::New(kUnsaved);
  return jpeg;
}

}  // namespace kelbrin::identity
