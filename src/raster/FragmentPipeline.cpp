// The portable fragment pipeline: runs a FragmentPlan over one span, reading
// the same context words a generated scanline reads, with the same integer
// arithmetic (FragmentPlan.h), so that both draw the same pixels.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "raster/FragmentPlan.h"
#include "raster/RasterInternal.h"

namespace {

// SMULWB: the top 32 bits of a 32 x 16 signed product.
inline int32_t smulwb(int32_t a, int32_t b) { return (int32_t)(((int64_t)a * (int16_t)b) >> 16); }
// SMLABB: 16 x 16 signed product plus an accumulator.
inline int32_t smlabb(int32_t a, int32_t b, int32_t acc) {
  // Only the low 16 bits of a and b count, so a row and a stride must fit in int16_t. The sum is
  // made unsigned because it may wrap. Row 3, stride 320 and column 10 give 970.
  return (int32_t)((uint32_t)((int32_t)(int16_t)a * (int16_t)b) + (uint32_t)acc);
}

// Going through memcpy lets p be unaligned. Sizes 2 and 4 use the host's byte order, size 3 is
// little-endian, and any other size reads nothing and gives 0.
inline uint32_t load_pixel(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return p[0];
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 3: return p[0] | p[1] << 8 | (uint32_t)p[2] << 16;
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
  }
  return 0;
}

// Bits of v above the pixel size are dropped, and exactly `bytes` bytes are written, so a 3-byte
// pixel leaves its neighbour alone.
inline void store_pixel(uint8_t* p, int bytes, uint32_t v) {
  switch (bytes) {
    case 1: p[0] = (uint8_t)v; break;
    case 2: { uint16_t h = (uint16_t)v; memcpy(p, &h, 2); break; }
    case 3: p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16); break;
    case 4: memcpy(p, &v, 4); break;
  }
}

// `high` is one past the top bit: a field in bits 11 to 15 has high 16 and low 11, a width of 5.
inline uint32_t extract(uint32_t word, int high, int low) {
  return (word >> low) & plan_mask(high - low);
}

// Pass conditions of the depth test: the buffer value compared with the
// fragment's.
inline bool depth_passes(uint16_t func, uint32_t buffer, uint32_t fragment) {
  // The operands stand the other way round from the GL names: GL_LESS asks for a fragment below
  // the buffer, so buffer 100 and fragment 90 pass.
  switch (func) {
    case GL_LESS: return buffer > fragment;
    case GL_EQUAL: return buffer == fragment;
    case GL_LEQUAL: return buffer >= fragment;
    // The caller passes 16-bit values widened with zeros, so the signed comparison orders them as
    // an unsigned one would.
    case GL_GREATER: return (int32_t)buffer < (int32_t)fragment;
    case GL_NOTEQUAL: return buffer != fragment;
    case GL_GEQUAL: return buffer <= fragment;
    case GL_ALWAYS: return true;
  }
  return false;  // GL_NEVER
}

// Pass conditions of the alpha test: the alpha compared with the reference.
inline bool alpha_passes(uint16_t func, uint32_t alpha, uint32_t ref) {
  switch (func) {
    case GL_LESS: return (int32_t)alpha < (int32_t)ref;
    case GL_EQUAL: return alpha == ref;
    case GL_LEQUAL: return alpha <= ref;
    case GL_GREATER: return alpha > ref;
    case GL_NOTEQUAL: return alpha != ref;
    case GL_GEQUAL: return alpha >= ref;
    case GL_ALWAYS: return true;
  }
  // GL_NEVER has no case of its own and ends here, as does any unlisted value, so the pixel is
  // discarded.
  return false;
}

// The codes follow the order of the GL constants from GL_CLEAR (0) to GL_SET (15), which is the
// final return. It works on whole packed words; set bits above the pixel size are lost in
// store_pixel.
inline uint32_t logic_op(uint8_t op, uint32_t s, uint32_t d) {
  switch (op) {
    case 0x0: return 0;
    case 0x1: return s & d;
    case 0x2: return s & ~d;
    case 0x3: return s;
    case 0x4: return ~s & d;
    case 0x5: return d;
    case 0x6: return s ^ d;
    case 0x7: return s | d;
    case 0x8: return ~(s | d);
    case 0x9: return ~(s ^ d);
    case 0xA: return ~d;
    case 0xB: return s | ~d;
    case 0xC: return ~s;
    case 0xD: return ~s | d;
    case 0xE: return ~(s & d);
  }
  return 0xFFFFFFFF;
}

