// The screen's logic on the recording graphics stand-in: the text ring, the
// menu rows and highlight, the progress bar's arithmetic and redraw rules,
// the key queue and roller, and the single steps of the two threads.
#include <limits.h>
#include <linux/reboot.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "screen_fixture.h"

extern int g_test_reboot_key;

namespace {

using Rows = std::vector<std::string>;

// ---- text log ----------------------------------------------------------------------

// 100 x 90: five rows of ten columns.
TEST_F(ScreenTest, LongLinesWrapAndNewlinesEndRows) {
  bring_up(100, 90);
  screen_print("abcdefghijKLM\n");
  // The final newline has already opened a new row, so the bottom row is empty and the text sits
  // in rows 2 and 3.
  EXPECT_EQ(frame_rows(5), (Rows{"", "", "abcdefghij", "KLM", ""}));
  // A newline that meets a full row just ends it: no empty row in between.
  screen_print("0123456789\nX");
  EXPECT_EQ(frame_rows(5), (Rows{"", "abcdefghij", "KLM", "0123456789", "X"}));
}

TEST_F(ScreenTest, AfterOneLineMoreThanRowsTheFirstHasScrolledAway) {
  bring_up(100, 90);
  screen_print("L0\nL1\nL2\nL3\n");
  screen_print("L4");
  EXPECT_EQ(frame_rows(5), (Rows{"L0", "L1", "L2", "L3", "L4"}));
  // The newline comes first here: it opens a sixth row, which pushes L0 out, and L5 then fills the
  // bottom row.
  screen_print("\nL5");
  EXPECT_EQ(frame_rows(5), (Rows{"L1", "L2", "L3", "L4", "L5"}));
  // The log is drawn yellow over the dimming layer.
  EXPECT_TRUE(frame_has("fill 0 0 100 90"));
  EXPECT_TRUE(frame_has("color 0 0 0 160"));
  EXPECT_TRUE(frame_has("color 255 255 0 255"));
}

TEST_F(ScreenTest, PrintGoesToStandardErrorCutAt255Characters) {
  bring_up(100, 90);
  std::string long_text(300, 'x');
  testing::internal::CaptureStderr();
  screen_print("%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(255, 'x'));
}

// A global, because the sink is a plain function that receives the text and nothing else, so it
// has no other way to reach the test.
std::vector<std::string> g_sunk;
void sink_for_test(const char* text) { g_sunk.push_back(text); }

// screen_print hands its text to the program's sink: standard error until
// one is installed, the screen once it is set up, or any other.
TEST_F(ScreenTest, PrintGoesToTheInstalledSink) {
  // The sink outlives a test, so the default is set explicitly instead of relying on what ran
  // before.
  screen_set_print_sink(nullptr);
  testing::internal::CaptureStderr();
  screen_print("E:early %d\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "E:early 1\n");

  g_sunk.clear();
  screen_set_print_sink(sink_for_test);
  // Captured again to show that an installed sink replaces standard error: the text must not
  // appear in both.
  testing::internal::CaptureStderr();
  screen_print("E:Can't mount %s\n", "/dev/block/x");
  screen_print("%s", std::string(300, 'y').c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_sunk, (std::vector<std::string>{"E:Can't mount /dev/block/x\n", std::string(255, 'y')}));

  // Setting the screen up installs its own sink over sink_for_test, which is why g_sunk still
  // holds two entries after the next print.
  bring_up(100, 90);
  screen_print("on screen\n");
  EXPECT_EQ(frame_rows(5)[3], "on screen");
  EXPECT_EQ(g_sunk.size(), 2u);
  screen_set_print_sink(nullptr);
}

TEST_F(ScreenTest, WithoutDisplayPrintingReachesOnlyTheLog) {
  bring_up(480, 800, gfx_double_standard_images(), false);
  testing::internal::CaptureStderr();
  screen_print("E:no display %d\n", 7);
  const char* const items[] = {"a", nullptr};
  screen_menu_start(items, items);
  // The list has one item, so a menu in force would have clamped 5 to 0; getting 5 back shows that
  // none was started.
  EXPECT_EQ(screen_menu_select(5), 5);  // no menu was shown
  screen_set_background(BACKDROP_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "E:no display 7\n");
  EXPECT_EQ(gfx_double_calls().size(), 0u);
}

TEST_F(ScreenTest, MissingImagesAreReportedAndNotDrawn) {
  std::vector<GfxDoubleImage> images = gfx_double_standard_images();
  images[1].load_result = -3;  // icon_error: not a PNG
  images[2].load_result = -2;  // indeterminate1: no header
  // The capture has to begin before bring_up, since the images are loaded, and their failures
  // reported, during set-up.
  testing::internal::CaptureStderr();
  bring_up(480, 800, images);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("E:Missing bitmap icon_error\n(Code -3)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("I:Bitmap indeterminate1 missing header\n"), std::string::npos) << err;
  // Code -2 has a message of its own and must not also get the general one with the code.
  EXPECT_EQ(err.find("indeterminate1\n(Code"), std::string::npos) << err;

  screen_set_background(BACKDROP_ERROR);
  for (const std::string& call : gfx_double_last_frame()) EXPECT_EQ(call.find("blit"), std::string::npos) << call;
  screen_set_background(BACKDROP_INSTALLING);
  // The icon is centred: (480 - 200) / 2 = 140 and (800 - 100) / 2 = 350. One image that fails to
  // load does not stop the others from being drawn.
  EXPECT_TRUE(frame_has("blit icon_installing 0 0 200 100 140 350"));
}

// ---- menu ----------------------------------------------------------------------------

TEST_F(ScreenTest, MenuRowsHighlightSeparatorAndTheLogBelow) {
  bring_up(100, 180);  // ten rows
  // Nine lines with newlines fill rows 0 to 8 and leave row 9 empty. That empty row counts as one
  // of the four newest log rows below the menu.
  for (int i = 0; i < 9; i++) screen_print("log%d\n", i);
  const char* const headers[] = {"Title 0123456789", "", nullptr};
  const char* const items[] = {"one", "two", "three", nullptr};
  screen_menu_start(headers, items);
  // Rows are cut to nine characters; an empty header row is not drawn; the
  // separator row (5) stays free and the four newest log rows follow.
  EXPECT_EQ(frame_rows(10), (Rows{"Title 012", "", "one", "two", "three", "", "log6", "log7", "log8", ""}));
  // Two header rows put item 0 in row 2, so the highlight starts at 2 x 18 = 36 and ends at 3 x 18
  // + 1 = 55, one pixel into the next row. An empty header still takes up its row.
  EXPECT_TRUE(frame_has("fill 0 36 100 55"));  // highlight on item 0
  // Five menu rows end at 5 x 18 = 90; the separator is two pixels high and starts 8 below that.
  EXPECT_TRUE(frame_has("fill 0 98 100 100"));  // separator under row 4

  EXPECT_EQ(screen_menu_select(1), 1);
  Rows rows = frame_rows(10);
  EXPECT_TRUE(frame_has("fill 0 54 100 73"));
  // The selected item is drawn white between the blue rows.
  std::vector<std::string> frame = gfx_double_last_frame();
  // Text is placed by a y one less than the bottom of its row: item 1 is in row 3, so y is 4 x 18
  // - 1 = 71. The neighbouring entries in the frame are the colour changes around it.
  auto two = std::find(frame.begin(), frame.end(), "text 0 71 two");
  ASSERT_NE(two, frame.end());
  EXPECT_EQ(*(two - 1), "color 255 255 255 255");
  EXPECT_EQ(*(two + 1), "color 64 96 255 255");

  screen_menu_end();
  // Ending the menu gives its rows back to the log, which had kept the lines that were covered.
  EXPECT_EQ(frame_rows(10)[9], "");
  EXPECT_EQ(frame_rows(10)[0], "log0");
}

TEST_F(ScreenTest, MenuLargerThanTheScreenIsCutAtLogRows) {
  bring_up(100, 90);  // five rows
  const char* const headers[] = {"H1", "H2", nullptr};
  const char* const items[] = {"a", "b", "c", "d", "e", nullptr};
  screen_menu_start(headers, items);
  EXPECT_EQ(frame_rows(5), (Rows{"H1", "H2", "a", "b", "c"}));
  // Two headers leave room for three of the five items, so the last index that can be selected is
  // 2, not 4.
  EXPECT_EQ(screen_menu_select(99), 2);
}

TEST_F(ScreenTest, SelectionIsClampedAndRedrawnOnlyWhenItChanges) {
  bring_up();
  const char* const headers[] = {"H", nullptr};
  const char* const items[] = {"a", "b", "c", "d", nullptr};
  EXPECT_EQ(screen_menu_select(3), 3);  // no menu yet: unchanged
  screen_menu_start(headers, items);
  struct {
    int wanted, in_force;
  } cases[] = {{-5, 0}, {99, 3}, {2, 2}, {3, 3}, {4, 3}, {-1, 0}};
  // The cases run on one menu, each starting from the selection the previous one left. The last
  // leaves 0 in force, which the flip check below depends on.
  for (auto& c : cases) EXPECT_EQ(screen_menu_select(c.wanted), c.in_force) << c.wanted;
  int flips = gfx_double_flips();
  EXPECT_EQ(screen_menu_select(0), 0);
  EXPECT_EQ(screen_menu_select(-3), 0);
  EXPECT_EQ(gfx_double_flips(), flips);
}

// ---- progress bar ----------------------------------------------------------------------
// 480 x 800 with a 100-pixel icon and a 300 x 20 bar: left 90, top
// (2400 + 100 - 40) / 4 = 615.

TEST_F(ScreenTest, FractionBarFillsThenEmptiesFromTheSameColumn) {
  bring_up();
  screen_show_progress(1.0f, 0);
  EXPECT_TRUE(frame_has("fill 90 615 390 635"));
  EXPECT_TRUE(frame_has("blit progress_empty 0 0 300 20 90 615"));
  struct {
    float fraction;
    std::string fill, empty;
  } cases[] = {
      {0.4f, "blit progress_fill 0 0 120 20 90 615", "blit progress_empty 120 0 180 20 210 615"},
      {0.5f, "blit progress_fill 0 0 150 20 90 615", "blit progress_empty 150 0 150 20 240 615"},
      {2.0f, "blit progress_fill 0 0 300 20 90 615", ""},  // acts as 1.0
  };
  // The fractions must rise from case to case, because the bar does not move back. At 0.4 the fill
  // takes 300 x 0.4 = 120 columns, and the empty image goes on from its own column 120 at x = 90 +
  // 120 = 210.
  for (auto& c : cases) {
    screen_set_progress(c.fraction);
    EXPECT_TRUE(frame_has(c.fill)) << c.fraction;
    if (!c.empty.empty()) {
      EXPECT_TRUE(frame_has(c.empty)) << c.fraction;
    }
  }
  int flips = gfx_double_flips();
  screen_set_progress(0.2f);  // the bar never moves back
  EXPECT_EQ(gfx_double_flips(), flips);
}

// Portions and fractions out of 0 ... 1, or not numbers at all, as an update
// program may send them: every column blitted is one of the bar's own.
TEST_F(ScreenTest, ProgressOutsideTheWholeDrawsOnlyTheBarsColumns) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct {
    // The limit applies to the product, not to the portion: 3.0 x 0.5 = 1.5 is cut to the whole
    // bar, 300 columns, where a portion cut to 1.0 first would give 150. A product that is not a
    // number counts as 0.
    float portion, fraction;
    int filled;  // columns of progress_fill drawn
  } cases[] = {
      {-0.5f, 1.0f, 0}, {-1e30f, 0.5f, 0}, {1e30f, 0.5f, 300}, {inf, 0.5f, 300}, {-inf, 1.0f, 0},
      {nan, 1.0f, 0},   {0.5f, nan, 0},    {1e-30f, 1.0f, 0},  {3.0f, 0.5f, 300},
  };
  bring_up();
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.portion) + " " + std::to_string(c.fraction));
    // Without the reset each case would start where the previous segment ended, and its expected
    // width would be wrong.
    screen_reset_progress();
    screen_show_progress(c.portion, 0);
    screen_set_progress(c.fraction);
    int filled = 0;
    for (const std::string& call : gfx_double_last_frame()) {
      char name[32];
      int sx, sy, w, h, dx, dy;
      if (sscanf(call.c_str(), "blit %31s %d %d %d %d %d %d", name, &sx, &sy, &w, &h, &dx, &dy) != 7) continue;
      // Both images must put column sx at 90 + sx, so fill and empty meet without a gap or shift.
      // The check covers every blit in the frame, so an icon would fail it too.
      EXPECT_TRUE(sx >= 0 && w >= 0 && sx + w <= 300 && dx == 90 + sx) << call;
      if (std::string(name) == "progress_fill") filled = w;
    }
    EXPECT_EQ(filled, c.filled);
  }
}

