// The fake kernel's core: the system root, the path and descriptor wrappers,
// fault injection, power cuts, mounts, reboots, the shell, properties, the
// platform log and the virtual clock.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <linux/reboot.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "fake_internal.h"
#include "platform/child_fail.h"
#include "platform/detached_thread.h"
#include "platform/platform.h"
#include "platform/platform_common.h"

namespace {

// sys_poll keeps to these atomics: the screen's input thread polls for the
// whole process, past the end of a test and into the exit, so the call
// never touches the fake's other state (and is not seen by the call hook).
std::atomic<long> g_poll_calls{0};  // since the last reset
// The first g_poll_skip polls pass, then g_poll_times polls fail with g_poll_error as errno. A
// negative g_poll_times is not counted down, so the failures go on until it is cleared.
std::atomic<int> g_poll_skip{0}, g_poll_times{0}, g_poll_error{0};

// Recursive because functions that hold it call others that take it: fake_add_mount holds it
// across fake_read_file, which locks again in map_path, and the call hook runs under it and may
// call back into the platform layer.
std::recursive_mutex g_lock;  // guards everything below but the clock
std::string g_root;
// Descriptor to path as the caller named it, without the root in front. Faults, device checks and
// the caches below compare these names. A descriptor not opened through sys_open or sys_openat has
// no entry and reads as an empty path.
std::map<int, std::string> g_fd_paths;
// Kept in the order of injection. A spent fault stays in the list with times 0 and is passed over.
std::vector<FakeFault> g_faults;
long g_storage_calls = 0;
long g_power_cut_at = 0;  // absolute storage-call number, 0 = disarmed
std::vector<int> g_reboots;
bool g_reboot_exits = false;
std::vector<std::string> g_mount_calls, g_umount_calls;
std::vector<unsigned long> g_mount_flags;
std::vector<std::string> g_mount_options;
int g_syncs = 0;
std::function<int(const std::string&)> g_system_handler;
std::vector<std::string> g_system_commands;
std::map<std::string, std::string> g_properties;
std::vector<std::string> g_log;
std::function<void(FakeCall, const std::string&)> g_call_hook;
std::string g_served_path, g_served_bytes;  // fake_serve_reads
long long g_free_bytes = -1;  // fake_set_free_bytes
// fake_set_write_cache: block device writes not yet synced, by device.
int g_write_cache = 0;
// What a write replaced, so that a power cut can put it back. `old` is shorter than the write
// where the file ended before the write did.
struct UnsyncedWrite {
  std::string host;
  off_t at;
  std::string old;
};
// Keyed by the path as opened, oldest write first. sys_fsync drops one path's list, sys_sync drops
// them all; what is still listed at a power cut can be rolled back.
std::map<std::string, std::vector<UnsyncedWrite>> g_unsynced;
// fake_read_error: the file and the start of its unreadable page, and the
// live mappings sys_mmap made (address, length, file offset, path).
std::string g_bad_path;
// File offset of the start of the page, or -1 when no page is bad.
off_t g_bad_page = -1;
struct FakeMapping {
  char* addr;
  size_t length;
  off_t offset;
  std::string path;
};
// Kept so that fake_read_error can also spoil mappings made before it was called.
std::vector<FakeMapping> g_mappings;
std::string g_kept_match, g_kept_bytes;     // fake_storage_keeps
std::set<std::string> g_kept_dropped;       // its paths whose cached pages were dropped
long g_cache_drops = 0;

// Apart from g_lock, and not recursive, because threads in sys_usleep wait on the condition
// variable with it. No function here holds both locks at once.
std::mutex g_clock_lock;
// Never destroyed: threads that outlive a test may still sleep on it at exit.
std::condition_variable& g_clock_cv = *new std::condition_variable;
bool g_clock_enabled = false;
// Virtual time moves only by fake_clock_advance. Wall time is the base plus the whole seconds
// between g_clock_start_us and this.
int64_t g_clock_us = 0;
time_t g_clock_wall_base = 0;
int64_t g_clock_start_us = 0;
int g_clock_sleepers = 0;
// Of the threads sleeping now; never destroyed, like the condition variable.
std::multiset<int64_t>& g_clock_deadlines = *new std::multiset<int64_t>;

using Lock = std::lock_guard<std::recursive_mutex>;

// With the root "/tmp/fakeroot.ab", "/etc/x" becomes "/tmp/fakeroot.ab/etc/x". Relative paths come
// back unchanged, and so does any path while no root is set; null gives an empty string.
std::string map_path(const char* path) {
  if (path == nullptr) return std::string();
  Lock lock(g_lock);
  if (path[0] != '/' || g_root.empty()) return path;
  return g_root + path;
}

// Counts a storage-changing call and cuts the power when its number is due.
void storage_call() {
  // The wrappers call this after the fault check and before the real operation, so an injected
  // failure is not counted and a power cut leaves the due operation undone.
  Lock lock(g_lock);
  g_storage_calls++;
  if (g_power_cut_at != 0 && g_storage_calls >= g_power_cut_at) {
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(nullptr);
    // What the devices' caches held is lost: all of it, or every other
    // write (later ones reached storage before earlier ones).
    for (auto& device : g_unsynced)
      for (size_t i = device.second.size(); i-- > 0;) {
        // Newest first, so that overlapping writes end at the oldest contents: two writes over A
        // saved A and then B, and undoing them in reverse puts back B, then A. When only every
        // other write is lost, the even indexes go: of writes 0, 1 and 2, number 2 and number 0
        // are undone.
        const UnsyncedWrite& w = device.second[i];
        if (g_write_cache == FAKE_CACHE_LOSES_ALL || i % 2 == 0) {
          int fd = open(w.host.c_str(), O_WRONLY);
          if (fd >= 0) {
            if (pwrite(fd, w.old.data(), w.old.size(), w.at) != ssize_t(w.old.size())) abort();
            close(fd);
          }
        }
      }
    // Leaves at once, without destructors or exit handlers, as a real power cut would; the exit
    // status tells a waiting parent what happened.
    _exit(FAKE_EXIT_POWER_CUT);
  }
}

// Writes to terminals, input devices and the framebuffer are not storage steps, nor are those to
// descriptors without a recorded path, such as pipes.
bool writes_storage(const std::string& path) {
  return path.rfind("/dev/tty", 0) != 0 && path.rfind("/dev/input/", 0) != 0 &&
         path.rfind("/dev/graphics/", 0) != 0 && !path.empty();
}

// Callback for nftw. remove() deletes files and empty directories, so the walk must give a
// directory after its contents; a nonzero result stops the walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int default_system_handler(const std::string&) { return 0; }

}  // namespace

