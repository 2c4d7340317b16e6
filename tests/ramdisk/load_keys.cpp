// ramdisk-load-keys FILE: loads FILE as the device's "/res/keys" with the
// recovery's key reader and prints how many keys it holds; exit status 1
// when the reader refuses the file.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "fake/fake_kernel.h"
#include "install/keys.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s keys\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == nullptr) {
    perror(argv[1]);
    return 2;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  fclose(f);
  fake_kernel_reset();
  fake_write_file(PUBLIC_KEYS_FILE, text);
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  free(keys);
  printf("%d\n", count);
  return keys != nullptr && count > 0 ? 0 : 1;
}
