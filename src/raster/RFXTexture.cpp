// The texturing stage of the generator: the texture coordinates of the
// span, wrapping, nearest and bilinear texel fetches and the steps of s and t.
#include <stddef.h>

#include "raster/RFXAssembler.h"
#include "raster/RFXStages.h"
#include "raster/RasterContext.h"

// Words of slot k's part of the shared block.
enum UnitWord {
  UNIT_WIDTH,
  UNIT_HEIGHT,
  UNIT_STRIDE,
  UNIT_DATA,
  UNIT_S_DX,
  UNIT_T_DX,
  UNIT_SAVED_S,
  UNIT_SAVED_T
};
static long unit_word(int k, UnitWord word) {
  const long base =
      k == 0 ? offsetof(RasterContext, block.unit[0]) : offsetof(RasterContext, block.unit[1]);
  static const long fields[8] = {
      offsetof(RasterContext, block.unit[0].width) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].height) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].stride) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].data) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].s_dx) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].t_dx) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].saved_s) - offsetof(RasterContext, block.unit[0]),
      offsetof(RasterContext, block.unit[0].saved_t) - offsetof(RasterContext, block.unit[0])};
  return base + fields[word];
}

// The save word of slot k that holds its texel pointer at the lowest levels.
static long saved_pointer_offset(int k) {
  return k == 0 ? offsetof(RasterContext, block.unit[0].saved_s)
                : offsetof(RasterContext, block.unit[1].saved_s);
}

// rd = the address of the texture unit behind slot k: slot 0 is unit 1 when
// unit 1 is the only enabled one.
void RFXAssembler::unit_address(int rd, int k) {
  if (k == 1) {
    add_constant(rd, R0, offsetof(RasterContext, units[1]));
    return;
  }
  load_context(rd, R0, offsetof(RasterContext, enabled_units));
  CMP(COND_AL, rd, operand_imm(2));
  add_constant(rd, R0, offsetof(RasterContext, units[0]));
  uint32_t step = offsetof(RasterContext, units[1]) - offsetof(RasterContext, units[0]);
  if (is_encodable_imm(step)) {
    ADD(COND_EQ, 0, rd, rd, operand_imm(step));
  } else {
    uint32_t low = step & 0xFF, high = step & ~0xFFu;
    ADD(COND_EQ, 0, rd, rd, operand_imm(low));
    ADD(COND_EQ, 0, rd, rd, operand_imm(high));
  }
}

// The texture coordinates at the span's first pixel, in registers or save
// words by level.
void RFXAssembler::setup_textures(Persistent& p, int xl, int y) {
  bool textured = false;
  for (int k = 0; k < 2; k++) textured |= plan_.unit[k].fetch;
  if (textured) add_comment("compute texture coordinates");
  for (int k = 0; k < 2; k++) {
    const PlanTexture& tex = plan_.unit[k];
    if (!tex.fetch) continue;
    Scratch u(*this);
    int unit = u.get(), ss = u.get(), tt = u.get(), data = u.get();
    unit_address(unit, k);
    load_context(ss, unit, offsetof(TextureUnit, s));
    load_context(tt, unit, offsetof(TextureUnit, t));
    if (tex.s_mode != NEEDS_WRAP_ONE_TO_ONE) {
      // s = s + xl * (x step of s), t likewise; odd levels keep them in
      // registers, even levels in the slot's save words.
      // (With perspective the wrapper prepared s and t for the run.)
      if (!plan_.perspective) {
        load_context(data, R0, unit_word(k, UNIT_S_DX));
        emit_mla(COND_AL, 0, ss, xl, data, ss);
        load_context(data, R0, unit_word(k, UNIT_T_DX));
        emit_mla(COND_AL, 0, tt, xl, data, tt);
      }
      if (level_ & 1) {
        p.s[k] = take_free();
        p.t[k] = take_free();
        MOV(COND_AL, 0, p.s[k], operand_reg(ss));
        MOV(COND_AL, 0, p.t[k], operand_reg(tt));
      } else {
        emit_str(COND_AL, ss, R0, addr_imm12_pre(int32_t(unit_word(k, UNIT_SAVED_S)), 0));
        emit_str(COND_AL, tt, R0, addr_imm12_pre(int32_t(unit_word(k, UNIT_SAVED_T)), 0));
      }
      continue;
    }
    ADD(COND_AL, 0, ss, xl, op_shift(ss, SHIFT_ASR, 16));
    ADD(COND_AL, 0, tt, y, op_shift(tt, SHIFT_ASR, 16));
    load_context(data, R0,
                 k == 0 ? offsetof(RasterContext, block.unit[0].stride)
                        : offsetof(RasterContext, block.unit[1].stride));
    emit_smla_xy(COND_AL, XY_BB, ss, tt, data, ss);
    load_context(data, R0,
                 k == 0 ? offsetof(RasterContext, block.unit[0].data)
                        : offsetof(RasterContext, block.unit[1].data));
    if (level_ >= 2) {
      p.texel_pointer[k] = take_free();
      add_scaled_to(p.texel_pointer[k], data, ss, tex.bytes);
    } else {
      // The lowest levels keep the texel pointer in the unit's save word.
      add_scaled_to(data, data, ss, tex.bytes);
      emit_str(COND_AL, data, R0, addr_imm12_pre(int32_t(saved_pointer_offset(k)), 0));
    }
  }
}

