// Points, lines and triangles. Plain primitives become spans under the fill
// rules (a pixel is drawn when its centre lies in (left, right] of its row);
// antialiased ones also write one row of 1.15 coverage per span, which the
// fragment pipeline multiplies into alpha.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "raster/RasterInternal.h"

namespace {

inline int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// Draws the pixel rectangle [l, r) x [t, b), clipped, like fill_rect.
void draw_box(RasterContext* ctx, int32_t l, int32_t t, int32_t r, int32_t b) {
  l = max32(l, ctx->clip.left);
  r = min32(r, ctx->clip.right);
  t = max32(t, ctx->clip.top);
  b = min32(b, ctx->clip.bottom);
  // An empty box returns before the context is touched. Otherwise the span has to be in place
  // before init_y and rect run, since neither receives it as an argument.
  if (r <= l || b <= t) return;
  ctx->xl = l;
  ctx->xr = r;
  ctx->init_y(ctx, t);
  ctx->rect(ctx, b - t);
}

// The plain triangle's edge: x in 16.16 with one half added, its step per
// row, and the first and last row centres (28.4) it covers.
struct Edge {
  // The added half makes x >> 16 the first pixel whose centre lies strictly right of the edge. An
  // edge at 2.5 gives 3.0, so as a left edge it skips pixel 2 and as a right edge it includes it;
  // triangles sharing an edge therefore neither overlap nor leave a gap.
  int64_t x;
  int64_t step;
  int32_t first, last;
};

// Returns false, leaving *e unset, for a horizontal edge or one that covers no row centre inside
// the clip. From y = 9 to y = 41, first is 24 and last is 40, which are rows 1 and 2.
bool make_edge(const RasterContext* ctx, RasterVertex a, RasterVertex b, Edge* e) {
  if (a.y == b.y) return false;
  if (a.y > b.y) {
    RasterVertex t = a;
    a = b;
    b = t;
  }
  // The smallest row centre 16k + 8 at or below the top, the largest above
  // the bottom, kept to the clip rows.
  int32_t first = ((a.y - 8 + 15) >> 4) * 16 + 8;
  int32_t last = ((b.y - 8 - 1) >> 4) * 16 + 8;
  first = max32(first, ctx->clip.top * 16 + 8);
  last = min32(last, (ctx->clip.bottom - 1) * 16 + 8);
  if (first > last) return false;
  e->step = (int64_t)(b.x - a.x) * 65536 / (b.y - a.y);
  // x is evaluated at the clipped first row, so rows above the clip need no stepping. first - a.y
  // counts sixteenths of a row, hence the shift by 4; 64-bit arithmetic keeps the products from
  // overflowing.
  e->x = (int64_t)a.x * 4096 + 0x8000 + ((e->step * (first - a.y)) >> 4);
  e->first = first;
  e->last = last;
  return true;
}

// 1.15 coverage from an area fraction.
inline int16_t coverage_value(double area) {
  if (area <= 0) return 0;
  const double v = area * 32768.0;
  // Full coverage would be 32768, one more than int16_t holds, so it saturates at 0x7FFF; half a
  // pixel gives 16384.
  return v >= 32767.0 ? 0x7FFF : (int16_t)v;
}

// Antiderivative of clamp(u, i, i + 1) in u.
inline double clamp_integral(double u, double i) {
  if (u <= i) return i * u;
  if (u <= i + 1) return (u * u + i * i) / 2;
  return ((i + 1) * (i + 1) + i * i) / 2 + (i + 1) * (u - (i + 1));
}

// Height-weighted length of [i, i + 1] under f, f linear from f0 to f1 over a
// strip of height h.
inline double clamped_area(double f0, double f1, double i, double h) {
  // A vertical edge would divide by zero below, so its constant x is clamped directly. For a
  // sloping edge the integral gives the mean clamped x: from 2 to 3 across pixel 2 with h = 1,
  // (6.5 - 4) / 1 - 2 = 0.5, the part of the pixel left of the edge.
  if (fabs(f1 - f0) < 1e-12) {
    const double c = f0 < i ? i : f0 > i + 1 ? i + 1 : f0;
    return (c - i) * h;
  }
  return ((clamp_integral(f1, i) - clamp_integral(f0, i)) / (f1 - f0) - i) * h;
}

struct PolyEdge {
  double x0, y0, x1, y1;  // pixels, y0 < y1
  // Needs y0 != y1; draw_polygon_antialiased skips horizontal edges before building one of these.
  double x_at(double y) const { return x0 + (x1 - x0) * (y - y0) / (y1 - y0); }
};

}  // namespace

// ---- points ------------------------------------------------------------------

