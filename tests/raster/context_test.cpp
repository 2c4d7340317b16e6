// The context: state operations, dirty marking, validation into the key and
// the choice of the scanline routine.
#include <algorithm>

#include "raster/RasterInternal.h"
#include "raster_fixture.h"
#include "raster/scanline_keys.h"

namespace {

using ContextTest = RasterTest;

// A context with no calls made on it must already hold usable defaults, and its three low dirty
// bits are set so that the first primitive validates. Depth and w are 16.16 fixed point, so
// 0x10000 is 1.0. The value 0x4500 is the sum of the GL clear bits for colour (0x4000), stencil
// (0x400) and depth (0x100).
TEST_F(ContextTest, InitialState) {
  EXPECT_EQ(7u, ctx->dirty);
  EXPECT_EQ(0u, (uintptr_t)ctx % 32);
  EXPECT_EQ(15, ctx->color_mask);
  EXPECT_EQ(0xFFFFFFFFu, ctx->stencil_mask);
  EXPECT_EQ(GL_COPY, ctx->logic_op);
  EXPECT_EQ(GL_ALWAYS, ctx->alpha_func);
  EXPECT_EQ(GL_LESS, ctx->depth_func);
  EXPECT_EQ(GL_ONE, ctx->blend_src);
  EXPECT_EQ(GL_ZERO, ctx->blend_dst);
  EXPECT_EQ(0x10000, ctx->clear_depth);
  EXPECT_EQ(0x4500u, ctx->clear_dirty);
  EXPECT_EQ(0x10000, ctx->w.start);
  EXPECT_EQ(&ctx->units[0], ctx->active_unit);
  EXPECT_EQ(TEXGEN_ONE_TO_ONE, ctx->units[1].gen_t);
  EXPECT_EQ(GL_MODULATE, ctx->units[1].env_mode);
  EXPECT_EQ(GL_REPEAT, ctx->units[0].wrap_s);
  // The dither table is eight rows of eight entries, so index 8 begins the second row and index 56
  // is the first entry of the last row.
  const uint8_t second_row[8] = {48, 16, 56, 24, 50, 18, 58, 26};
  EXPECT_EQ(0, memcmp(second_row, ctx->dither + 8, 8));
  EXPECT_EQ(63, ctx->dither[56]);
}

#if defined(__arm__)
TEST_F(ContextTest, GeneratedCodeReachesEveryField) {
  // The first bound covers the last byte of plan, the second only where error begins. Adding or
  // growing a field ahead of either one can break its bound.
  EXPECT_LE(offsetof(RasterContext, plan) + sizeof(void*), 1216u - 31u);
  EXPECT_LT(offsetof(RasterContext, error), 2047u);
}
#endif

// A one-pixel fill is enough to bring the key up to date, because the drawing entry point
// validates changed state before it draws. That is why needs can be read straight after each
// fill_rect without a call to raster_validate.
TEST_F(ContextTest, GraphicsLayerKeys) {
  TestBuffer fb(8, 8, FORMAT_RGB_565, 2);
  graphics_state(fb);
  color(255, 255, 255, 255);
  ctx->disable_capability(ctx, GL_TEXTURE_2D);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  EXPECT_EQ(kBlended565, ctx->needs.framebuffer);
  EXPECT_EQ(0x77u, ctx->needs.pixel);
  EXPECT_EQ(0u, ctx->needs.texture[0]);
  EXPECT_EQ(0u, ctx->needs.texture[1]);
  EXPECT_EQ(init_y_generic, ctx->init_y);  // no fast path, no shortcut

  TestBuffer glyph(4, 4, FORMAT_A_8, 1);
  texture_state(&glyph.surface);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  EXPECT_EQ(0xA08u, ctx->needs.texture[0]);
  EXPECT_EQ(0u, ctx->needs.texture[1]);

  TestBuffer fb32(8, 8, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb32.surface);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  // Read from the low end, the word holds format 1, colour factors 4 and 5, the same pair for
  // alpha, logic operation 3 (GL_COPY) and 0 for no masked component. Blend enumerants from 0x300
  // up are stored as their low digit plus 2, so GL_SRC_ALPHA, 0x302, becomes 4.
  EXPECT_EQ(0x03545401u, ctx->needs.framebuffer);
}

TEST_F(ContextTest, KeyFields) {
  TestBuffer fb(8, 8, FORMAT_RGBA_8888, 4);
  TestBuffer depth(8, 8, FORMAT_Z_16, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->set_depth_buffer(ctx, &depth.surface);
  ctx->set_shade_model(ctx, GL_SMOOTH);
  ctx->enable_capability(ctx, GL_BLEND);
  // Four different factors are used so that two fields swapped in the key cannot cancel out.
  ctx->set_blend_func_separate(ctx, GL_DST_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA_SATURATE,
                               GL_ONE_MINUS_DST_ALPHA);
  ctx->enable_capability(ctx, GL_COLOR_LOGIC_OP);
  ctx->set_logic_op(ctx, GL_XOR);
  ctx->set_color_mask(ctx, 1, 0, 1, 0);  // red and blue written
  ctx->enable_capability(ctx, GL_ALPHA_TEST);
  ctx->set_alpha_func(ctx, GL_GEQUAL, 0x4000);
  ctx->enable_capability(ctx, GL_DEPTH_TEST);
  ctx->set_depth_func(ctx, GL_GREATER);
  ctx->set_depth_mask(ctx, 1);
  ctx->enable_capability(ctx, GL_DITHER);
  ctx->enable_capability(ctx, GL_FOG);
  ctx->enable_capability(ctx, CAP_ANTIALIAS);
  raster_validate(ctx);
  // The low byte is format 1 plus 0x40 for smooth shading. Next come 8 and 3 for the colour
  // factors, A and 7 for the alpha factors, and 6 for GL_XOR. The top digit marks the components
  // that are not written: alpha is bit 0 and green is bit 2, which gives 5.
  EXPECT_EQ(0x567A3841u, ctx->needs.framebuffer);
  // The low three bits hold 6 for GL_GEQUAL and bits 4 to 6 hold 4 for GL_GREATER. The four other
  // set bits stand for the depth mask, dithering, fog and antialiasing.
  EXPECT_EQ(0x3CEu, ctx->needs.pixel);
  EXPECT_EQ(0x4000 * 255, ctx->alpha_ref);

  // Without alpha bits the destination-alpha factors become GL_ONE.
  TestBuffer fb16(8, 8, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb16.surface);
  raster_validate(ctx);
  // Two digits differ from the previous key: the format goes from 1 to 4 and the alpha destination
  // factor from 7 to 1. The key depends on the attached buffer as well as on the state that was
  // set.
  EXPECT_EQ(0x561A3844u, ctx->needs.framebuffer);
}

// The texture words are packed: enabled units fill them from the first word on, whatever their
// numbers, while enabled_units keeps the real numbers as bits.
TEST_F(ContextTest, TextureWords) {
  TestBuffer tex(4, 4, FORMAT_RGB_565, 2);
  ctx->select_texture_unit(ctx, 1);
  ctx->bind_texture(ctx, &tex.surface);
  // Only S leaves the one-to-one mode, yet that is enough for both wrap modes to be encoded. In
  // 0xC104 bits 8 and 9 hold 1 for the repeating S and bits 10 and 11 hold 0 for the clamped T,
  // where a one-to-one unit has 2 in both places, as in 0x1A04.
  ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_SCALED);
  ctx->set_texture_parameter(ctx, GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  ctx->set_texture_parameter(ctx, GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
  ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_ADD);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
  raster_validate(ctx);
  // A lone unit 1 lands in the first word.
  EXPECT_EQ(0xC104u, ctx->needs.texture[0]);
  EXPECT_EQ(0u, ctx->needs.texture[1]);
  EXPECT_EQ(2u, ctx->enabled_units);

  ctx->select_texture_unit(ctx, 0);
  ctx->bind_texture(ctx, &tex.surface);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
  raster_validate(ctx);
  EXPECT_EQ(0x1A04u, ctx->needs.texture[0]);  // defaults: modulate, one-to-one
  EXPECT_EQ(0xC104u, ctx->needs.texture[1]);

  // Switching unit 0 off again leaves no stale second word.
  ctx->disable_capability(ctx, GL_TEXTURE_2D);
  raster_validate(ctx);
  EXPECT_EQ(0xC104u, ctx->needs.texture[0]);
  EXPECT_EQ(0u, ctx->needs.texture[1]);
}

// The context keeps its first error until someone resets the field, so each further check has to
// clear it by hand to see a new one.
TEST_F(ContextTest, EnumerantErrorsKeepTheFirst) {
  ctx->set_shade_model(ctx, 0x1234);
  EXPECT_EQ(GL_INVALID_ENUM, ctx->error);
  ctx->error = 0x501;  // pretend an earlier, different error
  ctx->set_logic_op(ctx, 0x1510);
  EXPECT_EQ(0x501u, ctx->error);
  ctx->error = 0;
  // Several values sit just outside a valid range: 0x208 follows GL_ALWAYS, 0x1FF precedes
  // GL_NEVER, and 0x2002 follows GL_T. The magnification value 0x2700 is a real enumerant, but a
  // mipmap filter, which GL accepts for minification only.
  struct {
    void (*call)(RasterContext*);
  } bad[] = {
      {[](RasterContext* c) { c->select_texture_unit(c, 2); }},
      {[](RasterContext* c) { c->set_texture_env(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, 0x2102); }},
      {[](RasterContext* c) { c->set_texture_env(c, 0x2301, GL_TEXTURE_ENV_MODE, GL_REPLACE); }},
      {[](RasterContext* c) { c->set_texture_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812D); }},
      {[](RasterContext* c) { c->set_texture_parameter(c, GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, 0x2700); }},
      {[](RasterContext* c) { c->set_texture_coord_gen(c, 0x2002, GL_TEXTURE_GEN_MODE, 0); }},
      {[](RasterContext* c) { c->set_alpha_func(c, 0x208, 0); }},
      {[](RasterContext* c) { c->set_depth_func(c, 0x1FF); }},
  };
  for (auto& b : bad) {
    // The whole context is copied so that a refused call can be shown to change nothing but the
    // error, neither the stored state nor the dirty bits.
    const RasterContext before = *ctx;
    b.call(ctx);
    EXPECT_EQ(GL_INVALID_ENUM, ctx->error);
    EXPECT_EQ(0, memcmp(&before.units, &ctx->units, sizeof(ctx->units)));
    EXPECT_EQ(before.dirty, ctx->dirty);
    EXPECT_EQ(before.alpha_func, ctx->alpha_func);
    EXPECT_EQ(before.depth_func, ctx->depth_func);
    ctx->error = 0;
  }
  ctx->set_capability(ctx, 0x1234, 1);  // unknown capabilities are ignored
  EXPECT_EQ(0u, ctx->error);
}

// The fill_rect pointer itself acts as the dirty gate. While state is pending it points to an
// entry that validates, and validation replaces it with the real routine, so comparing the pointer
// shows whether work is pending.
TEST_F(ContextTest, DirtyMarking) {
  TestBuffer fb(8, 8, FORMAT_RGB_565, 2);
  graphics_state(fb);
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  EXPECT_EQ(0u, ctx->dirty);
  auto* real_fill = ctx->fill_rect;

  // Setting a stored value again marks nothing...
  ctx->set_logic_op(ctx, GL_COPY);
  ctx->disable_capability(ctx, GL_TEXTURE_2D);
  ctx->set_color_mask(ctx, 1, 1, 1, 1);
  EXPECT_EQ(0u, ctx->dirty);
  EXPECT_EQ(real_fill, ctx->fill_rect);
  // ...except the blend functions while blending is on; the key stays.
  RasterRowFn scanline = ctx->scanline;
  ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  EXPECT_EQ(DIRTY_PIPELINE, ctx->dirty);
  EXPECT_NE(real_fill, ctx->fill_rect);  // the validating entry point
  ctx->fill_rect(ctx, 0, 0, 1, 1);
  EXPECT_EQ(real_fill, ctx->fill_rect);
  EXPECT_EQ(scanline, ctx->scanline);

  // Depth testing needs a depth buffer.
  ctx->enable_capability(ctx, GL_DEPTH_TEST);
  EXPECT_EQ(0u, ctx->enables & ENABLE_DEPTH_TEST);
  EXPECT_EQ(0u, ctx->dirty);
  TestBuffer depth(8, 8, FORMAT_Z_16, 2);
  ctx->set_depth_buffer(ctx, &depth.surface);
  ctx->enable_capability(ctx, GL_DEPTH_TEST);
  EXPECT_NE(0u, ctx->enables & ENABLE_DEPTH_TEST);
  // The bits left by the calls above are cleared by hand, so the mark checked below can only come
  // from the detaching call.
  ctx->dirty = 0;
  ctx->set_depth_buffer(ctx, &fb.surface);  // not format 24: detached, test off
  EXPECT_EQ(0, ctx->depth_buffer.format);
  EXPECT_EQ(0u, ctx->enables & ENABLE_DEPTH_TEST);
  EXPECT_EQ(DIRTY_PIPELINE, ctx->dirty);
}

// A plain function with a global counter, since init_y is a bare function pointer. It hands over
// to init_y_fill so that the fill still gets its row set up.
int g_rows_started;
void counting_init_y(RasterContext* c, int32_t y) {
  g_rows_started++;
  init_y_fill(c, y);
}

TEST_F(ContextTest, FillRectClipsAndSkipsEmpty) {
  TestBuffer fb(8, 6, FORMAT_RGB_565, 2);
  ctx->set_color_buffer(ctx, &fb.surface);
  color(255, 255, 255, 255);
  // An empty rectangle draws nothing but still validates, so init_y is chosen before the counter
  // replaces it. Validating later would put the real routine back.
  ctx->fill_rect(ctx, 0, 0, 0, 0);
  ASSERT_EQ(scanline_fill16, ctx->scanline);
  ctx->init_y = counting_init_y;
  g_rows_started = 0;
  // Rectangles are half open, so equal or reversed edges are empty. The last four lie wholly
  // outside the 8 by 6 buffer and touch it at most along an edge.
  const int32_t empty[][4] = {{3, 0, 3, 5}, {4, 0, 2, 5}, {0, 4, 5, 4}, {0, 5, 5, 2},
                              {8, 0, 12, 6}, {0, 6, 8, 9}, {-5, 0, 0, 6}, {0, -4, 8, 0}};
  for (auto& r : empty) ctx->fill_rect(ctx, r[0], r[1], r[2], r[3]);
  EXPECT_EQ(0, g_rows_started);

  ctx->set_scissor(ctx, 2, 1, 3, 2);
  ctx->enable_capability(ctx, GL_SCISSOR_TEST);
  EXPECT_EQ(2, ctx->clip.left);
  EXPECT_EQ(5, ctx->clip.right);
  // The scissor, given as x 2, y 1, width 3 and height 2, leaves columns 2 to 4 of rows 1 and 2.
  // The count is 1 for two rows because init_y runs once per fill, and it also shows that changing
  // the scissor left the counting hook in place.
  ctx->fill_rect(ctx, -100, -100, 100, 100);
  EXPECT_EQ(1, g_rows_started);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 8; x++)
      EXPECT_EQ(x >= 2 && x < 5 && y >= 1 && y < 3 ? 0xFFFF : 0, fb.pixel16(x, y)) << x << "," << y;
}

