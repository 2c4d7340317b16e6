// Step 4 of choosing a scanline: the routine for a key that no hand-written
// scanline serves. Here every processor runs the portable pipeline over the
// key's fragment plan; this is the one place where generated code takes over.
#include <stdlib.h>

#include "raster/FragmentPlan.h"
#include "raster/RasterInternal.h"

int select_generated_scanline(RasterContext* ctx) {
  if (!ctx->plan) {
    ctx->plan = (FragmentPlan*)malloc(sizeof(FragmentPlan));
    if (!ctx->plan) return -1;
  }
  decode_fragment_plan(ctx->needs, ctx->formats, ctx->plan);
  ctx->scanline = scanline_portable;
  return 0;
}

void release_context_program(RasterContext* ctx) { ctx->program = nullptr; }
