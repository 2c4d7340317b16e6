// Decoding a scanline key into the fragment plan: the per-unit texture
// decisions, the ComponentInfo bits, and for each component the ordered
// steps with the width of every intermediate value.
#include "raster/FragmentPlan.h"

#include <string.h>

#include "platform/platform.h"
#include "raster/RasterContext.h"

// Component ranges are half open, low included and high excluded, so the difference is the number
// of bits.
static int range_width(const PixelFormatInfo& f, int c) {
  return f.component[c].high - f.component[c].low;
}

// Sets bits low to high - 1. With high 11 and low 5, plan_mask gives 0x7FF and 0x1F, and the
// result is 0x7E0.
static uint32_t range_bits(int high, int low) { return plan_mask(high) & ~plan_mask(low); }

// Blend-needs classification: bit 2 source term, 0 source colour as a
// factor, 1 destination colour as a factor, 3 destination term.
static uint8_t classify_blend(uint32_t src, uint32_t dst) {
  uint8_t bits = 0;
  switch (src) {
    case GL_ZERO: break;
    case GL_ONE: bits |= 4; break;
    // A destination-alpha source factor reads the destination too.
    case GL_DST_ALPHA: case GL_ONE_MINUS_DST_ALPHA:
    case GL_DST_COLOR: case GL_ONE_MINUS_DST_COLOR: bits |= 4 | 2; break;
    default: bits |= 4 | 1; break;  // the source colour and source alpha factors
  }
  switch (dst) {
    case GL_ZERO: break;
    // A source alpha factor adds no bit of its own here; decide_component_roles finds it
    // separately through uses_source_alpha. Only the destination term is recorded.
    case GL_ONE: case GL_SRC_ALPHA: case GL_ONE_MINUS_SRC_ALPHA: bits |= 8; break;
    case GL_SRC_COLOR: case GL_ONE_MINUS_SRC_COLOR: bits |= 8 | 1; break;
    default: bits |= 8 | 2; break;
  }
  return bits;
}

// The result is a set of bits read in two places: 4 means the old pixel is needed
// (decide_whole_pixel), 2 means the new colour is needed (decide_component_use). Plain copy is the
// exception: its class is 0 although it needs the new colour, so callers test for 0 as well.
static uint8_t classify_logic(uint8_t op) {
  switch (op) {
    case 0x0: case 0xF: return 1;  // CLEAR, SET
    case 0x3: return 0;            // COPY
    case 0x5: case 0xA: return 5;  // NOOP, INVERT
    case 0xC: return 3;            // COPY_INVERTED
    default: return 7;
  }
}

// GL_SRC_ALPHA_SATURATE is left out because its meaning depends on where it stands; the caller
// tests for it position by position.
static bool uses_source_alpha(uint32_t f) {
  return f == GL_SRC_ALPHA || f == GL_ONE_MINUS_SRC_ALPHA;
}

