// The encoder against GNU as: the same instruction written as text and
// emitted through the interface must give the same word.
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "arm_tools.h"
#include "emitter_fixture.h"

namespace {

// The emit function gets an assembler that was just reset and has to produce as many words as the
// text has instructions, in the same order.
struct EncodingCase {
  std::string text;  // one or more lines; the words of all lines are compared
  std::function<void(ARMAssembler&)> emit;
};

// The variadic part lets the emitting code contain commas and several statements. The lambda
// captures nothing and names its parameter "a", so the calls in the table read like those in a
// fixture test.
#define CASE(text, ...)                        \
  EncodingCase {                               \
    text, [](ARMAssembler& a) { __VA_ARGS__; } \
  }

const int AL = COND_AL;

// The texts put the condition before the size suffix, as in "streqb", which is the older ARM
// syntax. Branches are written relative to their own place: "bl ." jumps to itself and has offset
// -2 words, since the pc reads 8 bytes ahead. In "#2, 26" the byte 2 rotated right by 26 gives
// 128, the value passed to operand_imm. A negative register number stands for a subtracted offset,
// so -3 matches "-r3".
std::vector<EncodingCase> instruction_cases() {
  return {
    // Data processing: every opcode, every form of operand 2.
    CASE("and r1, r2, r3", a.AND(AL, 0, 1, 2, operand_reg(3))),
        CASE("eoreqs r4, r5, r6, lsl #1",
             a.EOR(COND_EQ, 1, 4, 5, operand_reg_shift_imm(6, SHIFT_LSL, 1))),
        CASE("subne r7, r8, r9, lsr #31",
             a.SUB(COND_NE, 0, 7, 8, operand_reg_shift_imm(9, SHIFT_LSR, 31))),
        CASE("rsbcs r10, r11, r12, asr #16",
             a.RSB(COND_CS, 0, 10, 11, operand_reg_shift_imm(12, SHIFT_ASR, 16))),
        CASE("addcc r0, r1, r2, ror #7",
             a.ADD(COND_CC, 0, 0, 1, operand_reg_shift_imm(2, SHIFT_ROR, 7))),
        CASE("adcmi r0, r1, r2, rrx", a.ADC(COND_MI, 0, 0, 1, operand_reg_rrx(2))),
        CASE("sbcpls r0, r1, r2, lsl r3",
             a.SBC(COND_PL, 1, 0, 1, operand_reg_shift_reg(2, SHIFT_LSL, 3))),
        CASE("rscvs r0, r1, r2, lsr r4",
             a.RSC(COND_VS, 0, 0, 1, operand_reg_shift_reg(2, SHIFT_LSR, 4))),
        CASE("tstvc r1, r2, asr r5", a.TST(COND_VC, 1, operand_reg_shift_reg(2, SHIFT_ASR, 5))),
        CASE("teqhi r1, #0xff", a.TEQ(COND_HI, 1, operand_imm(0xFF))),
        CASE("cmpls r1, #0x10000", a.CMP(COND_LS, 1, operand_imm(0x10000))),
        CASE("cmnge r1, r2, ror r6", a.CMN(COND_GE, 1, operand_reg_shift_reg(2, SHIFT_ROR, 6))),
        CASE("orrlt r1, r2, #0xff000000", a.ORR(COND_LT, 0, 1, 2, operand_imm(0xFF000000))),
        CASE("movgt r1, #0xf000000f", a.MOV(COND_GT, 0, 1, operand_imm(0xF000000F))),
        CASE("bicle r1, r2, #0x3fc", a.BIC(COND_LE, 0, 1, 2, operand_imm(0x3FC))),
        CASE("mvns r1, #0", a.MVN(AL, 1, 1, operand_imm(0))),
        CASE("movs r14, r13", a.MOV(AL, 1, 14, operand_reg(13))),
        // A shift amount of 32 is encoded as 0.
        CASE("mov r0, r1, lsr #32", a.MOV(AL, 0, 0, operand_reg_shift_imm(1, SHIFT_LSR, 32))),
        CASE("mov r0, #127", a.MOV(AL, 0, 0, operand_imm(127))),
        // Values from 128 up are rotated until their lowest set pair of bits
        // lands in bits 0-1 (as would pick the unrotated form).
        CASE("mov r0, #2, 26", a.MOV(AL, 0, 0, operand_imm(128))),
        CASE("mov r0, #0x80000001", a.MOV(AL, 0, 0, operand_imm(0x80000001))),
        CASE("add r0, r0, r0", a.emit_alu(OP_ADD, AL, 0, 0, 0, 0)),

        // Multiplies; rd = rm swaps the multiplicands.
        CASE("mla r1, r2, r3, r4", a.emit_mla(AL, 0, 1, 2, 3, 4)),
        CASE("mlanes r1, r3, r1, r4", a.emit_mla(COND_NE, 1, 1, 1, 3, 4)),
        CASE("mul r2, r3, r2", a.emit_mul(AL, 0, 2, 2, 3)),
        CASE("mulgts r5, r6, r7", a.emit_mul(COND_GT, 1, 5, 6, 7)),
        CASE("umull r1, r2, r3, r4", a.emit_umull(AL, 0, 1, 2, 3, 4)),
        CASE("umlals r1, r2, r3, r4", a.emit_umlal(AL, 1, 1, 2, 3, 4)),
        CASE("smulleq r5, r6, r7, r8", a.emit_smull(COND_EQ, 0, 5, 6, 7, 8)),
        CASE("smlal r9, r10, r11, r12", a.emit_smlal(AL, 0, 9, 10, 11, 12)),

        // Branches to addresses.
        CASE("bne .+16", a.emit_b(COND_NE, a.cursor() + 4)),
        CASE("bl .", a.emit_bl(AL, a.cursor())),
        CASE("mov r0, r0\nmov r0, r0\nbgt .-8", a.MOV(AL, 0, 0, operand_reg(0));
             a.MOV(AL, 0, 0, operand_reg(0)); a.emit_b(COND_GT, a.cursor() - 2)),
        CASE("bx lr", a.emit_bx(AL, LR)), CASE("bxeq r3", a.emit_bx(COND_EQ, 3)),

        // Word and byte transfers.
        CASE("ldr r1, [r2, #-4]!", a.emit_ldr(AL, 1, 2, addr_imm12_pre(-4, 1))),
        CASE("ldr r1, [r2, #2047]", a.emit_ldr(AL, 1, 2, addr_imm12_pre(2047, 0))),
        CASE("ldr r1, [r2]", a.emit_ldr(AL, 1, 2, addr_imm12_pre(0, 0))),
        CASE("ldrne r1, [r2], #-2047", a.emit_ldr(COND_NE, 1, 2, addr_imm12_post(-2047))),
        CASE("ldrb r1, [r2, r3, lsl #2]",
             a.emit_ldrb(AL, 1, 2, addr_reg_scaled_pre(3, SHIFT_LSL, 2, 0))),
        CASE("ldrb r1, [r2, -r3, asr #1]!",
             a.emit_ldrb(AL, 1, 2, addr_reg_scaled_pre(-3, SHIFT_ASR, 1, 1))),
        CASE("str r1, [r2], r3, ror #4",
             a.emit_str(AL, 1, 2, addr_reg_scaled_post(3, SHIFT_ROR, 4))),
        CASE("streqb r1, [r2], -r3, lsr #8",
             a.emit_strb(COND_EQ, 1, 2, addr_reg_scaled_post(-3, SHIFT_LSR, 8))),
        CASE("strb r0, [r13, #12]", a.emit_strb(AL, 0, SP, addr_imm12_pre(12, 0))),

        // Half-word and signed transfers.
        CASE("ldrh r1, [r2, #-255]", a.emit_ldrh(AL, 1, 2, addr_imm8_pre(-255, 0))),
        CASE("ldrsb r1, [r2, #0x34]!", a.emit_ldrsb(AL, 1, 2, addr_imm8_pre(0x34, 1))),
        CASE("ldrsh r1, [r2], #4", a.emit_ldrsh(AL, 1, 2, addr_imm8_post(4))),
        CASE("strh r1, [r2], #-0x34", a.emit_strh(AL, 1, 2, addr_imm8_post(-0x34))),
        CASE("ldrh r1, [r2, r3]", a.emit_ldrh(AL, 1, 2, addr_reg_pre(3, 0))),
        CASE("ldrsh r1, [r2, -r3]!", a.emit_ldrsh(AL, 1, 2, addr_reg_pre(-3, 1))),
        CASE("strneh r1, [r2], r3", a.emit_strh(COND_NE, 1, 2, addr_reg_post(3))),
        CASE("ldrsb r1, [r2], -r3", a.emit_ldrsb(AL, 1, 2, addr_reg_post(-3))),

        // Block transfers in every mode.
        CASE("ldmed r1!, {r0, r2}", a.emit_ldm(AL, MODE_ED, 1, 1, 0x5)),
        CASE("ldmfd sp!, {r4-r11, lr}", a.emit_ldm(AL, MODE_FD, SP, 1, 0x4FF0)),
        CASE("ldmea r1, {r3}", a.emit_ldm(AL, MODE_EA, 1, 0, 0x8)),
        CASE("ldmfa r1!, {r0-r15}", a.emit_ldm(AL, MODE_FA, 1, 1, 0xFFFF)),
        CASE("ldmib r1, {r2, r3}", a.emit_ldm(AL, MODE_IB, 1, 0, 0xC)),
        CASE("ldmneia r1!, {r2}", a.emit_ldm(COND_NE, MODE_IA, 1, 1, 0x4)),
        CASE("ldmdb r1, {r0, r15}", a.emit_ldm(AL, MODE_DB, 1, 0, 0x8001)),
        CASE("ldmda r1!, {r7}", a.emit_ldm(AL, MODE_DA, 1, 1, 0x80)),
        CASE("stmed r1!, {r0, r2}", a.emit_stm(AL, MODE_ED, 1, 1, 0x5)),
        CASE("stmfd sp!, {r4-r11, lr}", a.emit_stm(AL, MODE_FD, SP, 1, 0x4FF0)),
        CASE("stmea r1, {r3}", a.emit_stm(AL, MODE_EA, 1, 0, 0x8)),
        CASE("stmfa r1!, {r0-r14}", a.emit_stm(AL, MODE_FA, 1, 1, 0x7FFF)),
        CASE("stmib r1, {r2, r3}", a.emit_stm(AL, MODE_IB, 1, 0, 0xC)),
        CASE("stmia r1!, {r2}", a.emit_stm(AL, MODE_IA, 1, 1, 0x4)),
        CASE("stmeqdb r1, {r0, r12}", a.emit_stm(COND_EQ, MODE_DB, 1, 0, 0x1001)),
        CASE("stmda r1!, {r7}", a.emit_stm(AL, MODE_DA, 1, 1, 0x80)),

        // The rest of the interface.
        CASE("swp r1, r2, [r3]", a.emit_swp(AL, 3, 1, 2)),
        CASE("swpneb r4, r5, [r6]", a.emit_swpb(COND_NE, 6, 4, 5)),
        CASE("swi 0x123456", a.emit_swi(AL, 0x123456)), CASE("swieq 1", a.emit_swi(COND_EQ, 1)),
        CASE("pld [r1, #-4]", a.emit_pld(1, addr_imm12_pre(-4, 0))),
        CASE("pld [r1, r2, lsl #2]", a.emit_pld(1, addr_reg_scaled_pre(2, SHIFT_LSL, 2, 0))),
        CASE("clzne r1, r2", a.emit_clz(COND_NE, 1, 2)),
        CASE("qadd r1, r2, r3", a.emit_qadd(AL, 1, 2, 3)),
        CASE("qdadd r1, r2, r3", a.emit_qdadd(AL, 1, 2, 3)),
        CASE("qsubeq r1, r2, r3", a.emit_qsub(COND_EQ, 1, 2, 3)),
        CASE("qdsub r1, r2, r3", a.emit_qdsub(AL, 1, 2, 3)),
        CASE("smulbb r1, r2, r3", a.emit_smul_xy(AL, XY_BB, 1, 2, 3)),
        CASE("smultb r1, r2, r3", a.emit_smul_xy(AL, XY_TB, 1, 2, 3)),
        CASE("smulbt r1, r2, r3", a.emit_smul_xy(AL, XY_BT, 1, 2, 3)),
        CASE("smulttne r1, r2, r3", a.emit_smul_xy(COND_NE, XY_TT, 1, 2, 3)),
        CASE("smulwb r1, r2, r3", a.emit_smulw_y(AL, Y_B, 1, 2, 3)),
        CASE("smulwt r1, r2, r3", a.emit_smulw_y(AL, Y_T, 1, 2, 3)),
        CASE("smlabb r1, r2, r3, r4", a.emit_smla_xy(AL, XY_BB, 1, 2, 3, 4)),
        CASE("smlatb r1, r2, r3, r4", a.emit_smla_xy(AL, XY_TB, 1, 2, 3, 4)),
        CASE("smlabt r1, r2, r3, r4", a.emit_smla_xy(AL, XY_BT, 1, 2, 3, 4)),
        CASE("smlatt r1, r2, r3, r4", a.emit_smla_xy(AL, XY_TT, 1, 2, 3, 4)),
        // smlal<x><y> rdlo, rdhi, rm, rs
        CASE("smlalbb r1, r2, r3, r4", a.emit_smlal_xy(AL, XY_BB, 2, 1, 4, 3)),
        CASE("smlaltb r1, r2, r3, r4", a.emit_smlal_xy(AL, XY_TB, 2, 1, 4, 3)),
        CASE("smlalbt r1, r2, r3, r4", a.emit_smlal_xy(AL, XY_BT, 2, 1, 4, 3)),
        CASE("smlaltt r1, r2, r3, r4", a.emit_smlal_xy(AL, XY_TT, 2, 1, 4, 3)),
        CASE("smlawb r1, r2, r3, r4", a.emit_smlaw_y(AL, Y_B, 1, 2, 3, 4)),
        CASE("smlawtgt r1, r2, r3, r4", a.emit_smlaw_y(COND_GT, Y_T, 1, 2, 3, 4)),
  };
}

// All texts are assembled in one run, while each case is emitted alone at the start of the buffer.
// The words can still be equal because branches hold relative offsets, which do not depend on
// where the case stands.
void expect_same_as_gnu(ARMAssembler* a, const std::vector<EncodingCase>& cases) {
  std::vector<std::string> lines;
  std::vector<uint32_t> emitted;
  std::vector<size_t> owner;  // the case of each word
  for (size_t i = 0; i < cases.size(); i++) {
    // The reset also keeps the number of cases from being limited by the size of the code buffer.
    a->reset();
    cases[i].emit(*a);
    ASSERT_FALSE(a->overflowed());
    emitted.insert(emitted.end(), a->base(), a->cursor());
    // A case of three instructions enters its index three times, so a mismatch in any of its words
    // is reported with the right text.
    owner.insert(owner.end(), a->instruction_count(), i);
    lines.push_back(cases[i].text);
  }
  std::string error;
  std::vector<uint32_t> assembled = gnu_assemble(lines, &error);
  // A line that the assembler rejects changes the number of words. Stopping here shows its message
  // and keeps the loop below from reading past the shorter list.
  ASSERT_EQ(assembled.size(), emitted.size()) << error;
  for (size_t i = 0; i < emitted.size(); i++) {
    EXPECT_EQ(emitted[i], assembled[i]) << cases[owner[i]].text << std::hex << ": emitted 0x"
                                        << emitted[i] << ", as 0x" << assembled[i];
  }
}

class EncodingTest : public EmitterTest {};

TEST_F(EncodingTest, EveryOperationMatchesGnuAs) { expect_same_as_gnu(a, instruction_cases()); }

// Two instructions stand for the rest: one data processing form and one half-word transfer, whose
// condition goes into the middle of the name, as in "ldreqh".
TEST_F(EncodingTest, EveryConditionMatchesGnuAs) {
  static const char* const suffixes[15] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                           "hi", "ls", "ge", "lt", "gt", "le", "al"};
  std::vector<EncodingCase> cases;
  // The index is the condition's number, so the order of the suffixes must follow the encoding. 15
  // is left out because it is not a condition.
  for (int cond = 0; cond < 15; cond++) {
    cases.push_back(
        EncodingCase{std::string("add") + suffixes[cond] + " r0, r1, r2",
                     [cond](ARMAssembler& a) { a.ADD(cond, 0, 0, 1, operand_reg(2)); }});
    cases.push_back(
        EncodingCase{std::string("ldr") + suffixes[cond] + "h r3, [r4, #2]",
                     [cond](ARMAssembler& a) { a.emit_ldrh(cond, 3, 4, addr_imm8_pre(2, 0)); }});
  }
  expect_same_as_gnu(a, cases);
}

