// A screen brought up on the recording graphics stand-in and the fake kernel
// (with its virtual clock), plus readers for what the last frame painted.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "fake_test.h"
#include "gfx_double.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

class ScreenTest : public FakeKernelTest {
 protected:
  // 480 x 800 gives 32 rows (capped) of 48 columns.
  void bring_up(int width = 480, int height = 800, std::vector<GfxDoubleImage> images = gfx_double_standard_images(),
                bool usable = true) {
    fake_clock_enable(1000000, 1000);
    gfx_double_reset(width, height, usable, images);
    screen_reset_keys();
    screen_setup();
  }

  void set_text_visible(int visible) { screen_set_text_visible(visible); }

  // The texts the last frame drew, by text row ("" where nothing was drawn).
  static std::vector<std::string> frame_rows(int rows) {
    std::vector<std::string> out(static_cast<size_t>(rows));
    for (const std::string& call : gfx_double_last_frame()) {
      if (call.compare(0, 5, "text ") != 0) continue;
      size_t x_end = call.find(' ', 5), y_end = call.find(' ', x_end + 1);
      int row = (std::stoi(call.substr(x_end + 1, y_end - x_end - 1)) + 1) / 18 - 1;
      if (row >= 0 && row < rows) out[size_t(row)] = call.substr(y_end + 1);
    }
    return out;
  }

  static bool frame_has(const std::string& call) {
    for (const std::string& c : gfx_double_last_frame())
      if (c == call) return true;
    return false;
  }
};
