// screen_print: the lower layers' messages, handed to the sink the program
// installed (see screen.h).
#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "screen/screen.h"

namespace {

std::atomic<ScreenPrintSink> g_sink{nullptr};

}  // namespace

void screen_set_print_sink(ScreenPrintSink sink) { g_sink.store(sink); }

void screen_print(const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  ScreenPrintSink sink = g_sink.load();
  if (sink != nullptr) sink(text);
  else fputs(text, stderr);
}
