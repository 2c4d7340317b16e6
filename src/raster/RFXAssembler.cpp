// The fragment pipeline code generator. Values live right-aligned in
// registers (a component of width W is an unsigned number in bits 0..W-1),
// and every step emits the arithmetic of its FragmentPlan.h helper exactly.
#include "raster/RFXAssembler.h"

#include <stddef.h>

#include "platform/platform.h"
#include "raster/RasterContext.h"

#define RFX_TAG "RFXAssembler"

// A shifted-register operand; a shift by 0 is the plain register (LSR #0
// and ASR #0 would encode shifts by 32).
static uint32_t op_shift(int rm, int type, uint32_t amount) {
  return amount == 0 ? operand_reg(rm) : operand_reg_shift_imm(rm, type, amount);
}

// ---- registers -------------------------------------------------------------

static const int ALLOCATION_ORDER[14] = {0, 1, 2, 3, 12, 14, 4, 5, 6, 7, 8, 9, 10, 11};

void RegisterPool::reset() {
  used_ = touched_ = status_ = 0;
  reserve(SP);
  reserve(PC);
}

void RegisterPool::reserve(int r) {
  if (r > 15) raster_fatal(RFX_TAG, "invalid register %d", r);
  if (used_ & (1u << r)) raster_fatal(RFX_TAG, "reserving register %d, but already in use", r);
  used_ |= 1u << r;
  touched_ |= 1u << r;
}

int RegisterPool::take_free() {
  for (int r : ALLOCATION_ORDER) {
    if (!(used_ & (1u << r))) {
      reserve(r);
      return r;
    }
  }
  status_ |= 1;
  return SP;
}

void RegisterPool::release(int r) { used_ &= ~(1u << r); }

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

// ---- what the generator handles ---------------------------------------------

bool rfx_supports(const FragmentPlan& p) {
  if (p.depth_used || p.fog || p.antialias || p.perspective) return false;
  if (p.color_source == COLOR_SMOOTH) return false;
  if (!p.all_masked && (p.color.size < 1 || p.color.size > 4)) return false;
  for (int k = 0; k < 2; k++) {
    const PlanTexture& t = p.unit[k];
    if (!t.fetch) continue;
    if (t.s_mode != NEEDS_WRAP_ONE_TO_ONE || t.filter != FILTER_NEAREST) return false;
    if (t.bytes < 1 || t.bytes > 4) return false;
  }
  if (p.fragment != FRAGMENT_COMPONENTS) return true;
  for (int c = 0; c < 4; c++) {
    const PlanComponent& pc = p.component[c];
    if (!pc.built) continue;
    for (int i = 0; i < pc.step_count; i++) {
      switch (pc.steps[i].op) {
        case PLAN_ENV_BLEND:
        case PLAN_COVERAGE:
        case PLAN_FOG:
          return false;
        default:
          break;
      }
    }
  }
  return true;
}

// ---- the generator ------------------------------------------------------------

ScanlineGenerator* make_rfx_assembler(InstructionEmitter* target) { return new RFXAssembler(target); }

RFXAssembler::RFXAssembler(InstructionEmitter* target) : ScanlineGenerator(target) {}

void RFXAssembler::begin_level(int level) {
  reset();
  registers_.reset();
  level_ = level;
  bad_offset_ = false;
}

struct RFXAssembler::Persistent {
  int count = -1;    // remaining pixels - 1 in the top half, dither index in bits 0-5
  int color = -1;    // colour-buffer pointer
  int texel_pointer[2] = {-1, -1};
  int texel[2] = {-1, -1};
  int packed = -1;   // the flat colour word
  int dest = -1;     // the destination pixel
  int dither = -1;   // this pixel's dither value
  int source_alpha = -1;
  int out = -1;
};

void RFXAssembler::load_context(int rd, int base, long offset) {
  // Every field the generated code loads must lie within the 12-bit reach.
  if (offset < 0 || offset > 2047) {
    bad_offset_ = true;
    offset = 0;
  }
  emit_ldr(COND_AL, rd, base, addr_imm12_pre(int32_t(offset), 0));
}

// Splits a constant into encodable 8-bit groups at even positions.
static int constant_groups(uint32_t value, uint32_t groups[4]) {
  int n = 0;
  for (int bit = 0; value != 0 && n < 4;) {
    if (!(value & (3u << bit))) {
      bit += 2;
      continue;
    }
    uint32_t group = value & (0xFFu << bit);
    if (bit > 24) group = value & (0xFFFFFFFFu << bit);
    groups[n++] = group;
    value &= ~group;
    bit += 8;
  }
  return n;
}

