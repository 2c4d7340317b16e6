// The charging mode. The power-supply readers and the LEDs are called
// directly; everything else runs whole in a child process per test, since the
// mode never returns: the mode on the child's main thread, a script on a
// thread of its own driving the virtual clock, the keys and the sysfs files.
// The child ends in the fake restart or power-off, or with kScriptDone when
// the script finishes first. The script's notes come back through a pipe,
// the child's standard error through a file.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "charging.h"
#include "fake/fake_test.h"
#include "gfx/png_fixture.h"

#if defined(__SANITIZE_THREAD__)
// A race in a child must end it at once: its exit status is what the test sees.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif

namespace {

const char kCapacity[] = "/sys/class/power_supply/battery/capacity";
const char kUsbOnline[] = "/sys/class/power_supply/usb/online";
const char kAcOnline[] = "/sys/class/power_supply/ac/online";
const char kHealth[] = "/sys/class/power_supply/battery/health";
const char kMisc[] = "/dev/block/mmcblk0p7";
const char kChildLog[] = "/tmp/charging-child.log";

const int kScriptDone = 0;
const int kUnsettled = 2;

// A small display, and the animation images as solid colours of their own.
const int kScreenWidth = 64, kScreenHeight = 96;
const int kImageWidth = 21, kImageHeight = 31;
// The image's box: (64 - 21) / 2 and (96 - 31) / 2.
const int kLeft = 21, kTop = 32, kRight = kLeft + kImageWidth - 1, kBottom = kTop + kImageHeight - 1;
const uint32_t kLevelColours[6] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF};

std::string level_image(uint32_t colour) {
  PngSpec spec;
  spec.width = kImageWidth;
  spec.height = kImageHeight;
  for (int i = 0; i < kImageWidth * kImageHeight; i++) {
    spec.pixels.push_back(uint8_t(colour >> 16));
    spec.pixels.push_back(uint8_t(colour >> 8));
    spec.pixels.push_back(uint8_t(colour));
  }
  return png_encode(spec);
}

std::string led(const char* name) { return fake_read_file(std::string("/sys/class/leds/") + name + "/brightness"); }

// Which LEDs are on, red green blue: "110" for red and green.
std::string leds() { return led("red") + led("green") + led("blue"); }

// The animation image the display shows: its name, "black" for none, "?" for
// anything else (a wrong place, a mixed picture).
std::string shown_frame() {
  const uint32_t inside = fake_fb_rgb(kLeft, kTop);
  const bool box_even = fake_fb_rgb(kRight, kBottom) == inside && fake_fb_rgb(kLeft, kBottom) == inside &&
                        fake_fb_rgb(kRight, kTop) == inside;
  const bool outside_black = fake_fb_rgb(kLeft - 1, kTop) == 0 && fake_fb_rgb(kLeft, kTop - 1) == 0 &&
                             fake_fb_rgb(kRight + 1, kBottom) == 0 && fake_fb_rgb(kRight, kBottom + 1) == 0;
  if (!box_even || !outside_black) return "?";
  if (inside == 0) return "black";
  for (int i = 0; i < 6; i++)
    if (inside == kLevelColours[i]) return "level" + std::to_string(i);
  return "?";
}