// The general expression would shift by 32 for a count of 0, which is undefined. The callers pass
// even counts from 0 to 30.
static uint32_t ror(uint32_t v, unsigned n) { return n == 0 ? v : v >> n | v << (32 - n); }

// Every byte at every even rotation is encodable; GNU as picks the same
// rotation (the smallest field that works) except for 128..255 with clear
// low bits, which the rotation rule moves down into bits 0-1.
TEST_F(EncodingTest, RotatedImmediatesMatchGnuAs) {
  std::vector<EncodingCase> cases;
  const uint32_t bytes[] = {0x01, 0x03, 0x0F, 0x3F, 0x41, 0x7F, 0x80, 0x81, 0xA5, 0xC0, 0xFF};
  // Some of these bytes wrap around the end of the word when rotated: 0x81 rotated right by 2 is
  // 0x40000020, with one bit at each side. That is the case a simple search for a run of bits
  // would miss.
  for (uint32_t b : bytes) {
    for (unsigned rot = 0; rot < 16; rot++) {
      uint32_t value = ror(b, 2 * rot);
      uint32_t field = 0, imm8 = 0;
      // The results start at 0 and are checked in this order because a refused value would make
      // the comparison below meaningless.
      ASSERT_EQ(encode_rotated_imm(value, &field, &imm8), 0) << std::hex << value;
      ASSERT_TRUE(is_encodable_imm(value));
      // Rotating the byte back must give the value, whichever of several possible rotations was
      // picked. This holds the encoder to the right value before GNU as is asked about the word.
      ASSERT_EQ(ror(imm8, 2 * field), value);
      char text[48];
      // For these values the text spells out byte and rotation, since GNU as would keep the plain
      // byte. The value 0xC0, for example, is written as "#3, 26", because 3 rotated right by 26
      // is 192.
      if (value >= 128 && value < 256 && (value & 3) == 0) {
        snprintf(text, sizeof(text), "mov r0, #%u, %u", imm8, 2 * field);
      } else {
        snprintf(text, sizeof(text), "mov r0, #0x%x", value);
      }
      // The value is captured by copy, as the function runs after the loop has ended.
      cases.push_back(
          EncodingCase{text, [value](ARMAssembler& a) { a.MOV(AL, 0, 0, operand_imm(value)); }});
    }
  }
  expect_same_as_gnu(a, cases);
}

