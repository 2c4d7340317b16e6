// mkimages: draws the user interface's pictures and writes them as RGBA PNG
// files into a directory (res/images in the source tree):
//
//   mkimages OUT_DIR
//
// icon_installing and icon_error (the recovery screen's centred icons),
// progress_empty and progress_fill (the two halves of the progress bar, cut
// at any column), indeterminate1 to 6 (the animated bar; its stripes move by
// a sixth of their period per frame, so the six frames loop seamlessly) and
// level0 to level5 (the charging screen's battery, empty to full).
//
// Shapes are signed-distance functions, each pixel's coverage taken from
// the distance at its centre, which gives smooth edges with straight alpha.
#include <math.h>
#include <png.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include "../help.h"

namespace {

struct Color {
  float r, g, b, a;
};

Color rgb(int hex, float a = 1) {
  return {((hex >> 16) & 255) / 255.f, ((hex >> 8) & 255) / 255.f, (hex & 255) / 255.f, a};
}

Color mix(Color x, Color y, float t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// Distance from a point to a shape's edge: negative inside.
typedef std::function<float(float x, float y)> Shape;
// Colour of a shape at a point (for gradients).
typedef std::function<Color(float x, float y)> Paint;

Shape circle(float cx, float cy, float r) {
  return [=](float x, float y) { return hypotf(x - cx, y - cy) - r; };
}

// A box centred at (cx, cy) with half sizes hw, hh and corner radius r.
Shape rounded_box(float cx, float cy, float hw, float hh, float r) {
  return [=](float x, float y) {
    float qx = fabsf(x - cx) - (hw - r), qy = fabsf(y - cy) - (hh - r);
    float outside = hypotf(std::max(qx, 0.f), std::max(qy, 0.f));
    return outside + std::min(std::max(qx, qy), 0.f) - r;
  };
}

// A convex polygon with its corners in clockwise order (y grows downwards).
Shape polygon(std::vector<float> xy) {
  return [=](float x, float y) {
    size_t n = xy.size() / 2;
    float best = 1e9f;
    bool inside = true;
    for (size_t i = 0; i < n; i++) {
      float ax = xy[2 * i], ay = xy[2 * i + 1];
      float bx = xy[2 * ((i + 1) % n)], by = xy[2 * ((i + 1) % n) + 1];
      float ex = bx - ax, ey = by - ay, px = x - ax, py = y - ay;
      float t = std::min(std::max((px * ex + py * ey) / (ex * ex + ey * ey), 0.f), 1.f);
      best = std::min(best, hypotf(px - ex * t, py - ey * t));
      if (ex * py - ey * px < 0) inside = false;
    }
    return inside ? -best : best;
  };
}

Shape unite(Shape a, Shape b) {
  return [=](float x, float y) { return std::min(a(x, y), b(x, y)); };
}

Shape intersect(Shape a, Shape b) {
  return [=](float x, float y) { return std::max(a(x, y), b(x, y)); };
}

// The band of width w along a shape's edge.
Shape outline(Shape a, float w) {
  return [=](float x, float y) { return fabsf(a(x, y)) - w / 2; };
}

Paint flat(Color c) {
  return [=](float, float) { return c; };
}

Paint vertical(Color top, Color bottom, float y0, float y1) {
  return [=](float, float y) { return mix(top, bottom, std::min(std::max((y - y0) / (y1 - y0), 0.f), 1.f)); };
}

class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * h, Color{0, 0, 0, 0}) {}

  // Composites the shape over what is there, by its coverage.
  void fill(const Shape& shape, const Paint& paint) {
    for (int y = 0; y < h_; y++) {
      for (int x = 0; x < w_; x++) {
        float cx = x + 0.5f, cy = y + 0.5f;
        float coverage = std::min(std::max(0.5f - shape(cx, cy), 0.f), 1.f);
        if (coverage <= 0) continue;
        Color src = paint(cx, cy);
        Color& dst = px_[size_t(y) * w_ + x];
        float sa = src.a * coverage;
        float oa = sa + dst.a * (1 - sa);
        if (oa <= 0) continue;
        dst.r = (src.r * sa + dst.r * dst.a * (1 - sa)) / oa;
        dst.g = (src.g * sa + dst.g * dst.a * (1 - sa)) / oa;
        dst.b = (src.b * sa + dst.b * dst.a * (1 - sa)) / oa;
        dst.a = oa;
      }
    }
  }

