// The graphics layer's drawing on a 480 x 800 RGB 565 back buffer, measured
// on ARM (under qemu-arm): a full-screen blended fill, a 64 x 64 blit of an
// RGBA image and a line of 48 glyphs from an alpha texture, each drawn by
// the scanline the context chooses (generated code), by the portable
// pipeline and by pixman's OVER compositing; and a full repaint of the menu
// screen (backdrop, dimmed layer, menu, log lines and the page flip).
//
//   bench_screens time             thread CPU time per operation, one
//                                  line each
//   bench_screens count OP IMPL    draws OP once with IMPL between two
//                                  calls of bench_mark(), then prints the
//                                  pixels drawn and the code ranges of the
//                                  generated programs; run it single-
//                                  stepped with qemu's execution log to
//                                  count instructions (bench/arm/run-screens
//                                  does)
//
// OP is fill, blit, glyphs or menu; IMPL is generated, portable or pixman
// (pixman's choice of paths follows PIXMAN_DISABLE).
#include <pixman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "graphics_state.h"
#include "fake/fake_kernel.h"
#include "gfx/gfx.h"
#include "platform/platform.h"
#include "raster/CodeCache.h"
#include "raster/RasterInternal.h"
#include "screen/screen.h"
#include "screen/screen_internal.h"

extern "C" __attribute__((noinline)) void bench_mark() { asm volatile("" ::: "memory"); }

namespace {

const int kWidth = 480, kHeight = 800;
// Rows of the fill while counting instructions (the per-pixel cost does not
// depend on the row count).
const int kCountRows = 16;

int32_t component(uint8_t c) { return (c | c << 8) + 1; }

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  return v;
}

struct Scene {
  std::vector<uint16_t> pixels = std::vector<uint16_t>(size_t(kWidth) * kHeight, 0x39E7);
  std::vector<uint8_t> image = random_bytes(64 * 64 * 4, 7);
  std::vector<uint8_t> font = random_bytes(960 * 18, 3);
  RasterSurface frame = {32, kWidth, kHeight, kWidth, pixels.data(), FORMAT_RGB_565, {}};
  RasterSurface tex = {32, 64, 64, 64, image.data(), FORMAT_RGBA_8888, {}};
  RasterSurface glyphs = {32, 960, 18, 960, font.data(), FORMAT_A_8, {}};
  RasterContext* ctx = nullptr;
  bool portable = false;
  pixman_image_t* dst = nullptr;
  pixman_image_t* solid = nullptr;
  pixman_image_t* white = nullptr;
  pixman_image_t* src = nullptr;
  pixman_image_t* mask = nullptr;

  Scene() {
    create_raster_context(&ctx);
    bench_graphics_state(ctx, &frame);
    dst = pixman_image_create_bits(PIXMAN_r5g6b5, kWidth, kHeight, (uint32_t*)pixels.data(),
                                   kWidth * 2);
    // Premultiplied 50 % of (200, 100, 50), the rasterizer's fill colour.
    pixman_color_t c = {uint16_t(200 * 128 / 255 * 257), uint16_t(100 * 128 / 255 * 257),
                        uint16_t(50 * 128 / 255 * 257), 128 * 257};
    solid = pixman_image_create_solid_fill(&c);
    pixman_color_t w = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    white = pixman_image_create_solid_fill(&w);
    src = pixman_image_create_bits(PIXMAN_a8b8g8r8, 64, 64, (uint32_t*)image.data(), 64 * 4);
    mask = pixman_image_create_bits(PIXMAN_a8, 960, 18, (uint32_t*)font.data(), 960);
  }
  // Validation installs the chosen scanline again; the portable run puts
  // the portable pipeline in its place after each validation.
  void draw(int l, int t, int r, int b) {
    if (portable) {
      ctx->fill_rect(ctx, l, t, l, t);  // validates, draws nothing
      ctx->scanline = scanline_portable;
    }
    ctx->fill_rect(ctx, l, t, r, b);
  }
  void texture(const RasterSurface* s) { bench_texture_state(ctx, s); }
};

