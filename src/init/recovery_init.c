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
 * A static program on musl; its event loop (init_loop.c) and its decisions
 * that need no kernel (recovery_init_rules.c) build for the host too, where
 * they are tested. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "init/init_loop.h"
#include "init/recovery_init_rules.h"

/* ---------------------------------------------------------------- texts */

static int starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* One line "init: UPTIME TEXT" on the console (cut to 511 bytes). */
static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
  char line[512];
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_BOOTTIME, &now);
  int n = snprintf(line, sizeof(line), "init: %lu.%03lu ", (unsigned long)now.tv_sec,
                   (unsigned long)now.tv_nsec / 1000000);
  va_list a;
  va_start(a, format);
  vsnprintf(line + n, sizeof(line) - (size_t)n, format, a);
  va_end(a);
  size_t length = strlen(line);
  if (length > sizeof(line) - 2) length = sizeof(line) - 2;
  line[length++] = '\n';
  write(2, line, length);
}

/* Reads a whole small file into `buffer` (NUL-terminated); its length, or
 * -1 when it cannot be read. A longer file is cut at the buffer's end. */
static long read_file(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    buffer[0] = '\0';
    return -1;
  }
  size_t at = 0;
  ssize_t n;
  while (at + 1 < size && ((n = read(fd, buffer + at, size - 1 - at)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) at += (size_t)n;
  close(fd);
  buffer[at] = '\0';
  return (long)at;
}

static int exists(const char* path) { return access(path, F_OK) == 0; }

/* ---------------------------------------------------------------- devices */

static char g_names[4096]; /* /etc/init.names */
static long g_names_length;
/* Once the recovery runs, every link made or removed is said. */
static int g_say_links;

static void read_names(void) {
  g_names_length = read_file("/etc/init.names", g_names, sizeof(g_names));
  if (g_names_length < 0) g_names_length = 0;
}

/* Points /dev/LINK at ../DEVNAME; an existing link to a device that is gone
 * is replaced, one to a present device is kept. */
static void make_link(const char* link, const char* devname) {
  char path[256], target[256], old[256];
  snprintf(path, sizeof(path), "/dev/%s", link);
  snprintf(target, sizeof(target), "../%s", devname);
  ssize_t n = readlink(path, old, sizeof(old) - 1);
  if (n >= 0) {
    old[n] = '\0';
    if (strcmp(old, target) == 0) return;
    if (exists(path)) {
      say("%s already names another device (%s), not %s", path, old, devname);
      return;
    }
    unlink(path);
  }
  /* The folder: /dev/block, /dev/graphics, /dev/mtd. */
  for (char* slash = path + 5; *slash; slash++) {
    if (*slash != '/') continue;
    *slash = '\0';
    mkdir(path, 0755);
    *slash = '/';
  }
  if (symlink(target, path) == 0) {
    if (g_say_links) say("named %s", path);
  } else if (errno != EEXIST) {
    say("link %s: %s", path, strerror(errno));
  }
}

/* Removes /dev/LINK if it points at ../DEVNAME. */
static void remove_link(const char* link, const char* devname) {
  char path[256], old[256];
  snprintf(path, sizeof(path), "/dev/%s", link);
  ssize_t n = readlink(path, old, sizeof(old) - 1);
  if (n < 3) return;
  old[n] = '\0';
  if (!starts_with(old, "../") || strcmp(old + 3, devname) != 0) return;
  if (unlink(path) == 0 && g_say_links) say("removed %s", path);
}

static void device_event(const char* action, const char* subsystem, const char* devname) {
  int add = strcmp(action, "add") == 0 || strcmp(action, "change") == 0 || strcmp(action, "move") == 0;
  int gone = strcmp(action, "remove") == 0;
  if (!devname || (!add && !gone)) return;
  char link[128];
  if (strcmp(subsystem, "block") == 0) {
    char node[256];
    snprintf(node, sizeof(node), "/dev/%s", devname);
    if (add && !exists(node)) return;
    for (int i = 0; init_block_link(devname, g_names, (size_t)g_names_length, i, link, sizeof(link)); i++) {
      char block_link[160];
      snprintf(block_link, sizeof(block_link), "block/%s", link);
      if (add) make_link(block_link, devname);
      else remove_link(block_link, devname);
    }
  } else if (init_class_link(subsystem, devname, link, sizeof(link))) {
    if (add) make_link(link, devname);
    else remove_link(link, devname);
  }
}

static void on_uevent(const struct init_uevent* e, void* cookie) {
  (void)cookie;
  if (e->action && e->subsystem) device_event(e->action, e->subsystem, e->devname);
}

/* Names the devices that are already there: every entry of the sysfs
 * classes, as if its "add" event had come. */
static void name_present_devices(void* cookie) {
  (void)cookie;
  static const char* const classes[] = {"block", "graphics", "mtd"};
  for (size_t c = 0; c < sizeof(classes) / sizeof(classes[0]); c++) {
    char dir[64];
    snprintf(dir, sizeof(dir), "/sys/class/%s", classes[c]);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096] __attribute__((aligned(8)));
    int n;
    while ((n = getdents(fd, (struct dirent*)buffer, sizeof(buffer))) > 0) {
      for (int at = 0; at < n;) {
        struct dirent* e = (struct dirent*)(buffer + at);
        if (e->d_name[0] != '.') device_event("add", classes[c], e->d_name);
        at += e->d_reclen;
      }
    }
    close(fd);
  }
}

/* ----------------------------------------------------------- processes */

