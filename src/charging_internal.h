// The charging mode's pieces, for its own tests: the sysfs readers, the
// LEDs, the images, and one pass of each thread's loop.
#pragma once

#include <linux/input.h>
#include <time.h>

enum { CHARGE_FRAMES = 6 };

// The percentage, or -1 when the file cannot be read.
int read_battery_capacity();
// 1 with USB or mains power, 0 without, -1 when either file cannot be read.
int read_charger_online();
// 1 for a usable battery, 0 otherwise, -1 when the file cannot be read.
int read_battery_health();
// 0xRRGGBB for a capacity (-1: unreadable).
int charge_led_colour(int capacity);
void set_led(const char* name, bool on);
void set_charge_leds(int colour);

void load_charge_images();
// 0, or -1 for an image that did not load.
int draw_charge_frame(int index);
void wake_display();

// One pass of the animation thread (without its one-second sleep).
void charge_animation_step();
// What the key thread does with an event it has read.
void charge_key_event(const struct input_event& event);
// One pass of the battery monitor (without its 100 ms sleep).
void battery_monitor_step();

// The shared values back to their start.
void charging_reset_state();
int charging_frame();
bool charging_display_on();
void charging_set_last_key_time(time_t t);
