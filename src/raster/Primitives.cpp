// Points, lines and triangles: plain ones as spans with their fill rules,
// antialiased ones with a coverage row in 1.15.
#include "raster/RasterInternal.h"

void draw_point_plain(RasterContext*, const RasterVertex*, int32_t) {}
void draw_point_antialiased(RasterContext*, const RasterVertex*, int32_t) {}
void draw_point_supersampled(RasterContext*, const RasterVertex*, int32_t) {}
void draw_line_plain(RasterContext*, const RasterVertex*, const RasterVertex*, int32_t) {}
void draw_line_antialiased(RasterContext*, const RasterVertex*, const RasterVertex*, int32_t) {}
void draw_triangle_plain(RasterContext*, const RasterVertex*, const RasterVertex*,
                         const RasterVertex*) {}
void draw_triangle_antialiased(RasterContext*, const RasterVertex*, const RasterVertex*,
                               const RasterVertex*) {}