// Waits (really) for a display switch that a short-lived wake thread makes;
// gives the last one seen.
int wait_blank(int value) {
  for (int i = 0; i < 10000 && fake_fb_last_blank() != value; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fake_fb_last_blank();
}

class Script {
 public:
  explicit Script(int notes) : notes_(notes) {}

  // The mode has started: all four of its threads sleep; the key thread's
  // first pause is run out so that it waits for input.
  void started() {
    settle(4);
    fake_clock_advance(1000);
    settle(3);
  }
  // Advances the clock and waits until the threads it woke sleep again: the
  // main, animation and monitor threads (the key thread waits for input).
  void tick(int64_t microseconds) {
    fake_clock_advance(microseconds);
    settle(3);
  }
  // One key event, handled once the key thread sleeps after it; its pause is
  // then run out so that it waits for the next one.
  void key(int code, int value) {
    fake_input_send("event0", EV_KEY, code, value);
    settle(4);
    fake_clock_advance(1000);
    settle(3);
  }
  // Unbuffered: the child may end at any moment.
  void note(const std::string& text) {
    std::string line = text + "\n";
    if (write(notes_, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
  }

 private:
  void settle(int sleepers) {
    if (fake_clock_wait_idle(sleepers, 30000)) return;
    note("unsettled");
    _exit(kUnsettled);
  }

  int notes_;
};

struct ChargingRun {
  int status;
  std::vector<std::string> notes;
  std::string log;
};

ChargingRun run_charging(const std::function<void(Script&)>& script) {
  int notes[2];
  if (pipe(notes) != 0) return ChargingRun{-1, {}, "no pipe"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(notes[0]);
    int log = open(fake_host_path(kChildLog).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 2);
    fake_set_reboot_exits(true);
    fake_clock_enable();
    std::thread([&script, &notes] {
      Script s(notes[1]);
      s.started();
      script(s);
      _exit(kScriptDone);
    }).detach();
    enter_charging_mode();
  }
  close(notes[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(notes[0], buf, sizeof(buf))) > 0;) text.append(buf, size_t(n));
  close(notes[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChargingRun run{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}, fake_read_file(kChildLog)};
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    run.notes.push_back(text.substr(at, end - at));
  return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ChargingTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    FakeFbConfig display;
    display.xres = kScreenWidth;
    display.yres = kScreenHeight;
    fake_fb_create(display);
    fake_input_create("event0");
    fake_make_block_device(kMisc, 64 * 1024);
    for (int i = 0; i < 6; i++)
      fake_write_file("/res/images/level" + std::to_string(i) + ".png", level_image(kLevelColours[i]));
    for (const char* name : {"red", "green", "blue"})
      fake_write_file(std::string("/sys/class/leds/") + name + "/brightness", "");
    fake_write_file(kUsbOnline, "1\n");
    fake_write_file(kAcOnline, "0\n");
    fake_write_file(kCapacity, "50\n");
    fake_write_file(kHealth, "Good\n");
  }
};

// ---- the readers and the LEDs, called directly ----------------------------------------------

using ChargingFilesTest = FakeKernelTest;

TEST_F(ChargingFilesTest, PowerSupplyReadersParseTheFirstLineAndGiveMinusOneWhenUnreadable) {
  struct Case {
    const char* capacity;  // null: no file
    int expected;
  };
  for (const Case& c : {Case{"57\n", 57}, Case{"100", 100}, Case{"abc\n", 0}, Case{"", -1}, Case{nullptr, -1}}) {
    unlink(fake_host_path(kCapacity).c_str());
    if (c.capacity != nullptr) fake_write_file(kCapacity, c.capacity);
    EXPECT_EQ(read_battery_capacity(), c.expected) << (c.capacity ? c.capacity : "no file");
  }
  fake_write_file(kCapacity, "80\n");
  fake_inject({FAKE_READ, "capacity"});
  EXPECT_EQ(read_battery_capacity(), -1);

  struct Online {
    const char* usb;
    const char* ac;
    int expected;
  };
  for (const Online& c : {Online{"1\n", "0\n", 1}, Online{"0\n", "1\n", 1}, Online{"0\n", "0\n", 0},
                          Online{"2\n", "\n", 0}, Online{"1\n", nullptr, -1}, Online{nullptr, "1\n", -1},
                          Online{"1\n", "", -1}}) {
    unlink(fake_host_path(kUsbOnline).c_str());
    unlink(fake_host_path(kAcOnline).c_str());
    if (c.usb != nullptr) fake_write_file(kUsbOnline, c.usb);
    if (c.ac != nullptr) fake_write_file(kAcOnline, c.ac);
    EXPECT_EQ(read_charger_online(), c.expected) << (c.usb ? c.usb : "-") << " " << (c.ac ? c.ac : "-");
  }

  struct Health {
    const char* health;
    int expected;
  };
  for (const Health& c : {Health{"Good\n", 1}, Health{"Over voltage\n", 1}, Health{"Goodish", 1},
                          Health{"Over heat\n", 0}, Health{"Dead\n", 0}, Health{"\n", 0}, Health{"", -1},
                          Health{nullptr, -1}}) {
    unlink(fake_host_path(kHealth).c_str());
    if (c.health != nullptr) fake_write_file(kHealth, c.health);
    EXPECT_EQ(read_battery_health(), c.expected) << (c.health ? c.health : "no file");
  }
}

TEST_F(ChargingFilesTest, LedsAreReachedFromTheRootAndARefusedWriteIsReported) {
  fake_write_file("/sys/class/leds/red/brightness", "0");
  fake_write_file("/sys/class/leds/green/brightness", "0");
  // No blue LED: skipped without a word. The working directory plays no part.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(fake_host_path("/sys/class").c_str()), 0);
  fake_inject({FAKE_WRITE, "leds/green"});
  testing::internal::CaptureStderr();
  set_charge_leds(0xFFFF00);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "E:write file /sys/class/leds/green/brightness failed\n");
  EXPECT_EQ(fake_read_file("/sys/class/leds/red/brightness"), "1");
  EXPECT_FALSE(fake_file_exists("/sys/class/leds/blue/brightness"));
  set_charge_leds(0x000000);
  EXPECT_EQ(fake_read_file("/sys/class/leds/red/brightness"), "0");
  EXPECT_EQ(fake_read_file("/sys/class/leds/green/brightness"), "0");
  ASSERT_EQ(chdir(cwd), 0);
}

// ---- whole runs --------------------------------------------------------------------------------

TEST_F(ChargingTest, LedsFollowTheCapacityAtEachCheck) {
  ChargingRun run = run_charging([](Script& s) {
    for (const char* capacity : {"9", "10", "89", "90", "100", "99", "missing"}) {
      if (std::string(capacity) == "missing") {
        unlink(fake_host_path(kCapacity).c_str());
      } else {
        fake_write_file(kCapacity, std::string(capacity) + "\n");
      }
      s.tick(100000);
      s.note(std::string(capacity) + " " + leds());
    }
  });
  EXPECT_EQ(run.status, kScriptDone) << run.log;
  EXPECT_EQ(run.notes, (std::vector<std::string>{"9 100", "10 110", "89 110", "90 010", "100 010", "99 010",
                                                 "missing 100"}));
}

TEST_F(ChargingTest, AnimationHoldsTheFullImageAndCyclesFromLevelZeroWhenTheCapacityDrops) {
  unlink(fake_host_path("/res/images/level2.png").c_str());
  fake_write_file(kCapacity, "100\n");
  ChargingRun run = run_charging([](Script& s) {
    for (int i = 0; i < 3; i++) {
      size_t pans = fake_fb_pan_history().size();
      s.tick(1000000);
      s.note(shown_frame() + " +" + std::to_string(fake_fb_pan_history().size() - pans));
    }
    fake_write_file(kCapacity, "50\n");
    s.tick(100000);  // the monitor's check, between two animation steps
    s.tick(900000);
    s.note(shown_frame());
    for (int i = 0; i < 6; i++) {
      s.tick(1000000);
      s.note(shown_frame());
    }
  });
  EXPECT_EQ(run.status, kScriptDone) << run.log;
  EXPECT_EQ(run.notes, (std::vector<std::string>{"level5 +1", "level5 +1", "level5 +1", "level0", "level1", "black",
                                                 "level3", "level4", "level5", "level0"}));
  EXPECT_TRUE(contains(run.log, "I:Failed to create bitmap level2\n(Code -1)\n")) << run.log;
  EXPECT_TRUE(contains(run.log, "I:bitmap level2 not exsit\n")) << run.log;
}

TEST_F(ChargingTest, DisplayGoesOffAfterTenQuietSecondsAndPressesWakeIt) {
  ChargingRun run = run_charging([](Script& s) {
    for (int i = 0; i < 10; i++) s.tick(1000000);
    s.note("10 s " + std::to_string(fake_fb_last_blank()));
    s.tick(1000000);
    s.note("11 s " + std::to_string(fake_fb_last_blank()));
    s.key(KEY_VOLUMEUP, 2);
    s.key(KEY_VOLUMEUP, 0);
    s.tick(1000000);
    s.note("repeat and release " + std::to_string(fake_fb_last_blank()));
    s.key(KEY_VOLUMEDOWN, 1);
    s.note("volume press " + std::to_string(wait_blank(5)));
    for (int i = 0; i < 10; i++) s.tick(1000000);
    s.note("10 s later " + std::to_string(fake_fb_last_blank()));
    s.tick(1000000);
    s.note("11 s later " + std::to_string(fake_fb_last_blank()));
    s.key(KEY_POWER, 1);
    s.key(KEY_POWER, 0);
    s.note("power press " + std::to_string(wait_blank(5)));
  });
  EXPECT_EQ(run.status, kScriptDone) << run.log;
  EXPECT_EQ(run.notes, (std::vector<std::string>{"10 s -1", "11 s 4", "repeat and release 4", "volume press 5",
                                                 "10 s later 5", "11 s later 4", "power press 5"}));
}

TEST_F(ChargingTest, PowerKeyHeldThroughTwoTicksDisablesChargingAndRestarts) {
  std::string misc = fake_read_file(kMisc);
  misc[8] = 3;  // which_parti, kept as it is
  misc[16] = 9;  // reserved, kept as it is
  fake_write_file(kMisc, misc);
  ChargingRun run = run_charging([](Script& s) {
    s.key(KEY_POWER, 1);
    s.key(KEY_POWER, 0);
    for (int i = 0; i < 3; i++) s.tick(1000000);
    s.note("released");
    s.key(KEY_POWER, 1);
    s.tick(1000000);
    s.note("held 1 s");
    s.tick(1000000);
    s.note("held 2 s, disable_charge " + std::to_string(fake_read_file(kMisc)[12]));
    s.tick(100000);
    s.note("no restart");
  });
  EXPECT_EQ(run.status, FAKE_EXIT_RESTART) << run.log;
  EXPECT_EQ(run.notes, (std::vector<std::string>{"released", "held 1 s", "held 2 s, disable_charge 1"}));
  std::string record = fake_read_file(kMisc).substr(0, 20);
  EXPECT_EQ(record, std::string("MISC!!!!\3\0\0\0\1\0\0\0\11\0\0\0", 20));
  EXPECT_TRUE(contains(run.log, "E:which_parti:3\n disable_charge:0\n ")) << run.log;
}

struct SupplyCase {
  const char* name;
  const char* usb;  // null: no file
  const char* ac;
  const char* health;
  int status;
  const char* message;  // null: none about powering down
};

void PrintTo(const SupplyCase& c, std::ostream* out) { *out << c.name; }

class SupplyTest : public ChargingTest, public testing::WithParamInterface<SupplyCase> {};

TEST_P(SupplyTest, MonitorPowersOffOnlyOnAReadableVerdict) {
  const SupplyCase& c = GetParam();
  for (auto file : {std::make_pair(kUsbOnline, c.usb), std::make_pair(kAcOnline, c.ac),
                    std::make_pair(kHealth, c.health)}) {
    unlink(fake_host_path(file.first).c_str());
    if (file.second != nullptr) fake_write_file(file.first, file.second);
  }
  ChargingRun run = run_charging([](Script& s) {
    s.tick(100000);
    s.tick(100000);
  });
  EXPECT_EQ(run.status, c.status) << run.log;
  if (c.message != nullptr) {
    EXPECT_TRUE(contains(run.log, c.message)) << run.log;
  } else {
    EXPECT_FALSE(contains(run.log, "power down")) << run.log;
  }
}

const char kDisconnect[] = "E:charge is disconnect, system will power down!\n";
const char kRemoved[] = "E:battery is removed, system will power down!\n";

INSTANTIATE_TEST_SUITE_P(
    Charging, SupplyTest,
    testing::Values(SupplyCase{"Unplugged", "0\n", "0\n", "Good\n", FAKE_EXIT_POWER_OFF, kDisconnect},
                    SupplyCase{"MainsFileMissing", "0\n", nullptr, "Good\n", kScriptDone, nullptr},
                    SupplyCase{"OverVoltage", "1\n", "0\n", "Over voltage\n", kScriptDone, nullptr},
                    SupplyCase{"Dead", "0\n", "1\n", "Dead\n", FAKE_EXIT_POWER_OFF, kRemoved},
                    SupplyCase{"Overheat", "1\n", "0\n", "Overheat\n", FAKE_EXIT_POWER_OFF, kRemoved},
                    SupplyCase{"HealthFileMissing", "1\n", "0\n", nullptr, kScriptDone, nullptr}),
    [](const testing::TestParamInfo<SupplyCase>& info) { return std::string(info.param.name); });

}  // namespace
