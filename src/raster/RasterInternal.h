// What the rasterizer's own files share: the row routines, the hand-written
// scanlines, the primitives and the generated-code seam. Clients use
// RasterContext.h only.
#pragma once

#include "raster/RasterContext.h"

#define RASTER_TAG "rasterforge"

// ---- validation and the scanline choice (RasterContext.cpp) ----
// Validates a dirty context; does nothing while `dirty` is 0.
void raster_validate(RasterContext* ctx);
// Recomputes the clip box from the scissor and the colour buffer.
void raster_update_clip(RasterContext* ctx);

// ---- step 4 of the scanline choice (ScanlineSeam.cpp) ----
// Installs the scanline for ctx->needs that no hand-written routine serves:
// sets ctx->scanline (and ctx->program for generated code, dropping the
// previous one); init_y and step_y are already the generic ones. Returns 0,
// or non-zero when no routine could be made (the caller then logs the
// fallback and installs the NOP scanline).
int select_generated_scanline(RasterContext* ctx);
// Drops the context's reference to its generated program, if any.
void release_context_program(RasterContext* ctx);

// ---- row routines and hand-written scanlines (Scanlines.cpp) ----
void init_y_generic(RasterContext* ctx, int32_t y);
void init_y_shortcut(RasterContext* ctx, int32_t y);
void init_y_invalid_format(RasterContext* ctx, int32_t y);
void init_y_fill(RasterContext* ctx, int32_t y);
void step_y_generic(RasterContext* ctx);
void step_y_shortcut(RasterContext* ctx);
void step_y_smooth(RasterContext* ctx);
void step_y_perspective(RasterContext* ctx);
void step_y_texture(RasterContext* ctx);
void rect_generic(RasterContext* ctx, int32_t rows);
void rect_copy(RasterContext* ctx, int32_t rows);

void scanline_nop(RasterContext* ctx);
void scanline_fill8(RasterContext* ctx);
void scanline_fill16(RasterContext* ctx);
void scanline_fill32(RasterContext* ctx);
void scanline_copy(RasterContext* ctx);
void scanline_set(RasterContext* ctx);
void scanline_clear(RasterContext* ctx);
void scanline_8888_to_565(RasterContext* ctx);
void scanline_blend_premultiplied_565(RasterContext* ctx);
void scanline_perspective_single(RasterContext* ctx);
void scanline_perspective_multi(RasterContext* ctx);

// 8.16 components (at most 0xFF0000) packed into `format`, replicated to 32 bits.
uint32_t pack_color(uint32_t format, int32_t r, int32_t g, int32_t b, int32_t a);
// Fills (x, y, w, h) of a surface slot with a replicated pattern.
void fill_surface(const SurfaceSlot& slot, int32_t x, int32_t y, int32_t w, int32_t h,
                  uint32_t pattern);
void clear_buffers(RasterContext* ctx, uint32_t mask);
void copy_pixels(RasterContext* ctx, int32_t x, int32_t y, int32_t w, int32_t h);
// Two's complement arithmetic on 32-bit iterators, as the processor does it.
inline int32_t wrap_add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }

// The row value at the centre of pixel (0, y).
inline int32_t row_value(int32_t start, int32_t dx, int32_t dy, int32_t y) {
  return wrap_add(wrap_add(start, wrap_add(dx, dy) >> 1), wrap_mul(y, dy));
}

// ---- primitives (Primitives.cpp) ----
void draw_point_plain(RasterContext* ctx, const RasterVertex* v, int32_t size);
void draw_point_antialiased(RasterContext* ctx, const RasterVertex* v, int32_t size);
void draw_point_supersampled(RasterContext* ctx, const RasterVertex* v, int32_t size);
void draw_line_plain(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                     int32_t width);
void draw_line_antialiased(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                           int32_t width);
void draw_triangle_plain(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                         const RasterVertex* v2);
void draw_triangle_antialiased(RasterContext* ctx, const RasterVertex* v0,
                               const RasterVertex* v1, const RasterVertex* v2);
// Draws a convex polygon of 3 or 4 vertices with coverage.
void draw_polygon_antialiased(RasterContext* ctx, const RasterVertex* v, int count);

// ---- the portable fragment pipeline (FragmentPipeline.cpp) ----
// Decodes ctx->needs into ctx->plan and installs scanline_portable; 0, or -1
// when the plan cannot be allocated. Serves step 4 where no generated code
// runs.
int select_portable_scanline(RasterContext* ctx);
// The scanline for ctx->plan: the pixels the generated code draws.
void scanline_portable(RasterContext* ctx);
// The same through the step interpreter only, without the fast loops.
void scanline_portable_steps(RasterContext* ctx);
