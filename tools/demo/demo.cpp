// A recovery run on a sample device, on the host: lays out a phone's
// storage in a folder (misc and cache partitions as files, the data
// directory, a command file left by the normal system), runs the program's
// entry on it through the fake kernel, then shows what the run left behind:
// its log, the log it appended on the cache partition, the boot control
// record, the restart it asked for, and the panel as a PNG picture.
//
//   recovery-demo [output-folder] [keys package.zip]   (default ./demo-out)
//
// With a key file and a signed package (scripts/demo makes both with the
// device maker's tools), the normal system asks for that package to be
// installed from the cache partition; otherwise it asks for a cache wipe.
#include <fcntl.h>
#include <linux/reboot.h>
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bootmsg.h"
#include "fake/fake_kernel.h"
#include "recovery.h"

namespace {

const char MISC_DEVICE[] = "/dev/block/mmcblk0p7";

// Host files given on the command line, copied into the device.
std::string g_keys_file, g_package_file;

std::string read_host_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The images the screen loads from "/res/images".
void copy_images() {
  std::string from = std::string(RECOVERY_SOURCE_DIR) + "/res/images";
  DIR* dir = opendir(from.c_str());
  if (dir == nullptr) return;
  fake_mkdirs("/res/images");
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
    FILE* f = fopen((from + "/" + name).c_str(), "rb");
    if (f == nullptr) continue;
    std::string data;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) data.append(buffer, n);
    fclose(f);
    fake_write_file("/res/images/" + name, data);
  }
  closedir(dir);
}

void lay_out_device() {
  fake_fb_create();  // a 480 x 800 panel, and the console
  copy_images();
  fake_make_block_device(MISC_DEVICE, 256 * 1024);
  fake_make_block_device("/dev/block/mmcblk0p1", 64 * 1024);   // the card
  fake_make_block_device("/dev/block/mmcblk0p6", 64 * 1024);   // cache
  fake_make_block_device("/dev/block/mmcblk0p13", 64 * 1024);  // data
  fake_mkdirs("/data/app");
  fake_write_file("/proc/app_info", "charge_flag\n0\n");
  fake_set_property("ro.build.id", "DEMO.1");
  fake_set_property("ro.product.model", "sample phone");
  // What the normal system leaves before it restarts into recovery.
  if (g_package_file.empty()) {
    fake_write_file("/cache/recovery/command", "--wipe_cache\n--send_intent=recovery-demo-done\n");
    return;
  }
  // The recovery image's keys, and the package the normal system downloaded.
  fake_write_file("/res/keys", read_host_file(g_keys_file));
  fake_write_file("/cache/update.zip", read_host_file(g_package_file));
  fake_write_file("/cache/recovery/command", "--update_package=CACHE:update.zip\n--send_intent=recovery-demo-done\n");
}

void section(const char* title) { printf("\n==== %s\n", title); }

std::string printable(const char* field, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && field[i] != '\0'; i++) {
    if (field[i] == '\n') {
      out += "\\n";
    } else {
      out += field[i];
    }
  }
  return out;
}

void show_boot_record() {
  std::string misc = fake_read_file(MISC_DEVICE);
  BootMessage m;
  memcpy(&m, misc.data() + 2048, sizeof(m));
  bool blank = std::string(reinterpret_cast<char*>(&m), sizeof(m)) == std::string(sizeof(m), '\0');
  printf("command:  \"%s\"\n", printable(m.command, sizeof(m.command)).c_str());
  printf("status:   \"%s\"\n", printable(m.status, sizeof(m.status)).c_str());
  printf("recovery: \"%s\"\n", printable(m.recovery, sizeof(m.recovery)).c_str());
  printf("%s\n", blank ? "(all zero: the next boot is a normal one)" : "(the next boot starts recovery again)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = argc > 1 ? argv[1] : "demo-out";
  if (argc > 3) {
    char path[4096];
    if (realpath(argv[2], path) == nullptr || (g_keys_file = path, realpath(argv[3], path) == nullptr)) {
      perror("keys or package");
      return 1;
    }
    g_package_file = path;
  }
  mkdir(out.c_str(), 0755);
  char real[4096];
  if (realpath(out.c_str(), real) == nullptr) {
    perror(out.c_str());
    return 1;
  }
  // The fake kernel puts its system root in TMPDIR.
  setenv("TMPDIR", real, 1);
  fake_kernel_reset();
  lay_out_device();

  printf("sample device in %s\n", fake_root().c_str());
  printf("command file: %s", fake_read_file("/cache/recovery/command").c_str());

  // The run moves standard output and error into its log; keep ours.
  fflush(nullptr);
  int saved_out = dup(1), saved_err = dup(2);
  char program[] = "recovery";
  char* run_argv[] = {program, nullptr};
  recovery_main(1, run_argv);
  fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);

  section("recovery log (/tmp/recovery.log)");
  fputs(fake_read_file("/tmp/recovery.log").c_str(), stdout);
  section("log kept on the cache partition (CACHE:recovery/log)");
  fputs(fake_read_file("/cache/recovery/log").c_str(), stdout);
  section("intent file (CACHE:recovery/intent)");
  printf("%s\n", fake_read_file("/cache/recovery/intent").c_str());
  if (!g_package_file.empty()) {
    section("update package (CACHE:update.zip)");
    printf("%s\n", fake_file_exists("/cache/update.zip") ? "still there" : "deleted after the install");
  }
  section("command file");
  printf("%s\n", fake_file_exists("/cache/recovery/command") ? "still there" : "deleted");
  section("final boot control record (misc partition, byte 2048)");
  show_boot_record();
  std::string picture = out + "/screen.png";
  section("the panel");
  printf("%s\n", fake_fb_save_png(picture) ? picture.c_str() : "(no picture)");
  section("restart requests");
  for (int cmd : fake_reboots())
    printf("%s\n", cmd == int(LINUX_REBOOT_CMD_RESTART) ? "LINUX_REBOOT_CMD_RESTART" : "other");
  return 0;
}
