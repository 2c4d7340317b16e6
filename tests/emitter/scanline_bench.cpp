// Generated scanlines against the portable pipeline, in one run: the
// graphics layer's three drawing operations on a 480 x 800 RGB 565 buffer
// (a full-screen blended fill, a 64 x 64 blit of an RGBA image, a line of
// glyphs from an alpha texture), each timed in thread CPU time with the
// scanline the context chose and then with the portable pipeline. Prints
// the times and the ratio. Meaningful on ARM (under qemu-arm: emulated
// time, both sides emulated alike); elsewhere both sides are portable.
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include <string.h>

#include "fake/fake_kernel.h"
#include "platform/platform.h"
#include "raster/CodeCache.h"
#include "raster/RasterInternal.h"
#include "raster/scanline_keys.h"

namespace {

const int WIDTH = 480, HEIGHT = 800;

struct Scene {
  RasterContext* ctx;
  std::vector<uint16_t> frame;
  std::vector<uint32_t> image;  // 64 x 64 RGBA
  std::vector<uint8_t> glyphs;  // 400 x 18 alpha
  RasterSurface frame_surface, image_surface, glyph_surface;
};

void setup(Scene* s) {
  create_raster_context(&s->ctx);
  s->frame.assign(size_t(WIDTH) * HEIGHT, 0x4208);
  s->image.resize(64 * 64);
  for (size_t i = 0; i < s->image.size(); i++) s->image[i] = uint32_t(i * 2654435761u);
  s->glyphs.resize(400 * 18);
  for (size_t i = 0; i < s->glyphs.size(); i++) s->glyphs[i] = uint8_t((i * 37) & 0xFF);
  s->frame_surface = RasterSurface{32, WIDTH, HEIGHT, WIDTH, s->frame.data(), FORMAT_RGB_565, {}};
  s->image_surface = RasterSurface{32, 64, 64, 64, s->image.data(), FORMAT_RGBA_8888, {}};
  s->glyph_surface = RasterSurface{32, 400, 18, 400, s->glyphs.data(), FORMAT_A_8, {}};
  RasterContext* c = s->ctx;
  c->set_color_buffer(c, &s->frame_surface);
  c->select_texture_unit(c, 0);
  c->enable_capability(c, GL_BLEND);
  c->set_blend_func(c, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

void fill(Scene* s) {
  RasterContext* c = s->ctx;
  c->disable_capability(c, GL_TEXTURE_2D);
  c->set_color(c, 0x3000 + 1, 0x8080 + 1, 0xC0C0 + 1, 0x8080 + 1);
  c->fill_rect(c, 0, 0, WIDTH, HEIGHT);
}

void textured(Scene* s, RasterSurface* surface) {
  RasterContext* c = s->ctx;
  c->bind_texture(c, surface);
  c->set_texture_env(c, GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  c->set_texture_coord_gen(c, GL_S, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  c->set_texture_coord_gen(c, GL_T, GL_TEXTURE_GEN_MODE, TEXGEN_ONE_TO_ONE);
  c->enable_capability(c, GL_TEXTURE_2D);
}

void blit(Scene* s) {
  textured(s, &s->image_surface);
  s->ctx->set_texture_coord(s->ctx, 0 - 100, 0 - 200);
  s->ctx->fill_rect(s->ctx, 100, 200, 164, 264);
}

void glyph_line(Scene* s) {
  textured(s, &s->glyph_surface);
  RasterContext* c = s->ctx;
  c->set_color(c, 0xFFFF + 1, 0xFFFF + 1, 0xFFFF + 1, 0xFFFF + 1);
  for (int i = 0; i < 40; i++) {
    int x = 10 + i * 10;
    c->set_texture_coord(c, i * 10 - x, 0 - 300);
    c->fill_rect(c, x, 300, x + 10, 318);
  }
}

// CPU time of `rounds` runs of `op`, with the portable pipeline when asked.
double time_op(Scene* s, void (*op)(Scene*), int rounds, bool portable, bool* generated) {
  op(s);  // validates and chooses the scanline
  *generated = s->ctx->program != nullptr;
  RasterRowFn chosen = s->ctx->scanline;
  if (portable) s->ctx->scanline = scanline_portable;
  int64_t start = sys_thread_cpu_ns();
  for (int i = 0; i < rounds; i++) {
    // The drawing calls set state again but the key stays: no revalidation
    // changes the scanline back.
    op(s);
    if (portable) s->ctx->scanline = scanline_portable;
  }
  int64_t ns = sys_thread_cpu_ns() - start;
  s->ctx->scanline = chosen;
  return double(ns) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  // "list": print every generated program (the debug property).
  bool list = argc > 1 && strcmp(argv[1], "list") == 0;
  int scale = argc > 1 && !list ? atoi(argv[1]) : 1;
  if (list) fake_set_property("debug.rf.disasm", "1");
  Scene scene;
  setup(&scene);
  struct Op {
    const char* name;
    void (*fn)(Scene*);
    int rounds;
  } ops[] = {{"full-screen blended fill", fill, 3 * scale},
             {"64 x 64 blit", blit, 40 * scale},
             {"line of 40 glyphs", glyph_line, 20 * scale}};
  // Instructions per pixel of the graphics layer's states (the generation
  // log line names each program with its count).
  for (uint32_t fb : {kBlended565, blended_fb(FORMAT_RGBA_8888)}) {
    for (uint32_t tex : {0u, 0xA08u, 0xA02u, 0xA01u}) {
      ScanlineProgram* program = nullptr;
      if (generate_scanline_program(ScanlineNeeds{fb, 0x77, tex, 0}, scene.ctx, &program) == 0)
        scanline_program_release(program);
    }
  }
  for (const Op& op : ops) {
    bool generated = false, ignored;
    double chosen_ns = time_op(&scene, op.fn, op.rounds, false, &generated);
    double portable_ns = time_op(&scene, op.fn, op.rounds, true, &ignored);
    printf("%-26s %s %10.0f ns   portable %10.0f ns   ratio %.2f\n", op.name,
           generated ? "generated" : "portable ", chosen_ns, portable_ns, portable_ns / chosen_ns);
  }
  return 0;
}
