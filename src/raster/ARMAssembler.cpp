// The ARM encoder behind the scanline code generator. Encodings follow the
// ARM Architecture Reference Manual (ARMv5TE, ARM state): each operation ORs
// its fields into the instruction's opcode literal.
#include "raster/ARMAssembler.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform/platform.h"
#include "raster/CodeCache.h"
#include "raster/Disassembler.h"

#define GENERATED_LINE "generated %s (%d ins) at [%p:%p] in %lld ns\n"

ARMAssembler::ARMAssembler(ScanlineProgram* program)
    : program_(program),
      base_(nullptr),
      cursor_(nullptr),
      limit_(nullptr),
      prologue_at_(nullptr),
      overflowed_(false),
      start_time_(sys_thread_cpu_ns()) {
  scanline_program_acquire(program_);
  reset();
}

ARMAssembler::~ARMAssembler() { scanline_program_release(program_); }

void ARMAssembler::reset() {
  base_ = cursor_ = program_->code;
  // A program without a buffer has room for nothing: every emit overflows.
  limit_ = base_ ? base_ + SCANLINE_PROGRAM_BYTES / 4 : nullptr;
  prologue_at_ = nullptr;
  overflowed_ = base_ == nullptr;
  fixups_.clear();
  labels_.clear();
  label_at_.clear();
  comments_.clear();
}

void ARMAssembler::emit(uint32_t word) {
  if (cursor_ == limit_) {
    overflowed_ = true;
    return;
  }
  *cursor_++ = word;
}

static uint32_t branch_offset(const uint32_t* from, const uint32_t* to) {
  intptr_t bytes = reinterpret_cast<intptr_t>(to) - (reinterpret_cast<intptr_t>(from) + 8);
  return uint32_t(bytes >> 2) & 0xFFFFFF;
}

int ARMAssembler::finish(const char* name) {
  for (size_t i = fixups_.size(); i-- > 0;) {
    auto found = labels_.find(fixups_[i].label);
    if (found == labels_.end()) {
      raster_fatal("ARMAssembler", "error resolving branch targets, target_pc is null");
    }
    *fixups_[i].at |= branch_offset(fixups_[i].at, found->second);
  }
  scanline_program_shrink(program_, int32_t((cursor_ - base_) * 4));
  long long ns = static_cast<long long>(sys_thread_cpu_ns() - start_time_);
  platform_log(PLATFORM_LOG_INFO, "ARMAssembler", GENERATED_LINE, name, instruction_count(),
               static_cast<void*>(base_), static_cast<void*>(cursor_), ns);
  // Read for every program, so that the listing can be switched on while
  // the program runs.
  char value[PROPERTY_VALUE_MAX];
  property_get("debug.rf.disasm", value, "0");
  if (strtol(value, nullptr, 10) != 0) {
    printf(GENERATED_LINE, name, instruction_count(), static_cast<void*>(base_),
           static_cast<void*>(cursor_), ns);
    print_listing(name);
  }
  return 0;
}

static uint32_t listing_read(uint32_t address, void* cookie) {
  const uint32_t* base = static_cast<const uint32_t*>(cookie);
  uint32_t base_address = uint32_t(reinterpret_cast<uintptr_t>(base));
  return base[(address - base_address) / 4];
}

void ARMAssembler::print_listing(const char* name) {
  if (name) printf("%s:\n", name);
  DisassemblerCallbacks callbacks = disassembler_stdout_callbacks();
  callbacks.read_word = listing_read;
  callbacks.cookie = base_;
  for (const uint32_t* at = base_; at < cursor_; at++) {
    auto label = label_at_.find(at);
    if (label != label_at_.end()) printf("%s:\n", label->second.c_str());
    auto comments = comments_.find(at);
    if (comments != comments_.end()) {
      for (const std::string& text : comments->second) printf("; %s\n", text.c_str());
    }
    uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(at));
    printf("%08x:    %08x    ", address, *at);
    disassemble_instruction(&callbacks, address);
  }
  fflush(stdout);
}

// STMFD sp!, {r4-r11, lr}; the epilogue narrows it to the registers used.
void ARMAssembler::emit_prologue() {
  prologue_at_ = cursor_;
  emit_stm(COND_AL, MODE_FD, SP, 1, 0x4FF0);
}

// LDMFD sp!, {touched callee-saved, lr}; BX lr
void ARMAssembler::emit_epilogue(uint32_t touched) {
  uint32_t saved = touched & 0x4FF0;
  bool has_prologue = prologue_at_ != nullptr && prologue_at_ < cursor_;
  if (saved != 0) {
    if (has_prologue) *prologue_at_ = 0xE92D0000 | saved | 0x4000;
    emit_ldm(COND_AL, MODE_FD, SP, 1, saved | 0x4000);
  } else if (has_prologue) {
    *prologue_at_ = 0xE1A00000;  // MOV r0, r0
  }
  emit_bx(COND_AL, LR);
}

void ARMAssembler::add_comment(const char* text) { comments_[cursor_].push_back(text); }

