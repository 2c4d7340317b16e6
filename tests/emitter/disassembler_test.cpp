// The disassembler: exact texts where the format is fixed, and GNU objdump
// as the oracle of the meaning of every decoded word. Both texts are brought
// to one canonical form (condition and suffixes apart from the mnemonic,
// numbers as 32-bit values, register lists expanded, aliases undone), so
// that only notation is normalised and any difference in meaning fails.
#include "raster/Disassembler.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arm_tools.h"
#include "emitter_fixture.h"

namespace {

// The default address 0x1000 is the one the exact rows count from. The pc reads as the address
// plus 8, so 0xE59F0008, with an offset of 8, prints the target 0x00001010.
std::string text_of(uint32_t word, uint32_t address = 0x1000) {
  char text[160];
  disassemble_word(word, address, text, sizeof(text));
  return text;
}

// Each row is decoded at 0x1000. Two rows are easy to misread: 0xFB000000 is a blx whose H bit
// adds a half-word, so 0x1008 becomes 0x100a, and 0xE0C134B4 keeps its offset in two nibbles, 4 in
// bits 8-11 and 4 in bits 0-3, which join to 0x44.
TEST(Disassembler, ExactTexts) {
  struct Row {
    uint32_t word;
    const char* text;
  };
  const Row rows[] = {
      {0xE92D4FF0, "stmfd\tr13!, {r4-r11, r14}"},
      {0xE8BD4FF0, "ldmfd\tr13!, {r4-r11, r14}"},
      {0xE12FFF1E, "bx\tr14"},
      {0xE1A00000, "mov\tr0, r0"},
      {0xE3A00CFF, "mov\tr0, #0x0000ff00"},
      {0xE1000070, "und\te1000070"},
      {0x31000070, "undcc\t31000070"},
      {0xE0120293, "muls\tr2, r3, r2"},
      {0x10120293, "mulnes\tr2, r3, r2"},
      {0xE5210004, "str\tr0, [r1, -#0x004]!"},
      {0xE4910004, "ldr\tr0, [r1], #0x004"},
      {0xE5910000, "ldr\tr0, [r1]"},
      {0xE59F0008, "ldr\tr0, 0x00001010"},
      {0xE7910102, "ldr\tr0, [r1, r2, lsl #2]"},
      {0xE1A00062, "mov\tr0, r2, rrx"},
      {0xE1A00312, "mov\tr0, r2, lsl r3"},
      {0xE1C130B4, "strh\tr3, [r1, #0x04]"},
      {0xE0C134B4, "strh\tr3, [r1], #0x44"},
      {0xE19100B2, "ldrh\tr0, [r1, r2]"},
      {0xE1DF00B8, "ldrh\tr0, 0x00001010"},
      {0xEA000000, "b\t0x00001008"},
      {0xEBFFFFFE, "bl\t0x00001000"},
      {0xFB000000, "blx\t0x0000100a"},
      {0xE12FFF33, "blx\tr3"},
      {0xE8B1000C, "ldmia\tr1!, {r2-r3}"},
      {0xE9410005, "stmdb\tr1, {r0, r2}^"},
      {0xE1032091, "swp\tr2, r1, [r3]"},
      {0xE1432091, "swpb\tr2, r1, [r3]"},
      {0xEF123456, "swi\t0x00123456"},
      {0xEFF00000, "imb\t0x00f00000"},
      {0xE10F1000, "mrs\tr1, cpsr"},
      {0xE129F002, "msr\tcpsr_cf, r2"},
      {0xE1212374, "bkpt\t0x1234"},
      {0xF551F004, "pld\t[r1, -#0x004]"},
      {0xF7D1F102, "pld\t[r1, r2, lsl #2]"},
      {0xE1423184, "smlalbb\tr3, r2, r4, r1"},
      {0xE10230C4, "smlabt\tr2, r4, r0, r3"},
      {0xE16100E2, "smultt\tr1, r2, r0"},
      // Rows no peer decodes this way (FPA forms older than objdump's view,
      // the catch-all rows and the undefined rows).
      {0xE1D12094, "ldrb\tr2, [r1, #0x04]"},
      {0xE1C12094, "strb\tr2, [r1, #0x04]"},
      {0xE0E000D0, "und\t0xe0e000d0"},
      {0xE00000D0, "und\t0xe00000d0"},
      {0xEEF01105, "fpbops\tf1, f0, f5"},
      {0xEEF0918D, "fpuopd\tf1, #5.0"},
      {0xEE001110, "flts\tf0, r1"},
      {0xEE101170, "fixsz\tr1, f0"},
      {0xEE202110, "wfs\tr2"},
      {0xEE302110, "rfs\tr2"},
      {0xEE402110, "wfc\tr2"},
      {0xEE502110, "rfc\tr2"},
      {0xEE90F119, "cmfs\tf0, #1.0"},
      {0xEEB1F112, "cnfs\tf1, f2"},
      {0xEED1F112, "cmfes\tf1, f2"},
      {0xEEF1F1BE, "cnfedp\tf1, #0.5"},
      {0xED920103, "ldf\tf0, [r2, #0x00c]"},
      {0xEC221103, "stf\tf1, [r2], -#0x00c!"},
      {0xEE123A14, "mrc\tp10, 0, r3, c2, c4, 0"},
      {0xEE412A73, "mcr\tp10, 2, r2, c1, c3, 3"},
      {0xEE312A03, "cdp\tp10, 3, c2, c1, c3, 0"},
      {0xED913A04, "ldc\tp10, c3, [r1, #0x010]"},
  };
  for (const Row& row : rows) EXPECT_EQ(text_of(row.word), row.text) << std::hex << row.word;
}

TEST(Disassembler, ReadsThroughCallbacks) {
  // disassemble_instruction reads through the callback and returns the next
  // address; the standard-output callbacks print the line.
  static const uint32_t words[2] = {0xE1A00000, 0xE12FFF1E};
  DisassemblerCallbacks cb = disassembler_stdout_callbacks();
  testing::internal::CaptureStdout();
  uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(&words[0]));
  // Addresses passed to the disassembler are 32 bits wide, so the array can be read back through
  // one just where pointers have 4 bytes. With wider pointers the cast above may have cut the
  // address, and nothing is read through it.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(disassemble_instruction(&cb, address), address + 4);
    disassemble_instruction(&cb, address + 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mov\tr0, r0\nbx\tr14\n");
  } else {
    // The capture has to be ended on this path too: gtest allows one capture of standard output at
    // a time and keeps the stream redirected until the text is fetched.
    testing::internal::GetCapturedStdout();
  }
}

