// The thin layer between the program and the kernel and platform services.
//
// Nothing else in src/ calls these services directly (but the ramdisk's
// init, src/init/, a program of its own on musl). Two implementations
// exist: the device one (platform_device.cpp, linked only into the device's
// programs `recovery` and `update-binary`) and the fake kernel (tests/fake/),
// linked into every test binary. Both link platform_common.cpp, the calls
// they answer alike.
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
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// Every descriptor these wrappers open is close-on-exec (open adds
// O_CLOEXEC, fopen adds "e", pipes are made with O_CLOEXEC): a program this
// one starts inherits only what it is handed explicitly (sys_exec_prepared).
// The standard streams reopened by sys_freopen keep their inheritance.
//
// A stream opened here (FILE* of sys_fopen, DIR* of sys_opendir) is read
// and closed with the C library's own calls (fgets, fread, readdir, fclose,
// closedir), as a descriptor is not: its failures are the open's.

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

// ---- names in an open directory -------------------------------------------
// `name` is one component or a relative path below the directory `dirfd`
// (never mapped: an absolute name is refused with EINVAL). With these, a
// path can be walked one component at a time, opening each directory with
// O_DIRECTORY | O_NOFOLLOW, so that no link on the way is followed.
int sys_openat(int dirfd, const char* name, int flags, int mode = 0);
int sys_mkdirat(int dirfd, const char* name, mode_t mode);
// `flags`: 0, or AT_REMOVEDIR for a directory.
int sys_unlinkat(int dirfd, const char* name, int flags);
int sys_renameat(int from_dirfd, const char* from, int to_dirfd, const char* to);
int sys_symlinkat(const char* target, int dirfd, const char* name);
ssize_t sys_readlinkat(int dirfd, const char* name, char* buf, size_t size);
// `flags`: AT_SYMLINK_NOFOLLOW to look at a link itself.
int sys_fstatat(int dirfd, const char* name, struct stat* st, int flags);
int sys_fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags);
int sys_fchown(int fd, uid_t uid, gid_t gid);
int sys_fchmod(int fd, mode_t mode);
// A directory stream on an open directory descriptor, which it takes over
// (closedir closes it).
DIR* sys_fdopendir(int fd);
// Advice on a descriptor's range (POSIX_FADV_DONTNEED drops its clean pages
// from the page cache, so that the next read comes from storage). 0, or -1
// with errno.
int sys_fadvise(int fd, off_t offset, off_t length, int advice);

// ---- descriptors ----------------------------------------------------------
// Device I/O (block devices, MTD, sysfs) and file copies use these so that
// the fake kernel can emulate devices and inject short or failing transfers.
ssize_t sys_read(int fd, void* buf, size_t count);
ssize_t sys_write(int fd, const void* buf, size_t count);
// Whole buffers: all `count` bytes, going on after a short transfer and
// after EINTR. 0 when every byte moved (also for `count` 0), or -1 with
// errno: the failed call's, or EIO when a call moved nothing (a write that
// took no byte, the end of the file on a read). The bytes moved before a
// failure stay moved; the position is past them. (Defined below, over
// sys_write and sys_read, so both implementations share them.)
inline int sys_write_full(int fd, const void* buf, size_t count);
inline int sys_read_full(int fd, void* buf, size_t count);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_fsync(int fd);
int sys_ftruncate(int fd, off_t length);
int sys_close(int fd);
void* sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int sys_munmap(void* addr, size_t length);
int sys_mprotect(void* addr, size_t length, int prot);
// Bytes of a memory page (mappings and protections come in whole pages).
size_t sys_page_size();
// Advice on how a mapping will be used (MADV_SEQUENTIAL, MADV_WILLNEED, ...);
// `addr` page-aligned. 0, or -1 with errno; nothing changes but the paging.
int sys_madvise(void* addr, size_t length, int advice);

// ---- reading a mapping whose file may shrink ----------------------------------
// A shared mapping of a file faults (SIGBUS) on a page the file no longer
// holds. While the guard is on, such a read inside [addr, addr + length), a
// mapping of the file open on `fd` from its start, sees zeros instead (as do
// all the pages of the range the file lost) and is counted; a fault
// elsewhere is handled as without the guard. One guard at a time in the
// process. Start: 0, or -1 with errno (EBUSY: a guard is on). Stop restores
// the previous handling and returns the faults counted, as faults() does
// while it is on (0 when it is off).
//
// A fault inside what the file still holds is the medium's read error (a
// failing card): the page it names (and the one before) reads as zeros too,
// and the fault is counted by faults() and by read_errors().
int sys_mapping_guard_start(int fd, const void* addr, size_t length);
long sys_mapping_guard_faults();
long sys_mapping_guard_read_errors();
long sys_mapping_guard_stop();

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

// ---- child processes and open files ----------------------------------------
// Both ends close-on-exec. 0, or -1 with errno.
int sys_pipe(int fds[2]);
pid_t sys_fork();
pid_t sys_waitpid(pid_t pid, int* status, int options);
int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
int sys_fstat(int fd, struct stat* st);
// Bytes an unprivileged writer may still put on the file system holding
// `path` (statvfs: available blocks times the fragment size). 0, or -1 with errno.
int sys_free_bytes(const char* path, uint64_t* bytes);

// A program to start from a forked child, prepared before the fork so that
// the child does nothing but async-signal-safe work.
struct SysExecPlan {
  char path[4096];  // mapped into the system root
  int keep_fd[2];   // handed to the program (close-on-exec cleared), or -1
  int error;        // errno the exec is to fail with (fake kernel), or 0
};
// Before fork: 0, or -1 with errno when the path does not fit.
int sys_exec_prepare(const char* path, int keep_fd, SysExecPlan* plan, int also_keep_fd = -1);
// In the forked child, async-signal-safe: clears close-on-exec of the kept
// descriptors and replaces the process image. Returns -1 with errno.
int sys_exec_prepared(const SysExecPlan* plan, char* const argv[]);
// In the forked child, async-signal-safe: writes `length` bytes of `text` to
// standard error and ends the child with _exit(status).
[[noreturn]] void sys_child_fail(const char* text, size_t length, int status);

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

// ---- whole buffers (declared with the descriptors) ---------------------------
namespace platform_detail {
template <typename Byte, typename Call>
int transfer_full(int fd, Byte* p, size_t count, Call call) {
  while (count > 0) {
    ssize_t n = call(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    count -= size_t(n);
  }
  return 0;
}
}  // namespace platform_detail

inline int sys_write_full(int fd, const void* buf, size_t count) {
  return platform_detail::transfer_full(fd, static_cast<const char*>(buf), count, sys_write);
}
inline int sys_read_full(int fd, void* buf, size_t count) {
  return platform_detail::transfer_full(fd, static_cast<char*>(buf), count, sys_read);
}
