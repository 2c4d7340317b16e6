// The charging mode: when the phone was switched on by plugging in a charger
// it shows a battery animation instead of running the recovery, lights the
// LEDs after the battery level, blanks the display after ten seconds without
// keys, powers off when the charger goes or the battery becomes unusable,
// and restarts (with charging disabled in the misc record) when the power
// key is held.
//
// Threads: the animation, the keys, the battery monitor and one short-lived
// display-wake thread per press. They share the single-word values below
// without a lock; no ordering between them is relied on.
#include <errno.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <initializer_list>

#include "bootmsg.h"
#include "charging.h"
#include "charging_internal.h"
#include "gfx/gfx.h"
#include "gfx/image.h"
#include "gfx/input.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

const char* const kLevelNames[CHARGE_FRAMES] = {"level0", "level1", "level2", "level3", "level4", "level5"};
ImageSurface* g_levels[CHARGE_FRAMES];

std::atomic<int> charge_frame{0};
std::atomic<bool> battery_full{false};
std::atomic<bool> power_key_held{false};
std::atomic<time_t> power_key_time{0};
std::atomic<time_t> last_key_time{0};
std::atomic<bool> display_on{true};

const char kCapacityFile[] = "/sys/class/power_supply/battery/capacity";
const char kUsbOnlineFile[] = "/sys/class/power_supply/usb/online";
const char kAcOnlineFile[] = "/sys/class/power_supply/ac/online";
const char kHealthFile[] = "/sys/class/power_supply/battery/health";

const int64_t kMillisecond = 1000;
const int64_t kSecond = 1000000;

// Capacity to LED colour, first matching row wins; the last row also takes
// an unreadable capacity (-1).
struct LedRow {
  int min_capacity;
  int colour;
};
const LedRow kLedTable[] = {
    {90, 0x00FF00},  // 90 to 100: green
    {10, 0xFFFF00},  // red and green
    {-1000, 0xFF0000},
};

// The power-supply and LED files stay open from one check to the next:
// opening a sysfs file costs several times more than reading it again from
// its start, and the check runs ten times a second. A file whose read or
// write fails, or that has lost its last link, is opened afresh next time,
// so a file that goes away or comes back is seen as an opened-per-check one
// would be.
struct KeptFile {
  const char* path;
  int flags;
  int fd;
};

KeptFile g_capacity = {kCapacityFile, O_RDONLY, -1};
KeptFile g_usb_online = {kUsbOnlineFile, O_RDONLY, -1};
KeptFile g_ac_online = {kAcOnlineFile, O_RDONLY, -1};
KeptFile g_health = {kHealthFile, O_RDONLY, -1};
// As mode "w+" opens them, without the truncation sysfs has no use for.
KeptFile g_leds[] = {{"/sys/class/leds/red/brightness", O_RDWR | O_CREAT, -1},
                     {"/sys/class/leds/green/brightness", O_RDWR | O_CREAT, -1},
                     {"/sys/class/leds/blue/brightness", O_RDWR | O_CREAT, -1}};

void drop(KeptFile* file) {
  if (file->fd >= 0) sys_close(file->fd);
  file->fd = -1;
}

// The file's descriptor positioned at its start, or -1.
int kept_open(KeptFile* file) {
  struct stat st;
  if (file->fd >= 0 && (sys_fstat(file->fd, &st) != 0 || st.st_nlink == 0)) drop(file);
  if (file->fd < 0) file->fd = sys_open(file->path, file->flags | O_CLOEXEC, 0666);
  if (file->fd >= 0 && sys_lseek(file->fd, 0, SEEK_SET) != 0) drop(file);
  return file->fd;
}

