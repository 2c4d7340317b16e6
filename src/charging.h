// The charging mode: battery animation, LEDs, battery monitor.
#pragma once

// Runs the charging screen until the device powers off or restarts.
[[noreturn]] void enter_charging_mode();

// The power-supply files. -1 whenever a file cannot be opened or read.
// The capacity in percent.
int read_battery_capacity();
// 1 when USB or mains power is present, else 0.
int read_charger_online();
// 1 for a usable battery, else 0.
int read_battery_health();

// Sets the graphics up and loads the six animation images; a slot whose
// image fails to load stays empty.
void load_charge_images();
// Draws animation image `index` (0 to 5) centred in the back buffer: 0, or
// -1 for an empty slot.
int draw_charge_frame(int index);

// Switches the LED "red", "green" or "blue" on or off.
void set_led(const char* name, bool on);
// Lights the LEDs after a 0xRRGGBB colour: a channel that is not zero
// switches its LED on.
void set_charge_leds(int colour);
// Switches the display on, retrying once through an off-on cycle.
void wake_display();
