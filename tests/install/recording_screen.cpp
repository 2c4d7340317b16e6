// The recording screen (see recording_screen.h). It defines every operation
// of screen/screen.h but screen_print and its sink, so the linker takes these
// instead of the library's; screen_print's sink is pointed here.
#include "recording_screen.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "screen/screen.h"

namespace {
std::mutex g_lock;
std::function<void(const std::string&)> g_hook;
void record(const std::string& event) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    screen_events().push_back(event);
    hook = g_hook;
  }
  if (hook) hook(event);
}
}  // namespace

void screen_set_event_hook(std::function<void(const std::string& event)> hook) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_hook = std::move(hook);
}

std::vector<std::string>& screen_events() {
  static std::vector<std::string> events;
  return events;
}

std::string screen_text() {
  std::string text;
  for (const std::string& e : screen_events())
    if (e.rfind("print:", 0) == 0) text += e.substr(6);
  return text;
}

std::vector<float> screen_progress_values() {
  std::vector<float> values;
  for (const std::string& e : screen_events())
    if (e.rfind("set_progress:", 0) == 0) values.push_back(strtof(e.c_str() + 13, nullptr));
  return values;
}

void screen_init() { record("init"); }
void screen_print_text(const char* text) {
  fputs(text, stderr);
  record(std::string("print:") + text);
}
// screen_print (the screen library's) lands here, as on the recovery's
// screen, from the start.
namespace {
const bool g_print_sink_installed = (screen_set_print_sink(screen_print_text), true);
}  // namespace
void screen_set_background(int icon) { record("background:" + std::to_string(icon)); }
void screen_show_progress(float portion, int seconds) {
  char e[64];
  snprintf(e, sizeof(e), "progress:%g,%d", portion, seconds);
  record(e);
}
void screen_set_progress(float fraction) {
  char e[64];
  snprintf(e, sizeof(e), "set_progress:%g", fraction);
  record(e);
}
void screen_show_indeterminate_progress() { record("indeterminate"); }
void screen_reset_progress() { record("reset_progress"); }
void screen_menu_start(const char* const*, const char* const*) { record("menu_start"); }
int screen_menu_select(int selection) { return selection; }
void screen_menu_end() { record("menu_end"); }
int screen_wait_key() {
  for (;;) pause();
}
void screen_clear_keys() {}
int screen_text_visible() { return 1; }
void screen_toggle_text() { record("toggle_text"); }
