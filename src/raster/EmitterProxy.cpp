// Forwarding of every emitter operation to the owned target.
#include "raster/EmitterProxy.h"

// Passes each emitter call on to one owned target, so a caller gets the target's own behaviour and
// results. The target must come from new, because it is destroyed with delete here and in
// set_target; deleting a null target does nothing. A proxy may be built without a target, but the
// forwarding methods dereference target_ unchecked, so set_target has to come before the first
// operation.
EmitterProxy::~EmitterProxy() { delete target_; }

// Takes ownership of the new target and destroys the old one, so a pointer obtained earlier from
// target() stops being usable. Passing null leaves the proxy empty. Nothing is reset or carried
// over: the new target keeps the state it arrives with.
void EmitterProxy::set_target(InstructionEmitter* target) {
  // Without this test, setting the current target again would delete it and then keep the dangling
  // pointer.
  if (target == target_) return;
  delete target_;
  target_ = target;
}

void EmitterProxy::reset() { target_->reset(); }
int EmitterProxy::finish(const char* name) { return target_->finish(name); }
void EmitterProxy::print_listing(const char* name) { target_->print_listing(name); }
void EmitterProxy::emit_prologue() { target_->emit_prologue(); }
void EmitterProxy::emit_epilogue(uint32_t touched) { target_->emit_epilogue(touched); }
void EmitterProxy::add_comment(const char* text) { target_->add_comment(text); }
// A call the target makes to its own methods dispatches on the target, so an override in a class
// derived from this proxy does not see it.
void EmitterProxy::emit_alu(int opcode, int cond, int s, int rd, int rn, uint32_t operand2) {
  target_->emit_alu(opcode, cond, s, rd, rn, operand2);
}
void EmitterProxy::emit_mla(int cond, int s, int rd, int rm, int rs, int rn) {
  target_->emit_mla(cond, s, rd, rm, rs, rn);
}
void EmitterProxy::emit_mul(int cond, int s, int rd, int rm, int rs) {
  target_->emit_mul(cond, s, rd, rm, rs);
}
void EmitterProxy::emit_umull(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  target_->emit_umull(cond, s, rdlo, rdhi, rm, rs);
}
void EmitterProxy::emit_umlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  target_->emit_umlal(cond, s, rdlo, rdhi, rm, rs);
}
void EmitterProxy::emit_smull(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  target_->emit_smull(cond, s, rdlo, rdhi, rm, rs);
}
void EmitterProxy::emit_smlal(int cond, int s, int rdlo, int rdhi, int rm, int rs) {
  target_->emit_smlal(cond, s, rdlo, rdhi, rm, rs);
}
// The parameter target is the branch destination and hides the accessor of the same name; the
// emitter is target_.
void EmitterProxy::emit_b(int cond, uint32_t* target) { target_->emit_b(cond, target); }
void EmitterProxy::emit_bl(int cond, uint32_t* target) { target_->emit_bl(cond, target); }
void EmitterProxy::emit_bx(int cond, int rn) { target_->emit_bx(cond, rn); }
void EmitterProxy::define_label(const char* name) { target_->define_label(name); }
void EmitterProxy::emit_b_label(int cond, const char* name) { target_->emit_b_label(cond, name); }
void EmitterProxy::emit_bl_label(int cond, const char* name) { target_->emit_bl_label(cond, name); }
// The pointer is the one the target returns, so an address taken before set_target belongs to the
// old target.
uint32_t* EmitterProxy::label_address(const char* name) { return target_->label_address(name); }
void EmitterProxy::emit_ldr(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_ldr(cond, rd, rn, offset);
}
void EmitterProxy::emit_ldrb(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_ldrb(cond, rd, rn, offset);
}
void EmitterProxy::emit_str(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_str(cond, rd, rn, offset);
}
void EmitterProxy::emit_strb(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_strb(cond, rd, rn, offset);
}
void EmitterProxy::emit_ldrh(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_ldrh(cond, rd, rn, offset);
}
void EmitterProxy::emit_ldrsb(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_ldrsb(cond, rd, rn, offset);
}
void EmitterProxy::emit_ldrsh(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_ldrsh(cond, rd, rn, offset);
}
void EmitterProxy::emit_strh(int cond, int rd, int rn, uint32_t offset) {
  target_->emit_strh(cond, rd, rn, offset);
}
void EmitterProxy::emit_ldm(int cond, int mode, int rn, int writeback, uint32_t list) {
  target_->emit_ldm(cond, mode, rn, writeback, list);
}
void EmitterProxy::emit_stm(int cond, int mode, int rn, int writeback, uint32_t list) {
  target_->emit_stm(cond, mode, rn, writeback, list);
}
// The base register rn comes before rd here, unlike in the loads and stores; both are ints, so the
// compiler does not notice a swap.
void EmitterProxy::emit_swp(int cond, int rn, int rd, int rm) {
  target_->emit_swp(cond, rn, rd, rm);
}
void EmitterProxy::emit_swpb(int cond, int rn, int rd, int rm) {
  target_->emit_swpb(cond, rn, rd, rm);
}
void EmitterProxy::emit_swi(int cond, uint32_t comment) { target_->emit_swi(cond, comment); }
void EmitterProxy::emit_pld(int rn, uint32_t offset) { target_->emit_pld(rn, offset); }
void EmitterProxy::emit_clz(int cond, int rd, int rm) { target_->emit_clz(cond, rd, rm); }
void EmitterProxy::emit_qadd(int cond, int rd, int rm, int rn) {
  target_->emit_qadd(cond, rd, rm, rn);
}
void EmitterProxy::emit_qdadd(int cond, int rd, int rm, int rn) {
  target_->emit_qdadd(cond, rd, rm, rn);
}
void EmitterProxy::emit_qsub(int cond, int rd, int rm, int rn) {
  target_->emit_qsub(cond, rd, rm, rn);
}
void EmitterProxy::emit_qdsub(int cond, int rd, int rm, int rn) {
  target_->emit_qdsub(cond, rd, rm, rn);
}
void EmitterProxy::emit_smul_xy(int cond, int xy, int rd, int rm, int rs) {
  target_->emit_smul_xy(cond, xy, rd, rm, rs);
}
void EmitterProxy::emit_smulw_y(int cond, int y, int rd, int rm, int rs) {
  target_->emit_smulw_y(cond, y, rd, rm, rs);
}
void EmitterProxy::emit_smla_xy(int cond, int xy, int rd, int rm, int rs, int rn) {
  target_->emit_smla_xy(cond, xy, rd, rm, rs, rn);
}
// The high half comes first here, while emit_smlal takes rdlo before rdhi, and rs precedes rm;
// arguments copied from one call to the other would exchange the halves.
void EmitterProxy::emit_smlal_xy(int cond, int xy, int rdhi, int rdlo, int rs, int rm) {
  target_->emit_smlal_xy(cond, xy, rdhi, rdlo, rs, rm);
}
void EmitterProxy::emit_smlaw_y(int cond, int y, int rd, int rm, int rs, int rn) {
  target_->emit_smlaw_y(cond, y, rd, rm, rs, rn);
}
