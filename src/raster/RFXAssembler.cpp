// The fragment pipeline code generator: the span set-up, the pixel loop and
// its depth test, the output stage and the operations every stage uses.
// Values live right-aligned in registers (a component of width W is an
// unsigned number in bits 0..W-1), and every step emits the arithmetic of
// its FragmentPlan.h helper exactly. Texturing lives in RFXTexture.cpp,
// colour arithmetic in RFXColor.cpp.
#include "raster/RFXAssembler.h"

#include <stddef.h>

#include <new>

#include "platform/platform.h"
#include "raster/RFXStages.h"
#include "raster/RasterContext.h"

#define RFX_TAG "RFXAssembler"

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

// ---- what the generator handles ---------------------------------------------

bool rfx_supports(const FragmentPlan& p) {
  if (!p.all_masked && (p.color.size < 1 || p.color.size > 4)) return false;
  for (int k = 0; k < 2; k++) {
    const PlanTexture& t = p.unit[k];
    if (!t.fetch) continue;
    if (t.bytes < 1 || t.bytes > 4) return false;
  }
  return true;
}

// ---- the generator ------------------------------------------------------------

ScanlineGenerator* make_rfx_assembler(InstructionEmitter* target) {
  return new (std::nothrow) RFXAssembler(target);
}

RFXAssembler::RFXAssembler(InstructionEmitter* target) : ScanlineGenerator(target) {}

