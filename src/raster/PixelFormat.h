// The pixel-format table: bytes and bits per pixel and the bit range of each
// component, indexed by format id. The generated code reads the entries in
// exactly this 12-byte form.
#pragma once

#include <stdint.h>

// Component indices used throughout the rasterizer.
enum { COMPONENT_ALPHA = 0, COMPONENT_RED = 1, COMPONENT_GREEN = 2, COMPONENT_BLUE = 3 };

struct PixelFormatInfo {
  uint8_t size;  // bytes per pixel; 0 for an unused id
  uint8_t bits;  // significant bits per pixel
  // Bit range of alpha, red, green, blue: high bit exclusive, low bit;
  // high 0 means the format lacks the component.
  struct {
    uint8_t high;
    uint8_t low;
  } component[4];
  uint16_t kind;  // GL_RGBA, GL_RGB, GL_ALPHA, ...
};
static_assert(sizeof(PixelFormatInfo) == 12, "the generated code reads 12-byte entries");

enum { PIXEL_FORMAT_COUNT = 34 };
extern const PixelFormatInfo pixel_formats[PIXEL_FORMAT_COUNT];

// The entry for `format`, the all-zero entry for ids outside the table.
const PixelFormatInfo& pixel_format(uint32_t format);
