// verify_file against OpenSSL on the device's processor (the ARM build under
// qemu-arm), in one run, for SHA-1 (the old-form key) and SHA-256 (an ECDSA
// P-256 key):
//   - verify_file of a 256 MiB signed package, against OpenSSL's hash over
//     the same file mapped and hashed in pieces of the same size;
//   - the hash alone over 64 MiB in memory, sha1_update and sha256_update
//     against SHA1_Update and SHA256_Update (and mbed TLS's SHA-256, the
//     one the recovery could have taken instead of its own);
//   - instructions per 64-byte block of both, counted by running this
//     program again under qemu-arm with one instruction per translation
//     block and an execution log (-singlestep -d exec,nochain), hashing 1 and
//     then 1 + 64 blocks: the difference over 64 is the cost of one block;
//   - one ECDSA P-256 and one RSA-4096 (e = 65537) signature check of a
//     SHA-256 digest, ours (mbed TLS's arithmetic) against OpenSSL's
//     EVP_PKEY_verify, the best of twenty.
// Times are process CPU times, the best of five passes.
//
// OpenSSL is the static armhf libcrypto; run with OPENSSL_armcap=0 so that it
// uses its plain ARMv4 code, not NEON or the SHA instructions qemu offers:
//   OPENSSL_armcap=0 qemu-arm build-arm/bench/arm/bench_verify_peer [MiB]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/ecdsa.h"
#include "install/keys.h"
#include "install/rsa_sha256.h"
#include "install/sha1.h"
#include "install/sha256.h"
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

// OpenSSL's SHA-1 (or SHA-256) over the file, mapped as verify_file maps it.
void openssl_file(const std::string& path, size_t length, unsigned char* digest, bool sha256 = false) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) abort();
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) abort();
  const unsigned char* data = (const unsigned char*)map;
  SHA_CTX ctx;
  SHA256_CTX ctx256;
  SHA1_Init(&ctx);
  SHA256_Init(&ctx256);
  for (size_t done = 0; done < length;) {
    size_t piece = length - done < PIECE ? length - done : PIECE;
    if (sha256)
      SHA256_Update(&ctx256, data + done, piece);
    else
      SHA1_Update(&ctx, data + done, piece);
    done += piece;
  }
  if (sha256)
    SHA256_Final(digest, &ctx256);
  else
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
void hash_ours256(const unsigned char* data, size_t length, unsigned char digest[32]) {
  sha256_hash(data, unsigned(length), digest);
}
void hash_openssl256(const unsigned char* data, size_t length, unsigned char digest[32]) {
  SHA256(data, length, digest);
}

