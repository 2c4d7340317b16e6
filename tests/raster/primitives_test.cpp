// Points, lines and triangles: which pixels each covers, and coverage.
#include <algorithm>

#include "raster/RasterInternal.h"
#include "raster_fixture.h"

namespace {

class PrimitiveTest : public RasterTest {
 protected:
  TestBuffer fb{8, 8, FORMAT_A_8, 1};
  void SetUp() override {
    RasterTest::SetUp();
    ctx->set_color_buffer(ctx, &fb.surface);
    ctx->set_color(ctx, 0, 0, 0, 0x10000);  // plain fill: every drawn pixel 0xFF
  }
  // The drawn pixels as rows of '#' and '.'.
  std::string picture() {
    std::string s;
    for (uint32_t y = 0; y < fb.surface.height; y++) {
      for (uint32_t x = 0; x < fb.surface.width; x++) s += fb.bytes[y * fb.surface.width + x] ? '#' : '.';
      s += '\n';
    }
    return s;
  }
  static RasterVertex px(int x, int y) { return RasterVertex{x * 16, y * 16}; }
};

TEST_F(PrimitiveTest, PlainPoints) {
  const RasterVertex v = {8, 8};
  ctx->draw_point(ctx, &v, 16);
  ctx->draw_point(ctx, &v, 0);
  EXPECT_EQ(0xFF, fb.bytes[0]);
  EXPECT_EQ(1, std::count(fb.bytes.begin(), fb.bytes.end(), 0xFF));
  // An even size centres on the nearest pixel corner.
  const RasterVertex w = {4 * 16 + 3, 4 * 16 + 9};
  ctx->draw_point(ctx, &w, 32);
  EXPECT_EQ(
      "#.......\n........\n........\n........\n...##...\n...##...\n........\n........\n",
      picture());
}

TEST_F(PrimitiveTest, TriangleFillRules) {
  // A horizontal top edge on row 0's centre starts at row 1; a bottom edge on
  // row 2's centre (y = 40) ends after row 2... the rows above it.
  RasterVertex a = {0, 8}, b = {8 * 16, 8}, c = {0, 40};
  ctx->draw_triangle(ctx, &a, &b, &c);
  EXPECT_EQ(std::string(8, '.'), picture().substr(0, 8));
  EXPECT_NE(std::string::npos, picture().substr(9, 8).find('#'));
  // A horizontal bottom edge on row 1's centre still includes row 1.
  fb.bytes.assign(64, 0);
  RasterVertex d = {0, 0}, e = {0, 24}, f = {8 * 16, 24};
  ctx->draw_triangle(ctx, &d, &e, &f);
  EXPECT_NE(std::string::npos, picture().substr(9, 8).find('#'));
  EXPECT_EQ(std::string(8, '.'), picture().substr(18, 8));
  // Two triangles sharing an edge draw each pixel of the square once.
  fb.bytes.assign(64, 0);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_ONE, GL_ONE);  // additive: a pixel drawn twice overflows
  ctx->set_color(ctx, 0, 0, 0, 0x8000);
  RasterVertex p0 = px(1, 1), p1 = px(7, 2), p2 = px(6, 7), p3 = px(0, 6);
  ctx->draw_triangle(ctx, &p0, &p1, &p2);
  ctx->draw_triangle(ctx, &p0, &p2, &p3);
  for (uint8_t v : fb.bytes) EXPECT_TRUE(v == 0 || v == 0x7F) << (int)v;
  EXPECT_GT(std::count(fb.bytes.begin(), fb.bytes.end(), 0x7F), 20);
}

TEST_F(PrimitiveTest, TriangleRowsAndSpans) {
  // Pixel centres strictly right of the left edge and up to the right edge.
  RasterVertex a = px(2, 0), b = px(6, 0), c = px(2, 4);
  a.y = b.y = 0;
  ctx->draw_triangle(ctx, &a, &b, &c);
  EXPECT_EQ(
      "..####..\n..###...\n..##....\n..#.....\n........\n........\n........\n........\n",
      picture());
}

TEST_F(PrimitiveTest, PlainLine) {
  RasterVertex a = px(0, 3), b = px(8, 3);
  a.y = b.y = 3 * 16 + 8;
  ctx->draw_line(ctx, &a, &b, 16);
  EXPECT_EQ("........\n........\n........\n########\n........\n........\n........\n........\n",
            picture());
}

TEST_F(PrimitiveTest, AntialiasedCoverage) {
  ctx->enable_capability(ctx, CAP_ANTIALIAS);
  ctx->enable_capability(ctx, GL_BLEND);
  ctx->set_blend_func(ctx, GL_SRC_ALPHA, GL_ZERO);  // the pixel is alpha x coverage
  ctx->set_color(ctx, 0x10000, 0x10000, 0x10000, 0x10000);
  // A triangle covering exactly the left half of pixel (1, 1) diagonally.
  RasterVertex a = px(1, 1), b = px(2, 1), c = px(1, 2);
  ctx->draw_triangle(ctx, &a, &b, &c);
  // Half covered: (255 << 1) * 0x4000 >> 16 = 127, then blended by itself.
  EXPECT_NEAR(0x3F, fb.bytes[9], 1);
  EXPECT_EQ(0, fb.bytes[10]);
  EXPECT_EQ(0, fb.bytes[0]);
  // A big point: fully covered at its centre, uncovered far away.
  fb.bytes.assign(64, 0);
  const RasterVertex centre = {4 * 16, 4 * 16};
  ctx->draw_point(ctx, &centre, 6 * 16);
  EXPECT_GT(fb.bytes[3 * 8 + 3], 0xF0);
  EXPECT_EQ(0, fb.bytes[0]);
  ctx->draw_point(ctx, &centre, 0);  // no size: no division by zero
  // A degenerate polygon draws nothing.
  fb.bytes.assign(64, 0);
  RasterVertex d = px(1, 1), e = px(5, 1), f = px(7, 1);
  ctx->draw_triangle(ctx, &d, &e, &f);
  EXPECT_EQ(std::vector<uint8_t>(64, 0), fb.bytes);
}

TEST(Coverage, NeverAboveFull) {
  fake_kernel_reset();
  RasterContext* ctx;
  ASSERT_EQ(0, create_raster_context(&ctx));
  TestBuffer fb(16, 16, FORMAT_A_8, 1);
  ctx->set_color_buffer(ctx, &fb.surface);
  ctx->enable_capability(ctx, CAP_ANTIALIAS);
  // Watch the coverage row through the scanline.
  static int16_t highest;
  highest = 0;
  raster_validate(ctx);
  ctx->scanline = [](RasterContext* c) {
    for (int x = c->xl; x < c->xr; x++) highest = std::max(highest, c->coverage_row[x]);
  };
  ctx->dirty = 0;
  RasterVertex a = {3, 5}, b = {200, 17}, c = {90, 250}, d = {17, 130};
  ctx->draw_triangle(ctx, &a, &b, &c);
  ctx->draw_line(ctx, &a, &c, 40);
  ctx->draw_point(ctx, &d, 100);
  ctx->enable_capability(ctx, CAP_POINT_SUPERSAMPLE);
  ctx->draw_point(ctx, &d, 100);
  EXPECT_EQ(0x7FFF, highest);
  destroy_raster_context(ctx);
  fake_kernel_cleanup();
}

}  // namespace