TEST_F(ContextTest, ScanlineChoice) {
  TestBuffer fb(8, 8, FORMAT_RGB_565, 2);
  TestBuffer tex565(8, 8, FORMAT_RGB_565, 2);
  TestBuffer tex8888(8, 8, FORMAT_RGBA_8888, 4);
  ctx->set_color_buffer(ctx, &fb.surface);
  raster_validate(ctx);
  EXPECT_EQ(scanline_fill16, ctx->scanline);
  EXPECT_EQ(init_y_fill, ctx->init_y);

  texture_state(&tex565.surface);
  raster_validate(ctx);
  EXPECT_EQ(scanline_copy, ctx->scanline);  // dithering allowed
  ctx->enable_capability(ctx, GL_DITHER);
  raster_validate(ctx);
  EXPECT_EQ(scanline_copy, ctx->scanline);
  ctx->disable_capability(ctx, GL_DITHER);

  ctx->bind_texture(ctx, &tex8888.surface);
  raster_validate(ctx);
  EXPECT_EQ(scanline_8888_to_565, ctx->scanline);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  raster_validate(ctx);
  EXPECT_EQ(scanline_blend_premultiplied_565, ctx->scanline);
  ctx->disable_capability(ctx, GL_TEXTURE_2D);
  // With both factors zero the result is zero whatever the source, so a clear can stand in for
  // blending.
  ctx->set_blend_func(ctx, GL_ZERO, GL_ZERO);
  raster_validate(ctx);
  EXPECT_EQ(scanline_clear, ctx->scanline);
  ctx->disable_capability(ctx, GL_BLEND);

  ctx->enable_capability(ctx, GL_COLOR_LOGIC_OP);
  const struct {
    uint32_t op;
    RasterRowFn scanline;
  } ops[] = {{GL_SET, scanline_set}, {GL_CLEAR, scanline_clear}, {GL_NOOP, scanline_nop},
             {GL_COPY, scanline_fill16}, {GL_XOR, scanline_portable}};
  for (auto& o : ops) {
    ctx->set_logic_op(ctx, o.op);
    raster_validate(ctx);
    // GL_XOR needs the destination and has no ready-made routine, so scanline_portable in the
    // table only marks that a routine for the key is expected.
    if (o.scanline == scanline_portable) {
      EXPECT_TRUE(scanline_made_for_key(ctx)) << std::hex << o.op;
    } else {
      EXPECT_EQ(o.scanline, ctx->scanline) << std::hex << o.op;
    }
  }
  ctx->set_logic_op(ctx, GL_COPY);
  ctx->set_color_mask(ctx, 0, 0, 0, 0);
  raster_validate(ctx);
  EXPECT_EQ(scanline_nop, ctx->scanline);
}

