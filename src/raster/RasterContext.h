// The rasterizer's context: fixed-function pixel state in the manner of
// OpenGL ES 1.x behind a table of operations that clients call through.
//
// State changes only mark a group dirty; the first drawing call afterwards
// validates the state into a ScanlineNeeds key and picks a routine that draws
// one row for that key. Drawing is then: clip, init_y for the top row, and
// scanline / step_y once per row.
//
// Numeric values of modes, capabilities and errors are the OpenGL ones.
#pragma once

#include <stdint.h>

#include "raster/PixelFormat.h"
#include "raster/RasterSurface.h"
#include "raster/ScanlineNeeds.h"

// ---- enumerants -------------------------------------------------------------
enum : uint32_t {
  GL_NO_ERROR = 0,
  GL_INVALID_ENUM = 0x0500,
  GL_INVALID_VALUE = 0x0501,

  GL_ZERO = 0,
  GL_ONE = 1,
  GL_SRC_COLOR = 0x0300,
  GL_ONE_MINUS_SRC_COLOR = 0x0301,
  GL_SRC_ALPHA = 0x0302,
  GL_ONE_MINUS_SRC_ALPHA = 0x0303,
  GL_DST_ALPHA = 0x0304,
  GL_ONE_MINUS_DST_ALPHA = 0x0305,
  GL_DST_COLOR = 0x0306,
  GL_ONE_MINUS_DST_COLOR = 0x0307,
  GL_SRC_ALPHA_SATURATE = 0x0308,

  // Comparison functions (alpha and depth test).
  GL_NEVER = 0x0200,
  GL_LESS = 0x0201,
  GL_EQUAL = 0x0202,
  GL_LEQUAL = 0x0203,
  GL_GREATER = 0x0204,
  GL_NOTEQUAL = 0x0205,
  GL_GEQUAL = 0x0206,
  GL_ALWAYS = 0x0207,

  // Capabilities.
  GL_BLEND = 0x0BE2,
  GL_COLOR_LOGIC_OP = 0x0BF2,
  GL_ALPHA_TEST = 0x0BC0,
  GL_SCISSOR_TEST = 0x0C11,
  GL_TEXTURE_2D = 0x0DE1,
  GL_DEPTH_TEST = 0x0B71,
  GL_DITHER = 0x0BD0,
  GL_FOG = 0x0B60,
  CAP_ANTIALIAS = 0x80000001,
  CAP_PERSPECTIVE = 0x80000004,
  CAP_POINT_SUPERSAMPLE = 0x80000005,

  GL_FLAT = 0x1D00,
  GL_SMOOTH = 0x1D01,

  // Texture environment.
  GL_TEXTURE_ENV = 0x2300,
  GL_TEXTURE_ENV_MODE = 0x2200,
  GL_TEXTURE_ENV_COLOR = 0x2201,
  GL_ADD = 0x0104,
  GL_REPLACE = 0x1E01,
  GL_MODULATE = 0x2100,
  GL_DECAL = 0x2101,
  // GL_BLEND (0x0BE2) is also an environment mode.

  // Texture parameters.
  GL_TEXTURE_MAG_FILTER = 0x2800,
  GL_TEXTURE_MIN_FILTER = 0x2801,
  GL_TEXTURE_WRAP_S = 0x2802,
  GL_TEXTURE_WRAP_T = 0x2803,
  GL_NEAREST = 0x2600,
  GL_LINEAR = 0x2601,
  GL_NEAREST_MIPMAP_NEAREST = 0x2700,
  GL_LINEAR_MIPMAP_NEAREST = 0x2701,
  GL_NEAREST_MIPMAP_LINEAR = 0x2702,
  GL_LINEAR_MIPMAP_LINEAR = 0x2703,
  GL_CLAMP = 0x2900,
  GL_REPEAT = 0x2901,
  GL_CLAMP_TO_EDGE = 0x812F,

  // Texture coordinate generation.
  GL_S = 0x2000,
  GL_T = 0x2001,
  GL_TEXTURE_GEN_MODE = 0x2500,
  TEXGEN_ONE_TO_ONE = 0x80000002,
  TEXGEN_SCALED = 0x80000003,

  // Logic operations.
  GL_CLEAR = 0x1500,
  GL_AND = 0x1501,
  GL_AND_REVERSE = 0x1502,
  GL_COPY = 0x1503,
  GL_AND_INVERTED = 0x1504,
  GL_NOOP = 0x1505,
  GL_XOR = 0x1506,
  GL_OR = 0x1507,
  GL_NOR = 0x1508,
  GL_EQUIV = 0x1509,
  GL_INVERT = 0x150A,
  GL_OR_REVERSE = 0x150B,
  GL_COPY_INVERTED = 0x150C,
  GL_OR_INVERTED = 0x150D,
  GL_NAND = 0x150E,
  GL_SET = 0x150F,