// ---- canonical form --------------------------------------------------------------

const char* const CONDITIONS[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                    "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};

// A count of 0 returns v directly, because the general expression would shift left by 32, which
// C++ leaves undefined. For the same reason other counts have to stay below 32.
uint32_t ror(uint32_t v, unsigned n) { return n % 32 == 0 ? v : v >> n | v << (32 - n); }

// Tokens of an operand text: registers, numbers (as 32-bit hex), words and
// punctuation.
std::vector<std::string> tokens(const std::string& text) {
  // Our "[r1, -#0x004]!" and objdump's "[r1, #-4]!" both become "[", "r1", "fffffffc", "]", "!".
  // Commas and blanks are dropped, so spacing can never cause a difference.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == ',') {
      i++;
    } else if (c == '#' || c == '-' || isdigit(static_cast<unsigned char>(c))) {
      bool negative = false;
      size_t j = i;
      if (text[j] == '-' && j + 1 < text.size() && text[j + 1] == '#') {
        negative = true;  // "-#0x13f"
        j += 2;
      } else if (text[j] == '#') {
        j++;
      }
      // Here the minus sign follows the '#', or stands directly before a digit. A minus before a
      // register fails this test and is kept as a token of its own below.
      if (j < text.size() && text[j] == '-' && j + 1 < text.size() &&
          isdigit(static_cast<unsigned char>(text[j + 1]))) {
        negative = true;
        j++;
      }
      if (j >= text.size() || !isdigit(static_cast<unsigned char>(text[j]))) {
        out.push_back(std::string(1, c));  // "-" before a register, or a lone '#'
        i++;
        continue;
      }
      size_t end = j;
      bool fraction = false;
      // The scan takes hex digits, the 'x' of a prefix and a decimal point in one run, and the
      // number's base is settled afterwards.
      while (end < text.size() && (isxdigit(static_cast<unsigned char>(text[end])) ||
                                   text[end] == 'x' || text[end] == '.')) {
        fraction |= text[end] == '.';
        end++;
      }
      std::string digits = text.substr(j, end - j);
      if (fraction) {
        // A value such as 5.0 has no 32-bit integer form, so its text is kept, with the '#' put
        // back to hold it apart from the hex tokens.
        out.push_back("#" + digits);  // FPA constants
      } else {
        // Base 0 lets the prefix decide: "0x10" gives 16 and "10" gives 10.
        uint32_t v = uint32_t(strtoull(digits.c_str(), nullptr, 0));
        char buf[16];
        // Negative numbers wrap modulo 2^32, so -4 becomes fffffffc. Tokens carry no 0x prefix,
        // which is why later code has to parse them with an explicit base of 16.
        snprintf(buf, sizeof(buf), "%x", negative ? 0u - v : v);
        out.push_back(buf);
      }
      i = end;
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < text.size() &&
             (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        end++;
      std::string word = text.substr(i, end - i);
      for (char& ch : word) ch = char(tolower(static_cast<unsigned char>(ch)));
      static const std::map<std::string, std::string> names = {
          {"sb", "r9"},  {"sl", "r10"}, {"fp", "r11"}, {"ip", "r12"},
          {"sp", "r13"}, {"lr", "r14"}, {"pc", "r15"}};
      // Aliases are looked up after lower-casing, so "SP", "sp" and "r13" all end as "r13".
      auto alias = names.find(word);
      if (alias != names.end()) word = alias->second;
      out.push_back(word);
      i = end;
    } else {
      out.push_back(std::string(1, c));
      i++;
    }
  }
  return out;
}

