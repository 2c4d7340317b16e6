// The graphics layer's costs on the fake framebuffer: a flip (one full-screen
// copy and a page switch), a full-screen fill, a line of text, an icon blit,
// and decoding the icon from its PNG file.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "gfx/gfx.h"
#include "gfx/image.h"

namespace {

// A 480 x 800 display at `bpp` with the program's icon in the system root.
bool set_up(int bpp) {
  // The order matters: the fake display and the icon file have to be in place before gfx_init()
  // opens the display, so a missing icon fails the setup before any graphics state exists.
  fake_kernel_reset();
  FakeFbConfig config;
  config.bpp = bpp;
  fake_fb_create(config);
  const char* source = getenv("RECOVERY_SOURCE_DIR");
  std::string path = std::string(source ? source : ".") + "/res/images/icon_installing.png";
  std::string bytes;
  if (!fake_read_host_file(path, &bytes)) return false;
  fake_write_file("/res/images/icon_installing.png", bytes);
  // Nothing restores stderr, so it stays on /dev/null for the benchmarks that follow in this
  // process.
  FILE* quiet = freopen("/dev/null", "w", stderr);
  (void)quiet;
  return gfx_init() == 0;
}

void tear_down() {
  // Runs in the reverse order of set_up(), so the graphics layer lets go of the display while the
  // fake kernel still provides it.
  gfx_exit();
  fake_kernel_cleanup();
}

void BM_Flip(benchmark::State& state) {
  if (!set_up(int(state.range(0)))) return state.SkipWithError("no display");
  for (auto _ : state) gfx_flip();
  // range(0) is the bits per pixel, so dividing by 8 gives bytes: at 16 bpp a 480 x 800 flip
  // counts 480 * 800 * 2 = 768000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * gfx_width() * gfx_height() * (state.range(0) / 8));
  tear_down();
}
BENCHMARK(BM_Flip)->Arg(16)->Arg(32);

void BM_FillScreenBlended(benchmark::State& state) {
  if (!set_up(int(state.range(0)))) return state.SkipWithError("no display");
  // An alpha below 255 makes each pixel a mix with what is already there, not a plain overwrite.
  gfx_color(0, 0, 0, 160);
  for (auto _ : state) gfx_fill(0, 0, gfx_width(), gfx_height());
  state.SetItemsProcessed(int64_t(state.iterations()) * gfx_width() * gfx_height());
  tear_down();
}
BENCHMARK(BM_FillScreenBlended)->Arg(16)->Arg(32);

void BM_TextLine(benchmark::State& state) {
  if (!set_up(int(state.range(0)))) return state.SkipWithError("no display");
  gfx_color(255, 255, 0, 255);
  const char* line = "Installing update... Verifying update package.";
  for (auto _ : state) benchmark::DoNotOptimize(gfx_text(0, 17, line));
  state.SetItemsProcessed(int64_t(state.iterations()) * 47);  // characters
  tear_down();
}
BENCHMARK(BM_TextLine)->Arg(16)->Arg(32);

void BM_BlitIcon(benchmark::State& state) {
  if (!set_up(int(state.range(0)))) return state.SkipWithError("no display");
  ImageSurface* icon = nullptr;
  // Loaded once, ahead of the loop, so that PNG decoding stays out of the blit's time.
  if (load_image_surface("icon_installing", &icon) != 0) return state.SkipWithError("no icon");
  for (auto _ : state) gfx_blit(icon, 0, 0, icon->width, icon->height, 144, 304);
  state.SetItemsProcessed(int64_t(state.iterations()) * icon->width * icon->height);
  free(icon);
  tear_down();
}
BENCHMARK(BM_BlitIcon)->Arg(16)->Arg(32);

void BM_LoadIcon(benchmark::State& state) {
  if (!set_up(16)) return state.SkipWithError("no display");
  for (auto _ : state) {
    ImageSurface* icon = nullptr;
    if (load_image_surface("icon_installing", &icon) != 0) return state.SkipWithError("no icon");
    // The caller owns the decoded surface; releasing it inside the loop keeps memory flat, and its
    // cost is part of the measured time.
    free(icon);
  }
  tear_down();
}
BENCHMARK(BM_LoadIcon);

}  // namespace

BENCHMARK_MAIN();
