// The fake kernel's devices: the framebuffer "/dev/graphics/fb0" with its
// screen information ioctls, the console "/dev/tty0", and input FIFOs.
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "fake_internal.h"
#include "gfx/png_fixture.h"

namespace {

// Emulates the framebuffer, console and input devices by keeping their settings in globals, while
// pixels live only in the file behind "/dev/graphics/fb0". fake_fb_create fills the screen
// information that the ioctls then report and change, and the pixel readers use the same geometry
// to find bytes in that file. g_dev_lock is not recursive, so a function holding it must not call
// another that takes it; line_length() takes no lock for that reason. Input events go through
// FIFOs whose descriptors stay open until fake_input_reset.
std::mutex g_dev_lock;
FakeFbConfig g_fb;
bool g_fb_exists = false;
fb_var_screeninfo g_var;
fb_fix_screeninfo g_fix;
std::vector<int> g_pans;
int g_blank = -1;
int g_tty_mode = -1;
std::map<std::string, int> g_input_fds;

// Bytes per line: 480 pixels at 16 bpp without padding give 480 * 16 / 8 + 0 = 960.
int line_length() { return g_fb.xres * g_fb.bpp / 8 + g_fb.line_padding; }

}  // namespace

void fake_fb_reset() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  g_fb_exists = false;
  g_pans.clear();
  g_blank = -1;
  g_tty_mode = -1;
}

void fake_fb_create(const FakeFbConfig& config) {
  {
    std::lock_guard<std::mutex> lock(g_dev_lock);
    g_fb = config;
    g_fb_exists = true;
    memset(&g_var, 0, sizeof(g_var));
    memset(&g_fix, 0, sizeof(g_fix));
    g_var.xres = g_var.xres_virtual = config.xres;
    g_var.yres = g_var.yres_virtual = config.yres;
    g_var.bits_per_pixel = config.bpp;
    // Each triple is bit offset, length and msb_right. The 16 bpp case leaves transp zeroed,
    // meaning no alpha bits.
    if (config.bpp == 16) {
      g_var.red = {11, 5, 0};
      g_var.green = {5, 6, 0};
      g_var.blue = {0, 5, 0};
    } else {
      g_var.red = {__u32(config.red_offset), 8, 0};
      g_var.green = {__u32(config.green_offset), 8, 0};
      g_var.blue = {__u32(config.blue_offset), 8, 0};
      g_var.transp = {__u32(config.alpha_offset), 8, 0};
    }
    strcpy(g_fix.id, "fakefb");
    g_fix.line_length = line_length();
    // Two pages of 480x800 at 16 bpp take 960 * 800 * 2 = 1536000 bytes. yres_virtual still starts
    // at a single page, so a caller must raise it before panning to the second.
    g_fix.smem_len = line_length() * config.yres * config.pages_in_memory;
    g_fix.type = FB_TYPE_PACKED_PIXELS;
    g_fix.visual = FB_VISUAL_TRUECOLOR;
  }
  fake_make_block_device("/dev/graphics/fb0", g_fix.smem_len);
  fake_write_file("/dev/tty0", "");
}

int fake_fb_ioctl(int fd, unsigned long request, void* arg) {
  (void)fd;
  std::lock_guard<std::mutex> lock(g_dev_lock);
  switch (request) {
    case FBIOGET_FSCREENINFO:
      memcpy(arg, &g_fix, sizeof(g_fix));
      return 0;
    case FBIOGET_VSCREENINFO:
      memcpy(arg, &g_var, sizeof(g_var));
      return 0;
    case FBIOPUT_VSCREENINFO: {
      fb_var_screeninfo next;
      memcpy(&next, arg, sizeof(next));
      if (g_fb.keep_yres_virtual) next.yres_virtual = g_var.yres_virtual;
      // A virtual height that does not fit in memory falls back to the current one: with 1536000
      // bytes and 960 per line, 1600 lines fit but 2400 do not.
      if (next.yres_virtual * line_length() > g_fix.smem_len) next.yres_virtual = g_var.yres_virtual;
      // Checked before anything is stored, so a refused pan changes neither g_var nor the history.
      // With yres_virtual held at 800, yoffset 800 fails because 800 + 800 > 800.
      if (next.yoffset + g_var.yres > next.yres_virtual) {
        errno = EINVAL;
        return -1;
      }
      // Resolution and format are fixed by the panel.
      next.xres = g_var.xres;
      next.yres = g_var.yres;
      next.bits_per_pixel = g_var.bits_per_pixel;
      g_var = next;
      // Copied back so the caller sees the values actually kept, which may differ from those
      // requested.
      memcpy(arg, &g_var, sizeof(g_var));
      g_pans.push_back(int(g_var.yoffset));
      return 0;
    }
    case FBIOBLANK:
      // The argument is the level itself, not a pointer. Compared as unsigned, a negative level is
      // refused too.
      if (g_fb.kernel_blank_levels && reinterpret_cast<uintptr_t>(arg) > FB_BLANK_POWERDOWN) {
        errno = EINVAL;
        return -1;
      }
      g_blank = int(reinterpret_cast<intptr_t>(arg));
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

int fake_tty_ioctl(int, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  if (request == KDSETMODE) {
    g_tty_mode = int(reinterpret_cast<intptr_t>(arg));
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

int fake_fb_shown_page() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  return g_fb.yres > 0 ? int(g_var.yoffset) / g_fb.yres : 0;
}

std::vector<int> fake_fb_pan_history() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  return g_pans;
}

int fake_fb_last_blank() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  return g_blank;
}

int fake_tty_mode() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  return g_tty_mode;
}

