// A recording stand-in for the graphics and input layer, so that the screen's
// logic can be checked call by call: what each redraw painted, in order, and
// how many flips it cost. Images are surfaces of chosen sizes without pixels;
// input events come from a queue the test fills.
#pragma once

#include <linux/input.h>

#include <string>
#include <vector>

struct GfxDoubleImage {
  std::string name;
  int width, height;
  int load_result;  // 0, or the failure code load_image_surface returns
};

// Forgets every call and event; the next gfx_init reports the given screen
// (0 x 0 and failure when `usable` is false). Every image in `images` loads
// with its size or fails with its code; any other name fails with -1.
void gfx_double_reset(int width, int height, bool usable, const std::vector<GfxDoubleImage>& images);
// The standard set: icons 200 x 100, frames and bars 300 x 20.
std::vector<GfxDoubleImage> gfx_double_standard_images();

// Every call since the reset, one line each: "color r g b a",
// "fill l t r b", "text x y <text>", "blit <image> sx sy w h dx dy", "flip".
std::vector<std::string> gfx_double_calls();
// The calls of the last complete frame (between the last two flips, or from
// the start to the last flip).
std::vector<std::string> gfx_double_last_frame();
int gfx_double_flips();

// Queues an event for the input thread's input_wait_event.
void gfx_double_send(int type, int code, int value);
// Waits until the input thread has taken every queued event and is waiting
// for the next one.
bool gfx_double_wait_input_idle(int timeout_ms = 5000);
