// Checking a package's whole-file signature before it is opened as an
// archive. The package is mapped once and everything is taken from that
// mapping: the footer, the end record, the signature and the hashed bytes,
// which the installer then hands on to the archive reader.
//
// Layout of the end of a signed package of `size` bytes:
//   size - comment_size - 22   end-of-central-directory record (signed up to
//                              its central-directory offset field)
//   size - comment_size - 2    the record's comment length (not signed)
//   size - signature_start     the signature block, up to the footer: for an
//                              old-form key its last 256 bytes are the RSA
//                              signature (the rest is ignored); for the other
//                              kinds the whole block, which must lie in the
//                              comment, is the signature (RSA, most
//                              significant byte first, or DER ECDSA)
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

#include "install/ecdsa.h"
#include "install/keys.h"
#include "install/rsa_sha256.h"
#include "install/sha1.h"
#include "install/sha256.h"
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

// The digests a set of keys needs of the signed bytes.
struct Digests {
  bool want_sha1 = false, want_sha256 = false;
  unsigned char sha1[SHA1_DIGEST_SIZE];
  unsigned char sha256[SHA256_DIGEST_SIZE];
};

// Hashes the first `signed_length` bytes of `data` into the digests wanted,
// in one pass.
void hash_signed_bytes(const unsigned char* data, size_t signed_length, Digests* digests) {
  Sha1State sha1;
  Sha256State sha256;
  sha1_init(&sha1);
  sha256_init(&sha256);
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
    if (digests->want_sha1) sha1_update(&sha1, data + done, (unsigned)piece);
    if (digests->want_sha256) sha256_update(&sha256, data + done, (unsigned)piece);
    bool first = done == 0;
    done += piece;
    // Drawing is slow next to hashing: report at most about fifty times.
    double fraction = (double)done / (double)signed_length;
    if (first || fraction > last_reported + 0.02) {
      screen_set_progress((float)fraction);
      last_reported = fraction;
    }
  }
  if (digests->want_sha1) memcpy(digests->sha1, sha1_final(&sha1), SHA1_DIGEST_SIZE);
  if (digests->want_sha256) memcpy(digests->sha256, sha256_final(&sha256), SHA256_DIGEST_SIZE);
}

// The fewest bytes a signature for `key` can have.
int shortest_signature(const VerifierKey* key) {
  switch (key->kind) {
    case KEY_RSA_SHA1:
      return RSA_BYTES;
    case KEY_RSA_SHA256:
      return int(key->bits / 8);
    case KEY_EC_P256_SHA256:
      return 8;  // SEQUENCE { INTEGER 1 byte, INTEGER 1 byte }
  }
  return RSA_BYTES;
}

// Where the signature lies, for checking it with one key.
struct SignatureBlock {
  const unsigned char* footer;
  int signature_start;  // from the end of the file
  int comment_size;
  int eocd_size;
};

// Checks the signature with `key` by the key's own algorithm and digest.
SignatureCheck check_with_key(const VerifierKey* key, const SignatureBlock& b, const Digests& digests,
                              SignatureReason* why) {
  if (key->kind == KEY_RSA_SHA1) {
    // The last 256 bytes before the footer, and only when they lie in the
    // end record and its comment (as they always do with old-form keys
    // alone: the checks before hashing make sure).
    if (b.signature_start < RSA_BYTES + FOOTER_SIZE || b.eocd_size < RSA_BYTES + FOOTER_SIZE)
      return SIGNATURE_MISMATCH;
    return rsa_verify(key, b.footer - RSA_BYTES, RSA_BYTES, digests.sha1) ? SIGNATURE_VALID : SIGNATURE_MISMATCH;
  }
  // The other kinds take the whole signature block, which must lie in the
  // comment, as their signature: nothing is ignored.
  if (b.signature_start > b.comment_size) {
    set_reason(why, "the signature block (%d bytes from the end) is longer than the %d-byte comment",
               b.signature_start, b.comment_size);
    return SIGNATURE_MALFORMED;
  }
  const unsigned char* signature = b.footer + FOOTER_SIZE - b.signature_start;
  size_t length = size_t(b.signature_start - FOOTER_SIZE);
  if (key->kind == KEY_RSA_SHA256) return rsa_sha256_verify(key, signature, length, digests.sha256, why);
  return ecdsa_p256_verify(key, signature, length, digests.sha256, why);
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
  // The shortest signature any of the keys could check; with old-form keys
  // alone, 256 bytes.
  int shortest = key_count > 0 ? shortest_signature(&keys[0]) : RSA_BYTES;
  Digests digests;
  for (int i = 0; i < key_count; i++) {
    if (shortest_signature(&keys[i]) < shortest) shortest = shortest_signature(&keys[i]);
    if (keys[i].kind == KEY_RSA_SHA1)
      digests.want_sha1 = true;
    else
      digests.want_sha256 = true;
  }
  if (signature_start < shortest + FOOTER_SIZE) {
    screen_print("E:signature is too short\n");
    return VERIFY_FAILURE;
  }
  // The signature is taken from the end record and the comment, so the
  // comment must hold at least the signature and the footer.
  int eocd_size = comment_size + EOCD_SIZE;
  if (eocd_size < shortest + FOOTER_SIZE) {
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
  hash_signed_bytes(data, signed_length, &digests);
  SignatureBlock block{footer, signature_start, comment_size, eocd_size};
  // Why each key refused, shown only when none verifies.
  SignatureReason* reasons = (SignatureReason*)calloc(key_count > 0 ? key_count : 1, sizeof(SignatureReason));
  SignatureReason scratch;
  for (int i = 0; i < key_count; i++) {
    SignatureReason* why = reasons != nullptr ? &reasons[i] : &scratch;
    why->text[0] = 0;
    if (check_with_key(&keys[i], block, digests, why) == SIGNATURE_VALID) {
      char name[64];
      key_description(&keys[i], name, sizeof(name));
      fprintf(stderr, "I:whole-file signature verified\n");
      fprintf(stderr, "I:signature verified with key %d of %s (%s)\n", i + 1, PUBLIC_KEYS_FILE, name);
      free(reasons);
      return VERIFY_SUCCESS;
    }
  }
  for (int i = 0; reasons != nullptr && i < key_count; i++) {
    if (reasons[i].text[0] == 0) continue;
    char name[64];
    key_description(&keys[i], name, sizeof(name));
    screen_print("E:key %d (%s): %s\n", i + 1, name, reasons[i].text);
  }
  free(reasons);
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
