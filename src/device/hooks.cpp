// This device's key hooks: its key map, its text-log key, no reboot key, and
// nothing to do around the run.
#include "device/hooks.h"

#include <linux/input.h>

namespace {

// The key map while the text log is shown; any other key does nothing.
struct KeyRow {
  int key_code;
  int action;
};
const KeyRow kMenuKeys[] = {
    {KEY_ENTER, MENU_CHOOSE},      {KEY_HOME, MENU_NONE},       {KEY_UP, MENU_MOVE_UP},
    {KEY_DOWN, MENU_MOVE_DOWN},    {KEY_VOLUMEDOWN, MENU_MOVE_DOWN}, {KEY_VOLUMEUP, MENU_MOVE_UP},
    {KEY_POWER, MENU_CHOOSE},
};

}  // namespace

int hook_on_start() { return 0; }

int hook_map_menu_key(int key_code, int text_visible) {
  if (!text_visible) return MENU_NONE;
  for (const KeyRow& row : kMenuKeys)
    if (row.key_code == key_code) return row.action;
  return MENU_NONE;
}

bool hook_is_display_switch_key(const char*, int key_code) { return key_code == KEY_HOME; }

bool hook_is_reboot_key(const char*, int) { return false; }

int hook_menu_action(int index) { return index; }

int hook_before_data_wipe() { return 0; }