// Reads the first line of a sysfs file (at most size - 1 characters, as a
// line read does) into a zeroed buffer of `size` bytes; an empty file reads
// as a failure. Sysfs answers a file's whole text to one read from its start.
bool read_line(KeptFile* file, char* buffer, int size) {
  memset(buffer, 0, size_t(size));
  ssize_t n = sys_read(file->fd, buffer, size_t(size - 1));
  if (n <= 0) {
    memset(buffer, 0, size_t(size));
    drop(file);
    return false;
  }
  if (char* end = static_cast<char*>(memchr(buffer, '\n', size_t(n)))) memset(end + 1, 0, size_t(buffer + size - end - 1));
  return true;
}

bool read_kept_line(KeptFile* file, char* buffer, int size) {
  if (kept_open(file) < 0) {
    memset(buffer, 0, size_t(size));
    return false;
  }
  return read_line(file, buffer, size);
}

void power_off(const char* message) {
  screen_print("%s", message);
  sys_reboot(LINUX_REBOOT_CMD_POWER_OFF);
}

void* charge_animation_thread(void*) {
  last_key_time = sys_time();
  for (;;) {
    charge_animation_step();
    sys_usleep(kSecond);
  }
}

void* charge_key_thread(void*) {
  for (;;) {
    sys_usleep(kMillisecond);
    struct input_event event;
    if (input_wait_event(&event, 0) == 0) charge_key_event(event);
  }
}

void* battery_monitor_thread(void*) {
  for (;;) {
    battery_monitor_step();
    sys_usleep(100 * kMillisecond);
  }
}

// A thread that cannot be created is reported and the charging mode goes
// on without it.
void start_thread(void* (*body)(void*), const char* name) {
  if (sys_thread_start(body, nullptr) != 0) fprintf(stderr, "E:can't start the %s thread: %s\n", name, strerror(errno));
}

void* wake_display_thread(void*) {
  wake_display();
  return nullptr;
}

void start_wake_thread() { start_thread(wake_display_thread, "display wake"); }

}  // namespace

int read_battery_capacity() {
  char line[50];
  if (!read_kept_line(&g_capacity, line, sizeof(line))) return -1;
  return atoi(line);
}

int read_charger_online() {
  // Both files must open before either is read.
  if (kept_open(&g_usb_online) < 0 || kept_open(&g_ac_online) < 0) return -1;
  char usb_line[10], ac_line[10];
  if (!read_line(&g_usb_online, usb_line, sizeof(usb_line)) || !read_line(&g_ac_online, ac_line, sizeof(ac_line)))
    return -1;
  return atoi(usb_line) == 1 || atoi(ac_line) == 1 ? 1 : 0;
}

int read_battery_health() {
  char line[50];
  if (!read_kept_line(&g_health, line, sizeof(line))) return -1;
  return strncmp(line, "Good", 4) == 0 || strncmp(line, "Over voltage", 12) == 0 ? 1 : 0;
}

int charge_led_colour(int capacity) {
  for (const LedRow& row : kLedTable)
    if (capacity >= row.min_capacity) return row.colour;
  return kLedTable[sizeof(kLedTable) / sizeof(kLedTable[0]) - 1].colour;
}

void set_led(const char* name, bool on) {
  char path[100] = {0};
  snprintf(path, sizeof(path), "sys/class/leds/%s/brightness", name);
  // The path names the sysfs file as seen from the root directory, whatever
  // the working directory is.
  KeptFile other = {nullptr, O_RDWR | O_CREAT, -1};
  KeptFile* file = &other;
  for (KeptFile& led : g_leds)
    if (strcmp(led.path + 1, path) == 0) file = &led;
  char rooted[sizeof(path) + 1];
  snprintf(rooted, sizeof(rooted), "/%s", path);
  if (file == &other) other.path = rooted;
  if (kept_open(file) < 0) return;
  if (sys_write(file->fd, on ? "1" : "0", 1) != 1) {
    screen_print("E:write file %s failed\n", path);
    drop(file);
  }
  drop(&other);
}

