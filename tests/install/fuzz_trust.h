// The start of the verifier's fuzz targets, once per run: a fresh fake
// kernel (removed at exit) whose /res/keys is a key file of the source tree.
#pragma once

#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "install/keys.h"

// A host file of the source tree; a fixture that cannot be read ends the run.
inline std::string fuzz_fixture(const char* host_path) {
  std::string content;
  if (!fake_read_host_file(host_path, &content)) abort();
  return content;
}

// The keys of the host key file `key_file`, loaded as the recovery loads
// them; the run ends when none load.
inline VerifierKey* fuzz_trust_keys(const char* key_file, int* count) {
  fake_kernel_reset();
  atexit(fake_kernel_cleanup);
  fake_write_file("/res/keys", fuzz_fixture(key_file));
  VerifierKey* keys = load_public_keys(count);
  if (keys == nullptr) abort();
  return keys;
}
