// Loading the RSA keys that the device accepts (2048 bits, exponent 3) for
// the signing tools.
#pragma once

#include <openssl/evp.h>

// Reads a PEM key (public or private) from `path`; null after writing the
// reason to standard error. Keys other than 2048-bit RSA with exponent 3
// are refused, since the device cannot verify them.
EVP_PKEY* load_device_key(const char* path, bool need_private);
