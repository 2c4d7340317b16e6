// Input event devices: the keys come from "/dev/input/event0" and "event4"
// only; every other input device of the phone is ignored. Exactly one thread
// reads events, so the device set needs no lock.
//
// An event is read as one struct input_event: 16 bytes on the 32-bit device,
// 24 on a 64-bit build (whose time stamp has 64-bit fields), so the record
// the caller passes is always filled whole.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "gfx/input.h"
#include "platform/platform.h"

namespace {

const int kMaxDevices = 16;

pollfd g_devices[kMaxDevices];
int g_device_count = 0;

// Only the first 6 characters count, so "event00" and "event40" qualify too.
bool wanted(const char* name) { return strncmp(name, "event0", 6) == 0 || strncmp(name, "event4", 6) == 0; }

}  // namespace

int input_open_devices() {
  DIR* dir = sys_opendir("/dev/input");
  if (dir == nullptr) return 0;
  while (g_device_count < kMaxDevices) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (!wanted(entry->d_name)) continue;
    char path[sizeof("/dev/input/") + sizeof(entry->d_name)];
    snprintf(path, sizeof(path), "/dev/input/%s", entry->d_name);
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0) continue;
    g_devices[g_device_count].fd = fd;
    g_devices[g_device_count].events = POLLIN;
    g_device_count++;
  }
  closedir(dir);
  return 0;
}

int input_wait_event(struct input_event* event, int no_wait) {
  for (;;) {
    // An interrupted or failed poll counts as one that found nothing.
    if (sys_poll(g_devices, nfds_t(g_device_count), no_wait ? 0 : -1) > 0) {
      for (int i = 0; i < g_device_count; i++) {
        if ((g_devices[i].revents & POLLIN) == 0) continue;
        if (sys_read(g_devices[i].fd, event, sizeof(*event)) == ssize_t(sizeof(*event))) return 0;
      }
    }
    if (no_wait) return -1;
  }
}
