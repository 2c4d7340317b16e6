// The PNG loader against files written by libpng: accepted colour types and
// their pixel layout, and every refusal with its code.
#include <png.h>
#include <string.h>
#include <zlib.h>

#include "fake_test.h"
#include "gfx/image.h"
#include "png_fixture.h"

namespace {

// Checks the loader from file to pixels: a PngSpec is encoded by libpng, put stores the bytes
// under the path that belongs to a name, and load or a direct call reads them back. pixels then
// copies the surface's bytes out, to be compared with literal values or with the noise that went
// in. A returned surface belongs to the test, which frees it once the checks are done. Refusals
// run through a table that pairs each damaged or unsupported file with its return code.
class ImageTest : public FakeKernelTest {
 protected:
  void put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(fake_write_file("/res/images/" + name + ".png", bytes));
  }
  // Loads `name`, expecting success; the caller frees the surface.
  ImageSurface* load(const char* name) {
    ImageSurface* s = nullptr;
    // ASSERT macros need a void function, so a failure is only recorded here and callers check the
    // result for null before they read it.
    EXPECT_EQ(load_image_surface(name, &s), 0);
    return s;
  }
  static std::vector<uint8_t> pixels(const ImageSurface* s) {
    const uint8_t* p = static_cast<const uint8_t*>(s->data);
    // Takes the rows to lie back to back, four bytes to a pixel: 7 by 5 gives 140 bytes.
    return std::vector<uint8_t>(p, p + size_t(s->width) * s->height * 4);
  }
};

// The file with its header's width and height replaced (and the CRC made
// right again), as no encoder would write it for so large an image.
std::string with_size(std::string file, uint32_t width, uint32_t height) {
  const uint32_t v[2] = {width, height};
  // The header's data starts at offset 16, after the 8-byte signature and the chunk's length and
  // type, and PNG stores the high byte first. A width of 100000 (0x186A0) becomes 00 01 86 A0 at
  // offsets 16 to 19; the height follows at 20.
  for (int i = 0; i < 2; i++)
    for (int b = 0; b < 4; b++) file[16 + 4 * i + b] = char(v[i] >> (24 - 8 * b));
  // The CRC covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from offset 12.
  // With a stale CRC the file would be refused as corrupt, not for its size.
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data() + 12), 17));
  for (int b = 0; b < 4; b++) file[29 + b] = char(crc >> (24 - 8 * b));
  return file;
}

std::string rgb_file(int width, int height, const std::vector<uint8_t>& rgb, bool interlaced = false) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.pixels = rgb;
  spec.interlaced = interlaced;
  return png_encode(spec);
}

TEST_F(ImageTest, RefusedFilesGiveTheirCodesAndStoreNothing) {
  std::string good = rgb_file(4, 4, png_noise(48, 1));
  PngSpec rgb16;
  rgb16.bit_depth = 16;
  rgb16.width = 2;
  // Two pixels of three channels, two bytes each: 12 bytes.
  rgb16.pixels = png_noise(12, 2);
  PngSpec grey;
  grey.color_type = PNG_COLOR_TYPE_GRAY;
  grey.pixels = {7};
  PngSpec grey_alpha;
  grey_alpha.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  grey_alpha.pixels = {7, 9};
  // Seven bytes are one short of a signature, and the wrong signature differs in its eighth byte
  // only. "xxxx" replaces the height without renewing the CRC. The cut at 2000 bytes keeps the
  // header but loses most of the 12288 noise bytes.
  struct Case {
    const char* what;
    bool present;
    std::string bytes;
    int code;
  } cases[] = {
      {"missing", false, "", -1},
      {"empty", true, "", -2},
      {"seven bytes", true, good.substr(0, 7), -2},
      {"wrong signature", true, "\x89PNG\r\n\x1a\x0b" + good.substr(8), -3},
      {"16-bit RGB", true, png_encode(rgb16), -7},
      {"grey", true, png_encode(grey), -7},
      {"grey with alpha", true, png_encode(grey_alpha), -7},
      {"header intact, rows cut off", true, rgb_file(64, 64, png_noise(64 * 64 * 3, 3)).substr(0, 2000), -6},
      {"corrupt header chunk", true, good.substr(0, 20) + "xxxx" + good.substr(24), -6},
      {"too large for memory", true, with_size(png_encode(PngSpec()), 100000, 100000), -8},
  };
  // The missing case has to come first, as nothing removes the picture once a later case has
  // written it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present) put("picture", c.bytes);
    // A marker that is compared but never dereferenced; null would not show whether a refusal had
    // cleared the pointer.
    ImageSurface* s = reinterpret_cast<ImageSurface*>(0x1);
    EXPECT_EQ(load_image_surface("picture", &s), c.code);
    EXPECT_EQ(s, reinterpret_cast<ImageSurface*>(0x1));
  }
}

