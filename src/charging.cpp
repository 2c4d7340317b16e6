// The charging mode. When a charger switched the phone on, the program does
// not run the recovery: it shows a battery animation, lights the LEDs after
// the battery level, turns the display off when no key was pressed for a
// while, and ends in a power-off (charger unplugged, battery unusable) or,
// when the power key is held, in a restart after telling the boot loader not
// to come back here (disable_charge in the maker's misc record).
//
// Threads: the main thread only sleeps; the animation thread draws; the key
// thread reads the volume and power keys and wakes the display through a
// short-lived thread per press; the battery monitor watches the power-supply
// files and the power key. They share the six values below without locks:
// each is a single atomic word and no ordering between them is relied on.
#include "charging.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <linux/reboot.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "bootmsg.h"
#include "gfx/gfx.h"
#include "gfx/image.h"
#include "gfx/input.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

const char* const kImageNames[] = {"level0", "level1", "level2", "level3", "level4", "level5"};
const int kFrames = 6;
const int kFullFrame = kFrames - 1;

const char kCapacityFile[] = "/sys/class/power_supply/battery/capacity";
const char kUsbOnlineFile[] = "/sys/class/power_supply/usb/online";
const char kAcOnlineFile[] = "/sys/class/power_supply/ac/online";
const char kHealthFile[] = "/sys/class/power_supply/battery/health";
// Resolved from the root directory whatever the working directory is.
const char kLedFormat[] = "/sys/class/leds/%s/brightness";

const int64_t kAnimationStepUs = 1000000;
const time_t kDisplayTimeoutSeconds = 10;  // off once more than this passed
const int64_t kBatteryCheckUs = 100000;
// Held "more than 1 second" by the seconds clock: a difference of at least 2.
const time_t kPowerHoldSeconds = 1;
const int64_t kKeyPauseUs = 1000;
const int64_t kDisplayRetryUs = 50000;
const int64_t kRestartPauseUs = 100000;
const int64_t kMainSleepUs = 10000000;

// The LED colour for a capacity: the first row whose minimum it reaches.
struct LedRow {
  int min_capacity;
  int colour;
};
const LedRow kLedTable[] = {
    {90, 0x00FF00},       // 90 to 100 (and anything above): green
    {10, 0xFFFF00},       // red and green
    {INT_MIN, 0xFF0000},  // below 10, and unreadable (-1): red
};

ImageSurface* g_images[kFrames];

std::atomic<int> charge_frame{0};
std::atomic<bool> battery_full{false};
std::atomic<bool> power_key_held{false};
std::atomic<time_t> power_key_time{0};
std::atomic<time_t> last_key_time{0};
std::atomic<bool> display_on{true};

int led_colour(int capacity) {
  const LedRow* row = kLedTable;
  while (capacity < row->min_capacity) row++;  // the last row takes every capacity
  return row->colour;
}

// Reads the first line of an open power-supply file into `line` (zeroed,
// `size` bytes, NUL-terminated within it). False when nothing could be read.
bool read_line(int fd, char* line, size_t size) {
  memset(line, 0, size);
  ssize_t n = sys_read(fd, line, size - 1);
  if (n <= 0) return false;
  char* end = static_cast<char*>(memchr(line, '\n', size_t(n)));
  if (end != nullptr) end[1] = '\0';
  return true;
}

// The line's leading decimal integer; no digits give 0.
int leading_integer(const char* line) {
  long value = strtol(line, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

bool start_thread(void* (*body)(void*), const char* what) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int result = pthread_create(&thread, &attr, body, nullptr);
  pthread_attr_destroy(&attr);
  if (result != 0) fprintf(stderr, "E:can't start the %s thread (%s)\n", what, strerror(result));
  return result == 0;
}

void* wake_display_thread(void*) {
  wake_display();
  return nullptr;
}

// A press wakes the display from a thread of its own, so that the retry's
// pauses never hold the keys up.
void wake_on_press() {
  start_thread(wake_display_thread, "display wake");
  display_on = true;
}

void power_off() { sys_reboot(LINUX_REBOOT_CMD_POWER_OFF); }

void* charge_animation_thread(void*) {
  last_key_time = sys_time();
  for (;;) {
    gfx_color(0, 0, 0, 255);
    gfx_fill(0, 0, gfx_width(), gfx_height());
    int frame = charge_frame;
    draw_charge_frame(frame);
    gfx_flip();
    // A step from the frame just drawn only: a frame the monitor set in the
    // meantime stands.
    if (!battery_full) charge_frame.compare_exchange_strong(frame, (frame + 1) % kFrames);
    if (display_on && sys_time() - last_key_time > kDisplayTimeoutSeconds) {
      gfx_display_off();
      display_on = false;
    }
    sys_usleep(kAnimationStepUs);
  }
}

void* charge_key_thread(void*) {
  for (;;) {
    sys_usleep(kKeyPauseUs);
    input_event event;
    if (input_wait_event(&event, 0) != 0 || event.type != EV_KEY) continue;
    switch (event.code) {
      case KEY_VOLUMEDOWN:
      case KEY_VOLUMEUP:
        last_key_time = sys_time();
        if (event.value == 1) wake_on_press();
        break;
      case KEY_POWER:
        if (event.value == 1) {
          power_key_time = sys_time();
          last_key_time = sys_time();
          power_key_held = true;
          wake_on_press();
        } else if (event.value == 0) {
          power_key_held = false;
        }
        break;
      default:
        break;
    }
  }
}

void* battery_monitor_thread(void*) {
  for (;;) {
    if (power_key_held && sys_time() - power_key_time > kPowerHoldSeconds) {
      set_disable_charge();
      sys_sync();
      sys_usleep(kRestartPauseUs);
      sys_reboot(LINUX_REBOOT_CMD_RESTART);
    }
    int capacity = read_battery_capacity();
    if (capacity == 100) {
      // The animation stops on the full image.
      charge_frame = kFullFrame;
      battery_full = true;
    } else if (battery_full) {
      battery_full = false;
      charge_frame = 0;
    }
    set_charge_leds(led_colour(capacity));
    // Unreadable files (-1) never power the device off.
    if (read_charger_online() == 0) {
      screen_print("E:charge is disconnect, system will power down!\n");
      power_off();
    }
    if (read_battery_health() == 0) {
      screen_print("E:battery is removed, system will power down!\n");
      power_off();
    }
    sys_usleep(kBatteryCheckUs);
  }
}

}  // namespace