// A texture slot's iterators for the span.
struct SlotState {
  // scanline_portable_steps fills plan, unit and texel for both slots, but the remaining fields
  // only for a slot that is fetched: `pointer` for one-to-one, s and t otherwise.
  const PlanTexture* plan;
  const TextureUnit* unit;
  int32_t width, height, stride;
  const uint8_t* data;
  const uint8_t* pointer;  // one-to-one
  int32_t s, t, s_dx, t_dx;
  uint32_t texel;
};

// u (or v) from a coordinate for nearest (e = 0) or linear filtering.
inline int32_t texel_coord(int32_t s, int32_t size, uint8_t mode, int e) {
  // When repeating, the full 32-bit range of s spans the image once, so integer overflow does the
  // wrapping. With size 64 and e = 0, s = 0x80000000 becomes 0x8000, and 0x8000 * 64 >> 16 is
  // texel 32.
  if (mode == NEEDS_WRAP_REPEAT) return smulwb((int32_t)((uint32_t)s >> (16 - e)), size);
  int32_t u = s >> (16 - e);
  // Only nearest filtering clamps here; linear_axis needs the unclamped value to know when to drop
  // the fraction.
  if (e == 0) {
    if (u < 0) u = 0;
    if (u > size - 1) u = size - 1;
  }
  return u;
}

// Integer part, fraction and the byte offset to the next texel of a linear
// coordinate. `step` is the byte distance of one texel along the axis.
inline void linear_axis(int32_t u, int32_t size, uint8_t mode, int e, int32_t step,
                        int32_t* index, uint32_t* fraction, int32_t* offset) {
  // Texel centres lie at half coordinates, so half a texel is taken off first. With e = 4, u = 512
  // (texel 32.0) becomes 504: index 31 and fraction 8, midway between texels 31 and 32. e must be
  // at least 1.
  u -= 1 << (e - 1);
  uint32_t f = (uint32_t)u & plan_mask(e);
  int32_t i = u >> e;
  if (mode == NEEDS_WRAP_REPEAT) {
    // The half-texel shift can take the index to -1, which is the last texel; its neighbour is
    // then texel 0, reached by a negative offset.
    if (i < 0) i = size - 1;
    *offset = i == size - 1 ? -(size - 1) * step : step;
  } else {
    // Clamped to the edge: coordinates outside sample the border texel.
    if (i < 0) i = 0, f = 0;
    // On the last texel the offset is 0, so the fraction mixes the texel with itself and nothing
    // past the edge is read.
    if (i >= size - 1) {
      if (i > size - 1) f = 0;
      i = size - 1;
    }
    *offset = i == size - 1 ? 0 : step;
  }
  *index = i;
  *fraction = f;
}

// Reads the slot's texel at its current position without advancing it. Strides count texels, hence
// the multiplication by t.bytes. Filtered results may have wider fields than the stored texel, and
// the plan's texel positions must describe that wider layout.
uint32_t fetch_texel(SlotState& st) {
  const PlanTexture& t = *st.plan;
  if (t.s_mode == NEEDS_WRAP_ONE_TO_ONE) return load_pixel(st.pointer, t.bytes);
  if (st.width <= 0 || st.height <= 0) return 0;  // an empty image has no texel to clamp to
  const int e = t.filter_bits;
  const int32_t u = texel_coord(st.s, st.width, t.s_mode, e);
  const int32_t v = texel_coord(st.t, st.height, t.t_mode, e);
  if (t.filter == FILTER_NEAREST)
    return load_pixel(st.data + (ptrdiff_t)smlabb(v, st.stride, u) * t.bytes, t.bytes);

  int32_t ui, vi, right, below;
  uint32_t fu, fv;
  linear_axis(u, st.width, t.s_mode, e, t.bytes, &ui, &fu, &right);
  linear_axis(v, st.height, t.t_mode, e, st.stride * t.bytes, &vi, &fv, &below);
  const uint8_t* p = st.data + (ptrdiff_t)smlabb(vi, st.stride, ui) * t.bytes;
  const uint32_t tl = load_pixel(p, t.bytes), tr = load_pixel(p + right, t.bytes);
  const uint32_t bl = load_pixel(p + below, t.bytes), br = load_pixel(p + below + right, t.bytes);
  // Weights of w bits summing to 2^w; the top-left texel takes the rest.
  const uint32_t one = 1u << e, n = 2 * e - t.weight_bits;
  // The products have 2 * e bits and the shift leaves weight_bits, which therefore may not exceed
  // 2 * e. With e = 4, weight_bits = 8, fu = 8 and fv = 4, the weights are 96 right, 32 below, 32
  // diagonal and 96 for the top left. Bits lost in the shifts go to the top left, so the sum stays
  // exact.
  const uint32_t w_r = (fu * (one - fv)) >> n, w_b = ((one - fu) * fv) >> n;
  const uint32_t w_rb = (fu * fv) >> n;
  const uint32_t w_tl = (1u << t.weight_bits) - w_r - w_b - w_rb;
  switch (t.filter) {
    // Spreading opens gaps between the fields so that one multiplication weights them together.
    // The sum is not shifted back, so each field comes out weight_bits wider.
    case FILTER_SPREAD16: {
      auto spread = [&](uint32_t x) { return (x | x << t.spread_shift) & t.spread_mask; };
      return spread(tl) * w_tl + spread(tr) * w_r + spread(bl) * w_b + spread(br) * w_rb;
    }
    // A single field needs no gaps, and it too stays unshifted: a uniform 255 with weights summing
    // to 256 gives 65280.
    case FILTER_BYTE:
      return tl * w_tl + tr * w_r + bl * w_b + br * w_rb;
    // Alternate bytes are weighted in two 16-bit lanes. Weights summing to 256 keep a lane at
    // 65280 or less, so no carry reaches the next one. The shift and masks return the bytes to
    // their original places.
    case FILTER_PAIRS32: {
      const uint32_t m = 0x00FF00FF;
      const uint32_t lo = (tl & m) * w_tl + (tr & m) * w_r + (bl & m) * w_b + (br & m) * w_rb;
      const uint32_t hi = ((tl >> 8) & m) * w_tl + ((tr >> 8) & m) * w_r +
                          ((bl >> 8) & m) * w_b + ((br >> 8) & m) * w_rb;
      return ((lo >> 8) & m) | (hi & ~m);
    }
  }
  return tl;
}

