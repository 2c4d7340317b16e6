// The menu a run falls back to when it has nothing to do or its action
// failed; the device's hooks (device/hooks.h) decide what its keys do.
#include "menu.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <stdlib.h>
#include <unistd.h>

#include "arguments.h"
#include "install/install.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/roots.h"
#include "wipe.h"

namespace {

// Lets the user pick an action with the keys and runs it, returning to the menu until an action
// sets `leave`. run_menu_loop calls complete_run, gets an index from choose_menu_item, passes it
// through hook_menu_action and switches on the result. The data wipe goes through
// confirm_factory_reset, which asks its question with a second choose_menu_item call. Lists of
// lines and items end in a null pointer, and with_title_lines joins two of them.
const char* const kTitleLines[] = {"Halcyon system recovery <3e>", "", nullptr};

const char* const kMainHeaders[] = {"Halcyon system recovery utility", "", nullptr};

// Each value is the position of its text in kMainItems, because choose_menu_item reports
// positions. Reordering one means reordering the other.
enum {
  ITEM_REBOOT = 0,
  ITEM_APPLY_SDCARD = 1,
  ITEM_WIPE_DATA = 2,
  ITEM_WIPE_CACHE = 3,
  ITEM_TOUCH_PANEL = 4,
};
const char* const kMainItems[] = {"reboot system now",    "apply sdcard:update.zip",     "wipe data/factory reset",
                                  "wipe cache partition", "touchscreen firmware update", nullptr};

const char* const kConfirmHeaders[] = {"Confirm wipe of all user data?", "  THIS CAN NOT BE UNDONE.", "", nullptr};
// The selection starts at 0, so choosing without moving answers No. confirm_factory_reset wipes on
// index 1.
const char* const kConfirmItems[] = {" No", " Yes -- delete all user data", nullptr};

const char kTouchPanelTrigger[] = "/sys/touch_screen/update_firmware";

int count_lines(const char* const* lines) {
  int n = 0;
  while (lines[n] != nullptr) n++;
  return n;
}

// Prepares the mount and reports failures by message alone; the caller goes on to apply the
// package either way.
void install_from_card() {
  screen_print("\n-- Install from sdcard...\n");
  if (sys_mkdir("/fat", 0777) != 0) {
    screen_print("E:/fat mkdir err!\n");
  } else if (mount_root_path("FAT:") != 0) {
    screen_print("E:can't mount FAT\n");
  }
}

}  // namespace

// Copies pointers, not text, so the strings must outlive the list. Two title lines and two headers
// take 2 + 2 + 1 = 5 pointers, the last being the null that ends the list.
const char** with_title_lines(const char* const* headers) {
  int titles = count_lines(kTitleLines), given = count_lines(headers);
  // Kept for the rest of the run.
  const char** lines = static_cast<const char**>(malloc(sizeof(char*) * size_t(titles + given + 1)));
  for (int i = 0; i < titles; i++) lines[i] = kTitleLines[i];
  for (int i = 0; i < given; i++) lines[titles + i] = headers[i];
  lines[titles + given] = nullptr;
  return lines;
}

int choose_menu_item(const char* const* headers, const char* const* items, int menu_only) {
  screen_clear_keys();
  screen_menu_start(headers, items);
  int selected = 0, chosen = -1;
  while (chosen < 0) {
    int key = screen_wait_key();
    int visible = screen_text_visible();
    int action = hook_map_menu_key(key, visible);
    // A mapped value of zero or more names an item directly. Under `menu_only` it is dropped, so a
    // choice there needs MENU_CHOOSE.
    if (action >= 0) {
      if (!menu_only) chosen = action;
    } else if (action == MENU_MOVE_DOWN) {
      // The returned index becomes the selection, so stepping past the last item is left to
      // screen_menu_select to settle.
      selected = screen_menu_select(selected + 1);
    } else if (action == MENU_MOVE_UP) {
      selected = screen_menu_select(selected - 1);
    } else if (action == MENU_CHOOSE) {
      chosen = selected;
    }
  }
  screen_menu_end();
  return chosen;
}