// ---- internal ----------------------------------------------------------------------------

std::string fake_fd_path(int fd) {
  Lock lock(g_lock);
  auto it = g_fd_paths.find(fd);
  return it == g_fd_paths.end() ? std::string() : it->second;
}

// The gate the wrappers pass before the real call. True means the call must fail, with errno
// already set. False lets it go on, and if *short_len was set the caller handles at most that many
// bytes. The hook runs before the faults are looked at, so a fault it injects can hit the very
// call it was told about.
bool fake_should_fail(FakeCall call, const std::string& path, unsigned long request, long* short_len) {
  Lock lock(g_lock);
  if (g_call_hook) {
    // Not re-entered: what the hook does through the platform layer is not
    // seen by it.
    auto hook = std::move(g_call_hook);
    // A moved-from std::function may hold anything, so it is emptied here for the test after the
    // hook to be reliable.
    g_call_hook = nullptr;
    hook(call, path);
    // A hook that installed a successor keeps the successor; otherwise the old one goes back.
    if (!g_call_hook) g_call_hook = std::move(hook);
  }
  for (FakeFault& f : g_faults) {
    if (f.call != call || f.times == 0) continue;
    // The path matches by substring, and an empty pattern matches every path.
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos) continue;
    if (call == FAKE_IOCTL && f.request != 0 && f.request != request) continue;
    // A skipped call uses up one skip of this fault but can still match a later fault. With skip 2
    // and times 1, the first two matching calls pass, the third fails, and from then on the fault
    // is spent.
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    // Negative times are left alone, so such a fault never runs out.
    if (f.times > 0) f.times--;
    // A short transfer is not a failure: errno stays untouched and the caller goes on with fewer
    // bytes. A caller that passes no short_len pointer gets the error instead.
    if (f.short_len >= 0 && short_len != nullptr) {
      *short_len = f.short_len;
      return false;
    }
    errno = f.error;
    return true;
  }
  return false;
}

// ---- the system root ----------------------------------------------------------------------

void fake_kernel_reset() {
  g_poll_calls = 0;
  g_poll_times = 0;
  // The old tree goes first, because g_root is the only record of where it is and is overwritten
  // below.
  fake_kernel_cleanup();
  {
    Lock lock(g_lock);
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/fakeroot.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) abort();
    g_root = buf.data();
    g_fd_paths.clear();
    g_faults.clear();
    g_storage_calls = 0;
    g_power_cut_at = 0;
    g_reboots.clear();
    g_reboot_exits = false;
    g_mount_calls.clear();
    g_mount_flags.clear();
    g_mount_options.clear();
    g_umount_calls.clear();
    g_syncs = 0;
    // Never left empty, since sys_system calls the handler without testing it and an empty
    // std::function throws when called.
    g_system_handler = default_system_handler;
    g_system_commands.clear();
    g_properties.clear();
    g_log.clear();
    g_call_hook = nullptr;
    g_served_path.clear();
    g_free_bytes = -1;
    g_write_cache = 0;
    g_unsynced.clear();
    g_served_bytes.clear();
    g_bad_path.clear();
    g_bad_page = -1;
    g_mappings.clear();
    g_kept_match.clear();
    g_kept_bytes.clear();
    g_kept_dropped.clear();
    g_cache_drops = 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    g_clock_enabled = false;
  }
  // Threads still in a virtual sleep wake, see the clock disabled and return; without this they
  // would sleep on into the next test.
  g_clock_cv.notify_all();
  for (const char* dir : {"/proc", "/tmp", "/dev/block", "/dev/graphics", "/dev/input", "/res", "/etc", "/sys"})
    fake_mkdirs(dir);
  // An empty table means nothing is mounted. fake_add_mount and sys_umount read and rewrite this
  // file, and there is no other record of what is mounted now.
  fake_write_file("/proc/mounts", "");
  fake_fb_reset();
  fake_input_reset();
  fake_mtd_reset();
}

void fake_kernel_cleanup() {
  fake_input_reset();
  Lock lock(g_lock);
  // FTW_DEPTH gives the contents before their directory, as remove_entry needs. FTW_PHYS does not
  // follow symbolic links, so a link that points out of the tree is itself removed and its target
  // left alone.
  if (!g_root.empty()) nftw(g_root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  // With no root, map_path passes paths through unchanged and a second cleanup removes nothing.
  g_root.clear();
}

const std::string& fake_root() { return g_root; }

std::string fake_host_path(const std::string& path) { return map_path(path.c_str()); }

// Sets up a file behind the platform layer's back: no fault, no hook and no storage call is
// involved. Missing parent directories are made, and a short write counts as failure.
bool fake_write_file(const std::string& path, const std::string& content, int mode) {
  std::string host = fake_host_path(path);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) fake_mkdirs(path.substr(0, slash));
  int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
  close(fd);
  return ok;
}

// Takes a host path and does not map it. A file that cannot be opened gives false and empty
// content.
bool fake_read_host_file(const std::string& host_path, std::string* content) {
  content->clear();
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) content->append(buf, n);
  close(fd);
  return true;
}

// A missing file reads as empty; fake_file_exists tells the two apart.
std::string fake_read_file(const std::string& path) {
  std::string out;
  fake_read_host_file(fake_host_path(path), &out);
  return out;
}

bool fake_file_exists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link counts as existing even when its target does not.
  return lstat(fake_host_path(path).c_str(), &st) == 0;
}

