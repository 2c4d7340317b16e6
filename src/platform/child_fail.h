// The end of a forked child whose exec failed, shared by the device and the
// fake implementations of sys_child_fail: async-signal-safe calls only.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

[[noreturn]] inline void write_to_stderr_and_exit(const char* text, size_t length, int status) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text += n;
    length -= size_t(n);
  }
  _exit(status);
}
