// The steps of a manifest, run against the device's storage. Each step is
// safe to run again from the start: what already holds the manifest's bytes
// (checked by SHA-1) is left as it is, and nothing is put in place before it
// has been written, synced and read back.
#pragma once

#include "arclite/Zip/Zip.h"
#include "updater/manifest.h"

// The steps' runners are the rows of the step table (step_type_for_word).

// Mounts the root of `root_path` as the volume code does, and remembers it
// when it was not mounted: unmount_mounted_roots unmounts it again, so that
// the program leaves the roots as it found them. 0, or -1.
int mount_root(const char* root_path);
// 0, or -1 after an "E:" line for each root that could not be unmounted.
int unmount_mounted_roots();

// The bytes an image can have on the partition of `root` ("SYSTEM:"): an
// eMMC device's size, or an MTD partition's good blocks. 0, or -1 with errno.
int partition_room(const char* root, uint64_t* bytes);

// Bytes of the image steps' pieces: writes and read-backs go in pieces of
// this size, and storage is synced every SYNC_BYTES.
enum { PIECE_BYTES = 1 << 20, SYNC_BYTES = 4 << 20 };
