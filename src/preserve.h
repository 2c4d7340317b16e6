// Files preserved across a factory reset ("/etc/resetFactory.cfg").
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Direction 0 copies data to cache, 1 cache to data.
int oobe_data_copy(int direction);
int oobe_file_copy(const char* source, const char* destination, int direction);

// Negative once a preserved-file copy has failed.
extern int preserve_status;

// oobe_data_copy with the number of listed files whose copy failed in
// `failed` (the resume after a power cut must know about its own copies,
// while preserve_status is sticky for the whole run).
int preserve_copy_list(int direction, int* failed);

// Opens the regular file at the absolute `path` for reading, every
// component from the root without following a link. The descriptor, or -1
// with errno: ENOENT when it is missing, ENOTDIR when a link, a FIFO, a
// device, a socket or a directory stands there or on its way.
int open_preserved_source(const char* path);

// Copies the rest of `in` to `out` in pieces of at most `piece` bytes,
// riding over short reads and writes. Returns the bytes copied, or
// COPY_READ_FAILED / COPY_WRITE_FAILED (errno left by the failing call).
enum { COPY_READ_FAILED = -1, COPY_WRITE_FAILED = -2 };
off_t copy_descriptor(int in, int out, size_t piece);

// The owner and mode the normal system expects on everything a reset
// copies or creates for it: user and group 1000, mode 0777.
void give_to_system_user(const char* path);
void give_descriptor_to_system_user(int fd);
