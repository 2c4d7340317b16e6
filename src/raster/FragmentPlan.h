// The fragment plan: a ScanlineNeeds key decoded into every decision that
// fixes a pixel's value: which components are built and from what, the
// width of each intermediate value, which lerp form, factor widths, shifts,
// dither alignment, and the whole-pixel steps (depth, fetches, logic
// operation, colour mask).
//
// Two back ends run the same plan: the portable evaluator
// (FragmentPipeline.cpp) and the ARM code generator. Neither makes a
// precision decision of its own; the helpers at the end of this file define
// the arithmetic of each step exactly, so that both produce the same bits.
//
// Values. A component value V of width W is an unsigned integer in
// [0, 2^W): the generator may keep it anywhere in a register with other bits
// around it, but whatever it keeps must give this value. Factors are the
// exception: a factor of width w lies in [0, 2^w] (2^w meaning 1.0).
//
// Per pixel, in this order:
//   1. depth test (and the write when no alpha test follows), discarding
//      before the texture fetches;
//   2. texel fetch for each unit with `fetch`;
//   3. destination load when `fetch_dest`;
//   4. the fragment: `fragment` chooses the raw texel (direct copy), the
//      packed colour word as it is, or the components alpha, red, green,
//      blue, each running its `steps` then `downshift_merge`; the depth write
//      sits between alpha and red when an alpha test exists;
//   5. logic operation, colour mask, store (unless `all_masked`);
//   6. every iterator advances by one pixel, also for discarded pixels.
//
// Decisions a back end must share (the portable evaluator is the reference):
//   - texture slot k is the k-th enabled unit (see ScanlineBlock);
//   - wrap codes other than repeat clamp; one-to-one needs both codes 2;
//     environment codes 5-7 modulate; blend factor codes 11-15 are zero;
//   - nearest clamp clamps u to 0..size-1; linear clamp clamps the integer
//     part the same way (a coordinate before the first texel samples it
//     with fraction 0), and the last column or row has offset 0;
//   - bilinear weights with fractions fu, fv of e bits and n = 2e - w:
//     right (fu * (2^e - fv)) >> n, lower ((2^e - fu) * fv) >> n,
//     lower right (fu * fv) >> n, top left 2^w minus the three;
//   - the modulate product keeps its top 8 bits (keep_shift); DECAL and
//     BLEND environments and fog are lerps at the widths of their steps;
//   - GL_SRC_ALPHA_SATURATE as a colour factor is the source alpha factor;
//     a narrower source is not widened before blending; S + D aligns the
//     narrower to the wider by a left shift;
//   - smooth colour: the start is lifted once per span when the last pixel
//     would be negative, then a negative start becomes 0 (no antialiasing);
//     with antialiasing each value is clamped to 0..255 at use;
//   - the depth test compares the buffer's halfword with z >> 16 (logical);
//   - direct copy and the packed word as the pixel also need the alpha test
//     off and no antialiasing, so that neither step is skipped.
#pragma once

#include <stdint.h>

#include "raster/PixelFormat.h"
#include "raster/ScanlineNeeds.h"

enum : uint8_t {
  // ComponentInfo bits.
  COMP_MASKED = 1 << 0,
  COMP_COMPUTED = 1 << 1,
  COMP_SOURCE_ALPHA = 1 << 2,  // alpha only: blending or the alpha test needs it
  COMP_REPLACED = 1 << 3,
  COMP_ITERATED = 1 << 4,
  COMP_SMOOTH = 1 << 5,
  COMP_BLENDED = 1 << 6,
  COMP_FOGGED = 1 << 7,
};

// Where the iterated (or flat) colour comes from.
enum PlanColorSource : uint8_t {
  // packed_color, in the colour buffer's format (low byte for 1-byte
  // formats, low half for 2-byte ones); components at the buffer's ranges.
  COLOR_FLAT_PACKED,
  // packed_color_8888: red bits 0-7, green 8-15, blue 16-23, alpha 24-31.
  COLOR_FLAT_8888,
  // The 8.16 value at xl: block row value + xl * dx, + dx per pixel; the
  // component is bits 16-23 (width 8). Without antialiasing the start is
  // adjusted once per span (see plan_smooth_start); with antialiasing each
  // value is clamped at use (plan_smooth_clamped).
  COLOR_SMOOTH,
};

