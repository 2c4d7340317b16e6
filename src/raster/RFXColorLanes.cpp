// The colour stage's lane form for the graphics layer's blending: red,
// green and blue (and alpha, where the buffer has it) blended by the source
// alpha (GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA) into RGB 565 or RGBA 8888,
// from an 8-bit flat colour or the 8-bit components of a texel, with an
// 8-bit source alpha from the flat colour, a 4-byte texel or a 1-byte texel.
//
// Each component's lerp D + (S - D) * f at 8 fraction bits (S cut to the
// destination's width, f = a + (a >> 7)) is the same integer as
// D * (256 - f) + S * f, whose terms are never negative. Two components sit
// in the two 16-bit lanes of one register, where the products (at most
// 255 * 256, 16 bits) cannot carry into each other, so one multiply-add
// blends both: for 565 blue in bits 0-4 and red in bits 16-20, green alone;
// for 8888 the bytes 0 and 2, then the bytes 1 and 3. The bits are exactly
// those of the per-component form.
#include "raster/RFXAssembler.h"
#include "raster/RFXStages.h"
#include "raster/RasterContext.h"

static const uint32_t LANES = 0x001F001F;  // 565: blue and red, 5 bits each
static const uint32_t GREEN = 0x7E0;       // 565: green at its position
static const uint32_t BYTES = 0x00FF00FF;  // 8888: bytes 0 and 2

// The source of a component: an 8-bit flat colour byte, or the texel.
static bool flat_byte(const FragmentPlan& p, const PlanStep& s, const PlanComponent& pc) {
  return s.op == PLAN_ITERATED && p.color_source == COLOR_FLAT_8888 && pc.iter_high - pc.iter_low == 8;
}

static bool texel_range(const FragmentPlan& p, const PlanStep& s, int c, int high, int low) {
  const PlanTexture& t = p.unit[0];
  return s.op == PLAN_REPLACE && s.unit == 0 && t.texel[c].high == high && t.texel[c].low == low;
}

static bool has_range(const PixelFormatInfo& f, int c, int high, int low) {
  return f.component[c].high == high && f.component[c].low == low;
}

int RFXAssembler::lane_blend() const {
  const FragmentPlan& p = plan_;
  const PixelFormatInfo& cf = p.color;
  int kind = 0;
  if (cf.size == 2 && cf.component[COMPONENT_ALPHA].high == 0 &&
      has_range(cf, COMPONENT_RED, 16, 11) && has_range(cf, COMPONENT_GREEN, 11, 5) &&
      has_range(cf, COMPONENT_BLUE, 5, 0))
    kind = LANES_565;
  if (cf.size == 4 && has_range(cf, COMPONENT_ALPHA, 32, 24) && has_range(cf, COMPONENT_RED, 8, 0) &&
      has_range(cf, COMPONENT_GREEN, 16, 8) && has_range(cf, COMPONENT_BLUE, 24, 16))
    kind = LANES_8888;
  if (kind == 0 || p.fragment != FRAGMENT_COMPONENTS) return 0;
  if (p.smooth || p.perspective || p.depth_used || p.dither || p.fog || p.antialias ||
      p.alpha_func != GL_ALWAYS || p.logic_op != 0x3 || p.color_mask_step || p.all_masked ||
      !p.fetch_dest || p.unit[1].fetch)
    return 0;
  const PlanTexture& t = p.unit[0];
  if (t.fetch && (t.s_mode != NEEDS_WRAP_ONE_TO_ONE || t.filter != FILTER_NEAREST ||
                  (t.bytes != 1 && t.bytes != 4)))
    return 0;
  // Alpha: 8 bits that give the source alpha (and, for 8888, are blended).
  const PlanComponent& a = p.component[COMPONENT_ALPHA];
  const int alpha_steps = kind == LANES_8888 ? 3 : 2;
  if (!a.built || a.merged != (kind == LANES_8888) || a.step_count != alpha_steps ||
      a.steps[1].op != PLAN_SAVE_ALPHA || a.steps[1].in_width != 8)
    return 0;
  if (!flat_byte(p, a.steps[0], a) && !(t.fetch && t.bytes == 4 && texel_range(p, a.steps[0], 0, 32, 24)) &&
      !(t.fetch && t.bytes == 1 && texel_range(p, a.steps[0], 0, 8, 0)))
    return 0;
  // Red, green and blue: all from the flat colour or all from the texel.
  // Every merged component then takes the source-alpha lerp at 8 fraction
  // bits.
  static const uint8_t texel_low[4] = {24, 0, 8, 16};
  int flat = 0;
  for (int c = 0; c < 4; c++) {
    const PlanComponent& pc = p.component[c];
    if (c == COMPONENT_ALPHA && kind == LANES_565) continue;
    const int n = pc.step_count;
    if (!pc.built || !pc.merged || n < 2) return 0;
    const PlanStep& b = pc.steps[n - 1];
    const int wd = pc.dest_high - pc.dest_low;
    if (b.op != PLAN_BLEND || b.mode != BLEND_LERP_SOURCE || b.in_width != 8 || b.t_width != wd ||
        b.f.base != FACTOR_SOURCE_ALPHA || b.f.one_minus || b.f.base_width != 8 || b.f.width != 8 ||
        pc.final_width != wd + 8)
      return 0;
    if (c == COMPONENT_ALPHA) continue;
    if (n != 2) return 0;
    if (flat_byte(p, pc.steps[0], pc)) {
      flat++;
    } else if (!(t.fetch && t.bytes == 4 &&
                 texel_range(p, pc.steps[0], c, texel_low[c] + 8, texel_low[c]))) {
      return 0;
    }
  }
  return flat == 0 || flat == 3 ? kind : 0;
}

