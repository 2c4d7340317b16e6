// The recovery ramdisk's /init: a small static program that brings the
// kernel's devices up under the names the recovery uses and starts it.
//
//  1. mounts proc on /proc, sysfs on /sys, devtmpfs on /dev, tmpfs on /tmp;
//  2. loads the kernel modules named in /lib/modules/modules.load (one file
//     name below /lib/modules per line, in that order), each with the
//     "module.parameter=value" words of the kernel command line for it;
//  3. names the devices: /dev/block/NAME for every block device,
//     /dev/graphics/fbN for every framebuffer, /dev/mtd/mtdN for every MTD
//     partition (input devices keep devtmpfs' /dev/input/eventN), and waits
//     up to 10 s until every path listed in /etc/init.wait exists;
//  4. runs "/bin/sh /etc/init.board" and waits for it, when the ramdisk has
//     that file (a board's own steps);
//  5. runs /sbin/recovery with standard input on /dev/null and its output on
//     the console, PATH=/sbin:/system/bin:/bin;
//  6. should the recovery ever return, syncs and powers the device off.
//
// Its own lines start with "init: " and go to the console.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

void say(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  dprintf(2, "init: %s\n", line);
}

bool read_text(const char* path, std::string* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) out->append(buffer, n);
  close(fd);
  return n == 0;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t start = i;
    while (i < text.size() && !isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

void mount_one(const char* type, const char* target) {
  mkdir(target, 0755);
  if (mount(type, target, type, 0, nullptr) != 0) say("mount %s on %s: %s", type, target, strerror(errno));
}

// "snd-foo.ko" and "snd_foo" name the same module.
std::string module_name(const std::string& file) {
  std::string name = file.substr(file.rfind('/') + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

void load_modules() {
  std::string list, cmdline;
  if (!read_text("/lib/modules/modules.load", &list)) return;
  read_text("/proc/cmdline", &cmdline);
  std::vector<std::string> options = words(cmdline);
  for (const std::string& file : words(list)) {
    std::string name = module_name(file), params;
    for (const std::string& option : options) {
      if (option.size() > name.size() + 1 && option.compare(0, name.size(), name) == 0 && option[name.size()] == '.') {
        params += (params.empty() ? "" : " ") + option.substr(name.size() + 1);
      }
    }
    std::string path = "/lib/modules/" + file;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || syscall(SYS_finit_module, fd, params.c_str(), 0) != 0) {
      if (errno != EEXIST) say("module %s not loaded: %s", file.c_str(), strerror(errno));
    }
    if (fd >= 0) close(fd);
  }
}

// Links folder/NAME to ../NAME for every entry of the sysfs class whose name
// passes `wanted`.
void link_class(const char* sysfs_class, const char* folder, bool (*wanted)(const char*)) {
  DIR* dir = opendir(sysfs_class);
  if (dir == nullptr) return;
  mkdir(folder, 0755);
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || !wanted(entry->d_name)) continue;
    std::string device = std::string("/dev/") + entry->d_name;
    std::string link = std::string(folder) + "/" + entry->d_name;
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || lstat(link.c_str(), &st) == 0) continue;
    if (symlink(("../" + std::string(entry->d_name)).c_str(), link.c_str()) != 0)
      say("link %s: %s", link.c_str(), strerror(errno));
  }
  closedir(dir);
}

bool any_name(const char*) { return true; }
bool framebuffer(const char* name) { return strncmp(name, "fb", 2) == 0; }
bool writable_mtd(const char* name) {
  size_t n = strlen(name);
  return strncmp(name, "mtd", 3) == 0 && n > 3 && strcmp(name + n - 2, "ro") != 0;
}

void name_devices() {
  link_class("/sys/class/block", "/dev/block", any_name);
  link_class("/sys/class/graphics", "/dev/graphics", framebuffer);
  link_class("/sys/class/mtd", "/dev/mtd", writable_mtd);
}

void wait_for_devices() {
  std::string list;
  read_text("/etc/init.wait", &list);
  std::vector<std::string> expected = words(list);
  for (int tries = 0;; tries++) {
    name_devices();
    std::string missing;
    for (const std::string& path : expected) {
      if (access(path.c_str(), F_OK) != 0) missing += " " + path;
    }
    if (missing.empty()) return;
    if (tries == 100) {
      say("still missing after 10 s:%s", missing.c_str());
      return;
    }
    struct timespec tenth = {0, 100 * 1000 * 1000};
    nanosleep(&tenth, nullptr);
  }
}

// Runs the program and waits for it; its exit status, or -1.
int run(const char* const argv[], bool null_input) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (null_input) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, 0);
        if (fd != 0) close(fd);
      }
    }
    execv(argv[0], const_cast<char* const*>(argv));
    say("cannot run %s: %s", argv[0], strerror(errno));
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main() {
  umask(022);
  setenv("PATH", "/sbin:/system/bin:/bin", 1);
  mount_one("proc", "/proc");
  mount_one("sysfs", "/sys");
  mount_one("devtmpfs", "/dev");
  mount_one("tmpfs", "/tmp");
  load_modules();
  wait_for_devices();
  if (access("/etc/init.board", R_OK) == 0) {
    const char* const board[] = {"/bin/sh", "/etc/init.board", nullptr};
    int status = run(board, false);
    if (status != 0) say("/etc/init.board ended with status %d", status);
    name_devices();
  }
  say("starting /sbin/recovery");
  const char* const recovery[] = {"/sbin/recovery", nullptr};
  int status = run(recovery, true);
  say("/sbin/recovery exited with status %d; powering off", status);
  sync();
  reboot(RB_POWER_OFF);
  // pid 1 must not exit: wait for the power to go.
  for (;;) pause();
}
