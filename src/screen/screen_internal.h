// The screen record shared by the drawing code (screen.cpp) and the key queue
// and screen threads (keys.cpp). Nothing outside src/screen/ includes this,
// apart from the screen's own tests, which drive the two threads' single
// steps directly.
#pragma once

#include <linux/input.h>
#include <time.h>

#include <mutex>

#include "gfx/image.h"
#include "screen/screen.h"

enum { BAR_HIDDEN = 0, BAR_ANIMATED = 1, BAR_FRACTION = 2 };

enum {
  SCREEN_CELL_WIDTH = 10,
  SCREEN_CELL_HEIGHT = 18,
  ANIMATION_FRAMES = 6,
};

struct ScreenRecord {
  bool display_usable;  // gfx_init succeeded: drawing reaches a framebuffer

  char log_text[SCREEN_MAX_ROWS][SCREEN_ROW_BYTES];
  int log_rows, log_cols;
  int log_row, log_col;  // write position
  int log_top;           // ring row shown on screen row 0
  int text_visible;

  char menu[SCREEN_MAX_ROWS][SCREEN_ROW_BYTES];
  int menu_headers, menu_items, menu_selection;
  bool menu_shown;

  ImageSurface* backdrops[3];
  ImageSurface* backdrop;  // current icon, or null

  int bar_kind;
  float scope_start, scope_size, fraction;
  int segment_seconds;
  time_t segment_start;
  ImageSurface* bar_empty;
  ImageSurface* bar_fill;
  ImageSurface* frames[ANIMATION_FRAMES];
  int frame;

  // The back buffer already holds the current background and log, so a
  // progress change may redraw the bar alone.
  bool background_current;
};

// Guards g_screen and every drawing call. Never held together with the key
// queue's lock.
extern std::mutex screen_lock;
extern ScreenRecord g_screen;

// Both with screen_lock held.
void refresh_screen();
void refresh_progress();

// Steps 1 to 4 of screen_init: graphics, input devices, layout, images.
// screen_init runs it and then starts the two threads.
void screen_setup();
void start_screen_threads();

// One pass of the input thread over an event it has read; returns after the
// event has been queued and the display-switch and reboot keys handled.
void screen_handle_input_event(const struct input_event& event);
// One cycle of the progress thread after its sleep.
void progress_thread_cycle();
// A copy of the key-down entry of `code` (test helper; takes the queue lock).
int screen_key_state(int code);
// Number of queued keys (takes the queue lock).
int screen_queued_keys();
// Someone waits in screen_wait_key and no key is queued.
bool screen_key_awaited();
// Keys screen_wait_key has returned so far.
long screen_keys_taken();
// Forgets every queued key, the key-down table and the roller state.
void screen_reset_keys();