  // clear_buffers mask and clear_dirty bits.
  GL_DEPTH_BUFFER_BIT = 0x0100,
  GL_STENCIL_BUFFER_BIT = 0x0400,
  GL_COLOR_BUFFER_BIT = 0x4000,

  // Pixel format kinds.
  GL_STENCIL_INDEX = 0x1901,
  GL_DEPTH_COMPONENT = 0x1902,
  GL_ALPHA = 0x1906,
  GL_RGB = 0x1907,
  GL_RGBA = 0x1908,
  GL_LUMINANCE = 0x1909,
  GL_LUMINANCE_ALPHA = 0x190A,
};

// Bits of RasterContext::enables.
enum : uint32_t {
  ENABLE_BLEND = 0x1,
  ENABLE_SMOOTH = 0x2,
  ENABLE_ANTIALIAS = 0x4,
  ENABLE_LOGIC_OP = 0x8,
  ENABLE_ALPHA_TEST = 0x10,
  ENABLE_SCISSOR = 0x20,
  ENABLE_TEXTURE = 0x40,
  ENABLE_DEPTH_TEST = 0x80,
  ENABLE_PERSPECTIVE = 0x200,
  ENABLE_DITHER = 0x400,
  ENABLE_FOG = 0x800,
  ENABLE_POINT_SUPERSAMPLE = 0x1000,
};

// Bits of RasterContext::dirty.
enum : uint32_t { DIRTY_TEXTURE = 1, DIRTY_COLOR_FORMAT = 2, DIRTY_PIPELINE = 4 };

// Pixel formats the clients use by number.
enum : uint8_t {
  FORMAT_RGBA_8888 = 1,
  FORMAT_RGBX_8888 = 2,
  FORMAT_RGB_888 = 3,
  FORMAT_RGB_565 = 4,
  FORMAT_BGRA_8888 = 5,
  FORMAT_RGBA_5551 = 6,
  FORMAT_RGBA_4444 = 7,
  FORMAT_A_8 = 8,
  FORMAT_L_8 = 9,
  FORMAT_LA_88 = 10,
  FORMAT_RGB_332 = 11,
  FORMAT_Z_16 = 24,
};

// ---- state ------------------------------------------------------------------
struct RasterContext;
struct ScanlineProgram;  // generated code, owned by the code cache
struct FragmentPlan;     // the decoded key the portable pipeline runs

// An attached buffer: the client's descriptor without its version word. A
// bottom-up buffer is held by its top row, so stepping by `stride` always
// walks down the image.
struct SurfaceSlot {
  uint32_t width;
  uint32_t height;
  int32_t stride;  // pixels
  void* data;      // row 0
  uint8_t format;
};

// Vertices and sizes of points, lines and triangles are 28.4 fixed point.
struct RasterVertex {
  int32_t x;
  int32_t y;
};

struct TextureUnit {
  SurfaceSlot image;
  // Span iterators of the current row (init_y, step_y).
  int32_t s, s_step_x, s_step_y, s_shift;
  int32_t t, t_step_x, t_step_y, t_shift;
  // Coordinate parameters as the client set them (16.16).
  int32_t s0, dsdx, dsdy, s_scale;
  int32_t t0, dtdx, dtdy, t_scale;
  uint32_t gen_s, gen_t;  // TEXGEN_ONE_TO_ONE or TEXGEN_SCALED
  uint16_t wrap_s, wrap_t;
  uint16_t min_filter, mag_filter;
  uint16_t env_mode;
  uint8_t env_color[4];  // alpha, red, green, blue
  uint8_t enabled;
};

struct RasterBox {
  int32_t left, right, top, bottom;
};

// A value iterated across a primitive: at the origin, per x, per y.
struct RasterGradient {
  int32_t start, dx, dy;
};

