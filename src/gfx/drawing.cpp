// Drawing primitives of the graphics layer: colour, filled rectangles, text
// in the built-in font and image blits, all into the back buffer through the
// rasterizer context. Blending by the source alpha is on from set-up to the
// end, so every primitive is composited over what is there.
//
// Each primitive issues the same context operations in the same order on
// every call; nothing is cached here between calls, so the context alone
// decides what needs validating again.
#include "gfx/font.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "raster/RasterContext.h"

namespace {

// An image or the font as the texture, copied one texel per pixel, taken
// as it is by the replace environment. An alpha-only texture (the font)
// keeps the current colour and takes the alpha from the texel.
void bind_one_to_one(RasterContext* ctx, const RasterSurface* surface) {
  ctx->bind_texture(ctx, surface);
  ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  ctx->set_texture_coord_gen(ctx, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
}

}  // namespace

void gfx_create_context() {
  if (g_gfx.context == nullptr) create_raster_context(&g_gfx.context);
}

void gfx_attach_back_buffer() {
  RasterContext* ctx = g_gfx.context;
  if (ctx == nullptr) return;
  ctx->set_color_buffer(ctx, &g_gfx.back);
  ctx->select_texture_unit(ctx, 0);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void gfx_detach_back_buffer() {
  RasterContext* ctx = g_gfx.context;
  if (ctx == nullptr || ctx->color_buffer.data != g_gfx.back.data || g_gfx.back.data == nullptr) return;
  RasterSurface none = {};
  ctx->set_color_buffer(ctx, &none);
}

void gfx_color(unsigned char red, unsigned char green, unsigned char blue, unsigned char alpha) {
  RasterContext* ctx = g_gfx.context;
  if (ctx == nullptr) return;
  // 8-bit to 16.16: 0 gives 1 and 255 gives exactly 0x10000.
  auto fixed = [](unsigned c) { return int32_t((c | c << 8) + 1); };
  ctx->set_color(ctx, fixed(red), fixed(green), fixed(blue), fixed(alpha));
}

void gfx_fill(int left, int top, int right, int bottom) {
  RasterContext* ctx = g_gfx.context;
  if (ctx == nullptr) return;
  ctx->disable_capability(ctx, GL_TEXTURE_2D);
  ctx->fill_rect(ctx, left, top, right, bottom);
}

int gfx_text(int x, int y, const char* text) {
  RasterContext* ctx = g_gfx.context;
  const GfxFont* font = g_gfx.font;
  if (ctx == nullptr || font == nullptr) {
    for (; *text != 0; text++) x += FONT_GLYPH_WIDTH;
    return x;
  }
  bind_one_to_one(ctx, &font->surface);
  const int top = y - font->baseline;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    const int c = *p;
    if (c >= 32 && c <= 127) {
      ctx->set_texture_coord(ctx, (c - 32) * font->glyph_width - x, -top);
      ctx->fill_rect(ctx, x, top, x + font->glyph_width, top + font->glyph_height);
    }
    // Control characters and bytes above 127 leave a gap of one cell.
    x += font->glyph_width;
  }
  return x;
}

void gfx_blit(const RasterSurface* surface, int source_x, int source_y, int width, int height,
              int destination_x, int destination_y) {
  RasterContext* ctx = g_gfx.context;
  if (ctx == nullptr || surface == nullptr) return;
  // The rectangle is cut to the image and to the screen, so only texels of
  // the image are read and each drawn one stays where it was asked to go.
  // In 64 bits: no sum of the arguments can overflow.
  int64_t left = source_x, top = source_y;
  int64_t right = left + width, bottom = top + height;
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right > int64_t(surface->width)) right = surface->width;
  if (bottom > int64_t(surface->height)) bottom = surface->height;
  const int64_t shift_x = int64_t(destination_x) - source_x, shift_y = int64_t(destination_y) - source_y;
  if (left + shift_x < 0) left = -shift_x;
  if (top + shift_y < 0) top = -shift_y;
  if (right + shift_x > int64_t(g_gfx.back.width)) right = int64_t(g_gfx.back.width) - shift_x;
  if (bottom + shift_y > int64_t(g_gfx.back.height)) bottom = int64_t(g_gfx.back.height) - shift_y;
  if (right <= left || bottom <= top) return;
  bind_one_to_one(ctx, surface);
  ctx->set_texture_coord(ctx, int32_t(-shift_x), int32_t(-shift_y));
  ctx->fill_rect(ctx, int32_t(left + shift_x), int32_t(top + shift_y), int32_t(right + shift_x),
                 int32_t(bottom + shift_y));
}
