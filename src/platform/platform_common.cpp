// The calls of the platform layer that the device implementation and the
// fake kernel of the tests answer alike, on the real kernel: the page size,
// madvise and the guard over file mappings; and platform_log, whose line
// each writes in its own way. Both link this file; each keeps the rest of
// the layer to itself.
#include "platform/platform_common.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/mapping_guard.h"
#include "platform/platform.h"

// The text is cut to 1 KiB and loses the one newline it may end with.
void platform_log(int priority, const char* tag, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  size_t n = strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  platform_log_write(priority >= PLATFORM_LOG_FATAL ? 'F' : priority >= PLATFORM_LOG_ERROR ? 'E' : 'I', tag, text);
}

size_t sys_page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

int sys_madvise(void* addr, size_t length, int advice) { return madvise(addr, length, advice); }

int sys_mapping_guard_start(int fd, const void* addr, size_t length) {
  return mapping_guard::start(fd, addr, length);
}
long sys_mapping_guard_faults() { return mapping_guard::faults(); }
long sys_mapping_guard_read_errors() { return mapping_guard::read_errors(); }
long sys_mapping_guard_stop() { return mapping_guard::stop(); }
