// Drawing through the rasterizer onto the fake framebuffer, at 16 and 32 bits
// per pixel. The oracle is the blend the layer asks for, worked out here:
// with source alpha a the factor is f = a + (a >> 7), and each component
// becomes D + ((S - D) * f >> 8) at the buffer's width (S cut to that width
// first, the shift rounding towards minus infinity).
#include <png.h>
#include <limits.h>
#include <stdlib.h>

#include "fake_test.h"
#include "gfx/font.h"
#include "gfx/gfx.h"
#include "gfx/image.h"
#include "png_fixture.h"

namespace {

struct Rgb {
  int r, g, b;
};

class DrawingTest : public FakeKernelTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    FakeFbConfig config;
    config.bpp = GetParam();
    config.xres = 320;
    config.yres = 240;
    fake_fb_create(config);
    testing::internal::CaptureStderr();
    ASSERT_EQ(gfx_init(), 0);
    testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    gfx_exit();
    FakeKernelTest::TearDown();
  }

  bool deep() const { return GetParam() == 32; }
  // The red, green and blue fields of a pixel as stored, at the buffer's widths.
  Rgb fields(uint32_t raw) const {
    if (deep()) return {int(raw & 255), int((raw >> 8) & 255), int((raw >> 16) & 255)};
    return {int(raw >> 11) & 31, int(raw >> 5) & 63, int(raw) & 31};
  }
  Rgb shown(int x, int y) const { return fields(fake_fb_pixel(fake_fb_shown_page(), x, y)); }
  // An opaque 8-bit colour as the buffer stores it.
  Rgb opaque(Rgb c) const { return deep() ? c : Rgb{c.r >> 3, c.g >> 2, c.b >> 3}; }
  // Source `s` (8-bit) with alpha `a` over destination fields `d`.
  Rgb blend(Rgb s, int a, Rgb d) const {
    Rgb cut = opaque(s);
    int f = a + (a >> 7);
    auto one = [f](int s, int d) { return (((s - d) * f) + (d << 8)) >> 8; };
    return {one(cut.r, d.r), one(cut.g, d.g), one(cut.b, d.b)};
  }
  void expect_at(int x, int y, Rgb want) const {
    Rgb got = shown(x, y);
    EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b)
        << "at (" << x << ", " << y << "): got " << got.r << "," << got.g << "," << got.b << " want " << want.r << ","
        << want.g << "," << want.b;
  }
  void clear(Rgb c) {
    gfx_color(c.r, c.g, c.b, 255);
    gfx_fill(0, 0, gfx_width(), gfx_height());
  }
  ImageSurface* load(const std::string& name, const PngSpec& spec) {
    EXPECT_TRUE(fake_write_file("/res/images/" + name + ".png", png_encode(spec)));
    ImageSurface* s = nullptr;
    EXPECT_EQ(load_image_surface(name.c_str(), &s), 0);
    return s;
  }
};

const Rgb kBlack = {0, 0, 0};
const Rgb kWhite = {255, 255, 255};

TEST_P(DrawingTest, FillCoversItsRectangleAndBlendsByAlpha) {
  clear(kBlack);
  gfx_color(255, 255, 255, 255);
  gfx_fill(10, 20, 30, 40);
  gfx_color(0, 0, 255, 128);
  gfx_fill(20, 30, 50, 60);
  gfx_color(255, 0, 0, 255);
  gfx_fill(5, 5, 5, 50);    // no width
  gfx_fill(60, 60, 70, 59);  // no height
  gfx_fill(-100, 230, 1000, 1000);  // clipped to the bottom rows
  gfx_flip();

  const Rgb white = opaque(kWhite), black = opaque(kBlack);
  expect_at(10, 20, white);
  expect_at(19, 39, white);
  expect_at(29, 29, white);
  expect_at(9, 20, black);
  expect_at(30, 20, black);
  expect_at(10, 19, black);
  expect_at(25, 35, blend({0, 0, 255}, 128, white));
  expect_at(49, 59, blend({0, 0, 255}, 128, black));
  expect_at(50, 59, black);
  expect_at(49, 60, black);
  expect_at(5, 10, black);
  expect_at(65, 59, black);
  expect_at(0, 229, black);
  expect_at(0, 230, opaque({255, 0, 0}));
  expect_at(319, 239, opaque({255, 0, 0}));
}

