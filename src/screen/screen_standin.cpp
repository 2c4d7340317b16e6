// Stand-in for the recovery screen until the real one lands: screen_print
// writes to standard error only, the drawing operations do nothing, the text
// log counts as visible and no key ever arrives.
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "screen/screen.h"

void screen_init() {}

void screen_print(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  fputs(text, stderr);
}

void screen_set_background(int) {}
void screen_show_progress(float, int) {}
void screen_set_progress(float) {}
void screen_show_indeterminate_progress() {}
void screen_reset_progress() {}
void screen_menu_start(const char* const*, const char* const*) {}
int screen_menu_select(int selection) { return selection; }
void screen_menu_end() {}

int screen_wait_key() {
  for (;;) pause();
}
void screen_clear_keys() {}
int screen_text_visible() { return 1; }
