// The menu loop driven through an input FIFO on the fake kernel, with the
// real screen and its threads: moving and choosing, the hidden text log, the
// confirmed data wipe, the card install and the touch-panel request, and
// golden pictures of the main and the confirmation menu.
//
// The screen's threads live until the process ends, so each test needs a
// process of its own (CTest runs them that way); a second one skips.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/reboot.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/device.h"
#include "install_test_util.h"
#include "menu.h"
#include "recovery.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"
#include "screen/screen_pictures.h"

namespace {

bool g_started = false;

// Generous: under ThreadSanitizer an install takes many seconds.
bool eventually(const std::function<bool()>& done, int timeout_ms = 120000) {
  for (int i = 0; i < timeout_ms && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

class MenuTest : public DeviceTest {
 protected:
  void SetUp() override {
    if (g_started) GTEST_SKIP() << "the screen threads already run in this process";
    g_started = true;
    DeviceTest::SetUp();
    FakeFbConfig fb;
    fb.bpp = 32;
    fake_fb_create(fb);
    install_screen_images();
    ASSERT_TRUE(fake_input_create("event0"));
    ASSERT_TRUE(fake_write_file("/tmp/recovery.log", "Starting recovery\n"));
    // Standard error (the run's log) into a file of the system root.
    fflush(stderr);
    saved_stderr_ = dup(2);
    int log_fd = open((fake_root() + "/stderr.log").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND, 0644);
    dup2(log_fd, 2);
    close(log_fd);
    screen_init();
  }

  void TearDown() override {
    if (menu_.joinable()) {
      // Leave the menu so that the loop's thread can be joined.
      for (int i = 0; i < 20 && !done_; i++) press(KEY_POWER);
      menu_.join();
    }
    if (saved_stderr_ >= 0) {
      fflush(stderr);
      dup2(saved_stderr_, 2);
      close(saved_stderr_);
    }
    DeviceTest::TearDown();
  }

  void start_menu() {
    menu_ = std::thread([this] {
      run_menu_loop();
      done_ = true;
    });
    ASSERT_TRUE(eventually([] { return screen_key_awaited(); }));
  }

  // Presses and releases a key; returns once the menu has taken it and
  // waits for the next one (or has ended).
  void press(int code) {
    long taken = screen_keys_taken();
    ASSERT_TRUE(fake_input_send("event0", EV_KEY, code, 1));
    ASSERT_TRUE(fake_input_send("event0", EV_KEY, code, 0));
    ASSERT_TRUE(eventually([this, taken] { return screen_keys_taken() > taken && (screen_key_awaited() || done_); }));
  }

  static ScreenSnapshot shown() {
    ScreenSnapshot s;
    screen_snapshot(&s);
    return s;
  }
  static int selection() { return shown().menu_selection; }
  static std::string menu_row(int row) {
    ScreenSnapshot s = shown();
    return s.menu_shown ? s.menu[row] : "(no menu)";
  }
  static std::string log() {
    fflush(stderr);
    return fake_read_file("/stderr.log");
  }

  std::thread menu_;
  std::atomic<bool> done_{false};
  int saved_stderr_ = -1;
};

TEST_F(MenuTest, VolumeKeysMoveAndClampPowerChooses) {
  store_boot_message(make_boot_message("boot-recovery", "", "recovery\n--wipe_cache\n"));
  fake_write_file(COMMAND_FILE, "--wipe_cache\n");
  start_menu();
  // Every pass starts by finishing the run, so that leaving now boots normally.
  EXPECT_EQ(field(stored_boot_message().command, 32), "");
  EXPECT_FALSE(fake_file_exists(COMMAND_FILE));
  EXPECT_EQ(menu_row(0), "Halcyon system recovery <3e>");
  EXPECT_EQ(menu_row(2), "Halcyon system recovery utility");
  EXPECT_EQ(menu_row(4), "reboot system now");
  EXPECT_EQ(menu_row(8), "touchscreen firmware update");
  expect_shown_page("tests/menu/golden/main_menu.png");

  struct {
    int key, selection;
  } steps[] = {
      {KEY_VOLUMEUP, 0},   {KEY_VOLUMEDOWN, 1}, {KEY_DOWN, 2},   {KEY_VOLUMEDOWN, 3}, {KEY_VOLUMEDOWN, 4},
      {KEY_VOLUMEDOWN, 4}, {KEY_UP, 3},         {KEY_A, 3},      {KEY_VOLUMEUP, 2},   {KEY_VOLUMEUP, 1},
      {KEY_VOLUMEUP, 0},   {KEY_VOLUMEUP, 0},
  };
  for (auto& s : steps) {
    press(s.key);
    EXPECT_EQ(selection(), s.selection) << s.key;
  }
  press(KEY_POWER);
  EXPECT_TRUE(done_);
  EXPECT_TRUE(fake_reboots().empty());  // the run restarts, not the menu
}

TEST_F(MenuTest, HiddenTextMapsEveryKeyToNothingUntilHomeShowsIt) {
  start_menu();
  press(KEY_HOME);
  // The input thread queues the key before it toggles the text.
  EXPECT_TRUE(eventually([] { return screen_text_visible() == 0; }));
  for (int key : {KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_POWER, KEY_ENTER}) press(key);
  EXPECT_FALSE(done_);
  EXPECT_EQ(selection(), 0);
  press(KEY_HOME);
  EXPECT_TRUE(eventually([] { return screen_text_visible() == 1; }));
  for (int key : {KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_ENTER}) press(key);
  // Wipe cache, then back in the menu (the text is shown) with item 0.
  EXPECT_NE(log().find("\n-- Wiping cache...\n"), std::string::npos) << log();
  EXPECT_NE(log().find("Cache wipe complete.\n"), std::string::npos) << log();
  EXPECT_FALSE(done_);
  EXPECT_EQ(selection(), 0);
}

TEST_F(MenuTest, WipeDataAsksAndNoWipesNothing) {
  start_menu();
  press(KEY_VOLUMEDOWN);
  press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_EQ(menu_row(2), "Confirm wipe of all user data?");
  EXPECT_EQ(menu_row(3), "  THIS CAN NOT BE UNDONE.");
  EXPECT_EQ(menu_row(5), " No");
  EXPECT_EQ(menu_row(6), " Yes -- delete all user data");
  press(KEY_VOLUMEDOWN);
  expect_shown_page("tests/menu/golden/confirm_menu.png");
  press(KEY_VOLUMEUP);
  size_t commands = fake_system_commands().size();
  press(KEY_POWER);  // " No"
  EXPECT_EQ(menu_row(4), "reboot system now");
  EXPECT_EQ(log().find("Wiping data"), std::string::npos);
  EXPECT_EQ(fake_system_commands().size(), commands);

  // " Yes -- delete all user data" wipes: the data and the cache partition
  // are formatted.
  fake_write_file("/data_pseudo/user/photo.jpg", "private");
  fake_set_system_handler([](const std::string& command) {
    if (command == "/system/bin/mke2fs -b 4096 /dev/block/mmcblk0p13")
      unlink(fake_host_path("/data_pseudo/user/photo.jpg").c_str());
    return 0;
  });
  press(KEY_VOLUMEDOWN);
  press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_TRUE(eventually([this] { return log().find("Data wipe complete.\n") != std::string::npos; })) << log();
  EXPECT_NE(log().find("\n-- Wiping data...\n"), std::string::npos);
  EXPECT_FALSE(fake_file_exists("/data_pseudo/user/photo.jpg"));
  std::vector<std::string> run = fake_system_commands();
  EXPECT_EQ(std::vector<std::string>(run.begin() + long(commands), run.end()),
            (std::vector<std::string>{"/system/bin/mke2fs -b 4096 /dev/block/mmcblk0p13",
                                      "/system/bin/tune2fs -j -C 1 /dev/block/mmcblk0p13",
                                      "/system/bin/e2fsck -fy /dev/block/mmcblk0p13",
                                      "/system/bin/mke2fs -b 4096 /dev/block/mmcblk0p6",
                                      "/system/bin/tune2fs -j -C 1 /dev/block/mmcblk0p6",
                                      "/system/bin/e2fsck -fy /dev/block/mmcblk0p6"}));
}

// A wipe whose format fails says only that it failed, with the error icon.
TEST_F(MenuTest, FailedWipesSayOnlyThatTheyFailed) {
  fake_set_system_handler(
      [](const std::string& command) { return command.find("mke2fs") != std::string::npos ? 1 << 8 : 0; });
  start_menu();
  for (int key : {KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_POWER, KEY_VOLUMEDOWN, KEY_POWER}) press(key);
  EXPECT_TRUE(eventually([this] { return log().find("Data wipe failed.\n") != std::string::npos; })) << log();
  for (int key : {KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_POWER}) press(key);
  EXPECT_TRUE(eventually([this] { return log().find("\n-- Wiping cache...\n") != std::string::npos; })) << log();
  EXPECT_NE(log().find("Cache wipe failed.\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("wipe complete"), std::string::npos) << log();
  EXPECT_EQ(shown().backdrop, BACKDROP_ERROR);
}

TEST_F(MenuTest, FailedCardInstallShowsTheErrorIconAndReturns) {
  start_menu();
  press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_NE(log().find("\n-- Install from sdcard...\n"), std::string::npos) << log();
  EXPECT_NE(log().find("Installation aborted.\n"), std::string::npos) << log();
  EXPECT_EQ(shown().backdrop, BACKDROP_ERROR);
  EXPECT_TRUE(fake_reboots().empty());
  EXPECT_FALSE(done_);
  EXPECT_FALSE(fake_file_exists("/fat"));  // unmounted and removed
}

TEST_F(MenuTest, SuccessfulCardInstallRestartsAtOnce) {
  fake_make_block_device("/dev/block/mmcblk1p1", 4096);
  fake_make_block_device("/dev/block/mmcblk0p1", 4096);
  ASSERT_TRUE(fake_write_file("/res/keys", key_text({"key1"})));
  ASSERT_TRUE(write_signed_package("/sdcard/update.zip", "#!/bin/sh\nexit 0\n"));
  start_menu();
  int syncs = fake_sync_count();
  press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_TRUE(eventually([] { return !fake_reboots().empty(); })) << log();
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
  EXPECT_GT(fake_sync_count(), syncs);
  // The fake's restart returns: with the text shown the menu goes on.
  EXPECT_TRUE(eventually([this] { return log().find("\nInstall from sdcard complete.\n") != std::string::npos; }));
}

TEST_F(MenuTest, TouchPanelRequest) {
  start_menu();
  for (int i = 0; i < 4; i++) press(KEY_VOLUMEDOWN);
  press(KEY_POWER);  // no card
  EXPECT_NE(log().find("\n-- updat the tp firmware...\n"), std::string::npos) << log();
  EXPECT_NE(log().find("E:can't mount SDCARD\n"), std::string::npos) << log();

  fake_make_block_device("/dev/block/mmcblk1p1", 4096);
  ASSERT_TRUE(fake_write_file("/sys/touch_screen/update_firmware", "0\n"));
  for (int i = 0; i < 4; i++) press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_NE(log().find("E:please check the firmware in your sdcard!\n"), std::string::npos) << log();
  EXPECT_EQ(fake_read_file("/sys/touch_screen/update_firmware"), "2");

  // Without the driver's file nothing is written and the request failed.
  ASSERT_EQ(unlink(fake_host_path("/sys/touch_screen/update_firmware").c_str()), 0);
  for (int i = 0; i < 4; i++) press(KEY_VOLUMEDOWN);
  press(KEY_POWER);
  EXPECT_NE(log().find("E:update failed!.\n"), std::string::npos) << log();
  EXPECT_FALSE(fake_file_exists("/sys/touch_screen/update_firmware"));
}

// A whole run without arguments ends in the menu; "reboot system now"
// finishes it with a restart.
TEST_F(DeviceTest, RunWithoutWorkShowsTheMenu) {
  if (g_started) GTEST_SKIP() << "the screen threads already run in this process";
  g_started = true;
  FakeFbConfig fb;
  fb.bpp = 32;
  fake_fb_create(fb);
  ASSERT_TRUE(fake_input_create("event0"));
  std::atomic<bool> done{false};
  {  // the run redirects the standard streams to its log
    SavedStandardStreams saved;
    std::thread run([&done] {
      char name[] = "recovery";
      char* argv[] = {name, nullptr};
      run_recovery(1, argv);
      done = true;
    });
    EXPECT_TRUE(eventually([] { return screen_key_awaited(); }));
    {
      ScreenSnapshot s;
      screen_snapshot(&s);
      EXPECT_TRUE(s.menu_shown);
      EXPECT_STREQ(s.menu[4], "reboot system now");
    }
    EXPECT_TRUE(fake_reboots().empty());
    EXPECT_TRUE(fake_input_send("event0", EV_KEY, KEY_POWER, 1));
    if (eventually([&done] { return done.load(); })) {
      run.join();
    } else {
      ADD_FAILURE() << "the run did not leave the menu";
      run.detach();
    }
  }
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
}

TEST(MenuKeys, KeyTableAndDeviceHooks) {
  struct {
    int key, action;
  } table[] = {
      {KEY_ENTER, MENU_CHOOSE},         {KEY_HOME, MENU_NONE},          {KEY_UP, MENU_MOVE_UP},
      {KEY_DOWN, MENU_MOVE_DOWN},       {KEY_VOLUMEDOWN, MENU_MOVE_DOWN}, {KEY_VOLUMEUP, MENU_MOVE_UP},
      {KEY_POWER, MENU_CHOOSE},         {KEY_A, MENU_NONE},             {0, MENU_NONE},
  };
  for (auto& row : table) {
    EXPECT_EQ(hook_map_menu_key(row.key, 1), row.action) << row.key;
    EXPECT_EQ(hook_map_menu_key(row.key, 0), MENU_NONE) << row.key;
  }
  char keys[512] = {0};
  for (int code = 0; code < 512; code++) {
    EXPECT_EQ(hook_is_display_switch_key(keys, code), code == KEY_HOME);
    EXPECT_FALSE(hook_is_reboot_key(keys, code));
  }
  EXPECT_EQ(hook_menu_action(3), 3);
  EXPECT_EQ(hook_on_start(), 0);
  EXPECT_EQ(hook_before_data_wipe(), 0);

  const char* const headers[] = {"a", "b", nullptr};
  const char** lines = with_title_lines(headers);
  EXPECT_STREQ(lines[0], "Halcyon system recovery <3e>");
  EXPECT_STREQ(lines[1], "");
  EXPECT_STREQ(lines[2], "a");
  EXPECT_STREQ(lines[3], "b");
  EXPECT_EQ(lines[4], nullptr);
  free(lines);
}

}  // namespace