void draw_point_plain(RasterContext* ctx, const RasterVertex* v, int32_t size) {
  // The size, in sixteenths of a pixel, is rounded to whole pixels and halved. Size 40 gives 48,
  // so half is 24; its bit 8 marks an odd count, here 3 pixels. With x = 37 the centre becomes 40
  // and the box spans pixels 1 to 3.
  int32_t half = ((size + 8) & ~15) >> 1;
  int32_t cx, cy;
  if (half == 0 || (half & 8)) {
    // An odd number of pixels: centred on the pixel holding the vertex.
    if (half == 0) half = 8;
    cx = (v->x & ~15) + 8;
    cy = (v->y & ~15) + 8;
  } else {
    // An even number of pixels is centred on the nearest pixel corner, so the box edges still fall
    // on whole pixels.
    cx = (v->x + 8) & ~15;
    cy = (v->y + 8) & ~15;
  }
  draw_box(ctx, (cx - half) >> 4, (cy - half) >> 4, (cx + half) >> 4, (cy + half) >> 4);
}

// The pixels a round point touches, clipped; false when none.
static bool point_box(RasterContext* ctx, const RasterVertex* v, int32_t a, int32_t* l, int32_t* t,
                      int32_t* r, int32_t* b) {
  *l = max32((v->x - a) >> 4, ctx->clip.left);
  *t = max32((v->y - a) >> 4, ctx->clip.top);
  *r = min32((v->x + a + 15) >> 4, ctx->clip.right);
  *b = min32((v->y + a + 15) >> 4, ctx->clip.bottom);
  // Coverage is indexed by absolute x, so the row buffer must reach the right end of the box, not
  // just hold its width.
  return *l < *r && *t < *b && ctx->coverage_row && ctx->coverage_capacity >= *r;
}

template <typename Coverage>
static void draw_round_point(RasterContext* ctx, const RasterVertex* v, int32_t a, Coverage cover) {
  int32_t l, t, r, b;
  if (!point_box(ctx, v, a, &l, &t, &r, &b)) return;
  ctx->xl = l;
  ctx->xr = r;
  ctx->init_y(ctx, t);
  for (int32_t y = t; y < b; y++) {
    const int32_t dy = y * 16 + 8 - v->y;
    for (int32_t x = l; x < r; x++) {
      const int32_t dx = x * 16 + 8 - v->x;
      ctx->coverage_row[x] = cover(dx, dy);
    }
    ctx->xl = l;
    ctx->xr = r;
    ctx->scanline(ctx);
    ctx->step_y(ctx);
  }
}

void draw_point_antialiased(RasterContext* ctx, const RasterVertex* v, int32_t size) {
  const int32_t a = (size + 1) >> 1;
  // The radius in 1/256 pixel, less and plus 181, about half a pixel's diagonal (0.707 * 256).
  // Squaring and shifting by 8 brings both limits to the unit of dx * dx + dy * dy, so no square
  // root is needed per pixel.
  const int64_t lo = (int64_t)a * 16 - 181, hi = (int64_t)a * 16 + 181;
  const int64_t inner = (lo * lo) >> 8, outer = (hi * hi) >> 8;
  const int64_t band = hi * hi - lo * lo;  // 0 for a point of no size
  // Scaled so that coverage falls from full to about zero, linearly in squared distance, between
  // inner and outer. For a = 16, inner is 21, outer 745 and t 45; a centre 16 units away has w =
  // 256 and gets 32767 - 45 * 235 = 22192.
  const int64_t t = band > 0 ? 0x800000 / band : 0;
  draw_round_point(ctx, v, a, [&](int32_t dx, int32_t dy) -> int16_t {
    const int64_t w = (int64_t)dx * dx + (int64_t)dy * dy;
    if (w < inner) return 0x7FFF;
    if (w >= outer) return 0;
    const int64_t c = 0x7FFF - t * (w - inner);
    return (int16_t)(c < 0 ? 0 : c > 0x7FFF ? 0x7FFF : c);
  });
}

void draw_point_supersampled(RasterContext* ctx, const RasterVertex* v, int32_t size) {
  const int32_t a = (size + 1) >> 1;
  // Samples lie at most 6 * sqrt(2), about 8.5 units, from the pixel centre, so a margin of 12
  // settles clear cases without sampling. For a radius up to 12, -1 disables the inside shortcut.
  const int64_t outside = (int64_t)(a + 12) * (a + 12);
  const int64_t inside = a > 12 ? (int64_t)(a - 12) * (a - 12) : -1;
  const int64_t a2 = (int64_t)a * a;
  draw_round_point(ctx, v, a, [&](int32_t dx, int32_t dy) -> int16_t {
    const int64_t w = (int64_t)dx * dx + (int64_t)dy * dy;
    if (w >= outside) return 0;
    if (w < inside) return 0x7FFF;
    static const int offsets[4] = {-6, -2, 2, 6};
    int n = 0;
    for (int sy : offsets)
      for (int sx : offsets) {
        const int64_t px = dx + sx, py = dy + sy;
        if (px * px + py * py < a2) n++;
      }
    // Each of the 16 samples is worth 2048; all 16 would make 32768, which does not fit.
    return (int16_t)(n * 2048 > 0x7FFF ? 0x7FFF : n * 2048);
  });
}

