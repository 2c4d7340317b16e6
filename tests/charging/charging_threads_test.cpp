// The whole charging mode running with its threads on the virtual clock and
// an input FIFO. Its threads never end, so each test needs a process of its
// own (CTest runs them that way); a second one in the same process skips.
#include <linux/fb.h>
#include <linux/reboot.h>

#include <chrono>
#include <thread>

#include "charging.h"
#include "charging_fixture.h"

namespace {

bool g_started = false;

// Sleeping on the clock once the mode runs: the main thread, the animation
// and the battery monitor (the key thread waits for input).
const int kSleepers = 3;

class ChargingThreadsTest : public ChargingTest {
 protected:
  void SetUp() override {
    if (g_started) GTEST_SKIP() << "the charging threads already run in this process";
    ChargingTest::SetUp();
    ASSERT_TRUE(fake_input_create("event0"));
    g_started = true;
    std::thread(enter_charging_mode).detach();
    ASSERT_TRUE(fake_clock_wait_sleepers(kSleepers + 1));  // the key thread's first pause too
    step(1000);
  }

  // Moves the clock on and waits until every thread that woke is done.
  static void step(int64_t microseconds) {
    fake_clock_advance(microseconds);
    ASSERT_TRUE(fake_clock_settle(kSleepers));
  }
  static void seconds(int n) {
    for (int i = 0; i < n * 10; i++) step(100000);
  }
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }
};

TEST_F(ChargingThreadsTest, DisplayOffAfterElevenSecondsAndOnWithAVolumePress) {
  seconds(10);
  EXPECT_EQ(fake_fb_last_blank(), -1);
  seconds(1);
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);
  ASSERT_TRUE(fake_input_send("event0", EV_KEY, KEY_VOLUMEUP, 1));
  EXPECT_TRUE(wait_for([] { return fake_fb_last_blank() == 5; }));
  EXPECT_EQ(leds(), "110");
  EXPECT_TRUE(fake_reboots().empty());
}

TEST_F(ChargingThreadsTest, PowerHeldThroughTwoTicksRestartsAfterDisablingCharge) {
  ASSERT_TRUE(fake_input_send("event0", EV_KEY, KEY_POWER, 1));
  ASSERT_TRUE(wait_for([] { return fake_fb_last_blank() == 5; }));
  // The key thread pauses after the event: let it go back to waiting.
  step(1000);
  seconds(1);
  EXPECT_TRUE(fake_reboots().empty());
  seconds(2);
  // The fake's restart returns, so the monitor goes on asking for it.
  ASSERT_FALSE(fake_reboots().empty());
  EXPECT_EQ(fake_reboots()[0], LINUX_REBOOT_CMD_RESTART);
  EXPECT_EQ(disable_charge(), 1);
}

TEST_F(ChargingThreadsTest, UnpluggingTheChargerPowersOff) {
  seconds(1);
  EXPECT_TRUE(fake_reboots().empty());
  power_supply("usb/online", "0\n");
  seconds(1);
  ASSERT_FALSE(fake_reboots().empty());
  EXPECT_EQ(fake_reboots()[0], LINUX_REBOOT_CMD_POWER_OFF);
}

}  // namespace
