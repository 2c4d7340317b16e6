// The recovery screen: a centred icon on black, a progress bar below it and,
// while the text is visible, a dimmed layer with the menu and the last lines
// printed. All state is the one screen record, guarded by screen_lock; every
// change redraws into the graphics layer's back buffer and flips. The
// progress thread animates the indeterminate bar and advances timed
// segments; the input thread and the key queue are keys.cpp's.
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "gfx/gfx.h"
#include "gfx/image.h"
#include "gfx/input.h"
#include "platform/platform.h"
#include "screen/keys.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

namespace {

enum { BAR_HIDDEN = 0, BAR_ANIMATED = 1, BAR_FRACTION = 2 };

enum {
  SCREEN_CELL_WIDTH = 10,
  SCREEN_CELL_HEIGHT = 18,
  ANIMATION_FRAMES = 6,
};

const int64_t kProgressPeriodUs = 66666;  // a fifteenth of a second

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
std::mutex screen_lock;
ScreenRecord g_screen;

// Loading order; the slots are filled in the same order.
const char* const kImageNames[] = {
    "icon_installing", "icon_error",     "indeterminate1", "indeterminate2", "indeterminate3",
    "indeterminate4",  "indeterminate5", "indeterminate6", "progress_empty", "progress_fill",
};

// Maps a position in kImageNames to its field: 0 and 1 are the icons, 2 to 7 the animation frames,
// 8 and 9 the two bar images. The literal 8 fits only while there are six frames, so names, frame
// count and this mapping change together.
ImageSurface** image_slot(int index) {
  ScreenRecord& s = g_screen;
  if (index < 2) return &s.backdrops[BACKDROP_INSTALLING + index];
  if (index < 2 + ANIMATION_FRAMES) return &s.frames[index - 2];
  return index == 8 ? &s.bar_empty : &s.bar_fill;
}

// False before screen_setup and on a display smaller than one cell. The ring arithmetic divides by
// log_rows and the menu copy uses log_cols - 1, so both need this check first.
bool log_enabled() { return g_screen.log_rows > 0 && g_screen.log_cols > 0; }

// The value truncated towards zero, kept within low ... high; not a number
// counts as low.
int truncate_within(float value, int low, int high) {
  if (!(value > float(low))) return low;
  // float(INT_MAX) rounds up to 2147483648, so the test must be >= and come before the cast, which
  // is undefined for a value int cannot hold.
  if (value >= float(high)) return high;
  return int(value);
}

int surface_width(const ImageSurface* surface) { return int(gfx_surface_width(surface)); }
int surface_height(const ImageSurface* surface) { return int(gfx_surface_height(surface)); }

void paint_backdrop(const ImageSurface* icon) {
  // The next refresh_progress must paint everything once more before it may go back to painting
  // the bar alone.
  g_screen.background_current = false;
  gfx_color(0, 0, 0, 255);
  gfx_fill(0, 0, gfx_width(), gfx_height());
  if (icon != nullptr) {
    int w = surface_width(icon), h = surface_height(icon);
    gfx_blit(icon, 0, 0, w, h, (gfx_width() - w) / 2, (gfx_height() - h) / 2);
  }
}

void paint_progress_bar() {
  ScreenRecord& s = g_screen;
  // Without "progress_empty" the bar has no size.
  if (s.bar_kind == BAR_HIDDEN || s.bar_empty == nullptr) return;
  int bw = surface_width(s.bar_empty), bh = surface_height(s.bar_empty);
  int left = (gfx_width() - bw) / 2;
  int top = (3 * gfx_height() + surface_height(s.backdrops[BACKDROP_INSTALLING]) - 2 * bh) / 4;
  gfx_color(0, 0, 0, 255);
  gfx_fill(left, top, left + bw, top + bh);

  if (s.bar_kind == BAR_FRACTION) {
    // Segments whose portions add up to more than the whole, or to less than
    // nothing, would ask for columns the images do not have.
    int p = truncate_within((s.scope_start + s.fraction * s.scope_size) * float(bw), 0, bw);
    // The two images are spliced at column p. With scope_start 0.25, scope_size 0.5, fraction 0.5
    // and a bar 200 wide, p is 100: columns 0 to 99 come from the fill image, the rest from the
    // empty one.
    if (p > 0 && s.bar_fill != nullptr) gfx_blit(s.bar_fill, 0, 0, p, bh, left, top);
    if (p < bw - 1 && s.bar_empty != nullptr) gfx_blit(s.bar_empty, p, 0, bw - p, bh, left + p, top);
  } else if (s.bar_kind == BAR_ANIMATED) {
    if (s.frames[s.frame] != nullptr) gfx_blit(s.frames[s.frame], 0, 0, bw, bh, left, top);
    // The frame advances with each paint, not with time, so a redraw caused by a printed line
    // steps the animation too.
    s.frame = (s.frame + 1) % ANIMATION_FRAMES;
  }
}

void paint_text_row(int row, const char* text) {
  if (text[0] != '\0') gfx_text(0, (row + 1) * SCREEN_CELL_HEIGHT - 1, text);
}

void paint_all() {
  ScreenRecord& s = g_screen;
  paint_backdrop(s.backdrop);
  paint_progress_bar();
  if (!s.text_visible) return;

  int width = gfx_width();
  gfx_color(0, 0, 0, 160);
  gfx_fill(0, 0, width, gfx_height());
  int k = 0;
  if (s.menu_shown) {
    int selected = s.menu_headers + s.menu_selection;
    gfx_color(64, 96, 255, 255);
    gfx_fill(0, selected * SCREEN_CELL_HEIGHT, width, (selected + 1) * SCREEN_CELL_HEIGHT + 1);
    int rows = s.menu_headers + s.menu_items;
    for (int m = 0; m < rows; m++) {
      if (m == selected) {
        gfx_color(255, 255, 255, 255);
        paint_text_row(m, s.menu[m]);
        // Back to the menu colour for the rows that follow and for the rule under the menu.
        gfx_color(64, 96, 255, 255);
      } else {
        paint_text_row(m, s.menu[m]);
      }
    }
    gfx_fill(0, rows * SCREEN_CELL_HEIGHT + 8, width, rows * SCREEN_CELL_HEIGHT + 10);
    // The menu covers the oldest log rows instead of pushing the log down, so the newest lines
    // stay visible at the bottom.
    k = rows + 1;
  }
  gfx_color(255, 255, 0, 255);
  for (; k < s.log_rows; k++) paint_text_row(k, s.log_text[(k + s.log_top) % s.log_rows]);
}

// Copies the texts of `list` into menu rows from `row` on, each cut to
// log_cols - 1 characters, stopping at the list's end or at log_rows rows.
int copy_menu_rows(int row, const char* const* list) {
  ScreenRecord& s = g_screen;
  for (int i = 0; list != nullptr && list[i] != nullptr && row < s.log_rows; i++, row++) {
    // strncpy writes no NUL when the text fills the count, hence the explicit one below. Callers
    // check log_enabled first: with log_cols 0 the size would wrap to a huge number.
    strncpy(s.menu[row], list[i], size_t(s.log_cols - 1));
    s.menu[row][s.log_cols - 1] = '\0';
  }
  return row;
}

void refresh_screen() {
  if (!g_screen.display_usable) return;
  paint_all();
  gfx_flip();
}

void refresh_progress() {
  if (!g_screen.display_usable) return;
  if (g_screen.text_visible || !g_screen.background_current) {
    paint_all();
    // Set after paint_all, which clears the flag through paint_backdrop.
    g_screen.background_current = true;
  } else {
    paint_progress_bar();
  }
  gfx_flip();
}

void* progress_thread(void*) {
  for (;;) {
    sys_usleep(kProgressPeriodUs);
    progress_thread_cycle();
  }
}

}  // namespace

