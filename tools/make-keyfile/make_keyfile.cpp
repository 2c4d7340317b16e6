// make-keyfile: writes the device's key-file text ("/res/keys") for one or
// more public keys given as PEM files, and says on standard error which
// kind of entry it wrote for each.
//
//   make-keyfile [--sha256] key.pem [[--sha256] more.pem ...] > keys
//
// An RSA-2048 key with exponent 3 becomes an old-form entry (SHA-1),
// {64,0xN0INV,{modulus words},{R^2 mod n words}}: words of 32 bits, least
// significant first, with n0inv = -1/n mod 2^32 and R = 2^2048, so that the
// device needs no big-number arithmetic; after --sha256 it becomes an
// rsa-sha256 entry instead. Every other key becomes the entry of its kind:
//   rsa-sha256 {BITS,EXPONENT,0xMODULUS}   (RSA 2048/3072/4096, e = 3 or 65537)
//   ecdsa-p256-sha256 {0x04XY}             (ECDSA on P-256)
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "device_key.h"
#include "../help.h"

namespace {

const int WORDS = 64;

// The low 32 bits of `v` shifted right by 32 * i.
unsigned long word_of(const BIGNUM* v, int i) {
  BIGNUM* t = BN_dup(v);
  BN_rshift(t, t, 32 * i);
  BN_mask_bits(t, 32);
  unsigned long w = BN_get_word(t);
  BN_free(t);
  return w;
}

std::string words(const BIGNUM* v) {
  std::string out;
  for (int i = 0; i < WORDS; i++) out += (i ? "," : "") + std::to_string(word_of(v, i));
  return out;
}

// `v` as exactly `bytes` bytes of lower-case hex, most significant first.
std::string hex(const BIGNUM* v, int bytes) {
  std::vector<unsigned char> b(bytes);
  std::string out;
  if (BN_bn2binpad(v, b.data(), bytes) != bytes) return out;
  char pair[3];
  for (unsigned char c : b) {
    snprintf(pair, sizeof(pair), "%02x", c);
    out += pair;
  }
  return out;
}

bool old_entry(EVP_PKEY* key, std::string* out) {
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
    snprintf(n0inv, sizeof(n0inv), "0x%lx", word_of(inverse, 0));
    *out = "{64," + std::string(n0inv) + ",{" + words(n) + "},{" + words(rr) + "}}";
  }
  BN_free(rr);
  BN_free(inverse);
  BN_free(r32);
  BN_free(n);
  BN_CTX_free(ctx);
  return ok;
}

bool rsa_sha256_entry(const DeviceKey& key, std::string* out) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(key.key, OSSL_PKEY_PARAM_RSA_N, &n)) return false;
  std::string modulus = hex(n, key.bits / 8);
  BN_free(n);
  if (modulus.empty()) return false;
  *out = "rsa-sha256 {" + std::to_string(key.bits) + "," + std::to_string(key.exponent) + ",0x" + modulus + "}";
  return true;
}

bool ec_entry(const DeviceKey& key, std::string* out) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = EVP_PKEY_get_bn_param(key.key, OSSL_PKEY_PARAM_EC_PUB_X, &x) &&
            EVP_PKEY_get_bn_param(key.key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  std::string xs = ok ? hex(x, 32) : "", ys = ok ? hex(y, 32) : "";
  BN_free(x);
  BN_free(y);
  if (xs.empty() || ys.empty()) return false;
  *out = "ecdsa-p256-sha256 {0x04" + xs + ys + "}";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: make-keyfile [--sha256] key.pem [[--sha256] more.pem ...] > keys\n"
      "Writes the text of the recovery's \"/res/keys\" for the keys (PEM, public or\n"
      "private; only the public half is written): RSA of 2048, 3072 or 4096 bits with\n"
      "exponent 3 or 65537, and ECDSA on P-256. Each key's entry is of its kind and\n"
      "verifies SHA-256 signatures, except an RSA-2048 key with exponent 3, which is\n"
      "written in the old form (SHA-1 signatures) unless --sha256 comes before it.\n"
      "Says on standard error which kind it wrote for each key.\n";
  int files = 0;
  for (int i = 1; i < argc; i++) files += strcmp(argv[i], "--sha256") != 0;
  int status = usage_status(argc, argv, usage, files >= 1);
  if (status >= 0) return status;
  std::string all;
  bool sha256 = false;
  int written = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--sha256") == 0) {
      sha256 = true;
      continue;
    }
    DeviceKey key;
    if (!load_device_key(argv[i], false, sha256, &key)) return 1;
    sha256 = false;
    std::string text;
    bool ok = key.form == KeyForm::OLD_RSA_SHA1 ? old_entry(key.key, &text)
              : key.form == KeyForm::RSA_SHA256 ? rsa_sha256_entry(key, &text)
                                                : ec_entry(key, &text);
    EVP_PKEY_free(key.key);
    if (!ok) {
      fprintf(stderr, "%s: cannot read the public numbers\n", argv[i]);
      return 1;
    }
    fprintf(stderr, "make-keyfile: key %d, %s: %s (%s)\n", written + 1, argv[i], key.description.c_str(),
            key.form == KeyForm::OLD_RSA_SHA1 ? "old form" : text.substr(0, text.find(' ')).c_str());
    all += (written > 0 ? ",\n" : "") + text;
    written++;
  }
  if (sha256) {
    fprintf(stderr, "make-keyfile: --sha256 names no key (it goes before the key it is for)\n");
    return 2;
  }
  printf("%s\n", all.c_str());
  return 0;
}
