// The built-in font: 96 glyphs (characters 32 to 127) of 10 x 18 pixels side
// by side in one 960 x 18 alpha bitmap, stored compressed as run bytes.
#pragma once

#include <stddef.h>

enum {
  FONT_FIRST_CHAR = 32,
  FONT_LAST_CHAR = 127,
  FONT_GLYPH_WIDTH = 10,
  FONT_GLYPH_HEIGHT = 18,
  FONT_BITMAP_WIDTH = 960,
  FONT_BITMAP_HEIGHT = 18,
};

// Four little-endian words (bitmap width, bitmap height, glyph width, glyph
// height), then run bytes: bit 7 the pixel (255 or 0), bits 0-6 the run
// length, filling the bitmap row by row; a zero byte ends them.
extern const unsigned char font_data[];
extern const unsigned int font_data_size;

// Reads the little-endian word `index` (0 to 3) of the font's header.
unsigned int font_header_word(const unsigned char* data, int index);
// Decodes the run bytes that follow the header into `bitmap` (`size` bytes),
// never writing past it; returns the number of pixels the runs describe.
size_t font_decode(const unsigned char* data, unsigned char* bitmap, size_t size);