// The digit test keeps the shift names "ror" and "rrx" from passing as registers.
bool is_register(const std::string& t) {
  return t.size() >= 2 && t[0] == 'r' && isdigit(static_cast<unsigned char>(t[1]));
}

// Expands "{r0, r3-r5}" (ours gives runs, objdump every register).
void expand_register_lists(std::vector<std::string>* t) {
  std::vector<std::string> out;
  bool in_list = false;
  for (size_t i = 0; i < t->size(); i++) {
    const std::string& s = (*t)[i];
    if (s == "{") in_list = true;
    if (s == "}") in_list = false;
    // In "{r0, r3-r5}" the minus finds r3 as the last token written and r5 as the next one. It
    // appends r4 and r5, then skips the r5 token so that it is not added twice. Outside braces a
    // minus is the sign of a register offset and is kept.
    if (in_list && s == "-" && !out.empty() && is_register(out.back()) && i + 1 < t->size()) {
      int first = atoi(out.back().c_str() + 1), last = atoi((*t)[i + 1].c_str() + 1);
      for (int r = first + 1; r <= last; r++) out.push_back("r" + std::to_string(r));
      i++;
      continue;
    }
    out.push_back(s);
  }
  *t = out;
}

// Two decodings agree when their str() texts are equal. The extras are the suffix letters left
// once mnemonic and condition are removed: a conditional, flag-setting mul is held as "mul", "ne"
// and "s", and str() gives "mul|ne|s|" followed by the operands.
struct Canonical {
  std::string base, cond, extras;
  std::vector<std::string> operands;
  std::string str() const {
    std::string s = base + "|" + cond + "|" + extras + "|";
    for (const std::string& t : operands) s += t + " ";
    return s;
  }
};

void split(const std::string& text, std::string* mnemonic, std::string* operands) {
  // A text without a separator is all mnemonic and leaves the operands empty.
  size_t tab = text.find_first_of("\t ");
  *mnemonic = text.substr(0, tab);
  *operands = tab == std::string::npos ? "" : text.substr(tab + 1);
}

// Bits 24 and 23 index the table. 0xE92D4FF0 has bit 24 set and bit 23 clear, which gives 2 and so
// "db", the mode that stmfd stands for.
std::string block_mode(uint32_t w) {
  static const char* const modes[4] = {"da", "ia", "db", "ib"};
  return modes[(w >> 23) & 3];
}

// Whole names are compared, so "ldr" does not match a row named "ldrt". The row must be a valid
// index of the opcode table, which callers get from opcode_row_for or from a loop over the table.
bool has_mnemonic(int row, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (strcmp(opcode_table[row].mnemonic, name) == 0) return true;
  }
  return false;
}
bool has_operands(int row, const char* operands) {
  return strcmp(opcode_table[row].operands, operands) == 0;
}
// FPA rows: their operands use the precision and rounding letters, or they
// transfer FPA registers.
bool is_fpa_row(int row) {
  // The names ldf and stf are listed because the letter 'P' alone is not relied on to find them.
  return strchr(opcode_table[row].operands, 'P') != nullptr || has_mnemonic(row, {"ldf", "stf"});
}
bool is_coprocessor_row(int row) {
  return has_mnemonic(row,
                      {"mcr2", "mcr", "mrc2", "mrc", "cdp2", "cdp", "ldc2", "ldc", "stc2", "stc"});
}
// Unlike is_coprocessor_row, this takes in ldf and stf, since they share the indexing and
// write-back bits tested in usable and canonical_ours.
bool is_coprocessor_transfer(int row) {
  return has_mnemonic(row, {"ldf", "stf", "ldc2", "ldc", "stc2", "stc"});
}
bool is_user_transfer(int row) { return has_mnemonic(row, {"strt", "ldrt", "strbt", "ldrbt"}); }
bool is_transfer(int row) { return has_operands(row, "daW") || has_operands(row, "deW"); }
// The '2' in an operand format marks rows with a shifter operand, the place where objdump may
// print an immediate with a separate rotation.
bool is_data_processing(int row) { return strchr(opcode_table[row].operands, '2') != nullptr; }
std::string row_base(int row) {
  std::string base = opcode_table[row].mnemonic;
  // Both names are software interrupts with particular numbers. Objdump prints them as svc, which
  // canonical_gnu renames to swi, so the two sides meet at that name.
  if (base == "imb" || base == "imbrange") return "swi";
  return base;
}

