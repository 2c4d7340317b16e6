// Loading the keys that the device verifies, for the signing tools: RSA of
// 2048, 3072 or 4096 bits with exponent 3 or 65537, and ECDSA on P-256.
#pragma once

#include <openssl/evp.h>

#include <string>

// How the device holds a key, and so which digest signs for it.
enum class KeyForm {
  OLD_RSA_SHA1,  // the key file's old entry: RSA-2048, e = 3, SHA-1
  RSA_SHA256,    // rsa-sha256
  EC_P256_SHA256,  // ecdsa-p256-sha256
};

struct DeviceKey {
  EVP_PKEY* key = nullptr;  // released by the caller
  KeyForm form = KeyForm::OLD_RSA_SHA1;
  int bits = 0;
  unsigned long exponent = 0;  // RSA
  std::string description;     // "RSA-3072, e=65537, SHA-256"
};

// Reads a PEM key (public or private) from `path`. An RSA-2048 key with
// exponent 3 takes the old form unless `sha256`; every other key its
// SHA-256 form. false after writing the reason to standard error: keys the
// device cannot verify are refused.
bool load_device_key(const char* path, bool need_private, bool sha256, DeviceKey* out);
