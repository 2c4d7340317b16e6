// The recovery screen: icon, progress bar, text log, menu, and the keys.
#pragma once

enum { BACKDROP_NONE = 0, BACKDROP_INSTALLING = 1, BACKDROP_ERROR = 2 };
enum { SCREEN_MAX_ROWS = 32, SCREEN_ROW_BYTES = 64 };  // at most 63 characters a row, then the NUL

// Sets up the screen and starts its threads; from then on screen_print's
// lines go to the screen (screen_print_text).
void screen_init();

// ---- messages -----------------------------------------------------------------
// The lower layers' messages ("E:Can't mount ..."): formatted, cut to 255
// characters, and handed to the sink the program installed. Without one
// they go to standard error (the log). The recovery's sink is the screen
// (screen_init installs it), the update program's its pipe to the recovery.
void screen_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
typedef void (*ScreenPrintSink)(const char* text);
// Installs `sink` (null: standard error again); any thread may print meanwhile.
void screen_set_print_sink(ScreenPrintSink sink);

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
// Hides the text layer (menu and log) when it is shown, shows it when hidden,
// and redraws: the display-switch key.
void screen_toggle_text();

// What the screen holds, copied at one moment under its lock: for the tests
// and benchmarks that look at it from outside.
struct ScreenSnapshot {
  bool display_usable;  // drawing reaches a framebuffer
  int text_visible;
  int log_rows;                                   // rows of the text log
  char log[SCREEN_MAX_ROWS][SCREEN_ROW_BYTES];    // top row first
  bool menu_shown;
  int menu_selection;                             // item, from 0
  char menu[SCREEN_MAX_ROWS][SCREEN_ROW_BYTES];   // headers, then items
  int backdrop;                                   // BACKDROP_*
  float scope_start, scope_size, fraction;        // the progress bar
};
void screen_snapshot(ScreenSnapshot* out);