void RFXAssembler::begin_level(int level) {
  reset();
  registers_.reset();
  level_ = level;
  pixels_per_loop_ = 1;
  bad_offset_ = false;
  exact_ = true;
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

// rd = rm * rs (+ rn): operand magnitudes are below 2^bits_m and 2^bits_s.
// When both fit a signed halfword the 16 x 16 multiplies give the same
// 32 bits as MUL and MLA.
static bool halfword_operands(int bits_m, int bits_s) { return bits_m <= 15 && bits_s <= 15; }

void RFXAssembler::multiply(int rd, int rm, int bits_m, int rs, int bits_s) {
  if (halfword_operands(bits_m, bits_s)) {
    emit_smul_xy(COND_AL, XY_BB, rd, rm, rs);
  } else {
    emit_mul(COND_AL, 0, rd, rm, rs);
  }
}

void RFXAssembler::multiply_add(int rd, int rm, int bits_m, int rs, int bits_s, int rn) {
  if (halfword_operands(bits_m, bits_s)) {
    emit_smla_xy(COND_AL, XY_BB, rd, rm, rs, rn);
  } else {
    emit_mla(COND_AL, 0, rd, rm, rs, rn);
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
    // Lower levels keep the current value in the block's fog word (the row
    // machinery puts the row value back before every row and every
    // perspective run).
    Scratch f(*this);
    int step = f.get();
    int value = level_ >= 4 ? (p.fog = take_free()) : f.get();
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

  setup_textures(p, xl, y);
  if (p.lanes)
    setup_lanes(p);
  else
    setup_color(p, xl);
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

// Leaves the frame and returns, restoring the registers the code touched.
void RFXAssembler::epilogue() {
  if (frame_) ADD(COND_AL, 0, SP, SP, operand_imm(FRAME_BYTES));
  emit_epilogue(registers_.touched());
}

// The registers kept across pixels: texels fetched before the components,
// the destination and the dither value. True when a pixel may be
// discarded by the alpha test.
bool RFXAssembler::take_pixel_registers(Persistent& p) {
  for (int k = 0; k < 2; k++) {
    if (plan_.unit[k].fetch && !fetched_in_component(k)) p.texel[k] = take_free();
  }
  // Lower levels load the destination and the dither value where they are used.
  if (plan_.fetch_dest && level_ >= 2) p.dest = take_free();
  if (plan_.dither && plan_.fragment == FRAGMENT_COMPONENTS && level_ >= 4) p.dither = take_free();
  bool discards = false;
  for (int c = 0; plan_.fragment == FRAGMENT_COMPONENTS && c < 4; c++) {
    const PlanComponent& pc = plan_.component[c];
    for (int i = 0; pc.built && i < pc.step_count; i++)
      discards |= pc.steps[i].op == PLAN_ALPHA_TEST && plan_.alpha_func != GL_ALWAYS;
  }
  return discards;
}

// The fragment's colour into p.out: the texel copied, the packed flat
// colour, or the components built one by one.
void RFXAssembler::fragment_color(Persistent& p) {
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
      if (p.lanes) {
        blend_lanes(p);
        break;
      }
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
}

// out = out <logic operation> dest; t is a scratch register, d holds the
// destination when the operation reads it.
void RFXAssembler::logic_operation(int out, int t, int d) {
  add_comment("logic operation");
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

// The output stage: logic operation, colour mask, store.
void RFXAssembler::output_pixel(const Persistent& p, int bpp) {
  if (plan_.all_masked) return;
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
    int t = s.get();
    int d = plan_.logic_class & 4 ? dest_value(p, s.get()) : -1;
    logic_operation(out, t, d);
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

// Everything that moves on by one pixel, but the colour pointer.
void RFXAssembler::step_iterators(const Persistent& p) {
  step_depth(p);
  step_smooth(p);
  step_fog(p);
  step_textures(p);
  step_coverage(p);
}

int RFXAssembler::generate_scanline(const ScanlineNeeds& needs, const RasterContext* ctx) {
  decode_fragment_plan(needs, ctx ? ctx->formats : pixel_formats, &plan_);
  if (!rfx_supports(plan_)) return -1;
  registers_.reserve(R0);
  Persistent p;
  // The lane form needs most registers: the lower levels draw the same
  // pixels component by component.
  p.lanes = level_ >= 6 ? lane_blend() : 0;
  emit_prologue();
  frame_ = false;
  for (int k = 0; k < 2; k++) frame_ |= plan_.unit[k].fetch && plan_.unit[k].filter != FILTER_NEAREST;
  if (frame_) SUB(COND_AL, 0, SP, SP, operand_imm(FRAME_BYTES));
  setup(p);
  if (lane_pairs(p)) {
    pair_loop(p);
    pixels_per_loop_ = 2;
    if (bad_offset_) return -1;
    return registers_.exhausted() ? 1 : 0;
  }
  const int bpp = plan_.color.size;
  const bool discards = take_pixel_registers(p);

  define_label("fragment_loop");
  if (plan_.dither) {
    // Bits 0-2 of the count register step modulo 8, before the first pixel too.
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 3));
    ADD(COND_AL, 0, p.count, p.count, operand_imm(0x20000000));
    MOV(COND_AL, 0, p.count, op_shift(p.count, SHIFT_ROR, 29));
  }
  const bool depth_test = plan_.depth_used && plan_.depth_func != GL_ALWAYS;
  depth_access(p, depth_test, plan_.depth_write && plan_.depth_write_early);
  fetch_textures(p);
  if (p.dest >= 0) {
    add_comment("fetch color-buffer");
    load_pixel(p.dest, p.color, bpp, false);
  }
  fragment_color(p);
  output_pixel(p, bpp);
  step_iterators(p);
  SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
  emit_b_label(COND_PL, "fragment_loop");
  define_label("epilog");
  epilogue();

  if (depth_test) {
    define_label("discard_before_textures");
    skip_texels(p);
  }
  if (discards || depth_test) {
    define_label("discard_after_textures");
    step_iterators(p);
    if (!plan_.all_masked) add_constant(p.color, p.color, uint32_t(bpp));
    SUB(COND_AL, 1, p.count, p.count, operand_imm(0x10000));
    emit_b_label(COND_PL, "fragment_loop");
    epilogue();
  }
  if (bad_offset_) return -1;
  return registers_.exhausted() ? 1 : 0;
}
