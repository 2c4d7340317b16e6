// Generated scanlines against the portable pipeline, bit for bit: the same
// key, span, buffer and texture contents must give the same pixels. The
// generated code runs on ARM only; elsewhere the test is skipped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "emitter/random_keys.h"
#include "fake/fake_test.h"
#include "platform/platform.h"
#include "raster/ARMAssembler.h"
#include "raster/CodeCache.h"
#include "raster/Disassembler.h"
#include "raster/FragmentPlan.h"
#include "raster/RFXAssembler.h"
#include "raster/RasterInternal.h"
#include "raster/scanline_keys.h"

namespace {

// Rows wide enough for spans of several 32-pixel perspective runs; the
// texture is wider than any span, so one-to-one texels stay inside it.
const int W = 100, H = 12, TW = 112, TH = 16;

struct Buffers {
  std::vector<uint8_t> color;
  std::vector<uint16_t> depth;
  std::vector<int16_t> coverage;
  std::vector<uint8_t> texture[2];
};

// A span: pixels xl <= x < xr of row y.
struct Span {
  int xl, xr, y;
};

struct DiffStats {
  int keys = 0, unsupported = 0, spans = 0, levels = 0;
  long pixels = 0;
};

class DifferentialTest : public FakeKernelTest {
 protected:
  void SetUp() override {
#if !defined(__arm__)
    GTEST_SKIP() << "generated ARM code runs on ARM only";
#endif
    FakeKernelTest::SetUp();
    ASSERT_EQ(create_raster_context(&ctx), 0);
    plan = static_cast<FragmentPlan*>(malloc(sizeof(FragmentPlan)));
  }
  void TearDown() override {
    if (!ctx) return;
    ctx->plan = nullptr;
    // The coverage rows of the spans belong to the test.
    if (test_coverage_) ctx->coverage_row = nullptr;
    free(plan);
    destroy_raster_context(ctx);
    FakeKernelTest::TearDown();
  }

  // A program for `key` generated at exactly `level`, sealed and flushed.
  ScanlineProgram* generate_at(const ScanlineNeeds& key, int level, RFXAssembler** keep) {
    ScanlineProgram* program = scanline_program_create(key);
    RFXAssembler* gen = new RFXAssembler(new ARMAssembler(program));
    gen->begin_level(level);
    if (gen->generate_scanline(key, ctx) != 0) {
      delete gen;
      scanline_program_release(program);
      return nullptr;
    }
    gen->finish("differential");
    EXPECT_EQ(scanline_program_seal(program), 0);
    char* code = reinterpret_cast<char*>(program->code);
    sys_cacheflush(code, code + program->code_size);
    *keep = gen;
    return program;
  }

