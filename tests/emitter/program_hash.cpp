// Prints one hash over the decoded plans and the generated programs of many
// keys at every level: a change that is meant to leave the generator's
// output alone (a refactoring) must leave the hash alone too. Run it before
// and after; the number itself means nothing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>

#include "emitter/random_keys.h"
#include "fake/fake_kernel.h"
#include "raster/ARMAssembler.h"
#include "raster/CodeCache.h"
#include "raster/FragmentPlan.h"
#include "raster/RFXAssembler.h"

namespace {

// FNV-1a, 64 bits.
struct Hash {
  uint64_t value = 1469598103934665603ull;
  void add(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; i++) value = (value ^ p[i]) * 1099511628211ull;
  }
  void add_int(int32_t v) { add(&v, sizeof(v)); }
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 4000;
  fake_kernel_reset();
  std::mt19937 rng(20270101);
  FragmentPlan* plan = static_cast<FragmentPlan*>(malloc(sizeof(FragmentPlan)));
  Hash plans, programs;
  int handled = 0, generated = 0;
  long words = 0;
  for (int i = 0; i < count; i++) {
    ScanlineNeeds key = random_key(rng);
    memset(plan, 0, sizeof(*plan));
    decode_fragment_plan(key, pixel_formats, plan);
    plans.add(plan, sizeof(*plan));
    if (!rfx_supports(*plan)) continue;
    handled++;
    for (int level = 7; level >= 0; level--) {
      ScanlineProgram* program = scanline_program_create(key);
      ARMAssembler* assembler = new ARMAssembler(program);
      RFXAssembler gen(assembler);
      gen.begin_level(level);
      int result = gen.generate_scanline(key, nullptr);
      programs.add_int(result);
      if (result == 0) {
        gen.finish("hash");  // resolves the branches
        generated++;
        long n = long(assembler->cursor() - assembler->base());
        programs.add(assembler->base(), size_t(n) * sizeof(uint32_t));
        words += n;
      }
      scanline_program_release(program);
    }
  }
  free(plan);
  fake_kernel_cleanup();
  printf("%d keys, %d handled, %d programs, %ld words\nplans %016llx\nprograms %016llx\n", count,
         handled, generated, words, (unsigned long long)plans.value, (unsigned long long)programs.value);
  return 0;
}
