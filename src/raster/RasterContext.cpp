// The context: creation, the state-setting operations, dirty marking,
// validation into the scanline key and the choice of the scanline routine.
#include "raster/RasterContext.h"

#include <stdlib.h>
#include <stddef.h>
#include <string.h>

#include "platform/platform.h"
#include "raster/RasterInternal.h"

// ---- the shortcut table ----------------------------------------------------

struct ScanlineShortcut {
  // A row matches when, for each of the four key words (framebuffer, pixel, first and second
  // texture), the bits selected by mask equal those in needs. A zero mask ignores that word
  // altogether, so an all-zero mask entry places no condition on it.
  uint32_t needs[4];
  uint32_t mask[4];
  const char* name;
  // The two routines are installed as a pair by choose_scanline, so a row has to name a starter
  // that suits its scanline.
  RasterRowFn scanline;
  RasterInitYFn init_y;
};

// Searched first to last; the fast paths (rows 1 and 2) must come before the
// no-op rows, and the invalid-format row catches what nothing else drew.
static const ScanlineShortcut shortcuts[] = {
    {{NEEDS_FB_PREMULTIPLIED_BLEND | FORMAT_RGB_565, NEEDS_PIXEL_NO_TESTS, NEEDS_TEX_ONE_TO_ONE | FORMAT_RGBA_8888, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x3F},
     "565 fb, 8888 tx, blend", scanline_blend_premultiplied_565, init_y_shortcut},
    {{NEEDS_FB_NO_BLEND | FORMAT_RGB_565, NEEDS_PIXEL_NO_TESTS, NEEDS_TEX_ONE_TO_ONE | FORMAT_RGBA_8888, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x3F},
     "565 fb, 8888 tx", scanline_8888_to_565, init_y_shortcut},
    {{0, 0, 0, 0}, {0, 0x7, 0, 0}, "(nop) alpha test", scanline_nop, init_y_shortcut},
    {{0, 0, 0, 0}, {0, 0x70, 0, 0}, "(nop) depth test", scanline_nop, init_y_shortcut},
    {{0x05000000, 0, 0, 0}, {0x0F000000, 0x80, 0, 0}, "(nop) logic_op", scanline_nop,
     init_y_shortcut},
    {{0xF0000000, 0, 0, 0}, {0xF0000000, 0x80, 0, 0}, "(nop) color mask", scanline_nop,
     init_y_shortcut},
    {{0xFu << NEEDS_FB_LOGIC_OP_SHIFT, NEEDS_PIXEL_NO_TESTS, 0, 0}, {0xFF000000, 0xF7, 0, 0}, "(set) logic_op", scanline_set,
     init_y_shortcut},
    {{0, NEEDS_PIXEL_NO_TESTS, 0, 0}, {0xFF000000, 0xF7, 0, 0}, "(clear) logic_op", scanline_clear,
     init_y_shortcut},
    {{NEEDS_FB_LOGIC_COPY, NEEDS_PIXEL_NO_TESTS, 0, 0}, {0xFFFFFF00, 0xF7, 0, 0}, "(clear) blending 0/0", scanline_clear,
     init_y_shortcut},
    {{0, 0, 0, 0}, {0x3F, 0, 0, 0}, "(error) invalid color-buffer format", scanline_nop,
     init_y_invalid_format},
};

static const uint8_t bayer8[64] = {
    0,  32, 8,  40, 2,  34, 10, 42, 48, 16, 56, 24, 50, 18, 58, 26,
    12, 44, 4,  36, 14, 46, 6,  38, 60, 28, 52, 20, 62, 30, 54, 22,
    3,  35, 11, 43, 1,  33, 9,  41, 51, 19, 59, 27, 49, 17, 57, 25,
    15, 47, 7,  39, 13, 45, 5,  37, 63, 31, 55, 23, 61, 29, 53, 21,
};

// ---- helpers -----------------------------------------------------------------

static void set_error(RasterContext* ctx) {
  // Only the first error is kept. Later ones are dropped until the field holds GL_NO_ERROR again.
  if (ctx->error == GL_NO_ERROR) ctx->error = GL_INVALID_ENUM;
}

// A buffer or an image this context cannot address: the scanlines find a
// pixel at y * stride + x with 16-bit multiplies (as the processor's
// halfword multiply-accumulate does), so no extent may pass 32767.
static bool addressable(const RasterSurface* surface) {
  // The stride may be negative for an image stored bottom row first, so its magnitude is tested.
  // Widening to 64 bits before negating keeps the most negative 32-bit value from overflowing.
  const int64_t stride = surface->stride < 0 ? -(int64_t)surface->stride : surface->stride;
  // Format 0 means nothing is attached and passes without a look at its extents. 0x7FFF is the
  // largest value a signed halfword holds.
  return surface->format == 0 || (surface->width <= 0x7FFF && surface->height <= 0x7FFF && stride <= 0x7FFF);
}

// A surface refused as an argument: the error is kept (the first one wins)
// and nothing is attached in its place.
static const RasterSurface* refuse_surface(RasterContext* ctx) {
  // Static, so the returned pointer stays valid after the call. Callers copy it like an ordinary
  // surface, which leaves a slot with format 0 and no data.
  static const RasterSurface none = {};
  if (ctx->error == GL_NO_ERROR) ctx->error = GL_INVALID_VALUE;
  return &none;
}

// Both ends are inclusive: 0x10000 is exactly 1.0 and stays as it is.
static int32_t clamp_unit(int32_t v) { return v < 0 ? 0 : v > 0x10000 ? 0x10000 : v; }

// A 16.16 value in [0, 1.0] as a byte.
static uint8_t unit_to_byte(int32_t v) {
  // Subtracting v / 256 first maps 1.0 to 255 instead of 256, which would wrap to 0 in a byte. For
  // 0x10000 this gives 0xFF00 >> 8 = 255, and for 0x8000 it gives 0x7F80 >> 8 = 127.
  v = clamp_unit(v);
  return (uint8_t)((v - (v >> 8)) >> 8);
}

// Copies the description, not the pixels: the slot keeps the caller's pointer, so the image memory
// has to outlive the attachment.
static void copy_surface(SurfaceSlot* slot, const RasterSurface* surface) {
  slot->width = surface->width;
  slot->height = surface->height;
  slot->stride = surface->stride;
  slot->data = surface->data;
  slot->format = surface->format;
  if (surface->stride < 0 && surface->height > 0 && surface->data) {
    // Hold the image by its top row: the last one in memory.
    const PixelFormatInfo& f = pixel_format(surface->format);
    // The stride counts pixels and keeps its negative sign, so y * stride walks back through
    // memory from here. With height 4, stride -10 and 2 bytes per pixel the pointer moves 3 * 10 *
    // 2 = 60 bytes, and row 3 lands on the original data address.
    slot->data = (uint8_t*)surface->data +
                 (ptrdiff_t)(surface->height - 1) * -(ptrdiff_t)surface->stride * f.size;
  }
}