TEST_F(ScreenTest, SegmentsAddUpAndResetHidesTheBar) {
  bring_up();
  screen_show_progress(0.5f, 0);
  screen_set_progress(1.0f);
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 150 20 90 615"));
  // A new segment starts where the previous one's portion ends, here at 0.5, so the bar stays at
  // 150 until the next step.
  screen_show_progress(0.5f, 0);
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 150 20 90 615"));
  // 0.5 already done plus 0.5 x 0.5 gives 0.75, and 300 x 0.75 = 225.
  screen_set_progress(0.5f);
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 225 20 90 615"));
  screen_set_progress(1.0f);
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 300 20 90 615"));

  // Portions that add up to more than the whole stop at the bar's end.
  screen_show_progress(0.5f, 0);
  screen_set_progress(1.0f);
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 300 20 90 615"));

  screen_reset_progress();
  for (const std::string& call : gfx_double_last_frame()) EXPECT_EQ(call.find("progress_"), std::string::npos);
  screen_show_progress(0.25f, 0);
  screen_set_progress(1.0f);  // a fresh start: 0 + 1.0 x 0.25
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 75 20 90 615"));
}

TEST_F(ScreenTest, ProgressRedrawsOnlyWhenTheBarEndMovesAPixel) {
  bring_up();
  screen_show_progress(0.5f, 0);  // w = 300 x 0.5 = 150
  int flips = gfx_double_flips();
  screen_set_progress(0.005f);  // 0.75 of a pixel: neither stored nor drawn
  EXPECT_EQ(gfx_double_flips(), flips);
  screen_set_progress(0.0066f);  // 0.99: still within the first pixel, so 0 is kept
  EXPECT_EQ(gfx_double_flips(), flips);
  screen_set_progress(0.01f);  // 1.5
  EXPECT_EQ(gfx_double_flips(), flips + 1);
}