TEST(OperandEncoders, ExamplesAndRefusals) {
  // 0xFF needs no rotation, so just the immediate bit and the byte are set.
  EXPECT_EQ(operand_imm(0xFF), 0x020000FFu);
  // The rotation field counts in steps of two: field 8 turns the byte 1 right by 16, which gives
  // 0x10000.
  EXPECT_EQ(operand_imm(0x10000), 0x02000801u);
  // Bits 24 and 21 ask for pre-indexing with write-back. The offset is stored as the magnitude 4,
  // and bit 23 stays clear because it is subtracted.
  EXPECT_EQ(addr_imm12_pre(-4, 1), 0x01200004u);
  // The offset 0x34 is split into 3 in bits 8-11 and 4 in bits 0-3. Bit 23 means add, bit 22 marks
  // the immediate form, and bit 24 is clear for post-indexing.
  EXPECT_EQ(addr_imm8_post(0x34), 0x00C00304u);
  // The value 0x101 spans nine bits. 0x1FE spans just eight, but they start at bit 1, and a
  // rotation by an odd amount does not exist.
  for (uint32_t value : {0x101u, 0x1FEu, 0xFFFFFFFFu, 0x12345678u, 0x00FF00FFu}) {
    // Both stay unset, as a refusal is judged by the return value alone.
    uint32_t field, imm8;
    EXPECT_EQ(encode_rotated_imm(value, &field, &imm8), -22) << std::hex << value;
    EXPECT_FALSE(is_encodable_imm(value));
  }
}