static char** g_env;
static pid_t g_board = 0, g_recovery = 0;
/* -1 until the child has ended (or when it could not start). */
static int g_board_status = -1, g_recovery_status = -1;

static void on_child_ended(pid_t pid, int status, void* cookie) {
  (void)cookie;
  if (pid == g_board) {
    g_board = 0;
    g_board_status = status;
  } else if (pid == g_recovery) {
    g_recovery = 0;
    g_recovery_status = status;
  }
}

static struct init_loop g_loop = {-1, -1, on_uevent, name_present_devices, on_child_ended, 0};

/* Starts the program; its process id, or 0. */
static pid_t start(char* const argv[], int null_input) {
  pid_t pid = fork();
  if (pid < 0) {
    say("cannot start %s: %s", argv[0], strerror(errno));
    return 0;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, 0);
    if (null_input) {
      /* Close-on-exec: only the copy on standard input reaches the program. */
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) dup2(fd, 0);
    }
    execve(argv[0], argv, g_env);
    say("cannot run %s: %s", argv[0], strerror(errno));
    _exit(127);
  }
  return pid;
}

/* --------------------------------------------------------------- start-up */

static long now_ms(void) {
  struct timespec t = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void mount_one(const char* type, const char* target) {
  mkdir(target, 0755);
  if (mount(type, target, type, 0, 0) != 0) say("mount %s on %s: %s", type, target, strerror(errno));
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static void load_modules(void) {
  static char list[16384], cmdline[4096], params[4096];
  if (read_file("/lib/modules/modules.load", list, sizeof(list)) < 0) return;
  long cmdline_length = read_file("/proc/cmdline", cmdline, sizeof(cmdline));
  if (cmdline_length < 0) cmdline_length = 0;
  for (char* p = list; *p;) {
    while (is_blank(*p)) p++;
    char* file = p;
    while (*p && !is_blank(*p)) p++;
    if (p == file) break;
    if (*p) *p++ = '\0';
    if (init_module_params(cmdline, (size_t)cmdline_length, file, params, sizeof(params)) < 0) {
      say("module %s: its parameters are too long; loaded without them", file);
      params[0] = '\0';
    }
    char path[512];
    if (snprintf(path, sizeof(path), "/lib/modules/%s", file) >= (int)sizeof(path)) {
      say("module %s not loaded: %s", file, strerror(ENAMETOOLONG));
      continue;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    long r = fd < 0 ? -1 : syscall(SYS_finit_module, fd, params, 0);
    if (r != 0 && errno != EEXIST) say("module %s not loaded: %s", file, strerror(errno));
    if (fd >= 0) close(fd);
    /* Devices the module brings are named as they come. */
    init_read_uevents(&g_loop);
  }
}

/* The paths of /etc/init.wait that do not exist yet, as " A B" in `out`;
 * empty when all do. */
static void missing_devices(const char* list, char* out, size_t size) {
  size_t at = 0;
  out[0] = '\0';
  for (const char* p = list; *p;) {
    while (is_blank(*p)) p++;
    const char* start = p;
    while (*p && !is_blank(*p)) p++;
    if (p == start) break;
    char path[256];
    snprintf(path, sizeof(path), "%.*s", (int)(p - start), start);
    if (!exists(path) && at + 1 < size) {
      int n = snprintf(out + at, size - at, " %s", path);
      at = n < 0 || (size_t)n >= size - at ? size - 1 : at + (size_t)n;
    }
  }
}

static void wait_for_devices(void) {
  static char list[4096], missing[4096];
  read_file("/etc/init.wait", list, sizeof(list));
  long deadline = now_ms() + 10000;
  for (;;) {
    missing_devices(list, missing, sizeof(missing));
    if (missing[0] == '\0') {
      say("devices ready");
      return;
    }
    long left = deadline - now_ms();
    if (left <= 0) {
      say("still missing after 10 s:%s", missing);
      return;
    }
    init_serve(&g_loop, (int)left);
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

int main(int argc, char** argv, char** env) {
  (void)argc;
  (void)argv;
  umask(022);
  set_environment(env);
  mount_one("proc", "/proc");
  mount_one("sysfs", "/sys");
  mount_one("devtmpfs", "/dev");
  mount_one("tmpfs", "/tmp");
  say("start");
  g_loop.children = init_open_children();
  if (g_loop.children < 0) say("no child signal (%s): children are looked for every 0.1 s", strerror(errno));
  g_loop.uevents = init_open_uevents();
  if (g_loop.uevents < 0) say("no device events (%s): devices are looked for every 0.1 s", strerror(errno));
  read_names();
  name_present_devices(0);
  load_modules();
  say("modules loaded");
  wait_for_devices();
  if (exists("/etc/init.board")) {
    static char* const board[] = {"/bin/sh", "/etc/init.board", 0};
    g_board = start(board, 0);
    while (g_board) init_serve(&g_loop, -1);
    if (g_board_status != 0) say("/etc/init.board ended with status %d", g_board_status);
    /* The board script may have named devices of its own. */
    read_names();
    name_present_devices(0);
    say("board script done");
  }
  say("starting /sbin/recovery");
  static char* const recovery[] = {"/sbin/recovery", 0};
  g_say_links = 1;
  g_recovery = start(recovery, 1);
  while (g_recovery) init_serve(&g_loop, -1);
  say("/sbin/recovery exited with status %d; powering off", g_recovery_status);
  sync();
  reboot(RB_POWER_OFF);
  /* Process 1 must not end: reap until the power goes. */
  for (;;) init_serve(&g_loop, -1);
}