// This is the last step for both sides. It has to treat them alike, because anything changed for
// one side alone would show up as a difference in meaning.
void finish_common(Canonical* c, uint32_t w, int row) {
  expand_register_lists(&c->operands);
  std::vector<std::string>& t = c->operands;
  // Shift amount 0 of LSR and ASR means 32.
  for (size_t i = 0; i + 1 < t.size(); i++) {
    // Tokens are hexadecimal, so "20" is the amount 32.
    if ((t[i] == "lsr" || t[i] == "asr") && t[i + 1] == "0") t[i + 1] = "20";
  }
  // Field letters of msr in one order.
  for (std::string& s : t) {
    size_t u = s.find('_');
    if (u != std::string::npos && (s.rfind("cpsr", 0) == 0 || s.rfind("spsr", 0) == 0)) {
      std::string fields = s.substr(u + 1);
      // With the letters sorted, "cpsr_fc" and "cpsr_cf" both end as "cpsr_cf".
      std::sort(fields.begin(), fields.end());
      s = s.substr(0, u + 1) + fields;
    }
  }
  // One side may name the stack type (fd) where the other names the direction (db) or uses push.
  // Both therefore take the mode from the word itself, and the printed suffix takes no part in the
  // comparison.
  if (c->base == "ldm" || c->base == "stm") c->extras = block_mode(w);
  // The precision of FPA operations is read from more bits by objdump.
  if (is_fpa_row(row)) {
    std::string e;
    for (char ch : c->extras) {
      // Precision letters are dropped from both sides; any other suffix letter stays and is still
      // compared.
      if (ch != 's' && ch != 'd' && ch != 'e' && ch != 'p' && ch != 'l') e += ch;
    }
    c->extras = e;
  }
  if (is_fpa_row(row) || is_coprocessor_row(row)) {
    std::vector<std::string> kept;
    for (std::string s : t) {
      if (s == "{" || s == "}") continue;
      if (s.size() >= 2 && s[0] == 'p' && isdigit(static_cast<unsigned char>(s[1]))) {
        char buf[16];
        // "p10" becomes "a", the token that a plain 10 gives, so it does not matter whether the
        // number was printed with its letter.
        snprintf(buf, sizeof(buf), "%lx", strtoul(s.c_str() + 1, nullptr, 10));
        s = buf;
      }
      // Objdump prints this name where the target field of mrc holds 15, because such a transfer
      // sets the flags and not the pc.
      if (s == "apsr_nzcv") s = "r15";
      if (s.size() >= 3 && s[0] == 'c' && s[1] == 'r' && isdigit(static_cast<unsigned char>(s[2])))
        s = "c" + s.substr(2);
      // Coprocessor numbers and opcodes are plain numbers on both sides.
      kept.push_back(s);
    }
    t = kept;
    // A zero coprocessor offset is not shown by objdump.
    for (size_t i = 0; i + 3 < t.size(); i++) {
      // The tokens "[", "r1", "0", "]" shrink to "[", "r1", "]". The loop reads the size again on
      // each pass, so erasing an element is harmless to its bounds.
      if (t[i] == "[" && is_register(t[i + 1]) && t[i + 2] == "0" && t[i + 3] == "]")
        t.erase(t.begin() + i + 2);
    }
  }
  // The compare forms ignore their destination field.
  if (c->base == "tst" || c->base == "teq" || c->base == "cmp" || c->base == "cmn") c->extras = "";
}

