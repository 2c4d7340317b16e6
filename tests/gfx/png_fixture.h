// PNG files written by libpng for the tests: the reader's oracle is the
// library's own writer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct PngSpec {
  int width = 1;
  int height = 1;
  int bit_depth = 8;
  int color_type = 2;  // PNG_COLOR_TYPE_RGB
  bool interlaced = false;
  std::vector<uint8_t> pixels;   // rows packed as libpng takes them; zeros if short
  std::vector<uint8_t> palette;  // R, G, B triples
  std::vector<uint8_t> trns;     // alpha per palette entry
};

// The encoded file.
std::string png_encode(const PngSpec& spec);
// An RGBA (or, with channels 3, RGB) image of noise.
PngSpec png_noise_image(int width, int height, int channels, uint32_t seed);
// Deterministic noise for pixel data that does not compress away.
std::vector<uint8_t> png_noise(size_t n, uint32_t seed);
