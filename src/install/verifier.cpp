// Checking a package's whole-file signature before it is opened as an
// archive. The package is mapped once and everything is taken from that
// mapping: the footer, the end record, the signature and the hashed bytes,
// which the installer then hands on to the archive reader.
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
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/sha1.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace {

const int FOOTER_SIZE = 6;
const int EOCD_SIZE = 22;
// Progress is checked after every HASH_PIECE bytes hashed.
const unsigned HASH_PIECE = 4096;
// The kernel is asked to read the package ahead of the hash, READ_AHEAD_STEP
// at a time, so that about READ_AHEAD bytes are on their way while the hash
// works: the storage sees large sequential reads instead of a fault's worth.
const size_t READ_AHEAD_STEP = 1 << 20;
const size_t READ_AHEAD = 4 << 20;

bool is_eocd_marker(const unsigned char* p) {
  return p[0] == 0x50 && p[1] == 0x4b && p[2] == 0x05 && p[3] == 0x06;
}

// Hashes the first `signed_length` bytes of `data` into `digest`.
void hash_signed_bytes(const unsigned char* data, size_t signed_length, unsigned char* digest) {
  Sha1State sha;
  sha1_init(&sha);
  double last_reported = 0;
  size_t done = 0;
  size_t advised = 0;  // the mapping's start is page-aligned, and so is each step
  while (done < signed_length) {
    if (advised < signed_length && advised < done + READ_AHEAD) {
      size_t step = signed_length - advised < READ_AHEAD_STEP ? signed_length - advised : READ_AHEAD_STEP;
      sys_madvise(const_cast<unsigned char*>(data) + advised, step, MADV_WILLNEED);  // advice only
      advised += step;
    }
    size_t piece = signed_length - done < HASH_PIECE ? signed_length - done : HASH_PIECE;
    sha1_update(&sha, data + done, (unsigned)piece);
    bool first = done == 0;
    done += piece;
    // Drawing is slow next to hashing: report at most about fifty times.
    double fraction = (double)done / (double)signed_length;
    if (first || fraction > last_reported + 0.02) {
      screen_set_progress((float)fraction);
      last_reported = fraction;
    }
  }
  memcpy(digest, sha1_final(&sha), SHA1_DIGEST_SIZE);
}

// Where the file is too short for what its footer says: what seeking to
// that many bytes before its end would report.
int too_short(const char* path) {
  screen_print("E:failed to seek in %s (%s)\n", path, strerror(EINVAL));
  return VERIFY_FAILURE;
}

int verify_bytes(const unsigned char* data, size_t length, const char* path,
                 const VerifierKey* keys, int key_count) {
  if (length < (size_t)FOOTER_SIZE) return too_short(path);
  const unsigned char* footer = data + length - FOOTER_SIZE;
  if (footer[2] != 0xff || footer[3] != 0xff) return VERIFY_FAILURE;  // not signed at all

  int comment_size = footer[4] | footer[5] << 8;
  int signature_start = footer[0] | footer[1] << 8;
  fprintf(stderr, "I:comment is %d bytes; signature %d bytes from end\n", comment_size,
          signature_start);
  if (signature_start < RSA_BYTES + FOOTER_SIZE) {
    screen_print("E:signature is too short\n");
    return VERIFY_FAILURE;
  }
  // The signature is taken from the end record and the comment, so the
  // comment must hold at least the signature and the footer.
  int eocd_size = comment_size + EOCD_SIZE;
  if (eocd_size < RSA_BYTES + FOOTER_SIZE) {
    screen_print("E:comment of %d bytes cannot hold the signature\n", comment_size);
    return VERIFY_FAILURE;
  }
  if ((size_t)eocd_size > length) return too_short(path);
  const unsigned char* eocd = data + length - eocd_size;
  // Everything up to and including the record's central-directory offset.
  size_t signed_length = length - eocd_size + EOCD_SIZE - 2;

  if (!is_eocd_marker(eocd)) {
    screen_print("E:signature length doesn't match EOCD marker\n");
    return VERIFY_FAILURE;
  }
  // A second marker would let the archive reader, which takes the one
  // nearest the end, use an end record that was not signed.
  for (int i = 4; i <= eocd_size - 4; i++) {
    if (is_eocd_marker(eocd + i)) {
      screen_print("E:EOCD marker occurs after start of EOCD\n");
      return VERIFY_FAILURE;
    }
  }
  unsigned char digest[SHA1_DIGEST_SIZE];
  hash_signed_bytes(data, signed_length, digest);
  const unsigned char* signature = footer - RSA_BYTES;
  for (int i = 0; i < key_count; i++) {
    if (rsa_verify(&keys[i], signature, RSA_BYTES, digest)) {
      fprintf(stderr, "I:whole-file signature verified\n");
      return VERIFY_SUCCESS;
    }
  }
  screen_print("E:failed to verify whole-file signature\n");
  return VERIFY_FAILURE;
}

}  // namespace

int open_package(const char* path) {
  int fd = sys_open(path, O_RDONLY);
  if (fd < 0) screen_print("E:failed to open %s (%s)\n", path, strerror(errno));
  return fd;
}

bool map_package(int fd, const char* path, off_t size, MappedFile* out) {
  memset(out, 0, sizeof(*out));
  if (size <= 0) return true;  // nothing to map: too short to be signed
  if ((uint64_t)size > SIZE_MAX) {
    screen_print("E:failed to map %s (%s)\n", path, strerror(EFBIG));
    return false;
  }
  void* addr = sys_mmap(nullptr, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    screen_print("E:failed to map %s (%s)\n", path, strerror(errno));
    return false;
  }
  // Hashed from start to end: read-ahead may grow and pages behind be dropped.
  sys_madvise(addr, (size_t)size, MADV_SEQUENTIAL);
  out->addr = out->base_addr = addr;
  out->length = out->base_length = (size_t)size;
  return true;
}

int verify_mapped(const MappedFile* map, const char* path, const VerifierKey* keys,
                  int key_count) {
  screen_set_progress(0);
  return verify_bytes((const unsigned char*)map->addr, map->length, path, keys, key_count);
}

int verify_file(const char* path, const VerifierKey* keys, int key_count) {
  screen_set_progress(0);
  int fd = open_package(path);
  if (fd < 0) return VERIFY_FAILURE;
  int result = VERIFY_FAILURE;
  struct stat st;
  MappedFile map;
  if (sys_fstat(fd, &st) != 0) {
    screen_print("E:failed to stat %s (%s)\n", path, strerror(errno));
  } else if (map_package(fd, path, st.st_size, &map)) {
    result = verify_bytes((const unsigned char*)map.addr, map.length, path, keys, key_count);
    unmap_file(&map);
  }
  sys_close(fd);
  return result;
}