// Code whose instruction-cache flush failed never runs: the key is drawn by
// the portable pipeline, and the next context with the key gets code again.
TEST_F(ContextTest, KeyWhoseCodeCouldNotBeFlushedIsDrawnPortably) {
  // The cache must be empty first, or code from an earlier test with this key would be found and
  // no flush would be attempted.
  cache_clear();
  fake_inject(FakeFault{FAKE_CACHEFLUSH, "", EINVAL});
  TestBuffer fb(8, 4, FORMAT_RGB_565, 2);
  fb.fill16(0x8C51);
  graphics_state(fb);
  color(200, 100, 50, 128);
  ctx->fill_rect(ctx, 1, 1, 7, 3);
  EXPECT_EQ(scanline_portable, ctx->scanline);
  EXPECT_EQ(nullptr, ctx->program);
  EXPECT_EQ(nullptr, cache_lookup(ctx->needs));
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 8; x++)
      EXPECT_EQ(x >= 1 && x < 7 && y >= 1 && y < 3 ? blend_565(200, 100, 50, 128, 0x8C51) : 0x8C51, fb.pixel16(x, y))
          << x << "," << y;

  // The fixture helpers work on ctx, so the second context is swapped in for them. It must be
  // swapped back before the destroy call, or the fixture would be left holding a destroyed
  // context.
  RasterContext* next = nullptr;
  ASSERT_EQ(0, create_raster_context(&next));
  std::swap(ctx, next);
  graphics_state(fb);
  raster_validate(ctx);
  EXPECT_TRUE(scanline_made_for_key(ctx));
  std::swap(ctx, next);
  destroy_raster_context(next);
  cache_clear();
}