// The words shared with generated scanlines. init_y fills them; the
// generated code reads them by their offsets in RasterContext and uses some
// as scratch (the per-pixel colour at low optimisation levels, the depth
// pointer, the current fog value, the saved texture coordinates and the
// linear-filtering neighbour offsets).
//
// A scanline is called as scanline(ctx) (r0 = ctx on ARM) and draws
// xl <= x < xr of row y. Besides this block it reads: xl, xr, y;
// color_buffer.data and .stride; depth_buffer.data and .stride, row_depth;
// coverage_row; packed_color, packed_color_8888; alpha_ref; fog_color;
// dither; and per texture slot k the iterators s and t of the k-th enabled
// unit and its env_color. Slot k of the block holds the k-th enabled unit
// (a lone unit 1 is slot 0), as texture[k] of the key describes it. Row
// routines refresh the colour and fog words for every row, since the code
// may overwrite them.
struct ScanlineBlock {
  struct {
    int32_t value;  // row value, or the current pixel's at low levels
    int32_t dx;
  } color[4];       // alpha, red, green, blue
  int32_t depth_dx;
  uint16_t* depth_pointer;  // written by the generated set-up: last depth value of the span
  int32_t fog_value;        // the row value, then the current pixel's
  int32_t fog_dx;
  struct {
    int32_t width, height, stride;
    void* data;
    int32_t s_dx, t_dx;  // shifted x steps
    int32_t saved_s, saved_t;
  } unit[2];
  int32_t linear_right;  // byte offsets to the right and lower neighbours
  int32_t linear_below;
};

typedef void (*RasterRowFn)(RasterContext* ctx);
typedef void (*RasterInitYFn)(RasterContext* ctx, int32_t y);
typedef void (*RasterRectFn)(RasterContext* ctx, int32_t rows);

struct RasterContext {
  // ---- the operations, in slot order ----
  void (*draw_point)(RasterContext* ctx, const RasterVertex* v, int32_t size);
  void (*draw_line)(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                    int32_t width);
  void (*fill_rect)(RasterContext* ctx, int32_t left, int32_t top, int32_t right, int32_t bottom);
  void (*draw_triangle)(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                        const RasterVertex* v2);
  void (*set_scissor)(RasterContext* ctx, int32_t x, int32_t y, int32_t w, int32_t h);
  void (*select_texture_unit)(RasterContext* ctx, uint32_t unit);
  // Colour buffers, depth buffers and textures wider, taller or with a
  // longer stride than 32767 pixels, and depth buffers smaller than the
  // colour buffer, are refused: GL_INVALID_VALUE is kept in `error` and the
  // slot is left empty (a colour buffer that outgrows the depth buffer
  // detaches the depth buffer the same way).
  void (*bind_texture)(RasterContext* ctx, const RasterSurface* surface);
  void (*set_color_buffer)(RasterContext* ctx, const RasterSurface* surface);
  void (*set_read_buffer)(RasterContext* ctx, const RasterSurface* surface);
  void (*set_depth_buffer)(RasterContext* ctx, const RasterSurface* surface);
  void (*set_unit_texture)(RasterContext* ctx, uint32_t unit, const RasterSurface* surface);
  void (*enable_capability)(RasterContext* ctx, uint32_t capability);
  void (*disable_capability)(RasterContext* ctx, uint32_t capability);
  void (*set_capability)(RasterContext* ctx, uint32_t capability, int32_t flag);
  void (*set_shade_model)(RasterContext* ctx, uint32_t mode);
  // 16.16 components, 0x10000 is full intensity.
  void (*set_color)(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a);
  // r, dr/dx, dr/dy, g, ..., b, ..., a, ... in 8.16.
  void (*set_color_gradients)(RasterContext* ctx, const int32_t* gradients12);
  void (*set_depth_gradient)(RasterContext* ctx, int32_t z, int32_t dzdx, int32_t dzdy);
  void (*set_w_gradient)(RasterContext* ctx, int32_t w, int32_t dwdx, int32_t dwdy);
  void (*set_fog_gradient)(RasterContext* ctx, int32_t f, int32_t dfdx, int32_t dfdy);
  void (*set_fog_color)(RasterContext* ctx, int32_t r, int32_t g, int32_t b);
  void (*set_blend_func)(RasterContext* ctx, uint32_t src, uint32_t dst);
  void (*set_blend_func_separate)(RasterContext* ctx, uint32_t src, uint32_t dst,
                                  uint32_t src_alpha, uint32_t dst_alpha);
  void (*set_texture_env)(RasterContext* ctx, uint32_t target, uint32_t name, uint32_t mode);
  void (*set_texture_env_vector)(RasterContext* ctx, uint32_t target, uint32_t name,
                                 const int32_t* values);
  void (*set_texture_parameter)(RasterContext* ctx, uint32_t target, uint32_t name,
                                uint32_t value);
  // Whole texels.
  void (*set_texture_coord)(RasterContext* ctx, int32_t s, int32_t t);
  // 16.16.
  void (*set_texture_coord_fixed)(RasterContext* ctx, int32_t s, int32_t t);
  // s0, dsdx, dsdy, t0, dtdx, dtdy, s_scale, t_scale.
  void (*set_texture_gradients)(RasterContext* ctx, uint32_t unit, const int32_t* values8);
  void (*set_texture_coord_gen)(RasterContext* ctx, uint32_t coord, uint32_t name, uint32_t mode);
  void (*set_color_mask)(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a);
  void (*set_depth_mask)(RasterContext* ctx, int32_t flag);
  void (*set_stencil_mask)(RasterContext* ctx, uint32_t mask);
  void (*set_alpha_func)(RasterContext* ctx, uint32_t func, int32_t ref);
  void (*set_depth_func)(RasterContext* ctx, uint32_t func);
  void (*set_logic_op)(RasterContext* ctx, uint32_t op);
  void (*clear_buffers)(RasterContext* ctx, uint32_t mask);
  void (*set_clear_color)(RasterContext* ctx, int32_t r, int32_t g, int32_t b, int32_t a);
  void (*set_clear_depth)(RasterContext* ctx, int32_t depth);
  void (*set_clear_stencil)(RasterContext* ctx, int32_t value);
  void (*copy_pixels)(RasterContext* ctx, int32_t x, int32_t y, int32_t w, int32_t h);
  void (*set_raster_pos_fixed)(RasterContext* ctx, int32_t x, int32_t y);
  void (*set_raster_pos)(RasterContext* ctx, int32_t x, int32_t y);

