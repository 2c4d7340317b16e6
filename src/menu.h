// The menu loop and this device's key hooks.
#pragma once

enum { MENU_NONE = -1, MENU_MOVE_UP = -2, MENU_MOVE_DOWN = -3, MENU_CHOOSE = -4 };

int hook_on_start();
int hook_map_menu_key(int key_code, int text_visible);
bool hook_is_display_switch_key(const char* key_state, int key_code);
bool hook_is_reboot_key(const char* key_state, int key_code);
int hook_menu_action(int index);
int hook_before_data_wipe();

void run_menu_loop();
