// The hand-written scanlines, packing, clears and copy_pixels.
#include "raster/RasterInternal.h"
#include "raster_fixture.h"

namespace {

using ScanlineTest = RasterTest;

// Components are 16.16 values with 0xFF0000 as full. A pixel narrower than 32 bits is repeated
// until it fills the word, so the expected values hold two or four copies of it.
TEST(PackColor, TopBitsOfEachComponent) {
  const int32_t white = 0xFF0000;
  EXPECT_EQ(0xFFFFFFFFu, pack_color(FORMAT_RGBA_8888, white, white, white, white));
  EXPECT_EQ(0xFFFFFFFFu, pack_color(FORMAT_RGB_565, white, white, white, white));
  // 0x80007F: the top bits, no rounding.
  const int32_t half = 0x80007F;
  // 0x80 keeps 16 of 5 bits and 32 of 6 bits: 16 << 11 | 32 << 5 | 16 = 0x8410. The factor 0x10001
  // puts it in both halves.
  EXPECT_EQ(0x8410u * 0x10001u, pack_color(FORMAT_RGB_565, half, half, half, 0));
  EXPECT_EQ(0x80000080u, pack_color(FORMAT_RGBA_8888, half, 0, 0, half));
  EXPECT_EQ(0x00FF0080u, pack_color(FORMAT_RGBX_8888, half, 0, white, white));  // no alpha bits
  EXPECT_EQ(0x80808080u, pack_color(FORMAT_A_8, 0, 0, 0, half));
  EXPECT_EQ(0xE0E0E0E0u, pack_color(FORMAT_RGB_332, white, 0, 0, 0));
  EXPECT_EQ(0x0FF00FF0u, pack_color(FORMAT_RGBA_4444, 0, white, white, 0));
  EXPECT_EQ(0u, pack_color(12, white, white, white, white));  // unused id
}

// Format-1 texels at (5, 7) of a texture drawn one-to-one at `x` of row 0.
struct TexelRow {
  // Row 7 is the last row of the texture. Texels that are not set stay zero.
  TestBuffer texture{16, 8, FORMAT_RGBA_8888, 4};
  void set(int x, uint32_t w) { memcpy(&texture.bytes[4 * (7 * 16 + x)], &w, 4); }
};

TEST_F(ScanlineTest, Convert8888To565) {
  TestBuffer fb(8, 2, FORMAT_RGB_565, 2);
  fb.fill16(0x1234);
  TexelRow tx;
  tx.set(5, 0xFF00FF00);  // green only
  tx.set(6, 0x00FFFFFF);
  tx.set(7, 0x12345678);
  ctx->set_color_buffer(ctx, &fb.surface);
  texture_state(&tx.texture.surface);
  ctx->set_texture_coord(ctx, 5 - 1, 7);  // pixel 1 (an odd address) shows texel 5
  // The arguments are left, top, right and bottom, with right and bottom excluded, so this draws
  // pixel 1 alone. The later fill covers an odd start followed by further pixels.
  ctx->fill_rect(ctx, 1, 0, 2, 1);
  ASSERT_EQ(scanline_8888_to_565, ctx->scanline);
  EXPECT_EQ(0x1234, fb.pixel16(0, 0));
  EXPECT_EQ(0x07E0, fb.pixel16(1, 0));
  EXPECT_EQ(0x1234, fb.pixel16(2, 0));
  ctx->fill_rect(ctx, 1, 0, 4, 1);
  EXPECT_EQ(0xFFFF, fb.pixel16(2, 0));
  const uint32_t w = 0x12345678;
  // Red is the low byte of the texel: 0x78 gives 15, 0x56 gives 21 and 0x34 gives 6, packed as
  // 0x7AA6. The alpha of 0x12 has no influence.
  EXPECT_EQ(((w >> 3) & 0x1F) << 11 | ((w >> 10) & 0x3F) << 5 | ((w >> 19) & 0x1F), fb.pixel16(3, 0));
}

// With unit 0 off and without an image, a lone unit 1 is the texture that
// the copy, conversion and premultiplied scanlines read.
TEST_F(ScanlineTest, ALoneUnitOneIsTheTextureOfTheHandWrittenScanlines) {
  struct {
    const char* name;
    uint8_t format;
    int bpp;
    bool premultiplied;
    RasterRowFn scanline;
  } cases[] = {
      {"copy", FORMAT_RGBA_8888, 4, false, scanline_copy},
      {"565 conversion", FORMAT_RGB_565, 2, false, scanline_8888_to_565},
      {"premultiplied blend", FORMAT_RGB_565, 2, true, scanline_blend_premultiplied_565},
  };
  TestBuffer texture(8, 4, FORMAT_RGBA_8888, 4);
  // Every alpha is 0xFF, so the premultiplied blend keeps nothing of the destination and the same
  // expected value serves the conversion and the blend.
  for (size_t i = 0; i < texture.bytes.size(); i++) texture.bytes[i] = i % 4 == 3 ? 0xFF : uint8_t(i * 29 + 3);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RasterContext* lone = nullptr;
    ASSERT_EQ(0, create_raster_context(&lone));
    // The fixture's helpers work on ctx, so the fresh context takes its place for this case. It
    // must be swapped back before the destroy below, or TearDown would be left with the destroyed
    // one.
    std::swap(ctx, lone);
    TestBuffer fb(5, 3, c.format, c.bpp);
    ctx->set_color_buffer(ctx, &fb.surface);
    if (c.premultiplied) {
      ctx->enable_capability(ctx, GL_BLEND);
      ctx->set_blend_func(ctx, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    // Selecting unit 1 first sends the binding, environment and enable of texture_state to it, and
    // unit 0 stays off.
    ctx->select_texture_unit(ctx, 1);
    texture_state(&texture.surface);
    // Pixel (x, y) shows texel (x + 2, y + 1). The 5 by 3 rectangle thus reaches column 6 and row
    // 3, still inside the 8 by 4 texture.
    ctx->set_texture_coord(ctx, 2, 1);
    ctx->fill_rect(ctx, 0, 0, 5, 3);
    EXPECT_EQ(c.scanline, ctx->scanline);
    for (int y = 0; y < 3; y++) {
      for (int x = 0; x < 5; x++) {
        const uint32_t w = texture.pixel32(x + 2, y + 1);
        const uint32_t want = c.bpp == 4 ? w : ((w >> 3) & 0x1F) << 11 | ((w >> 10) & 0x3F) << 5 | ((w >> 19) & 0x1F);
        EXPECT_EQ(want, c.bpp == 4 ? fb.pixel32(x, y) : fb.pixel16(x, y)) << x << "," << y;
      }
    }
    std::swap(ctx, lone);
    destroy_raster_context(lone);
  }
}

TEST_F(ScanlineTest, PremultipliedBlendOver565) {
  TestBuffer fb(8, 1, FORMAT_RGB_565, 2);
  fb.fill16(0x8C51);
  TexelRow tx;
  tx.set(5, 0xFF102030);  // alpha 255: exactly the texel's colour bits
  tx.set(6, 0);           // a lone zero texel leaves the pixel as it was
  tx.set(7, 0x80402010);
  tx.set(8, 0x7F0000FF);  // red saturates
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  texture_state(&tx.texture.surface);
  ctx->set_texture_coord(ctx, 5, 7);
  ctx->fill_rect(ctx, 0, 0, 4, 1);
  ASSERT_EQ(scanline_blend_premultiplied_565, ctx->scanline);
  // The destination is scaled by f / 256 and added to the texel's top bits. For 0x80402010 over
  // 0x8C51 (17, 34, 17), a = 128 and f = 127, giving 2 + 8, 8 + 16 and 8 + 8. Green is scaled in
  // place, so its shift of 13 is the 8 fraction bits plus its position of 5. For 0x7F0000FF red
  // comes to 31 + 8 and is held at 31.
  auto expect = [](uint32_t w, uint16_t d) {
    const uint32_t a = w >> 24, f = 256 - (a + (a >> 7));
    uint32_t r = ((w >> 3) & 0x1F) + ((f * (d >> 11 & 0x1F)) >> 8);
    uint32_t g = ((w >> 10) & 0x3F) + ((f * (d & 0x7E0)) >> 13);
    uint32_t b = ((w >> 19) & 0x1F) + ((f * (d & 0x1F)) >> 8);
    return (uint16_t)(std::min(r, 31u) << 11 | std::min(g, 63u) << 5 | std::min(b, 31u));
  };
  EXPECT_EQ((0x30 >> 3) << 11 | (0x20 >> 2) << 5 | (0x10 >> 3), fb.pixel16(0, 0));
  EXPECT_EQ(0x8C51, fb.pixel16(1, 0));
  EXPECT_EQ(expect(0x80402010, 0x8C51), fb.pixel16(2, 0));
  EXPECT_EQ(expect(0x7F0000FF, 0x8C51), fb.pixel16(3, 0));
  EXPECT_EQ(31, fb.pixel16(3, 0) >> 11);
}

TEST_F(ScanlineTest, CopyPixelsOverlapAndRefusals) {
  TestBuffer fb(6, 6, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  auto reset = [&] {
    // Each pixel holds its own index, y * 6 + x, so a wrong pixel tells where it came from.
    // Copying two bytes of an int takes its low half on a little-endian machine.
    for (int i = 0; i < 36; i++) memcpy(&fb.bytes[2 * i], &i, 2);
  };
  // The source and destination overlap in each move: down and right, up and left, then right and
  // left within the same rows. A copy running in the wrong direction would read pixels it had
  // already overwritten.
  struct Case {
    int x, y, w, h, dx, dy;
  } moves[] = {{0, 0, 4, 4, 1, 2}, {1, 2, 4, 4, 0, 0}, {0, 1, 4, 3, 2, 1}, {2, 1, 4, 3, 0, 1}};
  for (const Case& c : moves) {
    reset();
    std::vector<uint8_t> before = fb.bytes;
    ctx->set_raster_pos(ctx, c.dx, c.dy);
    ctx->copy_pixels(ctx, c.x, c.y, c.w, c.h);
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 6; x++) {
        const bool inside = x >= c.dx && x < c.dx + c.w && y >= c.dy && y < c.dy + c.h;
        // In the first move pixel (2, 3) must hold (3 - 2 + 0) * 6 + (2 - 1 + 0) = 7; pixels
        // outside the destination keep their own index.
        const int from = inside ? (y - c.dy + c.y) * 6 + (x - c.dx + c.x) : y * 6 + x;
        EXPECT_EQ(from, fb.pixel16(x, y)) << x << "," << y << " move " << c.x << "," << c.y;
      }
  }
  reset();
  std::vector<uint8_t> before = fb.bytes;
  ctx->set_raster_pos(ctx, 1, 1);
  ctx->copy_pixels(ctx, 1, 1, 3, 3);  // onto itself
  ctx->set_raster_pos(ctx, 0, 0);
  ctx->copy_pixels(ctx, 4, 0, 3, 2);  // past the right edge
  ctx->copy_pixels(ctx, 0, 5, 2, 2);  // past the bottom
  EXPECT_EQ(before, fb.bytes);
  // The destination is clipped, moving the source with it.
  ctx->set_raster_pos(ctx, -1, 4);
  // Column -1 and row 6 fall away. Pixel (0, 4) therefore takes source (1, 0), value 1, and pixel
  // (1, 5) takes source (2, 1), value 8.
  ctx->copy_pixels(ctx, 0, 0, 3, 3);
  EXPECT_EQ(1, fb.pixel16(0, 4));
  EXPECT_EQ(8, fb.pixel16(1, 5));
  EXPECT_EQ(4 * 6 + 2, fb.pixel16(2, 4));
}

TEST_F(ScanlineTest, ClearBuffers) {
  TestBuffer fb(4, 3, FORMAT_RGB_565, 2);
  TestBuffer depth(4, 3, FORMAT_Z_16, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->set_depth_buffer(ctx, &depth.surface);
  ctx->set_clear_color(ctx, 0x10000, 0, 0x8000, 0x10000);
  ctx->set_clear_depth(ctx, 0x8000);
  // The last two arguments are width and height, so a width of 0 makes the box empty.
  ctx->set_scissor(ctx, 1, 1, 0, 2);
  ctx->enable_capability(ctx, GL_SCISSOR_TEST);
  ctx->clear_buffers(ctx, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  EXPECT_EQ(0x4500u, ctx->clear_dirty);  // empty clip box: nothing at all
  EXPECT_EQ(std::vector<uint8_t>(24, 0), fb.bytes);

  ctx->set_scissor(ctx, 1, 1, 2, 2);
  ctx->clear_buffers(ctx, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // The clear that drew dropped the colour bit 0x4000 and the depth bit 0x100; the stencil bit
  // 0x400, not asked for this time, remains.
  EXPECT_EQ(0x400u, ctx->clear_dirty);
  // Blue 0x8000 is half of full, 0x7F8000 on the 0xFF0000 scale, and its top five bits are 15, so
  // the pixel is 0xF80F. The depth below comes to 0x7FFF, also truncated.
  const uint16_t color = 0xF800 | (0x7F8000 >> 19);
  const uint16_t z = (0x8000 * 0xFFFF) >> 16;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++) {
      const bool inside = x >= 1 && x < 3 && y >= 1;
      EXPECT_EQ(inside ? color : 0, fb.pixel16(x, y));
      EXPECT_EQ(inside ? z : 0, depth.pixel16(x, y));
    }
}

TEST_F(ScanlineTest, BottomUpBufferHasRowZeroAtTheTop) {
  TestBuffer fb(4, 3, FORMAT_RGBA_8888, 4);
  RasterSurface up = fb.surface;
  up.stride = -4;
  ctx->set_color_buffer(ctx, &up);
  // With a negative stride the slot's data points at the last row in memory, 2 rows of 16 bytes
  // in. Row 0 of the drawing is therefore row 2 for pixel32, which indexes memory order.
  EXPECT_EQ(fb.bytes.data() + 2 * 16, ctx->color_buffer.data);
  ctx->set_color(ctx, 0x10000, 0, 0, 0x10000);
  ctx->fill_rect(ctx, 1, 0, 3, 1);
  EXPECT_EQ(0xFF0000FFu, fb.pixel32(1, 2));
  EXPECT_EQ(0xFF0000FFu, fb.pixel32(2, 2));
  EXPECT_EQ(0u, fb.pixel32(1, 0));
}

TEST_F(ScanlineTest, TextureCopyRectBlitsRows) {
  TestBuffer fb(8, 4, FORMAT_RGB_565, 2);
  TestBuffer tex(8, 4, FORMAT_RGB_565, 2);
  for (int i = 0; i < 32; i++) memcpy(&tex.bytes[2 * i], &i, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  texture_state(&tex.surface);
  ctx->fill_rect(ctx, 0, 0, 8, 4);  // one block: equal strides, full width
  EXPECT_EQ(tex.bytes, fb.bytes);
  fb.fill16(0);
  ctx->set_texture_coord(ctx, 1, 1);
  // Pixel (2, 1) shows texel (3, 2), value 19, and pixel (4, 2) shows texel (5, 3), value 29.
  // Column 5 and row 3 are the excluded edges and stay zero.
  ctx->fill_rect(ctx, 2, 1, 5, 3);
  EXPECT_EQ(2 * 8 + 3, fb.pixel16(2, 1));
  EXPECT_EQ(3 * 8 + 5, fb.pixel16(4, 2));
  EXPECT_EQ(0, fb.pixel16(5, 2));
  EXPECT_EQ(0, fb.pixel16(2, 3));
}

}  // namespace
