// PNG files written by libpng for the tests.
#include "png_fixture.h"

#include <png.h>

namespace {

// Builds a whole PNG file in memory by driving libpng's writer, whose output callback appends to a
// std::string. png_encode sets the header, palette and alpha entries before png_write_info, which
// writes them out, and then sends the rows and the end chunk. The noise depends on the seed alone,
// so a test can repeat it exactly.
void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Given a null flush function, libpng would use its own, which takes the io pointer for a FILE.
void no_flush(png_structp) {}

}  // namespace

std::string png_encode(const PngSpec& spec) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so a spec it rejects gives an empty string.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string();
  }
  png_set_write_fn(png, &out, append, no_flush);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colors;
  // An incomplete last triple is dropped.
  for (size_t i = 0; i + 2 < spec.palette.size(); i += 3)
    colors.push_back(png_color{spec.palette[i], spec.palette[i + 1], spec.palette[i + 2]});
  if (!colors.empty()) png_set_PLTE(png, info, colors.data(), int(colors.size()));
  if (!spec.trns.empty())
    png_set_tRNS(png, info, const_cast<png_bytep>(spec.trns.data()), int(spec.trns.size()), nullptr);
  png_write_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> pixels = spec.pixels;
  // The row size comes from the header set above, so 16-bit RGB of width 2 needs 12 bytes a row.
  pixels.resize(row_bytes * spec.height);  // missing pixels are zero
  std::vector<png_bytep> rows;
  for (int y = 0; y < spec.height; y++) rows.push_back(pixels.data() + size_t(y) * row_bytes);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<uint8_t> png_noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    // The arithmetic wraps modulo 2^32, and the top byte is taken because the low bits of such a
    // generator repeat soonest.
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  return v;
}

PngSpec png_noise_image(int width, int height, int channels, uint32_t seed) {
  PngSpec spec;
  spec.color_type = channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  spec.width = width;
  spec.height = height;
  spec.pixels = png_noise(size_t(width) * height * channels, seed);
  return spec;
}
