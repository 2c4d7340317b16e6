// The hand-written row machinery: init_y / step_y / rect, the fill, copy and
// conversion scanlines, colour packing, buffer clears, copy_pixels, and the
// perspective wrappers that cut a row into 32-pixel runs.
#include <stddef.h>
#include <string.h>

#include "platform/platform.h"
#include "raster/RasterInternal.h"

// ---- helpers -------------------------------------------------------------------

static inline uint8_t* pixel_address(const SurfaceSlot& slot, int32_t x, int32_t y) {
  // Strides count pixels and may be negative, so the offset is formed in ptrdiff_t before it is
  // scaled to bytes: y times stride cannot overflow 32 bits and a bottom-up surface steps
  // backwards. With x 3, y 2, stride 100 and 2-byte pixels the offset is (3 + 200) * 2 = 406
  // bytes.
  const int bpp = pixel_format(slot.format).size;
  return (uint8_t*)slot.data + ((ptrdiff_t)x + (ptrdiff_t)y * slot.stride) * bpp;
}

// The texture the hand-written texture scanlines read: the unit that the
// first texture word describes, the first enabled one (a lone unit 1 too).
static inline const TextureUnit& first_enabled_unit(const RasterContext* ctx) {
  return ctx->units[(ctx->enabled_units & 1u) ? 0 : 1];
}

// The first texel of the span for the hand-written texture scanlines
// (one-to-one).
static inline uint8_t* span_texels(RasterContext* ctx) {
  const TextureUnit& u = first_enabled_unit(ctx);
  // s0 and t0 are 16.16 offsets from pixel to texel: with xl 10 and s0 0x20000 the span starts at
  // texel 12. Nothing wraps or clamps here, so the image has to cover the whole span.
  return pixel_address(u.image, ctx->xl + (u.s0 >> 16), ctx->y + (u.t0 >> 16));
}

// Left by `shift` when it is >= 0 (32 or more gives 0), else arithmetically
// right by -shift (at most 31).
static inline int32_t apply_shift(int32_t v, int32_t shift) {
  // The shift goes through uint32_t because bits pushed out of a signed value are not portable,
  // and 32 or more is handled apart because the language leaves such a shift undefined.
  if (shift >= 0) return shift >= 32 ? 0 : (int32_t)((uint32_t)v << shift);
  return v >> (-shift > 31 ? 31 : -shift);
}

uint32_t pack_color(uint32_t format, int32_t r, int32_t g, int32_t b, int32_t a) {
  const PixelFormatInfo& f = pixel_format(format);
  const int32_t value[4] = {a, r, g, b};
  uint32_t p = 0;
  // Each component keeps its top n bits of 24, without rounding: a 5-bit field takes 0xFF0000 >>
  // 19 = 31. The mask drops higher bits instead of clamping, so a value beyond the range wraps.
  for (int c = 0; c < 4; c++) {
    const int n = f.component[c].high - f.component[c].low;
    // A component the format lacks is skipped and adds no bits to the pixel.
    if (f.component[c].high == 0 || n <= 0) continue;
    p |= (((uint32_t)value[c] & 0xFFFFFF) >> (24 - n)) << f.component[c].low;
  }
  // Replication lets one 32-bit pattern serve the narrower pixels too: the 16-bit pixel 0xF800
  // becomes 0xF800F800.
  if (f.size == 1) p = (p & 0xFF) * 0x01010101u;
  if (f.size == 2) p = (p & 0xFFFF) * 0x00010001u;
  return p;
}

// Pixels are written through memcpy, so p needs no particular alignment. A pixel size other than
// 1, 2 or 4 writes nothing.
static void fill_pattern(uint8_t* p, size_t pixels, int bpp, uint32_t pattern) {
  if (bpp == 1) {
    memset(p, (int)(pattern & 0xFF), pixels);
  } else if (bpp == 2) {
    uint16_t v = (uint16_t)pattern;
    for (size_t i = 0; i < pixels; i++) memcpy(p + 2 * i, &v, 2);
  } else if (bpp == 4) {
    for (size_t i = 0; i < pixels; i++) memcpy(p + 4 * i, &pattern, 4);
  }
}

