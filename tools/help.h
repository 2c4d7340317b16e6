// Every host tool answers "--help" (or "-h") with its usage on standard
// output and exit status 0, before it looks at any other argument.
#pragma once

#include <stdio.h>
#include <string.h>

inline bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// The exit status when the tool must stop here: 0 after the usage for
// --help, 2 after the usage on standard error when `arguments_ok` is false;
// -1 to go on.
inline int usage_status(int argc, char** argv, const char* usage, bool arguments_ok) {
  if (asks_for_help(argc, argv)) {
    fputs(usage, stdout);
    return 0;
  }
  if (!arguments_ok) {
    fputs(usage, stderr);
    return 2;
  }
  return -1;
}
