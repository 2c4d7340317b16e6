// The ARM encoder: each emitting call becomes one instruction word appended
// to a ScanlineProgram's buffer. Branches to named labels are recorded and
// patched by `finish`; labels and comments feed the listing.
//
// The buffer holds 512 instructions. An emit past its end writes nothing and
// marks the assembler overflowed, so that the generation fails instead of
// running past the buffer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "raster/InstructionEmitter.h"

struct ScanlineProgram;

class ARMAssembler : public InstructionEmitter {
 public:
  // Takes a counted reference to `program` and writes into its buffer.
  explicit ARMAssembler(ScanlineProgram* program);
  ~ARMAssembler() override;

  void reset() override;
  int finish(const char* name) override;
  void print_listing(const char* name) override;
  void emit_prologue() override;
  void emit_epilogue(uint32_t touched) override;
  void add_comment(const char* text) override;
  void emit_alu(int opcode, int cond, int s, int rd, int rn, uint32_t operand2) override;
  void emit_mla(int cond, int s, int rd, int rm, int rs, int rn) override;
  void emit_mul(int cond, int s, int rd, int rm, int rs) override;
  void emit_umull(int cond, int s, int rdlo, int rdhi, int rm, int rs) override;
  void emit_umlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) override;
  void emit_smull(int cond, int s, int rdlo, int rdhi, int rm, int rs) override;
  void emit_smlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) override;
  void emit_b(int cond, uint32_t* target) override;
  void emit_bl(int cond, uint32_t* target) override;
  void emit_bx(int cond, int rn) override;
  void define_label(const char* name) override;
  void emit_b_label(int cond, const char* name) override;
  void emit_bl_label(int cond, const char* name) override;
  uint32_t* label_address(const char* name) override;
  void emit_ldr(int cond, int rd, int rn, uint32_t offset) override;
  void emit_ldrb(int cond, int rd, int rn, uint32_t offset) override;
  void emit_str(int cond, int rd, int rn, uint32_t offset) override;
  void emit_strb(int cond, int rd, int rn, uint32_t offset) override;
  void emit_ldrh(int cond, int rd, int rn, uint32_t offset) override;
  void emit_ldrsb(int cond, int rd, int rn, uint32_t offset) override;
  void emit_ldrsh(int cond, int rd, int rn, uint32_t offset) override;
  void emit_strh(int cond, int rd, int rn, uint32_t offset) override;
  void emit_ldm(int cond, int mode, int rn, int writeback, uint32_t list) override;
  void emit_stm(int cond, int mode, int rn, int writeback, uint32_t list) override;
  void emit_swp(int cond, int rn, int rd, int rm) override;
  void emit_swpb(int cond, int rn, int rd, int rm) override;
  void emit_swi(int cond, uint32_t comment) override;
  void emit_pld(int rn, uint32_t offset) override;
  void emit_clz(int cond, int rd, int rm) override;
  void emit_qadd(int cond, int rd, int rm, int rn) override;
  void emit_qdadd(int cond, int rd, int rm, int rn) override;
  void emit_qsub(int cond, int rd, int rm, int rn) override;
  void emit_qdsub(int cond, int rd, int rm, int rn) override;
  void emit_smul_xy(int cond, int xy, int rd, int rm, int rs) override;
  void emit_smulw_y(int cond, int y, int rd, int rm, int rs) override;
  void emit_smla_xy(int cond, int xy, int rd, int rm, int rs, int rn) override;
  void emit_smlal_xy(int cond, int xy, int rdhi, int rdlo, int rs, int rm) override;
  void emit_smlaw_y(int cond, int y, int rd, int rm, int rs, int rn) override;

  // Where the next instruction goes.
  uint32_t* cursor() const { return cursor_; }
  uint32_t* base() const { return base_; }
  int instruction_count() const { return int(cursor_ - base_); }
  // An emit did not fit into the buffer since the last reset.
  bool overflowed() const { return overflowed_; }

 private:
  ARMAssembler(const ARMAssembler&) = delete;
  ARMAssembler& operator=(const ARMAssembler&) = delete;
  void emit(uint32_t word);

  ScanlineProgram* program_;
  uint32_t* base_;
  uint32_t* cursor_;
  uint32_t* limit_;
  uint32_t* prologue_at_;
  bool overflowed_;
  int64_t start_time_;
  struct Fixup {
    std::string label;
    uint32_t* at;
  };
  std::vector<Fixup> fixups_;
  std::map<std::string, uint32_t*> labels_;
  std::map<const uint32_t*, std::string> label_at_;
  std::map<const uint32_t*, std::vector<std::string>> comments_;
};