bool fake_mkdirs(const std::string& path) {
  std::string host = fake_host_path(path);
  // Starts just past the root and its slash, and makes a directory at each further slash and at
  // the end. With the root "/tmp/r", "/dev/block" makes "/tmp/r/dev" and then "/tmp/r/dev/block".
  // Directories already there are accepted.
  for (size_t i = g_root.size() + 1; i <= host.size(); i++) {
    if (i == host.size() || host[i] == '/') {
      std::string part = host.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// The device is a regular file of `size` bytes, each set to `fill`, so ordinary reads, writes and
// seeks work on it.
bool fake_make_block_device(const std::string& path, size_t size, uint8_t fill) {
  if (!fake_write_file(path, "")) return false;
  int fd = open(fake_host_path(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string chunk(65536, char(fill));
  size_t done = 0;
  bool ok = true;
  while (ok && done < size) {
    // The last piece is cut to fit: 100000 bytes are written as 65536 and then 34464.
    size_t n = std::min(chunk.size(), size - done);
    ok = write(fd, chunk.data(), n) == ssize_t(n);
    done += n;
  }
  close(fd);
  return ok;
}

// ---- failures and power cuts ------------------------------------------------------------------

void fake_inject(const FakeFault& fault) {
  // Poll faults go to the atomics, because sys_poll never consults g_faults. There is one at a
  // time, and a new one replaces the old. The times are zeroed first and set last, so that a poll
  // starting in between does not see a half-changed fault.
  if (fault.call == FAKE_POLL) {
    g_poll_times = 0;
    g_poll_skip = fault.skip;
    g_poll_error = fault.error;
    g_poll_times = fault.times;
    return;
  }
  Lock lock(g_lock);
  // Faults are tried in this order, so an earlier one that matches wins over a later one.
  g_faults.push_back(fault);
}

void fake_clear_faults() {
  g_poll_times = 0;
  Lock lock(g_lock);
  g_faults.clear();
}

long fake_storage_calls() {
  Lock lock(g_lock);
  return g_storage_calls;
}

void fake_power_cut_at(long n) {
  Lock lock(g_lock);
  // Turns a distance into an absolute number: after 5 storage calls, n = 1 stores 6 and the next
  // call cuts the power. 0 disarms.
  g_power_cut_at = n == 0 ? 0 : g_storage_calls + n;
}

// ---- recorded calls ---------------------------------------------------------------------------

std::vector<int> fake_reboots() {
  // Like the other getters here, returns a copy made under the lock, so the caller can look
  // through it while other threads go on recording.
  Lock lock(g_lock);
  return g_reboots;
}
void fake_set_reboot_exits(bool exits) {
  Lock lock(g_lock);
  g_reboot_exits = exits;
}
std::vector<std::string> fake_mount_calls() {
  Lock lock(g_lock);
  return g_mount_calls;
}
std::vector<unsigned long> fake_mount_flags() {
  Lock lock(g_lock);
  return g_mount_flags;
}
std::vector<std::string> fake_mount_options() {
  Lock lock(g_lock);
  return g_mount_options;
}
std::vector<std::string> fake_umount_calls() {
  Lock lock(g_lock);
  return g_umount_calls;
}
void fake_add_mount(const std::string& source, const std::string& target, const std::string& type) {
  // Held across the read and the write back, so that two threads adding mounts cannot lose each
  // other's line.
  Lock lock(g_lock);
  std::string mounts = fake_read_file("/proc/mounts");
  // sys_umount finds the target between the first two spaces of the line, so the order of these
  // fields matters.
  mounts += source + " " + target + " " + type + " rw,relatime 0 0\n";
  fake_write_file("/proc/mounts", mounts);
}
int fake_sync_count() {
  Lock lock(g_lock);
  return g_syncs;
}
void fake_set_system_handler(std::function<int(const std::string&)> handler) {
  Lock lock(g_lock);
  // An empty handler stands for the default, which reports success for any command.
  g_system_handler = handler ? handler : default_system_handler;
}
std::vector<std::string> fake_system_commands() {
  Lock lock(g_lock);
  return g_system_commands;
}
void fake_set_property(const std::string& key, const std::string& value) {
  Lock lock(g_lock);
  g_properties[key] = value;
}
std::vector<std::string> fake_log_lines() {
  Lock lock(g_lock);
  return g_log;
}

// ---- the virtual clock ------------------------------------------------------------------------

void fake_clock_enable(int64_t start_us, time_t wall_seconds) {
  std::lock_guard<std::mutex> lock(g_clock_lock);
  g_clock_enabled = true;
  // With a start of 5000000 and a wall time of 1000, advancing by 2500000 makes sys_now_us return
  // 7500000 and sys_time 1002.
  g_clock_us = start_us;
  g_clock_start_us = start_us;
  g_clock_wall_base = wall_seconds;
}

void fake_clock_advance(int64_t microseconds) {
  {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    g_clock_us += microseconds;
  }
  // Sleepers test their deadlines only when woken, so moving the clock without this would leave
  // them asleep.
  g_clock_cv.notify_all();
}

bool fake_clock_wait_sleepers(int n, int timeout_ms) {
  // The timeout runs in real time; false means it passed first. A thread whose deadline was
  // reached but which has not run yet still counts as a sleeper; fake_clock_settle leaves no such
  // thread.
  std::unique_lock<std::mutex> lock(g_clock_lock);
  return g_clock_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [n] { return g_clock_sleepers >= n; });
}

bool fake_clock_settle(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_clock_lock);
  return g_clock_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [n] {
    // With the clock at 100 and one sleeper due at 150, advancing by 60 leaves that sleeper
    // counted until its thread runs. Its deadline is not later than 160, so the wait goes on until
    // it has left and, for n = 1, some thread sleeps again with a later deadline.
    return g_clock_sleepers >= n && (g_clock_deadlines.empty() || *g_clock_deadlines.begin() > g_clock_us);
  });
}

// ---- platform.h: paths ------------------------------------------------------------------------

const char* sys_path(const char* path, char* buf, size_t size) {
  // Returns `path` itself when mapping changes nothing and leaves buf untouched; otherwise the
  // mapped path is in buf, and the result lives only as long as buf does.
  std::string mapped = map_path(path);
  if (mapped == path) return path;
  // The terminating zero must fit too; a path that does not fit gives null, never a cut one.
  if (mapped.size() + 1 > size) return nullptr;
  memcpy(buf, mapped.c_str(), mapped.size() + 1);
  return buf;
}

int sys_open(const char* path, int flags, int mode) {
  if (fake_should_fail(FAKE_OPEN, path)) return -1;
  // Only opening with creation or truncation changes storage; a plain open for writing is not
  // counted, its writes are.
  if ((flags & (O_CREAT | O_TRUNC)) != 0) storage_call();
  int fd = open(map_path(path).c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0) {
    Lock lock(g_lock);
    // Replaces whatever name an earlier use of the same descriptor number left behind.
    g_fd_paths[fd] = path;
  }
  return fd;
}

FILE* sys_fopen(const char* path, const char* mode) {
  if (fake_should_fail(FAKE_FOPEN, path)) return nullptr;
  // Modes with w, a or + count as a storage change at the open. The stream gets no entry in
  // g_fd_paths, and writes through stdio do not pass sys_write.
  if (strpbrk(mode, "wa+") != nullptr) storage_call();
  // The "e" asks the C library for close-on-exec, as O_CLOEXEC does in sys_open: "rb" becomes
  // "rbe".
  std::string cloexec = std::string(mode) + "e";
  return fopen(map_path(path).c_str(), cloexec.c_str());
}

FILE* sys_freopen(const char* path, const char* mode, FILE* stream) {
  if (fake_should_fail(FAKE_FOPEN, path)) return nullptr;
  return freopen(map_path(path).c_str(), mode, stream);
}

DIR* sys_opendir(const char* path) {
  if (fake_should_fail(FAKE_OPENDIR, path)) return nullptr;
  return opendir(map_path(path).c_str());
}

int sys_stat(const char* path, struct stat* st) {
  // The calls that only look something up share FAKE_STAT: sys_lstat, sys_access, sys_readlink,
  // sys_fstat and sys_free_bytes answer to the same faults.
  if (fake_should_fail(FAKE_STAT, path)) return -1;
  return stat(map_path(path).c_str(), st);
}

int sys_lstat(const char* path, struct stat* st) {
  if (fake_should_fail(FAKE_STAT, path)) return -1;
  return lstat(map_path(path).c_str(), st);
}

int sys_access(const char* path, int how) {
  if (fake_should_fail(FAKE_STAT, path)) return -1;
  return access(map_path(path).c_str(), how);
}

int sys_mkdir(const char* path, mode_t mode) {
  if (fake_should_fail(FAKE_MKDIR, path)) return -1;
  storage_call();
  return mkdir(map_path(path).c_str(), mode);
}

int sys_rmdir(const char* path) {
  if (fake_should_fail(FAKE_RMDIR, path)) return -1;
  storage_call();
  return rmdir(map_path(path).c_str());
}

int sys_unlink(const char* path) {
  if (fake_should_fail(FAKE_UNLINK, path)) return -1;
  storage_call();
  return unlink(map_path(path).c_str());
}

int sys_rename(const char* from, const char* to) {
  // A rename is matched against faults by its source name only, and counts as one storage step: a
  // power cut here leaves the old name in place.
  if (fake_should_fail(FAKE_RENAME, from)) return -1;
  storage_call();
  return rename(map_path(from).c_str(), map_path(to).c_str());
}

int sys_chmod(const char* path, mode_t mode) {
  if (fake_should_fail(FAKE_CHMOD, path)) return -1;
  storage_call();
  return chmod(map_path(path).c_str(), mode);
}

// The tests run as root or not; ownership changes a non-root user cannot make
// are reported as done, so that callers see the device's behaviour.
int sys_chown(const char* path, uid_t uid, gid_t gid) {
  if (fake_should_fail(FAKE_CHOWN, path)) return -1;
  storage_call();
  int r = chown(map_path(path).c_str(), uid, gid);
  return (r != 0 && errno == EPERM && geteuid() != 0) ? 0 : r;
}

int sys_lchown(const char* path, uid_t uid, gid_t gid) {
  if (fake_should_fail(FAKE_CHOWN, path)) return -1;
  storage_call();
  int r = lchown(map_path(path).c_str(), uid, gid);
  return (r != 0 && errno == EPERM && geteuid() != 0) ? 0 : r;
}

int sys_symlink(const char* target, const char* linkpath) {
  if (fake_should_fail(FAKE_SYMLINK, linkpath)) return -1;
  storage_call();
  // Only the link's own place is mapped. The target is stored as given, so sys_readlink returns
  // the caller's text without the root.
  return symlink(target, map_path(linkpath).c_str());
}

ssize_t sys_readlink(const char* path, char* buf, size_t size) {
  if (fake_should_fail(FAKE_STAT, path)) return -1;
  return readlink(map_path(path).c_str(), buf, size);
}

int sys_utimes(const char* path, const struct timeval times[2]) {
  if (fake_should_fail(FAKE_UTIMES, path)) return -1;
  storage_call();
  return utimes(map_path(path).c_str(), times);
}

int sys_truncate(const char* path, off_t length) {
  if (fake_should_fail(FAKE_FTRUNCATE, path)) return -1;
  storage_call();
  return truncate(map_path(path).c_str(), length);
}

int sys_execv(const char* path, char* const argv[]) {
  if (fake_should_fail(FAKE_EXEC, path)) return -1;
  return execv(map_path(path).c_str(), argv);
}

// ---- platform.h: names in an open directory ------------------------------------------------------
// The path a call names is its directory's (as opened) and the name, for
// faults, the call hook and the descriptors it opens.

namespace {

// In "/data", "x" gives "/data/x"; in "/", it gives "/x"; "." gives the directory itself. For a
// descriptor with no recorded path the bare name comes back.
std::string at_path(int dirfd, const char* name) {
  std::string dir = fake_fd_path(dirfd);
  if (strcmp(name, ".") == 0) return dir;
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// With an absolute name the kernel ignores the directory descriptor and would reach the host's own
// tree, so such names are refused with EINVAL, as null is.
bool relative_name(const char* name) {
  if (name != nullptr && name[0] != '/') return true;
  errno = EINVAL;
  return false;
}

int chown_result(int r) { return (r != 0 && errno == EPERM && geteuid() != 0) ? 0 : r; }

}  // namespace

int sys_openat(int dirfd, const char* name, int flags, int mode) {
  // Comes before at_path, which cannot take a null name. The real call below needs no mapping,
  // because the name is resolved from the open directory.
  if (!relative_name(name)) return -1;
  std::string path = at_path(dirfd, name);
  if (fake_should_fail(FAKE_OPEN, path)) return -1;
  if ((flags & (O_CREAT | O_TRUNC)) != 0) storage_call();
  int fd = openat(dirfd, name, flags | O_CLOEXEC, mode);
  if (fd >= 0) {
    Lock lock(g_lock);
    g_fd_paths[fd] = path;
  }
  return fd;
}

int sys_mkdirat(int dirfd, const char* name, mode_t mode) {
  if (!relative_name(name) || fake_should_fail(FAKE_MKDIR, at_path(dirfd, name))) return -1;
  storage_call();
  return mkdirat(dirfd, name, mode);
}

int sys_unlinkat(int dirfd, const char* name, int flags) {
  // unlinkat serves both purposes, so the flag decides whether faults for directories or for files
  // apply.
  if (!relative_name(name) ||
      fake_should_fail((flags & AT_REMOVEDIR) != 0 ? FAKE_RMDIR : FAKE_UNLINK, at_path(dirfd, name)))
    return -1;
  storage_call();
  return unlinkat(dirfd, name, flags);
}

int sys_renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  if (!relative_name(from) || !relative_name(to) || fake_should_fail(FAKE_RENAME, at_path(from_dirfd, from)))
    return -1;
  storage_call();
  return renameat(from_dirfd, from, to_dirfd, to);
}

int sys_symlinkat(const char* target, int dirfd, const char* name) {
  if (!relative_name(name) || fake_should_fail(FAKE_SYMLINK, at_path(dirfd, name))) return -1;
  storage_call();
  return symlinkat(target, dirfd, name);
}

ssize_t sys_readlinkat(int dirfd, const char* name, char* buf, size_t size) {
  if (!relative_name(name) || fake_should_fail(FAKE_STAT, at_path(dirfd, name))) return -1;
  return readlinkat(dirfd, name, buf, size);
}

int sys_fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  if (!relative_name(name) || fake_should_fail(FAKE_STAT, at_path(dirfd, name))) return -1;
  return fstatat(dirfd, name, st, flags);
}

int sys_fchownat(int dirfd, const char* name, uid_t uid, gid_t gid, int flags) {
  if (!relative_name(name) || fake_should_fail(FAKE_CHOWN, at_path(dirfd, name))) return -1;
  storage_call();
  return chown_result(fchownat(dirfd, name, uid, gid, flags));
}

int sys_fchown(int fd, uid_t uid, gid_t gid) {
  if (fake_should_fail(FAKE_CHOWN, fake_fd_path(fd))) return -1;
  storage_call();
  return chown_result(fchown(fd, uid, gid));
}

int sys_fchmod(int fd, mode_t mode) {
  if (fake_should_fail(FAKE_CHMOD, fake_fd_path(fd))) return -1;
  storage_call();
  return fchmod(fd, mode);
}

DIR* sys_fdopendir(int fd) {
  if (fake_should_fail(FAKE_OPENDIR, fake_fd_path(fd))) return nullptr;
  return fdopendir(fd);  // closedir closes it unseen: a later open of the number names it anew
}

int sys_fadvise(int fd, off_t offset, off_t length, int advice) {
  std::string path = fake_fd_path(fd);
  if (fake_should_fail(FAKE_FADVISE, path)) return -1;
  int e = posix_fadvise(fd, offset, length, advice);
  // posix_fadvise returns the error number instead of setting errno; this turns it into the usual
  // -1 convention.
  if (e != 0) {
    errno = e;
    return -1;
  }
  if (advice == POSIX_FADV_DONTNEED) {
    Lock lock(g_lock);
    g_cache_drops++;
    // From here on sys_read answers from g_kept_bytes for this path, until a sys_write to it. The
    // range of the advice makes no difference.
    if (!g_kept_match.empty() && path.find(g_kept_match) != std::string::npos) g_kept_dropped.insert(path);
  }
  return 0;
}

// Imitates storage that holds something other than what was written: reads show the file until its
// cached pages are dropped, and `kept` after that. An empty path_contains turns this off, and
// either way earlier drops are forgotten.
void fake_storage_keeps(const std::string& path_contains, const std::string& kept) {
  Lock lock(g_lock);
  g_kept_match = path_contains;
  g_kept_bytes = path_contains.empty() ? std::string() : kept;
  g_kept_dropped.clear();
}

long fake_cache_drops() {
  Lock lock(g_lock);
  return g_cache_drops;
}

// ---- platform.h: descriptors --------------------------------------------------------------------

namespace {

// A read of `fd` answered from `bytes` instead of the file, at the
// descriptor's offset, which it moves on.
ssize_t read_held(int fd, const std::string& bytes, void* buf, size_t count) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  // At or past the end nothing is left and the read returns 0, as at the end of a file. With 10
  // bytes held, offset 8 and count 100, it gives 2 bytes and moves the offset to 10.
  size_t left = size_t(at) < bytes.size() ? bytes.size() - size_t(at) : 0;
  size_t n = count < left ? count : left;
  memcpy(buf, bytes.data() + at, n);
  lseek(fd, at + off_t(n), SEEK_SET);
  return ssize_t(n);
}

}  // namespace

