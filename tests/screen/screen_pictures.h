// Test helpers for pictures: the program's images copied into the fake
// system root, and the shown framebuffer page (32-bit, red in the lowest
// byte) compared with a committed golden PNG.
//
// RECOVERY_UPDATE_GOLDEN=1 rewrites the golden pictures instead of comparing
// (look at them before committing).
#pragma once

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "fake_test.h"

inline std::string source_dir() {
  const char* dir = getenv("RECOVERY_SOURCE_DIR");
  return dir ? dir : ".";
}

// Copies "res/images/<name>.png" of the source tree to "/res/images".
inline void install_images(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::ifstream in(source_dir() + "/res/images/" + name + ".png", std::ios::binary);
    std::stringstream png;
    png << in.rdbuf();
    ASSERT_FALSE(png.str().empty()) << name;
    ASSERT_TRUE(fake_write_file(std::string("/res/images/") + name + ".png", png.str()));
  }
}

// The recovery screen's ten pictures.
inline void install_screen_images() {
  install_images({"icon_installing", "icon_error", "indeterminate1", "indeterminate2", "indeterminate3",
                  "indeterminate4", "indeterminate5", "indeterminate6", "progress_empty", "progress_fill"});
}

// `golden` is relative to the source tree.
inline void expect_shown_page(const std::string& golden, int width = 480, int height = 800) {
  std::string path = source_dir() + "/" + golden;
  if (getenv("RECOVERY_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(fake_fb_save_png(path));
    return;
  }
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, info);
  bool shape = int(png_get_image_width(png, info)) == width && int(png_get_image_height(png, info)) == height &&
               png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8;
  EXPECT_TRUE(shape) << path << " is not an RGB picture of the screen's size";
  std::string fb = fake_read_file("/dev/graphics/fb0");
  const size_t line = size_t(fake_fb_line_length());
  size_t page = size_t(fake_fb_shown_page()) * line * size_t(height);
  bool whole = line >= size_t(width) * 4 && fb.size() >= page + line * size_t(height);
  EXPECT_TRUE(whole) << "the framebuffer (" << fb.size() << " bytes, lines of " << line
                     << ") does not hold the shown page of " << width << " x " << height;
  int wrong = 0;
  if (shape && whole) {
    std::vector<png_byte> row(size_t(width) * 3);
    for (int y = 0; y < height; y++) {
      png_read_row(png, row.data(), nullptr);
      for (int x = 0; x < width; x++) {
        const char* p = fb.data() + page + size_t(y) * line + size_t(x) * 4;
        if (memcmp(p, &row[size_t(x) * 3], 3) != 0 && wrong++ < 5)
          ADD_FAILURE() << golden << " differs at " << x << "," << y;
      }
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(f);
  if (wrong > 0) {
    std::string actual = fake_root() + "-actual.png";
    fake_fb_save_png(actual);
    ADD_FAILURE() << wrong << " pixels differ from " << golden << "; the shown page is in " << actual;
  }
}