void RFXAssembler::move_constant(int rd, uint32_t value) {
  if (is_encodable_imm(value)) {
    MOV(COND_AL, 0, rd, operand_imm(value));
  } else if (is_encodable_imm(~value)) {
    MVN(COND_AL, 0, rd, operand_imm(~value));
  } else {
    uint32_t groups[4];
    int n = constant_groups(value, groups);
    MOV(COND_AL, 0, rd, operand_imm(groups[0]));
    for (int i = 1; i < n; i++) ORR(COND_AL, 0, rd, rd, operand_imm(groups[i]));
  }
}

void RFXAssembler::add_constant(int rd, int rn, uint32_t value) {
  if (value == 0) {
    if (rd != rn) MOV(COND_AL, 0, rd, operand_reg(rn));
    return;
  }
  uint32_t groups[4];
  int n = constant_groups(value, groups);
  for (int i = 0; i < n; i++) ADD(COND_AL, 0, rd, i == 0 ? rn : rd, operand_imm(groups[i]));
}

void RFXAssembler::mask_with_constant(int rd, int rn, uint32_t mask, int width) {
  uint32_t all = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  if ((mask & all) == all) {
    if (rd != rn) MOV(COND_AL, 0, rd, operand_reg(rn));
  } else if (is_encodable_imm(mask)) {
    AND(COND_AL, 0, rd, rn, operand_imm(mask));
  } else {
    uint32_t groups[4];
    int n = constant_groups(~mask, groups);
    for (int i = 0; i < n; i++) BIC(COND_AL, 0, rd, i == 0 ? rn : rd, operand_imm(groups[i]));
    if (n == 0 && rd != rn) MOV(COND_AL, 0, rd, operand_reg(rn));
  }
}

void RFXAssembler::shift(int rd, int rn, int type, int amount) {
  if (amount <= 0) {
    if (rd != rn) MOV(COND_AL, 0, rd, operand_reg(rn));
  } else if (amount >= 32 && type != SHIFT_ASR) {
    MOV(COND_AL, 0, rd, operand_imm(0));
  } else {
    MOV(COND_AL, 0, rd, op_shift(rn, type, amount >= 32 ? 31 : amount));
  }
}

// rd = bits low..high-1 of rn, right-aligned.
void RFXAssembler::extract(int rd, int rn, int high, int low) {
  if (high >= 32) {
    shift(rd, rn, SHIFT_LSR, low);
    return;
  }
  uint32_t mask = ((1u << (high - low)) - 1) << low;
  if (low == 0 && is_encodable_imm(mask)) {
    AND(COND_AL, 0, rd, rn, operand_imm(mask));
  } else if (is_encodable_imm(mask)) {
    AND(COND_AL, 0, rd, rn, operand_imm(mask));
    shift(rd, rd, SHIFT_LSR, low);
  } else {
    shift(rd, rn, SHIFT_LSL, 32 - high);
    shift(rd, rd, SHIFT_LSR, 32 - high + low);
  }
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
  emit_mla(COND_AL, 0, rd, diff, factor, addend);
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
    base = p.dest < 0 ? -1 : rd;
    if (base >= 0) extract(rd, p.dest, cf.component[COMPONENT_ALPHA].high, cf.component[COMPONENT_ALPHA].low);
  }
  // A value the plan does not provide (no saved alpha, no destination) is 0.
  if (base < 0) {
    MOV(COND_AL, 0, rd, operand_imm(0));
    base = rd;
  }
  ADD(COND_AL, 0, rd, base, op_shift(base, SHIFT_LSR, uint32_t(f.base_width - 1)));
  if (f.one_minus) RSB(COND_AL, 0, rd, rd, operand_imm(1u << f.base_width));
  shift(rd, rd, SHIFT_LSR, f.base_width - f.width);
}

