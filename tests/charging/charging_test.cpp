// The charging mode's pieces, one pass at a time: the sysfs readers, the LED
// table, the battery monitor's decisions, the animation and the display
// timeout, the key handling.
#include <linux/fb.h>
#include <linux/reboot.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "charging_fixture.h"
#include "gfx/gfx.h"
#include "gfx/png_fixture.h"

namespace {

// Runs one monitor pass; a pass that restarts sleeps 100 ms on the virtual
// clock first.
void monitor_pass() {
  std::atomic<bool> done{false};
  // The pass gets a thread of its own because it may sleep on the virtual clock, which this thread
  // has to advance. Called directly, such a pass would wait in its sleep with nobody left to move
  // the time.
  std::thread pass([&done] {
    battery_monitor_step();
    done = true;
  });
  // Advance only once the pass (or a thread it woke) sleeps and nothing
  // that was due is still waking.
  while (!done)
    if (fake_clock_settle(1, 1)) fake_clock_advance(100000);
  pass.join();
}

// Polls in real time, up to 5000 rounds of 1 ms, because the blank call comes from the wake thread
// and not from the caller. The final comparison reads the value again, so the result reflects the
// state at return and not just why the loop ended.
bool wait_for_blank(int value) {
  for (int i = 0; i < 5000 && fake_fb_last_blank() != value; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fake_fb_last_blank() == value;
}

// Hands the event straight to the handler without an input device. A value of 1 is a press, 2 a
// repeat and 0 a release. The event's time stays zero, so the times these tests count on come from
// the virtual clock.
void key(int code, int value) {
  struct input_event event = {};
  event.type = EV_KEY;
  event.code = __u16(code);
  event.value = value;
  charge_key_event(event);
}

TEST_F(ChargingTest, ReadersOfThePowerSupplyFiles) {
  // Rows run in order on the same files: each overwrites or removes what the row before left. A
  // row with null content has to follow one whose file exists, since remove_power_supply asserts
  // that the unlink succeeds.
  struct {
    const char* file;
    const char* content;  // null: no such file
    // Holding the reader as a pointer lets one table cover both functions. For health, "Over
    // voltage" counts as usable while "Over" and "Overheat" do not, so a match on the first word
    // alone would fail here. A missing file gives -1, which stays distinct from the 0 of a bad
    // state.
    int (*reader)();
    int expected;
  } cases[] = {
      {"battery/capacity", "57\n", read_battery_capacity, 57},
      {"battery/capacity", "abc\n", read_battery_capacity, 0},
      {"battery/capacity", "", read_battery_capacity, -1},
      {"battery/capacity", nullptr, read_battery_capacity, -1},
      {"battery/health", "Good\n", read_battery_health, 1},
      {"battery/health", "Over voltage\n", read_battery_health, 1},
      {"battery/health", "Over\n", read_battery_health, 0},
      {"battery/health", "Dead\n", read_battery_health, 0},
      {"battery/health", "Overheat\n", read_battery_health, 0},
      {"battery/health", "\n", read_battery_health, 0},
      {"battery/health", nullptr, read_battery_health, -1},
  };
  for (auto& c : cases) {
    if (c.content) {
      power_supply(c.file, c.content);
    } else {
      remove_power_supply(c.file);
    }
    EXPECT_EQ(c.reader(), c.expected) << c.file << " " << (c.content ? c.content : "(missing)");
  }

  // One missing file makes the answer unknown (-1) even when the other one says 1. A 2 is not
  // taken as online.
  struct {
    const char *usb, *ac;
    int expected;
  } online[] = {
      {"0\n", "0\n", 0}, {"1\n", "0\n", 1}, {"0\n", "1\n", 1}, {"0\n", nullptr, -1},
      {nullptr, "1\n", -1}, {"0\n", "", -1}, {"2\n", "0\n", 0},
  };
  for (auto& c : online) {
    // SetUp and the earlier rows left both files behind. Without the reset, a null entry would
    // still find an old value instead of a missing file.
    fake_kernel_reset();
    if (c.usb) power_supply("usb/online", c.usb);
    if (c.ac) power_supply("ac/online", c.ac);
    EXPECT_EQ(read_charger_online(), c.expected) << (c.usb ? c.usb : "-") << " " << (c.ac ? c.ac : "-");
  }
}

TEST_F(ChargingTest, LedsFollowTheCapacityAndFullHoldsTheLastImage) {
  // The rows sit on both sides of each threshold: 9 is red alone, 10 to 89 red with green, 90 and
  // up green alone. A missing capacity file reads as -1 and so lands in the low band, red.
  struct {
    const char* capacity;
    std::string leds;
  } cases[] = {
      {"9\n", "100"}, {"10\n", "110"}, {"89\n", "110"}, {"90\n", "010"}, {"100\n", "010"}, {nullptr, "100"},
  };
  for (auto& c : cases) {
    if (c.capacity) {
      power_supply("battery/capacity", c.capacity);
    } else {
      remove_power_supply("battery/capacity");
    }
    monitor_pass();
    EXPECT_EQ(leds(), c.leds) << (c.capacity ? c.capacity : "(missing)");
  }
  // The charger and health files from SetUp stay good throughout, so even the unreadable capacity
  // must not lead to a power-off.
  EXPECT_TRUE(fake_reboots().empty());
}

TEST_F(ChargingTest, FullBatteryHoldsLevel5UntilTheCapacityDrops) {
  load_charge_images();
  // The frame is read before the step, so it names the image the next step will draw. After these
  // three rounds it stands at 3, which makes the later jump to 5 the work of the monitor pass.
  for (int expected : {0, 1, 2}) {
    EXPECT_EQ(charging_frame(), expected);
    charge_animation_step();
  }
  power_supply("battery/capacity", "100\n");
  monitor_pass();
  for (int i = 0; i < 3; i++) {
    // Here the step comes before the check, to show that stepping does not move on from 5 or wrap
    // to 0 while the battery is full.
    charge_animation_step();
    EXPECT_EQ(charging_frame(), 5);
  }
  power_supply("battery/capacity", "99\n");
  monitor_pass();
  // Checked before a further step: the monitor pass itself sends the animation back to 0, and the
  // next step then goes on to 1.
  EXPECT_EQ(charging_frame(), 0);
  charge_animation_step();
  EXPECT_EQ(charging_frame(), 1);
}

// A solid image of an odd size, so that centring truncates: on the 480 x 800
// display its box is x 229 to 249, y 384 to 414.
const int kBoxWidth = 21, kBoxHeight = 31, kBoxLeft = 229, kBoxTop = 384;

void write_solid_level(int index, uint32_t colour) {
  PngSpec spec;
  spec.width = kBoxWidth;
  spec.height = kBoxHeight;
  // Each pixel is pushed as three bytes, red first: 0xFF0000 becomes FF 00 00. The whole image
  // takes 21 * 31 * 3 = 1953 bytes.
  for (int i = 0; i < kBoxWidth * kBoxHeight; i++)
    for (int shift : {16, 8, 0}) spec.pixels.push_back(uint8_t(colour >> shift));
  ASSERT_TRUE(fake_write_file("/res/images/level" + std::to_string(index) + ".png", png_encode(spec)));
}

// The colour filling the image's box on the shown page, or "?" when the box
// is uneven or anything around it is not black.
std::string shown_box() {
  // Samples the four corners of the box and not its whole area. An image shifted by one pixel
  // leaves a corner black or colours a neighbour, so it ends as "?". A fully black screen passes
  // both checks and gives "000000", which is how a missing image shows up.
  const int right = kBoxLeft + kBoxWidth - 1, bottom = kBoxTop + kBoxHeight - 1;
  const uint32_t inside = fake_fb_rgb(kBoxLeft, kBoxTop);
  bool even = fake_fb_rgb(right, bottom) == inside && fake_fb_rgb(kBoxLeft, bottom) == inside &&
              fake_fb_rgb(right, kBoxTop) == inside;
  bool black_around = fake_fb_rgb(kBoxLeft - 1, kBoxTop) == 0 && fake_fb_rgb(kBoxLeft, kBoxTop - 1) == 0 &&
                      fake_fb_rgb(right + 1, bottom) == 0 && fake_fb_rgb(right, bottom + 1) == 0 &&
                      fake_fb_rgb(0, 0) == 0 && fake_fb_rgb(479, 799) == 0;
  if (!even || !black_around) return "?";
  char text[16];
  // Six digits with leading zeros, so that blue comes out as "0000FF" and matches the expected
  // text.
  snprintf(text, sizeof(text), "%06X", inside);
  return text;
}

TEST_F(ChargingTest, EachStepShowsItsImageCentredOnBlack) {
  write_solid_level(0, 0xFF0000);
  // Removed before loading, so that level1 has no bitmap. Loading must carry on past the gap,
  // because level2 is expected on the third step.
  ASSERT_EQ(unlink(fake_host_path("/res/images/level1.png").c_str()), 0);
  write_solid_level(2, 0x00FF00);
  write_solid_level(5, 0x0000FF);
  load_charge_images();
  std::vector<std::string> shown;
  for (int i = 0; i < 3; i++) {
    charge_animation_step();
    shown.push_back(shown_box());
  }
  // Full: the last image, held.
  power_supply("battery/capacity", "100\n");
  // The steps so far used levels 0 to 2. This pass sees 100 and moves the animation to level 5, so
  // levels 3 and 4, still the images from SetUp, are not shown.
  monitor_pass();
  for (int i = 0; i < 2; i++) {
    charge_animation_step();
    shown.push_back(shown_box());
  }
  // The step whose image is missing is black: the frame before it is cleared.
  EXPECT_EQ(shown, (std::vector<std::string>{"FF0000", "000000", "00FF00", "0000FF", "0000FF"}));
}

TEST_F(ChargingTest, MissingImageIsReportedAtEveryStepThatReachesIt) {
  ASSERT_EQ(unlink(fake_host_path("/res/images/level1.png").c_str()), 0);
  testing::internal::CaptureStderr();
  load_charge_images();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("I:Failed to create bitmap level1\n(Code -1)\n"), std::string::npos) << log;
  EXPECT_EQ(draw_charge_frame(0), 0);
  // A second capture, because the two reports differ: loading gives the failure with its code,
  // while drawing names the bitmap and returns -1. The text is compared whole, spelling included,
  // so an additional line would fail too.
  testing::internal::CaptureStderr();
  EXPECT_EQ(draw_charge_frame(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "I:bitmap level1 not exsit\n");
}

TEST_F(ChargingTest, UnpluggedChargerOrUnusableBatteryPowersOff) {
  struct {
    const char *usb, *ac, *health;
    std::string message;  // "" = no power-off
  } cases[] = {
      {"0\n", "0\n", "Good\n", "E:charge is disconnect, system will power down!\n"},
      {"0\n", nullptr, "Good\n", ""},
      {"1\n", "0\n", "Over voltage\n", ""},
      {"1\n", "0\n", "Dead\n", "E:battery is removed, system will power down!\n"},
      {"1\n", "0\n", nullptr, ""},
  };
  for (auto& c : cases) {
    // Each row starts without the files and the recorded reboots of the one before, so the
    // power-off list holds just this row's call. The LED files are gone as well, which the
    // monitor's LED writes have to tolerate.
    fake_kernel_reset();
    power_supply("battery/capacity", "50\n");
    power_supply("usb/online", c.usb);
    // A missing ac or health file makes its reader return -1. The table expects no power-off then:
    // it takes a definite 0, not an unknown, to shut the phone down.
    if (c.ac) power_supply("ac/online", c.ac);
    if (c.health) power_supply("battery/health", c.health);
    // The clock is set up again after the reset and before the pass, since monitor_pass waits on
    // the virtual clock.
    fake_clock_enable(1000000, 1000);
    testing::internal::CaptureStderr();
    monitor_pass();
    std::string log = testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_TRUE(fake_reboots().empty()) << c.usb << " " << (c.health ? c.health : "-");
      EXPECT_EQ(log.find("power down"), std::string::npos) << log;
    } else {
      EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_POWER_OFF}) << c.message;
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
  }
}

