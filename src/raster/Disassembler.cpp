// The ARM disassembler: the first opcode-table row whose mask and value match
// a word decides its mnemonic and the letter codes that print its operands.
#include "raster/Disassembler.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Searched first to last: the multiply rows come before the data-processing
// rows that would also match, and the unconditional "blx" before "b".
// smlal<x><y> lists RdLo before RdHi, as the architecture writes it, and
// pld has the word-transfer addressing (a 12-bit offset or a register).
const OpcodeRow opcode_table[] = {
    {0x0FFFFFFF, 0x0FF00000, "imb", "c"},
    {0x0FFFFFFF, 0x0FF00001, "imbrange", "c"},
    {0x0F000000, 0x0F000000, "swi", "c"},
    {0xFE000000, 0xFA000000, "blx", "t"},
    {0x0F000000, 0x0A000000, "b", "b"},
    {0x0F000000, 0x0B000000, "bl", "b"},
    {0x0FE000F0, 0x00000090, "mul", "Snms"},
    {0x0FE000F0, 0x00200090, "mla", "Snmsd"},
    {0x0FE000F0, 0x00800090, "umull", "Sdnms"},
    {0x0FE000F0, 0x00C00090, "smull", "Sdnms"},
    {0x0FE000F0, 0x00A00090, "umlal", "Sdnms"},
    {0x0FE000F0, 0x00E00090, "smlal", "Sdnms"},
    // pld is a word-transfer form with the never condition: it comes before
    // them, with a mask that leaves the coprocessor loads alone.
    {0xFD70F000, 0xF550F000, "pld", "a"},
    {0x0D700000, 0x04200000, "strt", "daW"},
    {0x0D700000, 0x04300000, "ldrt", "daW"},
    {0x0D700000, 0x04600000, "strbt", "daW"},
    {0x0D700000, 0x04700000, "ldrbt", "daW"},
    {0x0C500000, 0x04000000, "str", "daW"},
    {0x0C500000, 0x04100000, "ldr", "daW"},
    {0x0C500000, 0x04400000, "strb", "daW"},
    {0x0C500000, 0x04500000, "ldrb", "daW"},
    {0x0E1F0000, 0x080D0000, "stm", "YnWl"},
    {0x0E1F0000, 0x081D0000, "ldm", "YnWl"},
    {0x0E100000, 0x08000000, "stm", "XnWl"},
    {0x0E100000, 0x08100000, "ldm", "XnWl"},
    // The swaps come before the byte rows below, which would take them.
    {0x0FF00FF0, 0x01000090, "swp", "dmo"},
    {0x0FF00FF0, 0x01400090, "swpb", "dmo"},
    {0x0E1000F0, 0x00100090, "ldrb", "deW"},
    {0x0E1000F0, 0x00000090, "strb", "deW"},
    {0x0E1000F0, 0x001000D0, "ldrsb", "deW"},
    {0x0E1000F0, 0x001000B0, "ldrh", "deW"},
    {0x0E1000F0, 0x000000B0, "strh", "deW"},
    {0x0E1000F0, 0x001000F0, "ldrsh", "deW"},
    {0x0F200090, 0x00200090, "und", "x"},
    {0x0E1000D0, 0x000000D0, "und", "x"},
    {0x0FBF0FFF, 0x010F0000, "mrs", "dp"},
    {0x0FB0FFF0, 0x0120F000, "msr", "pFm"},
    {0x0FB0F000, 0x0320F000, "msr", "pF2"},
    {0x0FFFFFF0, 0x012FFF10, "bx", "m"},
    {0x0FFF0FF0, 0x016F0F10, "clz", "dm"},
    {0x0FFFFFF0, 0x012FFF30, "blx", "m"},
    {0xFFF000F0, 0xE1200070, "bkpt", "k"},
    {0x0DE00000, 0x00000000, "and", "Sdn2"},
    {0x0DE00000, 0x00200000, "eor", "Sdn2"},
    {0x0DE00000, 0x00400000, "sub", "Sdn2"},
    {0x0DE00000, 0x00600000, "rsb", "Sdn2"},
    {0x0DE00000, 0x00800000, "add", "Sdn2"},
    {0x0DE00000, 0x00A00000, "adc", "Sdn2"},
    {0x0DE00000, 0x00C00000, "sbc", "Sdn2"},
    {0x0DE00000, 0x00E00000, "rsc", "Sdn2"},
    {0x0DF00000, 0x01100000, "tst", "Dn2"},
    {0x0DF00000, 0x01300000, "teq", "Dn2"},
    {0x0DF00000, 0x01500000, "cmp", "Dn2"},
    {0x0DF00000, 0x01700000, "cmn", "Dn2"},
    {0x0DE00000, 0x01800000, "orr", "Sdn2"},
    {0x0DE00000, 0x01A00000, "mov", "Sd2"},
    {0x0DE00000, 0x01C00000, "bic", "Sdn2"},
    {0x0DE00000, 0x01E00000, "mvn", "Sd2"},
    {0x0FF08F10, 0x0E000100, "adf", "PRfgh"},
    {0x0FF08F10, 0x0E100100, "muf", "PRfgh"},
    {0x0FF08F10, 0x0E200100, "suf", "PRfgh"},
    {0x0FF08F10, 0x0E300100, "rsf", "PRfgh"},
    {0x0FF08F10, 0x0E400100, "dvf", "PRfgh"},
    {0x0FF08F10, 0x0E500100, "rdf", "PRfgh"},
    {0x0FF08F10, 0x0E600100, "pow", "PRfgh"},
    {0x0FF08F10, 0x0E700100, "rpw", "PRfgh"},
    {0x0FF08F10, 0x0E800100, "rmf", "PRfgh"},
    {0x0FF08F10, 0x0E900100, "fml", "PRfgh"},
    {0x0FF08F10, 0x0EA00100, "fdv", "PRfgh"},
    {0x0FF08F10, 0x0EB00100, "frd", "PRfgh"},
    {0x0FF08F10, 0x0EC00100, "pol", "PRfgh"},
    {0x0F008F10, 0x0E000100, "fpbop", "PRfgh"},
    {0x0FF08F10, 0x0E008100, "mvf", "PRfh"},
    {0x0FF08F10, 0x0E108100, "mnf", "PRfh"},
    {0x0FF08F10, 0x0E208100, "abs", "PRfh"},
    {0x0FF08F10, 0x0E308100, "rnd", "PRfh"},
    {0x0FF08F10, 0x0E408100, "sqt", "PRfh"},
    {0x0FF08F10, 0x0E508100, "log", "PRfh"},
    {0x0FF08F10, 0x0E608100, "lgn", "PRfh"},
    {0x0FF08F10, 0x0E708100, "exp", "PRfh"},
    {0x0FF08F10, 0x0E808100, "sin", "PRfh"},
    {0x0FF08F10, 0x0E908100, "cos", "PRfh"},
    {0x0FF08F10, 0x0EA08100, "tan", "PRfh"},
    {0x0FF08F10, 0x0EB08100, "asn", "PRfh"},
    {0x0FF08F10, 0x0EC08100, "acs", "PRfh"},
    {0x0FF08F10, 0x0ED08100, "atn", "PRfh"},
    {0x0F008F10, 0x0E008100, "fpuop", "PRfh"},
    {0x0E100F00, 0x0C000100, "stf", "QLv"},
    {0x0E100F00, 0x0C100100, "ldf", "QLv"},
    {0x0FF00F10, 0x0E000110, "flt", "PRgd"},
    {0x0FF00F10, 0x0E100110, "fix", "PRdh"},
    {0x0FF00F10, 0x0E200110, "wfs", "d"},
    {0x0FF00F10, 0x0E300110, "rfs", "d"},
    {0x0FF00F10, 0x0E400110, "wfc", "d"},
    {0x0FF00F10, 0x0E500110, "rfc", "d"},
    {0x0FF0FF10, 0x0E90F110, "cmf", "PRgh"},
    {0x0FF0FF10, 0x0EB0F110, "cnf", "PRgh"},
    {0x0FF0FF10, 0x0ED0F110, "cmfe", "PRgh"},
    {0x0FF0FF10, 0x0EF0F110, "cnfe", "PRgh"},
    {0xFF100010, 0xFE000010, "mcr2", "#z"},
    {0x0F100010, 0x0E000010, "mcr", "#z"},
    {0xFF100010, 0xFE100010, "mrc2", "#z"},
    {0x0F100010, 0x0E100010, "mrc", "#z"},
    {0xFF000010, 0xFE000000, "cdp2", "#y"},
    {0x0F000010, 0x0E000000, "cdp", "#y"},
    {0xFE100090, 0xFC100000, "ldc2", "L#v"},
    {0x0E100090, 0x0C100000, "ldc", "L#v"},
    {0xFE100090, 0xFC000000, "stc2", "L#v"},
    {0x0E100090, 0x0C000000, "stc", "L#v"},
    {0x0FF00FF0, 0x01000050, "qadd", "dmn"},
    {0x0FF00FF0, 0x01400050, "qdadd", "dmn"},
    {0x0FF00FF0, 0x01600050, "qdsub", "dmn"},
    {0x0FF00FF0, 0x01200050, "qsub", "dmn"},
    {0x0FF000F0, 0x01000080, "smlabb", "nmsd"},
    {0x0FF000F0, 0x010000A0, "smlatb", "nmsd"},
    {0x0FF000F0, 0x010000C0, "smlabt", "nmsd"},
    {0x0FF000F0, 0x010000E0, "smlatt", "nmsd"},
    {0x0FF000F0, 0x01400080, "smlalbb", "dnms"},
    {0x0FF000F0, 0x014000A0, "smlaltb", "dnms"},
    {0x0FF000F0, 0x014000C0, "smlalbt", "dnms"},
    {0x0FF000F0, 0x014000E0, "smlaltt", "dnms"},
    {0x0FF000F0, 0x01200080, "smlawb", "nmsd"},
    {0x0FF0F0F0, 0x012000A0, "smulwb", "nms"},
    {0x0FF000F0, 0x012000C0, "smlawt", "nmsd"},
    {0x0FF0F0F0, 0x012000E0, "smulwt", "nms"},
    {0x0FF0F0F0, 0x01600080, "smulbb", "nms"},
    {0x0FF0F0F0, 0x016000A0, "smultb", "nms"},
    {0x0FF0F0F0, 0x016000C0, "smulbt", "nms"},
    {0x0FF0F0F0, 0x016000E0, "smultt", "nms"},
};
// Derived from the array, so a new row needs no other change than the right place in the search
// order.
const int opcode_table_rows = int(sizeof(opcode_table) / sizeof(opcode_table[0]));

