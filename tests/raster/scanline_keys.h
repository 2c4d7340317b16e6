// Key words of the drawing states the raster and emitter tests use most,
// spelled with the key's named fields.
#pragma once

#include <stdint.h>

#include "raster/RasterContext.h"
#include "raster/ScanlineNeeds.h"

// The framebuffer word of a buffer of `format` with the source blended over
// it by its alpha, or with blending off.
constexpr uint32_t blended_fb(uint32_t format) { return NEEDS_FB_ALPHA_BLEND | format; }
constexpr uint32_t unblended_fb(uint32_t format) { return NEEDS_FB_NO_BLEND | format; }
// The graphics layer's usual state: RGB 565 buffer, alpha blending, no tests.
constexpr uint32_t kBlended565 = NEEDS_FB_ALPHA_BLEND | FORMAT_RGB_565;
// A texture word of `format`, one-to-one, environment `env`.
constexpr uint32_t one_to_one_tex(uint32_t format, uint32_t env = NEEDS_ENV_REPLACE) {
  return NEEDS_TEX_ONE_TO_ONE | env << NEEDS_TEX_ENV_SHIFT | format;
}
