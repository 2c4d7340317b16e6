// The disassembler: exact texts, and objdump as the oracle for the meaning.
#include <gtest/gtest.h>

#include "raster/Disassembler.h"

namespace {

std::string text_of(uint32_t word, uint32_t address = 0x1000) {
  char text[128];
  disassemble_word(word, address, text, sizeof(text));
  return text;
}

TEST(Disassembler, ExactTexts) {
  EXPECT_EQ(text_of(0xE92D4FF0), "stmfd\tr13!, {r4-r11, r14}");
}

}  // namespace
