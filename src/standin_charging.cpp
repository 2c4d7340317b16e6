// Stand-in for the charging mode until it lands: powers the device off.
#include <linux/reboot.h>
#include <stdlib.h>

#include "charging.h"
#include "platform/platform.h"
#include "screen/screen.h"

void enter_charging_mode() {
  screen_print("E:charging mode not available\n");
  sys_reboot(LINUX_REBOOT_CMD_POWER_OFF);
  exit(0);
}
