// The device's key hooks the input thread asks about every key press: given
// the key-down table (one byte per key code) and the key code pressed. The
// device side (the menu) defines them.
#pragma once

// Pressing the key shows or hides the text layer.
bool hook_is_display_switch_key(const char* key_state, int key_code);
// Pressing the key restarts the device at once.
bool hook_is_reboot_key(const char* key_state, int key_code);