enum PlanFragment : uint8_t {
  FRAGMENT_COMPONENTS,   // build the components
  FRAGMENT_DIRECT_COPY,  // the single texel as fetched is the pixel
  FRAGMENT_FLAT_PACKED,  // `packed_word_mask` & packed_color is the pixel
};

enum PlanOp : uint8_t {
  PLAN_ITERATED,    // V = the iterated colour component (plan.color_source)
  PLAN_REPLACE,     // V = T
  PLAN_MODULATE,    // see PlanModulate
  PLAN_DECAL,       // V = lerp form two (A = V limited, B = T, f = texel alpha factor)
  PLAN_ENV_BLEND,   // rgb: lerp form two (A = V, B = env colour byte, f = T factor)
  PLAN_ADD,         // V = saturate(widen(V) + widen(T))
  PLAN_COVERAGE,    // V = ((V << 1) * coverage) >> 16, width unchanged
  PLAN_ALPHA_TEST,  // discard unless V compares to alpha_ref >> (24 - W) as alpha_func says
  PLAN_SAVE_ALPHA,  // source alpha = top min(W, 8) bits of V
  PLAN_FOG,         // lerp form one (A = V, B = fog colour byte, f = fog clamped, 16 bits)
  PLAN_BLEND,       // see PlanBlendMode
};

enum PlanModulate : uint8_t {
  MODULATE_TEXEL_ONE_BIT,     // T has 1 bit: V where T is 1, else 0 (width of V)
  MODULATE_FRAGMENT_ONE_BIT,  // V has 1 bit: T where V is 1, else 0 (width of T)
  MODULATE_PRODUCT,           // V' = V >> f_shift; product with the narrower corrected
};

// The factor of a blend term.
enum PlanFactorBase : uint8_t {
  FACTOR_ZERO,
  FACTOR_ONE,
  FACTOR_SOURCE,        // the source component itself (GL_SRC_COLOR)
  FACTOR_SOURCE_ALPHA,  // the saved source alpha (GL_SRC_ALPHA, and SATURATE for colour)
  FACTOR_DEST_ALPHA,    // the destination's alpha component
  FACTOR_DEST,          // the destination component itself (GL_DST_COLOR)
};

struct PlanFactor {
  uint8_t base;        // PlanFactorBase
  uint8_t one_minus;   // 2^w - f
  uint8_t base_width;  // w: width of the base value
  uint8_t width;       // min(w, 8): the factor's width after shifting down
};

enum PlanBlendMode : uint8_t {
  BLEND_LERP_SOURCE,   // D + (S - D) * f: form one, A = S, B = D, factor f
  BLEND_LERP_DEST,     // S + (D - S) * g: form two, A = S, B = D, factor g
  BLEND_ZERO,          // 0
  BLEND_DEST,          // D
  BLEND_DEST_TIMES,    // D * g
  BLEND_SOURCE_PLUS_DEST,       // saturate(S + D), both aligned to the wider by a left shift
  BLEND_DEST_TIMES_PLUS_SOURCE, // saturate(D * g + S)
  BLEND_SOURCE_TIMES,           // S * f (S first cut to at most 15 bits)
  BLEND_SOURCE_TIMES_PLUS_DEST, // saturate(S * f + D)
  BLEND_BOTH,                   // saturate(D * g + (S * f))
};

struct PlanStep {
  uint8_t op;         // PlanOp
  uint8_t unit;       // texture ops: the unit whose texel gives T
  uint8_t in_width;   // W before the step (0 for the first one)
  uint8_t out_width;  // W after
  uint8_t t_width;    // texture ops: width of T; blending: width of D
  uint8_t mode;       // PLAN_MODULATE: PlanModulate; PLAN_BLEND: PlanBlendMode
  uint8_t f_shift;    // PLAN_MODULATE / PLAN_DECAL: right shift limiting V first
  uint8_t correct_texel;  // MODULATE_PRODUCT: 1 if T gets x + (x >> (w - 1)), 0 if V does
  uint8_t keep_shift;     // MODULATE_PRODUCT: right shift keeping at most 8 bits
  uint8_t alpha_width;    // PLAN_DECAL: width of the texel alpha
  PlanFactor f, g;        // PLAN_BLEND: source and destination factors
};

