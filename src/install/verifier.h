// Whole-file signature of an update package: the signature and a 6-byte
// footer ride in the zip archive comment, and the hash covers every byte of
// the file before the comment's length field.
#pragma once

#include <sys/types.h>

#include "arclite/Zip/Zip.h"
#include "install/rsa.h"

enum { VERIFY_SUCCESS = 0, VERIFY_FAILURE = 1 };

// `path` is a file-system path; keys are tried in order.
int verify_file(const char* path, const VerifierKey* keys, int key_count);

// The steps of verify_file for a caller that goes on to use the verified
// bytes (`path` names the package in messages):
// Opens a package: the descriptor, or -1 after an "E:" line.
int open_package(const char* path);
// Maps the `size` bytes (as fstat gives them) of the package open on `fd`
// read-only; an empty file maps to no bytes. false after an "E:" line.
bool map_package(int fd, const char* path, off_t size, MappedFile* out);
// Verifies the mapped bytes, and only them: nothing is read again.
int verify_mapped(const MappedFile* map, const char* path, const VerifierKey* keys,
                  int key_count);
