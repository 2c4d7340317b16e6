// Step 4 of choosing a scanline: the routine for a key that no hand-written
// scanline serves. This is the one place where generated code takes over;
// until it does, every processor runs the portable pipeline here.
#include "raster/RasterInternal.h"

int select_generated_scanline(RasterContext* ctx) { return select_portable_scanline(ctx); }

void release_context_program(RasterContext* ctx) { ctx->program = nullptr; }