TEST_F(ScreenTest, WhileTextIsHiddenAProgressStepRedrawsTheBarAlone) {
  bring_up();
  set_text_visible(0);
  screen_show_progress(1.0f, 0);  // the first one paints everything
  EXPECT_TRUE(frame_has("fill 0 0 480 800"));
  screen_set_progress(0.5f);
  EXPECT_EQ(gfx_double_last_frame(),
            (std::vector<std::string>{"color 0 0 0 255", "fill 90 615 390 635",
                                      "blit progress_fill 0 0 150 20 90 615",
                                      "blit progress_empty 150 0 150 20 240 615"}));
  // After any full redraw the next progress step paints everything once more.
  screen_set_background(BACKDROP_INSTALLING);
  screen_set_progress(0.6f);
  EXPECT_TRUE(frame_has("fill 0 0 480 800"));
  // One full paint is enough: with no other full redraw in between, this step is back to the bar
  // alone.
  screen_set_progress(0.7f);
  EXPECT_FALSE(frame_has("fill 0 0 480 800"));
}

TEST_F(ScreenTest, WithoutProgressEmptyTheBarHasNoSize) {
  std::vector<GfxDoubleImage> images = gfx_double_standard_images();
  // Entry 8 is progress_empty. The bar takes its size from this image, so the fill and the
  // animation frames are not drawn either, although they loaded.
  images[8].load_result = -1;
  bring_up(480, 800, images);
  screen_show_progress(1.0f, 0);
  screen_set_progress(0.5f);
  screen_show_indeterminate_progress();
  for (const std::string& call : gfx_double_calls()) {
    EXPECT_EQ(call.find("blit progress"), std::string::npos) << call;
    EXPECT_EQ(call.find("blit indeterminate"), std::string::npos) << call;
  }
}