// <op>{cond}{s} rd, rn, operand2
void ARMAssembler::emit_alu(int opcode, int cond, int s, int rd, int rn, uint32_t operand2) {
  emit(uint32_t(cond) << 28 | uint32_t(opcode) << 21 | uint32_t(s) << 20 | rn << 16 | rd << 12 |
       operand2);
}

// MLA{cond}{s} rd, rm, rs, rn
void ARMAssembler::emit_mla(int cond, int s, int rd, int rm, int rs, int rn) {
  // rd may not equal rm: swap the multiplicands.
  if (rd == rm) {
    int t = rm;
    rm = rs;
    rs = t;
  }
  emit(uint32_t(cond) << 28 | 0x00200090 | s << 20 | rd << 16 | rn << 12 | rs << 8 | rm);
}

// MUL{cond}{s} rd, rm, rs
void ARMAssembler::emit_mul(int cond, int s, int rd, int rm, int rs) {
  if (rd == rm) {
    int t = rm;
    rm = rs;
    rs = t;
  }
  emit(uint32_t(cond) << 28 | 0x00000090 | s << 20 | rd << 16 | rs << 8 | rm);
}

static uint32_t long_multiply(uint32_t base, int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  return uint32_t(cond) << 28 | base | s << 20 | rdhi << 16 | rdlo << 12 | rs << 8 | rm;
}

// UMULL{cond}{s} rdlo, rdhi, rm, rs
void ARMAssembler::emit_umull(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  emit(long_multiply(0x00800090, cond, s, rdlo, rdhi, rm, rs));
}
// UMLAL{cond}{s} rdlo, rdhi, rm, rs
void ARMAssembler::emit_umlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  emit(long_multiply(0x00A00090, cond, s, rdlo, rdhi, rm, rs));
}
// SMULL{cond}{s} rdlo, rdhi, rm, rs
void ARMAssembler::emit_smull(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  emit(long_multiply(0x00C00090, cond, s, rdlo, rdhi, rm, rs));
}
// SMLAL{cond}{s} rdlo, rdhi, rm, rs
void ARMAssembler::emit_smlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  emit(long_multiply(0x00E00090, cond, s, rdlo, rdhi, rm, rs));
}

// B{cond} target
void ARMAssembler::emit_b(int cond, uint32_t* target) {
  emit(uint32_t(cond) << 28 | 0x0A000000 | branch_offset(cursor_, target));
}
// BL{cond} target
void ARMAssembler::emit_bl(int cond, uint32_t* target) {
  emit(uint32_t(cond) << 28 | 0x0B000000 | branch_offset(cursor_, target));
}
// BX{cond} rn
void ARMAssembler::emit_bx(int cond, int rn) { emit(uint32_t(cond) << 28 | 0x012FFF10 | rn); }

void ARMAssembler::define_label(const char* name) {
  labels_[name] = cursor_;
  label_at_[cursor_] = name;
}

// B{cond} label: the offset is filled in by finish().
void ARMAssembler::emit_b_label(int cond, const char* name) {
  if (cursor_ != limit_) fixups_.push_back(Fixup{name, cursor_});
  emit(uint32_t(cond) << 28 | 0x0A000000);
}
void ARMAssembler::emit_bl_label(int cond, const char* name) {
  if (cursor_ != limit_) fixups_.push_back(Fixup{name, cursor_});
  emit(uint32_t(cond) << 28 | 0x0B000000);
}

uint32_t* ARMAssembler::label_address(const char* name) {
  auto found = labels_.find(name);
  return found == labels_.end() ? nullptr : found->second;
}

static uint32_t transfer(uint32_t base, int cond, int rd, int rn, uint32_t offset) {
  return uint32_t(cond) << 28 | base | rn << 16 | rd << 12 | offset;
}

// LDR{cond} rd, <address>
void ARMAssembler::emit_ldr(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x04100000, cond, rd, rn, offset));
}
// LDR{cond}B rd, <address>
void ARMAssembler::emit_ldrb(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x04500000, cond, rd, rn, offset));
}
// STR{cond} rd, <address>
void ARMAssembler::emit_str(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x04000000, cond, rd, rn, offset));
}
// STR{cond}B rd, <address>
void ARMAssembler::emit_strb(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x04400000, cond, rd, rn, offset));
}
// LDR{cond}H rd, <address>
void ARMAssembler::emit_ldrh(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x001000B0, cond, rd, rn, offset));
}
// LDR{cond}SB rd, <address>
void ARMAssembler::emit_ldrsb(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x001000D0, cond, rd, rn, offset));
}
// LDR{cond}SH rd, <address>
void ARMAssembler::emit_ldrsh(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x001000F0, cond, rd, rn, offset));
}
// STR{cond}H rd, <address>
void ARMAssembler::emit_strh(int cond, int rd, int rn, uint32_t offset) {
  emit(transfer(0x000000B0, cond, rd, rn, offset));
}

