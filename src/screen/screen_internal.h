// The screen's seams for its tests and benchmarks: the steps of screen_init,
// one step of each of its threads, and looks into the key queue and the
// loaded images. Only the screen's own sources (which define them), its
// tests and the benchmarks include this.
#pragma once

#include <linux/input.h>

#include "gfx/image.h"
#include "screen/screen.h"

// Steps 1 to 4 of screen_init: graphics, input devices, layout, images (and
// screen_print pointed at the screen). screen_init runs it and then starts
// the two threads.
void screen_setup();
void start_screen_threads();

// One cycle of the progress thread after its sleep.
void progress_thread_cycle();
// One pass of the input thread over an event it has read; returns after the
// event has been queued and the display-switch and reboot keys handled.
void screen_handle_input_event(const struct input_event& event);

// A copy of the key-down entry of `code` (takes the queue lock).
int screen_key_state(int code);
// Number of queued keys (takes the queue lock).
int screen_queued_keys();
// Someone waits in screen_wait_key and no key is queued.
bool screen_key_awaited();
// Keys screen_wait_key has returned so far.
long screen_keys_taken();
// Forgets every queued key, the key-down table and the roller state.
void screen_reset_keys();

// Shows (1) or hides (0) the text layer without drawing.
void screen_set_text_visible(int visible);
// Draws the whole screen again and flips, as every change does.
void screen_redraw();

// The images screen_setup loaded, null where one is missing.
struct ScreenImages {
  const ImageSurface* installing;
  const ImageSurface* error;
  const ImageSurface* frames[6];
  const ImageSurface* bar_empty;
  const ImageSurface* bar_fill;
};
ScreenImages screen_images();
// Lets go of them (before screen_setup runs again).
void screen_free_images();
