// The portable fragment pipeline: pixels of the keys that reach generated
// code, against the arithmetic written out here.
#include "raster/FragmentPlan.h"
#include "raster/RasterInternal.h"
#include "raster_fixture.h"
#include "raster/scanline_keys.h"

namespace {

using PipelineTest = RasterTest;

// The last two values fill exactly the fields the other leaves empty, so a carry from one colour
// field into its neighbour would show.
const uint16_t kDest565[] = {0x0000, 0xFFFF, 0x8C51, 0x1234, 0xF81F, 0x07E0};

// Blends several flat colours over each destination and compares with the fixture's arithmetic.
// The alphas include both ends, their neighbours 1 and 254, and the midpoint 128.
TEST_F(PipelineTest, FlatBlendOver565) {
  TestBuffer fb(6, 1, FORMAT_RGB_565, 2);
  graphics_state(fb);
  const uint8_t colors[][4] = {{255, 255, 255, 255}, {200, 100, 50, 128}, {17, 230, 99, 128},
                               {255, 0, 0, 0},       {0, 255, 128, 1},    {90, 180, 240, 254}};
  for (auto& c : colors) {
    // The row is restored for every colour, because the previous fill blended into it.
    for (int i = 0; i < 6; i++) memcpy(&fb.bytes[2 * i], &kDest565[i], 2);
    color(c[0], c[1], c[2], c[3]);
    ctx->fill_rect(ctx, 0, 0, 6, 1);
    ASSERT_TRUE(scanline_made_for_key(ctx));
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(blend_565(c[0], c[1], c[2], c[3], kDest565[i]), fb.pixel16(i, 0))
          << "alpha " << (int)c[3] << " over " << std::hex << kDest565[i];
  }
  // Alpha 255 is the source reduced to 5/6/5 bits; alpha 0 leaves the pixel.
  EXPECT_EQ(blend_565(90, 180, 240, 255, 0x1234), (90 >> 3) << 11 | (180 >> 2) << 5 | 240 >> 3);
  EXPECT_EQ(0x8C51, blend_565(1, 2, 3, 0, 0x8C51));
}

// Red is the lowest byte and alpha the highest. Alpha goes through the same formula as the
// colours, so it is weighted by itself.
uint32_t blend_8888(const uint8_t c[4], uint32_t d) {
  uint32_t out = 0;
  for (int i = 0; i < 4; i++) out |= blend_channel(c[i], (d >> (8 * i)) & 0xFF, 8, c[3]) << (8 * i);
  return out;
}

TEST_F(PipelineTest, FlatBlendOver8888) {
  TestBuffer fb(3, 1, FORMAT_RGBA_8888, 4);
  graphics_state(fb);
  const uint32_t dest[3] = {0x00000000, 0xFFFFFFFF, 0x80402010};
  const uint8_t c[4] = {10, 128, 250, 128};
  for (int i = 0; i < 3; i++) memcpy(&fb.bytes[4 * i], &dest[i], 4);
  color(c[0], c[1], c[2], c[3]);
  ctx->fill_rect(ctx, 0, 0, 3, 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(blend_8888(c, dest[i]), fb.pixel32(i, 0));
}

// A flat colour of alpha 255 blended by its alpha is drawn by the plain
// fill, with the blending pipeline's bits for every kind of colour buffer
// (luminance formats, whose components share bits, stay with the pipeline).
TEST_F(PipelineTest, OpaqueBlendedFillIsThePlainFill) {
  for (uint8_t format : {FORMAT_RGBA_8888, FORMAT_RGBX_8888, FORMAT_RGB_565, FORMAT_BGRA_8888,
                         FORMAT_RGBA_5551, FORMAT_RGBA_4444, FORMAT_A_8, FORMAT_L_8, FORMAT_LA_88,
                         FORMAT_RGB_332}) {
    const int bpp = pixel_format(format).size;
    TestBuffer fb(7, 2, format, bpp), expected(7, 2, format, bpp);
    // Stepping by 37, an odd number, gives neighbouring bytes different values. Columns 0 and 6
    // stay outside the fill, so comparing whole buffers also catches writes beyond its edges.
    for (size_t i = 0; i < fb.bytes.size(); i++) fb.bytes[i] = expected.bytes[i] = uint8_t(i * 37 + 11);
    graphics_state(fb);
    color(90, 180, 240, 255);
    ctx->fill_rect(ctx, 1, 0, 6, 2);
    // The pipeline's own pixels for the same key.
    ASSERT_NE(nullptr, ctx->plan);
    // The second buffer has the same format and contents, so the plan left by the fill still
    // applies. The span limits and the row start are then set by hand, and the pipeline is called
    // directly instead of through fill_rect, which would take the shortcut again.
    ctx->set_color_buffer(ctx, &expected.surface);
    for (int y = 0; y < 2; y++) {
      ctx->xl = 1;
      ctx->xr = 6;
      init_y_generic(ctx, y);
      scanline_portable_steps(ctx);
    }
    EXPECT_EQ(expected.bytes, fb.bytes) << "format " << int(format);
  }
  // The fill does not go through the chosen scanline at all; a translucent
  // colour does.
  TestBuffer fb(5, 1, FORMAT_RGB_565, 2);
  graphics_state(fb);
  color(90, 180, 240, 255);
  // Validates without drawing, so that the no-op scanline set next is not replaced by the
  // following fill.
  ctx->fill_rect(ctx, 0, 0, 0, 0);
  ctx->scanline = scanline_nop;
  ctx->fill_rect(ctx, 0, 0, 5, 1);
  EXPECT_EQ((90 >> 3) << 11 | (180 >> 2) << 5 | 240 >> 3, fb.pixel16(4, 0));
  fb.fill16(0x1234);
  // A change of colour alone does not choose a new scanline, so the no-op is still in place. The
  // unchanged pixel shows that alpha 254 goes through it, where 255 did not.
  color(90, 180, 240, 254);
  ctx->fill_rect(ctx, 0, 0, 5, 1);
  EXPECT_EQ(0x1234, fb.pixel16(4, 0));
}

TEST_F(PipelineTest, TextFromAlphaTexture) {
  TestBuffer fb(4, 2, FORMAT_RGB_565, 2);
  fb.fill16(0x8C51);
  graphics_state(fb);
  TestBuffer glyph(8, 3, FORMAT_A_8, 1);
  const uint8_t ink[4] = {0, 128, 255, 37};
  memcpy(&glyph.bytes[2 * 8 + 3], ink, 4);  // row 2, columns 3..6
  color(250, 20, 140, 255);
  texture_state(&glyph.surface);
  // In one-to-one mode the coordinate is an offset added to the pixel position. Pixel (0, 1) must
  // read column 3 of row 2, hence 3 - 0 and 2 - 1.
  ctx->set_texture_coord(ctx, 3 - 0, 2 - 1);
  ctx->fill_rect(ctx, 0, 1, 4, 2);
  EXPECT_EQ(0xA08u, ctx->needs.texture[0]);
  // With an opaque colour the glyph byte alone decides the alpha, so ink 0 leaves the background
  // and ink 255 gives the full colour.
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(blend_565(250, 20, 140, ink[i], 0x8C51), fb.pixel16(i, 1)) << i;
  EXPECT_EQ(0x8C51, fb.pixel16(0, 0));
}

TEST_F(PipelineTest, ReplaceTakesTheTextureComponents) {
  TestBuffer fb(2, 1, FORMAT_RGB_565, 2);
  graphics_state(fb);
  TestBuffer rgbx(2, 1, FORMAT_RGBX_8888, 4);
  TestBuffer rgba(2, 1, FORMAT_RGBA_8888, 4);
  // The lowest byte is red, so the first texel is red 0x40, green 0x80, blue 0xC0 with a fourth
  // byte of 0. That zero tells the formats apart: it is skipped in one and makes the pixel fully
  // transparent in the other.
  const uint32_t texels[2] = {0x00C08040, 0xFF10F0A0};  // the X byte is ignored
  memcpy(rgbx.bytes.data(), texels, 8);
  memcpy(rgba.bytes.data(), texels, 8);
  // Format 2 keeps the flat alpha.
  fb.fill16(0x1234);
  color(0, 0, 0, 128);
  texture_state(&rgbx.surface);
  ctx->fill_rect(ctx, 0, 0, 2, 1);
  EXPECT_EQ(blend_565(0x40, 0x80, 0xC0, 128, 0x1234), fb.pixel16(0, 0));
  EXPECT_EQ(blend_565(0xA0, 0xF0, 0x10, 128, 0x1234), fb.pixel16(1, 0));
  // Format 1 replaces alpha too.
  fb.fill16(0x1234);
  ctx->bind_texture(ctx, &rgba.surface);
  ctx->fill_rect(ctx, 0, 0, 2, 1);
  EXPECT_EQ(0x1234, fb.pixel16(0, 0));
  EXPECT_EQ(blend_565(0xA0, 0xF0, 0x10, 255, 0x1234), fb.pixel16(1, 0));
}

TEST_F(PipelineTest, DitheringStartsAtColumnOne) {
  TestBuffer fb(8, 2, FORMAT_RGB_565, 2);
  fb.fill16(0x4208);  // red 8, green 16, blue 8
  graphics_state(fb);
  ctx->enable_capability(ctx, GL_DITHER);
  const uint8_t c[4] = {203, 101, 77, 100};
  color(c[0], c[1], c[2], c[3]);
  ctx->fill_rect(ctx, 0, 0, 8, 2);
  auto expect = [&](int x, int y) {
    const uint32_t dv = ctx->dither[(y & 7) * 8 + ((x + 1) & 7)];
    // Adding the top bit stretches 0 to 255 to 0 to 256, so that full alpha replaces the
    // destination completely. Here 100 stays 100.
    const uint32_t f = c[3] + (c[3] >> 7);
    const int bits[3] = {5, 6, 5};
    const uint32_t d[3] = {8, 16, 8};
    uint16_t out = 0;
    for (int i = 0; i < 3; i++) {
      const int n = bits[i] + 8;
      const uint32_t rep = plan_replicate(d[i], bits[i], n);  // the addend, widened
      uint32_t v = rep + (uint32_t)(((int32_t)(c[i] >> (8 - bits[i])) - (int32_t)d[i]) * (int32_t)f);
      // Subtracting v >> bits makes room for the dither. For red the largest 13-bit value, 8191,
      // drops by 255 to 7936, exactly 31 steps of 256. The dither value is shifted by 13 - 5 - 6 =
      // 2 bits, at most 252, so it can raise a result by one step but cannot overflow the field.
      v = v - (v >> bits[i]) + (dv << (n - bits[i] - 6));
      out |= (uint16_t)((v >> 8) << (i == 0 ? 11 : i == 1 ? 5 : 0));
    }
    return out;
  };
  // Guards the test itself: if neighbouring columns always gave equal pixels, a dither that began
  // at the wrong column would pass unnoticed.
  bool column_matters = false;
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 8; x++) {
      EXPECT_EQ(expect(x, y), fb.pixel16(x, y)) << x << "," << y;
      if (expect(x, y) != expect(x - 1, y)) column_matters = true;
    }
  EXPECT_TRUE(column_matters);
  EXPECT_EQ(32, ctx->dither[1]);
}

TEST_F(PipelineTest, AlphaTestGreaterHalf) {
  TestBuffer fb(1, 1, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->enable_capability(ctx, GL_ALPHA_TEST);
  ctx->set_alpha_func(ctx, GL_GREATER, 0x8000);
  // The reference 0x8000 counts as 127 in 8 bits, so 127 is not greater and fails while 128
  // passes.
  for (int a : {127, 128, 0, 255}) {
    fb.fill16(0x1234);
    color(255, 255, 255, (uint8_t)a);
    ctx->fill_rect(ctx, 0, 0, 1, 1);
    EXPECT_EQ(a > 127 ? 0xFFFF : 0x1234, fb.pixel16(0, 0)) << a;
  }
}

TEST_F(PipelineTest, Fog) {
  TestBuffer fb(1, 1, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->enable_capability(ctx, GL_FOG);
  ctx->set_fog_color(ctx, 0x3000, 0xC000, 0x10000);
  // Skips the alpha in element 0, so that g[0] to g[2] line up with red, green and blue.
  const uint8_t* g = ctx->fog_color + 1;
  const uint8_t c[3] = {200, 40, 0};
  color(c[0], c[1], c[2], 99);
  // The factors cover both ends, values beyond them that must be clamped, the middle and an uneven
  // one. A factor of 1.0 leaves the fragment's colour and 0 gives pure fog. For red at 0x8000, fog
  // 47 and colour 200 meet at 123.5, truncated to 123.
  for (int32_t f : {0, 0x10000, 0x20000, -0x4000, 0x8000, 0x4321}) {
    ctx->set_fog_gradient(ctx, f, 0, 0);
    ctx->fill_rect(ctx, 0, 0, 1, 1);
    const int32_t fc = f < 0 ? 0 : f > 0x10000 ? 0x10000 : f;
    // Alpha is the fragment's own, because fog changes only the three colours.
    uint32_t expect = 99u << 24;
    for (int i = 0; i < 3; i++)
      expect |= (uint32_t)(((int64_t)g[i] * 65536 + ((int32_t)c[i] - g[i]) * (int64_t)fc) >> 16)
                << (8 * i);
    EXPECT_EQ(expect, fb.pixel32(0, 0)) << std::hex << f;
    if (f == 0) {
      EXPECT_EQ(99u << 24 | g[2] << 16 | g[1] << 8 | g[0], fb.pixel32(0, 0));
    }
    if (f >= 0x10000) {
      EXPECT_EQ(99u << 24 | 40u << 8 | 200u, fb.pixel32(0, 0));
    }
  }
}

TEST_F(PipelineTest, EveryLogicOperation) {
  TestBuffer fb(3, 1, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->enable_capability(ctx, GL_COLOR_LOGIC_OP);
  color(0xF0, 0x0F, 0xAA, 255);
  // This packs to 0xF075. Together with 0x5A3C it holds every pairing of a source bit with a
  // destination bit, so no two operations give the same result.
  const uint32_t s = (0xF0 >> 3) << 11 | (0x0F >> 2) << 5 | 0xAA >> 3;
  const uint32_t d = 0x5A3C;
  const uint32_t expect[16] = {0,      s & d,   s & ~d,   s,        ~s & d, d,       s ^ d,  s | d,
                               ~(s | d), ~(s ^ d), ~d, s | ~d, ~s, ~s | d, ~(s & d), 0xFFFF};
  // The table follows the order of the GL enumerants, which run without gaps from GL_CLEAR to
  // GL_SET. The complements set bits above the pixel, so the expected value is cut to 16 bits.
  for (uint32_t op = 0; op < 16; op++) {
    fb.fill16((uint16_t)d);
    ctx->set_logic_op(ctx, GL_CLEAR + op);
    ctx->fill_rect(ctx, 0, 0, 3, 1);
    for (int x = 0; x < 3; x++) EXPECT_EQ(expect[op] & 0xFFFF, fb.pixel16(x, 0)) << "op " << op;
  }
}

TEST_F(PipelineTest, ColorMasks) {
  TestBuffer fb(2, 1, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb.surface);
  color(0xAA, 0xBB, 0xCC, 0xDD);
  const struct {
    int r, g, b, a;
    uint32_t expect;
  } cases[] = {{1, 0, 1, 0, 0x11CC33AA}, {0, 1, 1, 1, 0xDDCCBB44}, {1, 1, 1, 0, 0x11CCBBAA},
               {0, 0, 0, 0, 0x11223344}, {1, 1, 1, 1, 0xDDCCBBAA}};
  // Memory starts as red 0x44, green 0x33, blue 0x22 and alpha 0x11. A masked component keeps that
  // byte, so writing red and blue alone gives 0x11CC33AA.
  for (auto& c : cases) {
    fb.fill32(0x11223344);
    ctx->set_color_mask(ctx, c.r, c.g, c.b, c.a);
    ctx->fill_rect(ctx, 0, 0, 2, 1);
    EXPECT_EQ(c.expect, fb.pixel32(1, 0)) << c.r << c.g << c.b << c.a;
  }
  TestBuffer fb16(2, 1, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb16.surface);
  color(255, 255, 255, 255);
  ctx->set_color_mask(ctx, 1, 0, 1, 1);
  ctx->fill_rect(ctx, 0, 0, 2, 1);
  EXPECT_EQ(0xF81F, fb16.pixel16(0, 0));
}

TEST_F(PipelineTest, DepthFunctions) {
  TestBuffer fb(3, 1, FORMAT_RGB_565, 2);
  TestBuffer depth(3, 1, FORMAT_Z_16, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->set_depth_buffer(ctx, &depth.surface);
  ctx->enable_capability(ctx, GL_DEPTH_TEST);
  ctx->set_depth_gradient(ctx, 0x12340000, 0, 0);  // the fragment's depth is 0x1234
  color(255, 255, 255, 255);
  // One value below the fragment's depth, one equal to it and one above, so the three letters in
  // passes tell all eight functions apart.
  const uint16_t stored[3] = {0x1233, 0x1234, 0x1235};
  const struct {
    uint32_t func;
    const char* passes;
  } cases[] = {{GL_LESS, "..x"},    {GL_EQUAL, ".x."},  {GL_LEQUAL, ".xx"}, {GL_GREATER, "x.."},
               {GL_NOTEQUAL, "x.x"}, {GL_GEQUAL, "xx."}, {GL_ALWAYS, "xxx"}, {GL_NEVER, "..."}};
  for (int write = 0; write < 2; write++) {
    ctx->set_depth_mask(ctx, write);
    for (auto& c : cases) {
      fb.fill16(0);
      // Depth is restored before each function, since a passing fragment of the previous one may
      // have overwritten it.
      memcpy(depth.bytes.data(), stored, 6);
      ctx->set_depth_func(ctx, c.func);
      ctx->fill_rect(ctx, 0, 0, 3, 1);
      for (int x = 0; x < 3; x++) {
        const bool pass = c.passes[x] == 'x';
        EXPECT_EQ(pass ? 0xFFFF : 0, fb.pixel16(x, 0)) << std::hex << c.func << " x " << x;
        // Depth changes only where the test passes and the mask is on; a failing fragment leaves
        // the stored value even with the mask set.
        EXPECT_EQ(pass && write ? 0x1234 : stored[x], depth.pixel16(x, 0)) << std::hex << c.func;
      }
    }
  }
}

// A fully masked colour must not turn the row into a no-op while depth is still being written, so
// a routine for the key is required here.
TEST_F(PipelineTest, EverythingMaskedStillWritesDepth) {
  TestBuffer fb(3, 1, FORMAT_RGB_565, 2);
  TestBuffer depth(3, 1, FORMAT_Z_16, 2);
  fb.fill16(0x1234);
  depth.fill16(0x8000);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->set_depth_buffer(ctx, &depth.surface);
  ctx->enable_capability(ctx, GL_DEPTH_TEST);
  ctx->set_depth_mask(ctx, 1);
  ctx->set_color_mask(ctx, 0, 0, 0, 0);
  ctx->set_depth_gradient(ctx, 0x10000000, 0x30000000, 0);  // 0x1000, 0x4000, 0x7000, ...
  ctx->fill_rect(ctx, 0, 0, 3, 1);
  ASSERT_TRUE(scanline_made_for_key(ctx));
  EXPECT_TRUE(ctx->plan->all_masked);
  // Depth is taken at pixel centres, half a step after the start, so the three fragments have
  // 0x2800, 0x5800 and 0x8800.
  for (int x = 0; x < 3; x++) {
    EXPECT_EQ(0x1234, fb.pixel16(x, 0));
    // The third fragment (0x8800) fails the LESS test against 0x8000.
    const uint32_t z = (0x10008000u + 0x18000000u + 0x30000000u * x) >> 16;
    EXPECT_EQ(x < 2 ? z : 0x8000, depth.pixel16(x, 0));
  }
}

TEST_F(PipelineTest, SmoothColourAndItsSpanStart) {
  TestBuffer fb(4, 1, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->set_shade_model(ctx, GL_SMOOTH);
  // Red rises by 16 per pixel; green falls below zero before the span ends
  // and is lifted so that the last pixel gets 0.
  const int32_t g[12] = {0, 0x100000, 0, 0x100000, -0x100000, 0, 0, 0, 0, 0xFF0000, 0, 0};
  ctx->set_color_gradients(ctx, g);
  ctx->fill_rect(ctx, 0, 0, 4, 1);
  // Sampled at pixel centres, red starts at half a step, 8. Green would run 8, -8, -24, -40, so
  // the whole span is raised by 40 to 48, 32, 16, 0, which keeps its slope.
  for (int x = 0; x < 4; x++) {
    EXPECT_EQ((uint32_t)(8 + 16 * x), fb.pixel32(x, 0) & 0xFF) << x;
    EXPECT_EQ((uint32_t)(48 - 16 * x), (fb.pixel32(x, 0) >> 8) & 0xFF) << x;
    EXPECT_EQ(0xFFu, fb.pixel32(x, 0) >> 24);
  }
}

TEST_F(PipelineTest, ScaledTexturesRepeatAndFilter) {
  TestBuffer fb(6, 1, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb.surface);
  TestBuffer tex(4, 1, FORMAT_RGBA_8888, 4);
  const uint32_t texels[4] = {0xFF000000, 0xFFC8C8C8, 0xFF0000FF, 0xFF00FF00};
  memcpy(tex.bytes.data(), texels, 16);
  ctx->bind_texture(ctx, &tex.surface);
  ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_SCALED);
  ctx->set_texture_coord_gen(ctx, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_SCALED);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
  // Repeat: s is a fraction of the texture; a quarter per pixel, starting at
  // the first pixel's centre, so pixel 4 is column 0 again.
  const int32_t repeat[8] = {0, 0x4000, 0, 0, 0, 0, 0, 0};
  ctx->set_texture_gradients(ctx, 0, repeat);
  ctx->fill_rect(ctx, 0, 0, 6, 1);
  // The first centre is at 0.125 of the texture, or 0.5 of its 4 columns. Pixel 4 is at 1.125 and
  // wraps to the same place.
  for (int x = 0; x < 6; x++) EXPECT_EQ(texels[x % 4], fb.pixel32(x, 0)) << x;

  // Linear, repeat, halfway between columns 1 and 2 of a two-texel image.
  TestBuffer two(2, 1, FORMAT_RGBA_8888, 4);
  memcpy(two.bytes.data(), texels, 8);
  ctx->bind_texture(ctx, &two.surface);
  ctx->set_texture_parameter(ctx, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  const int32_t half[8] = {0x8000, 0, 0, 0, 0, 0, 0, 0};
  ctx->set_texture_gradients(ctx, 0, half);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  // The texels contribute equal halves: 0 and 0xC8 average to 0x64, while alpha is 0xFF in both
  // and stays.
  EXPECT_EQ(0xFF646464u, fb.pixel32(0, 0));
  // Clamped at the right edge the last column is sampled twice.
  ctx->set_texture_parameter(ctx, GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  ctx->set_texture_parameter(ctx, GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  // An s of 1.75 lies past the right edge. Repeating would bring in the black column, so the pure
  // 0xC8 result shows that clamping took effect.
  const int32_t edge[8] = {0x1C000, 0, 0, 0x8000, 0, 0, 0, 0};
  ctx->set_texture_gradients(ctx, 0, edge);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  EXPECT_EQ(0xFFC8C8C8u, fb.pixel32(0, 0));
}

// With w fixed at 1.0 the division by w changes nothing, so the affine drawing can serve as the
// expected image. A width of 70 makes the row end in a short run.
TEST_F(PipelineTest, PerspectiveRunsMatchAffineWhenWIsOne) {
  TestBuffer fb(70, 2, FORMAT_RGBA_8888, 4);
  TestBuffer tex(16, 4, FORMAT_RGBA_8888, 4);
  for (size_t i = 0; i < tex.bytes.size(); i++) tex.bytes[i] = (uint8_t)(i * 37 + 11);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->bind_texture(ctx, &tex.surface);
  ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_SCALED);
  ctx->set_texture_coord_gen(ctx, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_SCALED);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
  const int32_t coords[8] = {0x1234, 0x0731, 0x0100, 0x2000, 0x0040, 0x4000, 0, 0};
  ctx->set_texture_gradients(ctx, 0, coords);
  ctx->fill_rect(ctx, 0, 0, 70, 2);
  const std::vector<uint8_t> affine = fb.bytes;
  // Rules out two blank images comparing equal, and clearing the buffer below makes sure the
  // second drawing is really compared.
  ASSERT_NE(std::vector<uint8_t>(affine.size(), 0), affine);
  fb.bytes.assign(fb.bytes.size(), 0);
  ctx->enable_capability(ctx, CAP_PERSPECTIVE);
  ctx->set_w_gradient(ctx, 0x10000, 0, 0);
  ctx->fill_rect(ctx, 0, 0, 70, 2);
  EXPECT_EQ(scanline_perspective_single, ctx->scanline);
  EXPECT_EQ(affine, fb.bytes);  // three runs per row: 32, 32 and 6 pixels
}

// Decodes keys directly, without a context, to check which steps the pipeline plans for them.
TEST(FragmentPlan, GraphicsLayerFill) {
  FragmentPlan p;
  decode_fragment_plan(ScanlineNeeds{kBlended565, NEEDS_PIXEL_NO_TESTS, 0, 0}, pixel_formats, &p);
  EXPECT_EQ(COLOR_FLAT_8888, p.color_source);
  EXPECT_EQ(FRAGMENT_COMPONENTS, p.fragment);
  EXPECT_TRUE(p.fetch_dest);
  // Bits 1 to 3 are red, green and blue. Alpha, bit 0, is left out because a 565 buffer does not
  // store it.
  EXPECT_EQ(0xE, p.blended_mask);
  EXPECT_FALSE(p.component[COMPONENT_ALPHA].merged);
  EXPECT_TRUE(p.component[COMPONENT_ALPHA].built);  // its alpha is the factor
  EXPECT_EQ(8, p.source_alpha_width);
  const PlanComponent& red = p.component[COMPONENT_RED];
  ASSERT_EQ(2, red.step_count);
  EXPECT_EQ(PLAN_BLEND, red.steps[1].op);
  EXPECT_EQ(BLEND_LERP_SOURCE, red.steps[1].mode);
  EXPECT_EQ(8, red.steps[1].f.width);
  // The width is that of the destination field plus the 8 bits of the blend factor: 5 + 8 for red
  // and 6 + 8 for green.
  EXPECT_EQ(13, red.final_width);
  EXPECT_EQ(14, p.component[COMPONENT_GREEN].final_width);

  // Without blending a flat fill is the packed colour as it is; a direct
  // copy is the texel.
  decode_fragment_plan(ScanlineNeeds{0x06010104, 0x77, 0, 0}, pixel_formats, &p);
  EXPECT_EQ(FRAGMENT_FLAT_PACKED, p.fragment);
  // The pixel word 0x17 still asks for a depth test, in its second digit, so a test on depth does
  // not prevent the direct copy.
  decode_fragment_plan(ScanlineNeeds{0x03010104, 0x17, 0xA04, 0}, pixel_formats, &p);
  EXPECT_EQ(FRAGMENT_DIRECT_COPY, p.fragment);
  // Linear filtering is not available to every texel size.
  const struct {
    uint32_t texture;
    uint8_t filter;
  } filters[] = {{0x8003, FILTER_NEAREST}, {0x8006, FILTER_NEAREST}, {0x8004, FILTER_SPREAD16},
                 {0x8008, FILTER_BYTE},    {0x800B, FILTER_NEAREST}, {0x8001, FILTER_PAIRS32},
                 {0x8A01, FILTER_NEAREST}};
  for (auto& f : filters) {
    decode_fragment_plan(ScanlineNeeds{0x03010101, 0x77, f.texture, 0}, pixel_formats, &p);
    EXPECT_EQ(f.filter, p.unit[0].filter) << std::hex << f.texture;
  }
}

}  // namespace