// Expects *t to be zeroed already: component_mask is built with |=, and the early returns leave
// the remaining fields at zero, which decode_key_fields ensures with its memset.
static void decode_texture(uint32_t word, const PixelFormatInfo* formats, PlanTexture* t) {
  t->present = word != 0;
  if (!t->present) return;
  t->format = word & NEEDS_TEX_FORMAT_MASK;
  // A format code past the table gives an empty description. component_mask then stays 0, so no
  // component gets a step from this unit.
  t->info = t->format < PIXEL_FORMAT_COUNT ? formats[t->format] : PixelFormatInfo{};
  t->bytes = t->info.size;
  const uint32_t ws = (word >> NEEDS_TEX_WRAP_S_SHIFT) & 3, wt = (word >> NEEDS_TEX_WRAP_T_SHIFT) & 3;
  if (ws == NEEDS_WRAP_ONE_TO_ONE && wt == NEEDS_WRAP_ONE_TO_ONE) {
    t->s_mode = t->t_mode = NEEDS_WRAP_ONE_TO_ONE;
  } else {
    // Codes other than repeat clamp.
    t->s_mode = ws == NEEDS_WRAP_REPEAT ? NEEDS_WRAP_REPEAT : NEEDS_WRAP_CLAMP;
    t->t_mode = wt == NEEDS_WRAP_REPEAT ? NEEDS_WRAP_REPEAT : NEEDS_WRAP_CLAMP;
  }
  t->env = (word >> NEEDS_TEX_ENV_SHIFT) & 7;
  // With the spare codes folded into modulate, the switch in texture_step has a case for every
  // value that reaches it.
  if (t->env > NEEDS_ENV_ADD) t->env = NEEDS_ENV_MODULATE;
  for (int c = 0; c < 4; c++) {
    if (t->info.component[c].high) t->component_mask |= 1 << c;
    // These are the positions for an unfiltered texel. The 16-bit and 8-bit filters below
    // overwrite them, because their results lie elsewhere in the word; the 32-bit filter keeps
    // them.
    t->texel[c].high = t->info.component[c].high;
    t->texel[c].low = t->info.component[c].low;
  }
  t->filter = FILTER_NEAREST;
  // A request for linear filtering is dropped without a message for one-to-one coordinates, 3-byte
  // texels and 5551. The unit then stays nearest with filter_bits at 0.
  const bool linear = (word & NEEDS_TEX_LINEAR) && t->s_mode != NEEDS_WRAP_ONE_TO_ONE &&
                      t->bytes != 3 && t->format != FORMAT_RGBA_5551;
  if (!linear) return;
  if (t->bytes == 2) {
    uint8_t k = 0, w = 0;
    uint32_t mask = 0;
    switch (t->format) {
      // Each mask leaves at least w clear bits above every field. Weights that add up to 2^w
      // lengthen a field by w bits, so a weighted sum can't carry into its neighbour. For w = 5, a
      // 5-bit field reaches at most 31 * 32 = 992, which fits in 10 bits.
      case FORMAT_RGB_565: k = 16, mask = 0x07E0F81F, w = 5; break;
      case FORMAT_RGBA_4444: k = 12, mask = 0x0F0F0F0F, w = 4; break;
      case FORMAT_LA_88: k = 8, mask = 0x00FF00FF, w = 8; break;
      default:
        platform_log(PLATFORM_LOG_ERROR, "", "Unsupported 16-bits texture format (%d)", t->format);
        return;
    }
    t->filter = FILTER_SPREAD16;
    t->filter_bits = 6;
    t->weight_bits = w;
    t->spread_shift = k;
    t->spread_mask = mask;
    for (int c = 0; c < 4; c++) {
      if (!t->info.component[c].high) continue;
      const int low = t->info.component[c].low;
      // A field whose lowest bit is in the mask stays where it was; any other is found in the copy
      // shifted left by k. Under 0x07E0F81F a 6-bit field at bit 5 is not in the mask, so it moves
      // to 5 + 16 = 21 and, with 5 weight bits, ends at 21 + 6 + 5 = 32.
      const int pos = ((mask >> low) & 1) ? low : low + k;
      t->texel[c].low = (uint8_t)pos;
      t->texel[c].high = (uint8_t)(pos + range_width(t->info, c) + w);
    }
  } else if (t->bytes == 1) {
    if (t->info.kind != GL_ALPHA && t->info.kind != GL_LUMINANCE) return;
    t->filter = FILTER_BYTE;
    t->filter_bits = 7;
    // Two 7-bit fractions multiply to 14 bits and the weights are not reduced. A byte times a
    // weight total of 2^14 takes 22 bits, so the range 14 to 22 set below is the integer part, 8
    // bits wide.
    t->weight_bits = 14;
    for (int c = 0; c < 4; c++) {
      if (!t->info.component[c].high) continue;
      t->texel[c].high = 22;
      t->texel[c].low = 14;
    }
  } else if (t->bytes == 4) {
    t->filter = FILTER_PAIRS32;
    t->filter_bits = 6;
    t->weight_bits = 8;
  }
}

