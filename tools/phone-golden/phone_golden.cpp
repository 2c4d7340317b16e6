// Draws on the host the screen that the emulated phone shows after a start
// without arguments, and saves it as a PNG. The recovery runs on the fake
// kernel with the phone's display (480 x 800, RGB 565, one page in memory and
// a driver that keeps yres_virtual = yres, as the phone's LCD controller
// does), the phone's images and an empty misc partition; the picture
// is taken once the screen has stopped changing (the menu waits for a key).
//
//   phone-golden SOURCE_DIR OUT.png
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fake_kernel.h"
#include "recovery.h"
#include "../help.h"

namespace {

std::string read_host_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Copies SOURCE/res/images/*.png to "/res/images" of the fake root.
void install_images(const std::string& source) {
  std::string dir = source + "/res/images";
  fake_mkdirs("/res/images");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
      fake_write_file("/res/images/" + name, read_host_file(dir + "/" + name));
  }
  closedir(d);
}

// The framebuffer's bytes (one page on this display), read in one go.
std::string screen() { return read_host_file(fake_host_path("/dev/graphics/fb0")); }

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: phone-golden SOURCE_DIR OUT.png\n"
      "Draws on the host the screen the emulated phone shows after a start\n"
      "without arguments, and saves it as a PNG.\n";
  int status = usage_status(argc, argv, usage, argc == 3);
  if (status >= 0) return status;
  std::string out = argv[2];
  fake_kernel_reset();
  install_images(argv[1]);
  for (const char* dir : {"/tmp", "/cache", "/data_pseudo", "/system", "/sdcard", "/mnt"})
    fake_mkdirs(dir);
  fake_make_block_device("/dev/block/mmcblk0p7", 1 << 20);
  fake_make_block_device("/dev/block/mmcblk0p6", 1 << 20);
  fake_make_block_device("/dev/block/mmcblk0p12", 1 << 20);
  fake_make_block_device("/dev/block/mmcblk0p13", 1 << 20);
  FakeFbConfig fb;
  fb.pages_in_memory = 1;
  fb.keep_yres_virtual = true;
  fake_fb_create(fb);
  fake_input_create("event0");

  // The recovery runs in a child process, so that it can be stopped while it
  // waits for a key; the fake root and its framebuffer file are shared.
  pid_t child = fork();
  if (child == 0) {
    static char name[] = "recovery";
    static char* args[] = {name, nullptr};
    recovery_main(1, args);
    _exit(0);
  }

  // Settled: unchanged for 1.5 s and not blank. Give up after 60 s.
  std::string last;
  int quiet_ms = 0;
  bool saved = false;
  for (int waited = 0; waited < 60000 && !saved; waited += 100) {
    usleep(100 * 1000);
    if (waitpid(child, nullptr, WNOHANG) == child) {
      fprintf(stderr, "phone-golden: the recovery ended before its screen settled\n");
      child = -1;
      break;
    }
    std::string now = screen();
    bool blank = now.find_first_not_of('\0') == std::string::npos;
    quiet_ms = (now == last && !blank) ? quiet_ms + 100 : 0;
    last = now;
    if (quiet_ms >= 1500) saved = fake_fb_save_png(out);
  }
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  fake_kernel_cleanup();
  if (saved) return 0;
  fprintf(stderr, "phone-golden: no settled screen saved\n");
  return 1;
}
