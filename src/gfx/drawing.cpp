// Drawing primitives of the graphics layer: colour, filled rectangles, text
// in the built-in font and image blits, all into the back buffer through the
// rasterizer context. (Wired to the rasterizer once its context lands.)
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"

void gfx_create_context() {}
void gfx_attach_back_buffer() {}
void gfx_detach_back_buffer() {}

void gfx_color(unsigned char, unsigned char, unsigned char, unsigned char) {}
void gfx_fill(int, int, int, int) {}
int gfx_text(int x, int, const char* text) {
  for (; *text; text++) x += g_gfx.font ? g_gfx.font->glyph_width : 10;
  return x;
}
void gfx_blit(const RasterSurface*, int, int, int, int, int, int) {}
