// The graphics layer on the fake kernel's framebuffer: set-up and its
// failures, page flipping, the single-buffer fallback, blanking.
#include <linux/fb.h>
#include <linux/kd.h>

#include "fake_test.h"
#include "gfx/gfx.h"

namespace {

// Each test sets up a fake framebuffer, starts the graphics layer through init, draws or flips,
// and then compares what the fake recorded (pan offsets, page shown, blank level, raw memory) with
// fixed values. The fake device has to be in place before init. Tests that go through several
// configurations in one body call gfx_exit and fake_kernel_reset between them, because SetUp runs
// just once per test. The derived fixtures run the same bodies at several pixel depths.
class GraphicsTest : public FakeKernelTest {
 protected:
  void TearDown() override {
    // Runs while the fake devices still exist, since the base TearDown cleans them up. It also
    // follows tests whose init failed or that already called gfx_exit, so gfx_exit has to cope
    // with nothing being set up.
    gfx_exit();
    FakeKernelTest::TearDown();
  }
  // gfx_init with its standard-error output captured into `log`.
  int init(std::string* log = nullptr) {
    // GoogleTest allows one stderr capture at a time, so a caller must not have its own capture
    // open around init.
    testing::internal::CaptureStderr();
    int result = gfx_init();
    std::string text = testing::internal::GetCapturedStderr();
    if (log) *log = text;
    return result;
  }
};

// EINVAL is why the messages expected from these faults end in "Invalid argument". With the
// default count, one matching ioctl fails and the next succeeds.
FakeFault ioctl_fault(unsigned long request, int times = 1) {
  FakeFault f;
  f.call = FAKE_IOCTL;
  f.request = request;
  f.error = EINVAL;
  f.times = times;
  return f;
}

class DepthTest : public GraphicsTest, public testing::WithParamInterface<int> {
 protected:
  // At 480 x 800, two screens of 4-byte pixels take 3,072,000 bytes. Two 3-byte pages hold only
  // 2,304,000, three hold 3,456,000. Without the extra page the 24-bit run could not keep two
  // screens.
  FakeFbConfig config() {
    FakeFbConfig c;
    c.bpp = GetParam();
    // The fake packs 24-bit pixels in 3 bytes; this layer gives them 4, so
    // two of its screens need a little more memory.
    if (c.bpp == 24) c.pages_in_memory = 3;
    return c;
  }
};

TEST_P(DepthTest, InitTakesTheDisplayOverAndShowsPageZero) {
  fake_fb_create(config());
  std::string log;
  ASSERT_EQ(init(&log), 0);
  EXPECT_EQ(gfx_width(), 480);
  EXPECT_EQ(gfx_height(), 800);
  EXPECT_EQ(fake_tty_mode(), KD_GRAPHICS);
  // Set-up itself pans once, to page 0. The pan histories in the later tests start with this
  // entry.
  EXPECT_EQ(fake_fb_pan_history(), std::vector<int>{0});
  // 24 bits takes the 32-bit branch here because the layer uses 4 bytes per pixel for it, while
  // the next message still gives the device's own depth.
  EXPECT_NE(log.find(GetParam() == 16 ? "use 16bit color\n" : "use 32bit color\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" (480 x 800)@" + std::to_string(GetParam()) + " \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("single"), std::string::npos) << log;
}

TEST_P(DepthTest, FlipsAlternateBetweenTheTwoPages) {
  fake_fb_create(config());
  ASSERT_EQ(init(), 0);
  gfx_flip();
  EXPECT_EQ(fake_fb_shown_page(), 1);
  gfx_flip();
  EXPECT_EQ(fake_fb_shown_page(), 0);
  gfx_flip();
  // Pans are counted in lines, so page 1 of an 800-line screen is offset 800. The first 0 comes
  // from init, the other three entries from the flips.
  EXPECT_EQ(fake_fb_pan_history(), (std::vector<int>{0, 800, 0, 800}));
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthTest, testing::Values(16, 24, 32));

// A frame with fills, blended fills, text and a blended image, different
// for each n.
void draw_frame(int n) {
  gfx_color(uint8_t(40 * n), 80, 200, 255);
  gfx_fill(0, 0, gfx_width(), gfx_height());
  for (int i = 0; i < 8; i++) {
    // Alpha runs from 60 to 228, so each of these fills really blends. The last rectangle ends
    // exactly at (480, 800), the screen's corner, where an overrun would reach the padding.
    gfx_color(uint8_t(30 * i), uint8_t(255 - 20 * i), uint8_t(n * 90), uint8_t(60 + 24 * i));
    gfx_fill(i * 50 + n, i * 90, i * 50 + 130, i * 90 + 170);
  }
  gfx_color(255, 255, 0, 255);
  gfx_text(3, 17 + n, "The quick brown fox jumps over the lazy dog");
  static uint8_t texels[16 * 12 * 4];
  for (size_t i = 0; i < sizeof(texels); i++) texels[i] = uint8_t(i * 37 + n);
  RasterSurface image = {sizeof(RasterSurface), 16, 12, 16, texels, 1, {}};
  // Columns 0 to 9 land at x = 470 to 479; the other six must be cut, or they would spill into the
  // line's padding.
  gfx_blit(&image, 0, 0, 16, 12, 470, 400 + n);  // crosses the right edge
  gfx_flip();
}

// The visible bytes of each line of the page shown.
std::vector<std::string> shown_lines(size_t line, size_t visible) {
  std::string memory = fake_read_file("/dev/graphics/fb0");
  // Page and line offsets use the full line length with padding, and only the copied part is
  // `visible` long. At 16 bits with 36 bytes of padding a line is 996 bytes, so page 1 starts at
  // byte 796,800.
  size_t page = size_t(fake_fb_shown_page()) * 800 * line;
  std::vector<std::string> lines;
  for (size_t y = 0; y < 800; y++) lines.push_back(memory.substr(page + y * line, visible));
  return lines;
}

class PaddedLinesTest : public GraphicsTest, public testing::WithParamInterface<int> {};

TEST_P(PaddedLinesTest, PaddedLinesShowTheSamePixelsAndKeepTheirPadding) {
  const size_t visible = size_t(480) * size_t(GetParam()) / 8;
  std::vector<std::string> packed[2];
  fake_fb_create(FakeFbConfig{480, 800, GetParam()});
  ASSERT_EQ(init(), 0);
  // Two frames, so that with two pages each page is drawn and compared once. These unpadded
  // pictures are the reference for the padded cases.
  for (int n = 0; n < 2; n++) {
    draw_frame(n);
    packed[n] = shown_lines(visible, visible);
  }
  gfx_exit();

  // Two bytes are one pixel at 16 bits but half a pixel at 32, so there the line is not a whole
  // number of pixels. The one-page case takes the same check through single buffering.
  struct Case {
    int padding, pages;
  } cases[] = {{2, 2}, {36, 2}, {36, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("padding " + std::to_string(c.padding) + ", pages " + std::to_string(c.pages));
    fake_kernel_reset();
    FakeFbConfig config{480, 800, GetParam(), c.pages};
    config.line_padding = c.padding;
    fake_fb_create(config);
    const size_t line = visible + size_t(c.padding);
    // Padding the driver keeps for itself: it must still hold this after every flip.
    ASSERT_TRUE(fake_write_file("/dev/graphics/fb0", std::string(line * 800 * size_t(c.pages), '\x5a')));
    ASSERT_EQ(init(), 0);
    for (int n = 0; n < 2; n++) {
      draw_frame(n);
      std::vector<std::string> lines = shown_lines(line, visible);
      // Lines are counted rather than asserted one by one, so a broken frame gives one failure
      // instead of up to 800.
      int wrong = 0;
      for (size_t y = 0; y < 800; y++) wrong += lines[y] != packed[n][y];
      EXPECT_EQ(wrong, 0) << "frame " << n;
    }
    std::string memory = fake_read_file("/dev/graphics/fb0");
    ASSERT_EQ(memory.size(), line * 800 * size_t(c.pages));
    size_t touched = 0;
    // Covers every page in memory, not just the one shown. The size assertion above keeps the
    // index inside the string.
    for (size_t y = 0; y < 800 * size_t(c.pages); y++)
      for (size_t i = visible; i < line; i++) touched += memory[y * line + i] != '\x5a';
    EXPECT_EQ(touched, 0u);
    gfx_exit();
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, PaddedLinesTest, testing::Values(16, 32));

TEST_F(GraphicsTest, FailuresToSetUpUndoWhatWasDoneAndReturnMinusOne) {
  struct Case {
    const char* what;
    bool create_fb;
    FakeFault fault;
    const char* message;
  } cases[] = {
      {"no framebuffer", false, FakeFault{FAKE_OPEN, "fb0", ENOENT}, "cannot open fb0: No such file or directory\n"},
      {"console refuses graphics", true, ioctl_fault(KDSETMODE), "failed KDSETMODE to KD_GRAPHICS on tty0: Invalid argument\n"},
      {"no fixed info", true, ioctl_fault(FBIOGET_FSCREENINFO), "failed to get fb0 info: Invalid argument\n"},
      {"no variable info", true, ioctl_fault(FBIOGET_VSCREENINFO), "failed to get fb0 info: Invalid argument\n"},
      {"no mapping", true, FakeFault{FAKE_MMAP, "fb0", ENOMEM}, "failed to mmap framebuffer: Cannot allocate memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_kernel_reset();
    if (c.create_fb) {
      fake_fb_create();
    } else {
      // The console node normally comes with fake_fb_create. Here it is made by hand, so that the
      // open of fb0 is what fails and the console mode can still be checked.
      fake_write_file("/dev/tty0", "");
    }
    fake_inject(c.fault);
    std::string log;
    EXPECT_EQ(init(&log), -1);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(fake_tty_mode(), KD_TEXT);  // the console is handed back
    EXPECT_EQ(gfx_width(), 0);
    EXPECT_EQ(gfx_height(), 0);
    gfx_flip();  // no display: a flip shows nothing and touches nothing
    // Neither the failed set-up nor the flip after it may have panned.
    EXPECT_TRUE(fake_fb_pan_history().empty());
  }
}

TEST_F(GraphicsTest, MissingConsoleIsTolerated) {
  fake_fb_create();
  ASSERT_EQ(unlink(fake_host_path("/dev/tty0").c_str()), 0);
  std::string log;
  EXPECT_EQ(init(&log), 0);
  EXPECT_NE(log.find("can't open /dev/tty0: No such file or directory\n"), std::string::npos) << log;
  EXPECT_EQ(fake_tty_mode(), -1);
}

TEST_F(GraphicsTest, FailedPageSwitchIsReportedAndTheFlipStillCounts) {
  fake_fb_create();
  ASSERT_EQ(init(), 0);
  // Injected after init, so that the flip and not the set-up meets the one-time fault.
  fake_inject(ioctl_fault(FBIOPUT_VSCREENINFO));
  testing::internal::CaptureStderr();
  gfx_flip();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "active fb swap failed: Invalid argument\n");
  EXPECT_EQ(fake_fb_shown_page(), 0);
  gfx_flip();  // the active page was not reverted: this flip goes to page 0
  // The first 0 is from init and the refused pan to 800 is not recorded. Had the failed flip been
  // undone, the second entry would be 800.
  EXPECT_EQ(fake_fb_pan_history(), (std::vector<int>{0, 0}));
}

TEST_F(GraphicsTest, DisplayWithOneScreenFallsBackToSingleBuffering) {
  struct Case {
    const char* what;
    FakeFbConfig config;
  } cases[2];
  cases[0].what = "driver keeps yres_virtual";
  cases[0].config.keep_yres_virtual = true;
  cases[1].what = "memory for one screen";
  cases[1].config.pages_in_memory = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_kernel_reset();
    fake_fb_create(c.config);
    std::string log;
    ASSERT_EQ(init(&log), 0);
    size_t line = log.find("single buffering\n");
    EXPECT_NE(line, std::string::npos) << log;
    // Searching on from just past the first match checks that the fallback is reported once only.
    EXPECT_EQ(log.find("single buffering", line + 1), std::string::npos) << log;
    // Each flip still shows the frame just drawn.
    const uint32_t colours[3] = {0xFF0000, 0x00FF00, 0x0000FF};
    for (uint32_t c : colours) {
      gfx_color(c >> 16, (c >> 8) & 255, c & 255, 255);
      gfx_fill(0, 0, gfx_width(), gfx_height());
      gfx_flip();
      EXPECT_EQ(fake_fb_rgb(0, 0), c);
      // The opposite corner shows that the whole frame arrived, not just its first line.
      EXPECT_EQ(fake_fb_rgb(479, 799), c);
    }
    for (int pan : fake_fb_pan_history()) EXPECT_EQ(pan, 0);
    EXPECT_EQ(fake_fb_pan_history().size(), 4u);
    gfx_exit();
  }
}

TEST_F(GraphicsTest, DisplayOnAndOffBlankThroughTheDevice) {
  fake_fb_create();
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(gfx_display_off(), 0);
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);
  EXPECT_EQ(gfx_display_on(), 0);
  EXPECT_EQ(fake_fb_last_blank(), 5);
  fake_inject(ioctl_fault(FBIOBLANK));
  testing::internal::CaptureStderr();
  // The fault applies once, so a second attempt would have succeeded. The -1 and the unchanged
  // level below show that switching off does not retry.
  EXPECT_EQ(gfx_display_off(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "active fb swap failed: Invalid argument\n");
  EXPECT_EQ(fake_fb_last_blank(), 5);
}

// The kernel's own framebuffer core refuses the maker's "on" level: the
// display still comes on, through the kernel's unblank level, unreported.
TEST_F(GraphicsTest, DisplayOnWhereTheKernelTakesOnlyItsOwnBlankLevels) {
  FakeFbConfig config;
  config.kernel_blank_levels = true;
  fake_fb_create(config);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(gfx_display_off(), 0);
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_POWERDOWN);
  // Captured around the switch-on alone, to show that the refused first level leaves no message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(gfx_display_on(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fake_fb_last_blank(), FB_BLANK_UNBLANK);
}

TEST_F(GraphicsTest, SurfaceSizesOfNoSurfaceAreZero) {
  RasterSurface s = {};
  s.width = 7;
  s.height = 9;
  EXPECT_EQ(gfx_surface_width(&s), 7u);
  EXPECT_EQ(gfx_surface_height(&s), 9u);
  // A null surface counts as empty, so its size can be asked for without a check first.
  EXPECT_EQ(gfx_surface_width(nullptr), 0u);
  EXPECT_EQ(gfx_surface_height(nullptr), 0u);
}

}  // namespace
