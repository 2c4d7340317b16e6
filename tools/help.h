// Every host tool answers "--help" (or "-h") with its usage on standard
// output and exit status 0, before it looks at any other argument.
#pragma once

#include <string.h>

inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}
