// A context drawing into small in-memory buffers, for the rasterizer tests.
#pragma once

#include <string.h>

#include <vector>

#include "fake_test.h"
#include "raster/CodeCache.h"
#include "raster/RasterContext.h"
#include "raster/RasterInternal.h"

// The 16.16 value the graphics layer gives for an 8-bit component.
inline int32_t gl_component(uint8_t c) { return (c | c << 8) + 1; }

struct TestBuffer {
  std::vector<uint8_t> bytes;
  RasterSurface surface = {};

  TestBuffer(uint32_t width, uint32_t height, uint8_t format, int bpp) {
    bytes.assign((size_t)width * height * bpp, 0);
    surface.version = 32;
    surface.width = width;
    surface.height = height;
    surface.stride = (int32_t)width;
    surface.data = bytes.data();
    surface.format = format;
  }
  uint16_t pixel16(int x, int y) const {
    uint16_t v;
    memcpy(&v, &bytes[2 * ((size_t)y * surface.width + x)], 2);
    return v;
  }
  uint32_t pixel32(int x, int y) const {
    uint32_t v;
    memcpy(&v, &bytes[4 * ((size_t)y * surface.width + x)], 4);
    return v;
  }
  void fill16(uint16_t v) {
    for (size_t i = 0; i < bytes.size() / 2; i++) memcpy(&bytes[2 * i], &v, 2);
  }
  void fill32(uint32_t v) {
    for (size_t i = 0; i < bytes.size() / 4; i++) memcpy(&bytes[4 * i], &v, 4);
  }
};

class RasterTest : public FakeKernelTest {
 protected:
  RasterContext* ctx = nullptr;
  void SetUp() override {
    FakeKernelTest::SetUp();
    ASSERT_EQ(0, create_raster_context(&ctx));
  }
  void TearDown() override {
    destroy_raster_context(ctx);
    FakeKernelTest::TearDown();
  }
  // The graphics layer's state: blending by source alpha over `buffer`.
  void graphics_state(TestBuffer& buffer) {
    ctx->set_color_buffer(ctx, &buffer.surface);
    ctx->select_texture_unit(ctx, 0);
    ctx->enable_capability(ctx, GL_BLEND);
    ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  void color(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    ctx->set_color(ctx, gl_component(r), gl_component(g), gl_component(b), gl_component(a));
  }
  // One-to-one replace texturing of `texture`, as for a glyph or an image.
  void texture_state(const RasterSurface* texture) {
    ctx->bind_texture(ctx, texture);
    ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
    ctx->set_texture_coord_gen(ctx, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
    ctx->enable_capability(ctx, GL_TEXTURE_2D);
  }
};

// Blending one channel by the graphics layer's rule: the source reduced to
// the destination's bits, lerped with factor a + (a >> 7) in 8 fraction
// bits, truncated.
inline uint32_t blend_channel(uint32_t source8, uint32_t dest, int bits, uint32_t alpha) {
  const int32_t s = (int32_t)(source8 >> (8 - bits));
  const int32_t f = (int32_t)(alpha + (alpha >> 7));
  return (uint32_t)(((int32_t)dest * 256 + (s - (int32_t)dest) * f) >> 8);
}

inline uint16_t blend_565(uint8_t r, uint8_t g, uint8_t b, uint8_t a, uint16_t d) {
  return (uint16_t)(blend_channel(r, d >> 11, 5, a) << 11 | blend_channel(g, (d >> 5) & 63, 6, a) << 5 |
                    blend_channel(b, d & 31, 5, a));
}

// The scanline of step 4 (made for the key): the portable pipeline, or on
// ARM the generated program the context holds.
inline bool scanline_made_for_key(const RasterContext* ctx) {
  return ctx->scanline == scanline_portable ||
         (ctx->program && ctx->scanline == scanline_program_entry(ctx->program));
}
