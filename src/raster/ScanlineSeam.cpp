// Step 4 of choosing a scanline: the routine for a key that no hand-written
// scanline serves. This is the one place where generated code takes over;
// until it does, every processor runs the portable pipeline here.
#include "platform/platform.h"
#include "raster/CodeCache.h"
#include "raster/RasterInternal.h"

int select_generated_scanline(RasterContext* ctx) {
  if (select_portable_scanline(ctx) == 0) return 0;
  platform_log(PLATFORM_LOG_ERROR, RASTER_TAG,
               "error generating or caching assembly. Reverting to NOP.");
  return -1;
}

void release_context_program(RasterContext* ctx) {
  if (ctx->program) scanline_program_release(ctx->program);
  ctx->program = nullptr;
}
