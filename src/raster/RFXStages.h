// What the generator's stages share: the per-span registers, scratch
// registers, operands and the context words the lowest levels keep values in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "raster/RFXAssembler.h"
#include "raster/RasterContext.h"

// A shifted-register operand; a shift by 0 is the plain register (LSR #0
// and ASR #0 would encode shifts by 32).
inline uint32_t op_shift(int rm, int type, uint32_t amount) {
  if (amount == 0) return operand_reg(rm);
  // Logical shifts by 32 or more give 0, which LSR #32 (encoded as 0) does.
  if (amount >= 32 && type != SHIFT_ASR) return operand_reg_shift_imm(rm, SHIFT_LSR, 0);
  return operand_reg_shift_imm(rm, type, amount >= 32 ? 0 : amount);
}

// Context words the lowest levels keep z and the coverage pointer in: the
// block's neighbour-offset words, free since linear filtering keeps its
// offsets in the stack frame.
const long Z_SAVE_OFFSET = offsetof(RasterContext, block.linear_below);
const long COVERAGE_SAVE_OFFSET = offsetof(RasterContext, block.linear_right);

// Words of the generated function's stack frame (below the saved
// registers): the neighbour offsets of linear filtering, per pixel.
const int FRAME_LINEAR_RIGHT = 0;
const int FRAME_LINEAR_BELOW = 4;
const int FRAME_BYTES = 8;

// Registers obtained for one stage, all released when it ends.
class Scratch {
 public:
  explicit Scratch(RFXAssembler& a) : a_(a) {}
  ~Scratch() {
    for (int r = 0; r < 16; r++) {
      if (mask_ & (1u << r)) a_.release(r);
    }
  }
  int get() {
    int r = a_.take_free();
    if (r != SP) mask_ |= 1u << r;
    return r;
  }

 private:
  RFXAssembler& a_;
  uint32_t mask_ = 0;
};

struct RFXAssembler::Persistent {
  int count = -1;  // remaining pixels - 1 in the top half, dither index in bits 0-5
  int color = -1;  // colour-buffer pointer
  int texel_pointer[2] = {-1, -1};
  int s[2] = {-1, -1}, t[2] = {-1, -1};  // coordinates kept in registers (odd levels)
  int texel[2] = {-1, -1};  // none for a texture fetched in the component
  int packed = -1;  // the flat colour word
  int dest = -1;    // the destination pixel
  int dither = -1;  // this pixel's dither value
  int source_alpha = -1;
  bool source_alpha_exact = true;  // within its width
  int out = -1;
  int z = -1;         // depth at the current pixel, 16.16
  int fog = -1;       // the current fog value
  int coverage = -1;  // the coverage pointer (or, at the lowest levels, a context word)
  // Smooth colour: the 8.16 value and its x step, in registers or (-1) in
  // the block's words.
  int smooth_value[4] = {-1, -1, -1, -1};
  int smooth_dx[4] = {-1, -1, -1, -1};
  // Flat colour at the highest levels: the components, the saved source
  // alpha and the factors made of it are computed once per span.
  int hoisted[4] = {-1, -1, -1, -1};
  bool alpha_hoisted = false;
  bool alpha_done = false;
  struct {
    PlanFactor f;
    int reg;
  } factors[4];
  int factor_count = 0;
  // The factor last computed from the source alpha in this pixel.
  int pixel_factor = -1;
  bool pixel_factor_valid = false;
  PlanFactor pixel_factor_kind;
  // The lane form (RFXColorLanes.cpp): two components share one register.
  int lanes = 0;        // RFXAssembler::LANES_565 or LANES_8888 when used
  int lane_mask = -1;   // 0x001F001F (565) or 0x00FF00FF (8888)
  int green_mask = -1;  // 565: 0x7E0, for green taken from texels
  int lane_f = -1, lane_g = -1;  // the flat colour's f = a + (a >> 7) and 256 - f
  // Flat colour: the source's low lanes (565 blue and red, 8888 bytes 0 and
  // 2) and the rest (565 green at its position, 8888 bytes 1 and 3), times
  // f when the alpha is flat too.
  int lane_rb = -1, lane_green = -1;
  int lane_alpha = -1;  // 8888, flat alpha over a texel colour: alpha in bits 16-23
  // 565 fill two pixels at a time: S * f of blue, red and green in both
  // lanes (green_mask then holds 0x003F003F).
  int pair_blue = -1, pair_red = -1, pair_green = -1;
};

inline bool same_factor(const PlanFactor& a, const PlanFactor& b) {
  return a.base == b.base && a.one_minus == b.one_minus && a.base_width == b.base_width &&
         a.width == b.width;
}

// The register of a factor computed once per span, or -1.
inline int hoisted_factor(const RFXAssembler::Persistent& p, const PlanFactor& f) {
  for (int i = 0; i < p.factor_count; i++) {
    if (same_factor(p.factors[i].f, f)) return p.factors[i].reg;
  }
  return -1;
}
