// Stand-in for the wipes until they land: every wipe fails.
#include "wipe.h"

int wipe_root(const char*) { return -1; }
int factory_reset(int, int) { return 1; }
int delete_path_recursive(const char*) { return -1; }