// The lanes' constants: the lane mask, and what the flat colour fixes.
void RFXAssembler::setup_lanes(Persistent& p) {
  const FragmentPlan& pl = plan_;
  const bool flat_alpha = pl.component[COMPONENT_ALPHA].steps[0].op == PLAN_ITERATED;
  const bool flat_color = pl.component[COMPONENT_RED].steps[0].op == PLAN_ITERATED;
  const bool wide = p.lanes == LANES_8888;
  add_comment(wide ? "blend lanes: bytes 0 and 2, then bytes 1 and 3"
                   : "blend lanes: blue and red in two 16-bit lanes, green alone");
  p.lane_mask = take_free();
  move_constant(p.lane_mask, wide ? BYTES : LANES);
  if (!flat_color && !wide) {
    p.green_mask = take_free();
    move_constant(p.green_mask, GREEN);
  }
  if (!flat_alpha && !flat_color) return;
  Scratch s(*this);
  int packed = s.get();
  load_context(packed, R0, offsetof(RasterContext, packed_color_8888));
  if (flat_alpha) {
    // f = a + (a >> 7) and its complement 256 - f.
    p.lane_f = take_free();
    p.lane_g = take_free();
    MOV(COND_AL, 0, p.lane_f, op_shift(packed, SHIFT_LSR, 24));
    ADD(COND_AL, 0, p.lane_f, p.lane_f, op_shift(p.lane_f, SHIFT_LSR, 7));
    RSB(COND_AL, 0, p.lane_g, p.lane_f, operand_imm(256));
  }
  if (flat_color) {
    p.lane_rb = take_free();
    p.lane_green = take_free();
    if (wide) {
      // The bytes in their lanes; a texel's alpha takes the top lane later.
      AND(COND_AL, 0, p.lane_rb, p.lane_mask, operand_reg(packed));
      AND(COND_AL, 0, p.lane_green, p.lane_mask, op_shift(packed, SHIFT_LSR, 8));
      if (!flat_alpha) AND(COND_AL, 0, p.lane_green, p.lane_green, operand_imm(0xFF));
    } else {
      // Blue and red cut to 5 bits in their lanes (the 8888 word has red in
      // byte 0 and blue in byte 2), green cut to 6 bits at its position.
      AND(COND_AL, 0, p.lane_rb, p.lane_mask, op_shift(packed, SHIFT_ROR, 19));
      MOV(COND_AL, 0, p.lane_green, op_shift(packed, SHIFT_LSR, 5));
      AND(COND_AL, 0, p.lane_green, p.lane_green, operand_imm(GREEN));
    }
    if (flat_alpha) {
      // Both terms of the source are fixed: S * f once per span.
      emit_mul(COND_AL, 0, p.lane_rb, p.lane_f, p.lane_rb);
      emit_mul(COND_AL, 0, p.lane_green, p.lane_f, p.lane_green);
      release(p.lane_f);
      p.lane_f = -1;
    }
  } else if (flat_alpha && wide) {
    // A texel without alpha: the flat alpha in the top lane.
    p.lane_alpha = take_free();
    AND(COND_AL, 0, p.lane_alpha, packed, operand_imm(0xFF000000));
    MOV(COND_AL, 0, p.lane_alpha, op_shift(p.lane_alpha, SHIFT_LSR, 8));
  }
}