// ---- progress thread's cycle ---------------------------------------------------------------

TEST_F(ScreenTest, AnimationAdvancesOnlyWhileTheTextIsHidden) {
  bring_up();
  screen_show_indeterminate_progress();
  EXPECT_TRUE(frame_has("blit indeterminate1 0 0 300 20 90 615"));
  int flips = gfx_double_flips();
  progress_thread_cycle();
  progress_thread_cycle();
  EXPECT_EQ(gfx_double_flips(), flips);  // shown text: the animation stands still

  set_text_visible(0);
  // Frame 1 is already on display, so the first cycle must show 2. That also proves the two cycles
  // with the text shown did not advance the frame unseen. After 6 it wraps to 1.
  for (int frame : {2, 3, 4, 5, 6, 1, 2}) {
    progress_thread_cycle();
    EXPECT_TRUE(frame_has("blit indeterminate" + std::to_string(frame) + " 0 0 300 20 90 615")) << frame;
  }
  // A second request while animated changes nothing.
  flips = gfx_double_flips();
  screen_show_indeterminate_progress();
  EXPECT_EQ(gfx_double_flips(), flips);
}

TEST_F(ScreenTest, TimedSegmentIsATenthFurtherEachSecond) {
  bring_up();
  screen_show_progress(1.0f, 10);
  for (int second = 1; second <= 12; second++) {
    // Cycles within a second change nothing.
    for (int i = 0; i < 14; i++) {
      fake_clock_advance(66666);
      progress_thread_cycle();
    }
    // The 14 short steps add up to 933324 microseconds; this adds the remaining 66676, so each
    // pass is exactly one second.
    fake_clock_advance(1000000 - 14 * 66666);
    progress_thread_cycle();
    int p = second < 10 ? 30 * second : 300;
    EXPECT_TRUE(frame_has("blit progress_fill 0 0 " + std::to_string(p) + " 20 90 615")) << second;
  }
  // One flip for showing the bar and one for each of the ten seconds; seconds 11 and 12 find it
  // full and draw nothing.
  EXPECT_EQ(gfx_double_flips(), 1 + 10);
}