// u (or v) from a coordinate: repeat wraps for free through the 16 x 16
// multiply by the size; clamp stays inside 0 .. size - 1.
void RFXAssembler::texel_coordinate(int rd, int coordinate, int size, uint8_t mode) {
  if (mode == NEEDS_WRAP_REPEAT) {
    MOV(COND_AL, 0, rd, op_shift(coordinate, SHIFT_LSR, 16));
    emit_smulw_y(COND_AL, Y_B, rd, rd, size);
  } else {
    MOV(COND_AL, 0, rd, op_shift(coordinate, SHIFT_ASR, 16));
    CMP(COND_AL, rd, operand_imm(0));
    MOV(COND_LT, 0, rd, operand_imm(0));
    SUB(COND_AL, 0, size, size, operand_imm(1));
    CMP(COND_AL, rd, operand_reg(size));
    MOV(COND_GT, 0, rd, operand_reg(size));
  }
}

// One axis of linear filtering: u (with e fraction bits) becomes its
// integer part (in u), its fraction (in fraction) and the byte offset to the
// next texel along the axis (in offset). `step` is one texel's distance along
// the axis: a constant (bytes) or, when `step_register` >= 0, that register.
void RFXAssembler::linear_axis(int u, int fraction, int offset, int size, int last, uint8_t mode,
                               int e, uint32_t step, int step_register) {
  SUB(COND_AL, 0, u, u, operand_imm(1u << (e - 1)));
  AND(COND_AL, 0, fraction, u, operand_imm((1u << e) - 1));
  MOV(COND_AL, 0, u, op_shift(u, SHIFT_ASR, uint32_t(e)));
  SUB(COND_AL, 0, last, size, operand_imm(1));
  const uint32_t step_operand = step_register >= 0 ? operand_reg(step_register) : operand_imm(step);
  if (mode == NEEDS_WRAP_REPEAT) {
    // Column -1 wraps to the last one; the last one's neighbour is column 0.
    CMP(COND_AL, u, operand_imm(0));
    MOV(COND_LT, 0, u, operand_reg(last));
    CMP(COND_AL, u, operand_reg(last));
    MOV(COND_NE, 0, offset, step_operand);
    if (step_register >= 0) {
      emit_mul(COND_EQ, 0, offset, last, step_register);
    } else {
      MOV(COND_EQ, 0, offset,
          op_shift(last, SHIFT_LSL,
                   uint32_t(step == 4   ? 2
                            : step == 2 ? 1
                                        : 0)));
    }
    RSB(COND_EQ, 0, offset, offset, operand_imm(0));
  } else {
    // Clamped to the edge: outside the image the border texel is sampled.
    CMP(COND_AL, u, operand_imm(0));
    MOV(COND_LT, 0, u, operand_imm(0));
    MOV(COND_LT, 0, fraction, operand_imm(0));
    CMP(COND_AL, u, operand_reg(last));
    MOV(COND_GT, 0, fraction, operand_imm(0));
    MOV(COND_GE, 0, u, operand_reg(last));
    MOV(COND_GE, 0, offset, operand_imm(0));
    MOV(COND_LT, 0, offset, step_operand);
  }
}

