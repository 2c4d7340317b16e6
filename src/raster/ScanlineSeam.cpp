// Step 4 of choosing a scanline: the routine for a key that no hand-written
// scanline serves. On ARM it is a program generated for the key (kept in the
// code cache) wherever the generator handles the key's plan; elsewhere, for
// the plans it does not handle, and when the instruction cache could not be
// flushed over the new code, the portable pipeline runs the plan.
#include "raster/CodeCache.h"
#include "raster/FragmentPlan.h"
#include "raster/RFXAssembler.h"
#include "raster/RasterInternal.h"

int select_generated_scanline(RasterContext* ctx) {
  if (select_portable_scanline(ctx) != 0) return -1;
#if defined(__arm__)
  if (rfx_supports(*ctx->plan)) {
    bool unflushed = false;
    ScanlineProgram* program = scanline_program_for(ctx->needs, ctx, &unflushed);
    // Code that may not be what the instruction cache holds never runs: the
    // portable pipeline, already installed, draws the key instead.
    if (!program && unflushed) {
      release_context_program(ctx);
      return 0;
    }
    if (!program) return -1;
    release_context_program(ctx);
    ctx->program = program;
    ctx->scanline = scanline_program_entry(program);
  }
#endif
  return 0;
}

void release_context_program(RasterContext* ctx) {
  scanline_program_release(ctx->program);
  ctx->program = nullptr;
}
