// Fuzz target: mutations of one signed package. None may crash the
// verifier, and any input it accepts must carry exactly the bytes the key
// signed: the same signed prefix as the original package.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fake_kernel.h"
#include "fuzz_trust.h"
#include "install/keys.h"
#include "install/verifier.h"

namespace {

VerifierKey* g_keys = nullptr;
int g_count = 0;
std::string g_signed_prefix;

// The bytes a signature covers, by the footer of the package itself.
std::string signed_prefix(const std::string& p) {
  size_t comment = (unsigned char)p[p.size() - 2] | (unsigned char)p[p.size() - 1] << 8;
  return p.substr(0, p.size() - comment - 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_keys == nullptr) {
    g_keys = fuzz_trust_keys(FUZZ_VERIFY_KEYS, &g_count);
    g_signed_prefix = signed_prefix(fuzz_fixture(FUZZ_VERIFY_ORIGINAL));
  }
  std::string input((const char*)data, size);
  fake_write_file("/tmp/p.zip", input);
  if (verify_file("/tmp/p.zip", g_keys, g_count) == 0 &&
      (size < 6 || signed_prefix(input) != g_signed_prefix))
    abort();  // accepted bytes that were never signed
  return 0;
}