// Scratch shared by the steps of a pixel. The slots and smooth iterate along the span, while
// source_alpha keeps the last value a PLAN_SAVE_ALPHA step stored, so that step must run before a
// blend that uses it.
struct PixelState {
  const FragmentPlan* plan;
  RasterContext* ctx;
  SlotState slot[2];
  int32_t smooth[4];
  uint32_t dest;
  uint32_t dither;
  uint32_t coverage;
  int32_t fog;
  uint32_t source_alpha;
};

inline uint32_t texel_component(const PixelState& ps, int u, int c) {
  const PlanTexture& t = ps.plan->unit[u];
  return extract(ps.slot[u].texel, t.texel[c].high, t.texel[c].low);
}

inline uint32_t factor_value(const PixelState& ps, const PlanFactor& f, uint32_t s, uint32_t d) {
  uint32_t base = 0;
  switch (f.base) {
    case FACTOR_SOURCE: base = s; break;
    case FACTOR_SOURCE_ALPHA: base = ps.source_alpha; break;
    // This reads the packed destination, which stays 0 for the span unless the plan sets
    // fetch_dest.
    case FACTOR_DEST_ALPHA: {
      const PixelFormatInfo& cf = ps.plan->color;
      base = extract(ps.dest, cf.component[COMPONENT_ALPHA].high, cf.component[COMPONENT_ALPHA].low);
      break;
    }
    case FACTOR_DEST: base = d; break;
  }
  return plan_factor(base, f);
}

// Combines the source s with this component's destination field. The result's width depends on the
// mode, and the plan's following widths must agree with it.
uint32_t blend(const PixelState& ps, const PlanStep& st, const PlanComponent& pc, uint32_t s) {
  const int ws = st.in_width, wd = st.t_width, out = st.out_width;
  const bool dither = ps.plan->dither;
  const uint32_t d = extract(ps.dest, pc.dest_high, pc.dest_low);
  switch (st.mode) {
    case BLEND_LERP_SOURCE:
      return plan_lerp_one(s, ws, d, wd, factor_value(ps, st.f, s, d), st.f.width, dither);
    case BLEND_LERP_DEST:
      return plan_lerp_two(s, ws, d, wd, factor_value(ps, st.g, s, d), st.g.width, dither);
    case BLEND_ZERO: return 0;
    case BLEND_DEST: return d;
    // The product is not shifted down, so it is wider than the destination field by the bits of
    // the factor.
    case BLEND_DEST_TIMES: return d * factor_value(ps, st.g, s, d);
    case BLEND_SOURCE_PLUS_DEST:
      return plan_saturate(plan_rescale(s, ws, out) + plan_rescale(d, wd, out), out);
    case BLEND_DEST_TIMES_PLUS_SOURCE:
      return plan_saturate(
          plan_mul_add((int32_t)d, factor_value(ps, st.g, s, d), s, wd, st.g.width, ws, dither), out);
    // A source wider than 15 bits loses its low bits so that the product fits: 0x7FFF times a
    // factor of 0x10000 is 0x7FFF0000, still within 32 bits.
    case BLEND_SOURCE_TIMES: {
      const uint32_t f = factor_value(ps, st.f, s, d);
      return (ws > 15 ? s >> (ws - 15) : s) * f;
    }
    case BLEND_SOURCE_TIMES_PLUS_DEST:
      return plan_saturate(
          plan_mul_add((int32_t)s, factor_value(ps, st.f, s, d), d, ws, st.f.width, wd, dither), out);
    // The source product becomes the accumulator of the destination product, so its width must
    // reflect the cut to 15 bits: an 18-bit source and an 8-bit factor give 15 + 8 = 23.
    case BLEND_BOTH: {
      const int ws15 = ws > 15 ? 15 : ws;
      const uint32_t sf = (ws > 15 ? s >> (ws - 15) : s) * factor_value(ps, st.f, s, d);
      return plan_saturate(plan_mul_add((int32_t)d, factor_value(ps, st.g, s, d), sf, wd,
                                        st.g.width, ws15 + st.f.width, dither),
                           out);
    }
  }
  return s;
}