void fill_surface(const SurfaceSlot& slot, int32_t x, int32_t y, int32_t w, int32_t h,
                  uint32_t pattern) {
  const int bpp = pixel_format(slot.format).size;
  // A 3-byte pixel does not divide a 32-bit pattern evenly, so such surfaces are left untouched.
  // The rectangle is not clipped here; the caller has to keep it inside the surface.
  if (bpp == 3 || bpp == 0 || w <= 0 || h <= 0) return;
  uint8_t* start = pixel_address(slot, x, y);
  // When the stride equals the width the rows touch and one run covers them all. A negative stride
  // never equals the positive w, so bottom-up surfaces take the row loop.
  if (slot.stride == w) {
    fill_pattern(start, (size_t)w * h, bpp, pattern);
    return;
  }
  for (int32_t row = 0; row < h; row++)
    fill_pattern(start + (ptrdiff_t)row * slot.stride * bpp, (size_t)w, bpp, pattern);
}

// ---- row routines ----------------------------------------------------------------

void init_y_shortcut(RasterContext* ctx, int32_t y) {
  ctx->y = y;
  ctx->step_y = step_y_shortcut;
  // The choice compares ctx->scanline, so the scanline must be installed before init_y runs.
  ctx->rect = ctx->scanline == scanline_copy ? rect_copy : rect_generic;
}

void init_y_invalid_format(RasterContext* ctx, int32_t y) {
  init_y_shortcut(ctx, y);
  platform_log(PLATFORM_LOG_ERROR, RASTER_TAG, "color-buffer has an invalid format!");
}

// Packs the flat colour that scanline_fill8, scanline_fill16 and scanline_fill32 later read from
// packed_color. Only the start values count; gradients are ignored.
void init_y_fill(RasterContext* ctx, int32_t y) {
  ctx->packed_color = pack_color(ctx->color_buffer.format, ctx->color[COMPONENT_RED].start,
                                 ctx->color[COMPONENT_GREEN].start,
                                 ctx->color[COMPONENT_BLUE].start,
                                 ctx->color[COMPONENT_ALPHA].start);
  init_y_shortcut(ctx, y);
}

