// Shared between the files of the fake kernel; not for tests.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "fake_kernel.h"

// The unmapped path a descriptor was opened on ("" if unknown).
std::string fake_fd_path(int fd);
// Applies injected faults: returns true (with errno set) when this call must
// fail. `short_len` receives a short-transfer limit, if one applies.
bool fake_should_fail(FakeCall call, const std::string& path, unsigned long request = 0,
                      long* short_len = nullptr);

// Device emulations, dispatched on the path a descriptor was opened on.
int fake_fb_ioctl(int fd, unsigned long request, void* arg);
int fake_tty_ioctl(int fd, unsigned long request, void* arg);
void fake_fb_reset();
void fake_input_reset();

// MTD devices ("/dev/mtd/..."): the hooks the MTD emulation provides.
bool fake_mtd_is_device(const std::string& path);
int fake_mtd_ioctl(int fd, const std::string& path, unsigned long request, void* arg);
ssize_t fake_mtd_read(int fd, const std::string& path, void* buf, size_t count);
ssize_t fake_mtd_write(int fd, const std::string& path, const void* buf, size_t count);
off_t fake_mtd_lseek(int fd, const std::string& path, off_t offset, int whence);
// True for the requests that change the flash (erase, mark bad).
bool fake_mtd_changes(unsigned long request);
void fake_mtd_reset();