// Buffers and images whose rows the 16-bit row arithmetic cannot reach, and
// depth buffers smaller than the colour buffer, are refused when set: the
// context keeps GL_INVALID_VALUE and attaches nothing in their place.
TEST_F(ContextTest, BuffersTheContextCannotAddressAreRefused) {
  // Far too small for the sizes claimed below, which does no harm as long as the surfaces are
  // refused and nothing is drawn through them.
  std::vector<uint8_t> memory(64);
  auto surface = [&memory](uint32_t w, uint32_t h, int32_t stride, uint8_t format) {
    RasterSurface s = {32, w, h, stride, memory.data(), format, {}};
    return s;
  };
  enum Slot { COLOR, DEPTH, TEXTURE, UNIT_TEXTURE };
  // Each case breaks one rule. The size 32768 is one more than a signed 16-bit value can hold, and
  // a stride of 65536 + 4 would look like a correct 4 if it were cut to 16 bits.
  struct {
    const char* what;
    Slot slot;
    RasterSurface surface;
  } cases[] = {
      {"colour 32768 wide", COLOR, surface(32768, 1, 32768, FORMAT_RGB_565)},
      {"colour 32768 high", COLOR, surface(1, 32768, 1, FORMAT_RGB_565)},
      {"colour stride", COLOR, surface(4, 2, 40000, FORMAT_RGB_565)},
      {"colour stride upwards", COLOR, surface(4, 1, -40000, FORMAT_RGB_565)},
      {"depth stride", DEPTH, surface(8, 4, 32768, FORMAT_Z_16)},
      {"depth narrower", DEPTH, surface(7, 4, 7, FORMAT_Z_16)},
      {"depth shorter", DEPTH, surface(8, 3, 8, FORMAT_Z_16)},
      {"texture stride", TEXTURE, surface(4, 2, 65536 + 4, FORMAT_RGBA_8888)},
      {"unit texture height", UNIT_TEXTURE, surface(4, 40000, 4, FORMAT_RGBA_8888)},
  };
  TestBuffer fb(8, 4, FORMAT_RGB_565, 2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets a context of its own, because the first error sticks and would hide whether
    // a later case raised one.
    RasterContext* fresh = nullptr;
    ASSERT_EQ(0, create_raster_context(&fresh));
    std::swap(ctx, fresh);
    // Depth sizes are judged against the colour buffer, so an 8 by 4 one has to be in place first.
    if (c.slot != COLOR) ctx->set_color_buffer(ctx, &fb.surface);
    switch (c.slot) {
      case COLOR: ctx->set_color_buffer(ctx, &c.surface); break;
      case DEPTH: ctx->set_depth_buffer(ctx, &c.surface); break;
      case TEXTURE: ctx->bind_texture(ctx, &c.surface); break;
      case UNIT_TEXTURE: ctx->set_unit_texture(ctx, 0, &c.surface); break;
    }
    EXPECT_EQ(GL_INVALID_VALUE, ctx->error);
    // Both texture cases end in unit 0, since bind_texture acts on the active unit and that is
    // unit 0 in a new context.
    const SurfaceSlot& slot = c.slot == COLOR ? ctx->color_buffer : c.slot == DEPTH ? ctx->depth_buffer : ctx->units[0].image;
    EXPECT_EQ(0, slot.format);
    EXPECT_EQ(nullptr, slot.data);
    if (c.slot == COLOR) {
      EXPECT_EQ(0, ctx->clip.right);
      EXPECT_EQ(0, ctx->clip.bottom);
    }
    ctx->enable_capability(ctx, GL_DEPTH_TEST);
    if (c.slot == DEPTH) {
      EXPECT_EQ(0u, ctx->enables & ENABLE_DEPTH_TEST);
    }
    std::swap(ctx, fresh);
    destroy_raster_context(fresh);
  }
}

