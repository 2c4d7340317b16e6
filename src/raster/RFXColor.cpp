// The colour stage of the generator: the fragment's components through
// texture environments, fog, coverage, the alpha test, blending and
// dithering into the output pixel, and the running smooth colour and fog.
#include <stddef.h>

#include "raster/RFXAssembler.h"
#include "raster/RFXStages.h"
#include "raster/RasterContext.h"

// Bits a texel fetch leaves in its register (nearest fetches load the
// texel alone).
static int texel_bits(const PlanTexture& t) {
  return t.filter == FILTER_NEAREST ? t.bytes * 8 : 32;
}

// Component c of unit k's texel, shifted down to its low bits.
void RFXAssembler::texel_component(int rd, const Persistent& p, int k, int c) {
  const PlanTexture& tex = plan_.unit[k];
  extract(rd, texel_of(p, k, rd), tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
}

// plan_replicate: widening by repeating the bit pattern.
void RFXAssembler::replicate(int rd, int rn, int from, int to) {
  if (from >= to) {
    shift(rd, rn, SHIFT_LSR, from - to);
  } else if (from == 1) {
    RSB(COND_AL, 0, rd, rn, op_shift(rn, SHIFT_LSL, to));
  } else {
    shift(rd, rn, SHIFT_LSL, to - from);
    for (int filled = from; filled < to; filled += filled) {
      ORR(COND_AL, 0, rd, rd, op_shift(rd, SHIFT_LSR, filled));
    }
  }
}

// plan_saturate
void RFXAssembler::saturate(int rd, int width) {
  if (width >= 32) return;
  add_comment("saturation");
  CMP(COND_AL, rd, operand_imm(1u << width));
  uint32_t top = (1u << width) - 1;
  if (is_encodable_imm(top)) {
    MOV(COND_HS, 0, rd, operand_imm(top));
  } else {
    MOV(COND_HS, 0, rd, operand_imm(1u << width));
    SUB(COND_HS, 0, rd, rd, operand_imm(1));
  }
}

// The magnitude bound, in bits, of a colour operand that fits `bits` when
// the values of the step lie within their widths (exact_), else 32: coverage
// is applied as it comes, and a lerp whose addend is widened by replication
// may carry a bit above its width.
int RFXAssembler::bounded(int bits) const { return exact_ ? bits : 32; }

// plan_mul_add: rd = diff * factor + the addend brought to width v + fs.
// The addend's register is reused for the aligned addend: every caller is
// done with it (it is either rd or a value of this step only).
void RFXAssembler::mul_add(int rd, int diff, int factor, int addend, int v, int fs, int as) {
  const int n = v + fs;
  if (as < n) {
    if (plan_.dither) {
      replicate(addend, addend, as, n);
    } else {
      shift(addend, addend, SHIFT_LSL, n - as);
    }
  } else {
    shift(addend, addend, SHIFT_LSR, as - n);
  }
  // |diff| < 2^v; the factor is at most 2^fs.
  multiply_add(rd, diff, bounded(v), factor, bounded(fs + 1), addend);
}

// An operand 2 for rescale(a, wa, wb).
static uint32_t rescaled(int a, int wa, int wb) {
  if (wa > wb) return op_shift(a, SHIFT_LSR, uint32_t(wa - wb));
  if (wa < wb) return op_shift(a, SHIFT_LSL, uint32_t(wb - wa));
  return operand_reg(a);
}

// plan_lerp_one: B + (A - B) * f at width wb + fs.
void RFXAssembler::lerp_one(int rd, int a, int wa, int b, int wb, int f, int fs) {
  Scratch s(*this);
  int diff = s.get();
  RSB(COND_AL, 0, diff, b, rescaled(a, wa, wb));
  mul_add(rd, diff, f, b, wb, fs, wb);
}

// plan_lerp_two: A + (B - A) * f at width wb + fs, A added at its own width.
void RFXAssembler::lerp_two(int rd, int a, int wa, int b, int wb, int f, int fs) {
  Scratch s(*this);
  int diff = s.get();
  SUB(COND_AL, 0, diff, b, rescaled(a, wa, wb));
  mul_add(rd, diff, f, a, wb, fs, wa);
}

// ORs a component moved into place into the output pixel (the first one
// written initialises it).
void RFXAssembler::merge(Persistent& p, int v, int type, int amount) {
  if (p.out < 0) {
    p.out = take_free();
    shift(p.out, v, type, amount);
  } else {
    ORR(COND_AL, 0, p.out, p.out, op_shift(v, type, uint32_t(amount)));
  }
}

// The destination pixel: its register, or (at the lowest levels, which keep
// none) loaded again into `scratch`.
int RFXAssembler::dest_value(const Persistent& p, int scratch) {
  if (p.dest >= 0) return p.dest;
  load_pixel(scratch, p.color, plan_.color.size, false);
  return scratch;
}

// The dither value of the pixel: its register, or loaded into `scratch`.
int RFXAssembler::dither_value(const Persistent& p, int scratch) {
  if (p.dither >= 0) return p.dither;
  AND(COND_AL, 0, scratch, p.count, operand_imm(63));
  ADD(COND_AL, 0, scratch, R0, operand_reg(scratch));
  emit_ldrb(COND_AL, scratch, scratch, addr_imm12_pre(int32_t(offsetof(RasterContext, dither)), 0));
  return scratch;
}

// plan_factor of the base value the factor names.
void RFXAssembler::factor(int rd, const PlanFactor& f, int s, int d, const Persistent& p) {
  if (f.base == FACTOR_ZERO) {
    MOV(COND_AL, 0, rd, operand_imm(0));
    return;
  }
  if (f.base == FACTOR_ONE) {
    move_constant(rd, 1u << f.width);
    return;
  }
  int base = s;
  if (f.base == FACTOR_SOURCE_ALPHA) base = p.source_alpha;
  if (f.base == FACTOR_DEST) base = d;
  if (f.base == FACTOR_DEST_ALPHA) {
    const PixelFormatInfo& cf = plan_.color;
    base = plan_.fetch_dest ? rd : -1;
    if (base >= 0) {
      extract(rd, dest_value(p, rd), cf.component[COMPONENT_ALPHA].high,
              cf.component[COMPONENT_ALPHA].low, plan_.color.size * 8);
    }
  }
  // A value the plan does not provide (no saved alpha, no destination) is 0.
  if (base < 0) {
    MOV(COND_AL, 0, rd, operand_imm(0));
    base = rd;
  }
  ADD(COND_AL, 0, rd, base, op_shift(base, SHIFT_LSR, uint32_t(f.base_width - 1)));
  if (f.one_minus) RSB(COND_AL, 0, rd, rd, operand_imm(plan_shl(1, f.base_width)));
  shift(rd, rd, SHIFT_LSR, f.base_width - f.width);
}

// The factor a lerp form of blending multiplies by (the complement is in
// the form itself), or null for the other modes, which compute theirs.
static const PlanFactor* lerp_factor(const PlanStep& st) {
  if (st.mode == BLEND_LERP_SOURCE) return &st.f;
  if (st.mode == BLEND_LERP_DEST) return &st.g;
  return nullptr;
}

// The blend step: v holds S and receives the result.
void RFXAssembler::blend(int v, int src, const PlanStep& st, const PlanComponent& pc,
                         Persistent& p) {
  add_comment("blending");
  Scratch s(*this);
  // Only the source-factor lerp reads S without changing it in place.
  if (src != v && st.mode != BLEND_LERP_SOURCE) {
    MOV(COND_AL, 0, v, operand_reg(src));
    src = v;
  }
  const int ws = st.in_width, wd = st.t_width, out = st.out_width;
  // The destination component, when the plan fetched the destination.
  int d = s.get();
  // (A plan that fetches no destination blends with 0.)
  if (plan_.fetch_dest) {
    extract(d, dest_value(p, d), pc.dest_high, pc.dest_low, plan_.color.size * 8);
  } else {
    MOV(COND_AL, 0, d, operand_imm(0));
  }
  const bool two = st.mode == BLEND_SOURCE_PLUS_DEST || st.mode == BLEND_BOTH;
  const PlanFactor* lf = lerp_factor(st);
  const bool lerp = lf != nullptr;
  int hoisted = lerp ? hoisted_factor(p, *lf) : -1;
  if (lerp && hoisted < 0 && lf->base == FACTOR_SOURCE_ALPHA) {
    // The same factor of the source alpha serves every component of the pixel.
    if (!(p.pixel_factor_valid && same_factor(p.pixel_factor_kind, *lf))) {
      if (p.pixel_factor < 0) p.pixel_factor = take_free();
      factor(p.pixel_factor, *lf, src, -1, p);
      p.pixel_factor_kind = *lf;
      p.pixel_factor_valid = true;
    }
    hoisted = p.pixel_factor;
  }
  int f = lerp && hoisted >= 0 ? hoisted : s.get(), g = two ? s.get() : f;
  switch (st.mode) {
    case BLEND_LERP_SOURCE:
      if (hoisted < 0) factor(f, st.f, src, d, p);
      lerp_one(v, src, ws, d, wd, f, st.f.width);
      break;
    case BLEND_LERP_DEST:
      if (hoisted < 0) factor(g, st.g, v, d, p);
      lerp_two(v, v, ws, d, wd, g, st.g.width);
      break;
    case BLEND_ZERO: MOV(COND_AL, 0, v, operand_imm(0)); break;
    case BLEND_DEST: MOV(COND_AL, 0, v, operand_reg(d)); break;
    case BLEND_DEST_TIMES:
      factor(g, st.g, v, d, p);
      multiply(v, d, bounded(wd), g, bounded(st.g.width + 1));
      break;
    case BLEND_SOURCE_PLUS_DEST:
      shift(f, v, ws >= out ? SHIFT_LSR : SHIFT_LSL, ws >= out ? ws - out : out - ws);
      shift(g, d, wd >= out ? SHIFT_LSR : SHIFT_LSL, wd >= out ? wd - out : out - wd);
      ADD(COND_AL, 0, v, f, operand_reg(g));
      saturate(v, out);
      break;
    case BLEND_DEST_TIMES_PLUS_SOURCE:
      factor(g, st.g, v, d, p);
      mul_add(v, d, g, v, wd, st.g.width, ws);
      saturate(v, out);
      break;
    case BLEND_SOURCE_TIMES:
      factor(f, st.f, v, d, p);
      if (ws > 15) shift(v, v, SHIFT_LSR, ws - 15);
      multiply(v, v, bounded(ws > 15 ? 15 : ws), f, bounded(st.f.width + 1));
      break;
    case BLEND_SOURCE_TIMES_PLUS_DEST:
      factor(f, st.f, v, d, p);
      mul_add(v, v, f, d, ws, st.f.width, wd);
      saturate(v, out);
      break;
    case BLEND_BOTH: {
      factor(f, st.f, v, d, p);
      factor(g, st.g, v, d, p);
      const int ws15 = ws > 15 ? 15 : ws;
      if (ws > 15) shift(v, v, SHIFT_LSR, ws - 15);
      multiply(v, v, bounded(ws15), f, bounded(st.f.width + 1));
      mul_add(v, d, g, v, wd, st.g.width, ws15 + st.f.width);
      saturate(v, out);
      break;
    }
  }
}

// Pass conditions of the alpha test, as the condition that discards.
static int alpha_discard_condition(uint16_t func) {
  switch (func) {
    case GL_LESS: return COND_GE;
    case GL_EQUAL: return COND_NE;
    case GL_LEQUAL: return COND_HI;
    case GL_GREATER: return COND_LS;
    case GL_NOTEQUAL: return COND_EQ;
    case GL_GEQUAL: return COND_LO;
  }
  return COND_AL;  // GL_NEVER
}

static long smooth_value_offset(int c) {
  static const long offsets[4] = {
      offsetof(RasterContext, block.color[0].value), offsetof(RasterContext, block.color[1].value),
      offsetof(RasterContext, block.color[2].value), offsetof(RasterContext, block.color[3].value)};
  return offsets[c];
}

static long smooth_dx_offset(int c) {
  static const long offsets[4] = {
      offsetof(RasterContext, block.color[0].dx), offsetof(RasterContext, block.color[1].dx),
      offsetof(RasterContext, block.color[2].dx), offsetof(RasterContext, block.color[3].dx)};
  return offsets[c];
}

bool RFXAssembler::smooth_component(int c) const {
  return plan_.color_source == COLOR_SMOOTH && plan_.component[c].built &&
         (plan_.component[c].info & COMP_ITERATED);
}

// The flat colour word, the components and factors computed once per span
// at the highest levels, and the smooth values at the span's first pixel.
void RFXAssembler::setup_color(Persistent& p, int xl) {
  bool flat = plan_.fragment == FRAGMENT_FLAT_PACKED;
  bool iterated = false;
  for (int c = 0; c < 4; c++)
    iterated |= plan_.component[c].built && (plan_.component[c].info & COMP_ITERATED);
  // Levels below 4 reload the colour word where it is used.
  if (flat || (plan_.fragment == FRAGMENT_COMPONENTS && iterated &&
               plan_.color_source != COLOR_SMOOTH && level_ >= 4)) {
    p.packed = take_free();
    if (flat || plan_.color_source == COLOR_FLAT_PACKED) {
      add_comment("load initial iterated color (dest format packed)");
      load_context(p.packed, R0, offsetof(RasterContext, packed_color));
      if (flat) mask_with_constant(p.packed, p.packed, plan_.packed_word_mask, 32);
    } else {
      add_comment("load initial iterated color (8888 packed)");
      load_context(p.packed, R0, offsetof(RasterContext, packed_color_8888));
    }
  }

  if (level_ >= 6 && plan_.fragment == FRAGMENT_COMPONENTS && p.packed >= 0 &&
      plan_.color_source != COLOR_SMOOTH) {
    add_comment("flat colour: components and factors once per span");
    for (int c = 0; c < 4; c++) {
      const PlanComponent& pc = plan_.component[c];
      if (!pc.built || pc.step_count == 0 || pc.steps[0].op != PLAN_ITERATED) continue;
      p.hoisted[c] = take_free();
      extract(p.hoisted[c], p.packed, pc.iter_high, pc.iter_low);
    }
    const PlanComponent& alpha = plan_.component[COMPONENT_ALPHA];
    if (p.hoisted[0] >= 0 && alpha.step_count >= 2 && alpha.steps[1].op == PLAN_SAVE_ALPHA) {
      const int w = alpha.steps[1].in_width;
      p.source_alpha = take_free();
      shift(p.source_alpha, p.hoisted[0], SHIFT_LSR, w > 8 ? w - 8 : 0);
      p.alpha_hoisted = true;
      for (int c = 0; c < 4; c++) {
        const PlanComponent& pc = plan_.component[c];
        for (int i = 0; pc.built && i < pc.step_count; i++) {
          const PlanStep& st = pc.steps[i];
          // Only the lerp forms take a factor computed beforehand.
          const PlanFactor* f = st.op == PLAN_BLEND ? lerp_factor(st) : nullptr;
          if (!f || f->base != FACTOR_SOURCE_ALPHA || hoisted_factor(p, *f) >= 0 ||
              p.factor_count == 4)
            continue;
          int reg = take_free();
          factor(reg, *f, -1, -1, p);
          p.factors[p.factor_count].f = *f;
          p.factors[p.factor_count++].reg = reg;
        }
      }
      // An alpha that only gives the saved source alpha is done.
      if (!alpha.merged && alpha.step_count == 2) {
        release(p.hoisted[0]);
        p.hoisted[0] = -1;
        p.alpha_done = true;
      }
    }
    bool all = true;
    for (int c = 0; c < 4; c++) {
      const PlanComponent& pc = plan_.component[c];
      for (int i = 0; pc.built && i < pc.step_count; i++) {
        if (pc.steps[i].op == PLAN_ITERATED && p.hoisted[c] < 0 && !(c == 0 && p.alpha_done))
          all = false;
      }
    }
    // The colour word itself is no longer needed in the loop.
    if (all) {
      release(p.packed);
      p.packed = -1;
    }
  }

  bool smooth = false;
  for (int c = 0; c < 4; c++) smooth |= smooth_component(c);
  if (smooth) add_comment("compute initial iterated color (smooth and/or dither case)");
  for (int c = 0; smooth && c < 4; c++) {
    if (!smooth_component(c)) continue;
    // Levels 6-7 keep values and steps in registers, 4-5 the values only,
    // 2-3 the steps only, 0-1 neither. A value kept in the block overwrites
    // its row value; the row machinery puts that back before every row and
    // every perspective run.
    const bool value_in_register = level_ >= 4;
    const bool dx_in_register = level_ >= 6 || level_ == 2 || level_ == 3;
    Scratch u(*this);
    int v = value_in_register ? (p.smooth_value[c] = take_free()) : u.get();
    int dx = dx_in_register ? (p.smooth_dx[c] = take_free()) : u.get();
    int last = u.get();
    load_context(v, R0, smooth_value_offset(c));
    load_context(dx, R0, smooth_dx_offset(c));
    emit_mla(COND_AL, 0, v, xl, dx, v);
    if (!plan_.antialias) {
      // The start is lowered so that the last pixel is not negative; then a
      // negative start becomes 0.
      MOV(COND_AL, 0, last, op_shift(p.count, SHIFT_LSR, 16));
      emit_mla(COND_AL, 0, last, dx, last, v);
      CMP(COND_AL, last, operand_imm(0));
      SUB(COND_LT, 0, v, v, operand_reg(last));
      CMP(COND_AL, v, operand_imm(0));
      MOV(COND_LT, 0, v, operand_imm(0));
    }
    if (!value_in_register)
      emit_str(COND_AL, v, R0, addr_imm12_pre(int32_t(smooth_value_offset(c)), 0));
  }
}

// Every smooth value advances by its x step, drawn or discarded.
void RFXAssembler::step_smooth(const Persistent& p) {
  for (int c = 0; c < 4; c++) {
    if (!smooth_component(c)) continue;
    Scratch s(*this);
    int dx = p.smooth_dx[c];
    if (dx < 0) {
      dx = s.get();
      load_context(dx, R0, smooth_dx_offset(c));
    }
    if (p.smooth_value[c] >= 0) {
      ADD(COND_AL, 0, p.smooth_value[c], p.smooth_value[c], operand_reg(dx));
    } else {
      int v = s.get();
      load_context(v, R0, smooth_value_offset(c));
      ADD(COND_AL, 0, v, v, operand_reg(dx));
      emit_str(COND_AL, v, R0, addr_imm12_pre(int32_t(smooth_value_offset(c)), 0));
    }
  }
}

// The current fog value advances by its x step, drawn or discarded.
void RFXAssembler::step_fog(const Persistent& p) {
  if (!plan_.fog) return;
  Scratch s(*this);
  int dx = s.get();
  load_context(dx, R0, offsetof(RasterContext, block.fog_dx));
  if (p.fog >= 0) {
    ADD(COND_AL, 0, p.fog, p.fog, operand_reg(dx));
    return;
  }
  int f = s.get();
  load_context(f, R0, offsetof(RasterContext, block.fog_value));
  ADD(COND_AL, 0, f, f, operand_reg(dx));
  emit_str(COND_AL, f, R0, addr_imm12_pre(int32_t(offsetof(RasterContext, block.fog_value)), 0));
}

// Whether the value lies within its width after step st (`exact` before).
bool RFXAssembler::value_exact_after(const PlanStep& st, bool exact) const {
  switch (st.op) {
    case PLAN_ITERATED:
    case PLAN_REPLACE:
    case PLAN_ADD: return true;  // extracted or saturated
    case PLAN_COVERAGE: return false;
    // Lerp form two with an addend replicated from fewer bits than B has.
    case PLAN_DECAL: return exact && !(plan_.dither && st.in_width - st.f_shift < st.t_width);
    case PLAN_ENV_BLEND: return exact && !(plan_.dither && st.in_width < 8);
    case PLAN_BLEND:
      switch (st.mode) {
        case BLEND_ZERO:
        case BLEND_DEST:
        case BLEND_SOURCE_PLUS_DEST:
        case BLEND_DEST_TIMES_PLUS_SOURCE:
        case BLEND_SOURCE_TIMES_PLUS_DEST:
        case BLEND_BOTH: return true;
        case BLEND_LERP_DEST: return exact && !(plan_.dither && st.in_width < st.t_width);
        default: return exact;
      }
    default: return exact;
  }
}

void RFXAssembler::component(Persistent& p, int c) {
  const PlanComponent& pc = plan_.component[c];
  static const char* const names[4] = {"alpha", "red", "green", "blue"};
  add_comment(names[c]);
  Scratch s(*this);
  int v = s.get();
  int val = v;  // where the value is: v, or a register computed once per span
  // The value lies within its width (see bounded()).
  bool exact = true;
  for (int i = 0; i < pc.step_count; i++) {
    const PlanStep& st = pc.steps[i];
    const int w = st.in_width;
    const PlanTexture& tex = plan_.unit[st.unit];
    // Blend factors may be made of the saved source alpha.
    exact_ = exact && (st.op != PLAN_BLEND || p.source_alpha_exact);
    exact = value_exact_after(st, exact_);
    if (st.op == PLAN_ITERATED && p.hoisted[c] >= 0) {
      val = p.hoisted[c];
      continue;
    }
    if (st.op == PLAN_SAVE_ALPHA && p.alpha_hoisted) continue;
    if (st.op == PLAN_REPLACE && p.texel[st.unit] >= 0 && tex.texel[c].low == 0 &&
        tex.texel[c].high >= texel_bits(tex)) {
      val = p.texel[st.unit];  // the texel is the component
      continue;
    }
    if (st.op == PLAN_SAVE_ALPHA) {
      // The source alpha lives to the end of the pixel: an alpha that needs
      // no shift and sits in a register nothing changes within the pixel
      // (the texel, a value of the span) serves as it is.
      const int amount = w > 8 ? w - 8 : 0;
      if (amount == 0 && val != v) {
        p.source_alpha = val;
      } else {
        p.source_alpha = take_free();
        shift(p.source_alpha, val, SHIFT_LSR, amount);
      }
      p.source_alpha_exact = exact;
      continue;
    }
    if (st.op == PLAN_BLEND) {
      blend(v, val, st, pc, p);
      val = v;
      continue;
    }
    if (val != v) {
      MOV(COND_AL, 0, v, operand_reg(val));
      val = v;
    }
    switch (st.op) {
      case PLAN_ITERATED: iterated_value(p, c, v); break;
      case PLAN_FOG: case PLAN_COVERAGE: case PLAN_ALPHA_TEST: pixel_step(p, st, c, v); break;
      default: texture_env_step(p, st, c, v); break;
    }
  }
  if (!pc.merged) return;
  if (val != v) MOV(COND_AL, 0, v, operand_reg(val));
  merge_component(p, c, v);
}

// v = the component's iterated colour: the smooth value, or its bits of the
// flat colour.
void RFXAssembler::iterated_value(const Persistent& p, int c, int v) {
  const PlanComponent& pc = plan_.component[c];
  if (plan_.color_source == COLOR_SMOOTH) {
    if (p.smooth_value[c] >= 0) {
      MOV(COND_AL, 0, v, operand_reg(p.smooth_value[c]));
    } else {
      load_context(v, R0, smooth_value_offset(c));
    }
    if (plan_.antialias) {
      // Antialiased primitives clamp each value at use.
      CMP(COND_AL, v, operand_imm(0));
      MOV(COND_LT, 0, v, operand_imm(0));
      CMP(COND_AL, v, operand_imm(0x1000000));
      MVN(COND_GE, 0, v, operand_imm(0xFF000000));
    }
    shift(v, v, SHIFT_LSR, 16);
    AND(COND_AL, 0, v, v, operand_imm(0xFF));
  } else if (p.packed < 0) {
    load_context(v, R0,
                 plan_.color_source == COLOR_FLAT_PACKED
                     ? offsetof(RasterContext, packed_color)
                     : offsetof(RasterContext, packed_color_8888));
    extract(v, v, pc.iter_high, pc.iter_low);
  } else {
    extract(v, p.packed, pc.iter_high, pc.iter_low);
  }
}

// A texture step on v, whose value is st.in_width bits wide: replace,
// modulate, decal, blend environment or add.
void RFXAssembler::texture_env_step(const Persistent& p, const PlanStep& st, int c, int v) {
  const int w = st.in_width;
  const PlanTexture& tex = plan_.unit[st.unit];
  switch (st.op) {
    case PLAN_REPLACE:
      texel_component(v, p, st.unit, c);
      break;
    case PLAN_MODULATE: {
      add_comment("modulate");
      Scratch m(*this);
      int t = m.get();
      texel_component(t, p, st.unit, c);
      if (st.mode == MODULATE_TEXEL_ONE_BIT) {
        CMP(COND_AL, t, operand_imm(0));
        MOV(COND_EQ, 0, v, operand_imm(0));
      } else if (st.mode == MODULATE_FRAGMENT_ONE_BIT) {
        CMP(COND_AL, v, operand_imm(0));
        MOV(COND_NE, 0, v, operand_reg(t));
      } else {
        shift(v, v, SHIFT_LSR, st.f_shift);
        const int wf = w - st.f_shift;
        if (st.correct_texel) {
          ADD(COND_AL, 0, t, t, op_shift(t, SHIFT_LSR, uint32_t(st.t_width - 1)));
        } else {
          ADD(COND_AL, 0, v, v, op_shift(v, SHIFT_LSR, uint32_t(wf - 1)));
        }
        // The corrected operand reaches 2^width.
        multiply(v, v, bounded(wf + (st.correct_texel ? 0 : 1)), t,
                 bounded(st.t_width + (st.correct_texel ? 1 : 0)));
        shift(v, v, SHIFT_LSR, st.keep_shift);
      }
      break;
    }
    case PLAN_DECAL: {
      add_comment("decal");
      Scratch m(*this);
      int t = m.get(), a = m.get();
      const int texel = texel_of(p, st.unit, a);
      extract(t, texel, tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
      extract(a, texel, tex.texel[COMPONENT_ALPHA].high,
              tex.texel[COMPONENT_ALPHA].low, texel_bits(tex));
      ADD(COND_AL, 0, a, a, op_shift(a, SHIFT_LSR, uint32_t(st.alpha_width - 1)));
      shift(v, v, SHIFT_LSR, st.f_shift);
      lerp_two(v, v, w - st.f_shift, t, st.t_width, a, st.alpha_width);
      break;
    }
    case PLAN_ENV_BLEND: {
      add_comment("blend environment");
      Scratch m(*this);
      int t = m.get(), e = m.get();
      texel_component(t, p, st.unit, c);
      ADD(COND_AL, 0, t, t, op_shift(t, SHIFT_LSR, uint32_t(st.t_width - 1)));
      unit_address(e, st.unit);
      emit_ldrb(COND_AL, e, e, addr_imm12_pre(int32_t(offsetof(TextureUnit, env_color) + c), 0));
      lerp_two(v, v, w, e, 8, t, st.t_width);
      break;
    }
    case PLAN_ADD: {
      add_comment("add");
      Scratch m(*this);
      int t = m.get(), u = m.get();
      texel_component(t, p, st.unit, c);
      replicate(u, v, w, st.out_width);
      replicate(t, t, st.t_width, st.out_width);
      ADD(COND_AL, 0, v, u, operand_reg(t));
      saturate(v, st.out_width);
      break;
    }
    default: break;
  }
}

// A step of the whole pixel on v: fog, coverage, alpha test.
void RFXAssembler::pixel_step(const Persistent& p, const PlanStep& st, int c, int v) {
  const int w = st.in_width;
  switch (st.op) {
    case PLAN_FOG: {
      add_comment("fog");
      Scratch m(*this);
      int f = m.get(), g = m.get();
      if (p.fog >= 0) {
        MOV(COND_AL, 0, f, operand_reg(p.fog));
      } else {
        load_context(f, R0, offsetof(RasterContext, block.fog_value));
      }
      CMP(COND_AL, f, operand_imm(0));
      MOV(COND_LT, 0, f, operand_imm(0));
      CMP(COND_AL, f, operand_imm(0x10000));
      MOV(COND_GT, 0, f, operand_imm(0x10000));
      emit_ldrb(COND_AL, g, R0,
                addr_imm12_pre(int32_t(offsetof(RasterContext, fog_color) + c), 0));
      lerp_one(v, v, w, g, 8, f, 16);
      break;
    }
    case PLAN_COVERAGE: {
      add_comment("coverage application");
      Scratch m(*this);
      int pointer = p.coverage, value = m.get();
      if (pointer < 0) {
        pointer = m.get();
        load_context(pointer, R0, COVERAGE_SAVE_OFFSET);
      }
      emit_ldrsh(COND_AL, value, pointer, addr_imm8_pre(0, 0));
      MOV(COND_AL, 0, v, op_shift(v, SHIFT_LSL, 1));
      emit_smulw_y(COND_AL, Y_B, v, v, value);
      break;
    }
    case PLAN_ALPHA_TEST: {
      if (plan_.alpha_func == GL_ALWAYS) break;
      add_comment("Alpha Test");
      int condition = alpha_discard_condition(plan_.alpha_func);
      if (condition != COND_AL) {
        Scratch m(*this);
        int r = m.get();
        load_context(r, R0, offsetof(RasterContext, alpha_ref));
        if (w <= 24) {
          shift(r, r, SHIFT_LSR, 24 - w);
        } else {
          shift(r, r, SHIFT_LSL, w - 24);
        }
        CMP(COND_AL, v, operand_reg(r));
      }
      emit_b_label(condition, "discard_after_textures");
      break;
    }
    default: break;
  }
}

// The component's final value v converted to the buffer's width and merged
// into the pixel.
void RFXAssembler::merge_component(Persistent& p, int c, int v) {
  const PlanComponent& pc = plan_.component[c];
  const int sw = pc.final_width, dw = pc.dest_high - pc.dest_low;
  if (sw < dw) {
    shift(v, v, SHIFT_LSL, dw - sw);
  } else if (sw > dw) {
    if (plan_.dither) {
      add_comment("dithering");
      SUB(COND_AL, 0, v, v, op_shift(v, SHIFT_LSR, uint32_t(dw)));
      const int k = sw - dw - 6;
      Scratch m(*this);
      int dv = p.dither >= 0 ? p.dither : dither_value(p, m.get());
      ADD(COND_AL, 0, v, v,
          k >= 0 ? op_shift(dv, SHIFT_LSL, uint32_t(k)) : op_shift(dv, SHIFT_LSR, uint32_t(-k)));
    }
    const uint32_t kept = dw < 32 ? plan_shl((1u << dw) - 1, sw - dw) : 0;
    if (kept && is_encodable_imm(kept)) {
      // The kept bits are cut in place and moved by the merge.
      AND(COND_AL, 0, v, v, operand_imm(kept));
      const int move = pc.dest_low - (sw - dw);
      merge(p, v, move >= 0 ? SHIFT_LSL : SHIFT_LSR, move >= 0 ? move : -move);
      return;
    }
    shift(v, v, SHIFT_LSR, sw - dw);
    if (dw < 32) mask_with_constant(v, v, (1u << dw) - 1, 32);
  }
  merge(p, v, SHIFT_LSL, pc.dest_low);
}