void screen_setup() {
  ScreenRecord& s = g_screen;
  screen_set_print_sink(screen_print_text);
  {
    std::lock_guard<std::mutex> lock(screen_lock);
    memset(&s, 0, sizeof(s));
    s.text_visible = 1;
    s.display_usable = gfx_init() == 0;
    input_open_devices();
    s.log_row = s.log_col = 0;
    s.log_rows = gfx_height() / SCREEN_CELL_HEIGHT;
    if (s.log_rows > SCREEN_MAX_ROWS) s.log_rows = SCREEN_MAX_ROWS;
    s.log_cols = gfx_width() / SCREEN_CELL_WIDTH;
    if (s.log_cols > SCREEN_ROW_BYTES - 1) s.log_cols = SCREEN_ROW_BYTES - 1;
    s.log_top = 1;
  }
  // Reports of missing images go through screen_print, which takes the lock.
  for (int i = 0; i < int(sizeof(kImageNames) / sizeof(kImageNames[0])); i++) {
    ImageSurface* surface = nullptr;
    int result = load_image_surface(kImageNames[i], &surface);
    if (result == -2) {
      fprintf(stderr, "I:Bitmap %s missing header\n", kImageNames[i]);
    } else if (result < 0) {
      screen_print("E:Missing bitmap %s\n(Code %d)\n", kImageNames[i], result);
    }
    std::lock_guard<std::mutex> lock(screen_lock);
    *image_slot(i) = result == 0 ? surface : nullptr;
  }
}

