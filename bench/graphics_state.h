// The graphics layer's rasterizer states, for the benchmarks: blending by the
// source alpha over a colour buffer, and an image or the font as a one-to-one
// replace texture.
#pragma once

#include "raster/RasterContext.h"

inline void bench_graphics_state(RasterContext* ctx, const RasterSurface* buffer) {
  ctx->set_color_buffer(ctx, buffer);
  ctx->select_texture_unit(ctx, 0);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

inline void bench_texture_state(RasterContext* ctx, const RasterSurface* texture) {
  ctx->bind_texture(ctx, texture);
  ctx->set_texture_env(ctx, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  ctx->set_texture_coord_gen(ctx, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  ctx->set_texture_coord_gen(ctx, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  ctx->enable_capability(ctx, GL_TEXTURE_2D);
}