// Evaluates the interpolants at the centre of pixel 0 in row y, chooses the step_y that carries
// them from row to row, and fills the block that the scanline code reads. It must run again
// whenever a start value or gradient changes, because the step routines only add to what it left.
void init_y_generic(RasterContext* ctx, int32_t y) {
  const uint32_t e = ctx->enables;
  ctx->y = y;
  if (e & (ENABLE_DEPTH_TEST | ENABLE_PERSPECTIVE | ENABLE_FOG)) {
    // row_value adds half a step in each direction to reach the pixel centre: start 0, dx 0x10000,
    // dy 0x20000 and y 3 give 0x18000 + 0x60000 = 0x78000.
    ctx->row_depth = row_value(ctx->depth.start, ctx->depth.dx, ctx->depth.dy, y);
    ctx->row_w = row_value(ctx->w.start, ctx->w.dx, ctx->w.dy, y);
    ctx->row_fog = row_value(ctx->fog.start, ctx->fog.dx, ctx->fog.dy, y);
  }
  const bool smooth = (e & ENABLE_SMOOTH) != 0;
  RasterRowFn step = step_y_shortcut;
  if (smooth) {
    for (int c = 0; c < 4; c++)
      ctx->row_color[c] = row_value(ctx->color[c].start, ctx->color[c].dx, ctx->color[c].dy, y);
    step = step_y_smooth;
  } else {
    // A flat colour is the same on every row, so it is packed once here, both for the colour
    // buffer and as RGBA 8888.
    for (int c = 0; c < 4; c++) ctx->row_color[c] = ctx->color[c].start;
    const int32_t* v = ctx->row_color;
    ctx->packed_color = pack_color(ctx->color_buffer.format, v[COMPONENT_RED],
                                   v[COMPONENT_GREEN], v[COMPONENT_BLUE], v[COMPONENT_ALPHA]);
    ctx->packed_color_8888 = pack_color(FORMAT_RGBA_8888, v[COMPONENT_RED], v[COMPONENT_GREEN],
                                        v[COMPONENT_BLUE], v[COMPONENT_ALPHA]);
  }
  for (int c = 0; c < 4; c++) {
    ctx->block.color[c].value = ctx->row_color[c];
    ctx->block.color[c].dx = ctx->color[c].dx;
  }
  ctx->block.depth_dx = ctx->depth.dx;
  ctx->block.fog_value = ctx->row_fog;
  ctx->block.fog_dx = ctx->fog.dx;

  if (e & ENABLE_TEXTURE) {
    // The k-th enabled unit fills block slot k, as its word fills texture[k].
    int slot = 0;
    for (int i = 0; i < 2; i++) {
      TextureUnit& u = ctx->units[i];
      if (!u.enabled) continue;
      if (u.gen_s == TEXGEN_ONE_TO_ONE && u.gen_t == TEXGEN_ONE_TO_ONE) {
        // The zero steps make step_units leave these offsets alone from row to row.
        u.s = u.s0;
        u.t = u.t0;
        u.s_step_x = u.s_step_y = u.t_step_x = u.t_step_y = 0;
      } else {
        // Unless the wrap is GL_CLAMP, 16 more bits of shift push the integer part out of the
        // word, so repeating comes from overflow: with scale 0, 1.25 (0x14000) becomes 0x40000000,
        // a quarter of the 32-bit range. A clamped coordinate keeps its integer part.
        u.s_shift = u.s_scale + (u.wrap_s == GL_CLAMP ? 0 : 16);
        u.t_shift = u.t_scale + (u.wrap_t == GL_CLAMP ? 0 : 16);
        // With perspective only the shifts are prepared here; perspective_runs computes the
        // coordinates and steps itself for each run.
        if (!(e & ENABLE_PERSPECTIVE)) {
          const int32_t s = row_value(u.s0, u.dsdx, u.dsdy, y);
          const int32_t t = row_value(u.t0, u.dtdx, u.dtdy, y);
          u.s = apply_shift(s, u.s_shift);
          u.s_step_x = apply_shift(u.dsdx, u.s_shift);
          u.s_step_y = apply_shift(u.dsdy, u.s_shift);
          u.t = apply_shift(t, u.t_shift);
          u.t_step_x = apply_shift(u.dtdx, u.t_shift);
          u.t_step_y = apply_shift(u.dtdy, u.t_shift);
        }
      }
      auto& b = ctx->block.unit[slot++];
      b.width = (int32_t)u.image.width;
      b.height = (int32_t)u.image.height;
      b.stride = u.image.stride;
      b.data = u.image.data;
      b.s_dx = u.s_step_x;
      b.t_dx = u.t_step_x;
    }
  }

  // Fog needs the generic step because the specialised ones do not advance row_fog, and smooth
  // colour with texture needs it to advance both. The order matters: these tests override the
  // smooth or shortcut step chosen above.
  if (e & ENABLE_FOG)
    step = step_y_generic;
  else if (e & ENABLE_TEXTURE)
    step = smooth ? step_y_generic : (e & ENABLE_PERSPECTIVE) ? step_y_perspective : step_y_texture;
  ctx->step_y = step;
  ctx->rect = (step == step_y_shortcut && ctx->scanline == scanline_copy) ? rect_copy : rect_generic;
}

void step_y_shortcut(RasterContext* ctx) {
  // Depth is advanced without asking whether it is in use; wrap_add keeps overflow well defined
  // even for a value no row needs.
  ctx->y++;
  ctx->row_depth = wrap_add(ctx->row_depth, ctx->depth.dy);
}

// The generated code keeps its per-pixel colour and fog in the shared block,
// so each new row starts again from the row values.
static inline void refresh_block(RasterContext* ctx) {
  for (int c = 0; c < 4; c++) ctx->block.color[c].value = ctx->row_color[c];
  ctx->block.fog_value = ctx->row_fog;
}