// The blend step: v holds S and receives the result.
void RFXAssembler::blend(int v, const PlanStep& st, const PlanComponent& pc, const Persistent& p) {
  add_comment("blending");
  Scratch s(*this);
  const int ws = st.in_width, wd = st.t_width, out = st.out_width;
  // The destination component, when the plan fetched the destination.
  int d = s.get();
  // (A plan that fetches no destination blends with 0.)
  if (p.dest >= 0) {
    extract(d, p.dest, pc.dest_high, pc.dest_low);
  } else {
    MOV(COND_AL, 0, d, operand_imm(0));
  }
  const bool two = st.mode == BLEND_SOURCE_PLUS_DEST || st.mode == BLEND_BOTH;
  int f = s.get(), g = two ? s.get() : f;
  switch (st.mode) {
    case BLEND_LERP_SOURCE:
      factor(f, st.f, v, d, p);
      lerp_one(v, v, ws, d, wd, f, st.f.width);
      break;
    case BLEND_LERP_DEST:
      factor(g, st.g, v, d, p);
      lerp_two(v, v, ws, d, wd, g, st.g.width);
      break;
    case BLEND_ZERO:
      MOV(COND_AL, 0, v, operand_imm(0));
      break;
    case BLEND_DEST:
      MOV(COND_AL, 0, v, operand_reg(d));
      break;
    case BLEND_DEST_TIMES:
      factor(g, st.g, v, d, p);
      emit_mul(COND_AL, 0, v, d, g);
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
      emit_mul(COND_AL, 0, v, v, f);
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
      emit_mul(COND_AL, 0, v, v, f);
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

void RFXAssembler::component(Persistent& p, int c) {
  const PlanComponent& pc = plan_.component[c];
  static const char* const names[4] = {"alpha", "red", "green", "blue"};
  add_comment(names[c]);
  Scratch s(*this);
  int v = s.get();
  for (int i = 0; i < pc.step_count; i++) {
    const PlanStep& st = pc.steps[i];
    const int w = st.in_width;
    const PlanTexture& tex = plan_.unit[st.unit];
    switch (st.op) {
      case PLAN_ITERATED:
        if (p.packed < 0) {
          load_context(v, R0, plan_.color_source == COLOR_FLAT_PACKED ? offsetof(RasterContext, packed_color)
                                                                      : offsetof(RasterContext, packed_color_8888));
          extract(v, v, pc.iter_high, pc.iter_low);
        } else {
          extract(v, p.packed, pc.iter_high, pc.iter_low);
        }
        break;
      case PLAN_REPLACE:
        extract(v, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low);
        break;
      case PLAN_MODULATE: {
        add_comment("modulate");
        Scratch m(*this);
        int t = m.get();
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low);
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
          emit_mul(COND_AL, 0, v, v, t);
          shift(v, v, SHIFT_LSR, st.keep_shift);
        }
        break;
      }
      case PLAN_DECAL: {
        add_comment("decal");
        Scratch m(*this);
        int t = m.get(), a = m.get();
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low);
        extract(a, p.texel[st.unit], tex.texel[COMPONENT_ALPHA].high, tex.texel[COMPONENT_ALPHA].low);
        ADD(COND_AL, 0, a, a, op_shift(a, SHIFT_LSR, uint32_t(st.alpha_width - 1)));
        shift(v, v, SHIFT_LSR, st.f_shift);
        lerp_two(v, v, w - st.f_shift, t, st.t_width, a, st.alpha_width);
        break;
      }
      case PLAN_ADD: {
        add_comment("add");
        Scratch m(*this);
        int t = m.get(), u = m.get();
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low);
        replicate(u, v, w, st.out_width);
        replicate(t, t, st.t_width, st.out_width);
        ADD(COND_AL, 0, v, u, operand_reg(t));
        saturate(v, st.out_width);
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
      case PLAN_SAVE_ALPHA:
        shift(p.source_alpha, v, SHIFT_LSR, w > 8 ? w - 8 : 0);
        break;
      case PLAN_BLEND:
        blend(v, st, pc, p);
        break;
      default:
        break;
    }
  }
  if (!pc.merged) return;
  // Conversion to the buffer's width, then the merge into the pixel.
  const int sw = pc.final_width, dw = pc.dest_high - pc.dest_low;
  if (sw < dw) {
    shift(v, v, SHIFT_LSL, dw - sw);
  } else if (sw > dw) {
    if (plan_.dither) {
      add_comment("dithering");
      SUB(COND_AL, 0, v, v, op_shift(v, SHIFT_LSR, uint32_t(dw)));
      const int k = sw - dw - 6;
      ADD(COND_AL, 0, v, v,
          k >= 0 ? op_shift(p.dither, SHIFT_LSL, uint32_t(k))
                 : op_shift(p.dither, SHIFT_LSR, uint32_t(-k)));
    }
    shift(v, v, SHIFT_LSR, sw - dw);
    if (dw < 32) mask_with_constant(v, v, (1u << dw) - 1, 32);
  }
  if (p.out < 0) {
    p.out = take_free();
    shift(p.out, v, SHIFT_LSL, pc.dest_low);
  } else {
    ORR(COND_AL, 0, p.out, p.out, op_shift(v, SHIFT_LSL, pc.dest_low));
  }
}