TEST_F(ContextTest, DepthBufferSmallerThanTheColourBufferIsNeverWritten) {
  TestBuffer fb(8, 6, FORMAT_RGB_565, 2);
  TestBuffer small(4, 3, FORMAT_Z_16, 2), big(8, 6, FORMAT_Z_16, 2);
  // Attached after the colour buffer, or before a larger one.
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "depth first" : "colour first");
    RasterContext* fresh = nullptr;
    ASSERT_EQ(0, create_raster_context(&fresh));
    std::swap(ctx, fresh);
    // The depth buffer fits the tiny colour buffer and is accepted, then becomes too small when
    // the larger one replaces it. The replacement also has to happen before tiny goes out of
    // scope.
    if (before) {
      TestBuffer tiny(4, 3, FORMAT_RGB_565, 2);
      ctx->set_color_buffer(ctx, &tiny.surface);
      ctx->set_depth_buffer(ctx, &small.surface);
      ctx->enable_capability(ctx, GL_DEPTH_TEST);
      EXPECT_NE(0u, ctx->enables & ENABLE_DEPTH_TEST);
      EXPECT_EQ(GL_NO_ERROR, ctx->error);
      ctx->set_color_buffer(ctx, &fb.surface);
    } else {
      ctx->set_color_buffer(ctx, &fb.surface);
      ctx->set_depth_buffer(ctx, &small.surface);
    }
    EXPECT_EQ(GL_INVALID_VALUE, ctx->error);
    EXPECT_EQ(0, ctx->depth_buffer.format);
    ctx->enable_capability(ctx, GL_DEPTH_TEST);
    ctx->set_depth_mask(ctx, 1);
    // Half depth is not zero, so a stray clear would show in the depth bytes, which are expected
    // to stay zero.
    ctx->set_clear_depth(ctx, 0x8000);
    ctx->clear_buffers(ctx, GL_DEPTH_BUFFER_BIT | GL_COLOR_BUFFER_BIT);
    color(255, 255, 255, 255);
    ctx->fill_rect(ctx, 0, 0, 8, 6);
    EXPECT_EQ(std::vector<uint8_t>(small.bytes.size(), 0), small.bytes);
    EXPECT_EQ(0xFFFF, fb.pixel16(7, 5));  // drawn, without a depth test
    // A depth buffer as large as the colour buffer is taken.
    ctx->set_depth_buffer(ctx, &big.surface);
    EXPECT_EQ(FORMAT_Z_16, ctx->depth_buffer.format);
    std::swap(ctx, fresh);
    destroy_raster_context(fresh);
  }
}