// Runs one component's steps; false when the alpha test discards the pixel.
bool run_component(PixelState& ps, int c, uint32_t* value) {
  const FragmentPlan& p = *ps.plan;
  const PlanComponent& pc = p.component[c];
  const bool dither = p.dither;
  uint32_t v = 0;
  // One value flows through the steps, and each step's in_width states how wide it is on entry. No
  // width is checked here; a wrong one in the plan scales the colour wrongly.
  for (int i = 0; i < pc.step_count; i++) {
    const PlanStep& st = pc.steps[i];
    const int w = st.in_width;
    switch (st.op) {
      case PLAN_ITERATED:
        // Smooth colours have 16 fraction bits. With antialiasing the start was not clamped, so
        // each pixel clamps a copy, 0x1000000 becoming 0xFFFFFF, and the iterator itself keeps its
        // true slope.
        if (p.color_source == COLOR_SMOOTH) {
          int32_t x = ps.smooth[c];
          if (p.antialias && x < 0) x = 0;
          if (p.antialias && x >= 0x1000000) x = 0xFFFFFF;
          v = ((uint32_t)x >> 16) & 0xFF;
        } else {
          const uint32_t word = p.color_source == COLOR_FLAT_PACKED ? ps.ctx->packed_color
                                                                    : ps.ctx->packed_color_8888;
          v = extract(word, pc.iter_high, pc.iter_low);
        }
        break;
      case PLAN_REPLACE: v = texel_component(ps, st.unit, c); break;
      case PLAN_MODULATE: {
        const uint32_t t = texel_component(ps, st.unit, c);
        // A one-bit operand multiplies by 0 or 1, so a selection replaces the product and the
        // other operand keeps its full width.
        if (st.mode == MODULATE_TEXEL_ONE_BIT) {
          v = t ? v : 0;
        } else if (st.mode == MODULATE_FRAGMENT_ONE_BIT) {
          v = v ? t : 0;
        } else {
          // Dropping f_shift bits narrows the fragment, so plan_correct must be given the reduced
          // width wf rather than w.
          const uint32_t f = v >> st.f_shift;
          const int wf = w - st.f_shift;
          v = st.correct_texel ? plan_correct(t, st.t_width) * f : plan_correct(f, wf) * t;
          v >>= st.keep_shift;
        }
        break;
      }
      // The texel's own alpha drives the mix of fragment and texel, so the same slot is read
      // twice, at different fields.
      case PLAN_DECAL: {
        const uint32_t t = texel_component(ps, st.unit, c);
        const uint32_t a = plan_correct(texel_component(ps, st.unit, COMPONENT_ALPHA), st.alpha_width);
        v = plan_lerp_two(v >> st.f_shift, w - st.f_shift, t, st.t_width, a, st.alpha_width, dither);
        break;
      }
      // Here the texel is the mixing factor and the 8-bit environment colour is the other operand.
      // The colour comes from the slot's unit, which may be unit 1 for slot 0.
      case PLAN_ENV_BLEND: {
        const uint32_t t = texel_component(ps, st.unit, c);
        const TextureUnit& unit = *ps.slot[st.unit].unit;
        v = plan_lerp_two(v, w, unit.env_color[c], 8, plan_correct(t, st.t_width), st.t_width,
                          dither);
        break;
      }
      // Both operands are brought to the output width before adding, otherwise a 5-bit and an
      // 8-bit value would be summed at different scales.
      case PLAN_ADD: {
        const uint32_t t = texel_component(ps, st.unit, c);
        const int n = st.out_width;
        v = plan_saturate(plan_replicate(v, w, n) + plan_replicate(t, st.t_width, n), n);
        break;
      }
      // Coverage is a signed 16-bit fraction in which 0x8000 would be 1, hence the doubling. For v
      // = 255 and coverage 0x4000, 510 * 16384 >> 16 gives 127.
      case PLAN_COVERAGE:
        v = (uint32_t)smulwb((int32_t)(v << 1), (int32_t)ps.coverage);
        break;
      // The reference has 24 bits and is brought to the width of v: at width 8, 0x800000 becomes
      // 0x80. On failure *value is left unset, so the caller must not read it.
      case PLAN_ALPHA_TEST: {
        const uint32_t ref = (uint32_t)ps.ctx->alpha_ref;
        const uint32_t r = w <= 24 ? ref >> (24 - w) : ref << (w - 24);
        if (!alpha_passes(p.alpha_func, v, r)) return false;
        break;
      }
      // The value itself goes on unchanged; the saved copy has at most 8 bits, so 0xABCD at width
      // 16 is saved as 0xAB.
      case PLAN_SAVE_ALPHA: ps.source_alpha = w > 8 ? v >> (w - 8) : v; break;
      // Only a copy is clamped. Clamping the iterator would shift the fog of the pixels that
      // follow.
      case PLAN_FOG: {
        int32_t f = ps.fog;
        if (f < 0) f = 0;
        if (f > 0x10000) f = 0x10000;
        v = plan_lerp_one(v, w, ps.ctx->fog_color[c], 8, (uint32_t)f, 16, dither);
        break;
      }
      case PLAN_BLEND: v = blend(ps, st, pc, v); break;
    }
  }
  *value = v;
  return true;
}

