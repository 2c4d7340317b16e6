// Program entry and run sequence. (Minimal until the driver lands.)
#include "recovery.h"

#include <stdio.h>

int recovery_main(int, char**) {
  fprintf(stderr, "recovery: driver not built yet\n");
  return 0;
}