  // Random contents and span (the n-th of `fixed_spans` while there is
  // one); both runs start from the same state. The colour buffer is
  // followed by guard bytes that neither run may change.
  void randomize(std::mt19937& rng, const ScanlineNeeds& key, Buffers* b, size_t n) {
    const PixelFormatInfo& cf = pixel_format(key.framebuffer & 0x3F);
    b->color.resize(size_t(W) * H * (cf.size ? cf.size : 1) + 8);
    for (uint8_t& byte : b->color) byte = uint8_t(rng());
    ctx->color_buffer =
        SurfaceSlot{uint32_t(W), uint32_t(H), W, nullptr, uint8_t(key.framebuffer & 0x3F)};
    b->depth.resize(size_t(W) * H);
    for (uint16_t& v : b->depth) v = uint16_t(rng());
    ctx->depth_buffer = SurfaceSlot{uint32_t(W), uint32_t(H), W, nullptr, FORMAT_Z_16};
    // Depth values near the buffer's make every comparison outcome likely.
    ctx->row_depth = int32_t(rng());
    ctx->block.depth_dx = int32_t(rng() % 0x40000) - 0x20000;
    if (rng() % 2) {
      uint16_t near = uint16_t(uint32_t(ctx->row_depth) >> 16);
      for (uint16_t& v : b->depth) v = uint16_t(near + int(rng() % 64) - 32);
    }
    b->coverage.resize(W);
    for (int16_t& c : b->coverage) c = int16_t(rng() % 3 == 0 ? rng() : rng() % 0x8000);
    ctx->coverage_row = b->coverage.data();
    test_coverage_ = true;
    ctx->y = int32_t(rng() % H);
    // Perspective rows are cut into 32-pixel runs: most of their spans
    // cross two or three.
    const bool perspective = key.framebuffer & NEEDS_FB_PERSPECTIVE;
    ctx->xl = int32_t(perspective && rng() % 2 ? rng() % 8 : rng() % W);
    ctx->xr = ctx->xl + 1 + int32_t(rng() % (W - ctx->xl));
    if (n < fixed_spans.size()) {
      ctx->xl = fixed_spans[n].xl;
      ctx->xr = fixed_spans[n].xr;
      ctx->y = fixed_spans[n].y;
    }
    ctx->packed_color = uint32_t(rng());
    ctx->packed_color_8888 = uint32_t(rng());
    // Edge values of the colour are the interesting ones.
    if (rng() % 4 == 0) ctx->packed_color_8888 |= 0xFF000000;
    if (rng() % 4 == 0) ctx->packed_color_8888 &= 0x00FFFFFF;
    ctx->alpha_ref = int32_t(rng() % 0xFF0001);
    // Fog values on both sides of [0, 1.0].
    ctx->block.fog_value = int32_t(rng() % 0x30000) - 0x10000;
    ctx->block.fog_dx = int32_t(rng() % 0x2000) - 0x1000;
    for (int c = 1; c < 4; c++) ctx->fog_color[c] = uint8_t(rng());
    for (int c = 0; c < 4; c++) {
      // 8.16 values, now and then running out of [0, 255] along the span.
      ctx->block.color[c].value = int32_t(rng() % 0x1200000) - 0x100000;
      ctx->block.color[c].dx = int32_t(rng() % 0x40000) - 0x20000;
      ctx->row_color[c] = ctx->block.color[c].value;
    }
    ctx->row_fog = ctx->block.fog_value;
    // w near 1.0, changing along the row.
    ctx->row_w = 0x10000 + int32_t(rng() % 0x8000);
    ctx->w.dx = int32_t(rng() % 0x200) - 0x100;
    int textures = (key.texture[0] & 0x3F ? 1 : 0) + (key.texture[1] & 0x3F ? 1 : 0);
    ctx->enabled_units = textures == 2 ? 3 : (rng() & 1) ? 1 : 2;
    for (int k = 0; k < 2; k++) {
      const PixelFormatInfo& tf = pixel_format(key.texture[k] & 0x3F);
      b->texture[k].resize(size_t(TW) * TH * (tf.size ? tf.size : 1));
      for (uint8_t& byte : b->texture[k]) byte = uint8_t(rng());
      if (!(key.texture[k] & 0x3F)) continue;
      int unit = (k == 0 && ctx->enabled_units == 2) ? 1 : k;
      TextureUnit& u = ctx->units[unit];
      // One-to-one: the span's texels stay inside the image.
      int sx = -ctx->xl + int(rng() % uint32_t(TW - ctx->xr + ctx->xl));
      int ty = -ctx->y + int(rng() % uint32_t(TH));
      u.s = int32_t(uint32_t(sx) << 16 | (rng() & 0xFFFF));
      u.t = int32_t(uint32_t(ty) << 16 | (rng() & 0xFFFF));
      if (((key.texture[k] >> 8) & 0xF) != 0xA) {
        // Scaled: coordinates and steps that leave the image on both sides.
        u.s = int32_t(rng() % uint32_t((TW + 16) << 16)) - (8 << 16);
        u.t = int32_t(rng() % uint32_t((TH + 16) << 16)) - (8 << 16);
        if (rng() % 2) u.s = int32_t(rng()), u.t = int32_t(rng());
      }
      ctx->block.unit[k].s_dx = int32_t(rng() % (4 << 16)) - (2 << 16);
      ctx->block.unit[k].t_dx = int32_t(rng() % (4 << 16)) - (2 << 16);
      // What the perspective wrapper makes s, t and their steps from. A
      // one-to-one unit keeps its coordinates: constant, with w 1.0.
      u.s0 = u.s, u.t0 = u.t;
      u.dsdx = ctx->block.unit[k].s_dx, u.dtdx = ctx->block.unit[k].t_dx;
      u.dsdy = int32_t(rng() % (4 << 16)) - (2 << 16);
      u.dtdy = int32_t(rng() % (4 << 16)) - (2 << 16);
      const bool repeat_s = ((key.texture[k] >> 8) & 3) == 1, repeat_t = ((key.texture[k] >> 10) & 3) == 1;
      u.s_shift = repeat_s ? 16 - int32_t(rng() % 7) : 0;
      u.t_shift = repeat_t ? 16 - int32_t(rng() % 5) : 0;
      if (((key.texture[k] >> 8) & 0xF) == 0xA) {
        u.dsdx = u.dsdy = u.dtdx = u.dtdy = 0;
        u.s_shift = u.t_shift = 0;
        ctx->row_w = 0x10000;
        ctx->w.dx = 0;
      }
      for (int c = 0; c < 4; c++) u.env_color[c] = uint8_t(rng());
      ctx->block.unit[k].width = TW;
      ctx->block.unit[k].height = TH;
      ctx->block.unit[k].stride = TW;
      ctx->block.unit[k].data = b->texture[k].data();
    }
  }

