// Fuzz target: the update program's command lines, as a byte stream cut into
// lines the way the pipe is. Nothing may crash, and whatever reaches the
// screen is inside the bar: segments of 0 to 0.75 over 0 seconds or more,
// positions from 0 to 1.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "install/update_program.h"
#include "recording_screen.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The warnings for bad lines would drown the fuzzer's own output, which
  // keeps the stream it took at start-up.
  FILE* quiet = fopen("/dev/null", "we");
  if (quiet != nullptr) stderr = quiet;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialized = false;
  if (!initialized) {
    LLVMFuzzerInitialize(nullptr, nullptr);  // the corpus runner does not call it
    initialized = true;
  }
  screen_events().clear();
  UpdateLineReader reader;
  reader.length = 0;
  // Two pieces, as two reads of the pipe may cut it.
  size_t half = size / 2;
  update_lines_feed(&reader, reinterpret_cast<const char*>(data), half);
  update_lines_feed(&reader, reinterpret_cast<const char*>(data) + half, size - half);
  update_lines_finish(&reader);
  for (const std::string& e : screen_events()) {
    if (e.rfind("progress:", 0) == 0) {
      float portion = strtof(e.c_str() + 9, nullptr);
      long seconds = strtol(e.c_str() + e.find(',') + 1, nullptr, 10);
      check(portion >= 0 && portion <= 0.75f && seconds >= 0);
    } else if (e.rfind("set_progress:", 0) == 0) {
      float fraction = strtof(e.c_str() + 13, nullptr);
      check(fraction >= 0 && fraction <= 1);
    } else {
      check(e.rfind("print:", 0) == 0 && e.size() <= 6 + 1023 + 40);
    }
  }
  return 0;
}
