// Whole recovery runs on the fake kernel: where the work comes from, which
// action is taken, what the log and the boot control record hold at the
// end, and how the run ends (restart, charging mode, factory-mode wait).
#include "recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device.h"

// Linked in place of the menu loop and two screen operations (see
// CMakeLists.txt): the menu is only noted, the icons are noted and passed
// on, and the text log is as visible as the test says.
namespace {
int g_menus = 0;
std::vector<int> g_icons;
bool g_text_visible = true;
}  // namespace

extern "C" void __real__Z21screen_set_backgroundi(int icon);
extern "C" void __wrap__Z13run_menu_loopv() { g_menus++; }
extern "C" void __wrap__Z21screen_set_backgroundi(int icon) {
  g_icons.push_back(icon);
  __real__Z21screen_set_backgroundi(icon);
}
extern "C" int __wrap__Z19screen_text_visiblev() { return g_text_visible ? 1 : 0; }

namespace {

const char TEMPORARY_LOG[] = "/tmp/recovery.log";
const char CACHE_LOG[] = "/cache/recovery/log";

class Run : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_menus = 0;
    g_icons.clear();
    g_text_visible = true;
  }
  static bool error_icon_shown() { return std::find(g_icons.begin(), g_icons.end(), 2) != g_icons.end(); }
  // Runs with standard output and error restored afterwards; what the run
  // wrote before it redirected them is returned.
  std::string run(const std::vector<const char*>& args) {
    Argv argv(args);
    {
      SavedStandardStreams saved;
      std::string early_path = fake_root() + "/early-stderr";
      int early = open(early_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      dup2(early, 2);
      close(early);
      result_ = run_recovery(argv.count(), argv.vector());
    }
    return fake_read_file("/early-stderr");
  }
  int result_ = -1;
};

TEST_F(Run, NoArgumentsAnywhere) {
  fake_set_property("ro.build.id", "TEST1");
  fake_set_property("ro.serialno", "0123");
  std::string early = run({"recovery"});
  EXPECT_EQ(early, "E:read charge_flag error!\nE:recovery: charge_flag=-1\n");
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});

  std::string log = fake_read_file(TEMPORARY_LOG);
  EXPECT_EQ(log.rfind("Starting recovery on ", 0), 0u) << log;
  EXPECT_NE(log.find("Command: \"recovery\"\n\nro.build.id=TEST1\nro.serialno=0123\n\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed."), std::string::npos) << log;  // nothing was attempted
  EXPECT_EQ(log.substr(log.size() - 13), "Rebooting...\n");

  // The cache log holds the run up to its finishing steps.
  std::string cache_log = fake_read_file(CACHE_LOG);
  EXPECT_EQ(log.compare(0, cache_log.size(), cache_log), 0);
  EXPECT_NE(cache_log.find("Command:"), std::string::npos);

  BootMessage stored = stored_boot_message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&stored), sizeof(stored)), std::string(sizeof(stored), '\0'));
  EXPECT_EQ(fake_read_file(MISC_DEVICE).substr(0, 20), std::string(20, '\0'));
  EXPECT_TRUE(error_icon_shown());
  EXPECT_EQ(g_menus, 1);

  // With the text log hidden there is no menu: straight on to the restart.
  SetUp();
  g_text_visible = false;
  run({"recovery"});
  EXPECT_TRUE(error_icon_shown());
  EXPECT_EQ(g_menus, 0);
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
}

TEST_F(Run, WipeCacheFromTheCommandFile) {
  fake_write_file(COMMAND_FILE, "--wipe_cache\n");
  std::string misc = fake_read_file(MISC_DEVICE);
  misc.replace(0, 20, "MISC!!!!\x01\0\0\0\x01\0\0\0\0\0\0\0", 20);
  fake_write_file(MISC_DEVICE, misc);
  // The record is cleared by the second write to the misc device; fail that
  // one to see what an interrupted run would find.
  fake_inject({FAKE_WRITE, MISC_DEVICE, EIO, 1, 1});
  run({"recovery"});
  BootMessage stored = stored_boot_message();
  EXPECT_EQ(field(stored.command, 32), "boot-recovery");
  EXPECT_EQ(field(stored.recovery, 1024), "recovery\n--wipe_cache\n");
  EXPECT_EQ(fake_read_file(MISC_DEVICE).substr(0, 20), std::string(20, '\0'));

  std::string log = fake_read_file(TEMPORARY_LOG);
  EXPECT_NE(log.find("I:Got arguments from CACHE:recovery/command\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Command: \"recovery\" \"--wipe_cache\"\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("W:umount /cache\n"), std::string::npos) << log;  // formatted
  EXPECT_EQ(log.find("Cache wipe failed."), std::string::npos) << log;
  EXPECT_FALSE(error_icon_shown());  // done, and there were arguments: no menu
  EXPECT_EQ(g_menus, 0);
  EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});

  // A second finishing (as the menu does) adds nothing already copied.
  std::string cache_log = fake_read_file(CACHE_LOG);
  complete_run(nullptr);
  std::string again = fake_read_file(CACHE_LOG);
  EXPECT_EQ(count_of(again, "Starting recovery on"), 1u);
  EXPECT_EQ(again, cache_log + log.substr(cache_log.size()));

  // Without the injected failure, the run leaves a normal boot behind.
  SetUp();
  fake_write_file(COMMAND_FILE, "--wipe_cache\n");
  run({"recovery"});
  stored = stored_boot_message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&stored), sizeof(stored)), std::string(sizeof(stored), '\0'));
}

