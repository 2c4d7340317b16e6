// The device implementation of the platform layer: the real system calls,
// with "/" as the system root. Linked only into the device's programs,
// `recovery` and `update-binary`.
#include "platform/child_fail.h"
#include "platform/detached_thread.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Forwards the platform calls to the C library, whose return values and errno mostly reach the
// caller unchanged. Since the root is "/", sys_path returns its argument and the wrappers do not
// call it. More is done where the interface promises more: close-on-exec opens, programs prepared
// before a fork, properties and logging. A program start runs sys_exec_prepare, then sys_fork,
// then sys_exec_prepared in the child, with sys_child_fail for when that returns. Properties are
// read from their file on first use into a table that g_property_lock guards while it is filled.
const char* sys_path(const char* path, char*, size_t) { return path; }

// Setting the flag within open leaves no moment in which a fork and exec on another thread could
// inherit the descriptor.
int sys_open(const char* path, int flags, int mode) { return open(path, flags | O_CLOEXEC, mode); }

namespace {

// fopen's mode with "e" (close-on-exec) added; false if it does not fit.
bool cloexec_mode(const char* mode, char* out, size_t size) {
  size_t n = strlen(mode);
  // Room is needed for the "e" and the terminator: "rb" becomes "rbe" and takes 4 bytes, so a
  // 16-byte buffer holds modes of up to 14 characters.
  if (n + 2 > size) return false;
  memcpy(out, mode, n);
  out[n] = 'e';
  out[n + 1] = '\0';
  return true;
}

}  // namespace

FILE* sys_fopen(const char* path, const char* mode) {
  char m[16];
  if (!cloexec_mode(mode, m, sizeof(m))) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen(path, m);
}
FILE* sys_freopen(const char* path, const char* mode, FILE* stream) { return freopen(path, mode, stream); }
DIR* sys_opendir(const char* path) { return opendir(path); }
int sys_stat(const char* path, struct stat* st) { return stat(path, st); }
int sys_lstat(const char* path, struct stat* st) { return lstat(path, st); }
int sys_access(const char* path, int how) { return access(path, how); }
int sys_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int sys_rmdir(const char* path) { return rmdir(path); }
int sys_unlink(const char* path) { return unlink(path); }
int sys_rename(const char* from, const char* to) { return rename(from, to); }
int sys_chmod(const char* path, mode_t mode) { return chmod(path, mode); }
int sys_chown(const char* path, uid_t uid, gid_t gid) { return chown(path, uid, gid); }
int sys_lchown(const char* path, uid_t uid, gid_t gid) { return lchown(path, uid, gid); }
int sys_symlink(const char* target, const char* linkpath) { return symlink(target, linkpath); }
ssize_t sys_readlink(const char* path, char* buf, size_t size) { return readlink(path, buf, size); }
int sys_utimes(const char* path, const struct timeval times[2]) { return utimes(path, times); }
int sys_truncate(const char* path, off_t length) { return truncate(path, length); }
int sys_execv(const char* path, char* const argv[]) { return execv(path, argv); }

// ---- names in an open directory ----------------------------------------------

namespace {

bool relative_name(const char* name) {
  if (name != nullptr && name[0] != '/') return true;
  errno = EINVAL;
  return false;
}

}  // namespace