using OperandEncodersDeathTest = EmitterTest;

// Each statement runs in a child process, so the abort leaves the fixture of this process
// untouched. The ending DeathTest in the suite's name makes gtest run these tests before the
// others.
TEST_F(OperandEncodersDeathTest, OutOfRangeOperandsAreFatal) {
  EXPECT_DEATH(operand_imm(0x101), "immediate 00000101 cannot be encoded");
  // The 12-bit form stops at 2047, not 4095.
  EXPECT_DEATH(addr_imm12_pre(2048, 0),
               "LDR\\(B\\)/STR\\(B\\)/PLD immediate too big \\(00000800\\)");
  // The message shows the magnitude of a negative offset: -4095 appears as 00000fff, and -300
  // further down as 0000012c.
  EXPECT_DEATH(addr_imm12_post(-4095),
               "LDR\\(B\\)/STR\\(B\\)/PLD immediate too big \\(00000fff\\)");
  EXPECT_DEATH(addr_imm8_pre(256, 0), "LDRH/LDRSB/LDRSH/STRH immediate too big \\(00000100\\)");
  EXPECT_DEATH(addr_imm8_post(-300), "LDRH/LDRSB/LDRSH/STRH immediate too big \\(0000012c\\)");
  // Post-indexing clears P and the next line sets W, so each of the two conditions in the message
  // is broken once.
  EXPECT_DEATH(a->emit_pld(1, addr_imm12_post(4)), "ARMAssembler: PLD only P=1, W=0");
  EXPECT_DEATH(a->emit_pld(1, addr_imm12_pre(4, 1)), "PLD only P=1, W=0");
  // Emitting a branch to an unknown label is allowed, as the label may still be defined later. The
  // error comes when finish looks for its address.
  EXPECT_DEATH(
      {
        a->emit_b_label(COND_AL, "nowhere");
        a->finish("broken");
      },
      "F/ARMAssembler: error resolving branch targets, target_pc is null");
}

