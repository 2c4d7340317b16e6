// The pixel-format table. Ranges are (high bit exclusive, low bit) within the
// pixel read as a little-endian integer of its size.
#include "raster/PixelFormat.h"

#include "raster/RasterContext.h"

#define NONE {0, 0}
// Rows are positional: the row number is the format id, so the empty rows must stay to keep later
// ids in place. A range gives width and shift at once: in row 4, green {11, 5} is 11 - 5 = 6 bits
// wide, read as (pixel >> 5) & 0x3F. Depth formats keep their range in the red slot and stencil
// formats in the alpha slot.
const PixelFormatInfo pixel_formats[PIXEL_FORMAT_COUNT] = {
    // size bits  alpha     red        green      blue       kind
    {},  // 0
    {4, 32, {{32, 24}, {8, 0}, {16, 8}, {24, 16}}, GL_RGBA},  // 1
    {4, 24, {NONE, {8, 0}, {16, 8}, {24, 16}}, GL_RGB},  // 2
    {3, 24, {NONE, {8, 0}, {16, 8}, {24, 16}}, GL_RGB},  // 3
    {2, 16, {NONE, {16, 11}, {11, 5}, {5, 0}}, GL_RGB},  // 4
    {4, 32, {{32, 24}, {24, 16}, {16, 8}, {8, 0}}, GL_RGBA},  // 5
    {2, 16, {{1, 0}, {16, 11}, {11, 6}, {6, 1}}, GL_RGBA},  // 6
    {2, 16, {{4, 0}, {16, 12}, {12, 8}, {8, 4}}, GL_RGBA},  // 7
    {1, 8, {{8, 0}, NONE, NONE, NONE}, GL_ALPHA},  // 8
    {1, 8, {NONE, {8, 0}, {8, 0}, {8, 0}}, GL_LUMINANCE},  // 9
    {2, 16, {{16, 8}, {8, 0}, {8, 0}, {8, 0}}, GL_LUMINANCE_ALPHA},  // 10
    {1, 8, {NONE, {8, 5}, {5, 2}, {2, 0}}, GL_RGB},  // 11
    {},  // 12
    {},  // 13
    {},  // 14
    {},  // 15
    {},  // 16
    {},  // 17
    {},  // 18
    {},  // 19
    {},  // 20
    {},  // 21
    {},  // 22
    {},  // 23
    {2, 16, {NONE, {16, 0}, NONE, NONE}, GL_DEPTH_COMPONENT},  // 24
    {1, 8, {{8, 0}, NONE, NONE, NONE}, GL_STENCIL_INDEX},  // 25
    {4, 24, {NONE, {24, 0}, NONE, NONE}, GL_DEPTH_COMPONENT},  // 26
    {4, 8, {{32, 24}, NONE, NONE, NONE}, GL_STENCIL_INDEX},  // 27
    {},  // 28
    {},  // 29
    {},  // 30
    {},  // 31
    {},  // 32
    {},  // 33
};
#undef NONE

// Ids outside the table share row 0, whose size is 0, so the index stays in bounds. A negative id
// converts to a large unsigned value and lands there too.
const PixelFormatInfo& pixel_format(uint32_t format) {
  return pixel_formats[format < PIXEL_FORMAT_COUNT ? format : 0];
}
