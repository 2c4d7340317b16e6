// An emitter that forwards every operation, unchanged, to a target emitter
// it owns. The fragment pipeline code generator derives from it, so that it
// can be put on any emitter (the ARM encoder, or a recorder in tests).
#pragma once

#include "raster/InstructionEmitter.h"

struct RasterContext;
struct ScanlineNeeds;

class EmitterProxy : public InstructionEmitter {
 public:
  explicit EmitterProxy(InstructionEmitter* target = nullptr) : target_(target) {}
  ~EmitterProxy() override;
  // Destroys the previous target.
  void set_target(InstructionEmitter* target);
  InstructionEmitter* target() const { return target_; }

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

 private:
  EmitterProxy(const EmitterProxy&) = delete;
  EmitterProxy& operator=(const EmitterProxy&) = delete;
  InstructionEmitter* target_;
};

// A code generator the scanline driver runs at falling optimisation levels.
class ScanlineGenerator : public EmitterProxy {
 public:
  explicit ScanlineGenerator(InstructionEmitter* target) : EmitterProxy(target) {}
  // Resets the emitter and the generator's own state and sets the level.
  virtual void begin_level(int level) = 0;
  // 0, or non-zero when the registers ran out at this level.
  virtual int generate_scanline(const ScanlineNeeds& key, const RasterContext* ctx) = 0;
  // Pixels one pass through the loop draws (the program's name counts the
  // loop's instructions per pixel).
  virtual int pixels_per_loop() const { return 1; }
};
