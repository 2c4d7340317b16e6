// The abstract ARM instruction emitter the scanline code generator writes
// through, and the plain operand encoders that build the operand fields of
// its calls.
//
// Every emitting operation appends exactly one 32-bit ARM-state word
// (ARMv5TE, little-endian). The virtual operations are declared in a fixed
// slot order; ARMAssembler encodes them, EmitterProxy forwards them.
#pragma once

#include <stdint.h>

// Condition codes: the instruction's four-bit condition field.
enum ArmCondition {
  COND_EQ = 0,
  COND_NE,
  COND_CS,
  COND_CC,
  COND_MI,
  COND_PL,
  COND_VS,
  COND_VC,
  COND_HI,
  COND_LS,
  COND_GE,
  COND_LT,
  COND_GT,
  COND_LE,
  COND_AL,
  COND_HS = COND_CS,
  COND_LO = COND_CC,
};

// Registers by number; r13 is the stack pointer, r14 the link register.
enum ArmRegister {
  R0 = 0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  SP = 13,
  LR = 14,
  PC = 15,
};

// Data-processing opcodes.
enum ArmOpcode {
  OP_AND = 0,
  OP_EOR,
  OP_SUB,
  OP_RSB,
  OP_ADD,
  OP_ADC,
  OP_SBC,
  OP_RSC,
  OP_TST,
  OP_TEQ,
  OP_CMP,
  OP_CMN,
  OP_ORR,
  OP_MOV,
  OP_BIC,
  OP_MVN,
};

enum ArmShift { SHIFT_LSL = 0, SHIFT_LSR, SHIFT_ASR, SHIFT_ROR };

// Block-transfer modes: the stack names mean the usual direction for a load
// or a store (load FD is IA, store FD is DB); 4-7 mean the same for both.
enum ArmBlockMode {
  MODE_ED = 0,
  MODE_FD,
  MODE_EA,
  MODE_FA,
  MODE_IB,
  MODE_IA,
  MODE_DB,
  MODE_DA,
};

// Half-word selectors of the DSP multiplies, already at bit 4: xy is
// bottom x bottom, top x bottom, bottom x top, top x top; y bottom or top.
enum ArmHalves { XY_BB = 0, XY_TB = 2, XY_BT = 4, XY_TT = 6, Y_B = 0, Y_T = 4 };