TEST_F(ScreenTest, SetProgressMovesATimedSegmentAheadButTheClockNeverBack) {
  bring_up();
  screen_show_progress(1.0f, 10);
  screen_set_progress(0.5f);
  fake_clock_advance(3000000);
  int flips = gfx_double_flips();
  progress_thread_cycle();  // 0.3 < 0.5
  EXPECT_EQ(gfx_double_flips(), flips);
  // Six of ten seconds have now passed since the segment began, giving 0.6 or 180 columns. The
  // clock's share is not added to the 0.5 that was set.
  fake_clock_advance(3000000);
  progress_thread_cycle();
  EXPECT_TRUE(frame_has("blit progress_fill 0 0 180 20 90 615"));
}

// ---- keys ------------------------------------------------------------------------------------

std::vector<int> drain_keys() {
  // Takes keys only while some are queued, so it does not wait for one that no test step will
  // send.
  std::vector<int> keys;
  while (screen_queued_keys() > 0) keys.push_back(screen_wait_key());
  return keys;
}

void send(int type, int code, int value) {
  struct input_event event = {};
  event.type = __u16(type);
  event.code = __u16(code);
  event.value = value;
  screen_handle_input_event(event);
}

TEST_F(ScreenTest, RollerMotionBecomesUpAndDownKeys) {
  bring_up();
  struct Event {
    int type, code, value;
  };
  // A sum of 4 in either direction makes one key, and 3 does not. The sum then restarts at zero: 9
  // makes a single key and leaves nothing for the following 2 to build on. A key event, even a
  // release, also clears it.
  struct {
    const char* name;
    // The extreme cases add INT_MAX to 2 and INT_MIN to -3, sums that do not fit an int; the
    // direction must still come out right.
    std::vector<Event> events;
    std::vector<int> keys;
  } cases[] = {
      {"+2 +2", {{EV_REL, REL_Y, 2}, {EV_REL, REL_Y, 2}}, {KEY_DOWN}},
      {"-4", {{EV_REL, REL_Y, -4}}, {KEY_UP}},
      {"+3 is not enough", {{EV_REL, REL_Y, 3}}, {}},
      {"+2 key +2", {{EV_REL, REL_Y, 2}, {EV_KEY, KEY_A, 0}, {EV_REL, REL_Y, 2}}, {}},
      {"sync keeps the sum", {{EV_REL, REL_Y, 2}, {EV_SYN, 0, 0}, {EV_REL, REL_Y, 2}}, {KEY_DOWN}},
      {"other axis keeps the sum", {{EV_REL, REL_Y, 2}, {EV_REL, REL_X, 9}, {EV_REL, REL_Y, 2}}, {KEY_DOWN}},
      {"sum restarts after a made-up key", {{EV_REL, REL_Y, 9}, {EV_REL, REL_Y, 2}}, {KEY_DOWN}},
      {"extreme motion down", {{EV_REL, REL_Y, 2}, {EV_REL, REL_Y, INT_MAX}}, {KEY_DOWN}},
      {"extreme motion up", {{EV_REL, REL_Y, -3}, {EV_REL, REL_Y, INT_MIN}}, {KEY_UP}},
  };
  for (auto& c : cases) {
    // A case can leave a sum behind: after "+3 is not enough", the next case's first 2 would make
    // 5 and an unexpected key.
    screen_reset_keys();
    for (const Event& e : c.events) send(e.type, e.code, e.value);
    EXPECT_EQ(drain_keys(), c.keys) << c.name;
    EXPECT_EQ(screen_key_state(KEY_DOWN), 0) << c.name;  // made-up presses leave key_down alone
    EXPECT_EQ(screen_key_state(KEY_UP), 0) << c.name;
  }
}

