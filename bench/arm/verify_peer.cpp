// verify_file against OpenSSL's SHA-1 on the device's processor (the ARM
// build under qemu-arm), in one run:
//   - verify_file of a 256 MiB signed package, against OpenSSL's SHA-1 over
//     the same file mapped and hashed in pieces of the same size;
//   - the hash alone over 64 MiB in memory, sha1_update against SHA1_Update;
//   - instructions per 64-byte block of both, counted by running this
//     program again under qemu-arm with one instruction per translation
//     block and an execution log (-singlestep -d exec,nochain), hashing 1 and
//     then 1 + 64 blocks: the difference over 64 is the cost of one block.
// Times are process CPU times, the best of five passes.
//
// OpenSSL is the static armhf libcrypto; run with OPENSSL_armcap=0 so that it
// uses its plain ARMv4 code, not NEON or the SHA instructions qemu offers:
//   OPENSSL_armcap=0 qemu-arm build-arm/bench/arm/bench_verify_peer [MiB]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/keys.h"
#include "install/sha1.h"
#include "install/verifier.h"
#include "signed_package.h"

extern "C" unsigned int OPENSSL_armcap_P;  // the capabilities libcrypto found

namespace {

// How much verify_file hashes at a time.
const size_t PIECE = 4096;
const int PASSES = 5;
const int COUNTED_BLOCKS = 64;

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// OpenSSL's SHA-1 over the file, mapped as verify_file maps it.
void openssl_file(const std::string& path, size_t length, unsigned char digest[20]) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) abort();
  const unsigned char* data = (const unsigned char*)map;
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  for (size_t done = 0; done < length;) {
    size_t piece = length - done < PIECE ? length - done : PIECE;
    SHA1_Update(&ctx, data + done, piece);
    done += piece;
  }
  SHA1_Final(digest, &ctx);
  munmap(map, length);
  close(fd);
}

void hash_ours(const unsigned char* data, size_t length, unsigned char digest[20]) {
  sha1_hash(data, unsigned(length), digest);
}
void hash_openssl(const unsigned char* data, size_t length, unsigned char digest[20]) {
  SHA1(data, length, digest);
}

// Hashes `blocks` blocks once and exits: the run whose instructions are
// counted. The buffer is the same for every count, so that only the hashing
// differs between runs.
int hash_blocks(const char* which, int blocks) {
  if (blocks < 0 || blocks > 1 + COUNTED_BLOCKS) return 1;
  std::vector<unsigned char> data(size_t(1 + COUNTED_BLOCKS) * 64, 0x5a);
  unsigned char digest[20];
  if (strcmp(which, "ours") == 0)
    hash_ours(data.data(), size_t(blocks) * 64, digest);
  else
    hash_openssl(data.data(), size_t(blocks) * 64, digest);
  return digest[0] & 0;  // uses the digest
}

// Instructions qemu-arm executes for this program hashing `blocks` blocks.
long count_instructions(const char* which, int blocks) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  char log[] = "/tmp/verify_peer_trace.XXXXXX";
  int fd = mkstemp(log);
  if (fd < 0) return -1;
  close(fd);
  std::string cmd = std::string("OPENSSL_armcap=0 qemu-arm -singlestep -d exec,nochain -D ") + log + " " + self +
                    " --blocks " + which + " " + std::to_string(blocks) + " && grep -c '^Trace' " + log;
  FILE* out = popen(cmd.c_str(), "r");
  long count = -1;
  if (out == nullptr || fscanf(out, "%ld", &count) != 1) count = -1;
  if (out != nullptr) pclose(out);
  unlink(log);
  return count;
}

double per_block(const char* which) {
  long one = count_instructions(which, 1), more = count_instructions(which, 1 + COUNTED_BLOCKS);
  return one < 0 || more < 0 ? -1 : double(more - one) / COUNTED_BLOCKS;
}

struct Best {
  double ours = 1e30, peer = 1e30;
};

void report(const char* what, const Best& b, double mib) {
  printf("%-32s %9.3f s %7.1f MiB/s   %9.3f s %7.1f MiB/s   %5.2fx\n", what, b.ours, mib / b.ours, b.peer,
         mib / b.peer, b.ours / b.peer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--blocks") == 0) return hash_blocks(argv[2], atoi(argv[3]));
  if (OPENSSL_armcap_P != 0) {
    fprintf(stderr, "libcrypto uses capabilities 0x%x: run with OPENSSL_armcap=0\n", OPENSSL_armcap_P);
    return 2;
  }
  long mib = argc > 1 ? atol(argv[1]) : 256;
  std::string path = signed_package(mib);
  int key_count = 0;
  VerifierKey* keys = load_public_keys(&key_count);
  if (keys == nullptr) return 1;
  // The signed bytes: all but the comment (which holds signature and
  // footer, the footer ending with the comment's size) and its length field.
  int fd = open(path.c_str(), O_RDONLY);
  off_t size = lseek(fd, 0, SEEK_END);
  unsigned char end[2];
  if (fd < 0 || pread(fd, end, 2, size - 2) != 2) return 1;
  close(fd);
  size_t signed_length = size_t(size) - (end[0] | end[1] << 8) - 2;

  const size_t memory_length = 64 << 20;
  std::vector<unsigned char> memory(memory_length);
  for (size_t i = 0; i < memory_length; i++) memory[i] = (unsigned char)(i * 2654435761u >> 24);

  // verify_file logs two lines to standard error per call.
  fflush(stderr);
  int saved_stderr = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  // Each pass times the two sides one after the other, the first side
  // alternating between passes.
  Best file, hash;
  auto pair = [](Best* best, bool peer_first, const auto& ours, const auto& peer) {
    for (int side = 0; side < 2; side++) {
      bool is_peer = (side == 0) == peer_first;
      double start = cpu_seconds();
      if (is_peer)
        peer();
      else
        ours();
      double t = cpu_seconds() - start;
      double* slot = is_peer ? &best->peer : &best->ours;
      if (t < *slot) *slot = t;
    }
  };
  bool failed = false;
  unsigned char ours_digest[20], peer_digest[20];
  for (int pass = 0; pass < PASSES && !failed; pass++) {
    pair(
        &file, pass % 2 != 0, [&] { failed |= verify_file("/tmp/s.zip", keys, key_count) != 0; },
        [&] { openssl_file(path, signed_length, peer_digest); });
    pair(
        &hash, pass % 2 != 0, [&] { hash_ours(memory.data(), memory_length, ours_digest); },
        [&] { hash_openssl(memory.data(), memory_length, peer_digest); });
    failed |= memcmp(ours_digest, peer_digest, 20) != 0;
  }
  dup2(saved_stderr, 2);
  close(saved_stderr);
  free(keys);
  fake_kernel_cleanup();
  if (failed) {
    printf("verify_file failed, or the digests differ\n");
    return 1;
  }

  printf("%-32s %25s   %25s   %6s\n", ("CPU time, best of " + std::to_string(PASSES)).c_str(), "ours",
         "OpenSSL ARMv4", "ratio");
  report(("verify_file, " + std::to_string(mib) + " MiB package").c_str(), file, double(mib));
  report("hash only, 64 MiB in memory", hash, 64);
  double ours = per_block("ours"), peer = per_block("openssl");
  printf("%-32s %13.1f %25.1f %19.2fx\n", "instructions per 64-byte block", ours, peer, ours / peer);
  return 0;
}