void set_charge_leds(int colour) {
  set_led("red", (colour >> 16 & 0xFF) != 0);
  set_led("green", (colour >> 8 & 0xFF) != 0);
  set_led("blue", (colour & 0xFF) != 0);
}

void load_charge_images() {
  gfx_init();
  for (int i = 0; i < CHARGE_FRAMES; i++) {
    ImageSurface* surface = nullptr;
    int result = load_image_surface(kLevelNames[i], &surface);
    if (result != 0) {
      fprintf(stderr, "I:Failed to create bitmap %s\n(Code %d)\n", kLevelNames[i], result);
      surface = nullptr;
    }
    g_levels[i] = surface;
  }
}

int draw_charge_frame(int index) {
  const ImageSurface* image = g_levels[index];
  if (image == nullptr) {
    fprintf(stderr, "I:bitmap %s not exsit\n", kLevelNames[index]);
    return -1;
  }
  int w = int(gfx_surface_width(image)), h = int(gfx_surface_height(image));
  gfx_blit(image, 0, 0, w, h, (gfx_width() - w) / 2, (gfx_height() - h) / 2);
  return 0;
}

void wake_display() {
  if (gfx_display_on() != 0) {
    sys_usleep(50 * kMillisecond);
    gfx_display_off();
    sys_usleep(50 * kMillisecond);
    gfx_display_on();
  }
}

void charge_animation_step() {
  gfx_color(0, 0, 0, 255);
  gfx_fill(0, 0, gfx_width(), gfx_height());
  draw_charge_frame(charge_frame);
  gfx_flip();
  if (!battery_full) charge_frame = (charge_frame + 1) % CHARGE_FRAMES;
  if (display_on && sys_time() - last_key_time > 10) {
    gfx_display_off();
    display_on = false;
  }
}

void charge_key_event(const struct input_event& event) {
  if (event.type != EV_KEY) return;
  if (event.code == KEY_VOLUMEDOWN || event.code == KEY_VOLUMEUP) {
    last_key_time = sys_time();
    if (event.value == 1) {
      start_wake_thread();
      display_on = true;
    }
  } else if (event.code == KEY_POWER) {
    if (event.value == 1) {
      power_key_time = sys_time();
      last_key_time = sys_time();
      power_key_held = true;
      start_wake_thread();
      display_on = true;
    } else if (event.value == 0) {
      power_key_held = false;
    }
  }
}

void battery_monitor_step() {
  if (power_key_held && sys_time() - power_key_time > 1) {
    set_disable_charge();
    sys_sync();
    sys_usleep(100 * kMillisecond);
    sys_reboot(LINUX_REBOOT_CMD_RESTART);
  }
  int capacity = read_battery_capacity();
  if (capacity == 100) {
    charge_frame = CHARGE_FRAMES - 1;
    battery_full = true;
  } else if (battery_full) {
    battery_full = false;
    charge_frame = 0;
  }
  set_charge_leds(charge_led_colour(capacity));
  if (read_charger_online() == 0) power_off("E:charge is disconnect, system will power down!\n");
  if (read_battery_health() == 0) power_off("E:battery is removed, system will power down!\n");
}

void charging_reset_state() {
  for (KeptFile* file : {&g_capacity, &g_usb_online, &g_ac_online, &g_health}) drop(file);
  for (KeptFile& led : g_leds) drop(&led);
  charge_frame = 0;
  battery_full = false;
  power_key_held = false;
  power_key_time = 0;
  last_key_time = 0;
  display_on = true;
}

int charging_frame() { return charge_frame; }
bool charging_display_on() { return display_on; }
void charging_set_last_key_time(time_t t) { last_key_time = t; }

void enter_charging_mode() {
  load_charge_images();
  start_thread(charge_animation_thread, "charge animation");
  input_open_devices();
  start_thread(charge_key_thread, "charge key");
  start_thread(battery_monitor_thread, "battery monitor");
  for (;;) sys_usleep(10 * kSecond);
}
