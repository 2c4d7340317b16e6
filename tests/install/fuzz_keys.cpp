// Fuzz target: any text as the key file, old entries and marked ones alike.
// Whatever loads is a key the verifier can use as it is.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "install/ecdsa.h"
#include "install/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fake_kernel_reset();
    atexit(fake_kernel_cleanup);
    ready = true;
  }
  fake_write_file("/res/keys", std::string((const char*)data, size));
  int count = -1;
  VerifierKey* keys = load_public_keys(&count);
  if ((keys == nullptr) != (count == 0)) abort();
  for (int i = 0; i < count; i++) {
    const VerifierKey& k = keys[i];
    switch (k.kind) {
      case KEY_RSA_SHA1:
        if (k.word_count != 64) abort();
        break;
      case KEY_RSA_SHA256:
        if (k.word_count != 0 || (k.bits != 2048 && k.bits != 3072 && k.bits != 4096) ||
            (k.exponent != 3 && k.exponent != 65537) || !(k.public_key[0] & 0x80) || !(k.public_key[k.bits / 8 - 1] & 1))
          abort();
        break;
      case KEY_EC_P256_SHA256:
        if (k.word_count != 0 || k.bits != 256 || !ec_p256_point_valid(k.public_key)) abort();
        break;
      default:
        abort();
    }
  }
  free(keys);
  return 0;
}