void confirm_factory_reset(int confirm) {
  if (confirm) {
    static const char** confirm_headers = nullptr;
    // Built on the first question and reused, so repeated visits allocate nothing more.
    if (confirm_headers == nullptr) confirm_headers = with_title_lines(kConfirmHeaders);
    // Declining returns before the hook runs or a request is stored.
    if (choose_menu_item(confirm_headers, kConfirmItems, 1) != 1) return;
  }
  screen_print("\n-- Wiping data...\n");
  hook_before_data_wipe();
  // The menu cleared the boot control record; a power cut in the reset must
  // still come back here to finish it, not boot a half-wiped system.
  const char* const request[] = {"--wipe_data", nullptr};
  store_recovery_request(request);
  if (factory_reset(1, 1) != 0) {
    screen_set_background(BACKDROP_ERROR);
    screen_print("Data wipe failed.\n");
  } else {
    screen_print("Data wipe complete.\n");
  }
}

int update_touch_panel_firmware() {
  int fd = sys_open(kTouchPanelTrigger, O_WRONLY | O_TRUNC);
  if (fd < 0) return -1;
  int result = 1;
  if (sys_write(fd, "2", 1) != 1) {
    screen_print("E:TP firmware update failed !\n");
    result = -1;
  }
  sys_close(fd);
  return result;
}

void run_menu_loop() {
  const char** headers = with_title_lines(kMainHeaders);
  for (bool leave = false; !leave;) {
    // Runs before each showing of the menu, also after an action. confirm_factory_reset counts on
    // this when it stores its own request again.
    complete_run(nullptr);
    screen_reset_progress();
    int action = hook_menu_action(choose_menu_item(headers, kMainItems, 0));
    switch (action) {
      case ITEM_REBOOT:
        leave = true;
        break;

      case ITEM_APPLY_SDCARD: {
        install_from_card();
        InstallResult result = apply_update_package("SDCARD:update.zip");
        if (unmount_root_path("FAT:") != 0) {
          screen_print("E:can't umount FAT\n");
        } else {
          // The directory can go only after the unmount, and it must go for the next install's
          // sys_mkdir to succeed.
          sys_rmdir("/fat");
        }
        if (result == InstallResult::Success) {
          // The restart call does not flush file data itself, so unsynced writes of the install
          // would be lost.
          sys_sync();
          sys_reboot(LINUX_REBOOT_CMD_RESTART);
          // Only where the restart request comes back.
          leave = !screen_text_visible();
          if (!leave) screen_print("\nInstall from sdcard complete.\n");
        } else {
          screen_set_background(BACKDROP_ERROR);
          screen_print("Installation aborted.\n");
        }
        break;
      }

      case ITEM_WIPE_DATA:
        confirm_factory_reset(screen_text_visible());
        // Asked again after the wipe, as visibility may have changed meanwhile. Declining the
        // question also ends up here.
        leave = !screen_text_visible();
        break;

      case ITEM_WIPE_CACHE:
        screen_print("\n-- Wiping cache...\n");
        if (wipe_root("CACHE:") == 0) {
          screen_print("Cache wipe complete.\n");
        } else {
          screen_set_background(BACKDROP_ERROR);
          screen_print("Cache wipe failed.\n");
        }
        leave = !screen_text_visible();
        break;

      case ITEM_TOUCH_PANEL:
        screen_print("\n-- updat the tp firmware...\n");
        if (mount_root_path("SDCARD:") != 0) {
          screen_print("E:can't mount SDCARD\n");
        } else if (update_touch_panel_firmware() == 1) {
          screen_print("E:please check the firmware in your sdcard!\n");
        } else {
          screen_print("E:update failed!.\n");
        }
        break;

      default:
        break;
    }
  }
  free(headers);
}