TEST_F(ChargingTest, PowerKeyHeldThroughTwoTicksRestartsWithChargingDisabled) {
  load_charge_images();  // so that the presses wake the display at once
  key(KEY_POWER, 1);  // at 1000
  fake_clock_advance(1000000);
  monitor_pass();
  key(KEY_POWER, 2);  // repeats change nothing
  key(KEY_POWER, 0);  // released after one tick
  // Five seconds would be more than enough for two ticks if the press still counted, so this pass
  // shows that the release ended it.
  fake_clock_advance(5000000);
  monitor_pass();
  EXPECT_TRUE(fake_reboots().empty());
  // -1 means the misc record does not carry its magic yet: nothing has been written to it.
  EXPECT_EQ(disable_charge(), -1);

  key(KEY_POWER, 1);  // at 1006
  // Ticks follow whole seconds of wall time. 1.9 s after the press at 1006 the clock reads 1007,
  // one tick; the 0.1 s added below brings it to 1008 and the second tick.
  fake_clock_advance(1900000);
  monitor_pass();  // 1007: one tick
  EXPECT_TRUE(fake_reboots().empty());
  fake_clock_advance(100000);
  // Taken just before the pass that restarts, so that the comparison below counts a sync made by
  // that pass.
  int syncs = fake_sync_count();
  monitor_pass();  // 1008
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
  EXPECT_EQ(disable_charge(), 1);
  EXPECT_GT(fake_sync_count(), syncs);
}

