// Whole-file signature of an update package: the signature and a 6-byte
// footer ride in the zip archive comment, and the hash covers every byte of
// the file before the comment's length field.
#pragma once

#include "install/rsa.h"

enum { VERIFY_SUCCESS = 0, VERIFY_FAILURE = 1 };

// `path` is a file-system path; keys are tried in order.
int verify_file(const char* path, const VerifierKey* keys, int key_count);
// The same for a package already open on `fd` (`path` names it in messages).
int verify_fd(int fd, const char* path, const VerifierKey* keys, int key_count);
// Opens a package for verify_fd: the descriptor, or -1 after an "E:" line.
int open_package(const char* path);
