// The key file: keys separated by commas, with any white space between the
// tokens. An old-form key (RSA-2048, e = 3, SHA-1) is written like a C
// initializer of a VerifierKey's first 130 words,
//   {64,0xN0INV,{m0,...,m63},{r0,...,r63}}
// with numbers read by the scanf rules; a key of another kind begins with
// its kind's word:
//   rsa-sha256 {BITS,EXPONENT,0xMODULUS}
//   ecdsa-p256-sha256 {0x04XY}
// (hexadecimal, most significant digit first). An unknown word, or a key
// that is not what it says, refuses the whole file with a line naming the
// key (the first is key 1).
#include "install/keys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "install/ecdsa.h"
#include "platform/platform.h"
#include "screen/screen.h"

const char PUBLIC_KEYS_FILE[] = "/res/keys";

namespace {

// Reads the 63 words after the first, each preceded by a comma.
bool read_more_words(FILE* f, uint32_t* words) {
  for (int i = 1; i < RSA_WORDS; i++)
    if (fscanf(f, " , %u", &words[i]) != 1) return false;
  return true;
}

bool read_key(FILE* f, VerifierKey* key) {
  int word_count;
  if (fscanf(f, " { %i , 0x%x , { %u", &word_count, &key->n0_inverse, &key->modulus[0]) != 3)
    return false;
  if (word_count != RSA_WORDS) {
    screen_print("E:key length (%d) does not match expected size\n", word_count);
    return false;
  }
  key->word_count = (uint32_t)word_count;
  if (!read_more_words(f, key->modulus)) return false;
  if (fscanf(f, " } , { %u", &key->r_squared[0]) != 1) return false;
  if (!read_more_words(f, key->r_squared)) return false;
  // The closing braces may be missing at the end of the file.
  int skipped = fscanf(f, " } } ");
  (void)skipped;
  return true;
}

// The marked entries: a kind word, then the kind's numbers in braces.
//   rsa-sha256 { BITS , EXPONENT , 0xMODULUS }
//   ecdsa-p256-sha256 { 0x04XY }
// The modulus and the point are hexadecimal, most significant digit first.
const char RSA_SHA256_WORD[] = "rsa-sha256";
const char EC_P256_SHA256_WORD[] = "ecdsa-p256-sha256";
const int MAX_WORD = 32;

void skip_space(FILE* f) {
  int c;
  while ((c = fgetc(f)) == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
  }
  if (c != EOF) ungetc(c, f);
}

bool expect(FILE* f, char wanted) {
  skip_space(f);
  return fgetc(f) == wanted;
}

bool read_decimal(FILE* f, uint32_t* value) {
  skip_space(f);
  uint64_t v = 0;
  int digits = 0, c;
  while ((c = fgetc(f)) >= '0' && c <= '9' && digits < 10) {
    v = v * 10 + uint32_t(c - '0');
    digits++;
  }
  if (c != EOF) ungetc(c, f);
  if (digits == 0 || v > UINT32_MAX) return false;
  *value = uint32_t(v);
  return true;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" and an even number of hex digits, at most `max` bytes' worth, into
// `out`; *length is the number of bytes.
bool read_hex(FILE* f, unsigned char* out, int max, int* length) {
  skip_space(f);
  if (fgetc(f) != '0' || fgetc(f) != 'x') return false;
  int digits = 0, c, v;
  while ((v = hex_value(c = fgetc(f))) >= 0) {
    if (digits >= 2 * max) return false;
    if (digits % 2 == 0)
      out[digits / 2] = (unsigned char)(v << 4);
    else
      out[digits / 2] |= (unsigned char)v;
    digits++;
  }
  if (c != EOF) ungetc(c, f);
  if (digits == 0 || digits % 2 != 0) return false;
  *length = digits / 2;
  return true;
}

// The number of significant bits of a big-endian number.
int bit_length(const unsigned char* p, int length) {
  int i = 0;
  while (i < length && p[i] == 0) i++;
  if (i == length) return 0;
  int bits = (length - i) * 8;
  for (unsigned char top = p[i]; !(top & 0x80); top = (unsigned char)(top << 1)) bits--;
  return bits;
}

bool read_rsa_sha256(FILE* f, int index, VerifierKey* key) {
  unsigned char modulus[KEY_MAX_BYTES + 1];
  int length = 0;
  uint32_t bits, exponent;
  if (!expect(f, '{') || !read_decimal(f, &bits) || !expect(f, ',') || !read_decimal(f, &exponent) ||
      !expect(f, ',') || !read_hex(f, modulus, sizeof(modulus), &length) || !expect(f, '}')) {
    screen_print("E:key %d: malformed %s entry\n", index, RSA_SHA256_WORD);
    return false;
  }
  if (bits != 2048 && bits != 3072 && bits != 4096) {
    screen_print("E:key %d: RSA keys of %u bits are not supported (only 2048, 3072, 4096)\n", index, bits);
    return false;
  }
  if (exponent != 3 && exponent != 65537) {
    screen_print("E:key %d: RSA exponent %u is not supported (only 3, 65537)\n", index, exponent);
    return false;
  }
  int actual = bit_length(modulus, length);
  if (actual != int(bits)) {
    screen_print("E:key %d: the modulus has %d bits, not the %u the key says\n", index, actual, bits);
    return false;
  }
  if (!(modulus[length - 1] & 1)) {
    screen_print("E:key %d: the modulus is even\n", index);
    return false;
  }
  key->kind = KEY_RSA_SHA256;
  key->bits = bits;
  key->exponent = exponent;
  memcpy(key->public_key, modulus + length - bits / 8, bits / 8);
  return true;
}

bool read_ec_p256_sha256(FILE* f, int index, VerifierKey* key) {
  unsigned char point[KEY_MAX_BYTES];
  int length = 0;
  if (!expect(f, '{') || !read_hex(f, point, sizeof(point), &length) || !expect(f, '}')) {
    screen_print("E:key %d: malformed %s entry\n", index, EC_P256_SHA256_WORD);
    return false;
  }
  if (length != EC_P256_POINT_BYTES || point[0] != 0x04) {
    screen_print("E:key %d: not an uncompressed P-256 point (0x04, X, Y: 65 bytes)\n", index);
    return false;
  }
  if (!ec_p256_point_valid(point)) {
    screen_print("E:key %d: the point is not on P-256\n", index);
    return false;
  }
  key->kind = KEY_EC_P256_SHA256;
  key->bits = 256;
  memcpy(key->public_key, point, EC_P256_POINT_BYTES);
  return true;
}

// One entry: an old one, which begins with its brace, or a marked one.
bool read_entry(FILE* f, int index, VerifierKey* key) {
  memset(key, 0, sizeof(*key));
  skip_space(f);
  int c = fgetc(f);
  if (c != EOF) ungetc(c, f);
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return read_key(f, key);
  char word[MAX_WORD + 1];
  int length = 0;
  while (((c = fgetc(f)) >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
    if (length < MAX_WORD) word[length] = char(c);
    length++;
  }
  if (c != EOF) ungetc(c, f);
  word[length < MAX_WORD ? length : MAX_WORD] = 0;
  bool ok;
  if (strcmp(word, RSA_SHA256_WORD) == 0) {
    ok = read_rsa_sha256(f, index, key);
  } else if (strcmp(word, EC_P256_SHA256_WORD) == 0) {
    ok = read_ec_p256_sha256(f, index, key);
  } else {
    screen_print("E:key %d: unknown kind \"%s%s\"\n", index, word, length > MAX_WORD ? "..." : "");
    return false;
  }
  if (ok) skip_space(f);
  return ok;
}

}  // namespace

void key_description(const VerifierKey* key, char* out, size_t size) {
  switch (key->kind) {
    case KEY_RSA_SHA1:
      snprintf(out, size, "RSA-2048, e=3, SHA-1");
      return;
    case KEY_RSA_SHA256:
      snprintf(out, size, "RSA-%u, e=%u, SHA-256", unsigned(key->bits), unsigned(key->exponent));
      return;
    case KEY_EC_P256_SHA256:
      snprintf(out, size, "ECDSA P-256, SHA-256");
      return;
  }
  snprintf(out, size, "kind %u", unsigned(key->kind));
}

VerifierKey* load_public_keys(int* count) {
  *count = 0;
  FILE* f = sys_fopen(PUBLIC_KEYS_FILE, "r");
  if (f == nullptr) {
    screen_print("E:opening %s: %s\n", PUBLIC_KEYS_FILE, strerror(errno));
    return nullptr;
  }
  VerifierKey* keys = nullptr;
  bool ok = false;
  for (;;) {
    VerifierKey* grown = (VerifierKey*)realloc(keys, (size_t)(*count + 1) * sizeof(VerifierKey));
    if (grown == nullptr) break;
    keys = grown;
    ++*count;
    if (!read_entry(f, *count, &keys[*count - 1])) break;
    int c = fgetc(f);
    if (c == EOF) {
      ok = true;
      break;
    }
    if (c != ',') {
      screen_print("E:unexpected character between keys\n");
      break;
    }
  }
  fclose(f);
  if (!ok) {
    free(keys);
    *count = 0;
    return nullptr;
  }
  return keys;
}
