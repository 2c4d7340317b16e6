// The screen's two threads, running: the input thread feeding the key queue
// and toggling the text, the progress thread on the virtual clock. The
// threads live until the process ends, so each test needs a process of its
// own (CTest runs them that way); a second one in the same process skips.
#include <chrono>
#include <thread>

#include "screen_fixture.h"

namespace {

bool g_started = false;

class ScreenThreadsTest : public ScreenTest {
 protected:
  void SetUp() override {
    if (g_started) GTEST_SKIP() << "the screen threads already run in this process";
    ScreenTest::SetUp();
    bring_up();
    start_screen_threads();
    g_started = true;
    ASSERT_TRUE(fake_clock_wait_sleepers(1));  // the progress thread
  }
};

bool wait_for_flips(int n) {
  for (int i = 0; i < 5000 && gfx_double_flips() < n; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return gfx_double_flips() >= n;
}

TEST_F(ScreenThreadsTest, KeysArriveInOrderAtAWaitingMainThread) {
  std::vector<int> keys;
  std::thread taker([&keys] {
    for (int i = 0; i < 3; i++) keys.push_back(screen_wait_key());
  });
  gfx_double_send(EV_KEY, KEY_VOLUMEDOWN, 1);
  gfx_double_send(EV_KEY, KEY_VOLUMEDOWN, 0);
  gfx_double_send(EV_REL, REL_Y, 5);
  gfx_double_send(EV_KEY, KEY_POWER, 1);
  taker.join();
  EXPECT_EQ(keys, (std::vector<int>{KEY_VOLUMEDOWN, KEY_DOWN, KEY_POWER}));
}

TEST_F(ScreenThreadsTest, HomeFromTheInputThreadHidesTheTextWhileTheMainThreadDraws) {
  const char* const items[] = {"a", "b", nullptr};
  screen_menu_start(nullptr, items);
  gfx_double_send(EV_KEY, KEY_HOME, 1);
  for (int i = 0; i < 50; i++) screen_menu_select(i % 2);
  ASSERT_TRUE(gfx_double_wait_input_idle());
  EXPECT_EQ(screen_text_visible(), 0);
  gfx_double_send(EV_KEY, KEY_HOME, 1);
  ASSERT_TRUE(gfx_double_wait_input_idle());
  EXPECT_EQ(screen_text_visible(), 1);
  EXPECT_EQ(screen_wait_key(), KEY_HOME);
}

TEST_F(ScreenThreadsTest, ProgressThreadAnimatesEveryFifteenthOfASecondWhileHidden) {
  set_text_visible(0);
  screen_show_indeterminate_progress();
  int flips = gfx_double_flips();
  for (int frame : {2, 3, 4}) {
    fake_clock_advance(66666);
    ASSERT_TRUE(wait_for_flips(++flips));
    ASSERT_TRUE(fake_clock_wait_sleepers(1));  // asleep again before the next step
    EXPECT_TRUE(frame_has("blit indeterminate" + std::to_string(frame) + " 0 0 300 20 90 615"));
  }
}

TEST_F(ScreenThreadsTest, ProgressThreadAdvancesATimedSegment) {
  screen_show_progress(1.0f, 10);
  int flips = gfx_double_flips();
  for (int second = 1; second <= 3; second++) {
    fake_clock_advance(1000000);
    ASSERT_TRUE(wait_for_flips(++flips));
    ASSERT_TRUE(fake_clock_wait_sleepers(1));  // asleep again before the next step
    EXPECT_TRUE(frame_has("blit progress_fill 0 0 " + std::to_string(30 * second) + " 20 90 615"));
  }
}

}  // namespace
