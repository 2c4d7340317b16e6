/*
 * Formats a printf-style reason into the caller's fixed buffer.
 */
#include "install/signature_check.h"

#include <stdarg.h>
#include <stdio.h>

void set_reason(SignatureReason* why, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Longer text is cut to 119 characters, still terminated.
  vsnprintf(why->text, sizeof(why->text), format, args);
  va_end(args);
}
