// The colour stage's lane form for the graphics layer's blending into RGB
// 565: red, green and blue blended by the source alpha (GL_SRC_ALPHA,
// GL_ONE_MINUS_SRC_ALPHA) from an 8-bit flat colour or the 8-bit components
// of a texel, with an 8-bit source alpha from the flat colour, a 4-byte
// texel or a 1-byte texel.
//
// Each component's lerp D + (S - D) * f at 8 fraction bits (S cut to the
// destination's width, f = a + (a >> 7)) is the same integer as
// D * (256 - f) + S * f, whose terms are never negative. Blue and red sit in
// two 16-bit lanes of one register (blue in bits 0-4, red in bits 16-20),
// where the products (at most 31 * 256, 13 bits) cannot carry into each
// other, so one multiply-add blends both; green takes a second one. The
// bits are exactly those of the per-component form.
#include "raster/RFXAssembler.h"
#include "raster/RFXStages.h"
#include "raster/RasterContext.h"

static const uint32_t LANES = 0x001F001F;  // blue and red, 5 bits each
static const uint32_t GREEN = 0x7E0;       // green at its 565 position

// The source of a component: an 8-bit flat colour byte, or the texel.
static bool flat_byte(const FragmentPlan& p, const PlanStep& s, const PlanComponent& pc) {
  return s.op == PLAN_ITERATED && p.color_source == COLOR_FLAT_8888 && pc.iter_high - pc.iter_low == 8;
}

static bool texel_range(const FragmentPlan& p, const PlanStep& s, int c, int high, int low) {
  const PlanTexture& t = p.unit[0];
  return s.op == PLAN_REPLACE && s.unit == 0 && t.texel[c].high == high && t.texel[c].low == low;
}

bool RFXAssembler::lane_blend_565() const {
  const FragmentPlan& p = plan_;
  const PixelFormatInfo& cf = p.color;
  if (p.fragment != FRAGMENT_COMPONENTS || cf.size != 2 || cf.component[COMPONENT_ALPHA].high != 0 ||
      cf.component[COMPONENT_RED].high != 16 || cf.component[COMPONENT_RED].low != 11 ||
      cf.component[COMPONENT_GREEN].high != 11 || cf.component[COMPONENT_GREEN].low != 5 ||
      cf.component[COMPONENT_BLUE].high != 5 || cf.component[COMPONENT_BLUE].low != 0)
    return false;
  if (p.smooth || p.perspective || p.depth_used || p.dither || p.fog || p.antialias ||
      p.alpha_func != GL_ALWAYS || p.logic_op != 0x3 || p.color_mask_step || p.all_masked ||
      !p.fetch_dest || p.unit[1].fetch)
    return false;
  const PlanTexture& t = p.unit[0];
  if (t.fetch && (t.s_mode != NEEDS_WRAP_ONE_TO_ONE || t.filter != FILTER_NEAREST ||
                  (t.bytes != 1 && t.bytes != 4)))
    return false;
  // Alpha: its 8 bits only give the source alpha.
  const PlanComponent& a = p.component[COMPONENT_ALPHA];
  if (!a.built || a.merged || a.step_count != 2 || a.steps[1].op != PLAN_SAVE_ALPHA ||
      a.steps[1].in_width != 8)
    return false;
  if (!flat_byte(p, a.steps[0], a) && !(t.fetch && t.bytes == 4 && texel_range(p, a.steps[0], 0, 32, 24)) &&
      !(t.fetch && t.bytes == 1 && texel_range(p, a.steps[0], 0, 8, 0)))
    return false;
  // Red, green and blue: all from the flat colour or all from the texel,
  // then the source-alpha lerp at 8 fraction bits.
  static const uint8_t texel_low[4] = {24, 0, 8, 16};
  int flat = 0;
  for (int c = COMPONENT_RED; c <= COMPONENT_BLUE; c++) {
    const PlanComponent& pc = p.component[c];
    if (!pc.built || !pc.merged || pc.step_count != 2) return false;
    const PlanStep& b = pc.steps[1];
    const int wd = pc.dest_high - pc.dest_low;
    if (b.op != PLAN_BLEND || b.mode != BLEND_LERP_SOURCE || b.in_width != 8 || b.t_width != wd ||
        b.f.base != FACTOR_SOURCE_ALPHA || b.f.one_minus || b.f.base_width != 8 || b.f.width != 8 ||
        pc.final_width != wd + 8)
      return false;
    if (flat_byte(p, pc.steps[0], pc)) {
      flat++;
    } else if (!(t.fetch && t.bytes == 4 &&
                 texel_range(p, pc.steps[0], c, texel_low[c] + 8, texel_low[c]))) {
      return false;
    }
  }
  return flat == 0 || flat == 3;
}

