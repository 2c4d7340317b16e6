// Any key the validation can produce runs through the portable pipeline
// without touching memory outside the span, the textures and the depth row.
// A failing key is replayable from its seed.
#include <random>

#include "raster/FragmentPlan.h"
#include "raster/RasterInternal.h"
#include "raster_fixture.h"

namespace {

using RandomKeyTest = RasterTest;

// Picking with rng() % sizeof(kFormats) is right only while the elements are single bytes, because
// sizeof then equals their count.
const uint8_t kFormats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Builds a texture word that is never zero, since the format ids start at 1; the test takes a
// nonzero word to mean the unit is on. The format sits in the low six bits. Either both bits of
// 0xA00 are set, for one-to-one, or bits 8 and 10 are drawn freely. The environment, 0 to 4, fills
// bits 12 to 14 and leaves 0x8000 free: format 4, one-to-one, environment 2 gives 0x2A04.
uint32_t random_texture_word(std::mt19937& rng) {
  uint32_t word = kFormats[rng() % sizeof(kFormats)];
  if (rng() % 2) {
    word |= 0xA00;
  } else {
    word |= (rng() % 2) << 8 | (rng() % 2) << 10;
  }
  word |= (rng() % 5) << 12;
  if (rng() % 2) word |= 0x8000;
  return word;
}

TEST_F(RandomKeyTest, PortablePipelineStaysInItsBuffers) {
  const int W = 24, H = 4;
  TestBuffer sized(W, H, FORMAT_RGB_565, 2);
  // The slot this sets is replaced in each round; the call matters for coverage_row, which must
  // hold the W values written below.
  ctx->set_color_buffer(ctx, &sized.surface);  // the coverage row
  for (uint32_t seed = 1; seed <= 400; seed++) {
    // A fresh generator per seed makes a round depend on its seed alone. Adding, removing or
    // reordering a draw changes what the later draws of every seed produce.
    std::mt19937 rng(seed);
    const uint8_t format = kFormats[rng() % sizeof(kFormats)];
    const int bpp = pixel_format(format).size;
    // Guard bytes around every buffer catch writes outside the span.
    std::vector<uint8_t> color(W * H * bpp + 64), depth(W * H * 2 + 64);
    for (auto& b : color) b = (uint8_t)rng();
    for (auto& b : depth) b = (uint8_t)rng();
    const std::vector<uint8_t> color_before = color, depth_before = depth;

    ScanlineNeeds n;
    if (seed % 2) {
      n.framebuffer = format | (rng() & 0xFFFFFFC0u);
      // Half of these keys get the 3 in bits 24 to 27 that the even seeds use; the other half keep
      // whatever was drawn there.
      if (rng() % 2) n.framebuffer = (n.framebuffer & ~0x0F000000u) | 0x03000000u;
      n.pixel = rng() & 0x3FF;
      n.texture[0] = rng() % 3 ? random_texture_word(rng) : 0;
      // Unit 1 gets a texture only together with unit 0, so a lone unit 1 does not occur here.
      n.texture[1] = n.texture[0] && rng() % 2 ? random_texture_word(rng) : 0;
    } else {
      // The graphics layer's states: blending by source alpha or none, no
      // texture or one replacing one-to-one texture.
      const uint32_t blend = rng() % 3 ? 0x545400 : 0x010100;
      n.framebuffer = format | blend | 0x03000000u | (rng() % 4 ? 0 : (rng() & 0xF) << 28);
      n.pixel = 0x77;
      n.texture[0] = rng() % 3 ? kFormats[rng() % sizeof(kFormats)] | 0xA00 : 0;
      n.texture[1] = 0;
    }

    // The state is written straight into the context instead of through its setters, so whatever
    // the pipeline reads has to be filled in by hand before select_portable_scanline.
    ctx->needs = n;
    // Data starts 32 bytes in, which leaves 32 guard bytes on each side of the pixels.
    ctx->color_buffer = SurfaceSlot{(uint32_t)W, (uint32_t)H, W, color.data() + 32, format};
    ctx->depth_buffer = SurfaceSlot{(uint32_t)W, (uint32_t)H, W, depth.data() + 32, FORMAT_Z_16};
    ctx->enabled_units = (n.texture[0] ? 1 : 0) | (n.texture[1] ? 2 : 0);
    std::vector<std::vector<uint8_t>> textures;
    for (int k = 0; k < 2; k++) {
      const PixelFormatInfo& tf = pixel_format(n.texture[k] & 0x3F);
      // A unit without a texture has format 0; the fallback of one byte keeps its buffer from
      // being empty. Growing the outer vector moves the inner ones without moving their bytes, so
      // b.data of unit 0 stays valid.
      textures.emplace_back((size_t)W * H * (tf.size ? tf.size : 1));
      for (auto& b : textures.back()) b = (uint8_t)rng();
      auto& b = ctx->block.unit[k];
      b.width = W;
      b.height = H;
      b.stride = W;
      b.data = textures.back().data();
      b.s_dx = (int32_t)rng();
      b.t_dx = (int32_t)rng();
      // A one-to-one texture is read at the pixel's own position plus this offset. Zero keeps the
      // reads inside a texture that is exactly as large as the buffer.
      ctx->units[k].s = (n.texture[k] & 0xA00) == 0xA00 ? 0 : (int32_t)rng();
      ctx->units[k].t = (n.texture[k] & 0xA00) == 0xA00 ? 0 : (int32_t)rng();
    }
    for (int c = 0; c < 4; c++) {
      // Runs from -0x800000 to 0x17FFFFF, so channels start below zero as well as above the full
      // value 0xFF0000.
      ctx->block.color[c].value = (int32_t)(rng() % 0x2000000) - 0x800000;
      ctx->block.color[c].dx = (int32_t)(rng() % 0x100000) - 0x80000;
    }
    ctx->block.fog_value = (int32_t)(rng() % 0x30000) - 0x10000;
    ctx->block.fog_dx = (int32_t)(rng() % 0x4000) - 0x2000;
    ctx->block.depth_dx = (int32_t)rng();
    ctx->row_depth = (int32_t)rng();
    ctx->packed_color = rng();
    ctx->packed_color_8888 = rng();
    ctx->alpha_ref = (int32_t)(rng() % 0xFF0001);
    for (int x = 0; x < W; x++) ctx->coverage_row[x] = (int16_t)(rng() % 0x8000);
    ASSERT_EQ(0, select_portable_scanline(ctx));

    ctx->y = (int32_t)(rng() % H);
    ctx->xl = (int32_t)(rng() % W);
    // The span has at least one pixel and ends at W at the latest: xl = 23 leaves only xr = 24.
    ctx->xr = ctx->xl + 1 + (int32_t)(rng() % (W - ctx->xl));
    // The fast loops and the step interpreter agree bit for bit.
    const std::vector<uint8_t> start_color = color, start_depth = depth;
    ctx->scanline(ctx);
    std::vector<uint8_t> fast_color = color, fast_depth = depth;
    // The sizes match, so these assignments reuse the storage that the context's buffer slots
    // point into.
    color = start_color;
    depth = start_depth;
    scanline_portable_steps(ctx);
    ASSERT_EQ(color, fast_color) << "seed " << seed;
    ASSERT_EQ(depth, fast_depth) << "seed " << seed;

    // Only the span's pixels and depth values may change.
    for (size_t i = 0; i < color.size(); i++) {
      // For the leading guard bytes the subtraction wraps round, which is why in_span tests i >=
      // 32 first. With two bytes per pixel, y = 1 and xl = 3, the span starts at byte 86: (86 -
      // 32) / 2 = 27 = 24 + 3.
      const size_t pixel = (i - 32) / bpp;
      const bool in_span = i >= 32 && pixel >= (size_t)ctx->y * W + ctx->xl &&
                           pixel < (size_t)ctx->y * W + ctx->xr;
      if (!in_span) {
        ASSERT_EQ(color_before[i], color[i]) << "seed " << seed << " byte " << i;
      }
    }
    for (size_t i = 0; i < depth.size(); i++) {
      const size_t value = (i - 32) / 2;
      const bool in_span = i >= 32 && value >= (size_t)ctx->y * W + ctx->xl &&
                           value < (size_t)ctx->y * W + ctx->xr;
      if (!in_span) {
        ASSERT_EQ(depth_before[i], depth[i]) << "seed " << seed;
      }
    }
    // With everything masked, even the pixels inside the span must keep their colour.
    if (ctx->plan->all_masked) {
      EXPECT_EQ(color_before, color) << "seed " << seed;
    }
  }
}

}  // namespace