  // Runs both back ends on the key; false (with a report) on a difference.
  bool compare(const ScanlineNeeds& key, std::mt19937& rng, int spans_per_level, DiffStats* stats) {
    decode_fragment_plan(key, ctx->formats, plan);
    if (!rfx_supports(*plan)) {
      stats->unsupported++;
      return true;
    }
    stats->keys++;
    ctx->plan = plan;
    ctx->needs = key;
    int generated_levels = 0;
    for (int level = 7; level >= 0; level--) {
      RFXAssembler* gen = nullptr;
      ScanlineProgram* program = generate_at(key, level, &gen);
      // Higher levels may run out of registers; the driver then goes lower.
      if (program == nullptr) continue;
      generated_levels++;
      bool same = true;
      for (int i = 0; i < spans_per_level && same; i++) {
        Buffers b;
        randomize(rng, key, &b, size_t(i));
        Buffers generated = b;
        // Perspective rows go through the wrapper that cuts them into runs
        // (the generated code may use the row-value words as scratch; the
        // wrapper puts them back for each run).
        auto draw = [&](void (*scanline)(RasterContext*)) {
          if (!plan->perspective) return scanline(ctx);
          ctx->span = scanline;
          if (ctx->enabled_units == 3) {
            scanline_perspective_multi(ctx);
          } else {
            scanline_perspective_single(ctx);
          }
        };
        ctx->color_buffer.data = b.color.data();
        ctx->depth_buffer.data = b.depth.data();
        ctx->coverage_row = b.coverage.data();
        draw(scanline_portable);
        ctx->color_buffer.data = generated.color.data();
        ctx->depth_buffer.data = generated.depth.data();
        ctx->coverage_row = generated.coverage.data();
        for (int k = 0; k < 2; k++) ctx->block.unit[k].data = generated.texture[k].data();
        draw(scanline_program_entry(program));
        stats->spans++;
        stats->pixels += ctx->xr - ctx->xl;
        if (b.depth != generated.depth) {
          same = false;
          ADD_FAILURE() << "depth differs for key " << std::hex << key.framebuffer << " "
                        << key.pixel << " " << key.texture[0] << " " << key.texture[1] << std::dec
                        << " level " << level;
          gen->print_listing("failing program");
        }
        if (same && b.color != generated.color) {
          same = false;
          size_t at = 0;
          while (b.color[at] == generated.color[at]) at++;
          ADD_FAILURE() << "key " << std::hex << key.framebuffer << " " << key.pixel << " "
                        << key.texture[0] << " " << key.texture[1] << std::dec << " level " << level
                        << " span " << ctx->xl << ".." << ctx->xr << " row " << ctx->y
                        << ": first difference at byte " << at << " (portable " << int(b.color[at])
                        << ", generated " << int(generated.color[at]) << ")";
          gen->print_listing("failing program");
        }
      }
      delete gen;
      scanline_program_release(program);
      if (!same) return false;
    }
    if (generated_levels == 0) {
      ADD_FAILURE() << "no level generates " << std::hex << key.framebuffer << " " << key.pixel
                    << " " << key.texture[0] << " " << key.texture[1];
      return false;
    }
    stats->levels += generated_levels;
    return true;
  }