void screen_init() {
  // The record is cleared and filled and the input devices opened before the threads that use them
  // start.
  screen_setup();
  start_screen_threads();
}

void start_screen_threads() {
  // A thread that cannot be created is reported and the screen goes on
  // without it.
  if (sys_thread_start(progress_thread, nullptr) != 0)
    fprintf(stderr, "E:can't start the %s thread: %s\n", "progress", strerror(errno));
  start_input_thread();
}

void progress_thread_cycle() {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  if (s.bar_kind == BAR_ANIMATED && !s.text_visible) refresh_progress();
  if (s.bar_kind == BAR_FRACTION && s.segment_seconds > 0) {
    float p = float(double(sys_time() - s.segment_start) / s.segment_seconds);
    if (p > 1) p = 1;
    if (p > s.fraction) {
      s.fraction = p;
      refresh_progress();
    }
  }
}

namespace {

// Appends to the log and the text rows, wrapping at the row width.
void append_log_text(const char* text) {
  fputs(text, stderr);

  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  // Messages printed before screen_setup end here, having reached standard error only.
  if (!log_enabled()) return;
  for (const char* p = text; *p != '\0'; p++) {
    // Wrapping waits for the next character. With 63 columns, the 64th character closes the row
    // and opens the next one, while a newline in its place moves down just once and leaves no
    // blank row.
    if (*p != '\n' && s.log_col < s.log_cols) {
      s.log_text[s.log_row][s.log_col++] = *p;
      continue;
    }
    s.log_text[s.log_row][s.log_col] = '\0';
    s.log_row = (s.log_row + 1) % s.log_rows;
    // The ring is full: the oldest row is given up for the new one.
    if (s.log_row == s.log_top) s.log_top = (s.log_top + 1) % s.log_rows;
    s.log_col = 0;
    if (*p != '\n') s.log_text[s.log_row][s.log_col++] = *p;
  }
  // Ends the unfinished row so that it can be painted, and cuts off what the row held on the
  // ring's previous round.
  s.log_text[s.log_row][s.log_col] = '\0';
  refresh_screen();
}

}  // namespace

void screen_print_text(const char* text) { append_log_text(text); }

void screen_set_background(int icon) {
  std::lock_guard<std::mutex> lock(screen_lock);
  // No image is loaded into the BACKDROP_NONE slot, so that value leaves plain black.
  g_screen.backdrop = g_screen.backdrops[icon];
  refresh_screen();
}

void screen_show_progress(float portion, int seconds) {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  // A new segment starts where the previous one was to end, even if that one never filled.
  // Portions 0.25 and then 0.5 make the second run from 0.25 to 0.75. With seconds 0 the progress
  // thread leaves it alone and only screen_set_progress moves it.
  s.scope_start += s.scope_size;
  s.scope_size = portion;
  s.bar_kind = BAR_FRACTION;
  s.segment_start = sys_time();
  s.fraction = 0;
  s.segment_seconds = seconds;
  refresh_progress();
}

void screen_set_progress(float fraction) {
  if (!(fraction > 0)) fraction = 0;  // not a number too
  if (fraction > 1) fraction = 1;
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  // The bar never moves back within a segment, whether the progress thread or a caller moved it
  // last.
  if (s.bar_kind != BAR_FRACTION || fraction <= s.fraction) return;
  // Redraw only when the bar's end moves by a whole pixel.
  float w = float(surface_width(s.frames[0])) * s.scope_size;
  if (truncate_within(w * s.fraction, INT_MIN, INT_MAX) != truncate_within(w * fraction, INT_MIN, INT_MAX)) {
    s.fraction = fraction;
    refresh_progress();
  }
}

void screen_show_indeterminate_progress() {
  std::lock_guard<std::mutex> lock(screen_lock);
  if (g_screen.bar_kind == BAR_ANIMATED) return;
  // The scope is kept, so a later screen_show_progress continues after the last segment;
  // screen_reset_progress is what starts again from zero.
  g_screen.bar_kind = BAR_ANIMATED;
  refresh_progress();
}

