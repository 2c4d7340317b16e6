// The fragment pipeline code generator: turns one ScanlineNeeds key into an
// ARM function that draws one span, `scanline(ctx)`.
//
// It runs the same FragmentPlan as the portable pipeline and emits, step by
// step, the integer arithmetic that FragmentPlan.h defines, so that both
// draw the same bits. Everything the key fixes is resolved here; everything
// that may change per primitive is loaded from the context at run time.
//
// Calling convention of the generated function: r0 = the context. It reads
// xl, xr, y, the colour buffer slot, packed_color / packed_color_8888,
// alpha_ref, enabled_units, the texture units' s and t, the per-unit words
// of the shared block and the dither matrix, all by their offsets in
// RasterContext; it writes nothing in the context.
#pragma once

#include <stdint.h>

#include "raster/EmitterProxy.h"
#include "raster/FragmentPlan.h"

struct RasterContext;

// Registers handed out in the order r0, r1, r2, r3, r12, r14, r4 ... r11;
// r13 and r15 are never handed out.
class RegisterPool {
 public:
  void reset();
  void reserve(int r);
  // The first free register, or r13 with the exhaustion bit set.
  int take_free();
  void release(int r);
  uint32_t touched() const { return touched_; }
  bool exhausted() const { return status_ & 1; }

 private:
  uint32_t used_ = 0;
  uint32_t touched_ = 0;
  uint32_t status_ = 0;
};

// True when the generator handles every step of the plan; other plans are
// drawn by the portable pipeline.
bool rfx_supports(const FragmentPlan& plan);

class RFXAssembler : public ScanlineGenerator {
 public:
  explicit RFXAssembler(InstructionEmitter* target);
  void begin_level(int level) override;
  int generate_scanline(const ScanlineNeeds& needs, const RasterContext* ctx) override;
  int pixels_per_loop() const override { return pixels_per_loop_; }

  // ---- operations the stages share ----
  int take_free() { return registers_.take_free(); }
  void release(int r) { registers_.release(r); }
  // Loads a pixel of `bytes` bytes at [pointer] (advancing it when `post`).
  void load_pixel(int rd, int pointer, int bytes, bool post);
  void store_pixel(int value, int pointer, int bytes, bool post);
  // rd = rn & mask over a value of `width` bits, in as few instructions as
  // the mask allows.
  void mask_with_constant(int rd, int rn, uint32_t mask, int width);

 public:
  struct Persistent;

 private:
  friend class Scratch;
  // The pipeline and its set-up (RFXAssembler.cpp).
  void setup(Persistent& p);
  void load_context(int rd, int base, long offset);
  void move_constant(int rd, uint32_t value);
  void add_constant(int rd, int rn, uint32_t value);
  void shift(int rd, int rn, int type, int amount);
  // rd = bits low..high-1 of rn (whose value has `width` bits), right-aligned.
  void extract(int rd, int rn, int high, int low, int width = 32);
  void add_scaled_to(int rd, int base, int index, int bytes);
  // rd = rm * rs (+ rn), the operands' magnitudes below 2^bits_m, 2^bits_s.
  void multiply(int rd, int rm, int bits_m, int rs, int bits_s);
  void multiply_add(int rd, int rm, int bits_m, int rs, int bits_s, int rn);
  void depth_access(const Persistent& p, bool test, bool write);
  void step_depth(const Persistent& p);
  void step_coverage(const Persistent& p);
  void epilogue();
  // The phases of generate_scanline's pixel loop.
  bool take_pixel_registers(Persistent& p);
  void fragment_color(Persistent& p);
  void logic_operation(int out, int t, int d);
  void output_pixel(const Persistent& p, int bpp);
  void step_iterators(const Persistent& p);

  // Texturing (RFXTexture.cpp).
  void setup_textures(Persistent& p, int xl, int y);
  void unit_address(int rd, int k);
  void texel_coordinate(int rd, int coordinate, int size, uint8_t mode);
  void fetch_textures(const Persistent& p);
  bool fetched_in_component(int k) const;
  int texel_of(const Persistent& p, int k, int scratch);
  void texel_component(int rd, const Persistent& p, int k, int c);
  void step_texel_pointer(const Persistent& p, int k);
  void fetch_scaled(const Persistent& p, int k);
  void fetch_linear(const Persistent& p, int k);
  void linear_axis(int u, int fraction, int offset, int size, int last, uint8_t mode, int e,
                   uint32_t step, int step_register);
  void texel_coordinate_linear(int rd, int coordinate, int size, uint8_t mode, int e);
  void skip_texels(const Persistent& p);
  void step_textures(const Persistent& p);

  // Colour arithmetic (RFXColor.cpp).
  void setup_color(Persistent& p, int xl);
  void component(Persistent& p, int c);
  void iterated_value(const Persistent& p, int c, int v);
  void texture_env_step(const Persistent& p, const PlanStep& st, int c, int v);
  void pixel_step(const Persistent& p, const PlanStep& st, int c, int v);
  void merge_component(Persistent& p, int c, int v);
  void merge(Persistent& p, int v, int type, int amount);
  void replicate(int rd, int rn, int from, int to);
  void saturate(int rd, int width);
  int bounded(int bits) const;
  bool value_exact_after(const PlanStep& st, bool exact) const;
  void mul_add(int rd, int diff, int factor, int addend, int v, int fs, int as);
  void lerp_one(int rd, int a, int wa, int b, int wb, int f, int fs);
  void lerp_two(int rd, int a, int wa, int b, int wb, int f, int fs);
  void factor(int rd, const PlanFactor& f, int s, int d, const Persistent& p);
  void blend(int v, int src, const PlanStep& st, const PlanComponent& pc, Persistent& p);
  int dest_value(const Persistent& p, int scratch);
  int dither_value(const Persistent& p, int scratch);
  bool smooth_component(int c) const;
  void step_smooth(const Persistent& p);

  // The lane form of the colour stage (RFXColorLanes.cpp): the graphics
  // layer's blending, two components per multiply. LANES_565, LANES_8888
  // or 0 when the plan is not of that form.
  enum { LANES_565 = 1, LANES_8888 = 2 };
  int lane_blend() const;
  void setup_lanes(Persistent& p);
  void blend_lanes(Persistent& p);
  bool lane_pairs(const Persistent& p) const;
  void pair_body(const Persistent& p, int pixels);
  void pair_loop(Persistent& p);
  void step_fog(const Persistent& p);

  RegisterPool registers_;
  FragmentPlan plan_;
  int level_ = 7;
  int pixels_per_loop_ = 1;
  bool bad_offset_ = false;
  bool frame_ = false;  // the function keeps words in a stack frame
  bool exact_ = true;   // the colour step's operands lie within their widths
};

// The generator the code cache runs.
ScanlineGenerator* make_rfx_assembler(InstructionEmitter* target);