// Indexed by the top four bits of a word. Entry 14, "always", is empty because the assembler
// syntax leaves that condition out.
static const char* const CONDITIONS[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                           "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};
static const char* const SHIFTS[4] = {"lsl", "lsr", "asr", "ror"};
// By (P, U) = 00, 01, 10, 11.
static const char* const BLOCK_MODES[4] = {"da", "ia", "db", "ib"};
// The stack names for the same (P, U) index. They differ between store and load because a push and
// its matching pop step in opposite directions: "fd" is decrement-before (index 2) for a store but
// increment-after (index 1) for a load.
static const char* const STACK_MODES_STORE[4] = {"ed", "ea", "fd", "fa"};
static const char* const STACK_MODES_LOAD[4] = {"fa", "fd", "ea", "ed"};
static const char* const FP_CONSTANTS[8] = {"0.0", "1.0", "2.0", "3.0",
                                            "4.0", "5.0", "0.5", "10.0"};
// Picked by bit 7 of the word.
static const char* const FP_PRECISION[2] = {"s", "d"};
// Picked by bits 5 and 6; the first entry, rounding to nearest, has no suffix.
static const char* const FP_ROUNDING[4] = {"", "p", "m", "z"};

// Returns the index of the first matching row, or -1. Several rows can match one word, so a narrow
// pattern has to stand before a wider one that includes it, or it is never reached.
int opcode_row_for(uint32_t word) {
  for (int i = 0; i < opcode_table_rows; i++) {
    if ((word & opcode_table[i].mask) == opcode_table[i].value) return i;
  }
  return -1;
}

// Extracts `count` bits starting at bit `low`, moved down to bit 0. `count` must stay below 32, as
// a shift by the full width is undefined.
static uint32_t bits(uint32_t w, int low, int count) { return (w >> low) & ((1u << count) - 1); }

static void print_shifted_register(const DisassemblerCallbacks* cb, uint32_t w) {
  cb->print(cb->cookie, "r%d", int(bits(w, 0, 4)));
  // Bits 4 to 11 hold the whole shift description. All zero means a left shift by 0, printed as
  // the bare register.
  uint32_t shift = bits(w, 4, 8);
  if (shift == 0) return;
  // The value 6 is a rotate right (type 3 in bits 5 and 6) with an amount of 0, which the
  // architecture defines as rotate by one through carry.
  if (shift == 6) {
    cb->print(cb->cookie, ", rrx");
  } else if (w & 0x10) {
    // Bit 4 set takes the shift amount from the register in bits 8 to 11; otherwise it is the
    // five-bit number in bits 7 to 11. Low bits 0x102 therefore print as "r2, lsl #2".
    cb->print(cb->cookie, ", %s r%d", SHIFTS[bits(w, 5, 2)], int(bits(w, 8, 4)));
  } else {
    cb->print(cb->cookie, ", %s #%d", SHIFTS[bits(w, 5, 2)], int(bits(w, 7, 5)));
  }
}

// 'a': word and byte transfers.
static void print_word_address(const DisassemblerCallbacks* cb, uint32_t w, uint32_t address) {
  // Here a set bit 25 selects a register offset, the opposite of its meaning in the
  // data-processing operand handled by '2'.
  bool pre = w & (1u << 24), up = w & (1u << 23), reg = w & (1u << 25);
  uint32_t rn = bits(w, 16, 4), imm = bits(w, 0, 12);
  if (rn == 15 && pre && !reg) {
    // A load relative to the program counter is shown as the address it reaches. The counter reads
    // as the instruction's address plus 8, so offset 0x10 at 0x1000 gives 0x1018. The subtraction
    // for a downward offset relies on unsigned wraparound.
    cb->print_address(address + 8 + (up ? imm : 0u - imm), cb->cookie);
    return;
  }
  cb->print(cb->cookie, "[r%d", int(rn));
  // A zero immediate offset is dropped in the pre-indexed form, giving "[r1]". The post-indexed
  // form keeps it, as in "[r1], #0x000", because the bracket is closed inside this block.
  if (reg || imm != 0 || !pre) {
    cb->print(cb->cookie, "%s, %s", pre ? "" : "]", up ? "" : "-");
    if (reg) {
      print_shifted_register(cb, w);
    } else {
      cb->print(cb->cookie, "#0x%03x", imm);
    }
  }
  if (pre) cb->print(cb->cookie, "]");
}

// 'e': half-word and signed-byte transfers.
static void print_half_address(const DisassemblerCallbacks* cb, uint32_t w, uint32_t address) {
  // Bit 22 set selects the immediate form here, and the eight-bit offset is split around the
  // opcode bits: a high nibble of 1 and a low nibble of 4 make 0x14.
  bool pre = w & (1u << 24), up = w & (1u << 23), imm_form = w & (1u << 22);
  uint32_t rn = bits(w, 16, 4), imm = bits(w, 8, 4) << 4 | bits(w, 0, 4);
  // As for word transfers, a fixed offset from the program counter is resolved to an address; a
  // register offset cannot be, since its value is unknown here.
  if (rn == 15 && imm_form && pre) {
    cb->print_address(address + 8 + (up ? imm : 0u - imm), cb->cookie);
    return;
  }
  cb->print(cb->cookie, "[r%d", int(rn));
  if (!imm_form || imm != 0 || !pre) {
    cb->print(cb->cookie, "%s, %s", pre ? "" : "]", up ? "" : "-");
    if (imm_form) {
      cb->print(cb->cookie, "#0x%02x", imm);
    } else {
      cb->print(cb->cookie, "r%d", int(bits(w, 0, 4)));
    }
  }
  if (pre) cb->print(cb->cookie, "]");
}

// 'v': coprocessor transfers.
static void print_coprocessor_address(const DisassemblerCallbacks* cb, uint32_t w) {
  bool pre = w & (1u << 24), up = w & (1u << 23);
  // Coprocessor 1 is the floating-point unit, whose eight registers need three bits and an "f";
  // others use four bits and a "c".
  if (bits(w, 8, 4) == 1) {
    cb->print(cb->cookie, "f%d, ", int(bits(w, 12, 3)));
  } else {
    cb->print(cb->cookie, "c%d, ", int(bits(w, 12, 4)));
  }
  cb->print(cb->cookie, "[r%d", int(bits(w, 16, 4)));
  // The offset field counts words, so a field of 3 prints as 0x00c. It is printed even when zero.
  cb->print(cb->cookie, "%s, %s#0x%03x", pre ? "" : "]", up ? "" : "-", bits(w, 0, 8) * 4);
  if (pre) cb->print(cb->cookie, "]");
  // The rows using 'v' have no 'W' letter, so the writeback mark is printed here.
  if (w & (1u << 21)) cb->print(cb->cookie, "!");
}

// 'l': register lists as runs.
static void print_register_list(const DisassemblerCallbacks* cb, uint32_t w) {
  cb->print(cb->cookie, "{");
  bool first = true;
  // Finds each run of set bits and continues after its end, so a list of 0x400F prints as "{r0-r3,
  // r14}". A run of two is also written as a range, and an empty list gives "{}".
  for (int r = 0; r < 16;) {
    if (!(w & (1u << r))) {
      r++;
      continue;
    }
    int last = r;
    while (last + 1 < 16 && (w & (1u << (last + 1)))) last++;
    cb->print(cb->cookie, "%s", first ? "" : ", ");
    if (last == r) {
      cb->print(cb->cookie, "r%d", r);
    } else {
      cb->print(cb->cookie, "r%d-r%d", r, last);
    }
    first = false;
    r = last + 1;
  }
  cb->print(cb->cookie, "}");
  // Bit 22 of a block transfer selects the user-mode registers or, in a load that includes r15,
  // the return from an exception.
  if (w & (1u << 22)) cb->print(cb->cookie, "^");
}

static uint32_t branch_target(uint32_t w, uint32_t address) {
  // Shifting up and back down sign-extends the 24-bit field. For 0xEAFFFFFE the offset is -2
  // words, so the target is address + 8 - 8, a branch to itself.
  int32_t offset = int32_t(w << 8) >> 8;
  return address + 8 + uint32_t(offset) * 4;
}

// Prints the operand, or the mnemonic suffix, that one letter of a row stands for. It adds no
// separator of its own around it; disassemble_instruction places those by looking at the next
// letter.
static void print_letter(const DisassemblerCallbacks* cb, char letter, uint32_t w,
                         uint32_t address) {
  void* c = cb->cookie;
  switch (letter) {
    case 'S':
      if (w & (1u << 20)) cb->print(c, "s");
      break;
    case 'W':
      if (w & (1u << 21)) cb->print(c, "!");
      break;
    case 'B':
      if (w & (1u << 22)) cb->print(c, "b");
      break;
    case 'L':
      if (w & (1u << 22)) cb->print(c, "l");
      break;
    case 'D':
      // A compare has no destination, so that field set to 15 marks the old form that writes the
      // status flags directly, such as "teqp".
      if (bits(w, 12, 4) == 15) cb->print(c, "p");
      break;
    case 'F':
      // Names the status register fields to be written, from bits 16 to 19: with bits 16 and 19
      // set the suffix is "_cf".
      cb->print(c, "_");
      if (w & (1u << 16)) cb->print(c, "c");
      if (w & (1u << 17)) cb->print(c, "x");
      if (w & (1u << 18)) cb->print(c, "s");
      if (w & (1u << 19)) cb->print(c, "f");
      break;
    case 'P': cb->print(c, "%s", FP_PRECISION[bits(w, 7, 1)]); break;
    case 'R': cb->print(c, "%s", FP_ROUNDING[bits(w, 5, 2)]); break;
    case 'X': cb->print(c, "%s", BLOCK_MODES[bits(w, 23, 2)]); break;
    case 'Y':
      cb->print(c, "%s", (w & (1u << 20) ? STACK_MODES_LOAD : STACK_MODES_STORE)[bits(w, 23, 2)]);
      break;
    case 'Q': break;
    // The register letters name bit positions, not roles. In the multiplies the destination sits
    // in bits 16 to 19, so the row "Snmsd" for mla prints destination, two factors and the addend
    // in that order.
    case 'd': cb->print(c, "r%d", int(bits(w, 12, 4))); break;
    case 'n': cb->print(c, "r%d", int(bits(w, 16, 4))); break;
    case 'm': cb->print(c, "r%d", int(bits(w, 0, 4))); break;
    case 's': cb->print(c, "r%d", int(bits(w, 8, 4))); break;
    case 'o': cb->print(c, "[r%d]", int(bits(w, 16, 4))); break;
    case '2':
      if (w & (1u << 25)) {
        // An immediate is eight bits rotated right by twice the four-bit field: 0xFF with field 4
        // rotates by 8 and prints as 0xff000000. Rotation 0 is handled apart, because a shift by
        // 32 is undefined.
        uint32_t imm = bits(w, 0, 8), rot = bits(w, 8, 4) * 2;
        cb->print(c, "#0x%08x", rot ? (imm >> rot | imm << (32 - rot)) : imm);
      } else {
        print_shifted_register(cb, w);
      }
      break;
    case 'a': print_word_address(cb, w, address); break;
    case 'e': print_half_address(cb, w, address); break;
    case 'v': print_coprocessor_address(cb, w); break;
    case 'l': print_register_list(cb, w); break;
    case 'b': cb->print_address(branch_target(w, address), c); break;
    // This form switches to Thumb code, whose instructions are two bytes long; bit 24 supplies the
    // half-word step that the word offset cannot express.
    case 't': cb->print_address(branch_target(w, address) + (w & (1u << 24) ? 2 : 0), c); break;
    case 'c': cb->print(c, "0x%08x", bits(w, 0, 24)); break;
    case 'x': cb->print(c, "0x%08x", w); break;
    // The 16-bit number is split around bits 4 to 7: 0xE1212374 has 0x123 above and 4 below,
    // giving 0x1234.
    case 'k': cb->print(c, "0x%04x", bits(w, 0, 4) | bits(w, 8, 12) << 4); break;
    case 'p': cb->print(c, "%s", w & (1u << 22) ? "spsr" : "cpsr"); break;
    case '#': cb->print(c, "p%d", int(bits(w, 8, 4))); break;
    case 'f': cb->print(c, "f%d", int(bits(w, 12, 3))); break;
    case 'g': cb->print(c, "f%d", int(bits(w, 16, 3))); break;
    case 'h':
      // Bit 3 turns the register number into an index of the constant table, so a low nibble of 14
      // prints "#0.5".
      if (w & 8) {
        cb->print(c, "#%s", FP_CONSTANTS[bits(w, 0, 3)]);
      } else {
        cb->print(c, "f%d", int(bits(w, 0, 3)));
      }
      break;
    case 'y':
      // The operation number has four bits here but three in 'z', where bit 20 gives the direction
      // of the transfer.
      cb->print(c, "%d, ", int(bits(w, 20, 4)));
      cb->print(c, "c%d, c%d, c%d", int(bits(w, 12, 4)), int(bits(w, 16, 4)), int(bits(w, 0, 4)));
      cb->print(c, ", %d", int(bits(w, 5, 3)));
      break;
    case 'z':
      cb->print(c, "%d, ", int(bits(w, 21, 3)));
      cb->print(c, "r%d, c%d, c%d, %d", int(bits(w, 12, 4)), int(bits(w, 16, 4)),
                int(bits(w, 0, 4)), int(bits(w, 5, 3)));
      break;
    // A letter without a case shows up in the output, so a mistake in a new row is visible in the
    // listing.
    default: cb->print(c, "[%c - unknown]", letter); break;
  }
}

// Prints one line through the callbacks and returns the address of the next word, so a caller can
// loop over a range. An undecodable word also advances by 4 and is printed with its raw value.
uint32_t disassemble_instruction(const DisassemblerCallbacks* cb, uint32_t address) {
  uint32_t w = cb->read_word(address, cb->cookie);
  int index = opcode_row_for(w);
  if (index < 0) {
    cb->print(cb->cookie, "und%s\t%08x\n", CONDITIONS[w >> 28], w);
    return address + 4;
  }
  const OpcodeRow& row = opcode_table[index];
  // Rows whose mask covers the condition field take no condition suffix.
  if (row.mask < 0xF0000000) {
    cb->print(cb->cookie, "%s%s", row.mnemonic, CONDITIONS[w >> 28]);
  } else {
    cb->print(cb->cookie, "%s", row.mnemonic);
  }
  // Upper-case letters stick to the mnemonic; the first operand follows a
  // tab, the others a comma.
  const char* f = row.operands;
  bool separated = false;
  // Digits and '#' do not count as upper case, so they are operands like the lower-case letters.
  // This tab serves rows that start with an operand; the loop places it for the others.
  if (*f && !isupper(static_cast<unsigned char>(*f))) {
    cb->print(cb->cookie, "\t");
    separated = true;
  }
  for (; *f; f++) {
    print_letter(cb, *f, w, address);
    char next = f[1];
    // The separator depends on the letter that follows. For "Sdn2" the word 0xE0912003 prints
    // "adds", a tab, then "r2, r1, r3". In "daW" nothing is put before the 'W', so the "!" sits
    // directly behind the address.
    if (next && !isupper(static_cast<unsigned char>(next))) {
      cb->print(cb->cookie, separated ? ", " : "\t");
      separated = true;
    }
  }
  cb->print(cb->cookie, "\n");
  return address + 4;
}

// ---- standard output and text callbacks ----

static uint32_t read_process_word(uint32_t address, void*) {
  // Reads the memory of the running process, so the address must be readable and word aligned.
  return *reinterpret_cast<const uint32_t*>(uintptr_t(address));
}

static void print_stdout(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
}

static void print_stdout_address(uint32_t address, void*) { printf("0x%08x", address); }

DisassemblerCallbacks disassembler_stdout_callbacks() {
  // These callbacks need no state, hence the null cookie.
  DisassemblerCallbacks cb = {read_process_word, print_stdout_address, print_stdout, nullptr};
  return cb;
}

namespace {
// Output state for one word: `used` counts the characters written without the terminator and stays
// below `size`.
struct TextSink {
  uint32_t word;
  char* text;
  size_t size;
  size_t used;
};
}  // namespace

// Ignores the address: the word comes from the sink, so `address` only affects printed targets and
// need not be mapped.
static uint32_t read_sink_word(uint32_t, void* cookie) {
  return static_cast<TextSink*>(cookie)->word;
}

static void print_sink(void* cookie, const char* format, ...) {
  TextSink* sink = static_cast<TextSink*>(cookie);
  // Once only the terminator fits, further output is dropped without a report.
  if (sink->used + 1 >= sink->size) return;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(sink->text + sink->used, sink->size - sink->used, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not what it wrote, so the count is capped. With size
  // 16, used 10 and n = 9, the sum 19 is too large and `used` becomes 15, the terminator's
  // position.
  if (n > 0)
    sink->used = sink->used + size_t(n) < sink->size ? sink->used + size_t(n) : sink->size - 1;
}

static void print_sink_address(uint32_t address, void* cookie) {
  print_sink(cookie, "0x%08x", address);
}

// Writes the text of one word into `text`, cut to fit and terminated. A size of 0 writes nothing,
// not even the terminator.
void disassemble_word(uint32_t word, uint32_t address, char* text, size_t size) {
  if (size == 0) return;
  // With a size of 1 the sink prints nothing, so the terminator has to be set beforehand.
  text[0] = 0;
  TextSink sink = {word, text, size, 0};
  DisassemblerCallbacks cb = {read_sink_word, print_sink_address, print_sink, &sink};
  disassemble_instruction(&cb, address);
  // The newline is missing when the text was cut short, so the last character is checked before it
  // is removed.
  if (sink.used > 0 && text[sink.used - 1] == '\n') text[--sink.used] = 0;
}