TEST_F(ScreenTest, ThreadsThatCannotBeCreatedAreReportedAndTheScreenGoesOn) {
  bring_up();
  fake_inject(FakeFault{FAKE_THREAD, "", EAGAIN, 0, 2});
  testing::internal::CaptureStderr();
  start_screen_threads();
  const std::string why = std::string(": ") + strerror(EAGAIN) + "\n";
  // Both messages are expected in this order, so a failure to create the first thread must not
  // keep the second from being tried.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "E:can't start the progress thread" + why + "E:can't start the input thread" + why);
  EXPECT_FALSE(fake_clock_wait_sleepers(1, 50));  // no progress thread
  screen_print("still here\n");
  EXPECT_EQ(frame_rows(32)[31], "");
  EXPECT_EQ(frame_rows(32)[30], "still here");
}

TEST_F(ScreenTest, PressesAndRepeatsAreQueuedReleasesOnlyRecorded) {
  bring_up();
  send(EV_KEY, KEY_VOLUMEUP, 1);
  send(EV_KEY, KEY_VOLUMEUP, 2);
  send(EV_KEY, KEY_VOLUMEUP, 0);
  send(EV_KEY, KEY_POWER, 1);
  send(EV_KEY, 600, 1);  // beyond the key table
  EXPECT_EQ(screen_key_state(KEY_VOLUMEUP), 0);
  EXPECT_EQ(screen_key_state(KEY_POWER), 1);
  // The press and the repeat give one entry each and the release none. Code 600 is missing because
  // it is dropped, not stored under another key.
  EXPECT_EQ(drain_keys(), (std::vector<int>{KEY_VOLUMEUP, KEY_VOLUMEUP, KEY_POWER}));
  send(EV_KEY, KEY_VOLUMEDOWN, 2);
  EXPECT_EQ(screen_key_state(KEY_VOLUMEDOWN), 2);
}

