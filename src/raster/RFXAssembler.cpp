// The fragment pipeline code generator. Values live right-aligned in
// registers (a component of width W is an unsigned number in bits 0..W-1),
// and every step emits the arithmetic of its FragmentPlan.h helper exactly.
#include "raster/RFXAssembler.h"

#include <stddef.h>

#include <initializer_list>

#include "platform/platform.h"
#include "raster/RasterContext.h"

#define RFX_TAG "RFXAssembler"

// A shifted-register operand; a shift by 0 is the plain register (LSR #0
// and ASR #0 would encode shifts by 32).
static uint32_t op_shift(int rm, int type, uint32_t amount) {
  if (amount == 0) return operand_reg(rm);
  // Logical shifts by 32 or more give 0, which LSR #32 (encoded as 0) does.
  if (amount >= 32 && type != SHIFT_ASR) return operand_reg_shift_imm(rm, SHIFT_LSR, 0);
  return operand_reg_shift_imm(rm, type, amount >= 32 ? 0 : amount);
}

// Context words the lowest levels keep values in: the neighbour offsets of
// linear filtering, which nearest fetches leave free.
static const long Z_SAVE_OFFSET = offsetof(RasterContext, block.linear_below);
static const long COVERAGE_SAVE_OFFSET = offsetof(RasterContext, block.linear_right);

// Bits a texel fetch leaves in its register (nearest fetches load the
// texel alone).
static int texel_bits(const PlanTexture& t) {
  return t.filter == FILTER_NEAREST ? t.bytes * 8 : 32;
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
  // Perspective runs with smooth colour would keep all four values in
  // registers; that state is left to the portable pipeline.
  if (p.perspective && p.color_source == COLOR_SMOOTH) return false;
  if (!p.all_masked && (p.color.size < 1 || p.color.size > 4)) return false;
  for (int k = 0; k < 2; k++) {
    const PlanTexture& t = p.unit[k];
    if (!t.fetch) continue;
    // Bilinear fetches need most registers: one texture at a time.
    if (t.filter != FILTER_NEAREST && p.unit[1 - k].fetch) return false;
    if (t.bytes < 1 || t.bytes > 4) return false;
  }
  return true;
}

// ---- the generator ------------------------------------------------------------

ScanlineGenerator* make_rfx_assembler(InstructionEmitter* target) {
  return new RFXAssembler(target);
}

RFXAssembler::RFXAssembler(InstructionEmitter* target) : ScanlineGenerator(target) {}

void RFXAssembler::begin_level(int level) {
  reset();
  registers_.reset();
  level_ = level;
  bad_offset_ = false;
}

struct RFXAssembler::Persistent {
  int count = -1;  // remaining pixels - 1 in the top half, dither index in bits 0-5
  int color = -1;  // colour-buffer pointer
  int texel_pointer[2] = {-1, -1};
  int s[2] = {-1, -1}, t[2] = {-1, -1};  // coordinates kept in registers (odd levels)
  int texel[2] = {-1, -1};
  int packed = -1;  // the flat colour word
  int dest = -1;    // the destination pixel
  int dither = -1;  // this pixel's dither value
  int source_alpha = -1;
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
};

static bool same_factor(const PlanFactor& a, const PlanFactor& b) {
  return a.base == b.base && a.one_minus == b.one_minus && a.base_width == b.base_width &&
         a.width == b.width;
}