TEST_P(DrawingTest, TextPutsGlyphsInTheCurrentColourOnTheirCells) {
  std::vector<unsigned char> font(FONT_BITMAP_WIDTH * FONT_BITMAP_HEIGHT);
  font_decode(font_data, font.data(), font.size());
  clear(kBlack);
  gfx_color(255, 255, 0, 255);
  // A tab and a byte above 127 leave one empty cell each.
  EXPECT_EQ(gfx_text(0, 17, "Hi\t\xff!"), 50);
  EXPECT_EQ(gfx_text(7, 100, ""), 7);
  gfx_flip();

  const char cells[] = {'H', 'i', 0, 0, '!', 0};
  for (int y = 0; y < 20; y++) {
    for (int x = 0; x < 60; x++) {
      // The cells are rows 1 to 18: y = 17 is the baseline offset (16) below the top.
      char c = cells[x / 10];
      bool ink = c != 0 && y >= 1 && y <= 18 && font[(y - 1) * FONT_BITMAP_WIDTH + (c - 32) * 10 + x % 10];
      expect_at(x, y, ink ? opaque({255, 255, 0}) : opaque(kBlack));
    }
  }
}

TEST_P(DrawingTest, BlitCopiesTheSourceRectangleBlendedByTexelAlpha) {
  PngSpec rgba = png_noise_image(8, 6, 4, 7);
  const int alphas[] = {0, 128, 255, 37};
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = uint8_t(alphas[(i / 4) % 4]);
  ImageSurface* image = load("rgba", rgba);
  PngSpec rgb = png_noise_image(3, 2, 3, 8);
  ImageSurface* opaque_image = load("rgb", rgb);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(opaque_image, nullptr);

  const Rgb grey = {100, 150, 200};
  clear(grey);  // also leaves the current colour opaque, which the RGB image keeps
  gfx_blit(image, 2, 1, 5, 4, 100, 200);
  gfx_blit(opaque_image, 0, 0, 3, 2, 10, 10);
  gfx_blit(nullptr, 0, 0, 3, 2, 20, 20);  // a missing image draws nothing
  gfx_flip();

  const Rgb under = opaque(grey);
  for (int j = 0; j < 4; j++) {
    for (int i = 0; i < 5; i++) {
      const uint8_t* t = &rgba.pixels[((1 + j) * 8 + 2 + i) * 4];
      expect_at(100 + i, 200 + j, blend({t[0], t[1], t[2]}, t[3], under));
    }
  }
  expect_at(99, 200, under);
  expect_at(105, 200, under);
  expect_at(100, 204, under);
  for (int j = 0; j < 2; j++) {
    for (int i = 0; i < 3; i++) {
      const uint8_t* t = &rgb.pixels[(j * 3 + i) * 3];
      expect_at(10 + i, 10 + j, opaque({t[0], t[1], t[2]}));
    }
  }
  expect_at(20, 20, under);
  free(image);
  free(opaque_image);
}

TEST_P(DrawingTest, BlitIsCutToTheImageAndTheScreen) {
  PngSpec spec = png_noise_image(10, 4, 3, 9);  // opaque
  ImageSurface* image = load("small", spec);
  ASSERT_NE(image, nullptr);
  const Rgb grey = {100, 150, 200};
  clear(grey);
  struct Blit {
    int sx, sy, w, h, dx, dy;
  } blits[] = {
      {-3, -2, 40, 30, 50, 60},  // more than the image on every side: texels (0..9, 0..3) at (53, 62)
      {4, 1, 100, 100, 315, 235},  // past the screen's corner: texels (4..8, 1..3) at (315, 235)
      {0, 0, 10, 4, -7, -1},       // off the top left: texels (7..9, 1..3) at (0, 0)
      {INT_MIN, INT_MIN, INT_MAX, INT_MAX, INT_MAX, 0},
      {0, 0, INT_MAX, INT_MAX, INT_MIN, INT_MIN},
      {9, 3, INT_MIN, 5, 0, 100},
  };
  for (const Blit& b : blits) gfx_blit(image, b.sx, b.sy, b.w, b.h, b.dx, b.dy);
  gfx_flip();

  // Where each screen pixel's texel comes from, if from anywhere.
  auto texel_at = [](int x, int y, int* tx, int* ty) {
    if (x >= 53 && x < 63 && y >= 62 && y < 66) return *tx = x - 53, *ty = y - 62, true;
    if (x >= 315 && x < 320 && y >= 235 && y < 238) return *tx = x - 311, *ty = y - 234, true;
    if (x < 3 && y < 3) return *tx = x + 7, *ty = y + 1, true;
    return false;
  };
  for (int y = 0; y < 240; y++) {
    for (int x = 0; x < 320; x++) {
      int tx, ty;
      if (texel_at(x, y, &tx, &ty)) {
        const uint8_t* t = &spec.pixels[size_t(ty * 10 + tx) * 3];
        expect_at(x, y, opaque({t[0], t[1], t[2]}));
      } else if ((x % 8 == 0 && y % 8 == 0) || (x > 40 && x < 80 && y > 50 && y < 100)) {
        expect_at(x, y, opaque(grey));
      }
    }
  }
  free(image);
}