ssize_t sys_read(int fd, void* buf, size_t count) {
  std::string path = fake_fd_path(fd);
  long limit = -1;
  if (fake_should_fail(FAKE_READ, path, 0, &limit)) return -1;
  // A limit of 0 makes the read return 0 bytes, which callers see as end of file.
  if (limit >= 0 && size_t(limit) < count) count = limit;
  if (fake_mtd_is_device(path)) return fake_mtd_read(fd, path, buf, count);
  {
    Lock lock(g_lock);
    if (!path.empty() && path == g_bad_path && g_bad_page >= 0) {
      off_t at = lseek(fd, 0, SEEK_CUR);
      off_t page = off_t(sysconf(_SC_PAGESIZE));
      // A read that starts inside the bad page fails. One that starts before it is cut off at the
      // page: with 4096-byte pages and the second one bad, 200 bytes asked at 4000 give 96, and
      // the next read gets EIO.
      if (at >= g_bad_page && at < g_bad_page + page) {
        errno = EIO;
        return -1;
      }
      if (at >= 0 && at < g_bad_page && off_t(count) > g_bad_page - at) count = size_t(g_bad_page - at);
    }
    // Kept bytes win over served ones when both are set for a path.
    if (!path.empty() && g_kept_dropped.count(path) != 0) return read_held(fd, g_kept_bytes, buf, count);
    if (!path.empty() && path == g_served_path) return read_held(fd, g_served_bytes, buf, count);
  }
  return read(fd, buf, count);
}