void step_y_smooth(RasterContext* ctx) {
  ctx->y++;
  for (int c = 0; c < 4; c++) ctx->row_color[c] = wrap_add(ctx->row_color[c], ctx->color[c].dy);
  ctx->row_depth = wrap_add(ctx->row_depth, ctx->depth.dy);
  // The refresh comes last so that the block receives the colours of the new row, not those of the
  // row just drawn.
  refresh_block(ctx);
}

// The texture units are not stepped, since perspective_runs derives their coordinates from ctx->y;
// row_w must advance because it is the divisor there.
void step_y_perspective(RasterContext* ctx) {
  ctx->y++;
  ctx->row_depth = wrap_add(ctx->row_depth, ctx->depth.dy);
  ctx->row_w = wrap_add(ctx->row_w, ctx->w.dy);
}

static void step_units(RasterContext* ctx) {
  for (int i = 0; i < 2; i++) {
    TextureUnit& u = ctx->units[i];
    if (!u.enabled) continue;
    u.s = wrap_add(u.s, u.s_step_y);
    u.t = wrap_add(u.t, u.t_step_y);
  }
}

void step_y_texture(RasterContext* ctx) {
  ctx->y++;
  ctx->row_depth = wrap_add(ctx->row_depth, ctx->depth.dy);
  step_units(ctx);
}

void step_y_generic(RasterContext* ctx) {
  const uint32_t e = ctx->enables;
  ctx->y++;
  if (e & ENABLE_SMOOTH) {
    for (int c = 0; c < 4; c++) ctx->row_color[c] = wrap_add(ctx->row_color[c], ctx->color[c].dy);
  }
  if (e & (ENABLE_DEPTH_TEST | ENABLE_PERSPECTIVE | ENABLE_FOG)) {
    ctx->row_depth = wrap_add(ctx->row_depth, ctx->depth.dy);
    ctx->row_w = wrap_add(ctx->row_w, ctx->w.dy);
    ctx->row_fog = wrap_add(ctx->row_fog, ctx->fog.dy);
  }
  if ((e & ENABLE_TEXTURE) && !(e & ENABLE_PERSPECTIVE)) step_units(ctx);
  refresh_block(ctx);
}

// Draws before stepping, as init_y has already prepared the first row. Afterwards ctx->y is the
// row after the last one drawn, and a count of zero or less draws nothing.
void rect_generic(RasterContext* ctx, int32_t rows) {
  while (rows-- > 0) {
    ctx->scanline(ctx);
    ctx->step_y(ctx);
  }
}

// Replaces the scanline and step_y loop with direct copies. Texture and colour buffer must have
// the same pixel size and must not overlap, and rows must not be negative, since it is converted
// to size_t.
void rect_copy(RasterContext* ctx, int32_t rows) {
  const SurfaceSlot& cb = ctx->color_buffer;
  const SurfaceSlot& tex = first_enabled_unit(ctx).image;
  const int bpp = pixel_format(cb.format).size;
  const int32_t width = ctx->xr - ctx->xl;
  uint8_t* dst = pixel_address(cb, ctx->xl, ctx->y);
  const uint8_t* src = span_texels(ctx);
  // With both strides equal to the span width the rows are contiguous in both images, so one
  // memcpy moves the whole rectangle.
  if (cb.stride == tex.stride && cb.stride == width) {
    memcpy(dst, src, (size_t)rows * width * bpp);
  } else {
    for (int32_t i = 0; i < rows; i++) {
      memcpy(dst, src, (size_t)width * bpp);
      dst += (ptrdiff_t)cb.stride * bpp;
      src += (ptrdiff_t)tex.stride * bpp;
    }
  }
  // Leaves ctx->y where rect_generic would; no other row value is advanced.
  ctx->y += rows;
}

// ---- scanlines -------------------------------------------------------------------

void scanline_nop(RasterContext*) {}