// First-call versions of the four drawing operations. Each brings the key up to date, replaces its
// own pointer in the context with the routine that fits the state, and then performs the draw it
// was asked for.
static void validating_draw_point(RasterContext* ctx, const RasterVertex* v, int32_t size);
static void validating_draw_line(RasterContext* ctx, const RasterVertex* v0,
                                 const RasterVertex* v1, int32_t width);
static void validating_fill_rect(RasterContext* ctx, int32_t l, int32_t t, int32_t r, int32_t b);
static void validating_draw_triangle(RasterContext* ctx, const RasterVertex* v0,
                                     const RasterVertex* v1, const RasterVertex* v2);

// State setters call this after a change that may affect the scanline key. No work is done on the
// key here, so a run of state changes costs one validation at the next draw.
static void mark_dirty(RasterContext* ctx, uint32_t bits) {
  // The pointers need swapping only on the step from clean to dirty. While any bit is set all four
  // already lead to the validating versions, which is what guarantees that a draw cannot run with
  // an outdated routine.
  if (ctx->dirty == 0) {
    ctx->draw_point = validating_draw_point;
    ctx->draw_line = validating_draw_line;
    ctx->fill_rect = validating_fill_rect;
    ctx->draw_triangle = validating_draw_triangle;
  }
  // Bits accumulate until raster_validate clears them together.
  ctx->dirty |= bits;
}

// Has to run again whenever the scissor box, the scissor switch or the colour buffer's size
// changes, because drawing reads only the resulting clip box.
void raster_update_clip(RasterContext* ctx) {
  int32_t width = (int32_t)ctx->color_buffer.width;
  int32_t height = (int32_t)ctx->color_buffer.height;
  if (ctx->enables & ENABLE_SCISSOR) {
    // The intersection with the buffer can come out empty, with left beyond right. A scissor from
    // 120 to 150 on a buffer 100 wide gives left 120 and right 100, which fill_rect_real rejects
    // by its r <= l test.
    ctx->clip.left = ctx->scissor.left > 0 ? ctx->scissor.left : 0;
    ctx->clip.top = ctx->scissor.top > 0 ? ctx->scissor.top : 0;
    ctx->clip.right = ctx->scissor.right < width ? ctx->scissor.right : width;
    ctx->clip.bottom = ctx->scissor.bottom < height ? ctx->scissor.bottom : height;
  } else {
    // The members are given in the order left, right, top, bottom, as op_set_scissor does too.
    ctx->clip = RasterBox{0, width, 0, height};
  }
}

// ---- drawing entry points ----------------------------------------------------

// The plain fill for a flat colour blended over the buffer by its own alpha
// when that alpha is 255: the source factor is then 256 and the destination
// factor 0, so every written bit is the colour's, packed as the fill packs
// it. Luminance formats, whose components share bits, do not qualify.
static RasterRowFn opaque_over_fill(const RasterContext* ctx) {
  // This depends on the current colour, which is not part of the key, so it is decided for each
  // rectangle rather than in choose_scanline. The alpha is 8.16: op_set_color turns 1.0 into
  // 0x10000 * 255 = 0xFF0000, whose bits 16 to 23 are 0xFF.
  const ScanlineNeeds& n = ctx->needs;
  const PixelFormatInfo& f = pixel_format(n.framebuffer & NEEDS_FB_FORMAT_MASK);
  // The words are compared for equality apart from the format, so any state beyond this one blend,
  // such as a test or a texture, rules the plain fill out.
  if ((n.framebuffer & ~NEEDS_FB_FORMAT_MASK) != NEEDS_FB_ALPHA_BLEND || n.pixel != NEEDS_PIXEL_NO_TESTS ||
      (n.texture[0] & NEEDS_TEX_FORMAT_MASK) != 0 || (n.texture[1] & NEEDS_TEX_FORMAT_MASK) != 0 ||
      (f.kind != GL_ALPHA && f.kind != GL_RGB && f.kind != GL_RGBA) ||
      (((uint32_t)ctx->color[COMPONENT_ALPHA].start & 0xFFFFFF) >> 16) != 0xFF)
    return nullptr;
  // Pixel sizes other than 1, 2 and 4 bytes have no fill routine; the null result sends the
  // rectangle to the routine chosen for the key.
  return f.size == 1   ? scanline_fill8
         : f.size == 2 ? scanline_fill16
         : f.size == 4 ? scanline_fill32
                       : nullptr;
}

// The rectangle is half open: column r and row b are not drawn. The needs must be valid on entry,
// which holds because this is reached directly only after validating_fill_rect has installed it.
static void fill_rect_real(RasterContext* ctx, int32_t l, int32_t t, int32_t r, int32_t b) {
  if (r > ctx->clip.right) r = ctx->clip.right;
  if (l < ctx->clip.left) l = ctx->clip.left;
  if (t < ctx->clip.top) t = ctx->clip.top;
  if (b > ctx->clip.bottom) b = ctx->clip.bottom;
  // Catches rectangles that lie outside the clip box, an empty clip box and arguments given in
  // reverse order, so the row count passed on is at least 1.
  if (b <= t || r <= l) return;
  // The span limits are set before the init_y call and the rect call, and they hold for every row
  // of the rectangle.
  ctx->xl = l;
  ctx->xr = r;
  if (RasterRowFn fill = opaque_over_fill(ctx)) {
    // The fill replaces the chosen routine for this rectangle only. It has to be put back
    // afterwards because op_set_color does not mark the context dirty: a later translucent colour
    // would otherwise still be drawn with the opaque fill.
    RasterRowFn chosen = ctx->scanline;
    ctx->scanline = fill;
    init_y_fill(ctx, t);
    ctx->rect(ctx, b - t);
    ctx->scanline = chosen;
    return;
  }
  // The row state is prepared for the top row before the rectangle call walks b - t rows.
  ctx->init_y(ctx, t);
  ctx->rect(ctx, b - t);
}

// Replaces only its own pointer. The other three operations keep their validating versions until
// first used, and raster_validate then returns at once if nothing has changed since.
static void validating_fill_rect(RasterContext* ctx, int32_t l, int32_t t, int32_t r, int32_t b) {
  raster_validate(ctx);
  ctx->fill_rect = fill_rect_real;
  fill_rect_real(ctx, l, t, r, b);
}

static void validating_draw_point(RasterContext* ctx, const RasterVertex* v, int32_t size) {
  raster_validate(ctx);
  // The needs are read only after validation. Supersampling is not in the key and is read from the
  // enables, but switching it still marks the context dirty, so this choice is made again.
  if (!(ctx->needs.pixel & NEEDS_PIXEL_ANTIALIAS))
    ctx->draw_point = draw_point_plain;
  else if (ctx->enables & ENABLE_POINT_SUPERSAMPLE)
    ctx->draw_point = draw_point_supersampled;
  else
    ctx->draw_point = draw_point_antialiased;
  // The pointer now names a real routine, so this forwards the original call and does not come
  // back here.
  ctx->draw_point(ctx, v, size);
}

