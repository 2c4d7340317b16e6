// Program entry and the order of a run. A start either finishes a factory
// reset that was cut short, or hands over to the charging mode when the
// device was switched on by a charger, or is a recovery run: redirect the
// log, bring up the screen, collect the arguments, perform at most one
// action, show the menu when there was nothing to do or the action failed,
// finish and restart.
#include "recovery.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <linux/reboot.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "arguments.h"
#include "bootmsg.h"
#include "charging.h"
#include "checkpoint.h"
#include "install/install.h"
#include "menu.h"
#include "platform/platform.h"
#include "preserve.h"
#include "screen/screen.h"
#include "volumes/roots.h"
#include "wipe.h"

namespace {

const char APP_INFO_FILE[] = "/proc/app_info";
const char TEMPORARY_LOG_FILE[] = "/tmp/recovery.log";
const char FAT_MOUNT_DIR[] = "/fat";
const size_t CHARGE_PIECE = 50;
const size_t COMMAND_LINE_MAX = 4096;  // a line of the command file, with its NUL

// The command-line options; there are no short ones.
const struct option OPTIONS[] = {
    {"send_intent", required_argument, nullptr, 's'},
    {"update_package", required_argument, nullptr, 'u'},
    {"wipe_data", no_argument, nullptr, 'w'},
    {"wipe_cache", no_argument, nullptr, 'c'},
    {nullptr, 0, nullptr, 0},
};

void redirect_log() {
  sys_freopen(TEMPORARY_LOG_FILE, "a", stdout);
  setbuf(stdout, nullptr);
  sys_freopen(TEMPORARY_LOG_FILE, "a", stderr);
  setbuf(stderr, nullptr);
}

void log_command_and_properties(int count, char** vector) {
  fprintf(stderr, "Command:");
  for (int i = 0; i < count; i++) fprintf(stderr, " \"%s\"", vector[i]);
  fprintf(stderr, "\n\n");
  property_list([](const char* key, const char* value, void*) { fprintf(stderr, "%s=%s\n", key, value); },
                nullptr);
  fprintf(stderr, "\n");
}

// The card the package may be on is mounted before the install. An existing
// "/fat" (left by a run cut short) is the mount point it should be.
void prepare_fat() {
  struct stat st;
  if (sys_mkdir(FAT_MOUNT_DIR, 0777) != 0 &&
      !(errno == EEXIST && sys_stat(FAT_MOUNT_DIR, &st) == 0 && S_ISDIR(st.st_mode))) {
    screen_print("E:/fat mkdir err!\n");
  } else if (mount_root_path("FAT:") != 0) {
    screen_print("E:can't mount FAT\n");
  }
}

// True when a component of the path is "..". The package path comes from
// outside (command line, boot message, command file), and the file it names
// is deleted after the install: it must not reach out of its root.
bool leaves_its_root(const char* path) {
  for (const char* p = path; *p != '\0';) {
    size_t n = strcspn(p, "/");
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    p += n;
    p += strspn(p, "/");
  }
  return false;
}

// After a successful install only the clean-up is left: a start after a
// power cut in it must finish the clean-up (a cache wipe, keeping the
// intent), not install again from a package or cache that is half gone.
// The clean-up comes first: a long intent is what the record cuts.
void leave_only_the_clean_up(const char* send_intent) {
  char intent[COMMAND_LINE_MAX];
  const char* rest[3] = {"--wipe_cache", nullptr, nullptr};
  if (send_intent != nullptr) {
    snprintf(intent, sizeof(intent), "--send_intent=%s", send_intent);
    rest[1] = intent;
  }
  store_recovery_request(rest);
}

bool install_package(const char* update_package, const char* send_intent) {
  bool ok = apply_update_package(update_package) == InstallResult::Success;
  if (ok) {
    leave_only_the_clean_up(send_intent);
  } else {
    screen_print("Installation aborted.\n");
  }
  // Whatever the outcome, the card is released, the package is not offered
  // again and the cache is cleaned.
  if (unmount_root_path("FAT:") != 0) {
    screen_print("E:can't umount FAT\n");
  } else {
    sys_rmdir(FAT_MOUNT_DIR);
  }
  char path[4096];
  if (root_path_to_fs_path(update_package, path, sizeof(path)) == nullptr || leaves_its_root(path)) {
    screen_print("E:Bad path %s\n", update_package);
  } else if (is_cache_root(update_package) && copy_back_owed()) {
    // The name may be that of a preserved file whose only copy is there.
    screen_print("E:%s kept: preserved files are still in /cache.\n", update_package);
  } else {
    sys_unlink(path);
  }
  // The install stands either way; the user is told what was not done.
  if (wipe_root("CACHE:") != 0) screen_print("E:The cache was not wiped.\n");
  return ok;
}

// A wipe that was not done, or not completely, is a failure: error icon and
// menu, never the restart of a run that did what it was asked.
bool wipe_data_partition() {
  int hook = hook_before_data_wipe();
  bool wiped = factory_reset(1, 1) == 0;
  if (!wiped || hook != 0) {
    screen_print("Data wipe failed.\n");
    return false;
  }
  return true;
}

}  // namespace

