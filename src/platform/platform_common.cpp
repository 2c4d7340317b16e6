// The calls of the platform layer that the device implementation and the
// fake kernel of the tests answer alike, on the real kernel: the page size,
// madvise and the guard over file mappings. Both link this file; each keeps
// the rest of the layer to itself.
#include "platform/mapping_guard.h"
#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

size_t sys_page_size() { return size_t(sysconf(_SC_PAGESIZE)); }

int sys_madvise(void* addr, size_t length, int advice) { return madvise(addr, length, advice); }

int sys_mapping_guard_start(int fd, const void* addr, size_t length) {
  return mapping_guard::start(fd, addr, length);
}
long sys_mapping_guard_faults() { return mapping_guard::faults(); }
long sys_mapping_guard_read_errors() { return mapping_guard::read_errors(); }
long sys_mapping_guard_stop() { return mapping_guard::stop(); }
