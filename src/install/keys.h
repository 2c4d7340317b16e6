// The public keys allowed to sign update packages, read from "/res/keys".
#pragma once

#include <stddef.h>

#include "install/rsa.h"

// A new array of *count keys (released by the caller with free), or null
// with *count 0 when the file cannot be read completely: all or nothing.
VerifierKey* load_public_keys(int* count);

extern const char PUBLIC_KEYS_FILE[];

// What `key` is and verifies, for the log: "RSA-2048, e=3, SHA-1",
// "RSA-3072, e=65537, SHA-256", "ECDSA P-256, SHA-256".
void key_description(const VerifierKey* key, char* out, size_t size);
