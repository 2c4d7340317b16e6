// Stand-in for the menu loop and the device hooks until they land: no key
// maps to an action and the menu returns at once.
#include "menu.h"

int hook_on_start() { return 0; }
int hook_map_menu_key(int, int) { return MENU_NONE; }
bool hook_is_display_switch_key(const char*, int key_code) { return key_code == 102; }
bool hook_is_reboot_key(const char*, int) { return false; }
int hook_menu_action(int index) { return index; }
int hook_before_data_wipe() { return 0; }
void run_menu_loop() {}