enum { PLAN_MAX_STEPS = 10 };

struct PlanComponent {
  uint8_t info;   // COMP_* bits
  uint8_t built;  // steps run: computed, or alpha needed as a source
  uint8_t merged; // downshift_merge runs (computed)
  uint8_t step_count;
  PlanStep steps[PLAN_MAX_STEPS];
  // Source-format position of the iterated colour (COLOR_FLAT_PACKED uses
  // the buffer's range, COLOR_FLAT_8888 the byte, COLOR_SMOOTH bits 16-23).
  uint8_t iter_high, iter_low;
  // Conversion to the buffer: V of width s becomes d bits at dest_low.
  uint8_t dest_high, dest_low;
  uint8_t final_width;  // s
};

enum PlanFilter : uint8_t {
  FILTER_NEAREST,
  FILTER_SPREAD16,  // 2-byte texels spread to (t | t << k) & mask, w-bit weights
  FILTER_BYTE,      // 1-byte texels with the full 2e-bit weights
  FILTER_PAIRS32,   // 4-byte texels as two pairs of 8-bit components, 8-bit weights
};

struct PlanTexture {
  uint8_t present;  // the key has a texture word for this unit
  uint8_t format;
  PixelFormatInfo info;
  uint8_t bytes;           // per texel
  uint8_t s_mode, t_mode;  // NEEDS_WRAP_*
  uint8_t env;             // NEEDS_ENV_*
  uint8_t filter;          // PlanFilter
  uint8_t filter_bits;     // e: fraction bits of u and v (0 for nearest)
  uint8_t weight_bits;     // w
  uint8_t spread_shift;    // k (FILTER_SPREAD16)
  uint32_t spread_mask;
  uint8_t component_mask;  // components the format has (bit = component index)
  uint8_t fetch;           // some step uses this unit's texel
  // Each component's range in the fetched (after filtering) texel word.
  struct {
    uint8_t high, low;
  } texel[4];
};

struct FragmentPlan {
  ScanlineNeeds needs;

  uint8_t color_format;
  PixelFormatInfo color;  // the colour buffer's format
  uint16_t alpha_func;    // GL_NEVER .. GL_ALWAYS
  uint16_t depth_func;
  uint8_t depth_write;
  uint8_t depth_used;        // a depth test or depth writes exist
  uint8_t depth_write_early; // the write happens with the early test (alpha function ALWAYS)
  uint8_t antialias;
  uint8_t dither;            // off when every component is masked
  uint8_t fog;
  uint8_t smooth;
  uint8_t perspective;

  uint32_t blend_src, blend_dst, blend_src_alpha, blend_dst_alpha;  // GL values
  uint8_t blend_needs_color, blend_needs_alpha;  // classification bits (2 src, 0, 1, 3 dst)
  uint8_t logic_op;     // low four bits of the GL value
  uint8_t logic_class;  // 0 copy, 1 clear/set, 5 noop/invert, 3 copy-inverted, 7 other
  uint8_t blended_mask, masked_mask, replaced_mask;
  uint8_t all_masked;
  uint8_t color_mask_step;  // some but not all existing components masked
  uint32_t written_bits;    // union of the ranges of written components
  uint8_t fetch_dest;

  uint8_t fragment;      // PlanFragment
  uint8_t color_source;  // PlanColorSource
  uint32_t packed_word_mask;  // FRAGMENT_FLAT_PACKED: bits kept of the packed word
  uint8_t source_alpha_width; // width of the saved source alpha
  uint8_t texture_count;

  PlanTexture unit[2];
  PlanComponent component[4];  // alpha, red, green, blue
};

// Decodes `needs` with the format table `formats` (34 entries).
void decode_fragment_plan(const ScanlineNeeds& needs, const PixelFormatInfo* formats,
                          FragmentPlan* plan);