  RasterContext* ctx = nullptr;
  FragmentPlan* plan = nullptr;
  std::vector<Span> fixed_spans;
  bool test_coverage_ = false;
};

// The graphics layer's states: 565 and 8888 buffers, source-alpha blending,
// a flat colour, no texture or an alpha, RGB or RGBA texture one-to-one.
// Besides random spans, each level draws spans of one and two pixels at even
// and odd starts, odd lengths, and spans ending at the end of a row and of
// the whole buffer.
TEST_F(DifferentialTest, GraphicsLayerStates) {
  std::mt19937 rng(1);
  DiffStats stats;
  fixed_spans = {{0, 1, 0},         {1, 2, 3},     {0, 2, 5},          {1, 3, 2},
                 {3, 10, 7},        {2, 9, 4},     {W - 1, W, H - 1},  {W - 2, W, H - 1},
                 {W - 3, W, H - 1}, {0, W, H - 1}, {1, W, 6},          {0, W - 1, H - 1}};
  for (uint32_t fb : {kBlended565, blended_fb(FORMAT_RGBA_8888), blended_fb(FORMAT_RGBX_8888), unblended_fb(FORMAT_RGB_565)}) {
    for (uint32_t tex : {0u, 0xA08u, 0xA02u, 0xA01u, 0xA04u}) {
      EXPECT_TRUE(compare(ScanlineNeeds{fb, 0x77, tex, 0}, rng, int(fixed_spans.size()) + 6, &stats));
    }
  }
  EXPECT_EQ(stats.unsupported, 0);
  printf("%d keys, %d spans, %ld pixels\n", stats.keys, stats.spans, stats.pixels);
}

TEST_F(DifferentialTest, RandomKeys) {
  std::mt19937 rng(20261218);
  DiffStats stats;
  int failures = 0;
  for (int i = 0; i < 1500 && failures < 3; i++) {
    if (!compare(random_key(rng), rng, 2, &stats)) failures++;
  }
  printf("%d keys (%d not generated), %d spans, %ld pixels\n", stats.keys, stats.unsupported,
         stats.spans, stats.pixels);
  EXPECT_GT(stats.keys, 500);
  EXPECT_EQ(stats.unsupported, 0) << "every drawing state gets generated code";
}

// On every processor: each key the generator takes generates at some level,
// within the buffer, with registers in range (the sanitizers watch the
// encoders), and every word it emits is an instruction the disassembler
// knows.
TEST(GeneratorSweep, EveryHandledKeyGeneratesCleanly) {
  fake_kernel_reset();
  std::mt19937 rng(77);
  FragmentPlan* plan = static_cast<FragmentPlan*>(malloc(sizeof(FragmentPlan)));
  int handled = 0;
  for (int i = 0; i < 3000; i++) {
    ScanlineNeeds key = random_key(rng);
    decode_fragment_plan(key, pixel_formats, plan);
    if (!rfx_supports(*plan)) continue;
    handled++;
    int generated = 0;
    for (int level = 7; level >= 0; level--) {
      ScanlineProgram* program = scanline_program_create(key);
      ARMAssembler* assembler = new ARMAssembler(program);
      RFXAssembler gen(assembler);
      gen.begin_level(level);
      if (gen.generate_scanline(key, nullptr) == 0) {
        generated++;
        EXPECT_FALSE(assembler->overflowed());
        ASSERT_NE(gen.label_address("fragment_loop"), nullptr);
        ASSERT_NE(gen.label_address("epilog"), nullptr);
        for (const uint32_t* w = assembler->base(); w < assembler->cursor(); w++) {
          char text[128];
          disassemble_word(*w, 0, text, sizeof(text));
          ASSERT_NE(strncmp(text, "und", 3), 0) << std::hex << *w;
        }
        gen.finish("sweep");
      }
      scanline_program_release(program);
    }
    EXPECT_GT(generated, 0) << std::hex << key.framebuffer << " " << key.pixel << " "
                            << key.texture[0] << " " << key.texture[1];
  }
  free(plan);
  EXPECT_GT(handled, 1000);
  fake_kernel_cleanup();
}

// Generates `key` at `level` and hands the per-pixel loop to `check`.
template <typename Check>
void with_loop(const ScanlineNeeds& key, int level, Check check) {
  ScanlineProgram* program = scanline_program_create(key);
  RFXAssembler gen(new ARMAssembler(program));
  gen.begin_level(level);
  const int result = gen.generate_scanline(key, nullptr);
  check(result, static_cast<const uint32_t*>(gen.label_address("fragment_loop")),
        static_cast<const uint32_t*>(gen.label_address("epilog")));
  scanline_program_release(program);
}

// Keys whose blend widths reach 32 bits and more: one minus a 32-bit source
// factor, and a 36-bit running colour cut to a narrow buffer. The generator
// shifts by such widths as the processor does (0 from 32 on), never with
// the host's C shift, which is undefined there (the sanitizers watch).
TEST(GeneratorSweep, WidthsOf32BitsAndMoreGenerateAsOnTheDevice) {
  fake_kernel_reset();
  const ScanlineNeeds keys[] = {
      {0x03535387, 0x17f, 0x2108, 0xa10a},
      {0x031212c7, 0x127, 0xa10a, 0xca09},
  };
  for (const ScanlineNeeds& key : keys) {
    int generated = 0;
    for (int level = 7; level >= 0; level--) {
      with_loop(key, level, [&](int result, const uint32_t*, const uint32_t*) { generated += result == 0; });
    }
    EXPECT_GT(generated, 0) << std::hex << key.framebuffer << " " << key.pixel;
  }
  fake_kernel_cleanup();
}

// The graphics layer's fills, blits and glyphs keep everything in registers:
// they generate at the top level, so the driver never has to go lower.
TEST(GeneratorLevels, GraphicsLayerStatesGenerateAtTheTopLevel) {
  fake_kernel_reset();
  for (uint32_t fb : {kBlended565, blended_fb(FORMAT_RGBA_8888), blended_fb(FORMAT_RGBX_8888), unblended_fb(FORMAT_RGB_565)}) {
    for (uint32_t tex : {0u, 0xA08u, 0xA02u, 0xA01u, 0xA04u}) {
      with_loop(ScanlineNeeds{fb, 0x77, tex, 0}, 7, [&](int result, const uint32_t*, const uint32_t*) {
        EXPECT_EQ(result, 0) << std::hex << "framebuffer " << fb << " texture " << tex
                             << " runs out of registers";
      });
    }
  }
  fake_kernel_cleanup();
}

// Blending 8-bit values component by component (here with dithering) takes
// the 16 x 16 multiplies, not MUL and MLA.
TEST(GeneratorMultiplies, ByteBlendingUsesHalfwordMultiplies) {
  fake_kernel_reset();
  for (uint32_t fb : {kBlended565, blended_fb(FORMAT_RGBA_8888)}) {
    for (uint32_t tex : {0u, 0xA08u, 0xA01u, 0x1A01u}) {
      bool generated = false;
      for (int level = 7; level >= 0 && !generated; level--) {
        with_loop(ScanlineNeeds{fb, 0x177, tex, 0}, level,
                  [&](int result, const uint32_t* loop, const uint32_t* end) {
                    generated = result == 0;
                    for (const uint32_t* w = loop; generated && w < end; w++) {
                      const uint32_t op = *w & 0x0FE000F0u;
                      EXPECT_TRUE(op != 0x00000090u && op != 0x00200090u)
                          << std::hex << "MUL or MLA in the loop of " << fb << " " << tex << ": "
                          << *w;
                    }
                  });
      }
      EXPECT_TRUE(generated);
    }
  }
  fake_kernel_cleanup();
}

}  // namespace

