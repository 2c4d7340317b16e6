// Fuzz target: any text as the key file.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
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
  for (int i = 0; i < count; i++)
    if (keys[i].word_count != 64) abort();
  free(keys);
  return 0;
}