TEST_F(Run, ArgumentsFromTheBootMessage) {
  store_boot_message(make_boot_message("boot-recovery", "", "recovery\n--send_intent=done\n--wipe_cache\n"));
  fake_write_file(COMMAND_FILE, "--wipe_data\n");
  run({"recovery"});
  std::string log = fake_read_file(TEMPORARY_LOG);
  EXPECT_NE(log.find("I:Boot command: boot-recovery\nI:Got arguments from boot message\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Command: \"recovery\" \"--send_intent=done\" \"--wipe_cache\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Formatting DATA"), std::string::npos) << log;  // the command file is not read
  EXPECT_EQ(fake_read_file("/cache/recovery/intent"), "done");
  EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
}

TEST_F(Run, ActionPrecedenceAndOptionForms) {
  const struct {
    const char* name;
    std::vector<const char*> argv;
    bool formatting_fails;
    bool failed;  // error icon and menu
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"install wins over wipes",
       {"recovery", "--wipe_data", "--update_package=CACHE:update.zip", "--wipe_cache"},
       false,
       true,
       {"Installation aborted.\n"},
       {"Formatting DATA", "wipe failed.", "E:Bad path"}},
      {"separate option argument",
       {"recovery", "--update_package", "CACHE:update.zip"},
       false,
       true,
       {"Installation aborted.\n"},
       {"E:Invalid command argument"}},
      {"factory reset",
       {"recovery", "--wipe_data"},
       false,
       false,
       {"Formatting DATA...\n", "Formatting CACHE...\n"},
       {"wipe failed."}},
      {"factory reset whose format fails",
       {"recovery", "--wipe_data"},
       true,
       true,
       {"Data wipe failed.\n"},
       {"Cache wipe failed.", "Data wipe complete"}},
      {"cache wipe that fails",
       {"recovery", "--wipe_cache"},
       true,
       true,
       {"Cache wipe failed.\n"},
       {"Formatting DATA"}},
      {"short and unknown options",
       {"recovery", "-w", "--bogus", "stray"},
       false,
       true,
       {"E:Invalid command argument\n"},
       {"Formatting", "Installation"}},
      {"a root without a mount point",
       {"recovery", "--update_package=MISC:update.zip"},
       false,
       true,
       {"Installation aborted.\n", "E:Bad path MISC:update.zip\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.formatting_fails) fake_set_system_handler([](const std::string&) { return -1; });  // no shell
    fake_write_file("/cache/update.zip", "PK");
    run(c.argv);
    std::string log = fake_read_file(TEMPORARY_LOG);
    for (const std::string& text : c.present) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_LE(count_of(log, "Data wipe failed."), 1u);
    EXPECT_EQ(error_icon_shown(), c.failed);
    EXPECT_EQ(g_menus, c.failed ? 1 : 0);
    EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
  }
}

TEST_F(Run, InstallMountsAndReleasesTheCard) {
  fake_make_block_device("/dev/block/mmcblk0p1", 4096);
  fake_write_file("/cache/update.zip", "PK");
  run({"recovery", "--update_package=CACHE:update.zip"});
  std::vector<std::string> mounts = fake_mount_calls();
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "/dev/block/mmcblk0p1 /fat vfat"), mounts.end());
  std::vector<std::string> umounts = fake_umount_calls();
  EXPECT_NE(std::find(umounts.begin(), umounts.end(), "/fat"), umounts.end());
  EXPECT_FALSE(fake_file_exists("/fat"));
  EXPECT_FALSE(fake_file_exists("/cache/update.zip"));  // deleted even though the install failed

  // A "/fat" left behind by an interrupted run is used as it is; a card that
  // does not mount is reported and the install still goes on.
  SetUp();
  fake_mkdirs("/fat");
  run({"recovery", "--update_package=CACHE:update.zip"});
  std::string log = fake_read_file(TEMPORARY_LOG);
  EXPECT_EQ(log.find("E:/fat mkdir err!"), std::string::npos) << log;
  EXPECT_NE(log.find("E:can't mount FAT\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Installation aborted.\n"), std::string::npos) << log;

  // A package path that climbs out of its root is not deleted.
  SetUp();
  fake_write_file("/system/build.prop", "keep");
  run({"recovery", "--update_package=CACHE:../system/build.prop"});
  log = fake_read_file(TEMPORARY_LOG);
  EXPECT_NE(log.find("E:Bad path CACHE:../system/build.prop\n"), std::string::npos) << log;
  EXPECT_EQ(fake_read_file("/system/build.prop"), "keep");

  SetUp();
  fake_inject({FAKE_MKDIR, "/fat", EROFS});
  run({"recovery", "--update_package=CACHE:update.zip"});
  log = fake_read_file(TEMPORARY_LOG);
  EXPECT_NE(log.find("E:/fat mkdir err!\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("E:can't mount FAT"), std::string::npos) << log;
}

TEST_F(Run, ChargeFlag) {
  const struct {
    const char* name;
    std::string app_info;  // "-": no such file
    int flag;
  } cases[] = {
      {"no file", "-", -1},
      {"flag on the next line", "charge_flag\n1\n", 1},
      {"after other lines", "board: x\ncharge_flag:\n  0\nmore\n", 0},
      {"no digits", "charge_flag\nabc\n", 0},
      {"negative", "charge_flag\n-3\n", -3},
      {"nothing after the flag", "charge_flag\n", -1},
      {"no flag", "battery=1\n", -1},
      {"empty", "", -1},
      {"long line before", std::string(120, 'x') + "\ncharge_flag\n7\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.app_info != "-") fake_write_file("/proc/app_info", c.app_info);
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_charge_flag(), c.flag);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.flag != -1) {
      EXPECT_EQ(log, "E:power_charge flag from app_info is: " + std::to_string(c.flag) + "\n");
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Runs `body` in a child process and gives its exit status; for runs that
// never return.
int in_child(const std::function<void()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(Run, ChargerStartEntersChargingModeBeforeTheLogMoves) {
  fake_write_file("/proc/app_info", "charge_flag\n1\n");
  // No charger present: the charging mode powers off at its first check.
  fake_write_file("/sys/class/power_supply/usb/online", "0\n");
  fake_write_file("/sys/class/power_supply/ac/online", "0\n");
  int status = in_child([] {
    fake_set_reboot_exits(true);
    Argv argv{"recovery"};
    run_recovery(argv.count(), argv.vector());
  });
  EXPECT_EQ(status, FAKE_EXIT_POWER_OFF);  // what the charging mode ended in
  EXPECT_FALSE(fake_file_exists(TEMPORARY_LOG));
}

TEST_F(Run, CustomUpdateEndsInTheFactoryWait) {
  store_boot_message(make_boot_message("custom_update", "change_vendor", ""));
  int status = in_child([] {
    fake_set_reboot_exits(true);
    fake_clock_enable();
    // The run must keep sleeping, never return, never restart: once the
    // report is out, and after several wake-ups, the watcher ends the child
    // with 0. (The screen's progress thread sleeps on the same clock, so the
    // report is waited for first.)
    std::thread watcher([] {
      for (int waited = 0; fake_read_file(TEMPORARY_LOG).find("file backup success\n") == std::string::npos;
           waited++) {
        if (waited == 3000) _exit(4);
        usleep(10000);
      }
      for (int i = 0; i < 5; i++) {
        if (!fake_clock_wait_sleepers(1)) _exit(2);
        fake_clock_advance(3600LL * 1000000);
      }
      _exit(fake_reboots().empty() ? 0 : 3);
    });
    watcher.detach();
    Argv argv{"recovery"};
    run_recovery(argv.count(), argv.vector());
  });
  EXPECT_EQ(status, 0);
  std::string log = fake_read_file(TEMPORARY_LOG);
  EXPECT_NE(log.find("Command: \"recovery\" \"--wipe_data\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Formatting DATA"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 20), "file backup success\n");
  EXPECT_EQ(log.find("Rebooting"), std::string::npos);
  EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
  EXPECT_EQ(field(stored_boot_message().command, 32), "");
}

}  // namespace