// Describes a factor without computing it; plan_factor later turns the description into a number.
// base_width is the width the value arrives with and width the one it is used at, at most 8. A
// 24-bit source colour used as a factor is therefore shifted right by 16.
static PlanFactor make_factor(uint32_t gl, int source_width, int source_alpha_width,
                              const PixelFormatInfo& color, int c) {
  PlanFactor f = {};
  switch (gl) {
    case GL_ZERO: f.base = FACTOR_ZERO; break;
    case GL_ONE: f.base = FACTOR_ONE; break;
    case GL_SRC_COLOR: case GL_ONE_MINUS_SRC_COLOR:
      f.base = FACTOR_SOURCE, f.base_width = (uint8_t)source_width;
      break;
    case GL_DST_ALPHA: case GL_ONE_MINUS_DST_ALPHA:
      f.base = FACTOR_DEST_ALPHA, f.base_width = (uint8_t)range_width(color, COMPONENT_ALPHA);
      break;
    case GL_DST_COLOR: case GL_ONE_MINUS_DST_COLOR:
      f.base = FACTOR_DEST, f.base_width = (uint8_t)range_width(color, c);
      break;
    default:  // GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, and SATURATE for colour
      f.base = FACTOR_SOURCE_ALPHA, f.base_width = (uint8_t)source_alpha_width;
      break;
  }
  f.one_minus = gl == GL_ONE_MINUS_SRC_COLOR || gl == GL_ONE_MINUS_SRC_ALPHA ||
                gl == GL_ONE_MINUS_DST_ALPHA || gl == GL_ONE_MINUS_DST_COLOR;
  f.width = f.base_width > 8 ? 8 : f.base_width;
  if (f.base == FACTOR_ONE) f.width = 0;  // 1.0 as a factor of width 0 is 2^0
  return f;
}

// Only reports: the plan is kept as it is. A width of 23 with an 8-bit factor makes 31 and passes,
// while 24 with 8 makes 32 and is logged.
static void log_mul_add(int v, int fs, int as) {
  if (v + fs >= 32)
    platform_log(PLATFORM_LOG_ERROR, "", "mul_factor_add overflow vs=%d, fs=%d, as=%d", v, fs, as);
}

static void log_mul(int v, int fs) {
  if (v + fs >= 32) platform_log(PLATFORM_LOG_ERROR, "", "mul_factor overflow vs=%d, fs=%d", v, fs);
}

// The blending step of component c for source width ws.
static PlanStep blend_step(const FragmentPlan* p, int c, int ws) {
  uint32_t src = c == COMPONENT_ALPHA ? p->blend_src_alpha : p->blend_src;
  uint32_t dst = c == COMPONENT_ALPHA ? p->blend_dst_alpha : p->blend_dst;
  // Must come before the lerp test and make_factor, which would otherwise take this code for the
  // source alpha factor. decide_component_roles makes the same substitution, so both agree on
  // which factors apply.
  if (c == COMPONENT_ALPHA && src == GL_SRC_ALPHA_SATURATE) src = GL_ONE;
  const int wd = range_width(p->color, c);
  PlanStep s = {};
  s.op = PLAN_BLEND;
  s.in_width = (uint8_t)ws;
  s.t_width = (uint8_t)wd;
  // Both factors may read source_alpha_width, so the alpha's save step has to be planned before
  // any blend step that uses it.
  s.f = make_factor(src, ws, p->source_alpha_width, p->color, c);
  s.g = make_factor(dst, ws, p->source_alpha_width, p->color, c);
  // A factor and its complement: (x, ONE_MINUS_x) or the reverse.
  const bool lerp = src >= GL_SRC_COLOR && src <= GL_ONE_MINUS_DST_COLOR && (src ^ 1) == dst;
  int out;
  // GL numbers each factor and its complement as an even and odd pair, such as GL_SRC_ALPHA 0x0302
  // and GL_ONE_MINUS_SRC_ALPHA 0x0303. An even source code means the source has the plain factor
  // f, so the blend is D + (S - D) * f with a single multiplication. An odd one means the plain
  // factor is on the destination, and g drives the lerp.
  if (lerp && (src & 1) == 0) {
    s.mode = BLEND_LERP_SOURCE;
    // The product keeps all its bits, leaving the reduction to the buffer's width for the end. A
    // 5-bit destination with an 8-bit factor gives 13 bits.
    out = wd + s.f.width;
    log_mul_add(wd, s.f.width, wd);
  } else if (lerp) {
    s.mode = BLEND_LERP_DEST;
    out = wd + s.g.width;
    log_mul_add(wd, s.g.width, ws);
  } else if (src == GL_ZERO) {
    s.mode = dst == GL_ZERO ? BLEND_ZERO : dst == GL_ONE ? BLEND_DEST : BLEND_DEST_TIMES;
    out = s.mode == BLEND_DEST_TIMES ? wd + s.g.width : wd;
    if (s.mode == BLEND_DEST_TIMES) log_mul(wd, s.g.width);
  } else if (src == GL_ONE) {
    if (dst == GL_ZERO) {  // cannot happen for a blended component
      s.mode = BLEND_SOURCE_TIMES;
      s.f.base = FACTOR_ONE;
      out = (ws > 15 ? 15 : ws);
    } else if (dst == GL_ONE) {
      s.mode = BLEND_SOURCE_PLUS_DEST;
      // The sum saturates, so it needs no extra bit for a carry.
      out = ws > wd ? ws : wd;
    } else {
      s.mode = BLEND_DEST_TIMES_PLUS_SOURCE;
      out = wd + s.g.width;
      log_mul_add(wd, s.g.width, ws);
    }
  } else {
    // Cutting the source to 15 bits bounds its product with a factor of at most 8 bits to 23 bits.
    // The cut applies to the forms that use ws15; the source-times-plus-destination form
    // multiplies at the full width ws.
    const int ws15 = ws > 15 ? 15 : ws;
    if (dst == GL_ZERO) {
      s.mode = BLEND_SOURCE_TIMES;
      out = ws15 + s.f.width;
      log_mul(ws15, s.f.width);
    } else if (dst == GL_ONE) {
      s.mode = BLEND_SOURCE_TIMES_PLUS_DEST;
      out = ws + s.f.width;
      log_mul_add(ws, s.f.width, wd);
    } else {
      s.mode = BLEND_BOTH;
      log_mul(ws15, s.f.width);
      // The source product is computed first and then serves as the addend, so the result takes
      // the width of the destination product whatever the width of the source product.
      out = wd + s.g.width;
      log_mul_add(wd, s.g.width, ws15 + s.f.width);
    }
  }
  s.out_width = (uint8_t)out;
  return s;
}