// ---- the arithmetic of the steps --------------------------------------------

inline uint32_t plan_mask(int width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

// Shifts that, like the processor's register shifts, give 0 from 32 on.
// Widths that large only come with keys whose plan logged an overflow.
inline uint32_t plan_shl(uint32_t v, int n) { return n >= 32 ? 0 : v << n; }
inline uint32_t plan_shr(uint32_t v, int n) { return n >= 32 ? 0 : v >> n; }

// Brings a value from width `from` to width `to` by shifting (no rounding).
inline uint32_t plan_rescale(uint32_t v, int from, int to) {
  return from >= to ? plan_shr(v, from - to) : plan_shl(v, to - from);
}

// Widens v from `from` to `to` bits by repeating its bit pattern
// (5 to 8 bits: v << 3 | v >> 2); a 1-bit value becomes all ones or 0.
inline uint32_t plan_replicate(uint32_t v, int from, int to) {
  if (from >= to) return plan_shr(v, from - to);
  if (from == 1) return plan_shl(v, to) - v;
  uint32_t r = plan_shl(v, to - from);
  for (int filled = from; filled < to; filled += filled) r |= plan_shr(r, filled);
  return r;
}

// x + (x >> (w - 1)): the maximum 2^w - 1 becomes 2^w.
inline uint32_t plan_correct(uint32_t x, int w) { return x + (x >> (w - 1)); }

// A factor from its base value.
inline uint32_t plan_factor(uint32_t x, const PlanFactor& f) {
  if (f.base == FACTOR_ZERO) return 0;
  if (f.base == FACTOR_ONE) return 1u << f.width;
  uint32_t v = plan_correct(x, f.base_width);
  if (f.one_minus) v = plan_shl(1, f.base_width) - v;
  return v >> (f.base_width - f.width);
}

// The multiply-add: diff (signed, width v) * factor (width fs) + the addend
// of width `as` moved to width v + fs (shifted, or widened by replication
// when dithering and narrower). 32-bit two's complement arithmetic.
inline uint32_t plan_mul_add(int32_t diff, uint32_t factor, uint32_t addend, int v, int fs, int as,
                             bool dither) {
  const int n = v + fs;
  uint32_t a;
  if (as < n)
    a = dither ? plan_replicate(addend, as, n) : plan_shl(addend, n - as);
  else
    a = plan_shr(addend, as - n);
  return (uint32_t)diff * factor + a;
}

// Lerp form one: B + (A - B) * f at width wb + fs.
inline uint32_t plan_lerp_one(uint32_t a, int wa, uint32_t b, int wb, uint32_t f, int fs,
                              bool dither) {
  const int32_t diff = (int32_t)plan_rescale(a, wa, wb) - (int32_t)b;
  return plan_mul_add(diff, f, b, wb, fs, wb, dither);
}

// Lerp form two: A + (B - A) * f at width wb + fs, A added at its own width.
inline uint32_t plan_lerp_two(uint32_t a, int wa, uint32_t b, int wb, uint32_t f, int fs,
                              bool dither) {
  const int32_t diff = (int32_t)b - (int32_t)plan_rescale(a, wa, wb);
  return plan_mul_add(diff, f, a, wb, fs, wa, dither);
}

inline uint32_t plan_saturate(uint32_t v, int width) {
  return width < 32 && v >= (1u << width) ? (1u << width) - 1 : v;
}

// The dither value (0..63) aligned to end just below the lowest kept bit
// when width s is reduced to d.
inline uint32_t plan_dither_aligned(uint32_t dither, int s, int d) {
  const int shift = s - d - 6;
  return shift > 0 ? plan_shl(dither, shift) : shift == 0 ? dither : plan_shr(dither, -shift);
}

// Reduces V of width s to d bits (truncation; dithering first when on).
inline uint32_t plan_downshift(uint32_t v, int s, int d, bool dither, uint32_t dither_value) {
  if (s < d) return plan_shl(v, d - s);
  if (s == d) return v;
  if (dither) v = v - plan_shr(v, d) + plan_dither_aligned(dither_value, s, d);
  return plan_shr(v, s - d) & plan_mask(d);
}
