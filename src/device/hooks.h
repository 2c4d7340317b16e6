// This device's own decisions, asked by the layers above: which keys move
// and choose in the menu, which key shows or hides the text log, which key
// restarts at once, and the calls made around the run. Below the screen, so
// that both the input thread and the menu use them.
#pragma once

enum { MENU_NONE = -1, MENU_MOVE_UP = -2, MENU_MOVE_DOWN = -3, MENU_CHOOSE = -4 };

// Called once before the run does its work.
int hook_on_start();
// The menu action of a key press (MENU_*), or the index of an item to choose.
int hook_map_menu_key(int key_code, int text_visible);
// The action of the main menu's item `index`.
int hook_menu_action(int index);
// Called before a data wipe starts.
int hook_before_data_wipe();

// The input thread asks these at every key press, given the key-down table
// (one byte per key code) and the key code pressed.
// Pressing the key shows or hides the text layer.
bool hook_is_display_switch_key(const char* key_state, int key_code);
// Pressing the key restarts the device at once.
bool hook_is_reboot_key(const char* key_state, int key_code);