// P and U of each block mode (ED FD EA FA IB IA DB DA) for loads and stores.
static const uint8_t LOAD_P[8] = {1, 0, 1, 0, 1, 0, 1, 0};
static const uint8_t LOAD_U[8] = {1, 1, 0, 0, 1, 1, 0, 0};
static const uint8_t STORE_P[8] = {0, 1, 0, 1, 1, 0, 1, 0};
static const uint8_t STORE_U[8] = {0, 0, 1, 1, 1, 1, 0, 0};

// LDM{cond}<mode> rn{!}, {list}
void ARMAssembler::emit_ldm(int cond, int mode, int rn, int writeback, uint32_t list) {
  mode &= 7;
  emit(uint32_t(cond) << 28 | 0x08100000 | LOAD_P[mode] << 24 | LOAD_U[mode] << 23 |
       writeback << 21 | rn << 16 | (list & 0xFFFF));
}
// STM{cond}<mode> rn{!}, {list}
void ARMAssembler::emit_stm(int cond, int mode, int rn, int writeback, uint32_t list) {
  mode &= 7;
  emit(uint32_t(cond) << 28 | 0x08000000 | STORE_P[mode] << 24 | STORE_U[mode] << 23 |
       writeback << 21 | rn << 16 | (list & 0xFFFF));
}

// SWP{cond} rd, rm, [rn]
void ARMAssembler::emit_swp(int cond, int rn, int rd, int rm) {
  emit(uint32_t(cond) << 28 | 0x01000090 | rn << 16 | rd << 12 | rm);
}
// SWP{cond}B rd, rm, [rn]
void ARMAssembler::emit_swpb(int cond, int rn, int rd, int rm) {
  emit(uint32_t(cond) << 28 | 0x01400090 | rn << 16 | rd << 12 | rm);
}
// SWI{cond} comment
void ARMAssembler::emit_swi(int cond, uint32_t comment) {
  emit(uint32_t(cond) << 28 | 0x0F000000 | (comment & 0xFFFFFF));
}

// PLD <address>: only pre-indexed without writeback exists.
void ARMAssembler::emit_pld(int rn, uint32_t offset) {
  if ((offset & 0x01200000) != 0x01000000) raster_fatal("ARMAssembler", "PLD only P=1, W=0");
  emit(0xF550F000 | rn << 16 | offset);
}

// CLZ{cond} rd, rm
void ARMAssembler::emit_clz(int cond, int rd, int rm) {
  emit(uint32_t(cond) << 28 | 0x016F0F10 | rd << 12 | rm);
}

static uint32_t saturating(uint32_t base, int cond, int rd, int rm, int rn) {
  return uint32_t(cond) << 28 | base | rn << 16 | rd << 12 | rm;
}
// QADD{cond} rd, rm, rn
void ARMAssembler::emit_qadd(int cond, int rd, int rm, int rn) {
  emit(saturating(0x01000050, cond, rd, rm, rn));
}
// QDADD{cond} rd, rm, rn
void ARMAssembler::emit_qdadd(int cond, int rd, int rm, int rn) {
  emit(saturating(0x01400050, cond, rd, rm, rn));
}
// QSUB{cond} rd, rm, rn
void ARMAssembler::emit_qsub(int cond, int rd, int rm, int rn) {
  emit(saturating(0x01200050, cond, rd, rm, rn));
}
// QDSUB{cond} rd, rm, rn
void ARMAssembler::emit_qdsub(int cond, int rd, int rm, int rn) {
  emit(saturating(0x01600050, cond, rd, rm, rn));
}

// SMUL<x><y>{cond} rd, rm, rs
void ARMAssembler::emit_smul_xy(int cond, int xy, int rd, int rm, int rs) {
  emit(uint32_t(cond) << 28 | 0x01600080 | xy << 4 | rd << 16 | rs << 8 | rm);
}
// SMULW<y>{cond} rd, rm, rs
void ARMAssembler::emit_smulw_y(int cond, int y, int rd, int rm, int rs) {
  emit(uint32_t(cond) << 28 | 0x012000A0 | y << 4 | rd << 16 | rs << 8 | rm);
}
// SMLA<x><y>{cond} rd, rm, rs, rn
void ARMAssembler::emit_smla_xy(int cond, int xy, int rd, int rm, int rs, int rn) {
  emit(uint32_t(cond) << 28 | 0x01000080 | xy << 4 | rd << 16 | rn << 12 | rs << 8 | rm);
}
// SMLAL<x><y>{cond} rdlo, rdhi, rm, rs
void ARMAssembler::emit_smlal_xy(int cond, int xy, int rdhi, int rdlo, int rs, int rm) {
  emit(uint32_t(cond) << 28 | 0x01400080 | xy << 4 | rdhi << 16 | rdlo << 12 | rs << 8 | rm);
}
// SMLAW<y>{cond} rd, rm, rs, rn
void ARMAssembler::emit_smlaw_y(int cond, int y, int rd, int rm, int rs, int rn) {
  emit(uint32_t(cond) << 28 | 0x01200080 | y << 4 | rd << 16 | rn << 12 | rs << 8 | rm);
}