// The graphics layer's states, without the step interpreter: each component
// comes straight from the flat colour or a one-to-one texel and is either
// stored or lerped with the destination by the saved 8-bit source alpha.
struct FastComponent {
  int c;
  bool from_texel;
  uint8_t src_high, src_low;  // in the flat word or the texel
  uint8_t width;              // of the source value
  bool blended;
  uint8_t dest_high, dest_low;
};

// Accepts a plan only if scanline_fast can draw it completely. That loop ignores everything tested
// here, so a new plan feature must be refused here as well or it would silently have no effect.
bool fast_path_applies(const FragmentPlan& p) {
  if (p.fragment != FRAGMENT_COMPONENTS || p.depth_used || p.antialias || p.fog || p.dither ||
      p.smooth || p.logic_op != 0x3 || p.color_mask_step || p.all_masked || p.unit[1].present ||
      (p.color.size != 2 && p.color.size != 4))
    return false;
  if (p.unit[0].present && p.unit[0].s_mode != NEEDS_WRAP_ONE_TO_ONE) return false;
  for (int c = 0; c < 4; c++) {
    const PlanComponent& pc = p.component[c];
    if (!pc.built) continue;
    int i = 0;
    // The index i walks the one accepted sequence: a source, an optional saved alpha, an optional
    // lerp. Any other step, such as an alpha test, leaves i short of step_count and refuses the
    // plan.
    if (i >= pc.step_count || (pc.steps[i].op != PLAN_ITERATED && pc.steps[i].op != PLAN_REPLACE))
      return false;
    i++;
    if (i < pc.step_count && pc.steps[i].op == PLAN_SAVE_ALPHA) {
      // scanline_fast turns alpha into a factor with a formula that fits 8 bits only.
      if (p.source_alpha_width != 8) return false;
      i++;
    }
    if (i < pc.step_count) {
      const PlanStep& b = pc.steps[i];
      if (b.op != PLAN_BLEND || b.mode != BLEND_LERP_SOURCE || b.f.base != FACTOR_SOURCE_ALPHA ||
          b.f.one_minus || b.f.width != 8)
        return false;
      i++;
    }
    if (i != pc.step_count) return false;
  }
  return true;
}

