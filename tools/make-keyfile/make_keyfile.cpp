// make-keyfile: writes the device's key-file text ("/res/keys") for one or
// more RSA public keys (2048 bits, exponent 3) given as PEM files.
//
//   make-keyfile key.pem [more.pem ...] > keys
//
// Each key becomes {64,0xN0INV,{modulus words},{R^2 mod n words}}: words of
// 32 bits, least significant first, with n0inv = -1/n mod 2^32 and
// R = 2^2048, so that the device needs no big-number arithmetic.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <stdio.h>

#include <string>

#include "rsa_key.h"
#include "../help.h"

namespace {

const int WORDS = 64;

// The low 32 bits of `v` shifted right by 32 * i.
unsigned long word_of(const BIGNUM* v, int i, BN_CTX* ctx) {
  BIGNUM* t = BN_dup(v);
  BN_rshift(t, t, 32 * i);
  BN_mask_bits(t, 32);
  unsigned long w = BN_get_word(t);
  BN_free(t);
  return w;
}

std::string words(const BIGNUM* v, BN_CTX* ctx) {
  std::string out;
  for (int i = 0; i < WORDS; i++) out += (i ? "," : "") + std::to_string(word_of(v, i, ctx));
  return out;
}

bool key_text(EVP_PKEY* key, std::string* out) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n)) return false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r32 = BN_new();
  BIGNUM* inverse = BN_new();
  BIGNUM* rr = BN_new();
  BN_set_bit(r32, 32);
  bool ok = BN_mod_inverse(inverse, n, r32, ctx) != nullptr;
  // n0inv = 2^32 - (1/n mod 2^32)
  ok = ok && BN_sub(inverse, r32, inverse);
  BN_set_bit(rr, 4096);
  ok = ok && BN_mod(rr, rr, n, ctx);
  if (ok) {
    char n0inv[16];
    snprintf(n0inv, sizeof(n0inv), "0x%lx", word_of(inverse, 0, ctx));
    *out = "{64," + std::string(n0inv) + ",{" + words(n, ctx) + "},{" + words(rr, ctx) + "}}";
  }
  BN_free(rr);
  BN_free(inverse);
  BN_free(r32);
  BN_free(n);
  BN_CTX_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: make-keyfile key.pem [more.pem ...] > keys\n"
      "Writes the text of the recovery's \"/res/keys\" for RSA keys of 2048 bits\n"
      "with exponent 3 (PEM, public or private; only the public half is written).\n";
  int status = usage_status(argc, argv, usage, argc >= 2);
  if (status >= 0) return status;
  std::string all;
  for (int i = 1; i < argc; i++) {
    EVP_PKEY* key = load_device_key(argv[i], false);
    std::string text;
    bool ok = key != nullptr && key_text(key, &text);
    EVP_PKEY_free(key);
    if (!ok) return 1;
    all += (i > 1 ? ",\n" : "") + text;
  }
  printf("%s\n", all.c_str());
  return 0;
}
