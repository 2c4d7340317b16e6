// The fake kernel's MTD devices ("/dev/mtd/mtdN"). Not emulated yet: the
// descriptors behave as plain files and MTD requests are refused.
#include <errno.h>
#include <unistd.h>

#include "fake_internal.h"

bool fake_mtd_is_device(const std::string& path) { return path.rfind("/dev/mtd/", 0) == 0; }

int fake_mtd_ioctl(int, const std::string&, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

ssize_t fake_mtd_read(int fd, const std::string&, void* buf, size_t count) { return read(fd, buf, count); }

ssize_t fake_mtd_write(int fd, const std::string&, const void* buf, size_t count) {
  return write(fd, buf, count);
}

void fake_mtd_reset() {}
