// Shared by make-keyfile and sign-package: read a PEM key and make sure it
// is one the device's verifier can use.
#include "rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdio.h>

// Tries the file as a private key first and, unless one is required, then as a public key. The
// result must pass the checks of type, exponent and size, in that order. The caller owns the
// returned key and releases it with EVP_PKEY_free.
EVP_PKEY* load_device_key(const char* path, bool need_private) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    perror(path);
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (key == nullptr && !need_private) {
    // The failed first parse has consumed the file and queued an OpenSSL error, so both are reset
    // before the second.
    rewind(f);
    ERR_clear_error();
    key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  }
  fclose(f);
  if (key == nullptr) {
    fprintf(stderr, "%s: not a PEM %s key\n", path, need_private ? "private" : "RSA");
    return nullptr;
  }
  // Starts null so that OpenSSL allocates the number, which is freed below.
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e)) {
    fprintf(stderr, "%s: not an RSA key\n", path);
    EVP_PKEY_free(key);
    return nullptr;
  }
  bool exponent_ok = BN_is_word(e, 3);
  BN_free(e);
  if (!exponent_ok) {
    fprintf(stderr, "%s: the public exponent must be 3 (make the key with \"openssl genrsa -3 2048\")\n", path);
    EVP_PKEY_free(key);
    return nullptr;
  }
  // Callers rely on this exact size: 64 words of 32 bits, or a 256-byte signature.
  if (EVP_PKEY_get_bits(key) != 2048) {
    fprintf(stderr, "%s: the key has %d bits; it must have 2048\n", path, EVP_PKEY_get_bits(key));
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}
