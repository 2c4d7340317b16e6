// The screen drawn by the real graphics layer into the fake framebuffer:
// pixels checked against the images and colours they come from, and two
// whole screens against committed golden pictures, on a panel with packed
// lines and on one whose lines are padded.
#include <string>
#include <vector>

#include "fake_test.h"
#include "screen_pictures.h"
#include "gfx/gfx.h"
#include "gfx/image.h"
#include "gfx/png_fixture.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

namespace {

class ScreenPixelsTest : public FakeKernelTest, public testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    FakeFbConfig fb;
    fb.bpp = 32;
    fb.line_padding = GetParam();
    fake_fb_create(fb);
    install_screen_images();
    fake_clock_enable(1000000, 1000);
    testing::internal::CaptureStderr();
    screen_setup();
    testing::internal::GetCapturedStderr();
    ScreenSnapshot shown;
    screen_snapshot(&shown);
    ASSERT_TRUE(shown.display_usable);
  }

  static void hide_text() { screen_set_text_visible(0); }
};

uint32_t image_rgb(const ImageSurface* image, int x, int y) {
  const uint8_t* p = static_cast<const uint8_t*>(image->data) + (size_t(y) * image->stride + size_t(x)) * 4;
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

bool opaque(const ImageSurface* image, int x, int y) {
  return static_cast<const uint8_t*>(image->data)[(size_t(y) * image->stride + size_t(x)) * 4 + 3] == 255;
}

TEST_P(ScreenPixelsTest, BarColumnsComeFromFillThenEmpty) {
  hide_text();
  screen_show_progress(1.0f, 0);
  screen_set_progress(0.4f);
  const ScreenImages images = screen_images();
  const ImageSurface* fill = images.bar_fill;
  const ImageSurface* empty = images.bar_empty;
  int bw = int(empty->width), bh = int(empty->height);
  int left = (480 - bw) / 2;
  int top = (3 * 800 + int(images.installing->height) - 2 * bh) / 4;
  int p = int(0.4f * float(bw));
  int checked = 0;
  for (int y = 0; y < bh; y++) {
    for (int x = 0; x < bw; x++) {
      const ImageSurface* source = x < p ? fill : empty;
      if (!opaque(source, x, y)) continue;  // blended over black
      ASSERT_EQ(fake_fb_rgb(left + x, top + y), image_rgb(source, x, y)) << x << "," << y;
      checked++;
    }
  }
  EXPECT_GT(checked, bw * bh / 2);
  // Outside the bar the screen is black.
  EXPECT_EQ(fake_fb_rgb(left - 1, top), 0u);
  EXPECT_EQ(fake_fb_rgb(left, top - 1), 0u);
}

// A device maker's fill and animation frames smaller than the empty bar:
// drawn as far as they reach, the rest of the bar's area left black.
TEST_P(ScreenPixelsTest, SmallerFillAndFramesAreDrawnAsFarAsTheyReach) {
  PngSpec small = png_noise_image(10, 4, 3, 21);  // opaque
  for (const char* name : {"progress_fill", "indeterminate1", "indeterminate2", "indeterminate3", "indeterminate4",
                           "indeterminate5", "indeterminate6"})
    ASSERT_TRUE(fake_write_file(std::string("/res/images/") + name + ".png", png_encode(small)));
  // Set up again with these: what the first set-up holds is let go first.
  gfx_exit();
  screen_free_images();
  testing::internal::CaptureStderr();
  screen_setup();
  testing::internal::GetCapturedStderr();
  hide_text();
  const ScreenImages images = screen_images();
  const ImageSurface* empty = images.bar_empty;
  const int bw = int(empty->width), bh = int(empty->height);
  ASSERT_GT(bw, 20);
  ASSERT_GT(bh, 4);
  const int left = (480 - bw) / 2;
  const int top = (3 * 800 + int(images.installing->height) - 2 * bh) / 4;
  auto expect_small_image_in_black = [&](int black_right) {
    for (int y = 0; y < bh; y++) {
      for (int x = 0; x < black_right; x++) {
        const uint8_t* t = &small.pixels[size_t(y * 10 + x) * 3];
        uint32_t want = x < 10 && y < 4 ? uint32_t(t[0]) << 16 | uint32_t(t[1]) << 8 | t[2] : 0u;
        ASSERT_EQ(fake_fb_rgb(left + x, top + y), want) << x << "," << y;
      }
    }
  };
  screen_show_progress(1.0f, 0);
  screen_set_progress(0.9f);
  expect_small_image_in_black(int(0.9f * float(bw)));
  screen_show_indeterminate_progress();
  for (int i = 0; i < 6; i++) {
    progress_thread_cycle();
    expect_small_image_in_black(bw);
  }
}

TEST_P(ScreenPixelsTest, LogTextIsYellowAndTheMenuHighlightBlue) {
  screen_print("HHHH\n");
  const char* const items[] = {"item0", "item1", nullptr};
  screen_menu_start(nullptr, items);
  // Highlight over rows 0 to 18 (the bar's last row overlaps the next cell).
  EXPECT_EQ(fake_fb_rgb(479, 0), 0x4060ffu);
  EXPECT_EQ(fake_fb_rgb(479, 18), 0x4060ffu);
  EXPECT_EQ(fake_fb_rgb(479, 19), 0u);
  // Separator under the two items: rows 44 and 45.
  EXPECT_EQ(fake_fb_rgb(479, 43), 0u);
  EXPECT_EQ(fake_fb_rgb(479, 44), 0x4060ffu);
  EXPECT_EQ(fake_fb_rgb(479, 45), 0x4060ffu);
  EXPECT_EQ(fake_fb_rgb(479, 46), 0u);

  // The log line sits two rows above the bottom row (the bottom row is the
  // empty line after it); its ink is pure yellow, the rest black.
  ScreenSnapshot shown;
  screen_snapshot(&shown);
  int row = shown.log_rows - 2, yellow = 0, other = 0;
  for (int y = row * 18; y < row * 18 + 18; y++) {
    for (int x = 0; x < 40; x++) {
      uint32_t c = fake_fb_rgb(x, y);
      if (c == 0xffff00u) yellow++;
      else if (c != 0) other++;
    }
  }
  EXPECT_GT(yellow, 20);
  EXPECT_EQ(other, 0);
  // Item 0 is drawn white inside the blue highlight.
  int white = 0;
  for (int y = 0; y < 18; y++)
    for (int x = 0; x < 50; x++) white += fake_fb_rgb(x, y) == 0xffffffu;
  EXPECT_GT(white, 20);
}

TEST_P(ScreenPixelsTest, GoldenInstallingScreenAtFortyPercent) {
  screen_set_background(BACKDROP_INSTALLING);
  screen_print("Finding update package...\n");
  screen_print("Opening update package...\n");
  screen_print("Installing update...\n");
  screen_show_progress(1.0f, 0);
  screen_set_progress(0.4f);
  expect_shown_page("tests/screen/golden/installing_40.png");
}

TEST_P(ScreenPixelsTest, GoldenErrorScreenWithMenuAndLog) {
  screen_set_background(BACKDROP_ERROR);
  screen_print("Finding update package...\n");
  screen_print("E:signature verification failed\n");
  screen_print("Installation aborted.\n");
  const char* const headers[] = {"Halcyon system recovery <3e>", "", "Halcyon system recovery utility", "",
                                 nullptr};
  const char* const items[] = {"reboot system now", "apply sdcard:update.zip", "wipe data/factory reset",
                               "wipe cache partition", "touchscreen firmware update", nullptr};
  screen_menu_start(headers, items);
  screen_menu_select(2);
  expect_shown_page("tests/screen/golden/error_menu.png");
}

// Bytes of padding at the end of each framebuffer line.
INSTANTIATE_TEST_SUITE_P(LinePadding, ScreenPixelsTest, testing::Values(0, 40));

}  // namespace