static void validating_draw_line(RasterContext* ctx, const RasterVertex* v0,
                                 const RasterVertex* v1, int32_t width) {
  raster_validate(ctx);
  // The antialiasing bit comes from the validated key, so the choice agrees with the scanline
  // routine chosen from the same key.
  ctx->draw_line =
      (ctx->needs.pixel & NEEDS_PIXEL_ANTIALIAS) ? draw_line_antialiased : draw_line_plain;
  ctx->draw_line(ctx, v0, v1, width);
}

static void validating_draw_triangle(RasterContext* ctx, const RasterVertex* v0,
                                     const RasterVertex* v1, const RasterVertex* v2) {
  raster_validate(ctx);
  // Chosen once per validation; later triangles go straight to the installed routine until
  // mark_dirty resets the pointer.
  ctx->draw_triangle = (ctx->needs.pixel & NEEDS_PIXEL_ANTIALIAS) ? draw_triangle_antialiased
                                                                  : draw_triangle_plain;
  ctx->draw_triangle(ctx, v0, v1, v2);
}

// ---- validation ----------------------------------------------------------------

static uint32_t texture_word(const TextureUnit& u) {
  // Builds one texture word of the key. A unit that is enabled but has no image gives format bits
  // of 0, which the choice of routine treats as no texture.
  uint32_t word = u.image.format & NEEDS_TEX_FORMAT_MASK;
  // Both axes must be one-to-one. If only one is, the wrap modes are used for both, because the
  // scaled path computes s and t together.
  if (u.gen_s == TEXGEN_ONE_TO_ONE && u.gen_t == TEXGEN_ONE_TO_ONE) {
    word |= (NEEDS_WRAP_ONE_TO_ONE << NEEDS_TEX_WRAP_S_SHIFT) |
            (NEEDS_WRAP_ONE_TO_ONE << NEEDS_TEX_WRAP_T_SHIFT);
  } else {
    // Only repeat adds bits; a clamped axis leaves its field at 0.
    if (u.wrap_s == GL_REPEAT) word |= NEEDS_WRAP_REPEAT << NEEDS_TEX_WRAP_S_SHIFT;
    if (u.wrap_t == GL_REPEAT) word |= NEEDS_WRAP_REPEAT << NEEDS_TEX_WRAP_T_SHIFT;
  }
  // Modulate also serves as the fallback for a mode outside the switch, though set_env_mode stores
  // only the five listed there.
  uint32_t env = NEEDS_ENV_MODULATE;
  switch (u.env_mode) {
    case GL_REPLACE: env = NEEDS_ENV_REPLACE; break;
    case GL_MODULATE: env = NEEDS_ENV_MODULATE; break;
    case GL_DECAL: env = NEEDS_ENV_DECAL; break;
    case GL_BLEND: env = NEEDS_ENV_BLEND; break;
    case GL_ADD: env = NEEDS_ENV_ADD; break;
  }
  word |= env << NEEDS_TEX_ENV_SHIFT;
  // The key has a single filter bit, so linear filtering in either direction makes the whole unit
  // linear; no choice between the two is made while drawing.
  if (u.min_filter == GL_LINEAR || u.mag_filter == GL_LINEAR) word |= NEEDS_TEX_LINEAR;
  return word;
}

static uint32_t replace_dst_alpha(uint32_t factor) {
  return (factor == GL_DST_ALPHA || factor == GL_ONE_MINUS_DST_ALPHA) ? GL_ONE : factor;
}

// Rebuilds the framebuffer and pixel words from the state. A feature that is switched off
// contributes its neutral value instead of its stored setting, so states that draw alike share one
// key and one routine.
static void pipeline_words(RasterContext* ctx, ScanlineNeeds* n) {
  const uint32_t e = ctx->enables;
  const uint32_t format = ctx->color_buffer.format & NEEDS_FB_FORMAT_MASK;
  // With blending off the key is that of source factor one and destination factor zero, the same
  // as for enabled blending with those factors.
  uint32_t s = GL_ONE, d = GL_ZERO, sa = GL_ONE, da = GL_ZERO;
  if (e & ENABLE_BLEND) {
    s = ctx->blend_src;
    d = ctx->blend_dst;
    // Without separate factors the alpha component follows the colour factors.
    sa = ctx->blend_separate ? ctx->blend_src_alpha : s;
    da = ctx->blend_separate ? ctx->blend_dst_alpha : d;
    if (pixel_format(format).component[COMPONENT_ALPHA].high == 0) {
      s = replace_dst_alpha(s);
      d = replace_dst_alpha(d);
      sa = replace_dst_alpha(sa);
      da = replace_dst_alpha(da);
    }
  }
  uint32_t fb = format;
  fb |= blend_factor_code(s) << NEEDS_FB_BLEND_SRC_SHIFT;
  fb |= blend_factor_code(d) << NEEDS_FB_BLEND_DST_SHIFT;
  fb |= blend_factor_code(sa) << NEEDS_FB_BLEND_SRC_ALPHA_SHIFT;
  fb |= blend_factor_code(da) << NEEDS_FB_BLEND_DST_ALPHA_SHIFT;
  if (e & ENABLE_SMOOTH) fb |= NEEDS_FB_SMOOTH;
  // Perspective only matters to texture coordinates, so the bit is left out while no unit is
  // enabled. This is why a texture change can require this word to be rebuilt.
  if ((e & ENABLE_PERSPECTIVE) && (e & ENABLE_TEXTURE)) fb |= NEEDS_FB_PERSPECTIVE;
  // The sixteen GL operations are consecutive and their low four bits serve as the code. GL_COPY
  // is 0x1503, so 3 is plain copying and stands for a disabled logic operation.
  fb |= ((e & ENABLE_LOGIC_OP) ? (ctx->logic_op & 0xFu) : 3u) << NEEDS_FB_LOGIC_OP_SHIFT;
  // Stored inverted: a set bit means the component is not written. The full mask 15 gives 0, and a
  // mask of 0 gives 0xF, which the table's colour-mask row looks for.
  fb |= (uint32_t)(~ctx->color_mask & 0xF) << NEEDS_FB_MASK_SHIFT;
  n->framebuffer = fb;

  // GL_NEVER to GL_ALWAYS are 0x200 to 0x207, so the low three bits number the function. 7 is
  // always, the value for a disabled test.
  uint32_t px = (e & ENABLE_ALPHA_TEST) ? (ctx->alpha_func & 7u) : 7u;
  if (e & ENABLE_ANTIALIAS) px |= NEEDS_PIXEL_ANTIALIAS;
  if (e & ENABLE_DEPTH_TEST) {
    // The write bit is set only inside this branch: with the depth test disabled nothing is
    // written to the depth buffer, whatever the depth mask says.
    px |= (ctx->depth_func & 7u) << NEEDS_PIXEL_DEPTH_FUNC_SHIFT;
    if (ctx->depth_mask) px |= NEEDS_PIXEL_DEPTH_WRITE;
  } else {
    px |= 7u << NEEDS_PIXEL_DEPTH_FUNC_SHIFT;
  }
  if (e & ENABLE_DITHER) px |= NEEDS_PIXEL_DITHER;
  if (e & ENABLE_FOG) px |= NEEDS_PIXEL_FOG;
  n->pixel = px;
}