// Each operation returns the pixels it drew.
long raster_fill(Scene& s, int rows) {
  s.ctx->set_color(s.ctx, component(200), component(100), component(50), component(128));
  s.ctx->disable_capability(s.ctx, GL_TEXTURE_2D);
  s.draw(0, 0, kWidth, rows);
  return long(kWidth) * rows;
}

long raster_blit(Scene& s) {
  s.texture(&s.tex);
  s.ctx->set_texture_coord(s.ctx, 0 - 100, 0 - 200);
  s.draw(100, 200, 164, 264);
  return 64 * 64;
}

long raster_glyphs(Scene& s) {
  s.ctx->set_color(s.ctx, component(255), component(255), component(255), component(255));
  s.texture(&s.glyphs);
  for (int i = 0, x = 0; i < 48; i++, x += 10) {
    s.ctx->set_texture_coord(s.ctx, (i % 95) * 10 - x, -300);
    s.draw(x, 300, x + 10, 318);
  }
  return 48 * 10 * 18;
}

long pixman_fill(Scene& s, int rows) {
  pixman_image_composite32(PIXMAN_OP_OVER, s.solid, nullptr, s.dst, 0, 0, 0, 0, 0, 0, kWidth, rows);
  return long(kWidth) * rows;
}

long pixman_blit(Scene& s) {
  pixman_image_composite32(PIXMAN_OP_OVER, s.src, nullptr, s.dst, 0, 0, 0, 0, 100, 200, 64, 64);
  return 64 * 64;
}

long pixman_glyphs(Scene& s) {
  for (int i = 0, x = 0; i < 48; i++, x += 10)
    pixman_image_composite32(PIXMAN_OP_OVER, s.white, s.mask, s.dst, 0, 0, (i % 95) * 10, 0, x, 300,
                             10, 18);
  return 48 * 10 * 18;
}

// ---- the menu screen ----