class InstructionEmitter {
 public:
  // ---- the operations, in slot order ----
  virtual ~InstructionEmitter();
  virtual void reset() = 0;
  virtual int finish(const char* name) = 0;
  virtual void print_listing(const char* name) = 0;
  virtual void emit_prologue() = 0;
  virtual void emit_epilogue(uint32_t touched) = 0;
  virtual void add_comment(const char* text) = 0;
  virtual void emit_alu(int opcode, int cond, int s, int rd, int rn, uint32_t operand2) = 0;
  virtual void emit_mla(int cond, int s, int rd, int rm, int rs, int rn) = 0;
  virtual void emit_mul(int cond, int s, int rd, int rm, int rs) = 0;
  virtual void emit_umull(int cond, int s, int rdlo, int rdhi, int rm, int rs) = 0;
  virtual void emit_umlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) = 0;
  virtual void emit_smull(int cond, int s, int rdlo, int rdhi, int rm, int rs) = 0;
  virtual void emit_smlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) = 0;
  virtual void emit_b(int cond, uint32_t* target) = 0;
  virtual void emit_bl(int cond, uint32_t* target) = 0;
  virtual void emit_bx(int cond, int rn) = 0;
  virtual void define_label(const char* name) = 0;
  virtual void emit_b_label(int cond, const char* name) = 0;
  virtual void emit_bl_label(int cond, const char* name) = 0;
  virtual uint32_t* label_address(const char* name) = 0;
  virtual void emit_ldr(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_ldrb(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_str(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_strb(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_ldrh(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_ldrsb(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_ldrsh(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_strh(int cond, int rd, int rn, uint32_t offset) = 0;
  virtual void emit_ldm(int cond, int mode, int rn, int writeback, uint32_t list) = 0;
  virtual void emit_stm(int cond, int mode, int rn, int writeback, uint32_t list) = 0;
  virtual void emit_swp(int cond, int rn, int rd, int rm) = 0;
  virtual void emit_swpb(int cond, int rn, int rd, int rm) = 0;
  virtual void emit_swi(int cond, uint32_t comment) = 0;
  virtual void emit_pld(int rn, uint32_t offset) = 0;
  virtual void emit_clz(int cond, int rd, int rm) = 0;
  virtual void emit_qadd(int cond, int rd, int rm, int rn) = 0;
  virtual void emit_qdadd(int cond, int rd, int rm, int rn) = 0;
  virtual void emit_qsub(int cond, int rd, int rm, int rn) = 0;
  virtual void emit_qdsub(int cond, int rd, int rm, int rn) = 0;
  virtual void emit_smul_xy(int cond, int xy, int rd, int rm, int rs) = 0;
  virtual void emit_smulw_y(int cond, int y, int rd, int rm, int rs) = 0;
  virtual void emit_smla_xy(int cond, int xy, int rd, int rm, int rs, int rn) = 0;
  virtual void emit_smlal_xy(int cond, int xy, int rdhi, int rdlo, int rs, int rm) = 0;
  virtual void emit_smlaw_y(int cond, int y, int rd, int rm, int rs, int rn) = 0;

  // ---- the data-processing opcodes by name ----
  // The compare forms set the flags and have no destination; MOV and MVN
  // have no first operand.
  void AND(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_AND, cond, s, rd, rn, op2);
  }
  void EOR(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_EOR, cond, s, rd, rn, op2);
  }
  void SUB(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_SUB, cond, s, rd, rn, op2);
  }
  void RSB(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_RSB, cond, s, rd, rn, op2);
  }
  void ADD(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_ADD, cond, s, rd, rn, op2);
  }
  void ADC(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_ADC, cond, s, rd, rn, op2);
  }
  void SBC(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_SBC, cond, s, rd, rn, op2);
  }
  void RSC(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_RSC, cond, s, rd, rn, op2);
  }
  void TST(int cond, int rn, uint32_t op2) { emit_alu(OP_TST, cond, 1, 0, rn, op2); }
  void TEQ(int cond, int rn, uint32_t op2) { emit_alu(OP_TEQ, cond, 1, 0, rn, op2); }
  void CMP(int cond, int rn, uint32_t op2) { emit_alu(OP_CMP, cond, 1, 0, rn, op2); }
  void CMN(int cond, int rn, uint32_t op2) { emit_alu(OP_CMN, cond, 1, 0, rn, op2); }
  void ORR(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_ORR, cond, s, rd, rn, op2);
  }
  void MOV(int cond, int s, int rd, uint32_t op2) { emit_alu(OP_MOV, cond, s, rd, 0, op2); }
  void BIC(int cond, int s, int rd, int rn, uint32_t op2) {
    emit_alu(OP_BIC, cond, s, rd, rn, op2);
  }
  void MVN(int cond, int s, int rd, uint32_t op2) { emit_alu(OP_MVN, cond, s, rd, 0, op2); }
};

// ---- operand encoders -------------------------------------------------------
// They guard against faults of the generator itself: a value they cannot
// encode is fatal (logged at fatal priority, then the process aborts).

// Finds the rotated 8-bit form of `value`: 0 with the rotation field and the
// 8-bit part, -22 when no 8-bit part exists, -1 when the rotation found does
// not reproduce the value.
int encode_rotated_imm(uint32_t value, uint32_t* rotation_field, uint32_t* imm8);
bool is_encodable_imm(uint32_t value);

// Operand 2 of a data-processing instruction.
uint32_t operand_imm(uint32_t value);
uint32_t operand_reg_shift_imm(int rm, int type, uint32_t amount);
uint32_t operand_reg_rrx(int rm);
uint32_t operand_reg_shift_reg(int rm, int type, int rs);
// A plain register operand.
inline uint32_t operand_reg(int rm) { return operand_reg_shift_imm(rm, SHIFT_LSL, 0); }

// Addressing of LDR, LDRB, STR, STRB and PLD: a 12-bit immediate (magnitude
// at most 2047) or a scaled register; a negative rm subtracts register -rm.
uint32_t addr_imm12_pre(int32_t offset, int writeback);
uint32_t addr_imm12_post(int32_t offset);
uint32_t addr_reg_scaled_pre(int rm, int type, uint32_t amount, int writeback);
uint32_t addr_reg_scaled_post(int rm, int type, uint32_t amount);
// Addressing of LDRH, LDRSB, LDRSH and STRH: an 8-bit immediate or a register.
uint32_t addr_imm8_pre(int32_t offset, int writeback);
uint32_t addr_imm8_post(int32_t offset);
uint32_t addr_reg_pre(int rm, int writeback);
uint32_t addr_reg_post(int rm);

// Logs `format` at fatal priority under `tag` ("" for none) and aborts.
[[noreturn]] void raster_fatal(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