// The exclusive or leaves the bits that differ and the mask drops those the row does not care
// about, so every word must come to 0.
static bool shortcut_matches(const ScanlineShortcut& row, const ScanlineNeeds& n) {
  return ((n.framebuffer ^ row.needs[0]) & row.mask[0]) == 0 &&
         ((n.pixel ^ row.needs[1]) & row.mask[1]) == 0 &&
         ((n.texture[0] ^ row.needs[2]) & row.mask[2]) == 0 &&
         ((n.texture[1] ^ row.needs[3]) & row.mask[3]) == 0;
}

// Tries the cheapest routines first and stops at the first that fits; each later step is guarded
// by chosen. It reads the finished key, so ctx->needs must be stored before the call.
static void choose_scanline(RasterContext* ctx) {
  const ScanlineNeeds& n = ctx->needs;
  const uint32_t format = n.framebuffer & NEEDS_FB_FORMAT_MASK;
  const PixelFormatInfo& cf = pixel_format(format);
  // True when everything in the framebuffer word except the format matches the unblended state.
  const bool plain_fb = ((n.framebuffer ^ NEEDS_FB_NO_BLEND) & ~NEEDS_FB_FORMAT_MASK) == 0;
  bool chosen = false;

  // 1. One texture of the buffer's own format copied as it is.
  if ((n.texture[0] & NEEDS_TEX_FORMAT_MASK) == format && plain_fb &&
      ((n.pixel ^ NEEDS_PIXEL_NO_TESTS) & ~NEEDS_PIXEL_DITHER) == 0 &&
      ((n.texture[0] ^ NEEDS_TEX_ONE_TO_ONE) & ~NEEDS_TEX_FORMAT_MASK) == 0 &&
      (n.texture[1] & NEEDS_TEX_FORMAT_MASK) == 0 && cf.kind >= GL_RGB &&
      cf.kind <= GL_LUMINANCE_ALPHA) {
    // Copying needs no conversion because source and buffer share a format. Dithering is ignored
    // in the test above, as identical formats lose no precision.
    ctx->scanline = scanline_copy;
    ctx->init_y = init_y_shortcut;
    chosen = true;
  }
  // 2. A plain fill with the flat colour.
  if (!chosen && plain_fb && n.pixel == NEEDS_PIXEL_NO_TESTS &&
      (n.texture[0] & NEEDS_TEX_FORMAT_MASK) == 0 && (n.texture[1] & NEEDS_TEX_FORMAT_MASK) == 0) {
    // A format of another pixel size gives null here and falls through to the table and the
    // generator.
    RasterRowFn fill = cf.size == 1 ? scanline_fill8
                       : cf.size == 2 ? scanline_fill16
                       : cf.size == 4 ? scanline_fill32
                                      : nullptr;
    if (fill) {
      ctx->scanline = fill;
      ctx->init_y = init_y_fill;
      chosen = true;
    }
  }
  // 3. The shortcut table.
  for (size_t i = 0; !chosen && i < sizeof(shortcuts) / sizeof(shortcuts[0]); i++) {
    // The first matching row wins, which makes the order of the table part of its meaning.
    if (shortcut_matches(shortcuts[i], n)) {
      ctx->scanline = shortcuts[i].scanline;
      ctx->init_y = shortcuts[i].init_y;
      chosen = true;
    }
  }
  // 4. A routine made for this key.
  if (!chosen) {
    ctx->init_y = init_y_generic;
    ctx->step_y = step_y_generic;
    // Any result other than 0 is a failure. On success the call itself must have set
    // ctx->scanline, since nothing else in this branch does.
    if (select_generated_scanline(ctx) != 0) {
      platform_log(PLATFORM_LOG_ERROR, RASTER_TAG,
                   "error generating or caching assembly. Reverting to NOP.");
      // After a failure drawing goes on but leaves no pixels. It is not tried again at each draw:
      // raster_validate comes back here only when the key changes.
      ctx->scanline = scanline_nop;
      ctx->init_y = init_y_shortcut;
      ctx->step_y = step_y_shortcut;
    }
  }
  // 5. Perspective: the chosen routine draws 32-pixel runs.
  if ((ctx->enables & ENABLE_TEXTURE) && (ctx->enables & ENABLE_PERSPECTIVE)) {
    // The chosen routine moves to span before scanline is overwritten by the wrapper, which then
    // draws through it.
    ctx->span = ctx->scanline;
    // The unit mask is 1 or 2 when exactly one unit is enabled and 3 when both are; only the last
    // takes the version for several textures.
    ctx->scanline = (ctx->enabled_units == 1 || ctx->enabled_units == 2)
                        ? scanline_perspective_single
                        : scanline_perspective_multi;
  }
}

// Turns the accumulated dirty bits into a new key and picks a routine only if the key really
// changed. The drawing operations call it before they read ctx->needs.
void raster_validate(RasterContext* ctx) {
  uint32_t dirty = ctx->dirty;
  if (dirty == 0) return;
  // Work on a copy, so the old key remains for the comparison at the end and the words that are
  // not dirty carry over.
  ScanlineNeeds n = ctx->needs;
  if (dirty & DIRTY_COLOR_FORMAT) {
    // Replaces the format field alone. The rest of the word depends on the format only through
    // blending, where destination alpha factors change if the buffer has no alpha, hence the extra
    // bit below.
    n.framebuffer = (n.framebuffer & ~NEEDS_FB_FORMAT_MASK) | (ctx->color_buffer.format & 0x3F);
    if (ctx->enables & ENABLE_BLEND) dirty |= DIRTY_PIPELINE;
  }
  // Switching texturing changes the perspective bit of the framebuffer word.
  if ((dirty & DIRTY_TEXTURE) && (ctx->enables & ENABLE_PERSPECTIVE)) dirty |= DIRTY_PIPELINE;
  // Must follow the tests above, which may add the pipeline bit to the local copy of the flags.
  if (dirty & DIRTY_PIPELINE) pipeline_words(ctx, &n);
  if (dirty & DIRTY_TEXTURE) {
    // Enabled units fill the words in order; the words left over are 0, so
    // no stale second texture survives a unit being switched off.
    n.texture[0] = n.texture[1] = 0;
    // Slots are packed: if only unit 1 is enabled its word goes to slot 0. The generator's
    // unit_address relies on the same rule when the enabled mask is 2.
    int slot = 0;
    for (int i = 0; i < 2; i++) {
      if (ctx->units[i].enabled) n.texture[slot++] = texture_word(ctx->units[i]);
    }
  }
  // State changed and then changed back gives an equal key, and the installed routine is kept
  // without a new search or generation.
  if (n != ctx->needs) {
    ctx->needs = n;
    choose_scanline(ctx);
  }
  ctx->dirty = 0;
}