std::string read_file(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

// The recovery's main menu over the installing icon with a few log lines,
// on the fake kernel's 480 x 800 RGB 565 display.
bool menu_setup() {
  fake_kernel_reset();
  fake_fb_create();
  const char* source = getenv("RECOVERY_SOURCE_DIR");
  const std::string dir = std::string(source ? source : ".") + "/res/images/";
  for (const char* name : {"icon_installing", "icon_error", "indeterminate1", "indeterminate2",
                           "indeterminate3", "indeterminate4", "indeterminate5", "indeterminate6",
                           "progress_empty", "progress_fill"}) {
    std::string bytes = read_file(dir + name + ".png");
    if (bytes.empty()) {
      fprintf(stderr, "screens: no %s%s.png (set RECOVERY_SOURCE_DIR)\n", dir.c_str(), name);
      return false;
    }
    fake_write_file(std::string("/res/images/") + name + ".png", bytes);
  }
  FILE* quiet = freopen("/dev/null", "w", stderr);
  (void)quiet;
  screen_setup();
  screen_set_background(0);
  screen_print("Finding update package...\nOpening update package...\n");
  screen_print("Verifying update package...\nInstallation complete.\n");
  static const char* const headers[] = {"Halcyon system recovery utility", "", nullptr};
  static const char* const items[] = {"reboot system now", "apply sdcard:update.zip",
                                      "wipe data/factory reset", "wipe cache partition", nullptr};
  screen_menu_start(headers, items);
  ScreenSnapshot shown;
  screen_snapshot(&shown);
  return shown.display_usable;
}

long menu_repaint() {
  screen_redraw();
  return long(kWidth) * kHeight;
}

// The least time per call over five batches of `rounds` calls (the machine
// running qemu-arm is shared).
double time_ns(long (*op)(void*), void* arg, int rounds) {
  op(arg);  // validates and generates
  double best = 0;
  for (int batch = 0; batch < 5; batch++) {
    int64_t start = sys_thread_cpu_ns();
    for (int i = 0; i < rounds; i++) op(arg);
    double ns = double(sys_thread_cpu_ns() - start) / rounds;
    if (batch == 0 || ns < best) best = ns;
  }
  return best;
}

struct Op {
  const char* name;
  long (*raster)(Scene&);
  long (*pixman)(Scene&);
  int rounds;
};

long fill_screen(Scene& s) { return raster_fill(s, kHeight); }
long fill_screen_pixman(Scene& s) { return pixman_fill(s, kHeight); }
long fill_rows(Scene& s) { return raster_fill(s, kCountRows); }
long fill_rows_pixman(Scene& s) { return pixman_fill(s, kCountRows); }

const Op kTimed[] = {{"fill", fill_screen, fill_screen_pixman, 4},
                     {"blit", raster_blit, pixman_blit, 60},
                     {"glyphs", raster_glyphs, pixman_glyphs, 30}};
const Op kCounted[] = {{"fill", fill_rows, fill_rows_pixman, 1},
                       {"blit", raster_blit, pixman_blit, 1},
                       {"glyphs", raster_glyphs, pixman_glyphs, 1}};

struct Call {
  Scene* scene;
  long (*fn)(Scene&);
};
long call(void* arg) {
  Call* c = static_cast<Call*>(arg);
  return c->fn(*c->scene);
}

int run_time(const char* only) {
  Scene scene;
  for (const Op& op : kTimed) {
    Call generated = {&scene, op.raster}, pixman = {&scene, op.pixman};
    scene.portable = false;
    double g = time_ns(call, &generated, op.rounds);
    bool was_generated = scene.ctx->program != nullptr;
    scene.portable = true;
    double p = time_ns(call, &generated, op.rounds > 8 ? op.rounds / 4 : 1);
    scene.portable = false;
    double x = time_ns(call, &pixman, op.rounds);
    if (only == nullptr || strcmp(only, "pixman") != 0) {
      printf("time %s %s %.0f\n", op.name, was_generated ? "generated" : "chosen", g);
      printf("time %s portable %.0f\n", op.name, p);
    }
    printf("time %s pixman %.0f\n", op.name, x);
  }
  if (only == nullptr && menu_setup()) {
    double m = time_ns([](void*) { return menu_repaint(); }, nullptr, 10);
    printf("time menu generated %.0f\n", m);
  }
  return 0;
}

void print_programs(const RasterContext* ctx) {
  if (ctx->program != nullptr)
    printf("code %p %p\n", (void*)ctx->program->code,
           (void*)((char*)ctx->program->code + ctx->program->code_size));
}

int run_count(const char* name, const char* impl) {
  if (strcmp(name, "menu") == 0) {
    if (!menu_setup()) return 1;
    menu_repaint();
    bench_mark();
    long pixels = menu_repaint();
    bench_mark();
    printf("pixels %ld\n", pixels);
    return 0;
  }
  Scene scene;
  for (const Op& op : kCounted) {
    if (strcmp(op.name, name) != 0) continue;
    const bool pixman = strcmp(impl, "pixman") == 0;
    scene.portable = strcmp(impl, "portable") == 0;
    long (*fn)(Scene&) = pixman ? op.pixman : op.raster;
    fn(scene);  // validates and generates
    bench_mark();
    long pixels = fn(scene);
    bench_mark();
    printf("pixels %ld\n", pixels);
    if (!pixman && !scene.portable) print_programs(scene.ctx);
    return 0;
  }
  fprintf(stderr, "screens: no operation %s\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "time") == 0) return run_time(argc >= 3 ? argv[2] : nullptr);
  if (argc >= 4 && strcmp(argv[1], "count") == 0) return run_count(argv[2], argv[3]);
  fprintf(stderr,
          "usage: bench_screens time [pixman] | bench_screens count fill|blit|glyphs|menu IMPL\n");
  return 2;
}
