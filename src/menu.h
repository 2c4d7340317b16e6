// The menu loop.
#pragma once

#include "device/hooks.h"

// Shows the main menu until the user leaves it (or a card install restarts).
void run_menu_loop();
// The chosen item's index. With `menu_only`, keys that name an item directly
// are ignored.
int choose_menu_item(const char* const* headers, const char* const* items, int menu_only);
// Wipes data and cache, after asking when `confirm` is non-zero.
void confirm_factory_reset(int confirm);
// 1 once the touch panel was asked to update its firmware, else -1.
int update_touch_panel_firmware();
// A new list: the title lines, then `headers` (kept for the whole run).
const char** with_title_lines(const char* const* headers);