// ---- state operations ----------------------------------------------------------

static void op_set_scissor(RasterContext* ctx, int32_t x, int32_t y, int32_t w, int32_t h) {
  // The box is stored even while the scissor is disabled; enabling it later recomputes the clip
  // from these values.
  ctx->scissor = RasterBox{x, x + w, y, y + h};
  if (ctx->enables & ENABLE_SCISSOR) raster_update_clip(ctx);
}

static void op_select_texture_unit(RasterContext* ctx, uint32_t unit) {
  // The index is unsigned, so a negative argument arrives as a large value and is refused too. The
  // active unit then stays as it was.
  if (unit > 1) return set_error(ctx);
  // Pointer and index must change together: op_set_capability sets the flag through one and the
  // bit in enabled_units through the other.
  ctx->active_unit = &ctx->units[unit];
  ctx->active_unit_index = unit;
}

static void op_bind_texture(RasterContext* ctx, const RasterSurface* surface) {
  if (!addressable(surface)) surface = refuse_surface(ctx);
  TextureUnit* u = ctx->active_unit;
  // Of the image only the format enters the key. Its size, stride and data can change from one
  // bind to the next without a new validation.
  uint8_t previous = u->image.format;
  copy_surface(&u->image, surface);
  if (u->image.format != previous) mark_dirty(ctx, DIRTY_TEXTURE);
}

// The depth buffer must cover the colour buffer: clears and depth-tested
// drawing reach every pixel of the colour buffer's clip box.
static bool depth_covers_color(const SurfaceSlot& depth, const SurfaceSlot& color) {
  // Only the extents are compared; the strides of the two buffers may differ.
  return depth.width >= color.width && depth.height >= color.height;
}

// The depth test is switched off along with the buffer, since it would have nothing to read.
// Attaching a new buffer does not switch it on again; the caller has to enable it.
static void detach_depth_buffer(RasterContext* ctx) {
  ctx->depth_buffer = SurfaceSlot{};
  if (ctx->enables & ENABLE_DEPTH_TEST) {
    ctx->enables &= ~ENABLE_DEPTH_TEST;
    mark_dirty(ctx, DIRTY_PIPELINE);
  }
}

static void op_set_color_buffer(RasterContext* ctx, const RasterSurface* surface) {
  if (!addressable(surface)) surface = refuse_surface(ctx);
  // Compared before the copy below, while the slot still holds the old format.
  if (surface->format != ctx->color_buffer.format) mark_dirty(ctx, DIRTY_COLOR_FORMAT);
  // One 16-bit entry per pixel of the widest buffer so far. The row only grows, and its old
  // contents are not carried over.
  if ((uint32_t)ctx->coverage_capacity < surface->width) {
    free(ctx->coverage_row);
    ctx->coverage_row = (int16_t*)calloc(surface->width, sizeof(int16_t));
    // If the allocation fails the capacity becomes 0, so the next colour buffer of nonzero width
    // tries again.
    ctx->coverage_capacity = ctx->coverage_row ? (int32_t)surface->width : 0;
  }
  copy_surface(&ctx->color_buffer, surface);
  // The first colour buffer also becomes the source for reading, until a read buffer is set
  // explicitly.
  if (ctx->read_buffer.format == 0) copy_surface(&ctx->read_buffer, surface);
  // Follows the copy, because the clip box is computed from the new width and height.
  raster_update_clip(ctx);
  // A larger colour buffer than the depth buffer attached before it: the
  // depth buffer goes, as if it had been refused now.
  if (ctx->depth_buffer.format != 0 && !depth_covers_color(ctx->depth_buffer, ctx->color_buffer)) {
    // Called only to record the error; the empty surface it returns is not needed here.
    refuse_surface(ctx);
    detach_depth_buffer(ctx);
  }
}

static void op_set_read_buffer(RasterContext* ctx, const RasterSurface* surface) {
  // The read buffer is not part of the key, so nothing is marked dirty.
  copy_surface(&ctx->read_buffer, surface);
}

static void op_set_depth_buffer(RasterContext* ctx, const RasterSurface* surface) {
  // A surface of any other format, including none, simply detaches the depth buffer without an
  // error. A 16-bit one that is too small or cannot be addressed records an error first and then
  // detaches as well.
  if (surface->format == FORMAT_Z_16) {
    SurfaceSlot depth;
    copy_surface(&depth, surface);
    // The check is against the colour buffer attached now. op_set_color_buffer repeats it when
    // that buffer changes, so the rule holds whichever is set first.
    if (addressable(surface) && depth_covers_color(depth, ctx->color_buffer)) {
      ctx->depth_buffer = depth;
      return;
    }
    refuse_surface(ctx);
  }
  detach_depth_buffer(ctx);
}

static void op_set_unit_texture(RasterContext* ctx, uint32_t unit, const RasterSurface* surface) {
  if (unit > 1) return set_error(ctx);
  if (!addressable(surface)) surface = refuse_surface(ctx);
  copy_surface(&ctx->units[unit].image, surface);
}

