// Fuzz target: arbitrary bytes as "/res/images/fuzz.png". The loader must
// neither crash nor leak, and a surface it hands out must be whole.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "gfx/image.h"

namespace {

bool set_up() {
  fake_kernel_reset();
  atexit(fake_kernel_cleanup);
  return fake_mkdirs("/res/images");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  if (!ready) return 0;
  fake_write_file("/res/images/fuzz.png", std::string(reinterpret_cast<const char*>(data), size));
  ImageSurface* s = nullptr;
  if (load_image_surface("fuzz", &s) == 0) {
    // Touch every pixel byte so that a short allocation shows.
    const uint8_t* p = static_cast<const uint8_t*>(s->data);
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < size_t(s->width) * s->height * 4; i++) sum = uint8_t(sum + p[i]);
    free(s);
  }
  return 0;
}