// ---- the assembler ----------------------------------------------------------------

using AssemblerTest = EmitterTest;

// The sequence holds a forward branch, a backward call and a backward branch, so labels are
// resolved in both directions. GNU as gets the same code with numeric local labels.
TEST_F(AssemblerTest, BranchesToLabelsArePatchedByFinish) {
  a->emit_prologue();
  a->define_label("top");
  a->emit_b_label(COND_EQ, "later");
  // The cursor points behind the last word written, so index -1 is the branch just emitted.
  EXPECT_EQ(a->cursor()[-1], 0x0A000000u) << "a forward branch has offset 0 until finish";
  a->ADD(AL, 0, 0, 0, operand_imm(1));
  a->emit_bl_label(COND_NE, "top");
  a->define_label("later");
  a->emit_b_label(AL, "top");
  // The mask 0x30 names r4 and r5. The first word must therefore save those two and lr, as the
  // expected text says.
  a->emit_epilogue(0x30);
  // The words before "later" are the prologue, beq, add and blne, so the label stands at word 4.
  EXPECT_EQ(a->label_address("later"), a->base() + 4);
  EXPECT_EQ(a->label_address("missing"), nullptr);
  ASSERT_EQ(a->finish("branches"), 0);
  std::string error;
  std::vector<uint32_t> expected =
      gnu_assemble({"stmfd sp!, {r4, r5, lr}", "1: beq 2f", "add r0, r0, #1", "blne 1b", "2: b 1b",
                    "ldmfd sp!, {r4, r5, lr}", "bx lr"},
                   &error);
  EXPECT_EQ(words(), expected) << error;
  EXPECT_EQ(program->code_size, 7 * 4) << "finish trims the program to its code";
}