void enter_charging_mode() {
  load_charge_images();
  start_thread(charge_animation_thread, "animation");
  input_open_devices();
  start_thread(charge_key_thread, "key");
  start_thread(battery_monitor_thread, "battery monitor");
  for (;;) sys_usleep(kMainSleepUs);
}

int read_battery_capacity() {
  int fd = sys_open(kCapacityFile, O_RDONLY);
  if (fd < 0) return -1;
  char line[50];
  bool read = read_line(fd, line, sizeof(line));
  sys_close(fd);
  return read ? leading_integer(line) : -1;
}

int read_charger_online() {
  int usb = sys_open(kUsbOnlineFile, O_RDONLY);
  if (usb < 0) return -1;
  int ac = sys_open(kAcOnlineFile, O_RDONLY);
  if (ac < 0) {
    sys_close(usb);
    return -1;
  }
  char usb_line[10], ac_line[10];
  bool read = read_line(usb, usb_line, sizeof(usb_line)) && read_line(ac, ac_line, sizeof(ac_line));
  sys_close(usb);
  sys_close(ac);
  if (!read) return -1;
  return leading_integer(usb_line) == 1 || leading_integer(ac_line) == 1 ? 1 : 0;
}

int read_battery_health() {
  int fd = sys_open(kHealthFile, O_RDONLY);
  if (fd < 0) return -1;
  char line[50];
  bool read = read_line(fd, line, sizeof(line));
  sys_close(fd);
  if (!read) return -1;
  return strncmp(line, "Good", 4) == 0 || strncmp(line, "Over voltage", 12) == 0 ? 1 : 0;
}

void load_charge_images() {
  gfx_init();
  for (int i = 0; i < kFrames; i++) {
    int code = load_image_surface(kImageNames[i], &g_images[i]);
    if (code != 0) fprintf(stderr, "I:Failed to create bitmap %s\n(Code %d)\n", kImageNames[i], code);
  }
}

int draw_charge_frame(int index) {
  if (index < 0 || index >= kFrames) return -1;
  const ImageSurface* image = g_images[index];
  if (image == nullptr) {
    fprintf(stderr, "I:bitmap %s not exsit\n", kImageNames[index]);
    return -1;
  }
  int width = int(gfx_surface_width(image));
  int height = int(gfx_surface_height(image));
  gfx_blit(image, 0, 0, width, height, (gfx_width() - width) / 2, (gfx_height() - height) / 2);
  return 0;
}

void set_led(const char* name, bool on) {
  char path[100] = {};
  snprintf(path, sizeof(path), kLedFormat, name);
  // Opened as a "w+" stream would be, but written unbuffered so that a
  // refused value shows in the write's result.
  int fd = sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return;  // no such LED
  if (sys_write(fd, on ? "1" : "0", 1) != 1) screen_print("E:write file %s failed\n", path);
  sys_close(fd);
}

void set_charge_leds(int colour) {
  set_led("red", (colour >> 16 & 0xFF) != 0);
  set_led("green", (colour >> 8 & 0xFF) != 0);
  set_led("blue", (colour & 0xFF) != 0);
}

void wake_display() {
  if (gfx_display_on() == 0) return;
  sys_usleep(kDisplayRetryUs);
  gfx_display_off();
  sys_usleep(kDisplayRetryUs);
  gfx_display_on();
}