// One pixel: the texel in p.texel[0] and the destination in p.dest (both
// are used up); the pixel is left in p.out.
void RFXAssembler::blend_lanes(Persistent& p) {
  const FragmentPlan& pl = plan_;
  const bool flat_color = p.lane_rb >= 0, wide = p.lanes == LANES_8888;
  const int d = p.dest, w = p.texel[0];
  Scratch s(*this);
  add_comment("blending (lanes)");
  int f = p.lane_f, g = p.lane_g;
  int high_source = -1;  // 8888: the source's bytes 1 and 3 in their lanes
  if (wide && flat_color && g < 0) {
    // The alpha texel's byte joins the flat green before f is made of it
    // (a texel with alpha and a flat colour is a 1-byte texel).
    high_source = s.get();
    ORR(COND_AL, 0, high_source, p.lane_green, op_shift(w, SHIFT_LSL, 16));
  }
  if (g < 0) {
    // The source alpha of this pixel: a texel's alpha byte.
    g = s.get();
    if (pl.unit[0].bytes == 4) {
      f = s.get();
      MOV(COND_AL, 0, f, op_shift(w, SHIFT_LSR, 24));
      ADD(COND_AL, 0, f, f, op_shift(f, SHIFT_LSR, 7));
    } else {
      f = w;
      ADD(COND_AL, 0, f, w, op_shift(w, SHIFT_LSR, 7));
    }
    RSB(COND_AL, 0, g, f, operand_imm(256));
  }
  const bool fixed = flat_color && f < 0;  // S * f is fixed for the span
  // The low lanes: D * (256 - f) + S * f.
  int low = s.get(), t = s.get();
  int source = low;
  if (fixed) {
    source = p.lane_rb;
  } else if (flat_color) {
    emit_mul(COND_AL, 0, low, p.lane_rb, f);
  } else {
    AND(COND_AL, 0, t, p.lane_mask, wide ? operand_reg(w) : op_shift(w, SHIFT_ROR, 19));
    emit_mul(COND_AL, 0, low, t, f);
  }
  if (wide) {
    AND(COND_AL, 0, t, p.lane_mask, operand_reg(d));
  } else {
    ORR(COND_AL, 0, t, d, op_shift(d, SHIFT_LSL, 27));
    AND(COND_AL, 0, t, p.lane_mask, op_shift(t, SHIFT_ROR, 27));
  }
  emit_mla(COND_AL, 0, low, t, g, source);
  int out = d;
  if (wide) {
    // The high lanes the same way, from bytes 1 and 3.
    int high = t;
    source = fixed ? p.lane_green : s.get();
    if (!fixed) {
      int sh = high_source;
      if (sh < 0) {
        sh = source;
        if (p.lane_alpha >= 0) {
          AND(COND_AL, 0, sh, w, operand_imm(0xFF00));
          ORR(COND_AL, 0, sh, p.lane_alpha, op_shift(sh, SHIFT_LSR, 8));
        } else {
          AND(COND_AL, 0, sh, p.lane_mask, op_shift(w, SHIFT_LSR, 8));
        }
      }
      emit_mul(COND_AL, 0, source, sh, f);
    }
    AND(COND_AL, 0, high, p.lane_mask, op_shift(d, SHIFT_LSR, 8));
    emit_mla(COND_AL, 0, high, high, g, source);
    AND(COND_AL, 0, out, p.lane_mask, op_shift(low, SHIFT_LSR, 8));
    BIC(COND_AL, 0, high, high, operand_reg(p.lane_mask));
    ORR(COND_AL, 0, out, out, operand_reg(high));
    p.out = out;
    return;
  }
  // Green the same way at its own position.
  int gr = t;
  // (The 16 x 16 multiply-accumulate sets the overflow flag, which emulators
  // compute in a helper call: a multiply and an add cost less there and as
  // much on the processor.)
  if (fixed) {
    AND(COND_AL, 0, gr, d, operand_imm(GREEN));
    emit_smul_xy(COND_AL, XY_BB, gr, gr, g);
    ADD(COND_AL, 0, gr, gr, operand_reg(p.lane_green));
  } else {
    int sg = s.get();
    if (flat_color) {
      emit_smul_xy(COND_AL, XY_BB, sg, p.lane_green, f);
    } else {
      AND(COND_AL, 0, sg, p.green_mask, op_shift(w, SHIFT_LSR, 5));
      emit_smul_xy(COND_AL, XY_BB, sg, sg, f);
    }
    AND(COND_AL, 0, gr, d, operand_imm(GREEN));
    emit_smul_xy(COND_AL, XY_BB, gr, gr, g);
    ADD(COND_AL, 0, gr, gr, operand_reg(sg));
  }
  // The top bits of each: blue to bits 0-4, red to 11-15, green to 5-10.
  AND(COND_AL, 0, out, p.lane_mask, op_shift(low, SHIFT_LSR, 8));
  ORR(COND_AL, 0, out, out, op_shift(out, SHIFT_LSR, 5));
  AND(COND_AL, 0, gr, gr, operand_imm(GREEN << 8));
  ORR(COND_AL, 0, out, out, op_shift(gr, SHIFT_LSR, 8));
  p.out = out;
}