void RFXAssembler::load_pixel(int rd, int pointer, int bytes, bool post) {
  switch (bytes) {
    case 1:
      emit_ldrb(COND_AL, rd, pointer, post ? addr_imm12_post(1) : addr_imm12_pre(0, 0));
      break;
    case 2:
      emit_ldrh(COND_AL, rd, pointer, post ? addr_imm8_post(2) : addr_imm8_pre(0, 0));
      break;
    case 4:
      emit_ldr(COND_AL, rd, pointer, post ? addr_imm12_post(4) : addr_imm12_pre(0, 0));
      break;
    case 3: {
      Scratch s(*this);
      int t = s.get();
      emit_ldrb(COND_AL, rd, pointer, addr_imm12_pre(0, 0));
      emit_ldrb(COND_AL, t, pointer, addr_imm12_pre(1, 0));
      ORR(COND_AL, 0, rd, rd, op_shift(t, SHIFT_LSL, 8));
      emit_ldrb(COND_AL, t, pointer, addr_imm12_pre(2, 0));
      ORR(COND_AL, 0, rd, rd, op_shift(t, SHIFT_LSL, 16));
      if (post) ADD(COND_AL, 0, pointer, pointer, operand_imm(3));
      break;
    }
  }
}

void RFXAssembler::store_pixel(int value, int pointer, int bytes, bool post) {
  switch (bytes) {
    case 1:
      emit_strb(COND_AL, value, pointer, post ? addr_imm12_post(1) : addr_imm12_pre(0, 0));
      break;
    case 2:
      emit_strh(COND_AL, value, pointer, post ? addr_imm8_post(2) : addr_imm8_pre(0, 0));
      break;
    case 4:
      emit_str(COND_AL, value, pointer, post ? addr_imm12_post(4) : addr_imm12_pre(0, 0));
      break;
    case 3: {
      Scratch s(*this);
      int t = s.get();
      emit_strb(COND_AL, value, pointer, addr_imm12_pre(0, 0));
      MOV(COND_AL, 0, t, op_shift(value, SHIFT_LSR, 8));
      emit_strb(COND_AL, t, pointer, addr_imm12_pre(1, 0));
      MOV(COND_AL, 0, t, op_shift(value, SHIFT_LSR, 16));
      emit_strb(COND_AL, t, pointer, addr_imm12_pre(2, 0));
      if (post) ADD(COND_AL, 0, pointer, pointer, operand_imm(3));
      break;
    }
  }
}

// The save word of slot k that holds its texel pointer at the lowest levels.
static long saved_pointer_offset(int k) {
  return k == 0 ? offsetof(RasterContext, block.unit[0].saved_s) : offsetof(RasterContext, block.unit[1].saved_s);
}

static int log2_bytes(int bytes) { return bytes == 4 ? 2 : bytes == 2 ? 1 : 0; }

// rd = base + index * bytes
static void add_scaled(RFXAssembler& a, int rd, int base, int index, int bytes) {
  if (bytes == 3) {
    a.ADD(COND_AL, 0, index, index, op_shift(index, SHIFT_LSL, 1));
    a.ADD(COND_AL, 0, rd, base, operand_reg(index));
  } else {
    a.ADD(COND_AL, 0, rd, base, op_shift(index, SHIFT_LSL, uint32_t(log2_bytes(bytes))));
  }
}

