/*
 * Tests picture cropping, the upload cap, name validity and the name and logo files. makePNG and
 * makeJPEG build an image from a function that gives each pixel's colour, calling libspng and
 * libjpeg-turbo directly. decodePNG and decodeJPEG turn results back into RGBA so that single
 * pixels can be compared. IdentityFiles gives each file test a fresh temporary directory and the
 * default Env.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "testutil/temp_dir.h"

namespace kelbrin::identity {
namespace {

namespace fs = std::filesystem;
using RGBA = std::array<uint8_t, 4>;

// Pixels are laid out row-major at (y * w + x) * 4, with sizes in size_t. When interlaced is set,
// the image is encoded in Adam7 passes.
std::string makePNG(uint32_t w, uint32_t h, const std::function<RGBA(uint32_t, uint32_t)>& at,
                    bool interlaced = false) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      RGBA c = at(x, y);
      std::copy(c.begin(), c.end(), &px[(size_t{y} * w + x) * 4]);
    }
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &len, &err);
  std::string out(static_cast<char*>(buf), len);
  free(buf);
  spng_ctx_free(ctx);
  return out;
}

std::string makeJPEG(int w, int h, const std::function<RGBA(uint32_t, uint32_t)>& at) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      RGBA c = at(x, y);
      std::copy(c.begin(), c.end(), &px[(size_t(y) * w + x) * 4]);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // Uses 4:4:4 sampling at quality 95, which keeps colours close enough for the small tolerances
  // in the tests.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGBA, &out, &len, TJSAMP_444, 95, 0);
  std::string jpeg(reinterpret_cast<char*>(out), len);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}
std::string makeJPEG(int w, int h, RGBA c) {
  return makeJPEG(w, h, [c](uint32_t, uint32_t) { return c; });
}

struct Decoded {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
  RGBA at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

Decoded decodePNG(const std::string& png) {
  Decoded d;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  spng_get_ihdr(ctx, &ihdr);
  size_t len = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len);
  d.rgba.resize(len);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha, the same flag picture.cc decodes with.
  spng_decode_image(ctx, d.rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  d.w = ihdr.width;
  d.h = ihdr.height;
  spng_ctx_free(ctx);
  return d;
}

Decoded decodeJPEG(const std::string& jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int w, h, ss, cs;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h,
                      &ss, &cs);
  d.w = w;
  d.h = h;
  d.rgba.resize(size_t(w) * h * 4);
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), d.rgba.data(),
                w, 0, h, TJPF_RGBA, 0);
  tjDestroy(tj);
  return d;
}

constexpr RGBA kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255};

TEST(Picture, CropsTheMiddleSquare) {
  // 4096 x 1: the middle 1 x 1 square is column 2047.
  auto wide =
      CropPNG(makePNG(4096, 1, [](uint32_t x, uint32_t) { return x == 2047 ? kRed : kBlue; }));
  ASSERT_TRUE(wide) << wide.error().message();
  Decoded d = decodePNG(*wide);
  ASSERT_EQ(d.w, 256u);
  ASSERT_EQ(d.h, 256u);
  // Every output pixel maps to source column 2047, so the whole square is red; the anti-diagonal
  // is a sample of it.
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(d.at(i, 255 - i), kRed);

  // 300 x 200 (and 200 x 300): columns (rows) 50 to 249, whether the
  // rows come in order or in passes.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced);
    const std::string wide_png = makePNG(
        300, 200,
        [](uint32_t x, uint32_t y) -> RGBA {
          if (x < 50) return kRed;
          if (x >= 250) return kBlue;
          return {static_cast<uint8_t>(x - 50), static_cast<uint8_t>(y), 0, 255};
        },
        interlaced);
    // Byte 28 is IHDR's interlace method. Before it come 8 signature bytes, 4 length bytes, 4 type
    // bytes, then width, height, bit depth, colour type, compression and filter.
    ASSERT_EQ(wide_png[28], interlaced ? 1 : 0) << "the interlace method in the header";
    // An interlaced PNG is not cropped row by row, so the loop exercises both decoding paths.
    auto mid = CropPNG(wide_png);
    ASSERT_TRUE(mid);
    d = decodePNG(*mid);
    // The square is 200 wide from column 50, and output x takes column 50 + 200 * x / 256. So x =
    // 255 gives 249 (red 199), x = 128 gives 150 (red 100), and y = 64 gives row 50.
    EXPECT_EQ(d.at(0, 0), (RGBA{0, 0, 0, 255}));
    EXPECT_EQ(d.at(255, 255), (RGBA{199, 199, 0, 255}));
    EXPECT_EQ(d.at(128, 64), (RGBA{100, 50, 0, 255}));
    auto tall = CropPNG(makePNG(
        200, 300,
        [](uint32_t x, uint32_t y) -> RGBA {
          if (y < 50 || y >= 250) return kRed;
          return {static_cast<uint8_t>(x), static_cast<uint8_t>(y - 50), 0, 255};
        },
        interlaced));
    ASSERT_TRUE(tall);
    d = decodePNG(*tall);
    // In the tall case the square starts at row 50, so (64, 128) takes column 50 and row 150.
    EXPECT_EQ(d.at(0, 0), (RGBA{0, 0, 0, 255}));
    EXPECT_EQ(d.at(255, 255), (RGBA{199, 199, 0, 255}));
    EXPECT_EQ(d.at(64, 128), (RGBA{50, 100, 0, 255}));
  }
  // Rows cut off before the square ends.
  const std::string whole = makePNG(64, 64, [](uint32_t, uint32_t) { return kGreen; });
  EXPECT_FALSE(CropPNG(whole.substr(0, whole.size() / 2)));

  // Small pictures are enlarged, transparency kept in PNG.
  auto tiny = CropPNG(makePNG(2, 2, [](uint32_t x, uint32_t) -> RGBA {
    return x == 0 ? RGBA{10, 20, 30, 128} : kGreen;
  }));
  ASSERT_TRUE(tiny);
  d = decodePNG(*tiny);
  // With side 2, output x takes column 2 * x / 256, so 127 gives 0 and 128 gives 1. Alpha 128
  // survives because EncodePNG writes alpha when any pixel is not opaque.
  EXPECT_EQ(d.at(127, 0), (RGBA{10, 20, 30, 128}));
  EXPECT_EQ(d.at(128, 255), kGreen);
}

TEST(Picture, JPEGInAndOut) {
  // The colour is flat, so JPEG loss stays within a few levels across both encodes.
  auto jpeg = CropJPEG(makeJPEG(300, 200, {200, 40, 40, 255}));
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  Decoded d = decodeJPEG(*jpeg);
  ASSERT_EQ(d.w, 256u);
  ASSERT_EQ(d.h, 256u);
  RGBA c = d.at(128, 128);
  EXPECT_NEAR(c[0], 200, 8);
  EXPECT_NEAR(c[1], 40, 8);
  // A transparent PNG becomes dark in a JPEG.
  auto dark = CropJPEG(makePNG(8, 8, [](uint32_t, uint32_t) { return RGBA{255, 255, 255, 0}; }));
  ASSERT_TRUE(dark);
  // EncodeJPEG multiplies each colour by alpha, so alpha 0 turns white into black.
  EXPECT_LT(decodeJPEG(*dark).at(5, 5)[0], 10);
}

TEST(Picture, LargeJPEGsAreCutFromAScaledDecode) {
  // 4096 x 2048: the middle square is columns 1024 to 3071, its top left
  // quarter green, the rest red; blue beside it.
  auto jpeg = CropJPEG(makeJPEG(4096, 2048, [](uint32_t x, uint32_t y) {
    if (x < 1024 || x >= 3072) return kBlue;
    return x < 2048 && y < 1024 ? kGreen : kRed;
  }));
  // Here want is min(256, 4096, 2048) = 256. The 1/8 scale gives 512 x 256, which still keeps 256,
  // so the square covers columns 128 to 383 and maps one to one onto the output.
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  Decoded d = decodeJPEG(*jpeg);
  ASSERT_EQ(d.w, 256u);
  ASSERT_EQ(d.h, 256u);
  // Each point stays at least 8 pixels from the colour edges at 128, clear of JPEG blocks that
  // blend both colours.
  const struct {
    uint32_t x, y;
    RGBA want;
  } points[] = {{4, 4, kGreen}, {120, 120, kGreen}, {136, 4, kRed},
                {4, 136, kRed}, {251, 251, kRed},   {136, 136, kRed}};
  for (const auto& p : points) {
    RGBA c = d.at(p.x, p.y);
    // A tolerance of 16 allows for loss in both the test's encode and CropJPEG's own.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], p.want[i], 16) << p.x << "," << p.y;
  }
}

TEST(Picture, Refusals) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  struct Case {
    const char* name;
    std::string image;
    const char* want;
  } cases[] = {
      {"empty", "", "image must be at most 3 MB"},
      {"too large", std::string(3145729, '\x89'), "image must be at most 3 MB"},
      {"gif", gif, "choose a JPEG or PNG image up to 4096 x 4096 pixels"},
      {"too wide", makePNG(4097, 1, [](uint32_t, uint32_t) { return kRed; }),
       "choose a JPEG or PNG image up to 4096 x 4096 pixels"},
      {"truncated header", makePNG(4, 4, [](uint32_t, uint32_t) { return kRed; }).substr(0, 20),
       "choose a JPEG or PNG image up to 4096 x 4096 pixels"},
      {"truncated data",
       makePNG(64, 64,
               [](uint32_t x, uint32_t) {
                 return RGBA{uint8_t(x * 3), 1, 2, 255};
               })
           .substr(0, 60),
       "image could not be read"},
      {"bad jpeg", std::string("\xff\xd8\xff\xe0garbage", 11),
       "choose a JPEG or PNG image up to 4096 x 4096 pixels"},
  };
  // Both crops share square, so each refusal must give the same message. Empty input and 3145729
  // bytes (3 MiB + 1) fail the size check before any header is read. The GIF, the 4097-wide PNG,
  // the PNG cut at 20 bytes inside IHDR and the JPEG with garbage after its start marker all fail
  // on the header. The 60-byte cut keeps a whole IHDR, so that PNG fails only when decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = CropPNG(c.image);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message(), c.want);
    auto jpeg = CropJPEG(c.image);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().message(), c.want);
  }
}

TEST(Upload, ReadsAtMostThreeMiB) {
  // 3145728 is exactly kMaxUpload and is accepted; one byte more is refused.
  const std::string max(3145728, 'x'), over(3145729, 'x');
  StringReader exact(max), empty(""), too_much(over);
  EXPECT_EQ(ReadUpload(exact)->size(), 3145728u);
  EXPECT_EQ(ReadUpload(empty)->size(), 0u);
  EXPECT_EQ(ReadUpload(too_much).error().message(), "image must be at most 3 MB");
  struct Broken : Reader {
    // A reader that always fails, whose error must reach the caller unchanged.
    Result<size_t> Read(std::span<char>) override { return Error::New("reset"); }
  } broken;
  EXPECT_EQ(ReadUpload(broken).error().message(), "reset");
}

class IdentityFiles : public testing::Test {
 protected:
  static uint32_t mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // Declared before root_ and data_, which are built from it in declaration order.
  testutil::TempDir tmp_;
  const std::string root_ = tmp_.path();
  const std::string data_ = root_ + "/data";
  platform::Env& env_ = *platform::Env::Default();
};

TEST(Name, Validity) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Tegnestuen", true},
      {std::string("æøå") + std::string(57, 'x'), true},
      {std::string(60, 'x'), true},
      {std::string(61, 'x'), false},
      {"", false},
      {" Tegnestuen", false},
      {"Tegnestuen ", false},
      {"Teg\tnestuen", false},
      {"Teg\x7fnestuen", false},
      {"Teg\xffnestuen", false},
  };
  // Three two-byte letters plus 57 x make 60 characters in 63 bytes, so the limit counts
  // characters. Tab and 0x7f are control characters, and 0xff is not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << c.name;
}

TEST_F(IdentityFiles, NameFile) {
  // data_ does not exist before the first save, so the default is read.
  EXPECT_EQ(Name(env_, data_), "Kelbrin");
  EXPECT_EQ(SaveName(env_, data_, " x").error().message(), "invalid name");
  ASSERT_TRUE(SaveName(env_, data_, "Tegnestuen Ø"));
  EXPECT_EQ(Name(env_, data_), "Tegnestuen Ø");
  EXPECT_EQ(mode(data_ + "/identity.json"), 0640u);
  EXPECT_EQ(mode(data_), 0750u);

  // Writes the file directly, bypassing SaveName's checks.
  auto put = [&](const std::string& text) { std::ofstream(data_ + "/identity.json") << text; };
  put(R"({"NAME":"Andet"})");
  // An upper-case key is still read as the name.
  EXPECT_EQ(Name(env_, data_), "Andet");
  put(R"({"name":"x"})" + std::string(5000, ' '));
  EXPECT_EQ(Name(env_, data_), "Kelbrin") << "files above 4096 bytes are ignored";
  put(R"({"name":" padded"})");
  EXPECT_EQ(Name(env_, data_), "Kelbrin");
  put(R"({"name":"x"} trailing)");
  EXPECT_EQ(Name(env_, data_), "Kelbrin");
  put(R"({"name":5})");
  EXPECT_EQ(Name(env_, data_), "Kelbrin");
}

TEST_F(IdentityFiles, LogoFile) {
  // With no logo saved, the missing file's own error passes through.
  auto missing = Logo(env_, data_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), platform::ErrNotExist));
  EXPECT_TRUE(ResetLogo(env_, data_));

  // A 10 x 20 upload comes back as a 256-wide PNG saved with mode 0640.
  ASSERT_TRUE(SaveLogo(env_, data_, makePNG(10, 20, [](uint32_t, uint32_t) { return kRed; })));
  auto logo = Logo(env_, data_);
  ASSERT_TRUE(logo);
  EXPECT_EQ(decodePNG(*logo).w, 256u);
  EXPECT_EQ(mode(data_ + "/identity-logo.png"), 0640u);
  EXPECT_EQ(SaveLogo(env_, data_, "GIF89a").error().message(),
            "choose a JPEG or PNG image up to 4096 x 4096 pixels");
  EXPECT_EQ(*Logo(env_, data_), *logo) << "a refused upload keeps the logo";

  std::ofstream(root_ + "/other.png") << "not a logo";
  fs::remove(data_ + "/identity-logo.png");
  // A link in place of the logo is refused even though its target is a regular file.
  fs::create_symlink(root_ + "/other.png", data_ + "/identity-logo.png");
  EXPECT_EQ(Logo(env_, data_).error().message(), "invalid logo");
  fs::remove(data_ + "/identity-logo.png");
  // 1048577 bytes is one past kMaxPicture.
  std::ofstream(data_ + "/identity-logo.png") << std::string(1048577, 'x');
  EXPECT_EQ(Logo(env_, data_).error().message(), "invalid logo");
  EXPECT_TRUE(ResetLogo(env_, data_));
  EXPECT_FALSE(fs::exists(data_ + "/identity-logo.png"));
  for (const auto& e : fs::directory_iterator(data_)) {
    // rfind at position 0 tests for a prefix, so no ".identity-" file may be left behind by the
    // saves.
    EXPECT_NE(e.path().filename().string().rfind(".identity-", 0), 0u) << "temporary file left";
  }
}

}  // namespace
}  // namespace kelbrin::identity