// The pattern must already be in packed_color, put there by init_y, and xr must not be less than
// xl because the length becomes a size_t.
void scanline_fill8(RasterContext* ctx) {
  fill_pattern(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), ctx->xr - ctx->xl, 1,
               ctx->packed_color);
}

void scanline_fill16(RasterContext* ctx) {
  fill_pattern(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), ctx->xr - ctx->xl, 2,
               ctx->packed_color);
}

void scanline_fill32(RasterContext* ctx) {
  fill_pattern(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), ctx->xr - ctx->xl, 4,
               ctx->packed_color);
}

void scanline_copy(RasterContext* ctx) {
  // One pixel size serves both sides, so the texture format has to match the colour buffer's in
  // size.
  const int bpp = pixel_format(ctx->color_buffer.format).size;
  memcpy(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), span_texels(ctx),
         (size_t)(ctx->xr - ctx->xl) * bpp);
}

void scanline_set(RasterContext* ctx) {
  const int bpp = pixel_format(ctx->color_buffer.format).size;
  memset(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), 0xFF,
         (size_t)(ctx->xr - ctx->xl) * bpp);
}

void scanline_clear(RasterContext* ctx) {
  const int bpp = pixel_format(ctx->color_buffer.format).size;
  memset(pixel_address(ctx->color_buffer, ctx->xl, ctx->y), 0,
         (size_t)(ctx->xr - ctx->xl) * bpp);
}

static inline uint16_t rgba_to_565(uint32_t w) {
  // Red sits in the low byte of the word. The top 5, 6 and 5 bits are kept and alpha is dropped,
  // so 0xFF0000FF (opaque red) becomes 0xF800.
  return (uint16_t)(((w >> 3) & 0x1F) << 11 | ((w >> 10) & 0x3F) << 5 | ((w >> 19) & 0x1F));
}

void scanline_8888_to_565(RasterContext* ctx) {
  uint8_t* dst = pixel_address(ctx->color_buffer, ctx->xl, ctx->y);
  const uint8_t* src = span_texels(ctx);
  for (int32_t i = 0, n = ctx->xr - ctx->xl; i < n; i++) {
    uint32_t w;
    memcpy(&w, src + 4 * i, 4);
    uint16_t p = rgba_to_565(w);
    memcpy(dst + 2 * i, &p, 2);
  }
}

// Premultiplied texels over 565. A texel of 0 leaves its pixel as it was, so
// skipping it (the pairs of zero texels the hand-written version skips) draws
// the same picture.
void scanline_blend_premultiplied_565(RasterContext* ctx) {
  uint8_t* dst = pixel_address(ctx->color_buffer, ctx->xl, ctx->y);
  const uint8_t* src = span_texels(ctx);
  for (int32_t i = 0, n = ctx->xr - ctx->xl; i < n; i++) {
    uint32_t w;
    memcpy(&w, src + 4 * i, 4);
    if (w == 0) continue;
    uint16_t d;
    memcpy(&d, dst + 2 * i, 2);
    const uint32_t a = w >> 24;
    // Adding a >> 7 stretches alpha from 0..255 to 0..256, which makes both ends exact: alpha 255
    // gives f 0 and alpha 0 gives f 256, while 128 gives 127.
    const uint32_t f = 256 - (a + (a >> 7));
    uint32_t red = ((w >> 3) & 0x1F) + ((f * (d >> 11 & 0x1F)) >> 8);
    // Green is scaled in place, still 5 bits up, so the shift is 8 + 5 = 13.
    uint32_t green = ((w >> 10) & 0x3F) + ((f * (d & 0x7E0)) >> 13);
    uint32_t blue = ((w >> 19) & 0x1F) + ((f * (d & 0x1F)) >> 8);
    // A texel whose colour exceeds its alpha can pass a field's maximum: red 255 with alpha 0 over
    // red 31 sums to 62. Without the clamp, green or blue would carry into the field above.
    if (red > 31) red = 31;
    if (green > 63) green = 63;
    if (blue > 31) blue = 31;
    d = (uint16_t)(red << 11 | green << 5 | blue);
    memcpy(dst + 2 * i, &d, 2);
  }
}