// The mnemonic printed must begin with the name in the row's table entry, whose length is cut off
// to leave condition and suffixes. For "mulnes" in a row named "mul" that leaves "nes", and
// removing the condition leaves "s".
Canonical canonical_ours(uint32_t w, int row, const std::string& text) {
  Canonical c;
  std::string mnemonic, operands;
  split(text, &mnemonic, &operands);
  c.base = row_base(row);
  std::string rest = mnemonic.substr(strlen(opcode_table[row].mnemonic));
  // A mask below 0xF0000000 leaves some of the top four bits free, so the row is conditional and
  // those bits name the condition. Other rows have a fixed top nibble and get none.
  c.cond = opcode_table[row].mask < 0xF0000000 ? CONDITIONS[w >> 28] : "";
  // The condition comes from the word and not from the text. If the text shows another one, its
  // letters are not removed here and stay in the extras.
  if (!c.cond.empty() && rest.compare(0, c.cond.size(), c.cond) == 0)
    rest = rest.substr(c.cond.size());
  c.extras = rest;
  c.operands = tokens(operands);
  // The user-mode transfers print their W bit, which selects them.
  if (is_user_transfer(row) && !c.operands.empty() && c.operands.back() == "!")
    c.operands.pop_back();
  // Post-indexed coprocessor transfers always write back; objdump shows no "!".
  if (is_coprocessor_transfer(row) && !(w & (1u << 24)) && !c.operands.empty() &&
      c.operands.back() == "!") {
    c.operands.pop_back();
  }
  finish_common(&c, w, row);
  return c;
}

// Objdump's aliases are undone first, because the check against the row's own mnemonic further
// down accepts no other spelling. The operands are rewritten after that, and finish_common comes
// last.
Canonical canonical_gnu(uint32_t w, int row, const std::string& text, uint32_t address) {
  Canonical c;
  std::string mnemonic, operands;
  split(text, &mnemonic, &operands);
  std::vector<std::string> t = tokens(operands);
  c.cond = opcode_table[row].mask < 0xF0000000 ? CONDITIONS[w >> 28] : "";
  std::string base = row_base(row);
  static const char* const shifts[] = {"lsl", "lsr", "asr", "ror", "rrx"};
  if (mnemonic.rfind("svc", 0) == 0) mnemonic = "swi" + mnemonic.substr(3);
  if (mnemonic.rfind("push", 0) == 0 || mnemonic.rfind("pop", 0) == 0) {
    // The second letter tells push from pop. "push {r4, lr}" turns into the mnemonic "stm" with
    // the tokens r13, !, {, r4, r14, }, the same as a store to r13 with write-back.
    bool push = mnemonic[1] == 'u';
    mnemonic = (push ? "stm" : "ldm") + mnemonic.substr(push ? 4 : 3);
    t.insert(t.begin(), {"r13", "!"});
  }
  for (const char* shift : shifts) {
    // "lsr r0, r2, #2" is mov r0, r2, lsr #2.
    if (base == "mov" && mnemonic.rfind(shift, 0) == 0) {
      mnemonic = "mov" + mnemonic.substr(3);
      // An rrx has no amount, so its name goes to the end. The other shifts have three operands,
      // and the name is put before the last: r0, r2, 2 becomes r0, r2, lsr, 2.
      if (std::string(shift) == "rrx") {
        t.push_back("rrx");
      } else if (t.size() == 3) {
        t.insert(t.begin() + 2, shift);
      }
    }
  }
  if (mnemonic.compare(0, base.size(), base) == 0) {
    c.base = base;
    std::string rest = mnemonic.substr(base.size());
    // The condition may stand before or after the other suffixes. The rests "nes" and "sne" both
    // leave "s" when the condition is ne.
    size_t at = c.cond.empty() ? std::string::npos : rest.rfind(c.cond);
    if (at != std::string::npos) rest.erase(at, c.cond.size());
    c.extras = rest;
  } else {
    c.base = mnemonic;  // a different instruction: the comparison fails
  }
  // "#180, 18": an immediate with an explicit rotation.
  if (is_data_processing(row) && t.size() >= 2 && (w & (1u << 25))) {
    uint32_t rot = uint32_t(strtoul(t.back().c_str(), nullptr, 16));
    // In the example the last token is 18, which differs from the immediate's full value, so it is
    // taken as a rotation: 180 rotated right by 18 is 0x2d0000, and the two tokens become that
    // one. If the last token already equals the value, there is no separate rotation to undo.
    if (t.size() >= 2 && rot != 0 && ror(w & 0xFF, 2 * ((w >> 8) & 0xF)) != rot) {
      uint32_t imm = uint32_t(strtoul(t[t.size() - 2].c_str(), nullptr, 16));
      t.pop_back();
      char buf[16];
      snprintf(buf, sizeof(buf), "%x", ror(imm, rot));
      t.back() = buf;
    }
  }
  // pc-relative word, byte and half-word transfers show the address.
  for (size_t i = 0; (is_transfer(row) || has_mnemonic(row, {"pld"})) && i + 3 < t.size(); i++) {
    if (t[i] == "[" && t[i + 1] == "r15" && t[i + 3] == "]" && !is_register(t[i + 2])) {
      char buf[16];
      // The pc reads two instructions ahead, hence the 8. At address 0x1000 the tokens "[", "r15",
      // "8", "]" become "1010", and a negative offset wraps to the right address as well.
      snprintf(buf, sizeof(buf), "%x",
               address + 8 + uint32_t(strtoul(t[i + 2].c_str(), nullptr, 16)));
      t.erase(t.begin() + i, t.begin() + i + 4);
      t.insert(t.begin() + i, buf);
    } else if (t[i] == "[" && t[i + 1] == "r15" && t[i + 2] == "]" && (w & (1u << 24))) {
      char buf[16];
      snprintf(buf, sizeof(buf), "%x", address + 8);
      t.erase(t.begin() + i, t.begin() + i + 3);
      t.insert(t.begin() + i, buf);
    }
  }
  c.operands = t;
  finish_common(&c, w, row);
  return c;
}