TEST_P(DrawingTest, TwoFlipsInARowShowTheSamePictureOnBothPages) {
  clear({0, 0, 255});
  gfx_color(255, 255, 255, 255);
  gfx_text(20, 40, "recovery");
  gfx_flip();
  gfx_flip();
  std::string memory = fake_read_file("/dev/graphics/fb0");
  ASSERT_EQ(memory.size() % 2, 0u);
  EXPECT_TRUE(memory.substr(0, memory.size() / 2) == memory.substr(memory.size() / 2));
}

// A frame as the recovery screen draws it, with the program's own images:
// the icon centred, the progress bar under it half filled, dimmed log text.
// The picture is saved in the build tree for a person to look at.
TEST_P(DrawingTest, ScreenFrameWithIconBarAndText) {
  const char* source = getenv("RECOVERY_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // The phone's own screen size rather than the small one of the other cases.
  gfx_exit();
  FakeFbConfig config;
  config.bpp = GetParam();
  fake_fb_create(config);
  testing::internal::CaptureStderr();
  ASSERT_EQ(gfx_init(), 0);
  testing::internal::GetCapturedStderr();
  ImageSurface* images[3] = {};
  const char* names[3] = {"icon_installing", "progress_empty", "progress_fill"};
  for (int i = 0; i < 3; i++) {
    FILE* f = fopen((std::string(source) + "/res/images/" + names[i] + ".png").c_str(), "rb");
    ASSERT_NE(f, nullptr) << names[i];
    std::string bytes;
    int c;
    while ((c = fgetc(f)) != EOF) bytes.push_back(char(c));
    fclose(f);
    ASSERT_TRUE(fake_write_file(std::string("/res/images/") + names[i] + ".png", bytes));
    ASSERT_EQ(load_image_surface(names[i], &images[i]), 0) << names[i];
  }
  ImageSurface *icon = images[0], *empty = images[1], *fill = images[2];
  const int w = gfx_width(), h = gfx_height();
  const int bw = int(empty->width), bh = int(empty->height);
  const int icon_x = (w - int(icon->width)) / 2, icon_y = (h - int(icon->height)) / 2;
  const int bar_x = (w - bw) / 2, bar_y = (3 * h + int(icon->height) - 2 * bh) / 4;

  clear(kBlack);
  gfx_blit(icon, 0, 0, icon->width, icon->height, icon_x, icon_y);
  const int p = bw / 2;
  gfx_blit(fill, 0, 0, p, bh, bar_x, bar_y);
  gfx_blit(empty, p, 0, bw - p, bh, bar_x + p, bar_y);
  gfx_color(0, 0, 0, 160);
  gfx_fill(0, 0, w, h);
  gfx_color(255, 255, 0, 255);
  gfx_text(0, 17, "Installing update...");
  gfx_text(0, 35, "Verifying update package...");
  gfx_flip();

  // In the test's working directory (the build's tests/gfx).
  EXPECT_TRUE(fake_fb_save_png("gfx-frame-" + std::to_string(GetParam()) + ".png"));

  // The icon's centre texel (opaque) over black, then dimmed.
  const uint8_t* centre =
      static_cast<const uint8_t*>(icon->data) + ((icon->height / 2) * icon->width + icon->width / 2 + 30) * 4;
  ASSERT_EQ(centre[3], 255);
  expect_at(icon_x + int(icon->width) / 2 + 30, icon_y + int(icon->height) / 2,
            blend(kBlack, 160, opaque({centre[0], centre[1], centre[2]})));
  // Left of the cut the bar is the fill image, right of it the empty one.
  const uint8_t* f = static_cast<const uint8_t*>(fill->data) + ((bh / 2) * bw + 10) * 4;
  const uint8_t* e = static_cast<const uint8_t*>(empty->data) + ((bh / 2) * bw + bw - 10) * 4;
  ASSERT_EQ(f[3], 255);
  ASSERT_EQ(e[3], 255);
  expect_at(bar_x + 10, bar_y + bh / 2, blend(kBlack, 160, opaque({f[0], f[1], f[2]})));
  expect_at(bar_x + bw - 10, bar_y + bh / 2, blend(kBlack, 160, opaque({e[0], e[1], e[2]})));
  for (ImageSurface* image : images) free(image);
}

INSTANTIATE_TEST_SUITE_P(Depths, DrawingTest, testing::Values(16, 32));

}  // namespace