// ---- clear and copy --------------------------------------------------------------

void clear_buffers(RasterContext* ctx, uint32_t mask) {
  const RasterBox& c = ctx->clip;
  if (c.right <= c.left || c.bottom <= c.top) return;
  if (ctx->color_buffer.format == 0) mask &= ~GL_COLOR_BUFFER_BIT;
  if (ctx->depth_buffer.format == 0) mask &= ~GL_DEPTH_BUFFER_BIT;
  if (ctx->stencil_buffer.format == 0) mask &= ~GL_STENCIL_BUFFER_BIT;
  const int32_t w = c.right - c.left, h = c.bottom - c.top;
  if (mask & GL_COLOR_BUFFER_BIT) {
    // The packed value is cached until its dirty bit is set again. It depends on the buffer format
    // as well as the clear colour, so a change to either has to set the bit.
    if (ctx->clear_dirty & GL_COLOR_BUFFER_BIT) {
      ctx->clear_dirty &= ~GL_COLOR_BUFFER_BIT;
      ctx->clear_color_packed =
          pack_color(ctx->color_buffer.format, ctx->clear_red * 255, ctx->clear_green * 255,
                     ctx->clear_blue * 255, ctx->clear_alpha * 255);
    }
    fill_surface(ctx->color_buffer, c.left, c.top, w, h, ctx->clear_color_packed);
  }
  if (mask & GL_DEPTH_BUFFER_BIT) {
    if (ctx->clear_dirty & GL_DEPTH_BUFFER_BIT) {
      ctx->clear_dirty &= ~GL_DEPTH_BUFFER_BIT;
      // Maps 16.16 depth onto 16 bits: 0x10000 gives 0xFFFF and 0x8000 gives 0x7FFF. The value is
      // then doubled into both halves as a fill pattern.
      const uint32_t v = ((uint32_t)ctx->clear_depth * 0xFFFFu) >> 16;
      ctx->clear_depth_packed = v | v << 16;
    }
    fill_surface(ctx->depth_buffer, c.left, c.top, w, h, ctx->clear_depth_packed);
  }
}

void copy_pixels(RasterContext* ctx, int32_t x, int32_t y, int32_t w, int32_t h) {
  const SurfaceSlot& cb = ctx->color_buffer;
  // The unsigned casts turn negative coordinates into huge ones, so one comparison catches both
  // sides. A source rectangle that leaves the buffer is dropped whole, not clipped.
  if ((uint32_t)x > cb.width || (uint32_t)y > cb.height || (uint32_t)(x + w) > cb.width ||
      (uint32_t)(y + h) > cb.height)
    return;
  // Adding half before the shift rounds to the nearest pixel: 2.5 (0x28000) becomes 3.
  int32_t dx = (ctx->raster_pos_x + 0x8000) >> 16;
  int32_t dy = (ctx->raster_pos_y + 0x8000) >> 16;
  const RasterBox& c = ctx->clip;
  // Clipping the left or top edge moves the source by the same amount, so the remaining pixels
  // keep their places: dx -3 against left 0 adds 3 to x and takes 3 from w.
  if (dx < c.left) {
    x += c.left - dx;
    w -= c.left - dx;
    dx = c.left;
  }
  if (dy < c.top) {
    y += c.top - dy;
    h -= c.top - dy;
    dy = c.top;
  }
  if (dx + w > c.right) w = c.right - dx;
  if (dy + h > c.bottom) h = c.bottom - dy;
  if (w <= 0 || h <= 0 || (x == dx && y == dy)) return;
  const int bpp = pixel_format(cb.format).size;
  const size_t bytes = (size_t)w * bpp;
  // Source and destination share one buffer, so the row order must read each row before it is
  // overwritten. On the same row only memmove copes with the overlap.
  if (y < dy) {
    // The destination is below: copy from the last row up.
    for (int32_t row = h - 1; row >= 0; row--)
      memcpy(pixel_address(cb, dx, dy + row), pixel_address(cb, x, y + row), bytes);
  } else if (y == dy) {
    for (int32_t row = 0; row < h; row++)
      memmove(pixel_address(cb, dx, dy + row), pixel_address(cb, x, y + row), bytes);
  } else {
    for (int32_t row = 0; row < h; row++)
      memcpy(pixel_address(cb, dx, dy + row), pixel_address(cb, x, y + row), bytes);
  }
}