// The register of a factor computed once per span, or -1.
static int hoisted_factor(const RFXAssembler::Persistent& p, const PlanFactor& f) {
  for (int i = 0; i < p.factor_count; i++) {
    if (same_factor(p.factors[i].f, f)) return p.factors[i].reg;
  }
  return -1;
}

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
void RFXAssembler::extract(int rd, int rn, int high, int low, int width) {
  // Nothing lies above the bits a load gave the register.
  if (high >= width) {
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
  if (f.one_minus) RSB(COND_AL, 0, rd, rd, operand_imm(1u << f.base_width));
  shift(rd, rd, SHIFT_LSR, f.base_width - f.width);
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
  const bool lerp = st.mode == BLEND_LERP_SOURCE || st.mode == BLEND_LERP_DEST;
  const PlanFactor& lerp_factor = st.mode == BLEND_LERP_SOURCE ? st.f : st.g;
  int hoisted = hoisted_factor(p, lerp_factor);
  if (lerp && hoisted < 0 && lerp_factor.base == FACTOR_SOURCE_ALPHA) {
    // The same factor of the source alpha serves every component of the pixel.
    if (!(p.pixel_factor_valid && same_factor(p.pixel_factor_kind, lerp_factor))) {
      if (p.pixel_factor < 0) p.pixel_factor = take_free();
      factor(p.pixel_factor, lerp_factor, src, -1, p);
      p.pixel_factor_kind = lerp_factor;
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

// The coverage pointer moves one value per pixel, drawn or discarded.
void RFXAssembler::step_coverage(const Persistent& p) {
  if (!plan_.antialias) return;
  if (p.coverage >= 0) {
    ADD(COND_AL, 0, p.coverage, p.coverage, operand_imm(2));
    return;
  }
  Scratch s(*this);
  int pointer = s.get();
  load_context(pointer, R0, COVERAGE_SAVE_OFFSET);
  ADD(COND_AL, 0, pointer, pointer, operand_imm(2));
  emit_str(COND_AL, pointer, R0, addr_imm12_pre(int32_t(COVERAGE_SAVE_OFFSET), 0));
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
  // The neighbour offsets wait in the other slot's save words (a bilinear
  // texture is the only one fetched).
  const long right_word = unit_word(1 - k, UNIT_SAVED_S),
             below_word = unit_word(1 - k, UNIT_SAVED_T);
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
    emit_str(COND_AL, right, R0, addr_imm12_pre(int32_t(right_word), 0));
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
    emit_str(COND_AL, below, R0, addr_imm12_pre(int32_t(below_word), 0));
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
      load_context(x, R0, below_word);
      ADD(COND_AL, 0, u, u, operand_reg(x));
    }
    const bool shifted = i & 1;
    if (shifted) load_context(x, R0, right_word);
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

void RFXAssembler::component(Persistent& p, int c) {
  const PlanComponent& pc = plan_.component[c];
  static const char* const names[4] = {"alpha", "red", "green", "blue"};
  add_comment(names[c]);
  Scratch s(*this);
  int v = s.get();
  int val = v;  // where the value is: v, or a register computed once per span
  for (int i = 0; i < pc.step_count; i++) {
    const PlanStep& st = pc.steps[i];
    const int w = st.in_width;
    const PlanTexture& tex = plan_.unit[st.unit];
    if (st.op == PLAN_ITERATED && p.hoisted[c] >= 0) {
      val = p.hoisted[c];
      continue;
    }
    if (st.op == PLAN_SAVE_ALPHA && p.alpha_hoisted) continue;
    if (st.op == PLAN_REPLACE && tex.texel[c].low == 0 && tex.texel[c].high >= texel_bits(tex)) {
      val = p.texel[st.unit];  // the texel is the component
      continue;
    }
    if (st.op == PLAN_SAVE_ALPHA) {
      shift(p.source_alpha, val, SHIFT_LSR, w > 8 ? w - 8 : 0);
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
      case PLAN_ITERATED:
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
        break;
      case PLAN_REPLACE:
        extract(v, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
        break;
      case PLAN_MODULATE: {
        add_comment("modulate");
        Scratch m(*this);
        int t = m.get();
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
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
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
        extract(a, p.texel[st.unit], tex.texel[COMPONENT_ALPHA].high,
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
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
        ADD(COND_AL, 0, t, t, op_shift(t, SHIFT_LSR, uint32_t(st.t_width - 1)));
        unit_address(e, st.unit);
        emit_ldrb(COND_AL, e, e, addr_imm12_pre(int32_t(offsetof(TextureUnit, env_color) + c), 0));
        lerp_two(v, v, w, e, 8, t, st.t_width);
        break;
      }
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
      case PLAN_ADD: {
        add_comment("add");
        Scratch m(*this);
        int t = m.get(), u = m.get();
        extract(t, p.texel[st.unit], tex.texel[c].high, tex.texel[c].low, texel_bits(tex));
        replicate(u, v, w, st.out_width);
        replicate(t, t, st.t_width, st.out_width);
        ADD(COND_AL, 0, v, u, operand_reg(t));
        saturate(v, st.out_width);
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
      case PLAN_SAVE_ALPHA: shift(p.source_alpha, v, SHIFT_LSR, w > 8 ? w - 8 : 0); break;

      default: break;
    }
  }
  if (!pc.merged) return;
  if (val != v) MOV(COND_AL, 0, v, operand_reg(val));
  // Conversion to the buffer's width, then the merge into the pixel.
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
    const uint32_t kept = dw < 32 ? ((1u << dw) - 1) << (sw - dw) : 0;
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

void RFXAssembler::load_pixel(int rd, int pointer, int bytes, bool post) {
  switch (bytes) {
    case 1:
      emit_ldrb(COND_AL, rd, pointer, post ? addr_imm12_post(1) : addr_imm12_pre(0, 0));
      break;
    case 2: emit_ldrh(COND_AL, rd, pointer, post ? addr_imm8_post(2) : addr_imm8_pre(0, 0)); break;
    case 4: emit_ldr(COND_AL, rd, pointer, post ? addr_imm12_post(4) : addr_imm12_pre(0, 0)); break;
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
  return k == 0 ? offsetof(RasterContext, block.unit[0].saved_s)
                : offsetof(RasterContext, block.unit[1].saved_s);
}

// Pass conditions of the depth test (the buffer value compared with the
// fragment's), as the condition that discards.
static int depth_discard_condition(uint16_t func) {
  switch (func) {
    case GL_LESS: return COND_LS;
    case GL_EQUAL: return COND_NE;
    case GL_LEQUAL: return COND_LO;
    case GL_GREATER: return COND_GE;
    case GL_NOTEQUAL: return COND_EQ;
    case GL_GEQUAL: return COND_HI;
  }
  return COND_AL;  // GL_NEVER
}

static int log2_bytes(int bytes) { return bytes == 4 ? 2 : bytes == 2 ? 1 : 0; }

// rd = base + index * bytes (index is changed for 3-byte texels).
void RFXAssembler::add_scaled_to(int rd, int base, int index, int bytes) {
  if (bytes == 3) {
    ADD(COND_AL, 0, index, index, op_shift(index, SHIFT_LSL, 1));
    ADD(COND_AL, 0, rd, base, operand_reg(index));
  } else {
    ADD(COND_AL, 0, rd, base, op_shift(index, SHIFT_LSL, uint32_t(log2_bytes(bytes))));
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
    Scratch d(*this);
    int u = d.get();
    AND(COND_AL, 0, t, y, operand_imm(7));
    AND(COND_AL, 0, u, xl, operand_imm(7));
    ADD(COND_AL, 0, t, u, op_shift(t, SHIFT_LSL, 3));
    ORR(COND_AL, 0, p.count, t, op_shift(p.count, SHIFT_LSL, 16));
  } else {
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_LSL, 16));
  }

  if (!plan_.all_masked) {
    add_comment("compute color-buffer pointer");
    Scratch c(*this);
    int data = c.get();
    p.color = take_free();
    load_context(data, R0, offsetof(RasterContext, color_buffer.data));
    load_context(t, R0, offsetof(RasterContext, color_buffer.stride));
    emit_smla_xy(COND_AL, XY_BB, t, y, t, xl);
    add_scaled_to(p.color, data, t, plan_.color.size);
  }

  if (plan_.depth_used) {
    add_comment("compute initial Z coordinate");
    Scratch d(*this);
    int row = d.get(), step = d.get();
    int z = level_ >= 2 ? (p.z = take_free()) : d.get();
    load_context(row, R0, offsetof(RasterContext, row_depth));
    load_context(step, R0, offsetof(RasterContext, block.depth_dx));
    emit_mla(COND_AL, 0, z, xl, step, row);
    // The lowest levels keep z in slot 1's second save word.
    if (p.z < 0) emit_str(COND_AL, z, R0, addr_imm12_pre(int32_t(Z_SAVE_OFFSET), 0));
    // The depth pointer word: the address of the span's last depth value.
    load_context(row, R0, offsetof(RasterContext, depth_buffer.data));
    load_context(step, R0, offsetof(RasterContext, depth_buffer.stride));
    emit_smla_xy(COND_AL, XY_BB, step, y, step, xl);
    ADD(COND_AL, 0, step, step, op_shift(p.count, SHIFT_LSR, 16));
    ADD(COND_AL, 0, row, row, op_shift(step, SHIFT_LSL, 1));
    emit_str(COND_AL, row, R0,
             addr_imm12_pre(int32_t(offsetof(RasterContext, block.depth_pointer)), 0));
  }

  if (plan_.fog) {
    add_comment("compute initial fog coordinate");
    // Lower levels keep the current value in the block's fog word; with
    // perspective it stays in a register, since every run starts again from
    // the row's value in that word.
    Scratch f(*this);
    int step = f.get();
    int value = level_ >= 4 || plan_.perspective ? (p.fog = take_free()) : f.get();
    load_context(value, R0, offsetof(RasterContext, block.fog_value));
    load_context(step, R0, offsetof(RasterContext, block.fog_dx));
    emit_mla(COND_AL, 0, value, xl, step, value);
    if (p.fog < 0) {
      emit_str(COND_AL, value, R0,
               addr_imm12_pre(int32_t(offsetof(RasterContext, block.fog_value)), 0));
    }
  }

  if (plan_.antialias) {
    Scratch c(*this);
    int pointer = level_ >= 2 ? (p.coverage = take_free()) : c.get();
    load_context(pointer, R0, offsetof(RasterContext, coverage_row));
    ADD(COND_AL, 0, pointer, pointer, op_shift(xl, SHIFT_LSL, 1));
    if (p.coverage < 0)
      emit_str(COND_AL, pointer, R0, addr_imm12_pre(int32_t(COVERAGE_SAVE_OFFSET), 0));
  }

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
          if (st.op != PLAN_BLEND) continue;
          for (const PlanFactor* f : {&st.f, &st.g}) {
            if (f->base != FACTOR_SOURCE_ALPHA || hoisted_factor(p, *f) >= 0 || p.factor_count == 4)
              continue;
            int reg = take_free();
            factor(reg, *f, -1, -1, p);
            p.factors[p.factor_count].f = *f;
            p.factors[p.factor_count++].reg = reg;
          }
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
    // 2-3 the steps only, 0-1 neither. With perspective the values always
    // stay in registers: each 32-pixel run starts again from the block's
    // row values, so those words must keep them.
    const bool value_in_register = level_ >= 4 || plan_.perspective;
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

// The depth test and write at the current pixel: the address is the depth
// pointer word minus twice the remaining count, so the first pixel reads the
// span's first value.
void RFXAssembler::depth_access(const Persistent& p, bool test, bool write) {
  if (!test && !write) return;
  if (test && plan_.depth_func == GL_NEVER) {
    add_comment("Depth Test (NEVER)");
    emit_b_label(COND_AL, "discard_before_textures");
    return;
  }
  add_comment("Depth Test");
  Scratch s(*this);
  int address = s.get(), fragment = s.get();
  load_context(address, R0, offsetof(RasterContext, block.depth_pointer));
  SUB(COND_AL, 0, address, address, op_shift(p.count, SHIFT_LSR, 15));
  if (p.z >= 0) {
    MOV(COND_AL, 0, fragment, op_shift(p.z, SHIFT_LSR, 16));
  } else {
    load_context(fragment, R0, Z_SAVE_OFFSET);
    MOV(COND_AL, 0, fragment, op_shift(fragment, SHIFT_LSR, 16));
  }
  if (test) {
    int buffer = s.get();
    emit_ldrh(COND_AL, buffer, address, addr_imm8_pre(0, 0));
    CMP(COND_AL, buffer, operand_reg(fragment));
    emit_b_label(depth_discard_condition(plan_.depth_func), "discard_before_textures");
  }
  if (write) emit_strh(COND_AL, fragment, address, addr_imm8_pre(0, 0));
}

void RFXAssembler::step_depth(const Persistent& p) {
  if (!plan_.depth_used) return;
  Scratch s(*this);
  int step = s.get();
  load_context(step, R0, offsetof(RasterContext, block.depth_dx));
  if (p.z >= 0) {
    ADD(COND_AL, 0, p.z, p.z, operand_reg(step));
  } else {
    int z = s.get();
    load_context(z, R0, Z_SAVE_OFFSET);
    ADD(COND_AL, 0, z, z, operand_reg(step));
    emit_str(COND_AL, z, R0, addr_imm12_pre(int32_t(Z_SAVE_OFFSET), 0));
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
  // Lower levels load the destination and the dither value where they are used.
  if (plan_.fetch_dest && level_ >= 2) p.dest = take_free();
  if (plan_.dither && plan_.fragment == FRAGMENT_COMPONENTS && level_ >= 4) p.dither = take_free();
  bool discards = false, saves_alpha = false;
  for (int c = 0; plan_.fragment == FRAGMENT_COMPONENTS && c < 4; c++) {
    const PlanComponent& pc = plan_.component[c];
    for (int i = 0; pc.built && i < pc.step_count; i++) {
      discards |= pc.steps[i].op == PLAN_ALPHA_TEST && plan_.alpha_func != GL_ALWAYS;
      saves_alpha |= pc.steps[i].op == PLAN_SAVE_ALPHA;
    }
  }
  if (saves_alpha && p.source_alpha < 0) p.source_alpha = take_free();

  define_label("fragment_loop");
  if (plan_.dither) {
    // Bits 0-2 of the count register step modulo 8, before the first pixel too.
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 3));
    ADD(COND_AL, 0, p.count, p.count, operand_imm(0x20000000));
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 29));
  }
  const bool depth_test = plan_.depth_used && plan_.depth_func != GL_ALWAYS;
  depth_access(p, depth_test, plan_.depth_write && plan_.depth_write_early);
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
  if (p.dest >= 0) {
    add_comment("fetch color-buffer");
    load_pixel(p.dest, p.color, bpp, false);
  }
  switch (plan_.fragment) {
    case FRAGMENT_DIRECT_COPY: p.out = p.texel[0]; break;
    case FRAGMENT_FLAT_PACKED: p.out = p.packed; break;
    default: {
      if (p.dither >= 0) {
        Scratch s(*this);
        int index = s.get();
        AND(COND_AL, 0, index, p.count, operand_imm(63));
        ADD(COND_AL, 0, index, R0, operand_reg(index));
        emit_ldrb(COND_AL, p.dither, index,
                  addr_imm12_pre(int32_t(offsetof(RasterContext, dither)), 0));
      }
      p.pixel_factor_valid = false;
      for (int c = 0; c < 4; c++) {
        if (!plan_.component[c].built) continue;
        if (!(c == COMPONENT_ALPHA && p.alpha_done)) component(p, c);
        // With an alpha test, depth is written once alpha has passed.
        if (c == COMPONENT_ALPHA)
          depth_access(p, false, plan_.depth_write && !plan_.depth_write_early);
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
      int t = s.get();
      int d = plan_.logic_class & 4 ? dest_value(p, s.get()) : -1;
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
      int d = dest_value(p, s.get());
      // out = dest ^ ((out ^ dest) & written)
      EOR(COND_AL, 0, t, out, operand_reg(d));
      mask_with_constant(t, t, plan_.written_bits, 32);
      EOR(COND_AL, 0, out, d, operand_reg(t));
    }
    add_comment("store");
    store_pixel(out, p.color, bpp, true);
  }
  step_depth(p);
  step_smooth(p);
  step_fog(p);
  step_textures(p);
  step_coverage(p);
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
  emit_b_label(COND_PL, "fragment_loop");
  define_label("epilog");
  emit_epilogue(registers_.touched());

  if (depth_test) {
    // A pixel that failed the depth test still moves its texel pointers.
    define_label("discard_before_textures");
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
  if (discards || depth_test) {
    define_label("discard_after_textures");
    step_depth(p);
    step_smooth(p);
    step_fog(p);
    step_textures(p);
    step_coverage(p);
    if (!plan_.all_masked) add_constant(p.color, p.color, uint32_t(bpp));
    SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
    emit_b_label(COND_PL, "fragment_loop");
    emit_epilogue(registers_.touched());
  }
  if (bad_offset_) return -1;
  return registers_.exhausted() ? 1 : 0;
}