namespace {

// The scanline choice installs generated code for the graphics layer's
// blended fill, and every context with the same key shares the program.
TEST_F(DifferentialTest, ContextsDrawWithCachedGeneratedCode) {
  cache_clear();
  std::vector<uint16_t> pixels(16 * 4, 0x1234);
  RasterSurface surface = {32, 16, 4, 16, pixels.data(), FORMAT_RGB_565, {}};
  RasterContext* other = nullptr;
  ASSERT_EQ(create_raster_context(&other), 0);
  for (RasterContext* c : {ctx, other}) {
    c->set_color_buffer(c, &surface);
    c->enable_capability(c, GL_BLEND);
    c->set_blend_func(c, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Opaque white: every component becomes the source reduced exactly.
    c->set_color(c, 0x10000, 0x10000, 0x10000, 0x10000);
    c->fill_rect(c, 2, 1, 10, 3);
  }
  EXPECT_EQ(ctx->needs.framebuffer, kBlended565);
  ASSERT_NE(ctx->program, nullptr);
  EXPECT_EQ(ctx->program, other->program) << "the second context reuses the cached program";
  EXPECT_EQ(ctx->scanline, scanline_program_entry(ctx->program));
  int generated = 0;
  for (const std::string& line : fake_log_lines())
    generated += line.find("generated scanline__") != std::string::npos;
  EXPECT_EQ(generated, 1);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 16; x++) {
      bool inside = x >= 2 && x < 10 && y >= 1 && y < 3;
      EXPECT_EQ(pixels[size_t(y) * 16 + x], inside ? 0xFFFF : 0x1234) << x << "," << y;
    }
  }
  destroy_raster_context(other);
}

}  // namespace