// Hashes `blocks` blocks once and exits: the run whose instructions are
// counted. The buffer is the same for every count, so that only the hashing
// differs between runs.
int hash_blocks(const char* which, int blocks) {
  if (blocks < 0 || blocks > 1 + COUNTED_BLOCKS) return 1;
  std::vector<unsigned char> data(size_t(1 + COUNTED_BLOCKS) * 64, 0x5a);
  unsigned char digest[32];
  if (strcmp(which, "ours") == 0)
    hash_ours(data.data(), size_t(blocks) * 64, digest);
  else if (strcmp(which, "ours256") == 0)
    hash_ours256(data.data(), size_t(blocks) * 64, digest);
  else if (strcmp(which, "openssl256") == 0)
    hash_openssl256(data.data(), size_t(blocks) * 64, digest);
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

std::string read_host(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out += char(c);
  fclose(f);
  return out;
}

// One signature check of each kind, ours against OpenSSL's, on a key and a
// signature that the host's openssl makes in `dir`: the best time of
// twenty, in milliseconds. false when a check does not pass.
bool signature_checks(const std::string& dir, const std::string& source_dir, Best* ec, Best* rsa) {
  std::string tool = "python3 " + source_dir + "/tests/install/pkgtool.py";
  std::string cmd = "cd " + dir + " && openssl ecparam -name prime256v1 -genkey -noout -out pe.pem 2>/dev/null &&" +
                    " openssl genrsa -out pr.pem 4096 2>/dev/null && head -c 1000 /dev/urandom > msg &&" +
                    " openssl dgst -sha256 -sign pe.pem -out pe.sig msg && openssl dgst -sha256 -sign pr.pem -out pr.sig msg &&" +
                    " openssl pkey -in pe.pem -pubout -out pe.pub && openssl pkey -in pr.pem -pubout -out pr.pub && " + tool +
                    " keyfile pe.pem pr.pem > pkeys";
  if (system(cmd.c_str()) != 0) return false;
  fake_write_file("/res/keys", read_host(dir + "/pkeys"));
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  if (keys == nullptr || count != 2) return false;
  std::string msg = read_host(dir + "/msg");
  unsigned char digest[32];
  sha256_hash(msg.data(), unsigned(msg.size()), digest);
  bool ok = true;
  const char* names[2] = {"pe", "pr"};
  Best* best[2] = {ec, rsa};
  for (int k = 0; k < 2; k++) {
    std::string sig = read_host(dir + "/" + names[k] + ".sig");
    FILE* f = fopen((dir + "/" + names[k] + ".pub").c_str(), "r");
    EVP_PKEY* pub = f != nullptr ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    if (pub == nullptr) return false;
    for (int pass = 0; pass < 20; pass++) {
      SignatureReason why;
      double start = cpu_seconds();
      SignatureCheck got = k == 0 ? ecdsa_p256_verify(&keys[0], (const unsigned char*)sig.data(), sig.size(), digest, &why)
                                  : rsa_sha256_verify(&keys[1], (const unsigned char*)sig.data(), sig.size(), digest, &why);
      double t = cpu_seconds() - start;
      ok &= got == SIGNATURE_VALID;
      if (t < best[k]->ours) best[k]->ours = t;
      start = cpu_seconds();
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
      bool peer = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
                  (k == 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
                  EVP_PKEY_verify(ctx, (const unsigned char*)sig.data(), sig.size(), digest, 32) == 1;
      EVP_PKEY_CTX_free(ctx);
      t = cpu_seconds() - start;
      ok &= peer;
      if (t < best[k]->peer) best[k]->peer = t;
    }
    EVP_PKEY_free(pub);
  }
  free(keys);
  return ok;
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
  std::string path256 = signed_package_sha256(mib);
  std::string source_dir = bench_source_dir();
  int key_count = 0, key_count256 = 0;
  VerifierKey* keys = keys_for("sha1", &key_count);
  VerifierKey* keys256 = keys_for("sha256", &key_count256);
  if (keys == nullptr || keys256 == nullptr) return 1;
  // The signed bytes: all but the comment (which holds signature and
  // footer, the footer ending with the comment's size) and its length field.
  auto signed_length_of = [](const std::string& p) -> size_t {
    int fd = open(p.c_str(), O_RDONLY);
    off_t size = lseek(fd, 0, SEEK_END);
    unsigned char end[2];
    if (fd < 0 || pread(fd, end, 2, size - 2) != 2) return 0;
    close(fd);
    return size_t(size) - (end[0] | end[1] << 8) - 2;
  };
  size_t signed_length = signed_length_of(path), signed_length256 = signed_length_of(path256);
  if (signed_length == 0 || signed_length256 == 0) return 1;

  const size_t memory_length = 64 << 20;
  std::vector<unsigned char> memory(memory_length);
  for (size_t i = 0; i < memory_length; i++) memory[i] = (unsigned char)(i * 2654435761u >> 24);

  // verify_file logs a few lines to standard error per call.
  fflush(stderr);
  int saved_stderr = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  close(null);
  // Each pass times the two sides one after the other, the first side
  // alternating between passes.
  Best file, hash, file256, hash256, hash256_mbedtls;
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
  unsigned char ours_digest[32], peer_digest[32];
  for (int pass = 0; pass < PASSES && !failed; pass++) {
    pair(
        &file, pass % 2 != 0, [&] { failed |= verify_file("/tmp/s.zip", keys, key_count) != 0; },
        [&] { openssl_file(path, signed_length, peer_digest); });
    pair(
        &hash, pass % 2 != 0, [&] { hash_ours(memory.data(), memory_length, ours_digest); },
        [&] { hash_openssl(memory.data(), memory_length, peer_digest); });
    failed |= memcmp(ours_digest, peer_digest, 20) != 0;
    pair(
        &file256, pass % 2 != 0, [&] { failed |= verify_file("/tmp/s256.zip", keys256, key_count256) != 0; },
        [&] { openssl_file(path256, signed_length256, peer_digest, true); });
    pair(
        &hash256, pass % 2 != 0, [&] { hash_ours256(memory.data(), memory_length, ours_digest); },
        [&] { hash_openssl256(memory.data(), memory_length, peer_digest); });
    failed |= memcmp(ours_digest, peer_digest, 32) != 0;
    pair(
        &hash256_mbedtls, pass % 2 != 0, [&] { mbedtls_sha256_ret(memory.data(), memory_length, ours_digest, 0); },
        [&] { hash_openssl256(memory.data(), memory_length, peer_digest); });
    failed |= memcmp(ours_digest, peer_digest, 32) != 0;
  }
  Best ec, rsa;
  std::string dir = path.substr(0, path.rfind('/'));
  bool checks = !failed && signature_checks(dir, source_dir, &ec, &rsa);
  dup2(saved_stderr, 2);
  close(saved_stderr);
  free(keys);
  free(keys256);
  fake_kernel_cleanup();
  if (failed || !checks) {
    printf("verify_file or a signature check failed, or the digests differ\n");
    return 1;
  }

  printf("%-32s %25s   %25s   %6s\n", ("CPU time, best of " + std::to_string(PASSES)).c_str(), "ours",
         "OpenSSL ARMv4", "ratio");
  report(("verify_file, " + std::to_string(mib) + " MiB, SHA-1").c_str(), file, double(mib));
  report("SHA-1 only, 64 MiB in memory", hash, 64);
  report(("verify_file, " + std::to_string(mib) + " MiB, SHA-256").c_str(), file256, double(mib));
  report("SHA-256 only, 64 MiB in memory", hash256, 64);
  report("mbed TLS's SHA-256, the same", hash256_mbedtls, 64);
  double ours = per_block("ours"), peer = per_block("openssl");
  printf("%-32s %13.1f %25.1f %19.2fx\n", "SHA-1 instructions per block", ours, peer, ours / peer);
  ours = per_block("ours256"), peer = per_block("openssl256");
  printf("%-32s %13.1f %25.1f %19.2fx\n", "SHA-256 instructions per block", ours, peer, ours / peer);
  printf("%-32s %13.2f ms %22.2f ms %19.2fx\n", "one ECDSA P-256 verify", ec.ours * 1e3, ec.peer * 1e3, ec.ours / ec.peer);
  printf("%-32s %13.2f ms %22.2f ms %19.2fx\n", "one RSA-4096 verify (e=65537)", rsa.ours * 1e3, rsa.peer * 1e3,
         rsa.ours / rsa.peer);
  return 0;
}
