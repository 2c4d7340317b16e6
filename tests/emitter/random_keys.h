// Random scanline keys over every field the generator reads, for the
// differential test and the program hash.
#pragma once

#include <stdint.h>

#include <random>

#include "raster/ScanlineNeeds.h"

// Draws one nonzero texture word: a format from 1 to 11, wrap bits, a value from 0 to 4 at bit 12
// and, about one time in four, the linear flag. Format 8 with one-to-one wraps and a zero at bit
// 12 gives 0xA08.
inline uint32_t random_texture(std::mt19937& rng) {
  static const uint32_t formats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // One-to-one, or each coordinate repeated or clamped.
  uint32_t wraps = rng() % 2 ? 0xA00 : ((rng() % 2) << 8 | (rng() % 2) << 10);
  uint32_t word = formats[rng() % 11] | wraps | (rng() % 5) << 12;
  if (rng() % 4 == 0) word |= NEEDS_TEX_LINEAR;
  return word;
}

inline ScanlineNeeds random_key(std::mt19937& rng) {
  static const uint32_t formats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ScanlineNeeds key = {0, 0, 0, 0};
  uint32_t src = rng() % 11, dst = rng() % 11, src_a = src, dst_a = dst;
  if (rng() % 3 == 0) src_a = rng() % 11, dst_a = rng() % 11;
  // Replaces both drawn pairs in about a third of the keys, so this one combination comes up far
  // more often than chance would give.
  if (rng() % 3 == 0) src = src_a = 1, dst = dst_a = 0;
  uint32_t logic = rng() % 4 == 0 ? rng() % 16 : 3;
  uint32_t mask = rng() % 4 == 0 ? rng() % 16 : 0;
  key.framebuffer = formats[rng() % 11] | src << 8 | dst << 12 | src_a << 16 | dst_a << 20 |
                    logic << 24 | mask << 28 | (rng() % 3 == 0 ? uint32_t(NEEDS_FB_SMOOTH) : 0u);
  if (rng() % 4 == 0) key.framebuffer |= NEEDS_FB_PERSPECTIVE;
  uint32_t alpha = rng() % 3 == 0 ? rng() % 8 : 7;
  uint32_t depth = rng() % 2 ? rng() % 8 : 7;
  key.pixel = alpha | depth << 4 | (rng() % 3 == 0 ? uint32_t(NEEDS_PIXEL_DEPTH_WRITE) : 0u) |
              (rng() % 2 ? uint32_t(NEEDS_PIXEL_DITHER) : 0u) | (rng() % 4 == 0 ? uint32_t(NEEDS_PIXEL_FOG) : 0u) |
              (rng() % 4 == 0 ? uint32_t(NEEDS_PIXEL_ANTIALIAS) : 0u);
  if (rng() % 2) key.texture[0] = random_texture(rng);
  // The second texture is drawn only after a nonzero first one, so no key has texture 1 without
  // texture 0.
  if (key.texture[0] && rng() % 5 == 0) key.texture[1] = random_texture(rng);
  return key;
}