TEST_F(ImageTest, RgbIsWidenedToRgbxInPlace) {
  // Width 1 is the case where a forward copy would overrun its own source.
  put("one", rgb_file(1, 2, {10, 20, 30, 40, 50, 60}));
  ImageSurface* s = load("one");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, 2);
  // The stride counts pixels, not bytes.
  EXPECT_EQ(s->stride, 1);
  EXPECT_EQ(pixels(s), (std::vector<uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  free(s);

  std::vector<uint8_t> rgb = png_noise(7 * 5 * 3, 4);
  put("wide", rgb_file(7, 5, rgb));
  s = load("wide");
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> want;
  for (size_t i = 0; i < rgb.size(); i += 3) want.insert(want.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  EXPECT_EQ(pixels(s), want);
  free(s);
}

TEST_F(ImageTest, SurfaceIsOneBlockWithItsPixelsAfterTheDescriptor) {
  PngSpec spec = png_noise_image(3, 4, 4, 5);
  put("rgba", png_encode(spec));
  ImageSurface* s = load("rgba");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, 32u);
  EXPECT_EQ(s->width, 3u);
  EXPECT_EQ(s->height, 4u);
  EXPECT_EQ(s->stride, 3);
  EXPECT_EQ(s->format, 1);
  EXPECT_EQ(s->data, reinterpret_cast<uint8_t*>(s) + 32);
  EXPECT_EQ(pixels(s), spec.pixels);  // exactly as decoded, alpha untouched
  free(s);
}

TEST_F(ImageTest, PalettesExpandToRgba) {
  PngSpec spec;
  spec.color_type = PNG_COLOR_TYPE_PALETTE;
  spec.width = 3;
  spec.height = 1;
  spec.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  // Palette indices, one byte each at depth 8: blue, red, green.
  spec.pixels = {2, 0, 1};
  put("opaque", png_encode(spec));
  spec.trns = {128, 0};  // entry 2 has no alpha entry: opaque
  put("translucent", png_encode(spec));

  ImageSurface* s = load("opaque");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, 1);
  EXPECT_EQ(pixels(s), (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255}));
  free(s);
  s = load("translucent");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->format, 1);
  // Red takes alpha 128 and green alpha 0, and green keeps its colour although it is invisible.
  EXPECT_EQ(pixels(s), (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 128, 0, 255, 0, 0}));
  free(s);
}

TEST_F(ImageTest, InterlacedFileGivesTheSamePixels) {
  std::vector<uint8_t> rgb = png_noise(9 * 9 * 3, 6);
  put("plain", rgb_file(9, 9, rgb));
  // Nine is no multiple of Adam7's 8-pixel tile, so the passes differ in width: the first has two
  // columns, the second one.
  put("adam7", rgb_file(9, 9, rgb, true));
  ImageSurface* plain = load("plain");
  ImageSurface* adam7 = load("adam7");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(adam7, nullptr);
  EXPECT_EQ(pixels(adam7), pixels(plain));
  free(plain);
  free(adam7);
}

TEST_F(ImageTest, LongNameIsCutNotOverrun) {
  std::string name(400, 'n');
  ImageSurface* s = nullptr;
  EXPECT_EQ(load_image_surface(name.c_str(), &s), -1);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