// ---- triangles and lines -------------------------------------------------------

void draw_triangle_plain(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                         const RasterVertex* v2) {
  // Odd y values: no vertex lies on a row centre.
  RasterVertex p[3] = {{v0->x, v0->y | 1}, {v1->x, v1->y | 1}, {v2->x, v2->y | 1}};
  Edge edges[3];
  int n = 0;
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (auto& pr : pairs) {
    if (make_edge(ctx, p[pr[0]], p[pr[1]], &edges[n])) n++;
  }
  // Fewer than two usable edges bound no area: the triangle is flat, lies between row centres or
  // is outside the clip rows.
  if (n < 2) return;
  // The two edges that start first are active; the third takes over from
  // the one that ends.
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++)
      if (edges[j].first < edges[i].first) {
        Edge t = edges[i];
        edges[i] = edges[j];
        edges[j] = t;
      }
  Edge a = edges[0], b = edges[1];
  int next = 2;
  int32_t yc = min32(a.first, b.first);
  ctx->init_y(ctx, (yc - 8) >> 4);
  for (;; yc += 16) {
    if (yc > a.last || yc < a.first) {
      if (next < n && edges[next].first <= yc && yc <= edges[next].last) a = edges[next++];
      else if (yc > a.last) break;
    }
    if (yc > b.last || yc < b.first) {
      if (next < n && edges[next].first <= yc && yc <= edges[next].last) b = edges[next++];
      else if (yc > b.last) break;
    }
    // Until both edges have started there is no span, but step_y still runs to keep the context on
    // the current row. Left and right are chosen per row by x, so the vertex order does not
    // matter.
    if (yc >= a.first && yc >= b.first) {
      const Edge& left = a.x <= b.x ? a : b;
      const Edge& right = a.x <= b.x ? b : a;
      ctx->xl = max32((int32_t)(left.x >> 16), ctx->clip.left);
      ctx->xr = min32((int32_t)(right.x >> 16), ctx->clip.right);
      if (ctx->xl < ctx->xr) ctx->scanline(ctx);
    }
    ctx->step_y(ctx);
    // x holds the position at the edge's own first row, so it must not advance before that row is
    // reached.
    if (yc >= a.first) a.x += a.step;
    if (yc >= b.first) b.x += b.step;
  }
}

void draw_line_plain(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                     int32_t width) {
  int32_t half = ((width + 8) & ~15) >> 1;
  if (half == 0) half = 8;
  const int32_t dx = v1->x - v0->x, dy = v1->y - v0->y;
  // The offset runs along y for mostly horizontal lines and along x otherwise, so width is
  // measured along an axis rather than across the line. A line of no length gets four corners at
  // one y and draws nothing.
  RasterVertex o = abs(dy) < abs(dx) ? RasterVertex{0, half} : RasterVertex{half, 0};
  const RasterVertex a = {v0->x + o.x, v0->y + o.y}, b = {v1->x + o.x, v1->y + o.y};
  const RasterVertex c = {v1->x - o.x, v1->y - o.y}, d = {v0->x - o.x, v0->y - o.y};
  draw_triangle_plain(ctx, &a, &b, &c);
  draw_triangle_plain(ctx, &a, &c, &d);
}

