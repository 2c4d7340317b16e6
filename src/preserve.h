// Files preserved across a factory reset ("/etc/resetFactory.cfg").
#pragma once

// Direction 0 copies data to cache, 1 cache to data.
int oobe_data_copy(int direction);
int oobe_file_copy(const char* source, const char* destination, int direction);

// Negative once a preserved-file copy has failed.
extern int preserve_status;
