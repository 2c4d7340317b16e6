// Input event devices ("/dev/input/event0" and "event4").
#pragma once

#include <linux/input.h>

int input_open_devices();
// no_wait 0: block until an event was read (0). Otherwise look once: 0 with
// an event, -1 when none was ready.
int input_wait_event(struct input_event* event, int no_wait);
