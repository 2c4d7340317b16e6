/* The recovery ramdisk's /init: process 1, which brings the kernel's devices
 * up under the names the recovery uses, starts it and looks after every
 * process of the ramdisk.
 *
 *  1. mounts proc on /proc, sysfs on /sys, devtmpfs on /dev, tmpfs on /tmp;
 *  2. listens to the kernel's device events (uevents, netlink) and names
 *     every device as it comes and goes: /dev/block/NAME for every block
 *     device (and the board's names for it from /etc/init.names),
 *     /dev/graphics/fbN for every framebuffer, /dev/mtd/mtdN for every
 *     writable MTD partition (input devices keep devtmpfs' /dev/input/eventN);
 *     this goes on while the recovery runs, so a card inserted later is named
 *     (from then on each link made or removed is said on the console);
 *  3. loads the kernel modules named in /lib/modules/modules.load (one file
 *     name below /lib/modules per line, in that order), each with the
 *     "module.parameter=value" words of the kernel command line for it ("-"
 *     and "_" alike in the module's name);
 *  4. waits, on device events and at most 10 s, until every path listed in
 *     /etc/init.wait exists;
 *  5. runs "/bin/sh /etc/init.board" and waits for it, when the ramdisk has
 *     that file (a board's own steps; it may write /etc/init.names);
 *  6. runs /sbin/recovery with standard input on /dev/null and its output on
 *     the console, PATH=/sbin:/system/bin:/bin;
 *  7. reaps every process that ends (orphans of the update program become
 *     its children); when the recovery itself ends, syncs and powers off.
 *
 * Its lines go to the console as "init: SECONDS TEXT", SECONDS being the
 * kernel's uptime ("init: 1.734 starting /sbin/recovery").
 *
 * It is built without a C library (a few kernel calls through "svc 0",
 * ARM EABI), so that it stays a few kilobytes. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <asm-generic/errno.h>
#include <asm/fcntl.h>
#include <asm/poll.h>
#include <asm/unistd.h>
#include <linux/netlink.h>
#include <linux/reboot.h>
#include <linux/signalfd.h>
#include <linux/time.h>
#include <linux/wait.h>

#include "platform/recovery_init_rules.h"

/* ------------------------------------------------------------ kernel calls */

#define AT_FDCWD_ (-100)
#define AF_NETLINK_ 16
#define SOCK_DGRAM_ 2
#define SOL_SOCKET_ 1
#define SO_RCVBUFFORCE_ 33
#define SIGCHLD_ 17
#define SIG_BLOCK_ 0
#define SIG_SETMASK_ 2
#define MS_NONE 0

