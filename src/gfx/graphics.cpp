// Framebuffer graphics: takes the console and the framebuffer over, keeps a
// back buffer in ordinary memory, and shows finished frames by copying the
// back buffer into the hidden one of two framebuffer pages and panning the
// display to it. Drawing into the back buffer is drawing.cpp's part.
//
// Some displays hold only one screen: their memory is too small for two, or
// their driver keeps yres_virtual at yres whatever it is asked (the phone's
// LCD controller does). The variable screen information is read back after
// every page switch, and on such a display both pages become the one screen
// it has; each flip is then still one copy of the back buffer.
//
// The back buffer's rows are packed. The framebuffer's lines are as long as
// the driver says (the fixed screen information's line length), which may be
// more than the visible pixels; a flip copies the back buffer line by line,
// leaving the padding at the end of each line as it is.
#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "gfx/font.h"
#include "gfx/gfx.h"
#include "gfx/gfx_internal.h"
#include "platform/platform.h"

GfxState g_gfx = {nullptr, nullptr, {}, {}, {}, 0, -1, -1, nullptr, 0, 0, 0, {0, 0}, false};

namespace {

// Every report of this layer: the text, a colon, a blank and the system's
// text for the current error number.
void report(const char* text) { fprintf(stderr, "%s: %s\n", text, strerror(errno)); }

int bytes_per_pixel() { return g_gfx.var.bits_per_pixel == 16 ? 2 : 4; }

size_t screen_bytes() { return size_t(g_gfx.var.xres) * g_gfx.var.yres * bytes_per_pixel(); }

// `stride` in pixels: the back buffer's rows are packed, the pages' rows
// are the framebuffer's lines.
void describe(RasterSurface* s, void* data, size_t stride) {
  memset(s, 0, sizeof(*s));
  s->version = sizeof(RasterSurface);
  s->width = g_gfx.var.xres;
  s->height = g_gfx.var.yres;
  s->stride = int32_t(stride);
  s->data = data;
  s->format = bytes_per_pixel() == 2 ? 4 : 1;  // RGB 565 or RGBA 8888
}

void build_font() {
  const unsigned int width = font_header_word(font_data, 0);
  const unsigned int height = font_header_word(font_data, 1);
  GfxFont* font = static_cast<GfxFont*>(calloc(1, sizeof(GfxFont)));
  unsigned char* bitmap = static_cast<unsigned char*>(calloc(size_t(width) * height, 1));
  font_decode(font_data, bitmap, size_t(width) * height);
  font->surface.version = sizeof(RasterSurface);
  font->surface.width = width;
  font->surface.height = height;
  font->surface.stride = int32_t(width);
  font->surface.data = bitmap;
  font->surface.format = 8;
  font->glyph_width = int(font_header_word(font_data, 2));
  font->glyph_height = int(font_header_word(font_data, 3));
  font->baseline = font->glyph_height - 2;
  g_gfx.font = font;
}

// Rows of a page starting `offset` bytes into the mapping that lie wholly
// inside it.
unsigned int rows_inside(size_t offset) {
  const size_t size = g_gfx.mapping_size;
  if (offset > size || size - offset < g_gfx.row_bytes || g_gfx.line_bytes == 0) return 0;
  const size_t rows = (size - offset - g_gfx.row_bytes) / g_gfx.line_bytes + 1;
  return rows < g_gfx.var.yres ? unsigned(rows) : g_gfx.var.yres;
}

void use_single_buffer(const char* why) {
  g_gfx.single_buffer = true;
  g_gfx.pages[1] = g_gfx.pages[0];
  g_gfx.page_rows[1] = g_gfx.page_rows[0];
  fprintf(stderr, "framebuffer: %s, single buffering\n", why);
}

int open_framebuffer() {
  int fd = sys_open("/dev/graphics/fb0", O_RDWR);
  if (fd < 0) {
    report("cannot open fb0");
    return -1;
  }
  fb_fix_screeninfo fix;
  if (sys_ioctl(fd, FBIOGET_FSCREENINFO, &fix) < 0 || sys_ioctl(fd, FBIOGET_VSCREENINFO, &g_gfx.var) < 0) {
    report("failed to get fb0 info");
    sys_close(fd);
    return -1;
  }
  // A mapping left from an earlier set-up in this process is replaced.
  if (g_gfx.mapping != nullptr) sys_munmap(g_gfx.mapping, g_gfx.mapping_size);
  g_gfx.mapping = nullptr;
  void* bits = sys_mmap(nullptr, fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (bits == MAP_FAILED) {
    report("failed to mmap framebuffer");
    sys_close(fd);
    return -1;
  }
  g_gfx.mapping = bits;
  g_gfx.mapping_size = fix.smem_len;
  g_gfx.single_buffer = false;
  // A driver that reports no line length, or one too short for the visible
  // pixels, has packed lines.
  g_gfx.row_bytes = size_t(g_gfx.var.xres) * bytes_per_pixel();
  g_gfx.line_bytes = fix.line_length > g_gfx.row_bytes ? fix.line_length : g_gfx.row_bytes;
  const size_t page = g_gfx.line_bytes * g_gfx.var.yres;
  g_gfx.page_rows[0] = rows_inside(0);
  g_gfx.page_rows[1] = rows_inside(page);
  const size_t stride = g_gfx.line_bytes / bytes_per_pixel();
  describe(&g_gfx.pages[0], bits, stride);
  describe(&g_gfx.pages[1], static_cast<uint8_t*>(bits) + page, stride);
  fprintf(stderr, bytes_per_pixel() == 2 ? "use 16bit color\n" : "use 32bit color\n");
  if (fix.smem_len < 2 * page) use_single_buffer("memory for one page only");
  return fd;
}

// Pans the display to page n (0 or 1; anything else is ignored).
void show_page(unsigned int n) {
  if (n > 1) return;
  const unsigned int yres = g_gfx.var.yres;
  g_gfx.var.yres_virtual = g_gfx.single_buffer ? yres : 2 * yres;
  g_gfx.var.yoffset = g_gfx.single_buffer ? 0 : n * yres;
  if (sys_ioctl(g_gfx.fb_fd, FBIOPUT_VSCREENINFO, &g_gfx.var) < 0) report("active fb swap failed");
  if (g_gfx.single_buffer) return;
  fb_var_screeninfo now;
  if (sys_ioctl(g_gfx.fb_fd, FBIOGET_VSCREENINFO, &now) < 0) return;
  g_gfx.var = now;
  if (now.yres_virtual < 2 * yres) use_single_buffer("the display keeps one page");
}

}  // namespace

int gfx_init() {
  gfx_create_context();
  if (g_gfx.font == nullptr) build_font();

  g_gfx.console_fd = sys_open("/dev/tty0", O_RDWR | O_SYNC);
  if (g_gfx.console_fd < 0) {
    report("can't open /dev/tty0");
  } else if (sys_ioctl(g_gfx.console_fd, KDSETMODE, reinterpret_cast<void*>(KD_GRAPHICS)) != 0) {
    report("failed KDSETMODE to KD_GRAPHICS on tty0");
    gfx_exit();
    return -1;
  }

  int fd = open_framebuffer();
  if (fd < 0) {
    gfx_exit();
    return -1;
  }
  g_gfx.fb_fd = fd;

  describe(&g_gfx.back, calloc(screen_bytes(), 1), g_gfx.var.xres);
  fprintf(stderr, "framebuffer: fd %d (%d x %d)@%d \n", fd, int(g_gfx.var.xres), int(g_gfx.var.yres),
          int(g_gfx.var.bits_per_pixel));

  g_gfx.active_page = 0;
  show_page(0);
  gfx_attach_back_buffer();
  return 0;
}

void gfx_exit() {
  if (g_gfx.fb_fd >= 0) sys_close(g_gfx.fb_fd);
  g_gfx.fb_fd = -1;
  gfx_detach_back_buffer();
  free(g_gfx.back.data);
  memset(&g_gfx.back, 0, sizeof(g_gfx.back));
  if (g_gfx.console_fd >= 0) {
    sys_ioctl(g_gfx.console_fd, KDSETMODE, reinterpret_cast<void*>(KD_TEXT));
    sys_close(g_gfx.console_fd);
  }
  g_gfx.console_fd = -1;
  // Without a framebuffer the screen is 0 x 0, which callers take as "no display".
  memset(&g_gfx.var, 0, sizeof(g_gfx.var));
}

int gfx_width() { return int(g_gfx.var.xres); }

int gfx_height() { return int(g_gfx.var.yres); }

unsigned int gfx_surface_width(const RasterSurface* surface) { return surface ? surface->width : 0; }

unsigned int gfx_surface_height(const RasterSurface* surface) { return surface ? surface->height : 0; }

void gfx_flip() {
  if (g_gfx.back.data == nullptr) return;  // no framebuffer: nothing to show
  g_gfx.active_page = g_gfx.active_page == 0 ? 1 : 0;
  uint8_t* line = static_cast<uint8_t*>(g_gfx.pages[g_gfx.active_page].data);
  const uint8_t* row = static_cast<const uint8_t*>(g_gfx.back.data);
  const unsigned int rows = g_gfx.page_rows[g_gfx.active_page];
  if (g_gfx.line_bytes == g_gfx.row_bytes) {
    memcpy(line, row, g_gfx.row_bytes * rows);
  } else {
    for (unsigned int y = 0; y < rows; y++, line += g_gfx.line_bytes, row += g_gfx.row_bytes)
      memcpy(line, row, g_gfx.row_bytes);
  }
  show_page(unsigned(g_gfx.active_page));
}

namespace {

// `fallback` (or -1 for none) is tried when the driver refuses `mode` as
// out of range.
int blank(intptr_t mode, intptr_t fallback = -1) {
  int result = sys_ioctl(g_gfx.fb_fd, FBIOBLANK, reinterpret_cast<void*>(mode));
  if (result < 0 && errno == EINVAL && fallback >= 0)
    result = sys_ioctl(g_gfx.fb_fd, FBIOBLANK, reinterpret_cast<void*>(fallback));
  if (result < 0) {
    report("active fb swap failed");
    return result;
  }
  return 0;
}

}  // namespace

// 5 is the value the device's driver takes for "on"; 4 is FB_BLANK_POWERDOWN.
// The kernel's own framebuffer core refuses levels above FB_BLANK_POWERDOWN:
// there the display comes on with FB_BLANK_UNBLANK.
int gfx_display_on() { return blank(5, FB_BLANK_UNBLANK); }

int gfx_display_off() { return blank(FB_BLANK_POWERDOWN); }
