// The recording graphics and input stand-in (see gfx_double.h).
#include "gfx_double.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "gfx/gfx.h"
#include "gfx/image.h"
#include "gfx/input.h"

namespace {

// Guards the size, the images, the surface names and the call log; g_input_lock guards the event
// queue and g_input_waiting. gfx_double_reset holds both, taking this one first, so code that
// needs both must keep that order.
std::mutex g_lock;
int g_width, g_height;
bool g_usable;
std::vector<GfxDoubleImage> g_images;
// Filled by load_image_surface so that gfx_blit can log a name instead of an address. A reset
// leaves it alone, and surfaces loaded earlier keep their names.
std::map<const RasterSurface*, std::string> g_names;
std::vector<std::string> g_calls;

std::mutex g_input_lock;
// Never destroyed: the input thread still waits on it when the process ends.
std::condition_variable& g_input_cv = *new std::condition_variable;
std::deque<input_event> g_events;
bool g_input_waiting;

// Takes g_lock itself, and the mutex is not recursive, so a caller must not hold it.
void record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_calls.push_back(line);
}

}  // namespace

// Starts a new test: sets what the screen and the image loader report and drops logged calls and
// unread events. g_input_waiting is left as it is, because an input thread may still be blocked in
// input_wait_event.
void gfx_double_reset(int width, int height, bool usable, const std::vector<GfxDoubleImage>& images) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_width = width;
  g_height = height;
  g_usable = usable;
  g_images = images;
  g_calls.clear();
  std::lock_guard<std::mutex> input_lock(g_input_lock);
  g_events.clear();
}

std::vector<GfxDoubleImage> gfx_double_standard_images() {
  std::vector<GfxDoubleImage> images = {{"icon_installing", 200, 100, 0}, {"icon_error", 200, 100, 0}};
  for (int i = 1; i <= 6; i++) images.push_back({"indeterminate" + std::to_string(i), 300, 20, 0});
  images.push_back({"progress_empty", 300, 20, 0});
  images.push_back({"progress_fill", 300, 20, 0});
  return images;
}

// Returns a copy made under the lock, so a test can walk through it while other threads go on
// drawing.
std::vector<std::string> gfx_double_calls() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls;
}

// Returns the calls between the last two flips, without the flips. For color, flip, fill, text,
// flip, color, end stops at 5 and begin at 2, which gives fill and text; the color after the last
// flip belongs to an unfinished frame. With a single flip the frame starts at the beginning of the
// log, and with none the result is empty.
std::vector<std::string> gfx_double_last_frame() {
  std::vector<std::string> calls = gfx_double_calls();
  size_t end = calls.size();
  while (end > 0 && calls[end - 1] != "flip") end--;
  if (end == 0) return {};
  size_t begin = end - 1;
  while (begin > 0 && calls[begin - 1] != "flip") begin--;
  return std::vector<std::string>(calls.begin() + long(begin), calls.begin() + long(end) - 1);
}

int gfx_double_flips() {
  int n = 0;
  for (const std::string& call : gfx_double_calls()) n += call == "flip";
  return n;
}

void gfx_double_send(int type, int code, int value) {
  input_event event;
  memset(&event, 0, sizeof(event));
  event.type = __u16(type);
  event.code = __u16(code);
  event.value = value;
  std::lock_guard<std::mutex> lock(g_input_lock);
  g_events.push_back(event);
  g_input_cv.notify_all();
}

// An empty queue alone would not do, since the last event may have been taken but not yet handled.
// Taking an event clears g_input_waiting under the same lock, so both conditions hold only once
// the reader has come back for more. Returns false if that does not happen in time.
bool gfx_double_wait_input_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_input_lock);
  return g_input_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [] { return g_events.empty() && g_input_waiting; });
}

// ---- the graphics layer's operations -------------------------------------------------

int gfx_init() {
  std::lock_guard<std::mutex> lock(g_lock);
  // After a failed start the size reads as 0 by 0 until the next reset.
  if (!g_usable) g_width = g_height = 0;
  return g_usable ? 0 : -1;
}
void gfx_exit() {}
int gfx_width() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_width;
}
int gfx_height() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_height;
}
void gfx_color(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  record("color " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + " " +
         std::to_string(a));
}
void gfx_fill(int l, int t, int r, int b) {
  record("fill " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " +
         std::to_string(b));
}
int gfx_text(int x, int y, const char* text) {
  record("text " + std::to_string(x) + " " + std::to_string(y) + " " + text);
  // Each byte counts as 10 pixels wide: "abc" at x = 5 returns 35.
  return x + 10 * int(strlen(text));
}
void gfx_blit(const RasterSurface* surface, int sx, int sy, int w, int h, int dx, int dy) {
  std::string name;
  {
    // The lock is released before record takes it again. A surface that was not loaded here is
    // logged with an empty name.
    std::lock_guard<std::mutex> lock(g_lock);
    name = g_names[surface];
  }
  record("blit " + name + " " + std::to_string(sx) + " " + std::to_string(sy) + " " + std::to_string(w) +
         " " + std::to_string(h) + " " + std::to_string(dx) + " " + std::to_string(dy));
}
unsigned int gfx_surface_width(const RasterSurface* surface) { return surface ? surface->width : 0; }
unsigned int gfx_surface_height(const RasterSurface* surface) { return surface ? surface->height : 0; }
void gfx_flip() { record("flip"); }
int gfx_display_on() { return 0; }
int gfx_display_off() { return 0; }

int load_image_surface(const char* name, ImageSurface** surface) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (const GfxDoubleImage& image : g_images) {
    if (image.name != name) continue;
    // A configured failure is returned as it is and *surface stays untouched, as it does for an
    // unknown name, which gives -1.
    if (image.load_result != 0) return image.load_result;
    // Kept for the whole process, as the real loader's surfaces are.
    RasterSurface* s = static_cast<RasterSurface*>(calloc(1, sizeof(RasterSurface)));
    s->version = 32;
    s->width = uint32_t(image.width);
    s->height = uint32_t(image.height);
    // The stride is in pixels. No pixel memory is attached: data stays null from calloc.
    s->stride = image.width;
    g_names[s] = name;
    *surface = s;
    return 0;
  }
  return -1;
}

// ---- input ---------------------------------------------------------------------------

int input_open_devices() { return 0; }

int input_wait_event(struct input_event* event, int no_wait) {
  std::unique_lock<std::mutex> lock(g_input_lock);
  if (g_events.empty() && no_wait) return -1;
  // The flag is set and announced before blocking, to wake gfx_double_wait_input_idle. Both sides
  // share one condition variable, hence notify_all. If an event is already queued, the wait
  // returns without giving up the lock, so nobody sees the flag set in passing.
  g_input_waiting = true;
  g_input_cv.notify_all();
  g_input_cv.wait(lock, [] { return !g_events.empty(); });
  g_input_waiting = false;
  *event = g_events.front();
  g_events.pop_front();
  return 0;
}
