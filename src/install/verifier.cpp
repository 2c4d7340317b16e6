// Checking a package's whole-file signature before it is opened as an
// archive.
//
// Layout of the end of a signed package of `size` bytes:
//   size - comment_size - 22   end-of-central-directory record (signed up to
//                              its central-directory offset field)
//   size - comment_size - 2    the record's comment length (not signed)
//   size - 262 .. size - 7     the RSA signature, most significant byte first
//   size - 6                   footer: signature_start (LE16), 0xFF 0xFF,
//                              comment_size (LE16)
#include "install/verifier.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "install/sha1.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

const int FOOTER_SIZE = 6;
const int EOCD_SIZE = 22;
// The signed bytes are hashed, and progress is checked, in pieces of
// HASH_PIECE bytes; they are read READ_PIECES pieces at a time, which saves
// most of the read calls.
const unsigned HASH_PIECE = 4096;
const unsigned READ_PIECES = 16;

// Reads exactly `count` bytes unless the file ends or a read fails.
bool read_fully(int fd, void* buf, size_t count) {
  unsigned char* p = (unsigned char*)buf;
  while (count > 0) {
    ssize_t n = sys_read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= (size_t)n;
  }
  return true;
}

bool is_eocd_marker(const unsigned char* p) {
  return p[0] == 0x50 && p[1] == 0x4b && p[2] == 0x05 && p[3] == 0x06;
}

// Hashes the first `signed_length` bytes of the file into `digest`.
bool hash_signed_bytes(int fd, const char* path, off_t signed_length, unsigned char* digest) {
  Sha1State sha;
  sha1_init(&sha);
  unsigned char* buffer = (unsigned char*)malloc(HASH_PIECE * READ_PIECES);
  if (buffer == nullptr) {
    screen_print("E:failed to alloc memory for sha1 buffer\n");
    return false;
  }
  if (sys_lseek(fd, 0, SEEK_SET) != 0) {
    screen_print("E:failed to seek in %s (%s)\n", path, strerror(errno));
    free(buffer);
    return false;
  }
  double last_reported = 0;
  off_t done = 0;
  while (done < signed_length) {
    const off_t most = (off_t)(HASH_PIECE * READ_PIECES);
    size_t chunk = signed_length - done < most ? (size_t)(signed_length - done) : (size_t)most;
    if (!read_fully(fd, buffer, chunk)) {
      screen_print("E:failed to read data from %s (%s)\n", path, strerror(errno));
      free(buffer);
      return false;
    }
    for (size_t at = 0; at < chunk; at += HASH_PIECE) {
      size_t piece = chunk - at < HASH_PIECE ? chunk - at : HASH_PIECE;
      sha1_update(&sha, buffer + at, (unsigned)piece);
      bool first = done == 0;
      done += (off_t)piece;
      // Drawing is slow next to hashing: report at most about fifty times.
      double fraction = (double)done / (double)signed_length;
      if (first || fraction > last_reported + 0.02) {
        screen_set_progress((float)fraction);
        last_reported = fraction;
      }
    }
  }
  free(buffer);
  memcpy(digest, sha1_final(&sha), SHA1_DIGEST_SIZE);
  return true;
}

int verify_open_file(int fd, const char* path, const VerifierKey* keys, int key_count) {
  unsigned char footer[FOOTER_SIZE];
  if (sys_lseek(fd, -FOOTER_SIZE, SEEK_END) == -1) {
    screen_print("E:failed to seek in %s (%s)\n", path, strerror(errno));
    return VERIFY_FAILURE;
  }
  if (!read_fully(fd, footer, FOOTER_SIZE)) {
    screen_print("E:failed to read footer from %s (%s)\n", path, strerror(errno));
    return VERIFY_FAILURE;
  }
  if (footer[2] != 0xff || footer[3] != 0xff) return VERIFY_FAILURE;  // not signed at all

  int comment_size = footer[4] | footer[5] << 8;
  int signature_start = footer[0] | footer[1] << 8;
  fprintf(stderr, "I:comment is %d bytes; signature %d bytes from end\n", comment_size,
          signature_start);
  if (signature_start < RSA_BYTES + FOOTER_SIZE) {
    screen_print("E:signature is too short\n");
    return VERIFY_FAILURE;
  }
  // The signature is taken from the bytes read below, so the comment must
  // hold at least the signature and the footer.
  int eocd_size = comment_size + EOCD_SIZE;
  if (eocd_size < RSA_BYTES + FOOTER_SIZE) {
    screen_print("E:comment of %d bytes cannot hold the signature\n", comment_size);
    return VERIFY_FAILURE;
  }

  off_t eocd_start = sys_lseek(fd, -eocd_size, SEEK_END);
  if (eocd_start == -1) {
    screen_print("E:failed to seek in %s (%s)\n", path, strerror(errno));
    return VERIFY_FAILURE;
  }
  // Everything up to and including the record's central-directory offset.
  off_t signed_length = eocd_start + EOCD_SIZE - 2;

  unsigned char* eocd = (unsigned char*)malloc((size_t)eocd_size);
  if (eocd == nullptr) {
    screen_print("E:malloc for EOCD record failed\n");
    return VERIFY_FAILURE;
  }
  int result = VERIFY_FAILURE;
  unsigned char digest[SHA1_DIGEST_SIZE];
  if (!read_fully(fd, eocd, (size_t)eocd_size)) {
    screen_print("E:failed to read eocd from %s (%s)\n", path, strerror(errno));
  } else if (!is_eocd_marker(eocd)) {
    screen_print("E:signature length doesn't match EOCD marker\n");
  } else {
    // A second marker would let the archive reader, which takes the one
    // nearest the end, use an end record that was not signed.
    bool second = false;
    for (int i = 4; i <= eocd_size - 4 && !second; i++) second = is_eocd_marker(eocd + i);
    if (second) {
      screen_print("E:EOCD marker occurs after start of EOCD\n");
    } else if (hash_signed_bytes(fd, path, signed_length, digest)) {
      const unsigned char* signature = eocd + eocd_size - FOOTER_SIZE - RSA_BYTES;
      for (int i = 0; i < key_count && result != VERIFY_SUCCESS; i++) {
        if (rsa_verify(&keys[i], signature, RSA_BYTES, digest)) {
          fprintf(stderr, "I:whole-file signature verified\n");
          result = VERIFY_SUCCESS;
        }
      }
      if (result != VERIFY_SUCCESS) screen_print("E:failed to verify whole-file signature\n");
    }
  }
  free(eocd);
  return result;
}

}  // namespace

int verify_file(const char* path, const VerifierKey* keys, int key_count) {
  screen_set_progress(0);
  int fd = sys_open(path, O_RDONLY);
  if (fd < 0) {
    screen_print("E:failed to open %s (%s)\n", path, strerror(errno));
    return VERIFY_FAILURE;
  }
  int result = verify_open_file(fd, path, keys, key_count);
  sys_close(fd);
  return result;
}
