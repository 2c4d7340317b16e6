// A phone plugged into a charger, on the fake kernel: framebuffer, the six
// battery images, the power-supply and LED files of sysfs, the misc device,
// and the virtual clock at wall time 1000.
#pragma once

#include <string.h>

#include <string>

#include "charging_internal.h"
#include "fake_test.h"
#include "screen/screen_pictures.h"

class ChargingTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    FakeFbConfig fb;
    fb.bpp = 32;
    fake_fb_create(fb);
    install_images({"level0", "level1", "level2", "level3", "level4", "level5"});
    power_supply("battery/capacity", "50\n");
    power_supply("usb/online", "1\n");
    power_supply("ac/online", "0\n");
    power_supply("battery/health", "Good\n");
    for (const char* led : {"red", "green", "blue"}) ASSERT_TRUE(fake_write_file(led_path(led), "0"));
    ASSERT_TRUE(fake_make_block_device("/dev/block/mmcblk0p7", 4096));
    fake_clock_enable(1000000, 1000);
    charging_reset_state();
  }

  static std::string led_path(const std::string& led) { return "/sys/class/leds/" + led + "/brightness"; }
  static void power_supply(const std::string& file, const std::string& content) {
    ASSERT_TRUE(fake_write_file("/sys/class/power_supply/" + file, content));
  }
  static void remove_power_supply(const std::string& file) {
    ASSERT_EQ(unlink(fake_host_path("/sys/class/power_supply/" + file).c_str()), 0);
  }
  // "red green blue" as the LED files hold them, e.g. "110".
  static std::string leds() {
    return fake_read_file(led_path("red")) + fake_read_file(led_path("green")) + fake_read_file(led_path("blue"));
  }
  // The disable_charge word of the maker's misc record, and its magic.
  static int disable_charge() {
    std::string misc = fake_read_file("/dev/block/mmcblk0p7");
    if (misc.substr(0, 8) != "MISC!!!!") return -1;
    int32_t value;
    memcpy(&value, misc.data() + 12, 4);
    return value;
  }
};