// The lanes' constants: the lane mask, and what the flat colour fixes.
void RFXAssembler::setup_lanes(Persistent& p) {
  const FragmentPlan& pl = plan_;
  const bool flat_alpha = pl.component[COMPONENT_ALPHA].steps[0].op == PLAN_ITERATED;
  const bool flat_color = pl.component[COMPONENT_RED].steps[0].op == PLAN_ITERATED;
  add_comment("blend lanes: blue and red in two 16-bit lanes, green alone");
  p.lane_mask = take_free();
  move_constant(p.lane_mask, LANES);
  if (!flat_color) {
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
    // The source's blue and red cut to 5 bits, in their lanes (the 8888
    // word has red in byte 0 and blue in byte 2), and green cut to 6 bits
    // at its 565 position.
    p.lane_rb = take_free();
    p.lane_green = take_free();
    AND(COND_AL, 0, p.lane_rb, p.lane_mask, op_shift(packed, SHIFT_ROR, 19));
    MOV(COND_AL, 0, p.lane_green, op_shift(packed, SHIFT_LSR, 5));
    AND(COND_AL, 0, p.lane_green, p.lane_green, operand_imm(GREEN));
    if (flat_alpha) {
      // Both terms of the source are fixed: S * f once per span.
      emit_mul(COND_AL, 0, p.lane_rb, p.lane_f, p.lane_rb);
      emit_smul_xy(COND_AL, XY_BB, p.lane_green, p.lane_green, p.lane_f);
      release(p.lane_f);
      p.lane_f = -1;
    }
  }
}

// One pixel: the texel in p.texel[0] and the destination in p.dest (both
// are used up); the pixel is left in p.out.
void RFXAssembler::blend_lanes(Persistent& p) {
  const FragmentPlan& pl = plan_;
  const bool flat_color = p.lane_rb >= 0;
  const int d = p.dest, w = p.texel[0];
  Scratch s(*this);
  add_comment("blending (lanes)");
  int f = p.lane_f, g = p.lane_g;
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
  // Blue and red: D * (256 - f) + S * f in the lanes.
  int rb = s.get(), t = s.get();
  int source = rb;  // S * f
  if (flat_color && f < 0) {
    source = p.lane_rb;  // fixed for the span
  } else if (flat_color) {
    emit_mul(COND_AL, 0, rb, p.lane_rb, f);
  } else {
    AND(COND_AL, 0, t, p.lane_mask, op_shift(w, SHIFT_ROR, 19));
    emit_mul(COND_AL, 0, rb, t, f);
  }
  ORR(COND_AL, 0, t, d, op_shift(d, SHIFT_LSL, 27));
  AND(COND_AL, 0, t, p.lane_mask, op_shift(t, SHIFT_ROR, 27));
  emit_mla(COND_AL, 0, rb, t, g, source);
  // Green the same way at its own position.
  int gr = t;
  if (flat_color && f < 0) {
    AND(COND_AL, 0, gr, d, operand_imm(GREEN));
    emit_smla_xy(COND_AL, XY_BB, gr, gr, g, p.lane_green);
  } else {
    int sg = s.get();
    if (flat_color) {
      emit_smul_xy(COND_AL, XY_BB, sg, p.lane_green, f);
    } else {
      AND(COND_AL, 0, sg, p.green_mask, op_shift(w, SHIFT_LSR, 5));
      emit_smul_xy(COND_AL, XY_BB, sg, sg, f);
    }
    AND(COND_AL, 0, gr, d, operand_imm(GREEN));
    emit_smla_xy(COND_AL, XY_BB, gr, gr, g, sg);
  }
  // The top bits of each: blue to bits 0-4, red to 11-15, green to 5-10.
  int out = d;
  AND(COND_AL, 0, out, p.lane_mask, op_shift(rb, SHIFT_LSR, 8));
  ORR(COND_AL, 0, out, out, op_shift(out, SHIFT_LSR, 5));
  AND(COND_AL, 0, gr, gr, operand_imm(GREEN << 8));
  ORR(COND_AL, 0, out, out, op_shift(gr, SHIFT_LSR, 8));
  p.out = out;
}