TEST_F(ChargingTest, DisplayGoesOffAfterTenSecondsAndKeysWakeIt) {
  load_charge_images();
  // Ties the timeout to the clock's start at 1000. The step at 1010 sees a difference of 10 and
  // keeps the display on; the one at 1011 sees 11 and turns it off.
  charging_set_last_key_time(1000);
  fake_clock_advance(10000000);
  charge_animation_step();  // 10 s: not more than 10
  EXPECT_TRUE(charging_display_on());
  EXPECT_EQ(fake_fb_last_blank(), -1);
  fake_clock_advance(1000000);
  charge_animation_step();
  EXPECT_FALSE(charging_display_on());
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);

  // Volume repeats and releases renew the time but do not wake the display.
  key(KEY_VOLUMEUP, 2);
  key(KEY_VOLUMEUP, 0);
  key(KEY_HOME, 1);  // not one of the charging keys
  // There is no event to wait for when nothing should happen. The real pause gives a wrongly
  // started wake thread time to make its blank call before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);
  EXPECT_FALSE(charging_display_on());

  // The flag is set before the key call returns, while the blank call follows on the wake thread.
  // That is why the first is checked directly and the second is waited for.
  key(KEY_VOLUMEDOWN, 1);
  EXPECT_TRUE(charging_display_on());
  EXPECT_TRUE(wait_for_blank(5));
  // The count starts again from the press.
  fake_clock_advance(10000000);
  charge_animation_step();
  EXPECT_TRUE(charging_display_on());
  fake_clock_advance(1000000);
  charge_animation_step();
  EXPECT_FALSE(charging_display_on());

  key(KEY_POWER, 1);
  EXPECT_TRUE(charging_display_on());
  EXPECT_TRUE(wait_for_blank(5));
}