// Bilinear fetch: four neighbours weighted by the products of the fractions
// (weights of w bits summing to 2^w, the top-left texel taking the rest).
void RFXAssembler::fetch_linear(const Persistent& p, int k) {
  const PlanTexture& tex = plan_.unit[k];
  const int e = tex.filter_bits, wbits = tex.weight_bits, n = 2 * e - wbits;
  // The neighbour offsets wait in the stack frame while the other axis and
  // the weights are computed.
  add_comment("compute repeat/clamp");
  Scratch s(*this);
  int u = s.get(), fu = s.get();
  {
    Scratch a(*this);
    int size = a.get(), last = a.get(), right = a.get();
    int coordinate = p.s[k];
    if (coordinate < 0) {
      add_comment("reload s/t (multitexture or linear filtering)");
      coordinate = last;
      load_context(coordinate, R0, unit_word(k, UNIT_SAVED_S));
    }
    load_context(size, R0, unit_word(k, UNIT_WIDTH));
    texel_coordinate_linear(u, coordinate, size, tex.s_mode, e);
    add_comment("compute linear filtering offsets");
    linear_axis(u, fu, right, size, last, tex.s_mode, e, tex.bytes, -1);
    emit_str(COND_AL, right, SP, addr_imm12_pre(FRAME_LINEAR_RIGHT, 0));
  }
  int fv = s.get();
  {
    Scratch a(*this);
    int v = a.get(), size = a.get(), last = a.get(), step = a.get(), below = a.get();
    int coordinate = p.t[k];
    if (coordinate < 0) {
      coordinate = last;
      load_context(coordinate, R0, unit_word(k, UNIT_SAVED_T));
    }
    load_context(size, R0, unit_word(k, UNIT_HEIGHT));
    texel_coordinate_linear(v, coordinate, size, tex.t_mode, e);
    load_context(step, R0, unit_word(k, UNIT_STRIDE));
    if (tex.bytes > 1) MOV(COND_AL, 0, step, op_shift(step, SHIFT_LSL, tex.bytes == 4 ? 2 : 1));
    linear_axis(v, fv, below, size, last, tex.t_mode, e, 0, step);
    emit_str(COND_AL, below, SP, addr_imm12_pre(FRAME_LINEAR_BELOW, 0));
    add_comment("merge base & offset");
    load_context(size, R0, unit_word(k, UNIT_STRIDE));
    emit_smla_xy(COND_AL, XY_BB, u, v, size, u);
    load_context(size, R0, unit_word(k, UNIT_DATA));
    add_scaled_to(u, size, u, tex.bytes);
  }
  // Weights: right fu(1-fv), below (1-fu)fv, right-below fu fv, the rest top-left.
  int w_rb = s.get(), w_r = s.get();
  emit_mul(COND_AL, 0, w_rb, fu, fv);
  shift(w_rb, w_rb, SHIFT_LSR, n);
  RSB(COND_AL, 0, w_r, fv, operand_imm(1u << e));
  emit_mul(COND_AL, 0, w_r, w_r, fu);
  shift(w_r, w_r, SHIFT_LSR, n);
  RSB(COND_AL, 0, fu, fu, operand_imm(1u << e));
  emit_mul(COND_AL, 0, fu, fu, fv);  // fu = the below weight
  shift(fu, fu, SHIFT_LSR, n);
  move_constant(fv, 1u << wbits);  // fv = the top-left weight
  SUB(COND_AL, 0, fv, fv, operand_reg(w_r));
  SUB(COND_AL, 0, fv, fv, operand_reg(fu));
  SUB(COND_AL, 0, fv, fv, operand_reg(w_rb));
  add_comment("fetch texel, bilinear");
  const bool pairs = tex.filter == FILTER_PAIRS32;
  int acc = p.texel[k], x = s.get(), y = pairs ? s.get() : -1, low = pairs ? s.get() : -1;
  const int weights[4] = {fv, w_r, fu, w_rb};
  for (int i = 0; i < 4; i++) {
    if (i == 2) {
      emit_ldr(COND_AL, x, SP, addr_imm12_pre(FRAME_LINEAR_BELOW, 0));
      ADD(COND_AL, 0, u, u, operand_reg(x));
    }
    const bool shifted = i & 1;
    if (shifted) emit_ldr(COND_AL, x, SP, addr_imm12_pre(FRAME_LINEAR_RIGHT, 0));
    if (tex.bytes == 1) {
      emit_ldrb(COND_AL, x, u,
                shifted ? addr_reg_scaled_pre(x, SHIFT_LSL, 0, 0) : addr_imm12_pre(0, 0));
    } else if (tex.bytes == 2) {
      emit_ldrh(COND_AL, x, u, shifted ? addr_reg_pre(x, 0) : addr_imm8_pre(0, 0));
      ORR(COND_AL, 0, x, x, op_shift(x, SHIFT_LSL, tex.spread_shift));
      mask_with_constant(x, x, tex.spread_mask, 32);
    } else {
      emit_ldr(COND_AL, x, u,
               shifted ? addr_reg_scaled_pre(x, SHIFT_LSL, 0, 0) : addr_imm12_pre(0, 0));
      // Two pairs of components, each with 8 bits of room above it.
      mask_with_constant(y, x, 0x00FF00FF, 32);
      MOV(COND_AL, 0, x, op_shift(x, SHIFT_LSR, 8));
      mask_with_constant(x, x, 0x00FF00FF, 32);
      if (i == 0) {
        emit_mul(COND_AL, 0, low, y, weights[i]);
      } else {
        emit_mla(COND_AL, 0, low, y, weights[i], low);
      }
    }
    if (i == 0) {
      emit_mul(COND_AL, 0, acc, x, weights[i]);
    } else {
      emit_mla(COND_AL, 0, acc, x, weights[i], acc);
    }
  }
  if (pairs) {
    // ((low >> 8) & 0x00FF00FF) | (high & 0xFF00FF00)
    MOV(COND_AL, 0, low, op_shift(low, SHIFT_LSR, 8));
    mask_with_constant(low, low, 0x00FF00FF, 32);
    mask_with_constant(acc, acc, 0xFF00FF00, 32);
    ORR(COND_AL, 0, acc, acc, operand_reg(low));
  }
}