  // ---- buffers ----
  SurfaceSlot color_buffer;
  SurfaceSlot read_buffer;
  SurfaceSlot depth_buffer;
  SurfaceSlot stencil_buffer;  // nothing attaches one
  int16_t* coverage_row;       // one row of 1.15 coverage for antialiased primitives
  int32_t coverage_capacity;   // pixels

  TextureUnit units[2];
  RasterBox scissor;
  RasterBox clip;  // right and bottom exclusive
  int32_t raster_pos_x, raster_pos_y;  // 16.16

  // ---- pixel pipeline ----
  uint32_t blend_src, blend_dst, blend_src_alpha, blend_dst_alpha;
  uint8_t blend_separate;
  uint16_t alpha_func;
  int32_t alpha_ref;  // 16.16 reference clamped to [0, 1.0], times 255
  uint16_t depth_func;
  uint8_t color_mask;  // bit 0 alpha, 1 red, 2 green, 3 blue: written
  uint8_t depth_mask;
  uint32_t stencil_mask;
  int32_t clear_red, clear_green, clear_blue, clear_alpha;  // 16.16, clamped
  int32_t clear_depth;
  int32_t clear_stencil;
  uint32_t clear_color_packed, clear_depth_packed;
  uint32_t clear_dirty;
  uint8_t fog_color[4];  // 255, red, green, blue
  uint16_t logic_op;
  uint32_t enables;
  uint32_t enabled_units;

  ScanlineNeeds needs;

  // ---- iterated values (8.16 colour: 255.0 is full intensity) ----
  RasterGradient color[4];  // alpha, red, green, blue
  RasterGradient depth;
  RasterGradient w;
  RasterGradient fog;

  // ---- the span and its row values ----
  int32_t xl, xr;  // first pixel and one past the last
  int32_t y;
  int32_t row_color[4];  // alpha, red, green, blue at the centre of pixel (0, y)
  int32_t row_depth, row_w, row_fog;

  ScanlineBlock block;

  uint8_t dither[64];  // 8x8 ordered dither, (y & 7) * 8 + (x & 7)
  uint32_t packed_color;       // flat colour in the colour buffer's format, replicated
  uint32_t packed_color_8888;  // flat colour as format 1
  const PixelFormatInfo* formats;
  uint32_t dirty;
  TextureUnit* active_unit;
  uint32_t active_unit_index;

  // ---- row machinery ----
  RasterInitYFn init_y;
  RasterRowFn step_y;
  RasterRowFn scanline;
  RasterRowFn span;  // the real scanline while a perspective wrapper is installed
  RasterRectFn rect;

  void* allocation;
  ScanlineProgram* program;  // counted reference to the generated code in use
  uint32_t error;

  // The decoded key for the portable pipeline (owned by the context).
  FragmentPlan* plan;
};

// Creates a context; 0, or -1 when memory is short (nothing created).
int create_raster_context(RasterContext** out);
void destroy_raster_context(RasterContext* ctx);
