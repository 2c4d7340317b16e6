// The key queue and the input thread that fills it. The thread turns roller
// motion into up and down keys, records which keys are down, queues presses
// for the main thread and handles the keys that act at once (the text
// toggle, the reboot).
//
// key_queue_lock guards the queue and key_down; the input thread lets go of
// it before it asks the screen to toggle the text, and the device hooks are
// called without it.
#include <errno.h>
#include <linux/reboot.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "device/hooks.h"
#include "gfx/input.h"
#include "platform/platform.h"
#include "screen/keys.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

namespace {

enum { KEY_QUEUE_SIZE = 256, KEY_CODES = 512, ROLLER_THRESHOLD = 3 };

std::mutex key_queue_lock;
// Never destroyed: a thread may still wait on it while the process exits.
std::condition_variable& key_available = *new std::condition_variable;
int key_queue[KEY_QUEUE_SIZE];
int key_queue_count;
char key_down[KEY_CODES];
// Threads blocked in screen_wait_key, and keys handed out so far: where a
// test driving the menu sees that a key was taken and the next one awaited.
int key_waiters;
long keys_taken;

// Input thread only.
int32_t roller_sum;

void* input_thread(void*) {
  for (;;) {
    struct input_event event;
    if (input_wait_event(&event, 0) == 0) screen_handle_input_event(event);
  }
}

}  // namespace

void screen_handle_input_event(const struct input_event& raw) {
  struct input_event event = raw;
  bool made_up = false;
  if (event.type == EV_REL) {
    if (event.code == REL_Y) {
      // Saturated: one extreme motion must not wrap the sum round.
      const int64_t sum = int64_t(roller_sum) + event.value;
      roller_sum = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
      if (roller_sum > ROLLER_THRESHOLD || roller_sum < -ROLLER_THRESHOLD) {
        event.code = roller_sum > ROLLER_THRESHOLD ? KEY_DOWN : KEY_UP;
        event.type = EV_KEY;
        event.value = 1;
        made_up = true;
        roller_sum = 0;
      }
    }
  } else if (event.type != EV_SYN) {
    roller_sum = 0;
  }
  if (event.type != EV_KEY || event.code >= KEY_CODES) return;

  {
    std::lock_guard<std::mutex> lock(key_queue_lock);
    if (!made_up) key_down[event.code] = char(event.value & 0xff);
    if (event.value > 0 && key_queue_count < KEY_QUEUE_SIZE) {
      key_queue[key_queue_count++] = event.code;
      key_available.notify_one();
    }
  }

  if (event.value > 0 && hook_is_display_switch_key(key_down, event.code)) screen_toggle_text();
  if (event.value > 0 && hook_is_reboot_key(key_down, event.code)) {
    sys_reboot(LINUX_REBOOT_CMD_RESTART);
  }
}

void start_input_thread() {
  // A thread that cannot be created is reported and the screen goes on
  // without it.
  if (sys_thread_start(input_thread, nullptr) != 0)
    fprintf(stderr, "E:can't start the %s thread: %s\n", "input", strerror(errno));
}

int screen_wait_key() {
  std::unique_lock<std::mutex> lock(key_queue_lock);
  key_waiters++;
  key_available.wait(lock, [] { return key_queue_count > 0; });
  key_waiters--;
  keys_taken++;
  int key = key_queue[0];
  key_queue_count--;
  memmove(&key_queue[0], &key_queue[1], sizeof(key_queue[0]) * size_t(key_queue_count));
  return key;
}

void screen_clear_keys() {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  key_queue_count = 0;
}

int screen_key_state(int code) {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  return key_down[code];
}

int screen_queued_keys() {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  return key_queue_count;
}

bool screen_key_awaited() {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  return key_waiters > 0 && key_queue_count == 0;
}

long screen_keys_taken() {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  return keys_taken;
}

void screen_reset_keys() {
  std::lock_guard<std::mutex> lock(key_queue_lock);
  key_queue_count = 0;
  memset(key_down, 0, sizeof(key_down));
  roller_sum = 0;
}
