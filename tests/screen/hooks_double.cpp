// The two device hooks the input thread calls, as this device answers them,
// plus a switch that turns one key into the reboot key for a test.
#include "device/hooks.h"

int g_test_reboot_key = -1;

bool hook_is_display_switch_key(const char*, int key_code) { return key_code == 102; }
bool hook_is_reboot_key(const char*, int key_code) { return key_code == g_test_reboot_key; }
