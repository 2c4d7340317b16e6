// The graphics layer's hot states on a 480 x 800 RGB 565 back buffer: a
// full-screen blended fill, a 64 x 64 RGBA blit and a line of 48 glyphs,
// drawn by the rasterizer and, as a peer, by pixman's OVER compositing.
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "graphics_state.h"
#include "raster/RasterContext.h"

namespace {

const int kWidth = 480, kHeight = 800;

// Widens a byte to 16.16 fixed point by repeating it in both halves and adding 1, so that 255
// becomes 0xFFFF + 1 = 0x10000, exactly 1.0. 128 gives 0x8081, just over a half, and 0 gives 1,
// not 0.
int32_t component(uint8_t c) { return (c | c << 8) + 1; }

// Keeps the back buffer and the context that draws on it together. The order of the members
// matters: surface takes pixels.data() when it is initialized, so pixels has to come first. The
// context is handed the address of surface, so a Screen is meant to stay where it was built.
struct Screen {
  std::vector<uint16_t> pixels = std::vector<uint16_t>(kWidth * kHeight, 0x39E7);
  RasterSurface surface = {32, kWidth, kHeight, kWidth, pixels.data(), 4, {}};
  RasterContext* ctx = nullptr;
  Screen() {
    create_raster_context(&ctx);
    bench_graphics_state(ctx, &surface);
  }
  ~Screen() { destroy_raster_context(ctx); }
  void texture(const RasterSurface* s) { bench_texture_state(ctx, s); }
};

// A linear congruential generator whose unsigned arithmetic wraps; each byte is bits 16 to 23 of
// the state. A fixed seed gives the same bytes on every run, and the rasterizer and pixman
// benchmarks pass equal seeds to work on equal images.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = (uint8_t)((seed = seed * 1103515245 + 12345) >> 16);
  return v;
}

void BM_RasterFill(benchmark::State& state) {
  Screen s;
  for (auto _ : state) {
    // Colour and texture state are set inside the loop, so the cost of changing state counts as
    // part of each operation.
    s.ctx->set_color(s.ctx, component(200), component(100), component(50), component(128));
    s.ctx->disable_capability(s.ctx, GL_TEXTURE_2D);
    s.ctx->fill_rect(s.ctx, 0, 0, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_RasterBlit64(benchmark::State& state) {
  Screen s;
  std::vector<uint8_t> image = random_bytes(64 * 64 * 4, 7);
  RasterSurface tex = {32, 64, 64, 64, image.data(), 1, {}};
  for (auto _ : state) {
    s.texture(&tex);
    // With one-to-one coordinates the texel is the window position plus this offset: pixel (100,
    // 200) reads texel (0, 0) and (163, 263) reads (63, 63). fill_rect() takes edges, the right
    // and bottom ones exclusive, hence 164 and 264.
    s.ctx->set_texture_coord(s.ctx, 0 - 100, 0 - 200);
    s.ctx->fill_rect(s.ctx, 100, 200, 164, 264);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 64 * 64);
}

void BM_RasterGlyphs48(benchmark::State& state) {
  Screen s;
  std::vector<uint8_t> font = random_bytes(960 * 18, 3);
  RasterSurface glyphs = {32, 960, 18, 960, font.data(), 8, {}};
  for (auto _ : state) {
    // An alpha texture in replace mode supplies only alpha, so the glyphs take their colour from
    // here. The RGBA blit needs no such call, its texture replacing colour and alpha both.
    s.ctx->set_color(s.ctx, component(255), component(255), component(255), component(255));
    s.texture(&glyphs);
    for (int i = 0, x = 0; i < 48; i++, x += 10) {
      // Glyph i sits in the font's cell at column i * 10. The offset subtracts the pen position x:
      // for i = 5 that is 50 - 50 = 0. Window rows 300 to 317 map to font rows 0 to 17.
      s.ctx->set_texture_coord(s.ctx, (i % 95) * 10 - x, -300);
      s.ctx->fill_rect(s.ctx, x, 300, x + 10, 318);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 48 * 10 * 18);
}

struct PixmanScreen {
  std::vector<uint16_t> pixels = std::vector<uint16_t>(kWidth * kHeight, 0x39E7);
  // pixman draws straight into pixels and does not own them, so the vector is declared first and
  // outlives the image, which the destructor releases. The stride is in bytes here, 960, where
  // RasterSurface counts 480 pixels.
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_r5g6b5, kWidth, kHeight,
                                                 (uint32_t*)pixels.data(), kWidth * 2);
  ~PixmanScreen() { pixman_image_unref(dst); }
};

void BM_PixmanFill(benchmark::State& state) {
  PixmanScreen s;
  // Premultiplied 50% of (200, 100, 50).
  pixman_color_t c = {(uint16_t)(200 * 128 / 255 * 257), (uint16_t)(100 * 128 / 255 * 257),
                      (uint16_t)(50 * 128 / 255 * 257), 128 * 257};
  // OVER expects a premultiplied source, and pixman's channels have 16 bits: red is 200 * 128 /
  // 255 = 100 in integer division, times 257 = 25700; alpha is 32896.
  pixman_image_t* solid = pixman_image_create_solid_fill(&c);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, solid, nullptr, s.dst, 0, 0, 0, 0, 0, 0, kWidth,
                             kHeight);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(solid);
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void BM_PixmanBlit64(benchmark::State& state) {
  PixmanScreen s;
  std::vector<uint8_t> image = random_bytes(64 * 64 * 4, 7);
  // a8b8g8r8 names the channels from the top of a 32-bit word, which on a little-endian machine is
  // the byte order R, G, B, A. The image only borrows the vector's bytes.
  pixman_image_t* src =
      pixman_image_create_bits(PIXMAN_a8b8g8r8, 64, 64, (uint32_t*)image.data(), 64 * 4);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, src, nullptr, s.dst, 0, 0, 0, 0, 100, 200, 64, 64);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(src);
  state.SetItemsProcessed(state.iterations() * 64 * 64);
}

void BM_PixmanGlyphs48(benchmark::State& state) {
  PixmanScreen s;
  std::vector<uint8_t> font = random_bytes(960 * 18, 3);
  pixman_image_t* mask = pixman_image_create_bits(PIXMAN_a8, 960, 18, (uint32_t*)font.data(), 960);
  pixman_color_t white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  pixman_image_t* solid = pixman_image_create_solid_fill(&white);
  for (auto _ : state) {
    // The mask's x offset picks the glyph cell, doing the work of set_texture_coord() in
    // BM_RasterGlyphs48; the solid source looks the same at any offset.
    for (int i = 0, x = 0; i < 48; i++, x += 10)
      pixman_image_composite32(PIXMAN_OP_OVER, solid, mask, s.dst, 0, 0, (i % 95) * 10, 0, x, 300,
                               10, 18);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(solid);
  pixman_image_unref(mask);
  // 48 glyphs of 10 x 18 make 8,640 pixels a line, the same count as on the rasterizer's side, so
  // the two rates compare directly.
  state.SetItemsProcessed(state.iterations() * 48 * 10 * 18);
}

// Each rasterizer benchmark is registered just before its pixman peer, which puts the pair side by
// side in the report.
BENCHMARK(BM_RasterFill);
BENCHMARK(BM_PixmanFill);
BENCHMARK(BM_RasterBlit64);
BENCHMARK(BM_PixmanBlit64);
BENCHMARK(BM_RasterGlyphs48);
BENCHMARK(BM_PixmanGlyphs48);

}  // namespace

BENCHMARK_MAIN();