void RFXAssembler::setup(Persistent& p) {
  Scratch s(*this);
  int xl = s.get(), y = s.get(), t = s.get();
  p.count = take_free();
  add_comment("compute ct (# of pixels to process)");
  load_context(xl, R0, offsetof(RasterContext, xl));
  load_context(t, R0, offsetof(RasterContext, xr));
  load_context(y, R0, offsetof(RasterContext, y));
  SUB(COND_AL, 1, p.count, t, operand_reg(xl));
  // An empty span draws nothing.
  emit_b_label(COND_LE, "epilog");
  SUB(COND_AL, 0, p.count, p.count, operand_imm(1));
  if (plan_.dither) {
    int u = s.get();
    AND(COND_AL, 0, t, y, operand_imm(7));
    AND(COND_AL, 0, u, xl, operand_imm(7));
    ADD(COND_AL, 0, t, u, op_shift(t, SHIFT_LSL, 3));
    ORR(COND_AL, 0, p.count, t, op_shift(p.count, SHIFT_LSL, 16));
  } else {
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_LSL, 16));
  }

  if (!plan_.all_masked) {
    add_comment("compute color-buffer pointer");
    int data = s.get();
    p.color = take_free();
    load_context(data, R0, offsetof(RasterContext, color_buffer.data));
    load_context(t, R0, offsetof(RasterContext, color_buffer.stride));
    emit_smla_xy(COND_AL, XY_BB, t, y, t, xl);
    add_scaled(*this, p.color, data, t, plan_.color.size);
  }

  bool textured = false;
  for (int k = 0; k < 2; k++) textured |= plan_.unit[k].fetch;
  if (textured) add_comment("compute texture coordinates");
  for (int k = 0; k < 2; k++) {
    const PlanTexture& tex = plan_.unit[k];
    if (!tex.fetch) continue;
    Scratch u(*this);
    int unit = u.get(), ss = u.get(), tt = u.get(), data = u.get();
    // Slot 0 reads unit 1 when unit 1 is the only enabled one.
    if (k == 0) {
      load_context(unit, R0, offsetof(RasterContext, enabled_units));
      CMP(COND_AL, unit, operand_imm(2));
      add_constant(unit, R0, offsetof(RasterContext, units[0]));
      uint32_t step = offsetof(RasterContext, units[1]) - offsetof(RasterContext, units[0]);
      uint32_t groups[4];
      int n = constant_groups(step, groups);
      for (int i = 0; i < n; i++) ADD(COND_EQ, 0, unit, unit, operand_imm(groups[i]));
    } else {
      add_constant(unit, R0, offsetof(RasterContext, units[1]));
    }
    load_context(ss, unit, offsetof(TextureUnit, s));
    load_context(tt, unit, offsetof(TextureUnit, t));
    ADD(COND_AL, 0, ss, xl, op_shift(ss, SHIFT_ASR, 16));
    ADD(COND_AL, 0, tt, y, op_shift(tt, SHIFT_ASR, 16));
    load_context(data, R0, k == 0 ? offsetof(RasterContext, block.unit[0].stride) : offsetof(RasterContext, block.unit[1].stride));
    emit_smla_xy(COND_AL, XY_BB, ss, tt, data, ss);
    load_context(data, R0, k == 0 ? offsetof(RasterContext, block.unit[0].data) : offsetof(RasterContext, block.unit[1].data));
    if (level_ >= 2) {
      p.texel_pointer[k] = take_free();
      add_scaled(*this, p.texel_pointer[k], data, ss, tex.bytes);
    } else {
      // The lowest levels keep the texel pointer in the unit's save word.
      add_scaled(*this, data, data, ss, tex.bytes);
      emit_str(COND_AL, data, R0, addr_imm12_pre(int32_t(saved_pointer_offset(k)), 0));
    }
  }

  bool flat = plan_.fragment == FRAGMENT_FLAT_PACKED;
  bool iterated = false;
  for (int c = 0; c < 4; c++) iterated |= plan_.component[c].built && (plan_.component[c].info & COMP_ITERATED);
  // Levels below 4 reload the colour word where it is used.
  if (flat || (plan_.fragment == FRAGMENT_COMPONENTS && iterated && level_ >= 4)) {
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
}