// ---- perspective ----------------------------------------------------------------

// The perspective-correct coordinate (16.16) at pixel x of the current row:
// the interpolated s * w divided by the interpolated w.
static int32_t perspective_coord(int32_t c0, int32_t dcdx, int32_t dcdy, int32_t y, int32_t x,
                                 int64_t w) {
  // The sum is widened to 64 bits so that neither a far x nor the scaling by 65536 below
  // overflows. That scaling keeps the quotient in 16.16: 0x30000 over 0x20000 gives 0x18000, or
  // 1.5.
  const int64_t cw = (int64_t)row_value(c0, dcdx, dcdy, y) + (int64_t)x * dcdx;
  if (w == 0) return 0;
  return (int32_t)((cw * 65536) / w);
}

// Divides exactly only at the two ends of each run and interpolates linearly between them, then
// lets ctx->span draw the run. A span from 10 to 80 becomes runs of 32, 32 and 6 pixels.
static void perspective_runs(RasterContext* ctx, uint32_t units) {
  const int32_t xl = ctx->xl, xr = ctx->xr;
  for (int32_t x = xl; x < xr; x += 32) {
    const int32_t len = xr - x < 32 ? xr - x : 32;
    const int64_t w0 = (int64_t)ctx->row_w + (int64_t)x * ctx->w.dx;
    // The far end is the first pixel of the next run, so neighbouring runs meet at the same
    // coordinate. Both ends start from row_w, so no error builds up along the row.
    const int64_t w1 = (int64_t)ctx->row_w + (int64_t)(x + len) * ctx->w.dx;
    int slot = 0;
    for (int i = 0; i < 2; i++) {
      if (!(units & (1u << i))) continue;
      TextureUnit& u = ctx->units[i];
      auto& b = ctx->block.unit[slot++];
      const int32_t s0 = perspective_coord(u.s0, u.dsdx, u.dsdy, ctx->y, x, w0);
      const int32_t s1 = perspective_coord(u.s0, u.dsdx, u.dsdy, ctx->y, x + len, w1);
      const int32_t t0 = perspective_coord(u.t0, u.dtdx, u.dtdy, ctx->y, x, w0);
      const int32_t t1 = perspective_coord(u.t0, u.dtdx, u.dtdy, ctx->y, x + len, w1);
      const int32_t ds = len == 32 ? (s1 - s0) >> 5 : (s1 - s0) / len;
      const int32_t dt = len == 32 ? (t1 - t0) >> 5 : (t1 - t0) / len;
      // Shifting comes after the differences are taken, because a repeating coordinate loses its
      // integer part in the shift. The result belongs to the first pixel of the run, not to pixel
      // 0 as in init_y_generic.
      u.s = apply_shift(s0, u.s_shift);
      u.t = apply_shift(t0, u.t_shift);
      u.s_step_x = apply_shift(ds, u.s_shift);
      u.t_step_x = apply_shift(dt, u.t_shift);
      b.s_dx = u.s_step_x;
      b.t_dx = u.t_step_x;
    }
    // The span is narrowed to the run while ctx->span draws it; the full limits must be restored
    // after the loop because the next row uses them again.
    ctx->xl = x;
    ctx->xr = x + len;
    ctx->span(ctx);
  }
  ctx->xl = xl;
  ctx->xr = xr;
}

void scanline_perspective_single(RasterContext* ctx) {
  // Passing the mask lets a lone unit 1 work too: its steps go into block slot 0, as in
  // init_y_generic.
  perspective_runs(ctx, ctx->enabled_units);
}

void scanline_perspective_multi(RasterContext* ctx) { perspective_runs(ctx, ctx->enabled_units); }