// Words of a row: its value with random bits outside the mask, kept when
// they decode at that row and form an instruction of ARMv5TE that objdump
// reads the same way (no ARMv6 and later reinterpretations).
bool usable(uint32_t w, int row) {
  // In a conditional row a top nibble of 15 does not name a condition but selects the
  // unconditional instructions.
  if (opcode_table[row].mask < 0xF0000000 && (w >> 28) == 15) return false;
  // The random bits may turn the word into an instruction that another row decodes, and it would
  // then be counted for the wrong row.
  if (opcode_row_for(w) != row) return false;
  bool pre = w & (1u << 24), writeback = w & (1u << 21);
  int rn = (w >> 16) & 15;
  // Post-indexed half-word transfers with W are ARMv6T2's unprivileged forms.
  if (has_operands(row, "deW") && !pre && writeback) return false;
  // Coprocessor transfers without indexing are options (or mcrr/mrrc).
  if (is_coprocessor_transfer(row) && !pre && !writeback) return false;
  // Coprocessors 0 and 1 (iWMMXt), 1 and 2 (FPA), 4 to 6 (Maverick) and 8 to
  // 11 (VFP) have their own mnemonics in objdump.
  int cp = (w >> 8) & 15;
  if (is_coprocessor_row(row) && (cp <= 2 || (cp >= 4 && cp <= 6) || (cp >= 8 && cp <= 11)))
    return false;
  if (is_coprocessor_transfer(row) && (w & 0xFF) == 0) return false;
  // Transfers have no register-shifted register offsets (that space holds
  // ARMv6 media instructions), and the register form of the half-word
  // transfers has bits 8-11 clear.
  if (is_transfer(row) && has_operands(row, "daW") && (w & (1u << 25)) && (w & 0x10)) return false;
  // With bit 22 clear the half-word forms take a register offset, and bits 8-11 carry no part of
  // it.
  if (has_operands(row, "deW") && !(w & (1u << 22)) && (w & 0xF00)) return false;
  if (has_mnemonic(row, {"pld"}) && (w & (1u << 25)) && (w & 0x10)) return false;
  // Writeback to r15 is unpredictable.
  if (rn == 15 && writeback && is_transfer(row)) return false;
  return true;
}

std::vector<int> compared_rows() {
  std::vector<int> rows;
  for (int row = 0; row < opcode_table_rows; row++) {
    std::string m = opcode_table[row].mnemonic;
    // Rows checked by exact text above: the undefined rows, the FPA
    // catch-alls and register transfers, which objdump reads as cdp/mcr.
    if (has_mnemonic(row, {"und", "fpbop", "fpuop", "flt", "fix", "wfs", "rfs", "wfc", "rfc", "cmf",
                           "cnf", "cmfe", "cnfe"})) {
      continue;
    }
    // The byte rows of the multiply space decode nothing objdump knows.
    if (has_mnemonic(row, {"ldrb", "strb"}) && has_operands(row, "deW")) continue;
    rows.push_back(row);
  }
  return rows;
}

