// The pipe to the recovery. The program has no screen of its own: the
// volume code's screen_print lands here too (ui_print_text is its sink), so
// its "E:" lines reach the recovery's screen through the pipe.
#include "updater/ui.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

namespace {

int g_pipe = -1;
int g_shown = -1;  // the segment's position last sent, in thousandths

void send(const char* text, size_t length) {
  // A failure: the recovery stopped listening; the log still has it all.
  if (g_pipe >= 0 && sys_write_full(g_pipe, text, length) != 0) g_pipe = -1;
}

// Each line of `text` as a line of the screen. The recovery logs what it
// shows; without the pipe the text goes to the log directly.
void show(const char* text) {
  const char* line = text;
  while (*line != '\0') {
    const char* end = strchr(line, '\n');
    size_t n = end != nullptr ? size_t(end - line) : strlen(line);
    char buf[600];
    int m = snprintf(buf, sizeof(buf), "ui_print %.*s\nui_print\n", int(n > 500 ? 500 : n), line);
    send(buf, size_t(m));
    line += n;
    if (*line == '\n') line++;
  }
  if (g_pipe < 0) {
    fputs(text, stderr);
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') fputc('\n', stderr);
  }
}

void vshow(const char* prefix, const char* format, va_list ap) {
  char text[1024];
  size_t p = strlen(prefix);
  memcpy(text, prefix, p);
  vsnprintf(text + p, sizeof(text) - p, format, ap);
  show(text);
}

}  // namespace

void ui_set_pipe(int fd) { g_pipe = fd; }

void ui_say(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vshow("", format, ap);
  va_end(ap);
}

void ui_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vshow("E:", format, ap);
  va_end(ap);
}

void ui_begin_segment(double share) {
  char buf[64];
  int n = snprintf(buf, sizeof(buf), "progress %.4f 0\n", share);
  send(buf, size_t(n));
  g_shown = 0;
}

void ui_segment_progress(uint64_t done, uint64_t total) {
  int at = total == 0 ? 1000 : int(done >= total ? 1000 : done * 1000 / total);
  if (at == g_shown) return;
  g_shown = at;
  char buf[64];
  int n = snprintf(buf, sizeof(buf), "set_progress %.3f\n", at / 1000.0);
  send(buf, size_t(n));
}

void ui_print_text(const char* text) { show(text); }