// Takes a convex polygon of at most four vertices, in either winding: the edge arrays hold four
// entries, and each strip uses just two active edges. Each row is cut into strips, exact areas are
// summed per pixel, and the sums become coverage.
void draw_polygon_antialiased(RasterContext* ctx, const RasterVertex* v, int count) {
  const RasterBox& clip = ctx->clip;
  if (!ctx->coverage_row || ctx->coverage_capacity < clip.right || clip.right <= clip.left) return;
  PolyEdge edges[4];
  int n = 0;
  double top = 1e30, bottom = -1e30;
  for (int i = 0; i < count; i++) {
    RasterVertex a = v[i], b = v[(i + 1) % count];
    if (a.y == b.y) continue;
    if (a.y > b.y) {
      RasterVertex t = a;
      a = b;
      b = t;
    }
    if (b.y <= clip.top * 16 || a.y >= clip.bottom * 16) continue;
    edges[n++] = PolyEdge{a.x / 16.0, a.y / 16.0, b.x / 16.0, b.y / 16.0};
    top = fmin(top, a.y / 16.0);
    bottom = fmax(bottom, b.y / 16.0);
  }
  if (n < 2) return;
  top = fmax(top, (double)clip.top);
  bottom = fmin(bottom, (double)clip.bottom);
  if (bottom <= top) return;
  int16_t* cov = ctx->coverage_row;
  memset(cov + clip.left, 0, sizeof(int16_t) * (clip.right - clip.left));
  const int32_t first_row = (int32_t)floor(top), end_row = (int32_t)ceil(bottom);
  ctx->init_y(ctx, first_row);
  // Holds one running sum per clipped column, offset by clip.left. It has to start at zero because
  // strips add to it; if the allocation fails, nothing is drawn.
  double* area = (double*)calloc((size_t)(clip.right - clip.left), sizeof(double));
  if (!area) return;
  for (int32_t row = first_row; row < end_row; row++) {
    const double y0 = fmax(top, (double)row), y1 = fmin(bottom, (double)row + 1);
    // Strips end at every edge end inside the row.
    double cuts[10];
    int nc = 0;
    cuts[nc++] = y0;
    for (int i = 0; i < n; i++) {
      if (edges[i].y0 > y0 && edges[i].y0 < y1) cuts[nc++] = edges[i].y0;
      if (edges[i].y1 > y0 && edges[i].y1 < y1) cuts[nc++] = edges[i].y1;
    }
    cuts[nc++] = y1;
    for (int i = 1; i < nc; i++)
      for (int j = i; j > 0 && cuts[j] < cuts[j - 1]; j--) {
        double t = cuts[j];
        cuts[j] = cuts[j - 1];
        cuts[j - 1] = t;
      }
    int32_t lo = clip.right, hi = clip.left;
    for (int s = 0; s + 1 < nc; s++) {
      const double sa = cuts[s], sb = cuts[s + 1], mid = (sa + sb) / 2;
      if (sb <= sa) continue;
      const PolyEdge* active[4];
      int na = 0;
      for (int i = 0; i < n; i++)
        if (edges[i].y0 <= mid && mid < edges[i].y1) active[na++] = &edges[i];
      if (na < 2) continue;
      const PolyEdge* l = active[0];
      const PolyEdge* r = active[1];
      if (l->x_at(mid) > r->x_at(mid)) {
        const PolyEdge* t = l;
        l = r;
        r = t;
      }
      const double l0 = l->x_at(sa), l1 = l->x_at(sb), r0 = r->x_at(sa), r1 = r->x_at(sb);
      const int32_t c0 = max32((int32_t)floor(fmin(l0, l1)), clip.left);
      const int32_t c1 = min32((int32_t)ceil(fmax(r0, r1)), clip.right);
      for (int32_t x = c0; x < c1; x++) {
        // The area left of the right edge minus the area left of the left edge. In a strip 0.5
        // high between x = 1.25 and 3.5, pixels 1, 2 and 3 receive 0.375, 0.5 and 0.25.
        area[x - clip.left] +=
            clamped_area(r0, r1, x, sb - sa) - clamped_area(l0, l1, x, sb - sa);
      }
      if (c0 < c1) {
        lo = min32(lo, c0);
        hi = max32(hi, c1);
      }
    }
    if (lo < hi) {
      for (int32_t x = lo; x < hi; x++) cov[x] = coverage_value(area[x - clip.left]);
      ctx->xl = lo;
      ctx->xr = hi;
      ctx->scanline(ctx);
      // Only the touched range is cleared, which is enough to give the next row zeroed sums and
      // coverage.
      memset(cov + lo, 0, sizeof(int16_t) * (hi - lo));
      for (int32_t x = lo; x < hi; x++) area[x - clip.left] = 0;
    }
    ctx->step_y(ctx);
  }
  free(area);
}

void draw_triangle_antialiased(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                               const RasterVertex* v2) {
  const RasterVertex v[3] = {*v0, *v1, *v2};
  draw_polygon_antialiased(ctx, v, 3);
}

void draw_line_antialiased(RasterContext* ctx, const RasterVertex* v0, const RasterVertex* v1,
                           int32_t width) {
  const double dx = v1->x - v0->x, dy = v1->y - v0->y;
  const double len = sqrt(dx * dx + dy * dy);
  if (len == 0) return;
  // Scales the perpendicular (-dy, dx) to half the width. For dx = 48, dy = 64 and width 40, len
  // is 80 and scale 0.25, giving the offset (-16, 12), 20 units long. The zero-length return above
  // protects this division.
  const double scale = width / (2 * len);
  const int32_t ox = (int32_t)lround(-dy * scale), oy = (int32_t)lround(dx * scale);
  const RasterVertex quad[4] = {{v0->x + ox, v0->y + oy},
                                {v1->x + ox, v1->y + oy},
                                {v1->x - ox, v1->y - oy},
                                {v0->x - ox, v0->y - oy}};
  draw_polygon_antialiased(ctx, quad, 4);
}
