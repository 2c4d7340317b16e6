// Stand-in for the preserved-file copies until they land.
#include "preserve.h"

int preserve_status = 0;
int oobe_data_copy(int) { return -4; }
int oobe_file_copy(const char*, const char*, int) { return -1; }