void screen_reset_progress() {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  s.bar_kind = BAR_HIDDEN;
  s.segment_seconds = 0;
  s.segment_start = 0;
  s.scope_start = s.scope_size = s.fraction = 0;
  // A full redraw is needed: a hidden bar paints nothing, so refresh_progress could leave the old
  // one standing.
  refresh_screen();
}

void screen_menu_start(const char* const* headers, const char* const* items) {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  if (!log_enabled()) return;
  s.menu_headers = copy_menu_rows(0, headers);
  int rows = copy_menu_rows(s.menu_headers, items);
  s.menu_shown = true;
  s.menu_selection = 0;
  // Counts the rows copied, not the items given: with 32 rows, 4 headers and 30 items, 28 can be
  // selected.
  s.menu_items = rows - s.menu_headers;
  refresh_screen();
}

int screen_menu_select(int selection) {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  if (!s.menu_shown) return selection;
  int previous = s.menu_selection;
  // Clamped at both ends, with no wrapping round; the caller gets back the selection in force.
  if (selection < 0) selection = 0;
  if (selection >= s.menu_items) selection = s.menu_items - 1;
  s.menu_selection = selection;
  if (selection != previous) refresh_screen();
  return selection;
}

void screen_menu_end() {
  std::lock_guard<std::mutex> lock(screen_lock);
  if (!g_screen.menu_shown || !log_enabled()) return;
  g_screen.menu_shown = false;
  refresh_screen();
}

void screen_snapshot(ScreenSnapshot* out) {
  std::lock_guard<std::mutex> lock(screen_lock);
  const ScreenRecord& s = g_screen;
  memset(out, 0, sizeof(*out));
  out->display_usable = s.display_usable;
  out->text_visible = s.text_visible;
  out->log_rows = s.log_rows;
  // Unrolls the ring into display order, as paint_all does.
  for (int k = 0; k < s.log_rows; k++) memcpy(out->log[k], s.log_text[(k + s.log_top) % s.log_rows], SCREEN_ROW_BYTES);
  out->menu_shown = s.menu_shown;
  out->menu_selection = s.menu_selection;
  memcpy(out->menu, s.menu, sizeof(out->menu));
  out->backdrop = BACKDROP_NONE;
  // Turns the image pointer back into an icon number. An icon whose image failed to load has a
  // null slot and is reported as BACKDROP_NONE.
  for (int icon : {BACKDROP_INSTALLING, BACKDROP_ERROR})
    if (s.backdrop != nullptr && s.backdrop == s.backdrops[icon]) out->backdrop = icon;
  out->scope_start = s.scope_start;
  out->scope_size = s.scope_size;
  out->fraction = s.fraction;
}

int screen_text_visible() {
  std::lock_guard<std::mutex> lock(screen_lock);
  return g_screen.text_visible;
}

void screen_toggle_text() {
  std::lock_guard<std::mutex> lock(screen_lock);
  g_screen.text_visible = !g_screen.text_visible;
  refresh_screen();
}

// ---- seams for the tests ----------------------------------------------------------

void screen_set_text_visible(int visible) {
  std::lock_guard<std::mutex> lock(screen_lock);
  g_screen.text_visible = visible;
}

void screen_redraw() {
  std::lock_guard<std::mutex> lock(screen_lock);
  refresh_screen();
}

ScreenImages screen_images() {
  std::lock_guard<std::mutex> lock(screen_lock);
  const ScreenRecord& s = g_screen;
  ScreenImages images = {s.backdrops[BACKDROP_INSTALLING], s.backdrops[BACKDROP_ERROR], {}, s.bar_empty, s.bar_fill};
  for (int i = 0; i < ANIMATION_FRAMES; i++) images.frames[i] = s.frames[i];
  return images;
}

void screen_free_images() {
  std::lock_guard<std::mutex> lock(screen_lock);
  ScreenRecord& s = g_screen;
  for (ImageSurface*& image : s.backdrops) {
    free(image);
    image = nullptr;
  }
  for (ImageSurface*& image : s.frames) {
    free(image);
    image = nullptr;
  }
  free(s.bar_empty);
  free(s.bar_fill);
  s.bar_empty = s.bar_fill = nullptr;
  s.backdrop = nullptr;
}