int sys_openat(int dirfd, const char* name, int flags, int mode) {
  return relative_name(name) ? openat(dirfd, name, flags | O_CLOEXEC, mode) : -1;
}
int sys_mkdirat(int dirfd, const char* name, mode_t mode) {
  return relative_name(name) ? mkdirat(dirfd, name, mode) : -1;
}
int sys_unlinkat(int dirfd, const char* name, int flags) {
  return relative_name(name) ? unlinkat(dirfd, name, flags) : -1;
}
int sys_renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  return relative_name(from) && relative_name(to) ? renameat(from_dirfd, from, to_dirfd, to) : -1;
}
int sys_symlinkat(const char* target, int dirfd, const char* name) {
  return relative_name(name) ? symlinkat(target, dirfd, name) : -1;
}
ssize_t sys_readlinkat(int dirfd, const char* name, char* buf, size_t size) {
  return relative_name(name) ? readlinkat(dirfd, name, buf, size) : -1;
}
int sys_fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  return relative_name(name) ? fstatat(dirfd, name, st, flags) : -1;
}
int sys_fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags) {
  return relative_name(name) ? fchownat(dirfd, name, uid, gid, flags) : -1;
}
int sys_fchown(int fd, uid_t uid, gid_t gid) { return fchown(fd, uid, gid); }
int sys_fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }
DIR* sys_fdopendir(int fd) { return fdopendir(fd); }
int sys_fadvise(int fd, off_t offset, off_t length, int advice) {
  int e = posix_fadvise(fd, offset, length, advice);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

ssize_t sys_read(int fd, void* buf, size_t count) { return read(fd, buf, count); }
ssize_t sys_write(int fd, const void* buf, size_t count) { return write(fd, buf, count); }
off_t sys_lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
int sys_fsync(int fd) { return fsync(fd); }
int sys_ftruncate(int fd, off_t length) { return ftruncate(fd, length); }
int sys_close(int fd) { return close(fd); }
void* sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return mmap(addr, length, prot, flags, fd, offset);
}
int sys_munmap(void* addr, size_t length) { return munmap(addr, length); }
int sys_mprotect(void* addr, size_t length, int prot) { return mprotect(addr, length, prot); }

int sys_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
              const void* data) {
  return mount(source, target, fstype, flags, data);
}
// Without flags, a file system still in use stays mounted and the call fails with EBUSY.
int sys_umount(const char* target) { return umount(target); }
int sys_reboot(int cmd) { return reboot(cmd); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
void sys_sync() { sync(); }
int sys_system(const char* command) { return system(command); }

// ---- child processes and open files ------------------------------------------

int sys_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC); }
pid_t sys_fork() { return fork(); }
pid_t sys_waitpid(pid_t pid, int* status, int options) { return waitpid(pid, status, options); }
int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }
int sys_fstat(int fd, struct stat* st) { return fstat(fd, st); }
int sys_free_bytes(const char* path, uint64_t* bytes) {
  char buf[4096];
  const char* p = sys_path(path, buf, sizeof(buf));
  struct statvfs st;
  if (p == nullptr || statvfs(p, &st) != 0) return -1;
  *bytes = uint64_t(st.f_bavail) * st.f_frsize;
  return 0;
}