ssize_t sys_write(int fd, const void* buf, size_t count) {
  std::string path = fake_fd_path(fd);
  long limit = -1;
  if (fake_should_fail(FAKE_WRITE, path, 0, &limit)) return -1;
  if (limit >= 0 && size_t(limit) < count) count = limit;
  // Standard input, output and error never count, wherever they lead, so printing does not shift
  // the numbering of storage calls.
  if (fd > 2 && writes_storage(path)) storage_call();
  {
    Lock lock(g_lock);
    g_kept_dropped.erase(path);  // the written pages are in the cache again
  }
  if (fake_mtd_is_device(path)) return fake_mtd_write(fd, path, buf, count);
  if (g_write_cache != 0 && path.rfind("/dev/block/", 0) == 0) {
    // The old contents must be saved before the write below replaces them. A second descriptor
    // reads them, since fd may be open for writing only, and pread leaves the offset where the
    // write needs it.
    UnsyncedWrite w;
    w.host = map_path(path.c_str());
    w.at = lseek(fd, 0, SEEK_CUR);
    w.old.resize(count);
    int rd = open(w.host.c_str(), O_RDONLY);
    ssize_t n = rd >= 0 ? pread(rd, &w.old[0], count, w.at) : -1;
    if (rd >= 0) close(rd);
    // Keeps just the bytes that were there; for a write wholly past the end nothing is saved.
    w.old.resize(n > 0 ? size_t(n) : 0);
    Lock lock(g_lock);
    g_unsynced[path].push_back(w);
  }
  return write(fd, buf, count);
}