// u (or v) with e fraction bits for linear filtering.
void RFXAssembler::texel_coordinate_linear(int rd, int coordinate, int size, uint8_t mode, int e) {
  if (mode == NEEDS_WRAP_REPEAT) {
    MOV(COND_AL, 0, rd, op_shift(coordinate, SHIFT_LSR, uint32_t(16 - e)));
    emit_smulw_y(COND_AL, Y_B, rd, rd, size);
  } else {
    MOV(COND_AL, 0, rd, op_shift(coordinate, SHIFT_ASR, uint32_t(16 - e)));
  }
}

// Nearest fetch of a scaled (repeat or clamp) texture: u and v from s and t,
// then the texel at data + (v * stride + u) * bytes.
void RFXAssembler::fetch_scaled(const Persistent& p, int k) {
  const PlanTexture& tex = plan_.unit[k];
  if (tex.filter != FILTER_NEAREST) {
    fetch_linear(p, k);
    return;
  }
  add_comment("compute repeat/clamp");
  Scratch s(*this);
  int coordinate = s.get(), size = s.get(), u = s.get(), v = s.get();
  int sr = p.s[k], tr = p.t[k];
  if (sr < 0) {
    add_comment("reload s/t (multitexture or linear filtering)");
    load_context(coordinate, R0, unit_word(k, UNIT_SAVED_S));
    sr = coordinate;
  }
  load_context(size, R0, unit_word(k, UNIT_WIDTH));
  texel_coordinate(u, sr, size, tex.s_mode);
  if (tr < 0) {
    load_context(coordinate, R0, unit_word(k, UNIT_SAVED_T));
    tr = coordinate;
  }
  load_context(size, R0, unit_word(k, UNIT_HEIGHT));
  texel_coordinate(v, tr, size, tex.t_mode);
  add_comment("merge base & offset");
  load_context(size, R0, unit_word(k, UNIT_STRIDE));
  emit_smla_xy(COND_AL, XY_BB, u, v, size, u);
  load_context(size, R0, unit_word(k, UNIT_DATA));
  add_scaled_to(size, size, u, tex.bytes);
  add_comment("fetch texel");
  load_pixel(p.texel[k], size, tex.bytes, false);
}