// A blended fill into RGB 565 (flat colour and flat alpha) two pixels at a
// time: a word holds two pixels, and each component of both takes one
// multiply-add in the two lanes (blue from bits 0 and 16, green from 5 and
// 21, red from 11 and 27). A pixel before the first word boundary and a last
// odd pixel take the same body on a halfword (the upper lanes then carry
// nothing that is stored).
bool RFXAssembler::lane_pairs(const Persistent& p) const {
  return p.lanes == LANES_565 && p.lane_rb >= 0 && p.lane_g >= 0 && p.lane_f < 0;
}

void RFXAssembler::pair_body(const Persistent& p, int pixels) {
  const int w = p.dest;
  Scratch s(*this);
  int x = s.get(), out = s.get(), y = s.get();
  add_comment(pixels == 2 ? "two pixels" : "one pixel");
  if (pixels == 2) {
    emit_ldr(COND_AL, w, p.color, addr_imm12_pre(0, 0));
  } else {
    emit_ldrh(COND_AL, w, p.color, addr_imm8_pre(0, 0));
  }
  AND(COND_AL, 0, x, p.lane_mask, operand_reg(w));
  emit_mla(COND_AL, 0, out, x, p.lane_g, p.pair_blue);
  AND(COND_AL, 0, out, p.lane_mask, op_shift(out, SHIFT_LSR, 8));
  AND(COND_AL, 0, x, p.green_mask, op_shift(w, SHIFT_LSR, 5));
  emit_mla(COND_AL, 0, y, x, p.lane_g, p.pair_green);
  AND(COND_AL, 0, y, p.green_mask, op_shift(y, SHIFT_LSR, 8));
  ORR(COND_AL, 0, out, out, op_shift(y, SHIFT_LSL, 5));
  AND(COND_AL, 0, x, p.lane_mask, op_shift(w, SHIFT_LSR, 11));
  emit_mla(COND_AL, 0, y, x, p.lane_g, p.pair_red);
  AND(COND_AL, 0, y, p.lane_mask, op_shift(y, SHIFT_LSR, 8));
  ORR(COND_AL, 0, out, out, op_shift(y, SHIFT_LSL, 11));
  if (pixels == 2) {
    emit_str(COND_AL, out, p.color, addr_imm12_post(4));
  } else {
    emit_strh(COND_AL, out, p.color, addr_imm8_post(2));
  }
}

// The loop of the pair form, from "fragment_loop" to the end: the count
// register holds the remaining pixels minus one in its top half.
void RFXAssembler::pair_loop(Persistent& p) {
  add_comment("pair lanes: S * f of each component in both lanes");
  {
    Scratch s(*this);
    int t = s.get();
    p.green_mask = take_free();
    move_constant(p.green_mask, 0x003F003F);
    p.pair_blue = take_free();
    p.pair_red = take_free();
    p.pair_green = p.lane_green;  // (S * f) << 5 becomes S * f in both lanes
    MOV(COND_AL, 0, t, op_shift(p.lane_rb, SHIFT_LSL, 16));
    ORR(COND_AL, 0, p.pair_blue, t, op_shift(t, SHIFT_LSR, 16));
    MOV(COND_AL, 0, t, op_shift(p.lane_rb, SHIFT_LSR, 16));
    ORR(COND_AL, 0, p.pair_red, t, op_shift(t, SHIFT_LSL, 16));
    MOV(COND_AL, 0, t, op_shift(p.lane_green, SHIFT_LSR, 5));
    ORR(COND_AL, 0, p.pair_green, t, op_shift(t, SHIFT_LSL, 16));
    release(p.lane_rb);
    p.lane_rb = -1;
  }
  p.dest = take_free();
  // A pixel alone up to the first word boundary.
  TST(COND_AL, p.color, operand_imm(2));
  emit_b_label(COND_EQ, "pairs");
  pair_body(p, 1);
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
  emit_b_label(COND_MI, "epilog");
  define_label("pairs");
  // The count of pairs: remaining - 2; negative when one pixel is left.
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
  emit_b_label(COND_MI, "last_pixel");
  define_label("fragment_loop");
  pair_body(p, 2);
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x20000));
  emit_b_label(COND_PL, "fragment_loop");
  // Remaining - 2 is now -1 (one pixel left) or -2.
  CMN(COND_AL, p.count, operand_imm(0x10000));
  emit_b_label(COND_EQ, "last_pixel");
  define_label("epilog");
  epilogue();
  define_label("last_pixel");
  pair_body(p, 1);
  emit_b_label(COND_AL, "epilog");
}