off_t sys_lseek(int fd, off_t offset, int whence) {
  std::string path = fake_fd_path(fd);
  if (fake_should_fail(FAKE_LSEEK, path)) return -1;
  if (fake_mtd_is_device(path)) return fake_mtd_lseek(fd, path, offset, whence);
  return lseek(fd, offset, whence);
}

int sys_fsync(int fd) {
  std::string path = fake_fd_path(fd);
  if (fake_should_fail(FAKE_FSYNC, path)) return -1;
  {
    // Reached only if no failure was injected, so after a failed fsync the writes can still be
    // lost. The list goes by path, so one descriptor's fsync also covers writes made through
    // another on the same path.
    Lock lock(g_lock);
    g_unsynced.erase(path);
  }
  return fsync(fd);
}

int sys_ftruncate(int fd, off_t length) {
  if (fake_should_fail(FAKE_FTRUNCATE, fake_fd_path(fd))) return -1;
  storage_call();
  return ftruncate(fd, length);
}

int sys_close(int fd) {
  std::string path = fake_fd_path(fd);
  {
    // The name goes before the descriptor is closed. Afterwards another thread could be given the
    // same number, and erasing then would remove the name of its new file.
    Lock lock(g_lock);
    g_fd_paths.erase(fd);
  }
  int r = close(fd);
  // The descriptor is really closed first, so an injected failure does not leak it.
  if (r == 0 && fake_should_fail(FAKE_CLOSE, path)) return -1;
  return r;
}

namespace {

// Maps a page that faults like a page the medium cannot read (a mapping of
// an empty file) over the bad page, where `m` covers it.
void spoil_mapping(const FakeMapping& m) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Nothing to do unless the bad page lies in the mapped range. A mapping of 8192 bytes from file
  // offset 8192 covers a bad page at 12288, which is then at addr + 4096.
  if (g_bad_page < 0 || m.path != g_bad_path || g_bad_page < m.offset ||
      size_t(g_bad_page - m.offset) >= m.length)
    return;
  int empty = int(syscall(SYS_memfd_create, "unreadable", 1u /* MFD_CLOEXEC */));
  if (empty < 0) abort();
  void* at = m.addr + (g_bad_page - m.offset);
  // MAP_FIXED replaces that one page in place. Touching a page past the end of its file raises
  // SIGBUS, and the file here is empty. The mapping keeps the file alive after the descriptor is
  // closed.
  if (mmap(at, page, PROT_READ, MAP_SHARED | MAP_FIXED, empty, 0) == MAP_FAILED) abort();
  close(empty);
}

}  // namespace

void fake_read_error(const std::string& path, off_t offset) {
  Lock lock(g_lock);
  off_t page = off_t(sysconf(_SC_PAGESIZE));
  g_bad_path = path;
  // Rounded down to a page start: with 4096-byte pages, offset 5000 gives 4096. An empty path ends
  // the error for later reads and mappings; pages already spoiled stay so until unmapped.
  g_bad_page = path.empty() ? -1 : offset / page * page;
  for (const FakeMapping& m : g_mappings) spoil_mapping(m);
}

void* sys_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  std::string path = fd >= 0 ? fake_fd_path(fd) : std::string();
  if (fake_should_fail(FAKE_MMAP, path)) return MAP_FAILED;
  void* mapped = mmap(addr, length, prot, flags, fd, offset);
  // Mappings without a named file are not recorded, as no bad page can concern them.
  if (mapped != MAP_FAILED && !path.empty()) {
    Lock lock(g_lock);
    g_mappings.push_back({static_cast<char*>(mapped), length, offset, path});
    spoil_mapping(g_mappings.back());
  }
  return mapped;
}

int sys_munmap(void* addr, size_t length) {
  {
    // The entry goes before the memory does. Once unmapped, the address may belong to something
    // else, and fake_read_error would map a spoiled page over it.
    Lock lock(g_lock);
    for (size_t i = 0; i < g_mappings.size(); i++) {
      if (g_mappings[i].addr == addr) {
        g_mappings.erase(g_mappings.begin() + long(i));
        break;
      }
    }
  }
  return munmap(addr, length);
}