// The longest stride the row arithmetic reaches still addresses every row.
TEST_F(ContextTest, StrideOf32767PixelsIsDrawnAtItsRows) {
  // Two full strides of 2-byte pixels plus the 4 pixels of the last row, so the memory ends
  // exactly where the image does.
  std::vector<uint8_t> memory(size_t(32767) * 2 * 2 + 8, 0);
  RasterSurface wide = {32, 4, 3, 32767, memory.data(), FORMAT_RGB_565, {}};
  ctx->set_color_buffer(ctx, &wide);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  color(255, 255, 255, 255);
  ctx->fill_rect(ctx, 1, 0, 3, 3);
  EXPECT_EQ(GL_NO_ERROR, ctx->error);
  EXPECT_TRUE(scanline_made_for_key(ctx));
  // Row 2 begins 65534 pixels into the memory, beyond a signed 16-bit offset even though the
  // stride itself fits.
  for (size_t y = 0; y < 3; y++) {
    for (size_t x = 0; x < 4; x++) {
      uint16_t v;
      memcpy(&v, &memory[(y * 32767 + x) * 2], 2);
      EXPECT_EQ(x >= 1 && x < 3 ? 0xFFFF : 0, v) << x << "," << y;
    }
  }
}

// The state does not change between the two fills, yet each must log, so a failed format check may
// not be remembered as settled.
TEST_F(ContextTest, InvalidFormatLogsPerPrimitive) {
  TestBuffer fb(4, 4, 0, 2);  // a buffer without a format
  ctx->set_color_buffer(ctx, &fb.surface);
  color(255, 255, 255, 255);
  ctx->fill_rect(ctx, 0, 0, 4, 4);
  ctx->fill_rect(ctx, 0, 0, 4, 4);
  auto lines = fake_log_lines();
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(),
                          std::string("E/rasterforge: color-buffer has an invalid format!")));
}