  bool save(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      fclose(f);
      return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, w_, h_, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row(size_t(w_) * 4);
    auto byte = [](float v) { return png_byte(lroundf(std::min(std::max(v, 0.f), 1.f) * 255)); };
    for (int y = 0; y < h_; y++) {
      for (int x = 0; x < w_; x++) {
        const Color& c = px_[size_t(y) * w_ + x];
        bool clear = byte(c.a) == 0;  // keep fully transparent pixels all zero
        row[4 * x] = clear ? 0 : byte(c.r);
        row[4 * x + 1] = clear ? 0 : byte(c.g);
        row[4 * x + 2] = clear ? 0 : byte(c.b);
        row[4 * x + 3] = byte(c.a);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
  }

 private:
  int w_, h_;
  std::vector<Color> px_;
};

// ---- the pictures ------------------------------------------------------------

const int kIcon = 192;
const int kBarWidth = 320;
const int kBarHeight = 22;
const int kBatteryWidth = 120;
const int kBatteryHeight = 200;

const Color kWhite = rgb(0xFFFFFF);
const Color kTrack = rgb(0x262a33);
const Color kTrackEdge = rgb(0x4a5060);
const Color kBlueTop = rgb(0x6a8cff);
const Color kBlueBottom = rgb(0x3050e0);

// The disc both icons stand on, with a soft rim.
void icon_disc(Canvas& c, Color top, Color bottom) {
  const float m = kIcon / 2.f;
  c.fill(circle(m, m, 88), flat(rgb(0x000000, 0.35f)));
  c.fill(circle(m, m, 84), vertical(top, bottom, m - 84, m + 84));
  c.fill(outline(circle(m, m, 84), 3), flat(rgb(0xFFFFFF, 0.18f)));
}

Canvas icon_installing() {
  Canvas c(kIcon, kIcon);
  icon_disc(c, rgb(0x4f86f0), rgb(0x1f47b8));
  const float m = kIcon / 2.f;
  // An arrow pointing down into a tray.
  c.fill(rounded_box(m, m - 22, 10, 30, 4), flat(kWhite));
  c.fill(polygon({m - 34, m - 2, m + 34, m - 2, m, m + 34}), flat(kWhite));
  c.fill(rounded_box(m, m + 48, 44, 6, 6), flat(kWhite));
  return c;
}

Canvas icon_error() {
  Canvas c(kIcon, kIcon);
  icon_disc(c, rgb(0xf05a4f), rgb(0xb8241c));
  const float m = kIcon / 2.f;
  // An exclamation mark.
  c.fill(polygon({m - 12, m - 58, m + 12, m - 58, m + 7, m + 18, m - 7, m + 18}), flat(kWhite));
  c.fill(circle(m, m + 44, 11), flat(kWhite));
  return c;
}

Shape bar_pill() {
  return rounded_box(kBarWidth / 2.f, kBarHeight / 2.f, kBarWidth / 2.f - 1, kBarHeight / 2.f - 1, kBarHeight / 2.f - 1);
}

Canvas progress_empty() {
  Canvas c(kBarWidth, kBarHeight);
  c.fill(bar_pill(), flat(kTrack));
  c.fill(outline(bar_pill(), 1.5f), flat(kTrackEdge));
  return c;
}

Canvas progress_fill() {
  Canvas c(kBarWidth, kBarHeight);
  c.fill(bar_pill(), vertical(kBlueTop, kBlueBottom, 0, kBarHeight));
  c.fill(outline(bar_pill(), 1.5f), flat(rgb(0x8fa8ff, 0.8f)));
  return c;
}

// Frame n (0 to 5) of the animated bar: diagonal stripes on the track.
Canvas indeterminate(int n) {
  const float period = 24;
  Canvas c(kBarWidth, kBarHeight);
  c.fill(bar_pill(), flat(kTrack));
  float shift = n * period / 6;
  Shape stripes = [=](float x, float y) {
    // Distance across the stripes, which lean 45 degrees.
    float u = fmodf(x - y - shift + 1000 * period, period);
    return (fabsf(u - period / 2) - period / 4) * 0.7071f;
  };
  Shape inside = rounded_box(kBarWidth / 2.f, kBarHeight / 2.f, kBarWidth / 2.f - 3, kBarHeight / 2.f - 3,
                             kBarHeight / 2.f - 3);
  c.fill(intersect(stripes, inside), vertical(kBlueTop, kBlueBottom, 0, kBarHeight));
  c.fill(outline(bar_pill(), 1.5f), flat(kTrackEdge));
  return c;
}

// The battery with `level` of its five cells lit (0 to 5).
Canvas battery(int level) {
  Canvas c(kBatteryWidth, kBatteryHeight);
  const float m = kBatteryWidth / 2.f;
  const float top = 18, bottom = kBatteryHeight - 4.f;
  Shape body = rounded_box(m, (top + bottom) / 2, m - 4, (bottom - top) / 2, 12);
  c.fill(rounded_box(m, 11, 22, 9, 4), flat(rgb(0xc8ccd4)));
  c.fill(body, flat(rgb(0x14171c)));
  c.fill(outline(body, 6), flat(rgb(0xc8ccd4)));
  const float inner_top = top + 12, inner_bottom = bottom - 12, gap = 6;
  const float cell = (inner_bottom - inner_top - 4 * gap) / 5;
  const Color lit = level <= 1 ? rgb(0xf0a030) : rgb(0x3ccf4e);
  for (int i = 0; i < 5; i++) {
    float cb = inner_bottom - i * (cell + gap);
    Shape s = rounded_box(m, cb - cell / 2, m - 16, cell / 2, 4);
    if (i < level) {
      c.fill(s, vertical(mix(lit, kWhite, 0.25f), lit, cb - cell, cb));
    } else {
      c.fill(s, flat(rgb(0x22262e)));
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: mkimages OUT_DIR\n"
      "Draws the icons, progress bar pieces and battery levels as PNG files.\n";
  int status = usage_status(argc, argv, usage, argc == 2);
  if (status >= 0) return status;
  std::string dir = argv[1];
  std::vector<std::pair<std::string, Canvas>> images = {
      {"icon_installing", icon_installing()},
      {"icon_error", icon_error()},
      {"progress_empty", progress_empty()},
      {"progress_fill", progress_fill()},
  };
  for (int n = 0; n < 6; n++) images.push_back({"indeterminate" + std::to_string(n + 1), indeterminate(n)});
  for (int n = 0; n <= 5; n++) images.push_back({"level" + std::to_string(n), battery(n)});
  for (const auto& image : images) {
    std::string path = dir + "/" + image.first + ".png";
    if (!image.second.save(path)) {
      fprintf(stderr, "mkimages: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  printf("mkimages: %zu images in %s\n", images.size(), dir.c_str());
  return 0;
}