int sys_mprotect(void* addr, size_t length, int prot) {
  if (fake_should_fail(FAKE_MPROTECT, std::string())) return -1;
  return mprotect(addr, length, prot);
}

// ---- platform.h: kernel calls ---------------------------------------------------------------------

int sys_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
              const void* data) {
  {
    Lock lock(g_lock);
    // Recorded before any check, so failed attempts show too. The three lists grow together: the
    // same index in each belongs to the same call.
    g_mount_calls.push_back(std::string(source ? source : "") + " " + (target ? target : "") + " " +
                            (fstype ? fstype : ""));
    g_mount_flags.push_back(flags);
    g_mount_options.push_back(data != nullptr ? static_cast<const char*>(data) : "");
  }
  if (fake_should_fail(FAKE_MOUNT, target ? target : "")) return -1;
  storage_call();
  struct stat st;
  if (source == nullptr || stat(map_path(source).c_str(), &st) != 0) {
    errno = ENOENT;
    return -1;
  }
  if (target == nullptr || stat(map_path(target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  // A mount is only a line in /proc/mounts; the target directory shows the same files as before.
  fake_add_mount(source, target, fstype ? fstype : "none");
  return 0;
}

int sys_umount(const char* target) {
  {
    Lock lock(g_lock);
    g_umount_calls.push_back(target ? target : "");
  }
  if (fake_should_fail(FAKE_UMOUNT, target ? target : "")) return -1;
  storage_call();
  Lock lock(g_lock);
  std::string mounts = fake_read_file("/proc/mounts");
  // Unmount the most recent mount on this directory, as the kernel does.
  size_t found = std::string::npos, pos = 0;
  // Goes through to the end, so the last match wins. In "/dev/a /system ext4 ..." the spaces are
  // at 6 and 14, and the 7 characters from 7 on are the target.
  while (pos < mounts.size()) {
    size_t end = mounts.find('\n', pos);
    if (end == std::string::npos) end = mounts.size();
    std::string line = mounts.substr(pos, end - pos);
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b != std::string::npos && line.substr(a + 1, b - a - 1) == target) found = pos;
    pos = end + 1;
  }
  if (found == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  size_t end = mounts.find('\n', found);
  // Takes the newline along, so no empty line is left in the table.
  mounts.erase(found, end == std::string::npos ? std::string::npos : end - found + 1);
  fake_write_file("/proc/mounts", mounts);
  return 0;
}

int sys_reboot(int cmd) {
  bool exits;
  {
    Lock lock(g_lock);
    // Recorded before the fault check, so fake_reboots also lists attempts that were made to fail.
    g_reboots.push_back(cmd);
    exits = g_reboot_exits;
  }
  if (fake_should_fail(FAKE_REBOOT, "")) return -1;
  // For tests that run the code in a child: the exit status says whether it was a power-off or a
  // restart. Otherwise the call returns 0 and the caller goes on.
  if (exits) {
    fflush(nullptr);
    _exit(cmd == LINUX_REBOOT_CMD_POWER_OFF ? FAKE_EXIT_POWER_OFF : FAKE_EXIT_RESTART);
  }
  return 0;
}

int sys_ioctl(int fd, unsigned long request, void* arg) {
  std::string path = fake_fd_path(fd);
  // Passes the request along, so that a fault can pick out one kind of ioctl.
  if (fake_should_fail(FAKE_IOCTL, path, request)) return -1;
  if (path == "/dev/graphics/fb0") return fake_fb_ioctl(fd, request, arg);
  if (path == "/dev/tty0") return fake_tty_ioctl(fd, request, arg);
  if (fake_mtd_is_device(path)) {
    // Only requests that change the flash are storage steps, so queries do not shift the
    // numbering.
    if (fake_mtd_changes(request)) storage_call();
    return fake_mtd_ioctl(fd, path, request, arg);
  }
  return ioctl(fd, request, arg);
}

void sys_sync() {
  Lock lock(g_lock);
  g_syncs++;
  g_unsynced.clear();
}

int sys_system(const char* command) {
  std::function<int(const std::string&)> handler;
  {
    Lock lock(g_lock);
    g_system_commands.push_back(command ? command : "");
    // Copied so that it runs without the lock, and a slow handler does not hold up other threads.
    // The command itself is never executed; it counts as one storage step whatever it says.
    handler = g_system_handler;
  }
  if (fake_should_fail(FAKE_SYSTEM, command ? command : "")) return -1;
  storage_call();
  return handler(command ? command : "");
}

int sys_cacheflush(void* begin, void* end) {
  if (fake_should_fail(FAKE_CACHEFLUSH, std::string())) return -1;
#if defined(__arm__)
  __builtin___clear_cache(static_cast<char*>(begin), static_cast<char*>(end));
#else
  (void)begin;
  (void)end;
#endif
  return 0;
}

// ---- platform.h: child processes and open files -----------------------------------------------

int sys_pipe(int fds[2]) {
  if (fake_should_fail(FAKE_PIPE, std::string())) return -1;
  return pipe2(fds, O_CLOEXEC);
}

pid_t sys_fork() {
  if (fake_should_fail(FAKE_FORK, std::string())) return -1;
  // The child gets its own copy of the fake's state, so what it records is not seen in the parent.
  return fork();
}

// An injected failure stands for a kernel that has already reaped the child
// (SIGCHLD ignored): the child is reaped for real, then the call fails.
pid_t sys_waitpid(pid_t pid, int* status, int options) {
  if (fake_should_fail(FAKE_WAIT, std::string())) {
    // The real waitpid can change errno, so the injected value is saved and put back after it.
    int err = errno, ignored;
    while (waitpid(pid, &ignored, options) < 0 && errno == EINTR) {
    }
    errno = err;
    return -1;
  }
  return waitpid(pid, status, options);
}

long fake_poll_calls() { return g_poll_calls; }

int sys_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  g_poll_calls++;
  if (g_poll_times != 0) {
    // With skip 1 and times 2, the first poll is real, the next two fail and the rest are real
    // again.
    if (g_poll_skip > 0) {
      g_poll_skip--;
    } else {
      if (g_poll_times > 0) g_poll_times--;
      errno = g_poll_error;
      return -1;
    }
  }
  return poll(fds, count, timeout_ms);
}

int sys_fstat(int fd, struct stat* st) {
  if (fake_should_fail(FAKE_STAT, fake_fd_path(fd))) return -1;
  return fstat(fd, st);
}

int sys_free_bytes(const char* path, uint64_t* bytes) {
  if (fake_should_fail(FAKE_STAT, path)) return -1;
  {
    Lock lock(g_lock);
    // A set amount answers for any path; a negative one means the host's file system is asked.
    if (g_free_bytes >= 0) {
      *bytes = uint64_t(g_free_bytes);
      return 0;
    }
  }
  // f_bavail counts blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096 give
  // 4096000 bytes. The count is widened before multiplying, so the product cannot overflow 32
  // bits.
  struct statvfs st;
  if (statvfs(map_path(path).c_str(), &st) != 0) return -1;
  *bytes = uint64_t(st.f_bavail) * st.f_frsize;
  return 0;
}

void fake_set_free_bytes(long long bytes) {
  Lock lock(g_lock);
  g_free_bytes = bytes;
}


void fake_set_write_cache(int mode) {
  Lock lock(g_lock);
  g_write_cache = mode;
  // Writes collected under the old mode count as having reached storage.
  g_unsynced.clear();
}

// The exec failure is decided here, in the parent, so that the child needs
// neither the lock nor the heap.
int sys_exec_prepare(const char* path, int keep_fd, SysExecPlan* plan, int also_keep_fd) {
  std::string mapped = map_path(path);
  if (mapped.size() + 1 > sizeof(plan->path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(plan->path, mapped.c_str(), mapped.size() + 1);
  plan->keep_fd[0] = keep_fd;
  plan->keep_fd[1] = also_keep_fd;
  // An injected exec failure still lets the preparation succeed. It is carried in the plan and
  // appears when the child calls sys_exec_prepared, where a real exec would fail.
  plan->error = fake_should_fail(FAKE_EXEC, path) ? errno : 0;
  return 0;
}

int sys_exec_prepared(const SysExecPlan* plan, char* const argv[]) {
  if (plan->error != 0) {
    errno = plan->error;
    return -1;
  }
  // The wrappers open descriptors close-on-exec; clearing the flag lets just these two through to
  // the new program. A negative entry means none.
  for (int fd : plan->keep_fd)
    if (fd >= 0 && fcntl(fd, F_SETFD, 0) != 0) return -1;
  return execv(plan->path, argv);
}

void sys_child_fail(const char* text, size_t length, int status) {
  write_to_stderr_and_exit(text, length, status);
}

void fake_serve_reads(const std::string& path, const std::string& bytes) {
  Lock lock(g_lock);
  // Affects sys_read on descriptors opened under exactly this path; the file itself must still
  // exist to be opened. An empty path ends it.
  g_served_path = path;
  g_served_bytes = path.empty() ? std::string() : bytes;
}

void fake_set_call_hook(std::function<void(FakeCall call, const std::string& path)> hook) {
  Lock lock(g_lock);
  g_call_hook = std::move(hook);
}

// ---- platform.h: services ---------------------------------------------------------------------------

int property_get(const char* key, char* value, const char* default_value) {
  Lock lock(g_lock);
  auto it = g_properties.find(key);
  const char* found = it != g_properties.end() ? it->second.c_str() : default_value ? default_value : "";
  // The caller's buffer must hold PROPERTY_VALUE_MAX bytes. snprintf returns the full length even
  // when it cuts the text, so the result is capped to what was stored.
  int n = snprintf(value, PROPERTY_VALUE_MAX, "%s", found);
  return n < PROPERTY_VALUE_MAX ? n : PROPERTY_VALUE_MAX - 1;
}

void property_list(void (*fn)(const char*, const char*, void*), void* cookie) {
  std::map<std::string, std::string> copy;
  {
    Lock lock(g_lock);
    // The callbacks run on a copy and without the lock, so they may set properties themselves. The
    // order is by key.
    copy = g_properties;
  }
  for (auto& kv : copy) fn(kv.first.c_str(), kv.second.c_str(), cookie);
}

void platform_log_write(char letter, const char* tag, const char* text) {
  std::string line = std::string(1, letter) + "/" + tag + ": " + text;
  fprintf(stderr, "%s\n", line.c_str());
  Lock lock(g_lock);
  g_log.push_back(line);
}

time_t sys_time() {
  {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    if (g_clock_enabled) return g_clock_wall_base + time_t((g_clock_us - g_clock_start_us) / 1000000);
  }
  return time(nullptr);
}

int64_t sys_now_us() {
  {
    std::lock_guard<std::mutex> lock(g_clock_lock);
    if (g_clock_enabled) return g_clock_us;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sys_usleep(int64_t microseconds) {
  std::unique_lock<std::mutex> lock(g_clock_lock);
  if (!g_clock_enabled) {
    // The real sleep must not hold the clock's lock, or it would block every other thread that
    // asks for the time.
    lock.unlock();
    usleep(useconds_t(microseconds));
    return;
  }
  int64_t deadline = g_clock_us + microseconds;
  g_clock_sleepers++;
  // Remembers its own entry, because erasing by value would also remove other threads' equal
  // deadlines.
  auto entry = g_clock_deadlines.insert(deadline);
  // Wakes tests waiting for sleepers to arrive; the notification at the end tells
  // fake_clock_settle that this one has left.
  g_clock_cv.notify_all();
  // Also ends when the clock is disabled, which is how a reset frees sleeping threads.
  g_clock_cv.wait(lock, [deadline] { return !g_clock_enabled || g_clock_us >= deadline; });
  g_clock_sleepers--;
  g_clock_deadlines.erase(entry);
  g_clock_cv.notify_all();
}

int64_t sys_thread_cpu_ns() {
  // Real CPU time of the calling thread, even while the virtual clock is on.
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- platform.h: threads ------------------------------------------------------------------------

int sys_thread_start(void* (*start)(void*), void* arg) {
  // An injected failure returns before a thread exists, so `start` never runs and `arg` is not
  // touched.
  if (fake_should_fail(FAKE_THREAD, std::string())) return -1;
  return start_detached_thread(start, arg);
}