TEST_F(ContextTest, SettersStoreConvertedValues) {
  // Components are clamped to 0 to 1.0, scaled by 255 and truncated: 0x8000 gives 127 and not 128.
  // Element 0 is alpha, which this call does not take and which stays 255.
  ctx->set_fog_color(ctx, 0x10000, 0x8000, -5);
  EXPECT_EQ(255, ctx->fog_color[0]);
  EXPECT_EQ(255, ctx->fog_color[1]);
  EXPECT_EQ(127, ctx->fog_color[2]);
  EXPECT_EQ(0, ctx->fog_color[3]);
  const int32_t env[4] = {0, 0x10000, 0x20000, 0x4000};
  ctx->set_texture_env_vector(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, env);
  EXPECT_EQ(63, ctx->units[0].env_color[0]);
  EXPECT_EQ(0, ctx->units[0].env_color[1]);
  EXPECT_EQ(255, ctx->units[0].env_color[2]);
  ctx->set_texture_coord(ctx, -3, 7);
  EXPECT_EQ(-3 * 65536, ctx->units[0].s0);
  EXPECT_EQ(7 * 65536, ctx->units[0].t0);
  // Colours keep their fraction, unlike the fog and environment colours: 0x8000 times 255 is
  // 0x7F8000, or 127.5 in 16.16.
  ctx->set_color(ctx, 0x10000, 0, 0x8000, 1);
  EXPECT_EQ(0xFF0000, ctx->color[COMPONENT_RED].start);
  EXPECT_EQ(0x7F8000, ctx->color[COMPONENT_BLUE].start);
  EXPECT_EQ(255, ctx->color[COMPONENT_ALPHA].start);
  ctx->set_alpha_func(ctx, GL_GREATER, 0x8000);
  EXPECT_EQ(0x7F8000, ctx->alpha_ref);  // compared as 127 in 8 bits
  ctx->set_raster_pos(ctx, 3, -2);
  EXPECT_EQ(3 << 16, ctx->raster_pos_x);
  EXPECT_EQ(-2 * 65536, ctx->raster_pos_y);
}

}  // namespace
