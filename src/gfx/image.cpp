// PNG images of the user interface, decoded with libpng into one block: the
// surface descriptor followed by four-byte pixels (RGBX for RGB files, RGBA
// for RGBA and palette files).
//
// Palette files without transparency entries would come out of the palette
// expansion as three bytes per pixel; a filler byte of 255 makes them RGBA
// like the others. Interlaced files are read through libpng's interlace
// handling, so they give the same pixels as their non-interlaced twins.
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "gfx/image.h"
#include "platform/platform.h"

namespace {

// No interface picture comes near this; a header asking for more is refused
// as "no memory" before anything is allocated (a 32-bit size would wrap).
const uint64_t kMaxSurfaceBytes = 256u << 20;

// RGB rows are decoded into the start of their four-byte row and widened in
// place from the last pixel back, so nothing is overwritten before it moved.
void widen_rgb_row(uint8_t* row, png_uint_32 width) {
  for (png_uint_32 x = width; x-- > 0;) {
    row[4 * x + 3] = 255;
    row[4 * x + 2] = row[3 * x + 2];
    row[4 * x + 1] = row[3 * x + 1];
    row[4 * x] = row[3 * x];
  }
}

// Everything after the reader exists. libpng reports a decoding error by
// jumping back to the setjmp below; `surface` is written only before the
// rows are read and read back after the jump, so it lives in the caller.
int decode(png_structp png, png_infop info, FILE* fp, ImageSurface** surface) {
  if (setjmp(png_jmpbuf(png))) return -6;

  png_init_io(png, fp);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);
  const int channels = png_get_channels(png, info);
  const bool rgb = color_type == PNG_COLOR_TYPE_RGB && channels == 3;
  const bool rgba = color_type == PNG_COLOR_TYPE_RGB_ALPHA && channels == 4;
  const bool palette = color_type == PNG_COLOR_TYPE_PALETTE && channels == 1;
  if (depth != 8 || !(rgb || rgba || palette)) return -7;

  const uint64_t bytes = sizeof(RasterSurface) + uint64_t(width) * height * 4;
  if (bytes > kMaxSurfaceBytes) return -8;
  ImageSurface* s = static_cast<ImageSurface*>(malloc(size_t(bytes)));
  if (s == nullptr) return -8;
  *surface = s;
  s->version = sizeof(RasterSurface);
  s->width = width;
  s->height = height;
  s->stride = int32_t(width);
  s->data = reinterpret_cast<uint8_t*>(s) + sizeof(RasterSurface);
  s->format = rgb ? 2 : 1;
  for (size_t i = 0; i < sizeof(s->reserved); i++) s->reserved[i] = 0;

  if (palette) {
    png_set_palette_to_rgb(png);
    if (!png_get_valid(png, info, PNG_INFO_tRNS)) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  uint8_t* pixels = static_cast<uint8_t*>(s->data);
  for (int pass = 0; pass < passes; pass++) {
    for (png_uint_32 y = 0; y < height; y++) {
      uint8_t* row = pixels + size_t(y) * width * 4;
      png_read_row(png, row, nullptr);
      if (rgb && pass == passes - 1) widen_rgb_row(row, width);
    }
  }
  return 0;
}

}  // namespace

int load_image_surface(const char* name, ImageSurface** surface) {
  char path[256];
  snprintf(path, sizeof(path), "/res/images/%s.png", name);
  FILE* fp = sys_fopen(path, "rb");
  if (fp == nullptr) return -1;

  int result;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ImageSurface* image = nullptr;
  png_byte header[8];
  if (fread(header, 1, sizeof(header), fp) != sizeof(header)) {
    result = -2;
  } else if (png_sig_cmp(header, 0, sizeof(header)) != 0) {
    result = -3;
  } else if ((png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) == nullptr) {
    result = -4;
  } else if ((info = png_create_info_struct(png)) == nullptr) {
    result = -5;
  } else {
    result = decode(png, info, fp, &image);
  }

  if (png != nullptr) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  fclose(fp);
  if (result == 0) {
    *surface = image;
  } else {
    free(image);
  }
  return result;
}
