// A pixel-buffer descriptor as clients hand it to the rasterizer.
#pragma once

#include <stdint.h>

struct RasterSurface {
  uint32_t version;  // the size of the descriptor, 32; never read
  uint32_t width;
  uint32_t height;
  int32_t stride;    // pixels from one row to the next; negative: bottom-up
  void* data;        // first byte of the row lowest in memory
  uint8_t format;    // pixel format id; 0 means no buffer
  uint8_t reserved[15 - sizeof(void*)];
};
static_assert(sizeof(RasterSurface) == 32, "the descriptor is 32 bytes");