namespace {

// Which components of the buffer exist, are masked and are computed.
struct ComponentUse {
  // Indexed by component: alpha, red, green, blue. computed implies exists and not masked.
  bool exists[4], masked[4], computed[4];
};

// The key's own fields: formats, tests, blend factors, logic operation and
// textures.
void decode_key_fields(const ScanlineNeeds& needs, const PixelFormatInfo* formats, FragmentPlan* p) {
  // Later stages depend on this clearing: masks grow with |=, and texture_count and step_count are
  // only ever incremented.
  memset(p, 0, sizeof(*p));
  p->needs = needs;
  const uint32_t fb = needs.framebuffer, px = needs.pixel;
  p->color_format = fb & NEEDS_FB_FORMAT_MASK;
  p->color = p->color_format < PIXEL_FORMAT_COUNT ? formats[p->color_format] : PixelFormatInfo{};
  p->alpha_func = (uint16_t)(GL_NEVER + (px & NEEDS_PIXEL_ALPHA_FUNC_MASK));
  // GL's comparison functions are consecutive, from GL_NEVER to GL_ALWAYS, so a 3-bit code is
  // simply an offset and code 7 gives GL_ALWAYS.
  p->depth_func = (uint16_t)(GL_NEVER + ((px >> NEEDS_PIXEL_DEPTH_FUNC_SHIFT) & 7));
  p->depth_write = (px & NEEDS_PIXEL_DEPTH_WRITE) != 0;
  p->depth_used = p->depth_func != GL_ALWAYS || p->depth_write;
  // With an alpha test the depth write has to wait, since a pixel the test discards must leave the
  // depth buffer alone.
  p->depth_write_early = p->alpha_func == GL_ALWAYS;
  p->antialias = (px & NEEDS_PIXEL_ANTIALIAS) != 0;
  p->dither = (px & NEEDS_PIXEL_DITHER) != 0;
  p->fog = (px & NEEDS_PIXEL_FOG) != 0;
  p->smooth = (fb & NEEDS_FB_SMOOTH) != 0;
  p->perspective = (fb & NEEDS_FB_PERSPECTIVE) != 0;

  // The order here matches the four 4-bit fields in the framebuffer word, lowest first; entry i is
  // read from NEEDS_FB_BLEND_SRC_SHIFT + 4 * i.
  uint32_t* factors[4] = {&p->blend_src, &p->blend_dst, &p->blend_src_alpha, &p->blend_dst_alpha};
  const bool has_alpha = p->color.component[COMPONENT_ALPHA].high != 0;
  for (int i = 0; i < 4; i++) {
    // Codes above 10 name no factor (validation never makes them): zero.
    const uint32_t code = (fb >> (NEEDS_FB_BLEND_SRC_SHIFT + 4 * i)) & 0xF;
    uint32_t f = code > 10 ? GL_ZERO : blend_factor_from_code(code);
    if (!has_alpha && (f == GL_DST_ALPHA || f == GL_ONE_MINUS_DST_ALPHA)) f = GL_ONE;
    *factors[i] = f;
  }
  // Classified from the factors after the substitutions above, so the needs describe what the
  // blend steps will really read.
  p->blend_needs_color = classify_blend(p->blend_src, p->blend_dst);
  p->blend_needs_alpha = classify_blend(p->blend_src_alpha, p->blend_dst_alpha);
  p->logic_op = (fb >> NEEDS_FB_LOGIC_OP_SHIFT) & 0xF;
  p->logic_class = classify_logic(p->logic_op);

  for (int i = 0; i < 2; i++) {
    decode_texture(needs.texture[i], formats, &p->unit[i]);
    if (p->unit[i].present) p->texture_count++;
  }
}

// Which components exist, are written and are computed. A luminance
// buffer has one colour value: red stands for it.
ComponentUse decide_component_use(FragmentPlan* p) {
  const uint32_t fb = p->needs.framebuffer;
  // For clear, set, noop and invert (classes 1 and 5) the new colour has no effect, so no
  // component is computed. Alpha may still be built if a test or a factor asks for it.
  const bool logic_needs_source = p->logic_class == 0 || (p->logic_class & 2);
  const bool luminance = p->color.kind == GL_LUMINANCE || p->color.kind == GL_LUMINANCE_ALPHA;
  ComponentUse u;
  for (int c = 0; c < 4; c++) {
    u.exists[c] = p->color.component[c].high != 0 &&
                  !(luminance && (c == COMPONENT_GREEN || c == COMPONENT_BLUE));
    u.masked[c] = (fb >> (NEEDS_FB_MASK_SHIFT + c)) & 1;
    u.computed[c] = u.exists[c] && !u.masked[c] && logic_needs_source;
    // A mask bit for a component the buffer lacks is not counted. Masking alpha on a buffer
    // without alpha thus causes no colour mask step.
    if (u.exists[c] && u.masked[c]) p->masked_mask |= 1 << c;
    if (u.exists[c] && !u.masked[c])
      p->written_bits |= range_bits(p->color.component[c].high, p->color.component[c].low);
  }
  uint8_t existing = 0;
  for (int c = 0; c < 4; c++) existing |= u.exists[c] << c;
  // A buffer with no known components has 0 on both sides and so counts as fully masked, which
  // also keeps the destination from being read.
  p->all_masked = p->masked_mask == existing;
  p->color_mask_step = p->masked_mask != 0 && !p->all_masked;
  // Has to happen before decide_component_roles, which takes dithering into account when choosing
  // the colour source.
  if (p->all_masked) p->dither = 0;
  return u;
}

// What each component takes part in (its COMP_* bits), and where the
// colour comes from.
void decide_component_roles(FragmentPlan* p, const ComponentUse& u) {
  // SATURATE takes the source alpha wherever it stands, except as the alpha
  // source factor, where it counts as GL_ONE.
  const bool source_alpha =
      p->alpha_func != GL_ALWAYS || uses_source_alpha(p->blend_src) ||
      p->blend_src == GL_SRC_ALPHA_SATURATE || uses_source_alpha(p->blend_dst) ||
      p->blend_dst == GL_SRC_ALPHA_SATURATE || uses_source_alpha(p->blend_src_alpha) ||
      uses_source_alpha(p->blend_dst_alpha) || p->blend_dst_alpha == GL_SRC_ALPHA_SATURATE;

  for (int i = 0; i < 2; i++) {
    if (p->unit[i].present && p->unit[i].env == NEEDS_ENV_REPLACE)
      p->replaced_mask |= p->unit[i].component_mask;
  }
  bool blended_any = false;
  for (int c = 0; c < 4; c++) {
    uint8_t info = 0;
    if (u.masked[c]) info |= COMP_MASKED;
    if (u.computed[c]) info |= COMP_COMPUTED;
    if (c == COMPONENT_ALPHA && source_alpha) info |= COMP_SOURCE_ALPHA;
    if (p->replaced_mask & (1 << c)) info |= COMP_REPLACED;
    // A replaced component never needs the iterated colour: a replacing unit 0 overwrites it, and
    // a replacing unit 1 causes unit 0's step to be dropped as well.
    if (!(info & COMP_REPLACED) && (info & (COMP_COMPUTED | COMP_SOURCE_ALPHA)))
      info |= COMP_ITERATED;
    if ((info & COMP_ITERATED) && p->smooth) info |= COMP_SMOOTH;
    uint32_t src = c == COMPONENT_ALPHA ? p->blend_src_alpha : p->blend_src;
    uint32_t dst = c == COMPONENT_ALPHA ? p->blend_dst_alpha : p->blend_dst;
    if (c == COMPONENT_ALPHA && src == GL_SRC_ALPHA_SATURATE) src = GL_ONE;
    // Factors of one and zero pass the source through unchanged, so such a component gets no blend
    // step.
    if (u.computed[c] && !(src == GL_ONE && dst == GL_ZERO)) info |= COMP_BLENDED;
    if (p->fog && u.computed[c] && c != COMPONENT_ALPHA) info |= COMP_FOGGED;
    if (info & COMP_BLENDED) {
      p->blended_mask |= 1 << c;
      blended_any = true;
    }
    p->component[c].info = info;
    // built and merged differ for alpha. When the buffer has no alpha but blending uses the
    // source's, the alpha steps run to supply the factor and their result is not stored.
    p->component[c].built = u.computed[c] || (info & COMP_SOURCE_ALPHA);
    p->component[c].merged = u.computed[c];
    p->component[c].dest_high = p->color.component[c].high;
    p->component[c].dest_low = p->color.component[c].low;
  }

  // The packed colour is already cut to the buffer's widths. It is used only when no blending,
  // dithering or source alpha could profit from the full 8 bits.
  if (p->smooth)
    p->color_source = COLOR_SMOOTH;
  else if (!blended_any && !p->dither && !source_alpha)
    p->color_source = COLOR_FLAT_PACKED;
  else
    p->color_source = COLOR_FLAT_8888;
}

// The iterated colour's step: the component's bits of the colour source.
PlanStep iterated_step(const FragmentPlan* p, PlanComponent& pc, int c) {
  // Besides returning the step, this records in pc where the component sits in the colour source;
  // the width of the step follows from that range.
  PlanStep s = {};
  s.op = PLAN_ITERATED;
  if (p->color_source == COLOR_FLAT_PACKED) {
    pc.iter_high = p->color.component[c].high;
    pc.iter_low = p->color.component[c].low;
  } else if (p->color_source == COLOR_FLAT_8888) {
    static const uint8_t low8888[4] = {24, 0, 8, 16};
    pc.iter_low = low8888[c];
    pc.iter_high = (uint8_t)(low8888[c] + 8);
  } else {
    pc.iter_high = 24;
    pc.iter_low = 16;
  }
  s.out_width = (uint8_t)(pc.iter_high - pc.iter_low);
  return s;
}

// Texture unit `u`'s step on component `c`, whose value is `w` bits wide.
PlanStep texture_step(const PlanTexture& t, int u, int c, int w) {
  PlanStep s = {};
  s.unit = (uint8_t)u;
  s.t_width = (uint8_t)(t.texel[c].high - t.texel[c].low);
  const int wt = s.t_width;
  uint8_t env = t.env;
  // The environment colour lerp is for red, green and blue; alpha is multiplied instead.
  if (env == NEEDS_ENV_BLEND && c == COMPONENT_ALPHA) env = NEEDS_ENV_MODULATE;
  if (w == 0) env = NEEDS_ENV_REPLACE;  // nothing to combine with
  switch (env) {
    case NEEDS_ENV_REPLACE:
      s.op = PLAN_REPLACE;
      s.out_width = (uint8_t)wt;
      break;
    case NEEDS_ENV_MODULATE:
      s.op = PLAN_MODULATE;
      // A 1-bit operand is 0 or 1, so the product is a choice between nothing and the other value,
      // whose width is kept.
      if (wt == 1) {
        s.mode = MODULATE_TEXEL_ONE_BIT;
        s.out_width = (uint8_t)w;
      } else if (w == 1) {
        s.mode = MODULATE_FRAGMENT_ONE_BIT;
        s.out_width = (uint8_t)wt;
      } else {
        s.mode = MODULATE_PRODUCT;
        // Cuts the fragment value to 8 bits when the product would not fit in 32. With wt = 16 and
        // w = 24 the sum is 40, so f_shift is 16 and wf is 8; the 24-bit product is then shifted
        // by 16, leaving 8 bits.
        s.f_shift = (uint8_t)(wt + w > 32 ? w - 8 : 0);
        const int wf = w - s.f_shift;
        // The narrower operand is stretched so that its maximum stands for 1.0, and white times
        // white stays white. With a 5-bit texel and an 8-bit fragment, 31 becomes 32, 32 * 255 =
        // 8160, and keep_shift 5 brings it back to 255.
        s.correct_texel = wt < wf;
        const int out = wt + wf;
        s.keep_shift = (uint8_t)(out > 8 ? out - 8 : 0);
        s.out_width = (uint8_t)(out - s.keep_shift);
      }
      break;
    case NEEDS_ENV_DECAL: {
      s.op = PLAN_DECAL;
      s.alpha_width = (uint8_t)(t.texel[COMPONENT_ALPHA].high - t.texel[COMPONENT_ALPHA].low);
      s.f_shift = (uint8_t)(w > 8 ? w - 8 : 0);
      s.out_width = (uint8_t)(wt + s.alpha_width);
      log_mul_add(wt, s.alpha_width, w - s.f_shift);
      break;
    }
    case NEEDS_ENV_BLEND:
      s.op = PLAN_ENV_BLEND;
      // The lerp runs towards an 8-bit environment colour byte with the texel as its factor, so
      // the widths add: a 5-bit texel gives 13.
      s.out_width = (uint8_t)(8 + wt);
      log_mul_add(8, wt, w);
      break;
    case NEEDS_ENV_ADD:
      s.op = PLAN_ADD;
      s.out_width = (uint8_t)(wt > w ? wt : w);
      break;
  }
  return s;
}

// A step that keeps the value's width.
PlanStep same_width_step(uint8_t op, int w) {
  PlanStep s = {};
  s.op = op;
  s.out_width = (uint8_t)w;
  return s;
}

// The steps of component `c`, tracking the width of its value. Sets
// `*texture_changes_colors` when a texture step changes a written colour
// or the alpha.
void plan_component_steps(FragmentPlan* p, int c, bool* texture_changes_colors) {
  PlanComponent& pc = p->component[c];
  if (!pc.built) return;
  int w = 0;
  // Links the steps: each takes the width the last one left. Alpha has the longest list, seven
  // steps (iterated colour, two textures, coverage, test, save, blend), which fits in
  // PLAN_MAX_STEPS.
  auto add = [&](PlanStep s) {
    s.in_width = (uint8_t)w;
    w = s.out_width;
    pc.steps[pc.step_count++] = s;
  };
  if (pc.info & COMP_ITERATED) add(iterated_step(p, pc, c));
  for (int u = 0; u < 2; u++) {
    PlanTexture& t = p->unit[u];
    if (!t.present || !(t.component_mask & (1 << c))) continue;
    if (t.env == NEEDS_ENV_DECAL &&
        (c == COMPONENT_ALPHA || !(t.component_mask & (1 << COMPONENT_ALPHA))))
      continue;
    // A later unit that replaces the component makes this one pointless.
    if (u == 0 && p->unit[1].present && p->unit[1].env == NEEDS_ENV_REPLACE &&
        (p->unit[1].component_mask & (1 << c)))
      continue;
    PlanStep s = texture_step(t, u, c, w);
    // Set only once a step really uses the texel, so a unit skipped for every component costs no
    // fetch here.
    t.fetch = 1;
    if (pc.merged || c == COMPONENT_ALPHA) *texture_changes_colors = true;
    add(s);
  }
  if (c == COMPONENT_ALPHA) {
    // Coverage comes first so that the alpha test and the saved source alpha both see the alpha
    // already scaled by it.
    if (p->antialias) add(same_width_step(PLAN_COVERAGE, w));
    if (p->alpha_func != GL_ALWAYS) add(same_width_step(PLAN_ALPHA_TEST, w));
    if (pc.info & COMP_SOURCE_ALPHA) {
      // Only the saved copy is limited to 8 bits. The value itself keeps width w for alpha's own
      // blend step and its store.
      p->source_alpha_width = (uint8_t)(w > 8 ? 8 : w);
      add(same_width_step(PLAN_SAVE_ALPHA, w));
    }
  }
  if (pc.info & COMP_FOGGED) {
    PlanStep s = {};
    s.op = PLAN_FOG;
    // A lerp towards an 8-bit fog colour with a 16-bit factor: 8 + 16 = 24, whatever the width
    // before.
    s.out_width = 24;
    add(s);
  }
  if (pc.info & COMP_BLENDED) add(blend_step(p, c, w));
  pc.final_width = (uint8_t)w;
  // A value narrower than its destination is logged and still stored: plan_downshift shifts it
  // left. A 4-bit value going to 5 bits is doubled.
  if (pc.merged && w < pc.dest_high - pc.dest_low)
    platform_log(PLATFORM_LOG_ERROR, "", "sbits (%d) < dbits (%d) in downshift", w,
                 pc.dest_high - pc.dest_low);
}

// The whole-pixel decisions: whether the destination is read, and the
// fragment's form.
void decide_whole_pixel(FragmentPlan* p, const ComponentUse& u, bool texture_changes_colors) {
  // The two classification bits that stand for reading the destination, as a factor (2) and as a
  // term (8).
  const uint8_t dest_bits = 2 | 8;
  p->fetch_dest = !p->all_masked && ((p->blend_needs_color & dest_bits) ||
                                     (p->blend_needs_alpha & dest_bits) || p->color_mask_step ||
                                     (p->logic_class & 4));
  p->fragment = FRAGMENT_COMPONENTS;
  const PlanTexture& t0 = p->unit[0];
  // The texel word can be the pixel only if no step would alter it. Equal masks mean the one
  // texture replaces all the components it has, and nearest filtering keeps the word in the
  // format's own layout.
  if (p->texture_count == 1 && t0.present && p->blended_mask == 0 && !p->dither && !p->fog &&
      t0.format == p->color_format && t0.filter == FILTER_NEAREST &&
      t0.component_mask == p->replaced_mask && p->alpha_func == GL_ALWAYS && !p->antialias) {
    p->fragment = FRAGMENT_DIRECT_COPY;
    // Set by hand because this form does not depend on the component steps, which may not have
    // marked the unit.
    p->unit[0].fetch = 1;
  } else if (p->color_source == COLOR_FLAT_PACKED && !texture_changes_colors && !p->fog &&
             !p->antialias) {
    p->fragment = FRAGMENT_FLAT_PACKED;
    // Starts from every bit of the pixel, 0xFFFF for a 2-byte format, and clears the ranges of
    // masked components. Masking one at bits 11 to 15 leaves 0x07FF.
    uint32_t keep = plan_mask(p->color.size * 8);
    for (int c = 0; c < 4; c++) {
      if (u.exists[c] && u.masked[c])
        keep &= ~range_bits(p->color.component[c].high, p->color.component[c].low);
    }
    p->packed_word_mask = keep;
  }
}

}  // namespace

// Works in stages that must run in this order, since each reads what the earlier ones stored in
// the plan: the key's fields, then which components are written, then their roles, then their
// steps, and last the decisions for the whole pixel.
void decode_fragment_plan(const ScanlineNeeds& needs, const PixelFormatInfo* formats,
                          FragmentPlan* p) {
  decode_key_fields(needs, formats, p);
  const ComponentUse use = decide_component_use(p);
  decide_component_roles(p, use);
  bool texture_changes_colors = false;
  // Alpha has index 0 and so is planned first; the colours' blend steps need the
  // source_alpha_width it sets.
  for (int c = 0; c < 4; c++) plan_component_steps(p, c, &texture_changes_colors);
  decide_whole_pixel(p, use, texture_changes_colors);
}
