// The key file: keys separated by commas, each written like a C initializer
// of a VerifierKey, {64,0xN0INV,{m0,...,m63},{r0,...,r63}}, with any white
// space between the tokens. Numbers are read with the scanf rules.
#include "install/keys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

}  // namespace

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
    if (!read_key(f, &keys[*count - 1])) break;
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
