// The scanline key: everything that decides how one row of pixels is drawn,
// packed into four words. Validation builds it from the context state; the
// scanline choice, the code cache and the fragment plan read it.
#pragma once

#include <stdint.h>

struct ScanlineNeeds {
  // 0-5 colour buffer format, 6 smooth colour, 7 perspective, 8-11 blend
  // source code, 12-15 blend destination code, 16-19 alpha source code,
  // 20-23 alpha destination code, 24-27 logic operation (low four bits of
  // the GL value), 28-31 colour mask inverted (28 alpha .. 31 blue).
  uint32_t framebuffer;
  // 0-2 alpha function, 3 antialiasing, 4-6 depth function, 7 depth writes,
  // 8 dithering, 9 fog.
  uint32_t pixel;
  // 0-5 texture format, 8-9 wrap s, 10-11 wrap t (1 repeat, 0 clamp,
  // 2 one-to-one), 12-14 environment, 15 linear filtering. 0: no texture.
  uint32_t texture[2];
};
static_assert(sizeof(ScanlineNeeds) == 16, "the key is four words");

inline bool operator==(const ScanlineNeeds& a, const ScanlineNeeds& b) {
  return a.framebuffer == b.framebuffer && a.pixel == b.pixel && a.texture[0] == b.texture[0] &&
         a.texture[1] == b.texture[1];
}
inline bool operator!=(const ScanlineNeeds& a, const ScanlineNeeds& b) { return !(a == b); }

// Field positions and widths.
enum : uint32_t {
  NEEDS_FB_FORMAT_MASK = 0x3F,
  NEEDS_FB_SMOOTH = 1u << 6,
  NEEDS_FB_PERSPECTIVE = 1u << 7,
  NEEDS_FB_BLEND_SRC_SHIFT = 8,
  NEEDS_FB_BLEND_DST_SHIFT = 12,
  NEEDS_FB_BLEND_SRC_ALPHA_SHIFT = 16,
  NEEDS_FB_BLEND_DST_ALPHA_SHIFT = 20,
  NEEDS_FB_LOGIC_OP_SHIFT = 24,
  NEEDS_FB_MASK_SHIFT = 28,  // bit 28 + component index (0 alpha .. 3 blue)

  NEEDS_PIXEL_ALPHA_FUNC_MASK = 0x7,
  NEEDS_PIXEL_ANTIALIAS = 1u << 3,
  NEEDS_PIXEL_DEPTH_FUNC_SHIFT = 4,
  NEEDS_PIXEL_DEPTH_WRITE = 1u << 7,
  NEEDS_PIXEL_DITHER = 1u << 8,
  NEEDS_PIXEL_FOG = 1u << 9,

  NEEDS_TEX_FORMAT_MASK = 0x3F,
  NEEDS_TEX_WRAP_S_SHIFT = 8,
  NEEDS_TEX_WRAP_T_SHIFT = 10,
  NEEDS_TEX_ENV_SHIFT = 12,
  NEEDS_TEX_LINEAR = 1u << 15,
};

// Wrap codes of the texture words.
enum : uint32_t { NEEDS_WRAP_CLAMP = 0, NEEDS_WRAP_REPEAT = 1, NEEDS_WRAP_ONE_TO_ONE = 2 };
// Both coordinates one-to-one, environment REPLACE (format left out).
enum : uint32_t {
  NEEDS_TEX_ONE_TO_ONE = NEEDS_WRAP_ONE_TO_ONE << NEEDS_TEX_WRAP_S_SHIFT | NEEDS_WRAP_ONE_TO_ONE << NEEDS_TEX_WRAP_T_SHIFT,
};
// Environment codes of the texture words.
enum : uint32_t {
  NEEDS_ENV_REPLACE = 0,
  NEEDS_ENV_MODULATE = 1,
  NEEDS_ENV_DECAL = 2,
  NEEDS_ENV_BLEND = 3,
  NEEDS_ENV_ADD = 4,
};
// The words of the common states, formats left out (OR them in). Blend
// codes as blend_factor_code gives them: ZERO 0, ONE 1, SRC_ALPHA 4,
// ONE_MINUS_SRC_ALPHA 5; logic operation COPY (low bits 3); no masks.
enum : uint32_t {
  NEEDS_FB_LOGIC_COPY = 3u << NEEDS_FB_LOGIC_OP_SHIFT,
  // Blending off: the source replaces the destination (ONE, ZERO).
  NEEDS_FB_NO_BLEND = 1u << NEEDS_FB_BLEND_SRC_SHIFT | 0u << NEEDS_FB_BLEND_DST_SHIFT |
                      1u << NEEDS_FB_BLEND_SRC_ALPHA_SHIFT | 0u << NEEDS_FB_BLEND_DST_ALPHA_SHIFT |
                      NEEDS_FB_LOGIC_COPY,
  // The source over the destination by its alpha (SRC_ALPHA, ONE_MINUS_SRC_ALPHA).
  NEEDS_FB_ALPHA_BLEND = 4u << NEEDS_FB_BLEND_SRC_SHIFT | 5u << NEEDS_FB_BLEND_DST_SHIFT |
                         4u << NEEDS_FB_BLEND_SRC_ALPHA_SHIFT | 5u << NEEDS_FB_BLEND_DST_ALPHA_SHIFT |
                         NEEDS_FB_LOGIC_COPY,
  // A premultiplied source over the destination (ONE, ONE_MINUS_SRC_ALPHA).
  NEEDS_FB_PREMULTIPLIED_BLEND = 1u << NEEDS_FB_BLEND_SRC_SHIFT | 5u << NEEDS_FB_BLEND_DST_SHIFT |
                                 1u << NEEDS_FB_BLEND_SRC_ALPHA_SHIFT |
                                 5u << NEEDS_FB_BLEND_DST_ALPHA_SHIFT | NEEDS_FB_LOGIC_COPY,
  // Alpha and depth functions ALWAYS (7), no depth writes: no tests.
  NEEDS_PIXEL_NO_TESTS = 7u | 7u << NEEDS_PIXEL_DEPTH_FUNC_SHIFT,
};
// Blend factor codes: GL_ZERO 0, GL_ONE 1, every other factor its low four
// bits plus 2 (GL_SRC_COLOR 2 .. GL_SRC_ALPHA_SATURATE 10).
inline uint32_t blend_factor_code(uint32_t gl_factor) {
  return gl_factor <= 1 ? gl_factor : (gl_factor & 0xF) + 2;
}
inline uint32_t blend_factor_from_code(uint32_t code) { return code <= 1 ? code : code + 766; }

static_assert(NEEDS_FB_NO_BLEND == 0x03010100 && NEEDS_FB_ALPHA_BLEND == 0x03545400 &&
                  NEEDS_FB_PREMULTIPLIED_BLEND == 0x03515100 && NEEDS_PIXEL_NO_TESTS == 0x77 &&
                  NEEDS_TEX_ONE_TO_ONE == 0xA00,
              "the common words as the key's fields spell them");
