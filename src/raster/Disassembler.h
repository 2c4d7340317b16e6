// A table-driven disassembler for ARM-state words (ARMv5TE with the FPA
// floating-point and the generic coprocessor instructions), used to print
// generated scanline programs for debugging.
#pragma once

#include <stddef.h>
#include <stdint.h>

// How the disassembler reads memory and prints, so that it can decode any
// memory and print anywhere. `cookie` is passed to every callback.
struct DisassemblerCallbacks {
  uint32_t (*read_word)(uint32_t address, void* cookie);
  void (*print_address)(uint32_t address, void* cookie);  // "0x%08x"
  void (*print)(void* cookie, const char* format, ...) __attribute__((format(printf, 2, 3)));
  void* cookie;
};

// Callbacks that read the address as a pointer of this process and print to
// standard output.
DisassemblerCallbacks disassembler_stdout_callbacks();

// Prints one line for the word at `address`; returns the next address.
uint32_t disassemble_instruction(const DisassemblerCallbacks* callbacks, uint32_t address);

// The text of one word as if it sat at `address`, without the newline.
void disassemble_word(uint32_t word, uint32_t address, char* text, size_t size);

// Rows of the opcode table, for the tests of its coverage.
struct OpcodeRow {
  uint32_t mask;
  uint32_t value;
  const char* mnemonic;
  const char* operands;
};
extern const OpcodeRow opcode_table[];
extern const int opcode_table_rows;
// The index of the row that decodes `word`, or -1.
int opcode_row_for(uint32_t word);