// Maps the capability to one enable bit and changes state only if the setting differs, so repeated
// calls cause no validation.
static void op_set_capability(RasterContext* ctx, uint32_t capability, int32_t flag) {
  const bool on = flag != 0;
  uint32_t bit;
  switch (capability) {
    case GL_BLEND: bit = ENABLE_BLEND; break;
    case CAP_ANTIALIAS: bit = ENABLE_ANTIALIAS; break;
    case GL_COLOR_LOGIC_OP: bit = ENABLE_LOGIC_OP; break;
    case GL_ALPHA_TEST: bit = ENABLE_ALPHA_TEST; break;
    case GL_SCISSOR_TEST: bit = ENABLE_SCISSOR; break;
    case GL_TEXTURE_2D: bit = ENABLE_TEXTURE; break;
    case GL_DEPTH_TEST: bit = ENABLE_DEPTH_TEST; break;
    case CAP_PERSPECTIVE: bit = ENABLE_PERSPECTIVE; break;
    case GL_DITHER: bit = ENABLE_DITHER; break;
    case GL_FOG: bit = ENABLE_FOG; break;
    case CAP_POINT_SUPERSAMPLE: bit = ENABLE_POINT_SUPERSAMPLE; break;
    default: return;  // unknown capabilities are ignored without an error
  }
  // Texturing is kept per unit, so this case works on the active unit and not directly on the
  // enable bit.
  if (bit == ENABLE_TEXTURE) {
    TextureUnit* u = ctx->active_unit;
    if ((u->enabled != 0) == on) return;
    u->enabled = on;
    if (on)
      ctx->enabled_units |= 1u << ctx->active_unit_index;
    else
      ctx->enabled_units &= ~(1u << ctx->active_unit_index);
    // The common enable bit is the union of both units: it clears only when the last one is
    // switched off.
    if (ctx->enabled_units)
      ctx->enables |= ENABLE_TEXTURE;
    else
      ctx->enables &= ~ENABLE_TEXTURE;
    mark_dirty(ctx, DIRTY_TEXTURE);
    return;
  }
  bool set = on;
  // Without a depth buffer a request to enable the test is dropped silently, with no error
  // recorded.
  if (bit == ENABLE_DEPTH_TEST && ctx->depth_buffer.format == 0) set = false;
  if (((ctx->enables & bit) != 0) == set) return;
  if (set)
    ctx->enables |= bit;
  else
    ctx->enables &= ~bit;
  // The scissor acts only through the clip box and has no bit in the key, so the scanline routine
  // can stay.
  if (bit == ENABLE_SCISSOR)
    raster_update_clip(ctx);
  else
    mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_enable_capability(RasterContext* ctx, uint32_t capability) {
  op_set_capability(ctx, capability, 1);
}

static void op_disable_capability(RasterContext* ctx, uint32_t capability) {
  op_set_capability(ctx, capability, 0);
}

static void op_set_shade_model(RasterContext* ctx, uint32_t mode) {
  if (mode != GL_FLAT && mode != GL_SMOOTH) return set_error(ctx);
  const bool smooth = mode == GL_SMOOTH;
  // Setting the current model again leaves the key clean.
  if (((ctx->enables & ENABLE_SMOOTH) != 0) == smooth) return;
  if (smooth)
    ctx->enables |= ENABLE_SMOOTH;
  else
    ctx->enables &= ~ENABLE_SMOOTH;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_color(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a) {
  // A 16.16 value times 255 gives the 8.16 form the scanlines use: 1.0 becomes 0xFF0000 and 0.5
  // becomes 0x7F8000. Unsigned multiplication makes an out-of-range value wrap with defined
  // behaviour; nothing is clamped. The colour is not in the key, so nothing is marked dirty.
  ctx->color[COMPONENT_RED].start = (int32_t)((uint32_t)r * 255u);
  ctx->color[COMPONENT_GREEN].start = (int32_t)((uint32_t)g * 255u);
  ctx->color[COMPONENT_BLUE].start = (int32_t)((uint32_t)b * 255u);
  ctx->color[COMPONENT_ALPHA].start = (int32_t)((uint32_t)a * 255u);
}

// Takes twelve values: start, x step and y step for red, then green, blue and alpha. The order
// array maps that sequence to the component indices.
static void op_set_color_gradients(RasterContext* ctx, const int32_t* g) {
  static const int order[4] = {COMPONENT_RED, COMPONENT_GREEN, COMPONENT_BLUE, COMPONENT_ALPHA};
  for (int i = 0; i < 4; i++) {
    RasterGradient& c = ctx->color[order[i]];
    // Adds half a unit so that dropping the 16 fraction bits rounds to nearest: 18.75 is 0x12C000,
    // becomes 0x134000 and reads as 19. Unlike op_set_color, no scaling by 255 takes place, so
    // callers pass values already in 8.16.
    c.start = (int32_t)((uint32_t)g[3 * i] + 0x8000u);
    c.dx = g[3 * i + 1];
    c.dy = g[3 * i + 2];
  }
}

static void op_set_depth_gradient(RasterContext* ctx, int32_t z, int32_t dzdx, int32_t dzdy) {
  // The start gets the same half unit for rounding as the colours.
  ctx->depth = RasterGradient{(int32_t)((uint32_t)z + 0x8000u), dzdx, dzdy};
}

static void op_set_w_gradient(RasterContext* ctx, int32_t w, int32_t dwdx, int32_t dwdy) {
  // Stored without the rounding half that colour and depth receive.
  ctx->w = RasterGradient{w, dwdx, dwdy};
}

static void op_set_fog_gradient(RasterContext* ctx, int32_t f, int32_t dfdx, int32_t dfdy) {
  ctx->fog = RasterGradient{f, dfdx, dfdy};
}

static void op_set_fog_color(RasterContext* ctx, int32_t r, int32_t g, int32_t b) {
  // Colours held as bytes are ordered alpha, red, green, blue; the fog colour's alpha is fixed at
  // 255.
  ctx->fog_color[0] = 255;
  ctx->fog_color[1] = unit_to_byte(r);
  ctx->fog_color[2] = unit_to_byte(g);
  ctx->fog_color[3] = unit_to_byte(b);
}

static void op_set_blend_func(RasterContext* ctx, uint32_t src, uint32_t dst) {
  // The alpha factors are set as well, so no values from an earlier separate call remain.
  ctx->blend_src = ctx->blend_src_alpha = src;
  ctx->blend_dst = ctx->blend_dst_alpha = dst;
  ctx->blend_separate = 0;
  // Factors do not enter the key while blending is off, and enabling it marks the pipeline dirty
  // itself.
  if (ctx->enables & ENABLE_BLEND) mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_blend_func_separate(RasterContext* ctx, uint32_t src, uint32_t dst,
                                       uint32_t src_alpha, uint32_t dst_alpha) {
  ctx->blend_src = src;
  ctx->blend_dst = dst;
  ctx->blend_src_alpha = src_alpha;
  ctx->blend_dst_alpha = dst_alpha;
  // Tells pipeline_words to use the two alpha factors instead of reusing the colour ones.
  ctx->blend_separate = 1;
  if (ctx->enables & ENABLE_BLEND) mark_dirty(ctx, DIRTY_PIPELINE);
}

static bool valid_env_mode(uint32_t mode) {
  return mode == GL_REPLACE || mode == GL_MODULATE || mode == GL_DECAL || mode == GL_BLEND ||
         mode == GL_ADD;
}

static void set_env_mode(RasterContext* ctx, uint32_t mode) {
  if (!valid_env_mode(mode)) return set_error(ctx);
  // Repeating the current mode costs no validation.
  if (ctx->active_unit->env_mode == mode) return;
  ctx->active_unit->env_mode = (uint16_t)mode;
  mark_dirty(ctx, DIRTY_TEXTURE);
}

static void op_set_texture_env(RasterContext* ctx, uint32_t target, uint32_t name, uint32_t mode) {
  if (target != GL_TEXTURE_ENV || name != GL_TEXTURE_ENV_MODE) return set_error(ctx);
  set_env_mode(ctx, mode);
}

static void op_set_texture_env_vector(RasterContext* ctx, uint32_t target, uint32_t name,
                                      const int32_t* values) {
  if (target != GL_TEXTURE_ENV) return set_error(ctx);
  // The mode needs only the first value, while the colour below reads four.
  if (name == GL_TEXTURE_ENV_MODE) return set_env_mode(ctx, (uint32_t)values[0]);
  if (name != GL_TEXTURE_ENV_COLOR) return set_error(ctx);
  uint8_t* c = ctx->active_unit->env_color;
  // The caller's order is red, green, blue, alpha; the stored order puts alpha first. The colour
  // is not in the key, so no dirty bit is set.
  c[0] = unit_to_byte(values[3]);
  c[1] = unit_to_byte(values[0]);
  c[2] = unit_to_byte(values[1]);
  c[3] = unit_to_byte(values[2]);
}

static void op_set_texture_parameter(RasterContext* ctx, uint32_t target, uint32_t name,
                                     uint32_t value) {
  if (target != GL_TEXTURE_2D) return set_error(ctx);
  // Both clamp names are stored as one value, so later comparisons and the key know a single clamp
  // mode.
  if (value == GL_CLAMP_TO_EDGE) value = GL_CLAMP;
  TextureUnit* u = ctx->active_unit;
  // Each case checks the value and picks the field; the comparison, store and dirty mark below are
  // then shared by all four parameters.
  uint16_t* field;
  switch (name) {
    case GL_TEXTURE_MAG_FILTER:
      if (value != GL_NEAREST && value != GL_LINEAR) return set_error(ctx);
      field = &u->mag_filter;
      break;
    case GL_TEXTURE_MIN_FILTER:
      // The mipmap variants reduce to the filter used inside one level: GL_LINEAR_MIPMAP_NEAREST
      // becomes linear and GL_NEAREST_MIPMAP_LINEAR becomes nearest.
      if (value == GL_NEAREST || value == GL_NEAREST_MIPMAP_NEAREST ||
          value == GL_NEAREST_MIPMAP_LINEAR)
        value = GL_NEAREST;
      else if (value == GL_LINEAR || value == GL_LINEAR_MIPMAP_NEAREST ||
               value == GL_LINEAR_MIPMAP_LINEAR)
        value = GL_LINEAR;
      else
        return set_error(ctx);
      field = &u->min_filter;
      break;
    case GL_TEXTURE_WRAP_S:
    case GL_TEXTURE_WRAP_T:
      if (value != GL_CLAMP && value != GL_REPEAT) return set_error(ctx);
      field = name == GL_TEXTURE_WRAP_S ? &u->wrap_s : &u->wrap_t;
      break;
    default:
      return set_error(ctx);
  }
  // An unchanged value, including one that became equal through the reductions above, leaves the
  // key clean.
  if (*field == value) return;
  *field = (uint16_t)value;
  mark_dirty(ctx, DIRTY_TEXTURE);
}

static void op_set_texture_coord(RasterContext* ctx, int32_t s, int32_t t) {
  TextureUnit* u = ctx->active_unit;
  // Whole texels become 16.16. The shift is done unsigned so that negative coordinates are handled
  // without undefined behaviour.
  u->s0 = (int32_t)((uint32_t)s << 16);
  u->t0 = (int32_t)((uint32_t)t << 16);
  u->s_scale = u->t_scale = 0;
}

static void op_set_texture_coord_fixed(RasterContext* ctx, int32_t s, int32_t t) {
  TextureUnit* u = ctx->active_unit;
  // The values are already 16.16 and are stored as they come.
  u->s0 = s;
  u->t0 = t;
  u->s_scale = u->t_scale = 0;
}

static void op_set_texture_gradients(RasterContext* ctx, uint32_t unit, const int32_t* v) {
  if (unit > 1) return set_error(ctx);
  // Addresses the unit by number and leaves the active unit alone. The eight values are start, x
  // step and y step of s, the same of t, then the two scales; none is in the key.
  TextureUnit* u = &ctx->units[unit];
  u->s0 = v[0];
  u->dsdx = v[1];
  u->dsdy = v[2];
  u->t0 = v[3];
  u->dtdx = v[4];
  u->dtdy = v[5];
  u->s_scale = v[6];
  u->t_scale = v[7];
}

static void op_set_texture_coord_gen(RasterContext* ctx, uint32_t coord, uint32_t name,
                                     uint32_t mode) {
  if ((coord != GL_S && coord != GL_T) || name != GL_TEXTURE_GEN_MODE) return set_error(ctx);
  // Any mode is stored. texture_word compares it only with one-to-one, so every other value
  // selects the scaled path with the wrap modes.
  uint32_t* field = coord == GL_S ? &ctx->active_unit->gen_s : &ctx->active_unit->gen_t;
  if (*field == mode) return;
  *field = mode;
  mark_dirty(ctx, DIRTY_TEXTURE);
}

static void op_set_color_mask(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a) {
  // Alpha is bit 0, red bit 1, green bit 2 and blue bit 3. The comparisons reduce any nonzero
  // argument to 1: red and blue alone give 2 + 8 = 10.
  uint8_t mask = (uint8_t)((a != 0) | (r != 0) << 1 | (g != 0) << 2 | (b != 0) << 3);
  if (mask == ctx->color_mask) return;
  ctx->color_mask = mask;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_depth_mask(RasterContext* ctx, int32_t flag) {
  // Reduced to 0 or 1 first, so that two different nonzero flags compare as equal.
  uint8_t mask = flag != 0;
  if (mask == ctx->depth_mask) return;
  ctx->depth_mask = mask;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_stencil_mask(RasterContext* ctx, uint32_t mask) {
  if (mask == ctx->stencil_mask) return;
  ctx->stencil_mask = mask;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_alpha_func(RasterContext* ctx, uint32_t func, int32_t ref) {
  // The eight comparison functions are consecutive, so a range test covers them.
  if (func < GL_NEVER || func > GL_ALWAYS) return set_error(ctx);
  // Stored in 8.16 like the colours: 0.5 becomes 0x7F8000. It is set before the early return, so a
  // new reference with the same function takes effect without a validation.
  ctx->alpha_ref = clamp_unit(ref) * 255;
  if (ctx->alpha_func == func) return;
  ctx->alpha_func = (uint16_t)func;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_depth_func(RasterContext* ctx, uint32_t func) {
  if (func < GL_NEVER || func > GL_ALWAYS) return set_error(ctx);
  if (ctx->depth_func == func) return;
  ctx->depth_func = (uint16_t)func;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_logic_op(RasterContext* ctx, uint32_t op) {
  // The sixteen operations run without gaps from GL_CLEAR to GL_SET; pipeline_words later uses the
  // low four bits.
  if (op < GL_CLEAR || op > GL_SET) return set_error(ctx);
  if (ctx->logic_op == op) return;
  ctx->logic_op = (uint16_t)op;
  mark_dirty(ctx, DIRTY_PIPELINE);
}

static void op_set_clear_color(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a) {
  // Clamped before the comparison, so 1.0 and anything above it count as the same colour.
  r = clamp_unit(r), g = clamp_unit(g), b = clamp_unit(b), a = clamp_unit(a);
  if (r == ctx->clear_red && g == ctx->clear_green && b == ctx->clear_blue && a == ctx->clear_alpha)
    return;
  ctx->clear_red = r;
  ctx->clear_green = g;
  ctx->clear_blue = b;
  ctx->clear_alpha = a;
  // A separate set of flags from dirty: a new clear value leaves the scanline key and the drawing
  // pointers alone.
  ctx->clear_dirty |= GL_COLOR_BUFFER_BIT;
}

static void op_set_clear_depth(RasterContext* ctx, int32_t depth) {
  // The clamp keeps the depth between 0 and 1.0 in 16.16 before it is compared and stored.
  depth = clamp_unit(depth);
  if (depth == ctx->clear_depth) return;
  ctx->clear_depth = depth;
  ctx->clear_dirty |= GL_DEPTH_BUFFER_BIT;
}

static void op_set_clear_stencil(RasterContext* ctx, int32_t value) {
  // Unlike colour and depth, the stencil value is a plain integer and is not clamped.
  if (value == ctx->clear_stencil) return;
  ctx->clear_stencil = value;
  ctx->clear_dirty |= GL_STENCIL_BUFFER_BIT;
}

static void op_set_raster_pos_fixed(RasterContext* ctx, int32_t x, int32_t y) {
  // The position is held in 16.16, which this variant receives directly.
  ctx->raster_pos_x = x;
  ctx->raster_pos_y = y;
}

static void op_set_raster_pos(RasterContext* ctx, int32_t x, int32_t y) {
  // Whole pixels are shifted up to the same 16.16 form.
  ctx->raster_pos_x = (int32_t)((uint32_t)x << 16);
  ctx->raster_pos_y = (int32_t)((uint32_t)y << 16);
}

// ---- creation ------------------------------------------------------------------

static void init_unit(TextureUnit* u) {
  *u = TextureUnit{};
  u->min_filter = u->mag_filter = GL_NEAREST;
  // With one-to-one generation on both axes the wrap modes below have no effect until a different
  // generation mode is set.
  u->gen_s = u->gen_t = TEXGEN_ONE_TO_ONE;
  u->wrap_s = u->wrap_t = GL_REPEAT;
  u->env_mode = GL_MODULATE;
}

// Returns 0 and stores the context in *out, or returns -1 and leaves *out untouched. The caller
// gives it back through destroy_raster_context.
int create_raster_context(RasterContext** out) {
  // 1216 bytes on the device; a 64-bit build needs more for its pointers.
  size_t size = sizeof(RasterContext) + 31;
  if (size < 1216) size = 1216;
  // Zeroed memory supplies every default not set below: no buffers, no enables, no error and an
  // empty coverage row.
  void* allocation = calloc(1, size);
  if (!allocation) return -1;
  // Rounds up to a multiple of 32, using the 31 spare bytes requested above. An address ending in
  // 0x08 moves to 0x20, 24 bytes further on.
  RasterContext* ctx = (RasterContext*)(((uintptr_t)allocation + 31) & ~(uintptr_t)31);
  // The aligned pointer may differ from what calloc returned, so the original is kept for the
  // final free.
  ctx->allocation = allocation;

  ctx->set_scissor = op_set_scissor;
  ctx->select_texture_unit = op_select_texture_unit;
  ctx->bind_texture = op_bind_texture;
  ctx->set_color_buffer = op_set_color_buffer;
  ctx->set_read_buffer = op_set_read_buffer;
  ctx->set_depth_buffer = op_set_depth_buffer;
  ctx->set_unit_texture = op_set_unit_texture;
  ctx->enable_capability = op_enable_capability;
  ctx->disable_capability = op_disable_capability;
  ctx->set_capability = op_set_capability;
  ctx->set_shade_model = op_set_shade_model;
  ctx->set_color = op_set_color;
  ctx->set_color_gradients = op_set_color_gradients;
  ctx->set_depth_gradient = op_set_depth_gradient;
  ctx->set_w_gradient = op_set_w_gradient;
  ctx->set_fog_gradient = op_set_fog_gradient;
  ctx->set_fog_color = op_set_fog_color;
  ctx->set_blend_func = op_set_blend_func;
  ctx->set_blend_func_separate = op_set_blend_func_separate;
  ctx->set_texture_env = op_set_texture_env;
  ctx->set_texture_env_vector = op_set_texture_env_vector;
  ctx->set_texture_parameter = op_set_texture_parameter;
  ctx->set_texture_coord = op_set_texture_coord;
  ctx->set_texture_coord_fixed = op_set_texture_coord_fixed;
  ctx->set_texture_gradients = op_set_texture_gradients;
  ctx->set_texture_coord_gen = op_set_texture_coord_gen;
  ctx->set_color_mask = op_set_color_mask;
  ctx->set_depth_mask = op_set_depth_mask;
  ctx->set_stencil_mask = op_set_stencil_mask;
  ctx->set_alpha_func = op_set_alpha_func;
  ctx->set_depth_func = op_set_depth_func;
  ctx->set_logic_op = op_set_logic_op;
  ctx->clear_buffers = clear_buffers;
  ctx->set_clear_color = op_set_clear_color;
  ctx->set_clear_depth = op_set_clear_depth;
  ctx->set_clear_stencil = op_set_clear_stencil;
  ctx->copy_pixels = copy_pixels;
  ctx->set_raster_pos_fixed = op_set_raster_pos_fixed;
  ctx->set_raster_pos = op_set_raster_pos;

  init_unit(&ctx->units[0]);
  init_unit(&ctx->units[1]);
  ctx->active_unit = &ctx->units[0];
  ctx->active_unit_index = 0;
  ctx->color_mask = 15;
  ctx->stencil_mask = 0xFFFFFFFF;
  ctx->logic_op = GL_COPY;
  ctx->alpha_func = GL_ALWAYS;
  ctx->depth_func = GL_LESS;
  ctx->blend_src = ctx->blend_src_alpha = GL_ONE;
  ctx->blend_dst = ctx->blend_dst_alpha = GL_ZERO;
  // This is 1.0 in 16.16, the far end of the depth range.
  ctx->clear_depth = 0x10000;
  // All clear values count as changed at the start.
  ctx->clear_dirty = GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
  ctx->w.start = 0x10000;
  memcpy(ctx->dither, bayer8, sizeof(bayer8));
  ctx->formats = pixel_formats;

  // Harmless defaults that draw nothing; the first validation replaces them where the key calls
  // for it.
  ctx->init_y = init_y_generic;
  ctx->step_y = step_y_generic;
  ctx->scanline = scanline_nop;
  ctx->span = scanline_nop;
  ctx->rect = rect_generic;
  // Has to be 0 here: mark_dirty installs the four drawing operations only on the step from clean
  // to dirty, and without them the pointers would still be null.
  ctx->dirty = 0;
  mark_dirty(ctx, DIRTY_TEXTURE | DIRTY_COLOR_FORMAT | DIRTY_PIPELINE);
  *out = ctx;
  return 0;
}

// Accepts null. Attached images are not freed, since the context holds only pointers to the
// caller's memory.
void destroy_raster_context(RasterContext* ctx) {
  if (!ctx) return;
  free(ctx->coverage_row);
  release_context_program(ctx);
  free(ctx->plan);
  // Comes last because the context itself lies inside this block; freeing ctx would pass an
  // address that calloc may not have returned.
  free(ctx->allocation);
}
