// The steps of a manifest, run against the device's storage. Each step is
// safe to run again from the start: what already holds the manifest's bytes
// (checked by SHA-1) is left as it is, and nothing is put in place before it
// has been written, synced and read back.
#pragma once

#include "arclite/Zip/Zip.h"
#include "updater/manifest.h"

// The steps' runners are the rows of the step table (step_type_for_word).

// Bytes of the image steps' pieces: writes and read-backs go in pieces of
// this size, and storage is synced every SYNC_BYTES.
enum { PIECE_BYTES = 1 << 20, SYNC_BYTES = 4 << 20 };