int sys_exec_prepare(const char* path, int keep_fd, SysExecPlan* plan, int also_keep_fd) {
  size_t n = strlen(path);
  if (n + 1 > sizeof(plan->path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(plan->path, path, n + 1);
  plan->keep_fd[0] = keep_fd;
  plan->keep_fd[1] = also_keep_fd;
  plan->error = 0;
  return 0;
}

int sys_exec_prepared(const SysExecPlan* plan, char* const argv[]) {
  for (int fd : plan->keep_fd)
    if (fd >= 0 && fcntl(fd, F_SETFD, 0) != 0) return -1;
  return execv(plan->path, argv);
}

void sys_child_fail(const char* text, size_t length, int status) {
  write_to_stderr_and_exit(text, length, status);
}

int sys_cacheflush(void* begin, void* end) {
#if defined(__arm__)
  return syscall(__ARM_NR_cacheflush, begin, end, 0) == 0 ? 0 : -1;
#else
  // The builtin reports no result, so this branch can only return success.
  __builtin___clear_cache(static_cast<char*>(begin), static_cast<char*>(end));
  return 0;
#endif
}

// ---- properties: "name=value" lines of "/default.prop" ----------------------

namespace {

struct Property {
  char key[PROPERTY_KEY_MAX];
  char value[PROPERTY_VALUE_MAX];
};

const int MAX_PROPERTIES = 256;
// Filled once by load_properties_locked and not changed afterwards, which is what lets
// property_list read it without the lock.
Property g_properties[MAX_PROPERTIES];
int g_property_count = -1;  // -1: not loaded yet
pthread_mutex_t g_property_lock = PTHREAD_MUTEX_INITIALIZER;

// The caller must hold g_property_lock.
void load_properties_locked() {
  if (g_property_count >= 0) return;
  // Set before the open, so a missing file counts as loaded with no properties and is not tried
  // again.
  g_property_count = 0;
  FILE* f = fopen("/default.prop", "re");
  if (f == nullptr) return;
  char line[256];
  while (g_property_count < MAX_PROPERTIES && fgets(line, sizeof(line), f) != nullptr) {
    // With no line ending present, strcspn gives the length and this rewrites the existing
    // terminator.
    line[strcspn(line, "\r\n")] = '\0';
    const char* p = line + strspn(line, " \t");
    if (*p == '#' || *p == '\0') continue;
    const char* eq = strchr(p, '=');
    // An empty name, or one of 32 characters or more, is skipped whole. The first "=" splits the
    // line: "  a.b=1=2" gives the key "a.b" and the value "1=2".
    if (eq == nullptr || eq == p || eq - p >= PROPERTY_KEY_MAX) continue;
    Property& prop = g_properties[g_property_count++];
    memcpy(prop.key, p, eq - p);
    prop.key[eq - p] = '\0';
    // Unlike a long key, a long value is kept, cut to 91 characters.
    snprintf(prop.value, sizeof(prop.value), "%s", eq + 1);
  }
  fclose(f);
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
  pthread_mutex_lock(&g_property_lock);
  load_properties_locked();
  const char* found = default_value != nullptr ? default_value : "";
  for (int i = 0; i < g_property_count; i++) {
    // Repeated names are all stored, and the first one in the file wins here.
    if (strcmp(g_properties[i].key, key) == 0) {
      found = g_properties[i].value;
      break;
    }
  }
  int n = snprintf(value, PROPERTY_VALUE_MAX, "%s", found);
  pthread_mutex_unlock(&g_property_lock);
  // snprintf returns the length it wanted to write. A default of 100 characters is copied as 91,
  // and 91 is returned.
  return n < PROPERTY_VALUE_MAX ? n : PROPERTY_VALUE_MAX - 1;
}

void property_list(void (*fn)(const char*, const char*, void*), void* cookie) {
  pthread_mutex_lock(&g_property_lock);
  load_properties_locked();
  int count = g_property_count;
  pthread_mutex_unlock(&g_property_lock);
  // The lock is released before the callbacks, so `fn` may call property_get without deadlocking.
  for (int i = 0; i < count; i++) fn(g_properties[i].key, g_properties[i].value, cookie);
}

// ---- platform log: "P/tag: text" lines on standard error ---------------------

void platform_log_write(char letter, const char* tag, const char* text) {
  fprintf(stderr, "%c/%s: %s\n", letter, tag, text);
}

// ---- clock -------------------------------------------------------------------

time_t sys_time() { return time(nullptr); }

int64_t sys_now_us() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before multiplying: with a 32-bit time_t the product would overflow after 2147
  // seconds.
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sys_usleep(int64_t microseconds) {
  // 1500000 becomes 1 s and 500000000 ns. A negative argument makes nanosleep fail with EINVAL,
  // which ends the loop without sleeping.
  struct timespec ts = {time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
  // An interrupted nanosleep stores the remaining time back into `ts`, so the next round sleeps
  // the rest and not the full time again.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t sys_thread_cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- threads -------------------------------------------------------------------

int sys_thread_start(void* (*start)(void*), void* arg) {
  // The thread may still be running after this returns, so `arg` must stay valid for as long as
  // `start` uses it.
  return start_detached_thread(start, arg);
}
