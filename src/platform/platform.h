// The thin layer between the program and the kernel and platform services.
//
// Nothing else in src/ calls these services directly. Two implementations
// exist: the device one (platform_device.cpp, linked only into `recovery`)
// and the fake kernel (tests/fake/), linked into every test binary.
//
// Paths: every absolute path the program opens passes through sys_path(),
// which maps it into the current system root ("/" on the device, a
// temporary directory under the fake kernel). The path-taking wrappers below
// apply it, so callers write ordinary absolute paths ("/proc/mounts",
// "/dev/block/mmcblk0p7"). Relative paths are passed through unchanged.
//
// Storage-changing work (writes to devices and files, creating, deleting,
// mounting, the shell) goes through these wrappers too, so that the fake
// kernel can count it, fail it on request, or cut the power in the middle.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// ---- paths ----------------------------------------------------------------

// Maps `path` into the system root. Writes into `buf` (of `size` bytes) when
// a copy is needed and returns either `path` itself or `buf`; returns null if
// the mapped path does not fit.
const char* sys_path(const char* path, char* buf, size_t size);

int sys_open(const char* path, int flags, int mode = 0);
FILE* sys_fopen(const char* path, const char* mode);
FILE* sys_freopen(const char* path, const char* mode, FILE* stream);
DIR* sys_opendir(const char* path);
int sys_stat(const char* path, struct stat* st);
int sys_lstat(const char* path, struct stat* st);
int sys_access(const char* path, int how);
int sys_mkdir(const char* path, mode_t mode);
int sys_rmdir(const char* path);
int sys_unlink(const char* path);
int sys_rename(const char* from, const char* to);
int sys_chmod(const char* path, mode_t mode);
int sys_chown(const char* path, uid_t uid, gid_t gid);
int sys_lchown(const char* path, uid_t uid, gid_t gid);
// `target` is stored as given (it is link text, not opened here).
int sys_symlink(const char* target, const char* linkpath);
ssize_t sys_readlink(const char* path, char* buf, size_t size);
int sys_utimes(const char* path, const struct timeval times[2]);
int sys_truncate(const char* path, off_t length);
// Replaces the process image; `path` is mapped, `argv` is passed as given.
int sys_execv(const char* path, char* const argv[]);

// ---- descriptors ----------------------------------------------------------
// Device I/O (block devices, MTD, sysfs) and file copies use these so that
// the fake kernel can emulate devices and inject short or failing transfers.
ssize_t sys_read(int fd, void* buf, size_t count);
ssize_t sys_write(int fd, const void* buf, size_t count);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_fsync(int fd);
int sys_ftruncate(int fd, off_t length);
int sys_close(int fd);
void* sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int sys_munmap(void* addr, size_t length);
int sys_mprotect(void* addr, size_t length, int prot);

// ---- kernel calls a file cannot stand in for -------------------------------
int sys_mount(const char* source, const char* target, const char* fstype,
              unsigned long flags, const void* data);
int sys_umount(const char* target);
// LINUX_REBOOT_CMD_RESTART (0x01234567) or LINUX_REBOOT_CMD_POWER_OFF.
int sys_reboot(int cmd);
// Framebuffer, console and MTD requests.
int sys_ioctl(int fd, unsigned long request, void* arg);
void sys_sync();
// The shell: runs `command` and returns what system() returns.
int sys_system(const char* command);
// Makes freshly written instructions in [begin, end) visible to the
// instruction stream (the ARM cache-flush system call; nothing elsewhere).
// 0, or -1 with errno.
int sys_cacheflush(void* begin, void* end);

// ---- platform services ------------------------------------------------------
enum { PROPERTY_KEY_MAX = 32, PROPERTY_VALUE_MAX = 92 };
// Copies the property's value (or `default_value`, or "") into `value`
// (PROPERTY_VALUE_MAX bytes); returns the length copied.
int property_get(const char* key, char* value, const char* default_value);
// Calls `fn` once for every property.
void property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

enum PlatformLogPriority { PLATFORM_LOG_INFO = 4, PLATFORM_LOG_ERROR = 6, PLATFORM_LOG_FATAL = 7 };
void platform_log(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Wall-clock seconds since the epoch.
time_t sys_time();
// Monotonic microseconds.
int64_t sys_now_us();
void sys_usleep(int64_t microseconds);
// CPU time of the calling thread in nanoseconds.
int64_t sys_thread_cpu_ns();

// ---- threads ------------------------------------------------------------------
// Runs start(arg) on a new, detached thread. 0, or -1 with errno when the
// thread could not be created (nothing runs then).
int sys_thread_start(void* (*start)(void* arg), void* arg);