TEST_F(ChargingTest, AWakeThreadThatCannotBeCreatedIsReported) {
  load_charge_images();
  // The fault stays in force for both presses, hence the same line twice in the expected log. The
  // display flag still turns on, though no thread reached the framebuffer.
  fake_inject(FakeFault{FAKE_THREAD, "", EAGAIN, 0, -1});
  testing::internal::CaptureStderr();
  key(KEY_POWER, 1);
  key(KEY_VOLUMEUP, 1);
  const std::string line = std::string("E:can't start the display wake thread: ") + strerror(EAGAIN) + "\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  EXPECT_TRUE(charging_display_on());
  EXPECT_EQ(fake_fb_last_blank(), -1);
}

TEST_F(ChargingTest, AFailedWakeIsRetriedOnce) {
  load_charge_images();
  FakeFault fault;
  fault.call = FAKE_IOCTL;
  fault.request = FBIOBLANK;
  // Just the first blank call fails, so the later ones of the same wake go through.
  fault.times = 1;
  fake_inject(fault);
  std::thread wake(wake_display);
  // The clock may move only once the wake is asleep; an advance made earlier would pass before the
  // sleep began. The course is: failed call, 50 ms, display powered down, 50 ms, then the call
  // with 5.
  ASSERT_TRUE(fake_clock_wait_sleepers(1));
  fake_clock_advance(50000);
  ASSERT_TRUE(fake_clock_settle(1));  // off, then asleep again
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);
  fake_clock_advance(50000);
  wake.join();
  EXPECT_EQ(fake_fb_last_blank(), 5);
}

TEST_F(ChargingTest, LedWritesGoToTheRootsSysfsAndMissingLedsAreSkipped) {
  // Red and blue are set and green is zero, giving "101".
  set_charge_leds(0xFF00FF);
  EXPECT_EQ(leds(), "101");
  ASSERT_EQ(unlink(fake_host_path(led_path("green")).c_str()), 0);
  // The LED's directory goes too, so a write that created missing parts of the path would be
  // noticed below.
  ASSERT_EQ(rmdir(fake_host_path("/sys/class/leds/green").c_str()), 0);
  set_led("green", true);
  EXPECT_FALSE(fake_file_exists(led_path("green")));

  // A device that refuses every write.
  ASSERT_EQ(unlink(fake_host_path(led_path("red")).c_str()), 0);
  // Writes to /dev/full fail with "no space left" even for root, which permission bits would not
  // stop. The old file had to go first, because symlink refuses an existing name.
  ASSERT_EQ(symlink("/dev/full", fake_host_path(led_path("red")).c_str()), 0);
  testing::internal::CaptureStderr();
  set_led("red", false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "E:write file sys/class/leds/red/brightness failed\n");
}

}  // namespace