int read_charge_flag() {
  FILE* file = sys_fopen(APP_INFO_FILE, "r");
  if (file == nullptr) return -1;
  // The flag's value is the piece that follows the "charge_flag" piece.
  char piece[CHARGE_PIECE] = "";
  while (!feof(file)) {
    if (strncmp(piece, "charge_flag", 11) == 0) {
      if (fgets(piece, sizeof(piece), file) == nullptr) break;
      long value = strtol(piece, nullptr, 10);
      int flag = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
      screen_print("E:power_charge flag from app_info is: %d\n", flag);
      fclose(file);
      return flag;
    }
    if (fgets(piece, sizeof(piece), file) == nullptr) break;
  }
  fclose(file);
  return -1;
}

int run_recovery(int argc, char** argv) {
  time_t start = sys_time();

  int charge_flag = read_charge_flag();
  if (charge_flag == -1) screen_print("E:read charge_flag error!\n");
  screen_print("E:recovery: charge_flag=%d\n", charge_flag);
  if (charge_flag == 1) enter_charging_mode();

  redirect_log();
  struct tm local;
  char when[64];
  fprintf(stderr, "Starting recovery on %s", asctime_r(localtime_r(&start, &local), when));

  screen_init();
  // A reset that owes its copy back, or has been tried too often, is dealt
  // with before the run takes its own work.
  bool reset_ok = finish_pending_reset();
  collect_arguments(&argc, &argv);

  const char* send_intent = nullptr;
  const char* update_package = nullptr;
  bool wipe_data = false, wipe_cache = false;
  optind = 0;  // a fresh parse of this vector
  int c;
  while ((c = getopt_long(argc, argv, "", OPTIONS, nullptr)) != -1) {
    switch (c) {
      case 's': send_intent = optarg; break;
      case 'u': update_package = optarg; break;
      case 'w': wipe_data = wipe_cache = true; break;
      case 'c': wipe_cache = true; break;
      default: screen_print("E:Invalid command argument\n"); break;
    }
  }

  if (update_package != nullptr) prepare_fat();
  hook_on_start();
  log_command_and_properties(argc, argv);

  bool ok;
  if (update_package != nullptr) {
    ok = install_package(update_package, send_intent);
  } else if (wipe_data) {
    ok = wipe_data_partition();
  } else if (wipe_cache) {
    ok = wipe_root("CACHE:") == 0;
    if (!ok) screen_print("Cache wipe failed.\n");
  } else {
    ok = false;  // nothing asked for: the user chooses from the menu
  }

  ok = ok && reset_ok;
  if (!ok) screen_set_background(BACKDROP_ERROR);
  // With the text log hidden there is no menu; the run goes straight on.
  if ((!ok || argc == 1) && screen_text_visible()) run_menu_loop();

  complete_run(send_intent);
  clear_vendor_misc_record();

  if (factory_mode) factory_wait(preserve_status == 0);
  screen_print("Rebooting...\n");
  sys_sync();
  sys_reboot(LINUX_REBOOT_CMD_RESTART);
  return 0;
}

int recovery_main(int argc, char** argv) {
  int checkpoint;
  if (pending_reset(&checkpoint) == RESET_RESUME) {
    resume_from_checkpoint(checkpoint);
    return 0;
  }
  run_recovery(argc, argv);
  return 0;
}