TEST_F(ScreenTest, The257thPressIsDroppedAndClearingKeepsKeyDown) {
  bring_up();
  for (int i = 0; i < 257; i++) send(EV_KEY, i % 2 ? KEY_UP : KEY_DOWN, 1);
  EXPECT_EQ(screen_queued_keys(), 256);
  std::vector<int> keys = drain_keys();
  ASSERT_EQ(keys.size(), 256u);
  // The alternating keys show which press was lost. Had the oldest been dropped to make room, the
  // list would start with KEY_UP.
  for (int i = 0; i < 256; i++) ASSERT_EQ(keys[size_t(i)], i % 2 ? KEY_UP : KEY_DOWN) << i;

  send(EV_KEY, KEY_ENTER, 1);
  screen_clear_keys();
  EXPECT_EQ(screen_queued_keys(), 0);
  EXPECT_EQ(screen_key_state(KEY_ENTER), 1);
}

TEST_F(ScreenTest, HomeTogglesTheWholeTextLayerMenuIncluded) {
  bring_up(100, 180);
  screen_print("hello");
  const char* const items[] = {"item", nullptr};
  screen_menu_start(nullptr, items);
  EXPECT_EQ(frame_rows(10)[0], "item");

  // KEY_HOME is 102, the code hook_is_display_switch_key accepts.
  send(EV_KEY, KEY_HOME, 1);
  EXPECT_EQ(screen_text_visible(), 0);
  // Hiding does not end the menu: its item is gone from the frame here and returns with the log on
  // the next press.
  EXPECT_EQ(frame_rows(10), Rows(10));
  EXPECT_FALSE(frame_has("color 0 0 0 160"));
  send(EV_KEY, KEY_HOME, 0);  // releases trigger nothing
  EXPECT_EQ(screen_text_visible(), 0);
  send(EV_KEY, KEY_HOME, 1);
  EXPECT_EQ(screen_text_visible(), 1);
  EXPECT_EQ(frame_rows(10)[0], "item");
  EXPECT_EQ(frame_rows(10)[9], "hello");
  // The toggle key is also queued like any other, once for each press.
  EXPECT_EQ(drain_keys(), (std::vector<int>{KEY_HOME, KEY_HOME}));
}

TEST_F(ScreenTest, RebootKeyRestartsAtOnce) {
  bring_up();
  g_test_reboot_key = KEY_END;
  send(EV_KEY, KEY_END, 0);
  EXPECT_TRUE(fake_reboots().empty());
  send(EV_KEY, KEY_END, 1);
  // Put back before the check, so that KEY_END does not stay the reboot key for later tests; -1
  // matches no key code.
  g_test_reboot_key = -1;
  EXPECT_EQ(fake_reboots(), (std::vector<int>{LINUX_REBOOT_CMD_RESTART}));
}

}  // namespace
