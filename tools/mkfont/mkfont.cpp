// mkfont: converts a 10 x 18 PSF2 console font (gzip-compressed, as Debian
// ships them in /usr/share/consolefonts) into the built-in font's source.
//
//   mkfont FONT.psf.gz LICENCE.txt OUT.cpp
//
// The glyphs of the characters 32 to 127 are laid side by side into a
// 960 x 18 bitmap of one byte per pixel (0 or 255), which is stored as four
// little-endian words (960, 18, 10, 18) and run bytes: bit 7 is the pixel
// value, bits 0-6 the run length; a zero byte ends the data. Glyphs are found
// through the font's Unicode table when it has one, so the result does not
// depend on how the console font orders its 256 or 512 glyphs. The licence
// text is copied into the generated file's header comment.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>
#include "../help.h"

namespace {

const int kGlyphWidth = 10;
const int kGlyphHeight = 18;
const int kFirst = 32;
const int kCount = 96;
const int kWidth = kGlyphWidth * kCount;

bool read_gzip(const char* path, std::vector<uint8_t>* out) {
  gzFile f = gzopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

bool read_text(const char* path, std::string* out) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  int c;
  while ((c = fgetc(f)) != EOF) out->push_back(char(c));
  fclose(f);
  return true;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Decodes one UTF-8 character at p (within end); returns its length, 0 if bad.
int utf8(const uint8_t* p, const uint8_t* end, uint32_t* cp) {
  int len = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || end - p < len) return 0;
  *cp = len == 1 ? *p : *p & (0x7F >> len);
  for (int i = 1; i < len; i++) *cp = *cp << 6 | (p[i] & 0x3F);
  return len;
}

struct Psf {
  uint32_t count, bytes_per_glyph, height, width;
  const uint8_t* glyphs;
  std::vector<int> glyph_for;  // code point (below 128) -> glyph index, -1 if none
};

bool parse_psf2(const std::vector<uint8_t>& file, Psf* psf) {
  if (file.size() < 32 || le32(&file[0]) != 0x864AB572) return false;
  uint32_t header = le32(&file[8]), flags = le32(&file[12]);
  psf->count = le32(&file[16]);
  psf->bytes_per_glyph = le32(&file[20]);
  psf->height = le32(&file[24]);
  psf->width = le32(&file[28]);
  if (psf->width != kGlyphWidth || psf->height != kGlyphHeight) return false;
  if (psf->bytes_per_glyph != psf->height * ((psf->width + 7) / 8)) return false;
  uint64_t table = uint64_t(header) + uint64_t(psf->count) * psf->bytes_per_glyph;
  if (table > file.size()) return false;
  psf->glyphs = &file[header];
  psf->glyph_for.assign(128, -1);
  if ((flags & 1) == 0) {
    for (int c = 0; c < 128 && uint32_t(c) < psf->count; c++) psf->glyph_for[c] = c;
    return true;
  }
  // The Unicode table: per glyph, UTF-8 characters and sequences (0xFE
  // starts a sequence, which names no single character) up to a 0xFF.
  const uint8_t* p = &file[table];
  const uint8_t* end = file.data() + file.size();
  for (uint32_t g = 0; g < psf->count && p < end; g++) {
    bool in_sequence = false;
    while (p < end && *p != 0xFF) {
      if (*p == 0xFE) {
        in_sequence = true;
        p++;
        continue;
      }
      uint32_t cp;
      int len = utf8(p, end, &cp);
      if (len == 0) return false;
      if (!in_sequence && cp < 128 && psf->glyph_for[cp] < 0) psf->glyph_for[cp] = int(g);
      p += len;
    }
    p++;
  }
  return true;
}

bool glyph_pixel(const Psf& psf, int glyph, int x, int y) {
  const uint8_t* row = psf.glyphs + size_t(glyph) * psf.bytes_per_glyph + size_t(y) * ((psf.width + 7) / 8);
  return (row[x / 8] >> (7 - x % 8)) & 1;
}

std::vector<uint8_t> encode_runs(const std::vector<uint8_t>& bitmap) {
  std::vector<uint8_t> runs;
  size_t i = 0;
  while (i < bitmap.size()) {
    uint8_t value = bitmap[i];
    size_t n = 1;
    while (n < 127 && i + n < bitmap.size() && bitmap[i + n] == value) n++;
    runs.push_back(uint8_t(n | (value ? 0x80 : 0)));
    i += n;
  }
  runs.push_back(0);
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: mkfont FONT.psf.gz LICENCE.txt OUT.cpp\n"
      "Converts a 10 x 18 PSF2 console font into the source of the built-in font.\n";
  int status = usage_status(argc, argv, usage, argc == 4);
  if (status >= 0) return status;
  std::vector<uint8_t> file;
  std::string licence;
  Psf psf;
  if (!read_gzip(argv[1], &file) || !parse_psf2(file, &psf)) {
    fprintf(stderr, "mkfont: %s is not a readable 10 x 18 PSF2 font\n", argv[1]);
    return 1;
  }
  if (!read_text(argv[2], &licence)) {
    fprintf(stderr, "mkfont: cannot read %s\n", argv[2]);
    return 1;
  }

  std::vector<uint8_t> bitmap(size_t(kWidth) * kGlyphHeight, 0);
  for (int c = kFirst; c < kFirst + kCount; c++) {
    int glyph = psf.glyph_for[c];
    if (glyph < 0) continue;  // DEL has no glyph: a blank cell
    for (int y = 0; y < kGlyphHeight; y++)
      for (int x = 0; x < kGlyphWidth; x++)
        if (glyph_pixel(psf, glyph, x, y)) bitmap[size_t(y) * kWidth + (c - kFirst) * kGlyphWidth + x] = 255;
  }
  std::vector<uint8_t> data;
  for (uint32_t word : {uint32_t(kWidth), uint32_t(kGlyphHeight), uint32_t(kGlyphWidth), uint32_t(kGlyphHeight)})
    for (int b = 0; b < 4; b++) data.push_back(uint8_t(word >> (8 * b)));
  std::vector<uint8_t> runs = encode_runs(bitmap);
  data.insert(data.end(), runs.begin(), runs.end());

  FILE* out = fopen(argv[3], "w");
  if (out == nullptr) {
    fprintf(stderr, "mkfont: cannot write %s\n", argv[3]);
    return 1;
  }
  const char* base = strrchr(argv[1], '/');
  base = base ? base + 1 : argv[1];
  fprintf(out, "// The built-in font, generated by tools/mkfont from the console font\n");
  fprintf(out, "// %s (Terminus Font, 10 x 18); do not edit.\n", base);
  fprintf(out, "// Four little-endian words (960, 18, 10, 18), then %zu run bytes.\n", runs.size());
  fprintf(out, "//\n// The glyphs are a converted copy of Terminus Font, under its licence:\n//\n");
  size_t start = 0;
  while (start < licence.size()) {
    size_t nl = licence.find('\n', start);
    if (nl == std::string::npos) nl = licence.size();
    std::string line = licence.substr(start, nl - start);
    fprintf(out, line.empty() ? "//\n" : "// %s\n", line.c_str());
    start = nl + 1;
  }
  fprintf(out, "#include \"gfx/font.h\"\n\n");
  fprintf(out, "const unsigned char font_data[] = {\n");
  for (size_t i = 0; i < data.size(); i += 16) {
    fprintf(out, " ");
    for (size_t j = i; j < data.size() && j < i + 16; j++) fprintf(out, " 0x%02x,", data[j]);
    fprintf(out, "\n");
  }
  fprintf(out, "};\n\nconst unsigned int font_data_size = sizeof(font_data);\n");
  if (fclose(out) != 0) return 1;
  printf("mkfont: %zu run bytes\n", runs.size());
  return 0;
}
