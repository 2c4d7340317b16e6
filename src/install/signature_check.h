// What checking one signature with one key found.
#pragma once

#include <stddef.h>

enum SignatureCheck {
  SIGNATURE_VALID = 0,
  SIGNATURE_MISMATCH = 1,  // well formed, but not this key's over these bytes
  SIGNATURE_MALFORMED = 2,  // not a signature of the key's kind: the reason is written out
};

// Where a check writes why a signature is malformed: one line's worth, no
// "E:" and no line end.
struct SignatureReason {
  char text[120];
};
void set_reason(SignatureReason* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