void compare_with_objdump(const std::vector<uint32_t>& words, uint32_t address, int* compared,
                          std::map<int, int>* per_row) {
  // The ASSERT macros return from the function they stand in, so this one is void and reports its
  // counts through pointers.
  std::vector<std::string> gnu = gnu_disassemble(words, address);
  ASSERT_EQ(gnu.size(), words.size());
  for (size_t i = 0; i < words.size(); i++) {
    // Each word is decoded at the address it has in objdump's input. Otherwise branch targets and
    // pc-relative addresses would differ for every word but the first.
    uint32_t w = words[i], at = address + 4 * uint32_t(i);
    int row = opcode_row_for(w);
    ASSERT_GE(row, 0);
    // The unconditional space holds newer NEON instructions for objdump.
    bool newer = (w >> 28) == 15 && gnu[i][0] == 'v';
    // Words skipped here enter neither count, which is why both tests afterwards demand a minimum
    // of compared words.
    if (gnu[i].empty() || newer || gnu[i].find("UNDEFINED") != std::string::npos ||
        gnu[i].find("illegal") != std::string::npos ||
        gnu[i].find("undefined") != std::string::npos) {
      continue;
    }
    std::string ours = text_of(w, at);
    Canonical a = canonical_ours(w, row, ours), b = canonical_gnu(w, row, gnu[i], at);
    // Each mismatch is reported and the loop goes on. The row number in the message counts from
    // one.
    EXPECT_EQ(a.str(), b.str()) << std::hex << w << " row " << std::dec << row + 1 << ": ours \""
                                << ours << "\", objdump \"" << gnu[i] << "\"";
    (*compared)++;
    (*per_row)[row]++;
  }
}

using DisassemblerPeerTest = EmitterTest;

TEST_F(DisassemblerPeerTest, RandomWordsOfEveryRowMeanWhatObjdumpSays) {
  // The fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  std::vector<uint32_t> words;
  std::vector<int> rows = compared_rows();
  for (int row : rows) {
    int found = 0;
    // Up to 40 words are collected per row. The limit on tries ends the search for rows where
    // usable refuses nearly everything.
    for (int tries = 0; tries < 20000 && found < 40; tries++) {
      // Bits under the mask come from the row's value and the rest are random, so the word fits
      // the row's pattern from the start.
      uint32_t w = opcode_table[row].value | (uint32_t(rng()) & ~opcode_table[row].mask);
      if (has_operands(row, "Sd2")) w &= ~0x000F0000u;  // mov and mvn have no first operand
      if (usable(w, row)) {
        words.push_back(w);
        found++;
      }
    }
  }
  int compared = 0;
  std::map<int, int> per_row;
  compare_with_objdump(words, 0x8000, &compared, &per_row);
  for (int row : rows) {
    // A row for which nothing was compared reads as 0 in the map and fails here.
    EXPECT_GE(per_row[row], 5) << "too few words of row " << row + 1 << " ("
                               << opcode_table[row].mnemonic << ") were compared";
  }
  RecordProperty("compared_words", compared);
  printf("compared %d words of %zu rows with objdump\n", compared, rows.size());
}

