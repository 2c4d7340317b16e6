// Fuzz target: any bytes as the signature block of a package, for a key
// file of every kind. The DER reader accepts only canonical DER (what it
// read, written again, is the input), and no block is ever taken as a
// signature of bytes that the key did not sign. The first byte picks the
// shape: the block alone as the comment, or with the footer's signature
// start pointing elsewhere.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fake_kernel.h"
#include "fuzz_trust.h"
#include "install/ecdsa.h"
#include "install/keys.h"
#include "install/verifier.h"

namespace {

VerifierKey* g_keys = nullptr;
int g_count = 0;

std::string der_integer(const unsigned char* v, size_t length) {
  std::string out(1, '\x02');
  bool sign = length > 0 && (v[0] & 0x80);
  out += char(length + sign);
  if (sign) out += '\0';
  out.append((const char*)v, length);
  return out;
}

// The unsigned archive the blocks are laid on: an empty zip's end record.
const std::string& archive() {
  static const std::string a = std::string("PK\x05\x06", 4) + std::string(16, '\0');
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_keys == nullptr) {
    g_keys = fuzz_trust_keys(FUZZ_SIGNATURE_KEYS, &g_count);
  }
  if (size == 0) return 0;
  unsigned shape = data[0];
  const unsigned char* block = data + 1;
  size_t length = size - 1;

  EcdsaSignature sig;
  SignatureReason why;
  if (ecdsa_parse_der(block, length, &sig, &why)) {
    std::string body = der_integer(sig.r, sig.r_length) + der_integer(sig.s, sig.s_length);
    std::string again = std::string(1, '\x30') + (body.size() >= 0x80 ? std::string(1, '\x81') : "") + char(body.size()) + body;
    if (again != std::string((const char*)block, length)) abort();
    if (sig.r_length > 32 || sig.s_length > 32) abort();
  }
  if (length > 60000) return 0;
  // A package whose comment is the block and the footer; the footer's
  // signature start is the block's (shape 0) or moved by the shape's value.
  size_t comment = length + 6;
  int start = int(length + 6) + (shape & 0x80 ? -int(shape & 0x7f) : int(shape));
  std::string p = archive() + char(comment & 0xff) + char(comment >> 8) + std::string((const char*)block, length);
  p += char(start & 0xff);
  p += char((start >> 8) & 0xff);
  p += "\xff\xff";
  p += char(comment & 0xff);
  p += char(comment >> 8);
  fake_write_file("/tmp/p.zip", p);
  // Nobody signed this archive: no block may pass.
  if (verify_file("/tmp/p.zip", g_keys, g_count) == 0) abort();
  return 0;
}