int RFXAssembler::generate_scanline(const ScanlineNeeds& needs, const RasterContext* ctx) {
  decode_fragment_plan(needs, ctx ? ctx->formats : pixel_formats, &plan_);
  if (!rfx_supports(plan_)) return -1;
  registers_.reserve(R0);
  Persistent p;
  emit_prologue();
  setup(p);
  const int bpp = plan_.color.size;
  for (int k = 0; k < 2; k++) {
    if (plan_.unit[k].fetch) p.texel[k] = take_free();
  }
  if (plan_.fetch_dest) p.dest = take_free();
  if (plan_.dither) p.dither = take_free();
  bool discards = false, saves_alpha = false;
  for (int c = 0; plan_.fragment == FRAGMENT_COMPONENTS && c < 4; c++) {
    const PlanComponent& pc = plan_.component[c];
    for (int i = 0; pc.built && i < pc.step_count; i++) {
      discards |= pc.steps[i].op == PLAN_ALPHA_TEST && plan_.alpha_func != GL_ALWAYS;
      saves_alpha |= pc.steps[i].op == PLAN_SAVE_ALPHA;
    }
  }
  if (saves_alpha) p.source_alpha = take_free();

  define_label("fragment_loop");
  if (plan_.dither) {
    // Bits 0-2 of the count register step modulo 8, before the first pixel too.
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 3));
    ADD(COND_AL, 0, p.count, p.count, operand_imm(0x20000000));
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 29));
  }
  for (int k = 0; k < 2; k++) {
    if (!plan_.unit[k].fetch) continue;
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
  if (plan_.fetch_dest) {
    add_comment("fetch color-buffer");
    load_pixel(p.dest, p.color, bpp, false);
  }
  switch (plan_.fragment) {
    case FRAGMENT_DIRECT_COPY:
      p.out = p.texel[0];
      break;
    case FRAGMENT_FLAT_PACKED:
      p.out = p.packed;
      break;
    default: {
      if (plan_.dither) {
        Scratch s(*this);
        int index = s.get();
        AND(COND_AL, 0, index, p.count, operand_imm(63));
        ADD(COND_AL, 0, index, R0, operand_reg(index));
        emit_ldrb(COND_AL, p.dither, index, addr_imm12_pre(int32_t(offsetof(RasterContext, dither)), 0));
      }
      for (int c = 0; c < 4; c++) {
        if (plan_.component[c].built) component(p, c);
      }
      if (p.out < 0) {
        p.out = take_free();
        MOV(COND_AL, 0, p.out, operand_imm(0));
      }
      break;
    }
  }
  if (!plan_.all_masked) {
    int out = p.out;
    Scratch s(*this);
    if (plan_.logic_op != 0x3 || plan_.color_mask_step) {
      // The packed colour and the texel stay for the next pixel.
      if (out == p.packed || out == p.texel[0]) {
        out = s.get();
        MOV(COND_AL, 0, out, operand_reg(p.out));
      }
    }
    if (plan_.logic_op != 0x3) {
      add_comment("logic operation");
      int d = p.dest, t = s.get();
      switch (plan_.logic_op) {
        case 0x0: MOV(COND_AL, 0, out, operand_imm(0)); break;
        case 0x1: AND(COND_AL, 0, out, out, operand_reg(d)); break;
        case 0x2: BIC(COND_AL, 0, out, out, operand_reg(d)); break;
        case 0x4: BIC(COND_AL, 0, out, d, operand_reg(out)); break;
        case 0x5: MOV(COND_AL, 0, out, operand_reg(d)); break;
        case 0x6: EOR(COND_AL, 0, out, out, operand_reg(d)); break;
        case 0x7: ORR(COND_AL, 0, out, out, operand_reg(d)); break;
        case 0x8:
          ORR(COND_AL, 0, out, out, operand_reg(d));
          MVN(COND_AL, 0, out, operand_reg(out));
          break;
        case 0x9:
          EOR(COND_AL, 0, out, out, operand_reg(d));
          MVN(COND_AL, 0, out, operand_reg(out));
          break;
        case 0xA: MVN(COND_AL, 0, out, operand_reg(d)); break;
        case 0xB:
          MVN(COND_AL, 0, t, operand_reg(d));
          ORR(COND_AL, 0, out, out, operand_reg(t));
          break;
        case 0xC: MVN(COND_AL, 0, out, operand_reg(out)); break;
        case 0xD:
          MVN(COND_AL, 0, out, operand_reg(out));
          ORR(COND_AL, 0, out, out, operand_reg(d));
          break;
        case 0xE:
          AND(COND_AL, 0, out, out, operand_reg(d));
          MVN(COND_AL, 0, out, operand_reg(out));
          break;
        case 0xF: MVN(COND_AL, 0, out, operand_imm(0)); break;
      }
    }
    if (plan_.color_mask_step) {
      add_comment("color mask");
      int t = s.get();
      // out = dest ^ ((out ^ dest) & written)
      EOR(COND_AL, 0, t, out, operand_reg(p.dest));
      mask_with_constant(t, t, plan_.written_bits, 32);
      EOR(COND_AL, 0, out, p.dest, operand_reg(t));
    }
    add_comment("store");
    store_pixel(out, p.color, bpp, true);
  }
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
  emit_b_label(COND_PL, "fragment_loop");
  define_label("epilog");
  emit_epilogue(registers_.touched());

  if (discards) {
    define_label("discard_after_textures");
    if (!plan_.all_masked) add_constant(p.color, p.color, uint32_t(bpp));
    SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
    emit_b_label(COND_PL, "fragment_loop");
    emit_epilogue(registers_.touched());
  }
  if (bad_offset_) return -1;
  return registers_.exhausted() ? 1 : 0;
}