static long sys(long n, long a, long b, long c, long d, long e, long f) {
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  register long r5 __asm__("r5") = f;
  register long r7 __asm__("r7") = n;
  __asm__ volatile("svc 0"
                   : "+r"(r0)
                   : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
                   : "memory");
  return r0;
}
#define SYS0(n) sys(n, 0, 0, 0, 0, 0, 0)
#define SYS1(n, a) sys(n, (long)(a), 0, 0, 0, 0, 0)
#define SYS2(n, a, b) sys(n, (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS3(n, a, b, c) sys(n, (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS4(n, a, b, c, d) sys(n, (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS5(n, a, b, c, d, e) sys(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define SYS6(n, a, b, c, d, e, f) \
  sys(n, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

static long k_write(int fd, const void* p, size_t n) { return SYS3(__NR_write, fd, p, n); }
static long k_read(int fd, void* p, size_t n) { return SYS3(__NR_read, fd, p, n); }
static int k_open(const char* path, int flags) {
  return (int)SYS4(__NR_openat, AT_FDCWD_, path, flags | O_CLOEXEC, 0);
}
static void k_close(int fd) { SYS1(__NR_close, fd); }
static int k_exists(const char* path) { return SYS4(__NR_faccessat, AT_FDCWD_, path, 0, 0) == 0; }

/* The C functions the compiler may call for copies and clears. */
void* memcpy(void* to, const void* from, size_t n) {
  char* t = to;
  const char* f = from;
  while (n--) *t++ = *f++;
  return to;
}
void* memset(void* to, int c, size_t n) {
  char* t = to;
  while (n--) *t++ = (char)c;
  return to;
}

/* ---------------------------------------------------------------- texts */

static size_t length_of(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

static int same(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static int starts_with(const char* s, const char* prefix) {
  while (*prefix && *s == *prefix) s++, prefix++;
  return !*prefix;
}

struct text {
  char* p;
  size_t size, at;
};

static void put(struct text* t, const char* s, size_t n) {
  while (n-- && t->at + 1 < t->size) t->p[t->at++] = *s++;
  t->p[t->at] = '\0';
}
static void put_s(struct text* t, const char* s) { put(t, s, length_of(s)); }
static void put_u(struct text* t, unsigned long v, int digits) {
  char b[12];
  int n = 0;
  do b[n++] = (char)('0' + v % 10), v /= 10;
  while (v || n < digits);
  while (n) put(t, &b[--n], 1);
}

/* "%s" and "%d" only. */
static void format(struct text* t, const char* f, va_list a) {
  for (; *f; f++) {
    if (*f != '%' || !f[1]) {
      put(t, f, 1);
    } else if (*++f == 's') {
      const char* s = va_arg(a, const char*);
      put_s(t, s ? s : "(null)");
    } else if (*f == 'd') {
      int v = va_arg(a, int);
      if (v < 0) put(t, "-", 1);
      put_u(t, v < 0 ? 0ul - (unsigned long)v : (unsigned long)v, 1);
    } else {
      put(t, f, 1);
    }
  }
}

static const char* error_text(long e) {
  switch (-e) {
    case ENOENT: return "No such file or directory";
    case EEXIST: return "File exists";
    case EACCES: return "Permission denied";
    case EPERM: return "Operation not permitted";
    case EINVAL: return "Invalid argument";
    case ENOEXEC: return "Exec format error";
    case ENOMEM: return "Out of memory";
    case EBUSY: return "Device or resource busy";
    case ENODEV: return "No such device";
    default: return "error";
  }
}

/* One line "init: UPTIME TEXT" on the console. */
static void say(const char* f, ...) {
  char line[512];
  struct text t = {line, sizeof(line), 0};
  struct timespec now = {0, 0};
  SYS2(__NR_clock_gettime, CLOCK_BOOTTIME, &now);
  put_s(&t, "init: ");
  put_u(&t, (unsigned long)now.tv_sec, 1);
  put_s(&t, ".");
  put_u(&t, (unsigned long)now.tv_nsec / 1000000, 3);
  put_s(&t, " ");
  va_list a;
  va_start(a, f);
  format(&t, f, a);
  va_end(a);
  if (t.at + 1 >= t.size) t.at = t.size - 2;
  line[t.at++] = '\n';
  k_write(2, line, t.at);
}

/* Reads a whole small file into `buffer` (NUL-terminated); its length, or
 * -1 when it cannot be read. A longer file is cut at the buffer's end. */
static long read_file(const char* path, char* buffer, size_t size) {
  int fd = k_open(path, O_RDONLY);
  if (fd < 0) {
    buffer[0] = '\0';
    return -1;
  }
  size_t at = 0;
  long n;
  while (at + 1 < size && (n = k_read(fd, buffer + at, size - 1 - at)) > 0) at += (size_t)n;
  k_close(fd);
  buffer[at] = '\0';
  return (long)at;
}

/* ---------------------------------------------------------------- devices */

static char g_names[4096];  /* /etc/init.names */
static long g_names_length;
/* Once the recovery runs, every link made or removed is said. */
static int g_say_links;

static void read_names(void) {
  g_names_length = read_file("/etc/init.names", g_names, sizeof(g_names));
  if (g_names_length < 0) g_names_length = 0;
}

/* Points /dev/LINK at ../TARGET; an existing link to a device that is gone
 * is replaced, one to a present device is kept. */
static void make_link(const char* link, const char* devname) {
  char path[256], target[256], old[256];
  struct text p = {path, sizeof(path), 0}, t = {target, sizeof(target), 0};
  put_s(&p, "/dev/");
  put_s(&p, link);
  put_s(&t, "../");
  put_s(&t, devname);
  long n = SYS4(__NR_readlinkat, AT_FDCWD_, path, old, sizeof(old) - 1);
  if (n >= 0) {
    old[n] = '\0';
    if (same(old, target)) return;
    if (k_exists(path)) {
      say("%s already names another device (%s), not %s", path, old, devname);
      return;
    }
    SYS3(__NR_unlinkat, AT_FDCWD_, path, 0);
  }
  /* The folder: /dev/block, /dev/graphics, /dev/mtd. */
  for (char* slash = path + 5; *slash; slash++) {
    if (*slash != '/') continue;
    *slash = '\0';
    SYS3(__NR_mkdirat, AT_FDCWD_, path, 0755);
    *slash = '/';
  }
  long r = SYS3(__NR_symlinkat, target, AT_FDCWD_, path);
  if (r != 0 && r != -EEXIST) say("link %s: %s", path, error_text(r));
  else if (r == 0 && g_say_links) say("named %s", path);
}

/* Removes /dev/LINK if it points at ../DEVNAME. */
static void remove_link(const char* link, const char* devname) {
  char path[256], old[256];
  struct text p = {path, sizeof(path), 0};
  put_s(&p, "/dev/");
  put_s(&p, link);
  long n = SYS4(__NR_readlinkat, AT_FDCWD_, path, old, sizeof(old) - 1);
  if (n < 3) return;
  old[n] = '\0';
  if (!starts_with(old, "../") || !same(old + 3, devname)) return;
  if (SYS3(__NR_unlinkat, AT_FDCWD_, path, 0) == 0 && g_say_links) say("removed %s", path);
}

static void device_event(const char* action, const char* subsystem, const char* devname) {
  int add = same(action, "add") || same(action, "change") || same(action, "move");
  int gone = same(action, "remove");
  if (!devname || (!add && !gone)) return;
  char link[128];
  if (same(subsystem, "block")) {
    char node[256];
    struct text t = {node, sizeof(node), 0};
    put_s(&t, "/dev/");
    put_s(&t, devname);
    if (add && !k_exists(node)) return;
    char block_link[128];
    for (int i = 0; init_block_link(devname, g_names, (size_t)g_names_length, i, link, sizeof(link));
         i++) {
      struct text b = {block_link, sizeof(block_link), 0};
      put_s(&b, "block/");
      put_s(&b, link);
      if (add) make_link(block_link, devname);
      else remove_link(block_link, devname);
    }
  } else if (init_class_link(subsystem, devname, link, sizeof(link))) {
    if (add) make_link(link, devname);
    else remove_link(link, devname);
  }
}

struct dirent64_ {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

/* Names the devices that are already there: every entry of the sysfs
 * classes, as if its "add" event had come. */
static void name_present_devices(void) {
  static const char* const classes[] = {"block", "graphics", "mtd"};
  for (size_t c = 0; c < sizeof(classes) / sizeof(classes[0]); c++) {
    char dir[64];
    struct text t = {dir, sizeof(dir), 0};
    put_s(&t, "/sys/class/");
    put_s(&t, classes[c]);
    int fd = k_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    char buffer[4096] __attribute__((aligned(8)));
    long n;
    while ((n = SYS3(__NR_getdents64, fd, buffer, sizeof(buffer))) > 0) {
      for (long at = 0; at < n;) {
        struct dirent64_* e = (struct dirent64_*)(buffer + at);
        if (e->name[0] != '.') device_event("add", classes[c], e->name);
        at += e->reclen;
      }
    }
    k_close(fd);
  }
}

static int g_uevents = -1;

static void open_uevents(void) {
  int fd = (int)SYS3(__NR_socket, AF_NETLINK_, SOCK_DGRAM_ | O_CLOEXEC | O_NONBLOCK,
                     NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    say("no device events (%s): devices are looked for every 0.1 s", error_text(fd));
    return;
  }
  /* Room for the events of a whole boot's module loading. */
  int size = 1 << 20;
  SYS5(__NR_setsockopt, fd, SOL_SOCKET_, SO_RCVBUFFORCE_, &size, sizeof(size));
  struct sockaddr_nl address;
  memset(&address, 0, sizeof(address));
  address.nl_family = AF_NETLINK_;
  address.nl_groups = 1; /* the kernel's own events */
  long r = SYS3(__NR_bind, fd, &address, sizeof(address));
  if (r != 0) {
    say("no device events (%s): devices are looked for every 0.1 s", error_text(r));
    k_close(fd);
    return;
  }
  g_uevents = fd;
}

/* Handles every event that is waiting. */
static void read_uevents(void) {
  static char message[8192];
  for (;;) {
    struct sockaddr_nl from;
    int from_length = sizeof(from);
    long n = SYS6(__NR_recvfrom, g_uevents, message, sizeof(message), 0, &from, &from_length);
    if (n == -ENOBUFS) {
      /* Events were lost: look at what is there now. */
      name_present_devices();
      continue;
    }
    if (n == -EINTR) continue;
    if (n < 0) return;
    /* Only the kernel's own messages (sender 0) name devices. */
    if (from.nl_pid != 0) continue;
    struct init_uevent e;
    if (init_uevent_parse(message, (size_t)n, &e) == 0) device_event(e.action, e.subsystem, e.devname);
  }
}

/* ----------------------------------------------------------- processes */

static int g_children = -1;  /* signalfd for SIGCHLD */
static char** g_env;
static int g_board = 0, g_recovery = 0;
/* -1 until the child has ended (or when it could not start). */
static int g_board_status = -1, g_recovery_status = -1;

static void block_children_signal(void) {
  unsigned long set[2] = {1ul << (SIGCHLD_ - 1), 0};
  SYS4(__NR_rt_sigprocmask, SIG_BLOCK_, set, 0, sizeof(set));
  g_children = (int)SYS4(__NR_signalfd4, -1, set, sizeof(set), SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_children < 0) say("no child signal (%s): children are looked for every 0.1 s", error_text(g_children));
}

static int exit_status(int status) {
  return (status & 0x7f) == 0 ? (status >> 8) & 0xff : 128 + (status & 0x7f);
}

/* Reaps every child that has ended. */
static void reap_children(void) {
  if (g_children >= 0) {
    struct signalfd_siginfo info;
    while (k_read(g_children, &info, sizeof(info)) > 0) {
    }
  }
  for (;;) {
    int status = 0;
    long pid = SYS4(__NR_wait4, -1, &status, WNOHANG, 0);
    if (pid == -EINTR) continue;
    if (pid <= 0) return;
    if (pid == g_board) {
      g_board = 0;
      g_board_status = exit_status(status);
    } else if (pid == g_recovery) {
      g_recovery = 0;
      g_recovery_status = exit_status(status);
    }
  }
}

/* Starts the program; its process id, or 0. */
static int start(const char* const argv[], int null_input) {
  long pid = SYS0(__NR_fork);
  if (pid < 0) {
    say("cannot start %s: %s", argv[0], error_text(pid));
    return 0;
  }
  if (pid == 0) {
    unsigned long none[2] = {0, 0};
    SYS4(__NR_rt_sigprocmask, SIG_SETMASK_, none, 0, sizeof(none));
    if (null_input) {
      int fd = k_open("/dev/null", O_RDONLY);
      if (fd >= 0) SYS3(__NR_dup3, fd, 0, 0);
    }
    long r = SYS3(__NR_execve, argv[0], argv, g_env);
    say("cannot run %s: %s", argv[0], error_text(r));
    SYS1(__NR_exit_group, 127);
  }
  return (int)pid;
}

/* Waits for device events and ended children, at most `timeout_ms` (-1: no
 * limit), and handles what came. */
static void serve(int timeout_ms) {
  struct pollfd fds[2];
  int n = 0;
  if (g_uevents >= 0) fds[n].fd = g_uevents, fds[n].events = POLLIN, fds[n++].revents = 0;
  if (g_children >= 0) fds[n].fd = g_children, fds[n].events = POLLIN, fds[n++].revents = 0;
  /* Without one of the two sources, look every 0.1 s. */
  if (n < 2 && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
  SYS3(__NR_poll, fds, n, timeout_ms);
  if (g_uevents >= 0) read_uevents();
  else name_present_devices();
  reap_children();
}

/* --------------------------------------------------------------- start-up */

static long now_ms(void) {
  struct timespec t = {0, 0};
  SYS2(__NR_clock_gettime, CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void mount_one(const char* type, const char* target) {
  SYS3(__NR_mkdirat, AT_FDCWD_, target, 0755);
  long r = SYS5(__NR_mount, type, target, type, MS_NONE, 0);
  if (r != 0) say("mount %s on %s: %s", type, target, error_text(r));
}

static void load_modules(void) {
  static char list[16384], cmdline[4096], params[4096];
  if (read_file("/lib/modules/modules.load", list, sizeof(list)) < 0) return;
  long cmdline_length = read_file("/proc/cmdline", cmdline, sizeof(cmdline));
  if (cmdline_length < 0) cmdline_length = 0;
  for (char* p = list; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    char* file = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
    if (p == file) break;
    if (*p) *p++ = '\0';
    if (init_module_params(cmdline, (size_t)cmdline_length, file, params, sizeof(params)) < 0) {
      say("module %s: its parameters are too long; loaded without them", file);
      params[0] = '\0';
    }
    char path[512];
    struct text t = {path, sizeof(path), 0};
    put_s(&t, "/lib/modules/");
    put_s(&t, file);
    int fd = k_open(path, O_RDONLY);
    long r = fd < 0 ? fd : SYS3(__NR_finit_module, fd, params, 0);
    if (r != 0 && r != -EEXIST) say("module %s not loaded: %s", file, error_text(r));
    if (fd >= 0) k_close(fd);
    /* Devices the module brings are named as they come. */
    if (g_uevents >= 0) read_uevents();
  }
}

/* The paths of /etc/init.wait that do not exist yet, as " A B"; empty when
 * all do. */
static void missing_devices(const char* list, struct text* out) {
  out->at = 0;
  out->p[0] = '\0';
  for (const char* p = list; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') p++;
    if (p == start) break;
    char path[256];
    struct text t = {path, sizeof(path), 0};
    put(&t, start, (size_t)(p - start));
    if (!k_exists(path)) {
      put_s(out, " ");
      put_s(out, path);
    }
  }
}

static void wait_for_devices(void) {
  static char list[4096], missing[4096];
  read_file("/etc/init.wait", list, sizeof(list));
  struct text m = {missing, sizeof(missing), 0};
  long deadline = now_ms() + 10000;
  for (;;) {
    missing_devices(list, &m);
    if (m.at == 0) {
      say("devices ready");
      return;
    }
    long left = deadline - now_ms();
    if (left <= 0) {
      say("still missing after 10 s:%s", missing);
      return;
    }
    serve((int)left);
  }
}

static char* g_env_table[64];

static void set_environment(char** kernel_env) {
  static char path[] = "PATH=/sbin:/system/bin:/bin";
  int n = 0;
  for (char** e = kernel_env; *e && n < 62; e++)
    if (!starts_with(*e, "PATH=")) g_env_table[n++] = *e;
  g_env_table[n++] = path;
  g_env_table[n] = 0;
  g_env = g_env_table;
}

static void init_main(char** env) {
  SYS1(__NR_umask, 022);
  set_environment(env);
  mount_one("proc", "/proc");
  mount_one("sysfs", "/sys");
  mount_one("devtmpfs", "/dev");
  mount_one("tmpfs", "/tmp");
  say("start");
  block_children_signal();
  open_uevents();
  read_names();
  name_present_devices();
  load_modules();
  say("modules loaded");
  wait_for_devices();
  if (k_exists("/etc/init.board")) {
    static const char* const board[] = {"/bin/sh", "/etc/init.board", 0};
    g_board = start(board, 0);
    while (g_board) serve(-1);
    if (g_board_status != 0) say("/etc/init.board ended with status %d", g_board_status);
    /* The board script may have named devices of its own. */
    read_names();
    name_present_devices();
    say("board script done");
  }
  say("starting /sbin/recovery");
  static const char* const recovery[] = {"/sbin/recovery", 0};
  g_say_links = 1;
  g_recovery = start(recovery, 1);
  while (g_recovery) serve(-1);
  say("/sbin/recovery exited with status %d; powering off", g_recovery_status);
  SYS0(__NR_sync);
  SYS4(__NR_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_POWER_OFF, 0);
  /* Process 1 must not end: reap until the power goes. */
  for (;;) serve(-1);
}

/* The kernel starts process 1 here with the stack holding argc, argv[],
 * NULL, envp[], NULL. */
void init_entry(long* stack);
void init_entry(long* stack) {
  long argc = stack[0];
  char** env = (char**)(stack + 1 + argc + 1);
  init_main(env);
}

__asm__(
    ".text\n"
    ".global _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "  mov fp, #0\n"
    "  mov lr, #0\n"
    "  mov r0, sp\n"
    "  bic sp, sp, #7\n"
    "  bl init_entry\n"
    "1: b 1b\n");