TEST_F(AssemblerTest, PrologueSavesExactlyTheTouchedRegisters) {
  struct Row {
    // Bit n stands for register n, so 0x0010 means that r4 was used.
    uint32_t touched;
    std::vector<uint32_t> words;
  };
  const Row rows[] = {
      // Nothing callee-saved and not lr: MOV r0, r0 ... BX lr only.
      {0x000F, {0xE1A00000, 0xE12FFF1E}},
      {0x1000, {0xE1A00000, 0xE12FFF1E}},
      {0x0010, {0xE92D4010, 0xE8BD4010, 0xE12FFF1E}},
      {0x4000, {0xE92D4000, 0xE8BD4000, 0xE12FFF1E}},
      {0xFFFF, {0xE92D4FF0, 0xE8BD4FF0, 0xE12FFF1E}},
  };
  for (const Row& row : rows) {
    a->reset();
    a->emit_prologue();
    // When the prologue is emitted the registers in use are not known yet, so it first saves the
    // full set. The epilogue then rewrites this word for the mask it is given.
    EXPECT_EQ(a->base()[0], 0xE92D4FF0u);
    a->emit_epilogue(row.touched);
    EXPECT_EQ(words(), row.words) << std::hex << row.touched;
  }
}

TEST_F(AssemblerTest, StopsAtTheEndOfTheBuffer) {
  // The buffer holds 2048 bytes, which is 512 instructions, so one place is left after the loop.
  for (int i = 0; i < 511; i++) a->MOV(AL, 0, 0, operand_reg(0));
  EXPECT_FALSE(a->overflowed());
  a->emit_b_label(AL, "end");
  EXPECT_FALSE(a->overflowed()) << "the 512th instruction still fits";
  // Both kinds of instruction, with and without a label, are tried on the full buffer. The count
  // below must stay at 512. The label "end" is never defined, so finish must not be called here.
  a->emit_b_label(AL, "end");
  a->emit_bx(AL, LR);
  EXPECT_TRUE(a->overflowed());
  EXPECT_EQ(a->instruction_count(), 512);
  // Nothing was written past the 2048 bytes (the page behind them is ours).
  EXPECT_EQ(program->code[512], 0u);
  EXPECT_EQ(program->code[513], 0u);
  // A reset clears the overflow state as well as the position, so the same assembler can be used
  // again.
  a->reset();
  EXPECT_FALSE(a->overflowed());
}

