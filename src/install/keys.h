// The public keys allowed to sign update packages, read from "/res/keys".
#pragma once

#include "install/rsa.h"

// A new array of *count keys (released by the caller with free), or null
// with *count 0 when the file cannot be read completely: all or nothing.
VerifierKey* load_public_keys(int* count);

extern const char PUBLIC_KEYS_FILE[];