// Needs a plan accepted by fast_path_applies. It first reduces the components to bit positions,
// then runs one of two loops: one for a flat colour, with the source terms computed once, and one
// that reads a texel per pixel.
void scanline_fast(RasterContext* ctx) {
  const FragmentPlan& p = *ctx->plan;
  const int32_t xl = ctx->xl, xr = ctx->xr, y = ctx->y;
  const int bpp = p.color.size;
  uint8_t* cp = (uint8_t*)ctx->color_buffer.data +
                (ptrdiff_t)smlabb(y, ctx->color_buffer.stride, xl) * bpp;
  const PlanTexture& t = p.unit[0];
  const uint8_t* tp = nullptr;
  if (t.fetch) {
    const auto& b = ctx->block.unit[0];
    const TextureUnit& u = ctx->units[ctx->enabled_units == 2 ? 1 : 0];
    // The whole parts of the unit's s and t shift the image against the screen: with xl = 10 and s
    // = 0x30000 the span starts at texel column 13.
    tp = (const uint8_t*)b.data +
         (ptrdiff_t)smlabb(y + (u.t >> 16), b.stride, xl + (u.s >> 16)) * t.bytes;
  }
  const uint32_t flat =
      p.color_source == COLOR_FLAT_PACKED ? ctx->packed_color : ctx->packed_color_8888;
  FastComponent comps[4];
  int n = 0;
  bool alpha_from_texel = false;
  uint8_t alpha_high = 0, alpha_low = 0;
  for (int c = 0; c < 4; c++) {
    const PlanComponent& pc = p.component[c];
    if (!pc.built) continue;
    const bool texel = pc.steps[0].op == PLAN_REPLACE;
    const uint8_t hi = texel ? t.texel[c].high : pc.iter_high;
    const uint8_t lo = texel ? t.texel[c].low : pc.iter_low;
    // The alpha position is noted before the merged test, because alpha may drive the blend
    // without being stored in the destination.
    if (c == COMPONENT_ALPHA && (pc.info & COMP_SOURCE_ALPHA)) {
      alpha_from_texel = texel;
      alpha_high = hi;
      alpha_low = lo;
    }
    if (!pc.merged) continue;
    comps[n++] = FastComponent{c, texel, hi, lo, (uint8_t)(hi - lo),
                               (pc.info & COMP_BLENDED) != 0, pc.dest_high, pc.dest_low};
  }
  if (!tp) {
    // A flat colour: D + (S - D) * f is D * (256 - f) + S * f with S * f and
    // everything unblended fixed for the span.
    const uint32_t a = extract(flat, alpha_high, alpha_low);
    // Maps 0..255 to 0..256 so that opaque is exact: 255 gives 256 and leaves no destination, 128
    // gives 129, and 0 stays 0.
    const uint32_t f = a + (a >> 7);
    uint32_t fixed = 0, sf[4];
    for (int i = 0; i < n; i++) {
      const FastComponent& fc = comps[i];
      const uint32_t s = extract(flat, fc.src_high, fc.src_low);
      const int wd = fc.dest_high - fc.dest_low;
      sf[i] = plan_rescale(s, fc.width, wd) * f;
      if (!fc.blended) fixed |= plan_downshift(s, fc.width, wd, false, 0) << fc.dest_low;
    }
    for (int32_t x = xl; x < xr; x++) {
      const uint32_t dest = load_pixel(cp, bpp);
      uint32_t out = fixed;
      for (int i = 0; i < n; i++) {
        const FastComponent& fc = comps[i];
        if (!fc.blended) continue;
        const uint32_t d = extract(dest, fc.dest_high, fc.dest_low);
        // The two weights sum to 256, so the result fits its field without a mask. In a 5-bit
        // field, d = 31, S = 0 and f = 129 give 31 * 127 >> 8 = 15.
        out |= ((d * (256 - f) + sf[i]) >> 8) << fc.dest_low;
      }
      store_pixel(cp, bpp, out);
      cp += bpp;
    }
    return;
  }
  for (int32_t x = xl; x < xr; x++) {
    const uint32_t texel = tp ? load_pixel(tp, t.bytes) : 0;
    const uint32_t dest = p.fetch_dest ? load_pixel(cp, bpp) : 0;
    const uint32_t a = extract(alpha_from_texel ? texel : flat, alpha_high, alpha_low);
    const int32_t f = (int32_t)(a + (a >> 7));
    uint32_t out = 0;
    for (int i = 0; i < n; i++) {
      const FastComponent& fc = comps[i];
      const uint32_t s = extract(fc.from_texel ? texel : flat, fc.src_high, fc.src_low);
      const int wd = fc.dest_high - fc.dest_low;
      uint32_t v;
      if (fc.blended) {
        const uint32_t d = extract(dest, fc.dest_high, fc.dest_low);
        // The difference may be negative; unsigned wrapping cancels once d << 8 is added. For d =
        // 31, S = 0 and f = 129, -3999 + 7936 = 3937, and 3937 >> 8 is 15, as in the flat loop.
        v = (((uint32_t)((int32_t)plan_rescale(s, fc.width, wd) - (int32_t)d) * (uint32_t)f +
              (d << 8)) >> 8) & plan_mask(wd);
      } else {
        v = plan_downshift(s, fc.width, wd, false, 0);
      }
      out |= v << fc.dest_low;
    }
    store_pixel(cp, bpp, out);
    cp += bpp;
    if (tp) tp += t.bytes;
  }
}

}  // namespace

