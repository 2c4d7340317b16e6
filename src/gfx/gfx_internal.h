// The graphics layer's process-wide state, shared by its two halves: the
// framebuffer side (graphics.cpp) and the drawing primitives (drawing.cpp).
#pragma once

#include <linux/fb.h>
#include <stddef.h>

#include "raster/RasterSurface.h"

struct RasterContext;

struct GfxFont {
  RasterSurface surface;  // all glyphs side by side, format 8 (alpha)
  int glyph_width;
  int glyph_height;
  int baseline;           // glyph height minus 2
};

struct GfxState {
  RasterContext* context;  // created once, never destroyed
  GfxFont* font;           // decoded once, never released
  RasterSurface pages[2];  // over the mapped framebuffer memory
  RasterSurface back;      // the only surface ever drawn into
  fb_var_screeninfo var;   // as read from the device, then changed for page switching
  int active_page;
  int fb_fd;
  int console_fd;
  // The mapping; the bytes from one framebuffer line to the next (the
  // driver's line length, which may pad each line past the visible pixels);
  // the bytes of one back-buffer row; and how many rows of each page lie
  // wholly inside the mapping, which is all a flip copies.
  void* mapping;
  size_t mapping_size;
  size_t line_bytes;
  size_t row_bytes;
  unsigned int page_rows[2];
  // Both pages are the one screen the display holds.
  bool single_buffer;
};

extern GfxState g_gfx;

// drawing.cpp: creates the rasterizer context (once per process).
void gfx_create_context();
// drawing.cpp: points the context at the back buffer and sets blending up.
void gfx_attach_back_buffer();
// drawing.cpp: detaches the back buffer before its memory is released.
void gfx_detach_back_buffer();
