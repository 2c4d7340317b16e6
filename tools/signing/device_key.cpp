// Shared by make-keyfile and sign-package: read a PEM key and make sure it
// is one the device's verifier can use.
#include "device_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <string.h>

namespace {

// Frees the key and nulls the pointer, so the caller is left with nothing to release.
// EVP_PKEY_free accepts null, so this also serves when no key could be read.
bool refuse(DeviceKey* out, const char* path, const std::string& why) {
  fprintf(stderr, "%s: %s\n", path, why.c_str());
  EVP_PKEY_free(out->key);
  out->key = nullptr;
  return false;
}

}  // namespace

// On success the caller owns out->key and must free it with EVP_PKEY_free. The sha256 flag matters
// only for a 2048-bit RSA key with exponent 3.
bool load_device_key(const char* path, bool need_private, bool sha256, DeviceKey* out) {
  *out = DeviceKey();
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    perror(path);
    return false;
  }
  out->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (out->key == nullptr && !need_private) {
    // The first attempt has read through the file and queued OpenSSL errors; both are reset before
    // trying it as a public key.
    rewind(f);
    ERR_clear_error();
    out->key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  }
  fclose(f);
  if (out->key == nullptr)
    return refuse(out, path, need_private ? "not a PEM private key" : "not a PEM RSA or EC key");
  out->bits = EVP_PKEY_get_bits(out->key);
  if (EVP_PKEY_get_base_id(out->key) == EVP_PKEY_EC) {
    char group[64] = "";
    size_t length = 0;
    // If this fails, group stays empty and the key is refused as being on an unnamed curve.
    EVP_PKEY_get_utf8_string_param(out->key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length);
    if (strcmp(group, "prime256v1") != 0)
      return refuse(out, path, std::string("an EC key on ") + (group[0] ? group : "an unnamed curve") +
                                   ": the device verifies P-256 (prime256v1) only");
    out->form = KeyForm::EC_P256_SHA256;
    out->description = "ECDSA P-256, SHA-256";
    return true;
  }
  BIGNUM* e = nullptr;
  // e is fetched only for RSA keys; OpenSSL allocates it here, hence the BN_free below.
  if (EVP_PKEY_get_base_id(out->key) != EVP_PKEY_RSA || !EVP_PKEY_get_bn_param(out->key, OSSL_PKEY_PARAM_RSA_E, &e))
    return refuse(out, path, "not an RSA or EC key");
  bool exponent_ok = BN_is_word(e, 3) || BN_is_word(e, 65537);
  out->exponent = BN_get_word(e);
  BN_free(e);
  if (!exponent_ok) return refuse(out, path, "the public exponent must be 3 or 65537");
  if (out->bits != 2048 && out->bits != 3072 && out->bits != 4096)
    return refuse(out, path, "the key has " + std::to_string(out->bits) + " bits; it must have 2048, 3072 or 4096");
  // 2048 bits with exponent 3 gives SHA-1, but 2048 with 65537 or 3072 with 3 gives SHA-256.
  bool old = out->bits == 2048 && out->exponent == 3 && !sha256;
  out->form = old ? KeyForm::OLD_RSA_SHA1 : KeyForm::RSA_SHA256;
  out->description = "RSA-" + std::to_string(out->bits) + ", e=" + std::to_string(out->exponent) +
                     (old ? ", SHA-1" : ", SHA-256");
  return true;
}