// Chooses the loop anew for each span. Empty spans go to the general version, which returns at
// once, so scanline_fast is entered only with pixels to draw.
void scanline_portable(RasterContext* ctx) {
  if (ctx->xr > ctx->xl && fast_path_applies(*ctx->plan)) return scanline_fast(ctx);
  scanline_portable_steps(ctx);
}

// Sets every iterator to its value at xl, then for each pixel runs the depth test, fetches,
// component steps, merge and store, in that order.
void scanline_portable_steps(RasterContext* ctx) {
  const FragmentPlan& p = *ctx->plan;
  const int32_t xl = ctx->xl, xr = ctx->xr, y = ctx->y;
  if (xr <= xl) return;
  // This is the distance to the last pixel, not the number of pixels: xl = 10 and xr = 14 give 3.
  const int32_t count = xr - xl - 1;
  const int bpp = p.color.size;

  PixelState ps;
  ps.plan = &p;
  ps.ctx = ctx;
  ps.dest = 0;
  ps.source_alpha = 0;
  ps.coverage = 0;
  memset(ps.smooth, 0, sizeof(ps.smooth));

  // With all components masked cp stays null and nothing is stored, so such a plan must not set
  // fetch_dest.
  uint8_t* cp = nullptr;
  if (!p.all_masked)
    cp = (uint8_t*)ctx->color_buffer.data +
         (ptrdiff_t)smlabb(y, ctx->color_buffer.stride, xl) * bpp;

  int32_t fog = wrap_add(ctx->block.fog_value, wrap_mul(xl, ctx->block.fog_dx));
  uint32_t z = 0;
  uint16_t* zp = nullptr;
  if (p.depth_used) {
    // row_depth belongs to x = 0. The 16-bit depth sits in the upper half of z, and unsigned
    // arithmetic lets the steps wrap.
    z = (uint32_t)ctx->row_depth + (uint32_t)xl * (uint32_t)ctx->block.depth_dx;
    zp = (uint16_t*)ctx->depth_buffer.data + smlabb(y, ctx->depth_buffer.stride, xl);
    // The context is left pointing at the depth of the span's last pixel.
    ctx->block.depth_pointer = zp + count;
  }

  // Slot k of the plan is the k-th enabled unit.
  int slot_unit[2] = {0, 1};
  // enabled_units is a bit mask: 2 means that unit 1 alone is on, so it takes slot 0.
  if (ctx->enabled_units == 2) slot_unit[0] = 1;
  for (int k = 0; k < 2; k++) {
    SlotState& st = ps.slot[k];
    st.plan = &p.unit[k];
    st.unit = &ctx->units[slot_unit[k]];
    st.texel = 0;
    if (!p.unit[k].fetch) continue;
    const auto& b = ctx->block.unit[k];
    st.width = b.width;
    st.height = b.height;
    st.stride = b.stride;
    st.data = (const uint8_t*)b.data;
    st.s_dx = b.s_dx;
    st.t_dx = b.t_dx;
    if (p.unit[k].s_mode == NEEDS_WRAP_ONE_TO_ONE) {
      st.pointer = st.data + (ptrdiff_t)smlabb(y + (st.unit->t >> 16), st.stride,
                                               xl + (st.unit->s >> 16)) * p.unit[k].bytes;
    } else if (p.perspective) {
      // Perspective coordinates are taken as already standing at xl, whereas the other branch
      // moves them there from x = 0.
      st.s = st.unit->s;
      st.t = st.unit->t;
    } else {
      st.s = wrap_add(st.unit->s, wrap_mul(xl, st.s_dx));
      st.t = wrap_add(st.unit->t, wrap_mul(xl, st.t_dx));
    }
  }

  int32_t smooth_dx[4] = {0, 0, 0, 0};
  if (p.color_source == COLOR_SMOOTH) {
    for (int c = 0; c < 4; c++) {
      if (!(p.component[c].info & COMP_ITERATED)) continue;
      smooth_dx[c] = ctx->block.color[c].dx;
      int32_t v = wrap_add(ctx->block.color[c].value, wrap_mul(xl, smooth_dx[c]));
      if (!p.antialias) {
        // If the ramp would end below zero, the whole ramp is raised until it ends at 0. With v =
        // 0x8000, dx = -0x4000 and count = 3 the end is -0x4000, so v becomes 0xC000. With both
        // ends non-negative, no pixel between them needs a clamp.
        const int32_t last = wrap_add(v, wrap_mul(smooth_dx[c], count));
        if (last < 0) v = wrap_add(v, -last);
        if (v < 0) v = 0;
      }
      ps.smooth[c] = v;
    }
  }
  const int16_t* coverage = p.antialias ? ctx->coverage_row + xl : nullptr;
  const uint8_t* dither_row = ctx->dither + (y & 7) * 8;
  const int32_t depth_dx = ctx->block.depth_dx;

  for (int32_t x = xl; x < xr; x++) {
    bool keep = true;
    // The dither column advances before the first pixel.
    ps.dither = dither_row[(x + 1) & 7];
    if (p.depth_used) {
      const uint32_t zf = z >> 16;
      keep = p.depth_func == GL_ALWAYS || depth_passes(p.depth_func, *zp, zf);
      // An early write happens before the component steps, so it suits only plans in which no step
      // can discard the pixel.
      if (keep && p.depth_write && p.depth_write_early) *zp = (uint16_t)zf;
    }
    if (keep) {
      for (int k = 0; k < 2; k++) {
        if (p.unit[k].fetch) ps.slot[k].texel = fetch_texel(ps.slot[k]);
      }
      if (p.fetch_dest) ps.dest = load_pixel(cp, bpp);
      if (coverage) ps.coverage = (uint32_t)(int32_t)*coverage;
      ps.fog = fog;
      uint32_t out = 0;
      // The first two cases bypass the step interpreter, and with it the late depth write, which
      // exists only in the default branch.
      switch (p.fragment) {
        case FRAGMENT_DIRECT_COPY: out = ps.slot[0].texel; break;
        case FRAGMENT_FLAT_PACKED: out = ctx->packed_color & p.packed_word_mask; break;
        default:
          for (int c = 0; c < 4 && keep; c++) {
            const PlanComponent& pc = p.component[c];
            if (!pc.built) continue;
            uint32_t v;
            keep = run_component(ps, c, &v);
            if (!keep) break;
            // A component can be built without being merged; its steps then run only for their
            // effects, such as saving alpha or discarding the pixel.
            if (pc.merged) {
              const uint32_t d = plan_downshift(v, pc.final_width, pc.dest_high - pc.dest_low,
                                                p.dither, ps.dither);
              out |= d << pc.dest_low;
            }
            // A late depth write waits until the alpha component's steps have passed, so a pixel
            // failing the alpha test leaves the depth buffer unchanged.
            if (c == COMPONENT_ALPHA && p.depth_write && !p.depth_write_early)
              *zp = (uint16_t)(z >> 16);
          }
          break;
      }
      if (keep && !p.all_masked) {
        // The logic operation must precede the mask, which then restores the protected bits. With
        // out 0xFFFF, dest 0x1234 and written_bits 0xF800, the stored pixel is 0xFA34.
        if (p.logic_op != 0x3) out = logic_op(p.logic_op, out, ps.dest);
        if (p.color_mask_step) out = (out & p.written_bits) | (ps.dest & ~p.written_bits);
        store_pixel(cp, bpp, out);
      }
    }
    // Every iterator advances, drawn or discarded.
    if (cp) cp += bpp;
    if (zp) zp++;
    z += (uint32_t)depth_dx;
    fog = wrap_add(fog, ctx->block.fog_dx);
    if (coverage) coverage++;
    for (int c = 0; c < 4; c++) ps.smooth[c] = wrap_add(ps.smooth[c], smooth_dx[c]);
    for (int k = 0; k < 2; k++) {
      SlotState& st = ps.slot[k];
      if (!p.unit[k].fetch) continue;
      if (p.unit[k].s_mode == NEEDS_WRAP_ONE_TO_ONE) {
        st.pointer += p.unit[k].bytes;
      } else {
        // Overflow is expected here: for a repeating texture it is the step from the end of the
        // image back to its start.
        st.s = wrap_add(st.s, st.s_dx);
        st.t = wrap_add(st.t, st.t_dx);
      }
    }
  }
}

// The plan is allocated once and reused, but decoded on each call, so call this again after needs
// or formats change. It comes from malloc and must be released with free. On failure it returns -1
// and leaves ctx->scanline as it was.
int select_portable_scanline(RasterContext* ctx) {
  if (!ctx->plan) {
    ctx->plan = (FragmentPlan*)malloc(sizeof(FragmentPlan));
    if (!ctx->plan) return -1;
  }
  decode_fragment_plan(ctx->needs, ctx->formats, ctx->plan);
  ctx->scanline = scanline_portable;
  return 0;
}