int fake_fb_line_length() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  return line_length();
}

uint32_t fake_fb_pixel(int page, int x, int y) {
  int fd = open(fake_host_path("/dev/graphics/fb0").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int bytes = g_fb.bpp / 8;
  // Page 1, x 10, y 2 on the default screen is 768000 + 1920 + 20 = 769940. A failed or short read
  // yields 0, the same as a black 16 bpp pixel.
  off_t off = off_t(page) * g_fb.yres * line_length() + off_t(y) * line_length() + off_t(x) * bytes;
  uint32_t v = 0;
  if (pread(fd, &v, bytes, off) != bytes) v = 0;
  close(fd);
  return v;
}

uint32_t fake_fb_rgb(int x, int y) {
  uint32_t v = fake_fb_pixel(fake_fb_shown_page(), x, y);
  uint32_t r, g, b;
  if (g_fb.bpp == 16) {
    r = (v >> 11) & 31;
    g = (v >> 5) & 63;
    b = v & 31;
    // Repeating the top bits in the low ones maps full scale to 255: 31 gives 248 | 7, while 16
    // gives 128 | 4 = 132.
    r = (r << 3) | (r >> 2);
    g = (g << 2) | (g >> 4);
    b = (b << 3) | (b >> 2);
  } else {
    r = (v >> g_fb.red_offset) & 255;
    g = (v >> g_fb.green_offset) & 255;
    b = (v >> g_fb.blue_offset) & 255;
  }
  return (r << 16) | (g << 8) | b;
}

bool fake_fb_save_png(const std::string& host_path) {
  PngSpec spec;  // 8-bit RGB
  spec.width = g_fb.xres;
  spec.height = g_fb.yres;
  spec.pixels.resize(size_t(spec.width) * size_t(spec.height) * 3);
  uint8_t* p = spec.pixels.data();
  for (int y = 0; y < spec.height; y++) {
    for (int x = 0; x < spec.width; x++, p += 3) {
      uint32_t c = fake_fb_rgb(x, y);
      p[0] = uint8_t(c >> 16);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c);
    }
  }
  std::string png = png_encode(spec);
  if (png.empty()) return false;
  FILE* f = fopen(host_path.c_str(), "wbe");
  if (f == nullptr) return false;
  bool written = fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose comes first so the file is closed even after a short write, and an error while flushing
  // also counts as failure.
  return fclose(f) == 0 && written;
}

// ---- input ------------------------------------------------------------------------

void fake_input_reset() {
  std::lock_guard<std::mutex> lock(g_dev_lock);
  for (auto& kv : g_input_fds) close(kv.second);
  g_input_fds.clear();
}

bool fake_input_create(const std::string& name) {
  std::string path = "/dev/input/" + name;
  fake_mkdirs("/dev/input");
  // Creating a name whose FIFO already exists fails here, leaving the earlier descriptor in the
  // map.
  if (mkfifo(fake_host_path(path).c_str(), 0660) != 0) return false;
  // Read-write so that opening never blocks and the FIFO never reports EOF.
  int fd = open(fake_host_path(path).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(g_dev_lock);
  g_input_fds[name] = fd;
  return true;
}

bool fake_input_send(const std::string& name, int type, int code, int value) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(g_dev_lock);
    auto it = g_input_fds.find(name);
    if (it == g_input_fds.end()) return false;
    fd = it->second;
  }
  input_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.type = type;
  ev.code = code;
  ev.value = value;
  // The descriptor is non-blocking, so a full FIFO returns false instead of hanging the test.
  return write(fd, &ev, sizeof(ev)) == ssize_t(sizeof(ev));
}