// This pixel's texels; one-to-one textures read through moving pointers.
void RFXAssembler::fetch_textures(const Persistent& p) {
for (int k = 0; k < 2; k++) {
  if (!plan_.unit[k].fetch) continue;
  if (plan_.unit[k].s_mode != NEEDS_WRAP_ONE_TO_ONE) {
    fetch_scaled(p, k);
    continue;
  }
  add_comment("fetch texel");
  if (p.texel_pointer[k] >= 0) {
    load_pixel(p.texel[k], p.texel_pointer[k], plan_.unit[k].bytes, true);
  } else {
    Scratch s(*this);
    int pointer = s.get();
    load_context(pointer, R0, saved_pointer_offset(k));
    load_pixel(p.texel[k], pointer, plan_.unit[k].bytes, true);
    emit_str(COND_AL, pointer, R0, addr_imm12_pre(int32_t(saved_pointer_offset(k)), 0));
  }
}
}

// A pixel that failed the depth test still moves its texel pointers.
void RFXAssembler::skip_texels(const Persistent& p) {
for (int k = 0; k < 2; k++) {
  if (!plan_.unit[k].fetch || plan_.unit[k].s_mode != NEEDS_WRAP_ONE_TO_ONE) continue;
  if (p.texel_pointer[k] >= 0) {
    ADD(COND_AL, 0, p.texel_pointer[k], p.texel_pointer[k], operand_imm(plan_.unit[k].bytes));
  } else {
    Scratch s(*this);
    int pointer = s.get();
    load_context(pointer, R0, saved_pointer_offset(k));
    ADD(COND_AL, 0, pointer, pointer, operand_imm(plan_.unit[k].bytes));
    emit_str(COND_AL, pointer, R0, addr_imm12_pre(int32_t(saved_pointer_offset(k)), 0));
  }
}
}

// s and t of every scaled texture advance by their x steps, drawn or not.
void RFXAssembler::step_textures(const Persistent& p) {
  for (int k = 0; k < 2; k++) {
    const PlanTexture& tex = plan_.unit[k];
    if (!tex.fetch || tex.s_mode == NEEDS_WRAP_ONE_TO_ONE) continue;
    add_comment("iterate s,t");
    Scratch s(*this);
    int step = s.get();
    const UnitWord saved[2] = {UNIT_SAVED_S, UNIT_SAVED_T}, dx[2] = {UNIT_S_DX, UNIT_T_DX};
    const int regs[2] = {p.s[k], p.t[k]};
    for (int i = 0; i < 2; i++) {
      load_context(step, R0, unit_word(k, dx[i]));
      if (regs[i] >= 0) {
        ADD(COND_AL, 0, regs[i], regs[i], operand_reg(step));
      } else {
        int value = s.get();
        load_context(value, R0, unit_word(k, saved[i]));
        ADD(COND_AL, 0, value, value, operand_reg(step));
        emit_str(COND_AL, value, R0, addr_imm12_pre(int32_t(unit_word(k, saved[i])), 0));
      }
    }
  }
}
