// Fuzz target: any bytes as the patch plan of an incremental image, and as
// the file plan of an incremental tree. A plan that parses must keep every
// bound the applier relies on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "updater/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PatchPlan plan;
  char why[256];
  file_plan_valid(reinterpret_cast<const char*>(data), size, why, sizeof(why));
  if (!patch_plan_parse(reinterpret_cast<const char*>(data), size, &plan, why, sizeof(why))) {
    if (strlen(why) == 0) abort();
    return 0;
  }
  const uint64_t b = plan.block_size;
  if (b == 0 || plan.target_blocks == 0 || plan.frames_entry == nullptr) abort();
  for (size_t i = 0; i < plan.op_count; i++) {
    const PatchOp& op = plan.ops[i];
    if (uint64_t(op.target) + op.count > plan.target_blocks) abort();
    if (uint64_t(op.source) + op.source_count > plan.source_blocks) abort();
    if (op.count * b > PATCH_MAX_OUTPUT || op.source_count * b > PATCH_MAX_PREFIX) abort();
    if (op.kind == PATCH_ZSTD && uint64_t(op.offset) + op.length > plan.frames_length) abort();
  }
  for (size_t i = 0; i < plan.region_count; i++)
    if (uint64_t(plan.regions[i].start) + plan.regions[i].count > plan.source_blocks) abort();
  for (size_t i = 0; i < plan.stash_count; i++)
    if (plan.stash[i].block >= plan.source_blocks || (i > 0 && plan.stash[i - 1].block >= plan.stash[i].block))
      abort();
  patch_plan_free(&plan);
  return 0;
}