// Every word the emitter produces, through the emitter interface itself.
TEST_F(DisassemblerPeerTest, EmittedWordsMeanWhatObjdumpSays) {
  std::mt19937 rng(7);
  auto reg = [&] { return int(rng() % 16); };
  // Conditions run from 0 to 14; 15 would leave the conditional encodings.
  auto cond = [&] { return int(rng() % 15); };
  for (int round = 0; round < 4; round++) {
    a->reset();
    for (int op = 0; op < 16; op++) {
      // A byte rotated by an even amount can always be encoded. A free random value would mostly
      // make operand_imm abort the test.
      uint32_t op2s[] = {operand_imm(ror(rng() & 0xFF, 2 * (rng() % 16))),
                         operand_reg_shift_imm(reg(), int(rng() % 4), rng() % 32),
                         operand_reg_rrx(reg()),
                         operand_reg_shift_reg(reg(), int(rng() % 4), reg())};
      for (uint32_t op2 : op2s) {
        // Fields the instruction does not use are passed as 0: mov and mvn have no first operand,
        // and the four compares have no destination.
        int rn = (op == OP_MOV || op == OP_MVN) ? 0 : reg();
        int rd = (op >= OP_TST && op <= OP_CMN) ? 0 : reg();
        // The compares need the S bit, because the same opcodes without it encode other
        // instructions such as mrs and bx.
        a->emit_alu(op, cond(), (op >= OP_TST && op <= OP_CMN) ? 1 : int(rng() & 1), rd, rn, op2);
      }
    }
    a->emit_mla(cond(), 1, 1, 2, 3, 4);
    a->emit_mul(cond(), 0, 5, 5, 6);
    a->emit_umull(cond(), 1, 1, 2, 3, 4);
    a->emit_umlal(cond(), 0, 5, 6, 7, 8);
    a->emit_smull(cond(), 0, 9, 10, 11, 12);
    a->emit_smlal(cond(), 1, 0, 1, 2, 3);
    // Cursor arithmetic counts words, so this target lies 400 bytes ahead. Nothing has to be
    // emitted there.
    a->emit_b(cond(), a->cursor() + 100);
    a->emit_bl(cond(), a->cursor() - 3);
    a->emit_bx(cond(), reg());
    // The ranges are -2047 to 2047 and -255 to 255, the widest that the address helpers accept.
    int32_t off12 = int32_t(rng() % 4095) - 2047, off8 = int32_t(rng() % 511) - 255;
    // The sign of rm says whether the offset is subtracted. Register 0 has no negative form, so rm
    // is taken from 1 to 14, which also leaves out the pc.
    int rm = 1 + int(rng() % 14);
    uint32_t word_modes[] = {addr_imm12_pre(off12, 0), addr_imm12_pre(off12, 1),
                             addr_imm12_post(off12),
                             addr_reg_scaled_pre(rm, int(rng() % 4), 1 + rng() % 31, 1),
                             addr_reg_scaled_post(-rm, int(rng() % 4), 1 + rng() % 31)};
    for (uint32_t mode : word_modes) {
      a->emit_ldr(cond(), 1, 2, mode);
      a->emit_ldrb(cond(), 3, 4, mode);
      a->emit_str(cond(), 5, 6, mode);
      a->emit_strb(cond(), 7, 8, mode);
    }
    uint32_t half_modes[] = {addr_imm8_pre(off8, 0), addr_imm8_pre(off8, 1), addr_imm8_post(off8),
                             addr_reg_pre(-rm, 1), addr_reg_post(rm)};
    for (uint32_t mode : half_modes) {
      a->emit_ldrh(cond(), 1, 2, mode);
      a->emit_ldrsb(cond(), 3, 4, mode);
      a->emit_ldrsh(cond(), 5, 6, mode);
      a->emit_strh(cond(), 7, 8, mode);
    }
    for (int mode = 0; mode < 8; mode++) {
      // Setting bit 0 keeps the register list from ever being empty.
      a->emit_ldm(cond(), mode, 1, int(rng() & 1), (rng() & 0xFFFF) | 1);
      a->emit_stm(cond(), mode, 2, int(rng() & 1), (rng() & 0xFFFF) | 1);
    }
    a->emit_swp(cond(), 3, 1, 2);
    a->emit_swpb(cond(), 6, 4, 5);
    a->emit_swi(cond(), rng() & 0xFFFFFF);
    a->emit_pld(1, addr_imm12_pre(off12, 0));
    a->emit_pld(2, addr_reg_scaled_pre(-3, SHIFT_LSL, 2, 0));
    a->emit_clz(cond(), 1, 2);
    a->emit_qadd(cond(), 1, 2, 3);
    a->emit_qdadd(cond(), 1, 2, 3);
    a->emit_qsub(cond(), 1, 2, 3);
    a->emit_qdsub(cond(), 1, 2, 3);
    // The values 0, 2, 4 and 6 give bits 1 and 2 every combination, one for each choice of operand
    // halves.
    for (int xy = 0; xy < 8; xy += 2) {
      a->emit_smul_xy(cond(), xy, 1, 2, 3);
      a->emit_smla_xy(cond(), xy, 1, 2, 3, 4);
      a->emit_smlal_xy(cond(), xy, 1, 2, 3, 4);
    }
    for (int y = 0; y < 8; y += 4) {
      a->emit_smulw_y(cond(), y, 1, 2, 3);
      a->emit_smlaw_y(cond(), y, 1, 2, 3, 4);
    }
    a->emit_prologue();
    a->emit_epilogue(0x0FF0);
    // Once the buffer is full further instructions are dropped, and what is missing would never be
    // compared.
    ASSERT_FALSE(a->overflowed());
    int compared = 0;
    std::map<int, int> per_row;
    compare_with_objdump(words(), 0x10000, &compared, &per_row);
    // Up to a tenth of the words may be skipped as unknown to objdump.
    EXPECT_GE(compared, a->instruction_count() * 9 / 10);
  }
}

}  // namespace
