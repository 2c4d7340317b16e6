// The recovery screen: icon, progress bar, text log, menu, and the keys.
#pragma once

enum { BACKDROP_NONE = 0, BACKDROP_INSTALLING = 1, BACKDROP_ERROR = 2 };

void screen_init();
// Formatted print, cut to 255 characters: to standard error and, once the
// screen is up, to the text log.
void screen_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text as it is, of any length and without formatting: whole to the log,
// and over as many rows of the text log as it takes.
void screen_print_text(const char* text);
void screen_set_background(int icon);
void screen_show_progress(float portion, int seconds);
void screen_set_progress(float fraction);
void screen_show_indeterminate_progress();
void screen_reset_progress();
// `headers` and `items` are lists of texts ending with null.
void screen_menu_start(const char* const* headers, const char* const* items);
int screen_menu_select(int selection);
void screen_menu_end();

int screen_wait_key();
void screen_clear_keys();
int screen_text_visible();
