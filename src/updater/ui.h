// The update program's side of the pipe to the recovery: text lines and the
// progress bar, in the recovery's line protocol ("ui_print", "progress",
// "set_progress"). The recovery logs the lines it shows; without a pipe
// (before ui_set_pipe, or once the recovery stopped reading) the lines go
// to standard error, which the recovery keeps in its log, instead.
#pragma once

#include <stdint.h>

// The pipe's descriptor; -1 (the start) writes to the log alone.
void ui_set_pipe(int fd);
// The volume code's messages (mount failures and the like): screen_print's
// sink in this program, installed by updater_main. Each line of `text` as
// a line of the screen.
void ui_print_text(const char* text);
// One line of text on the screen and in the log.
void ui_say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An "E:" line: `format` without the prefix.
void ui_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Starts the progress segment of one step: `share` of the bar.
void ui_begin_segment(double share);
// Moves to `done` of `total` within the current segment; only moves that
// show are sent.
void ui_segment_progress(uint64_t done, uint64_t total);
