// Operand encoders of the ARM instruction emitter: they turn immediates,
// shifted registers and addressing forms into the operand bits that the
// emitting operations OR into their words.
#include "raster/InstructionEmitter.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"

InstructionEmitter::~InstructionEmitter() {}

void raster_fatal(const char* tag, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  platform_log(PLATFORM_LOG_FATAL, tag, "%s", text);
  abort();
}

static uint32_t rotate_right(uint32_t v, unsigned n) {
  n &= 31;
  return n == 0 ? v : (v >> n) | (v << (32 - n));
}

static uint32_t rotate_left(uint32_t v, unsigned n) { return rotate_right(v, 32 - (n & 31)); }

int encode_rotated_imm(uint32_t value, uint32_t* rotation_field, uint32_t* imm8) {
  uint32_t r = 0;
  uint32_t m = value;
  // Small values stay unrotated; larger ones turn right until their lowest
  // set pair of bits reaches bits 0-1 and they fit in 26 bits, so the 8-bit
  // part starts at an even position.
  if (value >= 128) {
    while ((m & 3) == 0 || m > 0x3FFFFFF) {
      m = rotate_right(m, 2);
      uint32_t before = r;
      r += 2;
      if (before == 30) {
        r = 0;
        break;
      }
    }
  }
  if (rotation_field) *rotation_field = (16 - r / 2) & 0xF;
  if (imm8) *imm8 = m & 0xFF;
  if (m >= 256) return -22;
  return rotate_left(m, r & 0x1E) == value ? 0 : -1;
}

bool is_encodable_imm(uint32_t value) { return encode_rotated_imm(value, nullptr, nullptr) == 0; }

// op2 immediate: #imm8 ROR (2 * rotation)
uint32_t operand_imm(uint32_t value) {
  uint32_t rot = 0, imm8 = 0;
  int status = encode_rotated_imm(value, &rot, &imm8);
  if (status == -22) raster_fatal("", "immediate %08x cannot be encoded", value);
  if (status != 0) raster_fatal("", "immediate (%08x) encoding bogus!", value);
  return 0x02000000 | rot << 8 | imm8;
}

// op2: Rm, <shift> #amount
uint32_t operand_reg_shift_imm(int rm, int type, uint32_t amount) {
  return (amount << 7 & 0xFFF) | type << 5 | rm;
}

// op2: Rm, RRX
uint32_t operand_reg_rrx(int rm) { return 0x60 | rm; }

// op2: Rm, <shift> Rs
uint32_t operand_reg_shift_reg(int rm, int type, int rs) { return 0x10 | type << 5 | rs << 8 | rm; }

static uint32_t imm12_magnitude(int32_t offset, uint32_t* up) {
  *up = offset >= 0;
  uint32_t magnitude = offset >= 0 ? uint32_t(offset) : 0u - uint32_t(offset);
  if (magnitude >= 0x800) raster_fatal("", "LDR(B)/STR(B)/PLD immediate too big (%08x)", magnitude);
  return magnitude;
}

static uint32_t imm8_nibbles(int32_t offset, uint32_t* up) {
  *up = offset >= 0;
  uint32_t magnitude = offset >= 0 ? uint32_t(offset) : 0u - uint32_t(offset);
  if (magnitude >= 0x100)
    raster_fatal("", "LDRH/LDRSB/LDRSH/STRH immediate too big (%08x)", magnitude);
  return (magnitude & 0xF0) << 4 | (magnitude & 0xF);
}

// [Rn, #+/-imm12]{!}
uint32_t addr_imm12_pre(int32_t offset, int writeback) {
  uint32_t up;
  uint32_t magnitude = imm12_magnitude(offset, &up);
  return 0x01000000 | up << 23 | uint32_t(writeback) << 21 | magnitude;
}

// [Rn], #+/-imm12
uint32_t addr_imm12_post(int32_t offset) {
  uint32_t up;
  uint32_t magnitude = imm12_magnitude(offset, &up);
  return up << 23 | magnitude;
}

// [Rn, +/-Rm, <shift> #amount]{!}
uint32_t addr_reg_scaled_pre(int rm, int type, uint32_t amount, int writeback) {
  uint32_t up = rm >= 0;
  int reg = rm >= 0 ? rm : -rm;
  return 0x03000000 | up << 23 | uint32_t(writeback) << 21 |
         operand_reg_shift_imm(reg, type, amount);
}

// [Rn], +/-Rm, <shift> #amount
uint32_t addr_reg_scaled_post(int rm, int type, uint32_t amount) {
  uint32_t up = rm >= 0;
  int reg = rm >= 0 ? rm : -rm;
  return 0x02000000 | up << 23 | operand_reg_shift_imm(reg, type, amount);
}

// [Rn, #+/-imm8]{!}
uint32_t addr_imm8_pre(int32_t offset, int writeback) {
  uint32_t up;
  uint32_t nibbles = imm8_nibbles(offset, &up);
  return 0x01400000 | up << 23 | uint32_t(writeback) << 21 | nibbles;
}

// [Rn], #+/-imm8
uint32_t addr_imm8_post(int32_t offset) {
  uint32_t up;
  uint32_t nibbles = imm8_nibbles(offset, &up);
  return 0x00400000 | up << 23 | nibbles;
}

// [Rn, +/-Rm]{!}
uint32_t addr_reg_pre(int rm, int writeback) {
  uint32_t up = rm >= 0;
  int reg = rm >= 0 ? rm : -rm;
  return 0x01000000 | up << 23 | uint32_t(writeback) << 21 | uint32_t(reg);
}

// [Rn], +/-Rm
uint32_t addr_reg_post(int rm) {
  uint32_t up = rm >= 0;
  int reg = rm >= 0 ? rm : -rm;
  return up << 23 | uint32_t(reg);
}