TEST_F(AssemblerTest, ListingShowsLabelsCommentsAndWords) {
  a->emit_prologue();
  a->add_comment("compute ct (# of pixels to process)");
  a->MOV(AL, 0, 0, operand_imm(0xFF00));
  a->define_label("fragment_loop");
  a->emit_b_label(COND_PL, "fragment_loop");
  a->emit_epilogue(0);
  testing::internal::CaptureStdout();
  a->print_listing("demo");
  std::string out = testing::internal::GetCapturedStdout();
  // The listing prints addresses with eight hex digits, so the pointer is cut to 32 bits in the
  // same way.
  uint32_t base = uint32_t(reinterpret_cast<uintptr_t>(a->base()));
  char expected[512];
  // The branch stands at base + 8 and its label is its own address, yet the listing shows base +
  // 16. The program is printed before finish, so the offset is still 0, which means the pc value 8
  // bytes ahead. The epilogue got an empty mask, so the first word is a mov and no ldmfd is
  // listed.
  snprintf(expected, sizeof(expected),
           "demo:\n"
           "%08x:    e1a00000    mov\tr0, r0\n"
           "; compute ct (# of pixels to process)\n"
           "%08x:    e3a00cff    mov\tr0, #0x0000ff00\n"
           "fragment_loop:\n"
           "%08x:    5a000000    bpl\t0x%08x\n"
           "%08x:    e12fff1e    bx\tr14\n",
           base, base + 4, base + 8, base + 16, base + 12);
  EXPECT_EQ(out, expected);
}

TEST_F(AssemblerTest, FinishLogsTheProgramAndListsItWhenAsked) {
  a->emit_prologue();
  a->emit_epilogue(0);
  testing::internal::CaptureStdout();
  a->finish("quiet");
  // Without the property nothing may reach standard output; the summary goes to the log alone.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<std::string> log = fake_log_lines();
  ASSERT_EQ(log.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. Addresses and times change from run to
  // run, so just the fixed parts of the line are checked.
  EXPECT_EQ(log[0].rfind("I/ARMAssembler: generated quiet (2 ins) at [", 0), 0u) << log[0];
  EXPECT_NE(log[0].find(" ns"), std::string::npos);

  // The property is set between the two calls, so finish has to read it each time and may not keep
  // an earlier answer.
  fake_set_property("debug.rf.disasm", "1");
  testing::internal::CaptureStdout();
  a->finish("loud");
  std::string out = testing::internal::GetCapturedStdout();
  // On standard output the summary comes first and without the log's tag. The listing follows
  // under the name given to finish.
  EXPECT_EQ(out.rfind("generated loud (2 ins) at [", 0), 0u) << out;
  EXPECT_NE(out.find("\nloud:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    e12fff1e    bx\tr14\n"), std::string::npos) << out;
}

}  // namespace
