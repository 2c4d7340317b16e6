// Whole-file signature verification of a 256 MiB signed package, against
// `openssl dgst -sha1` and `sha1sum` over the same file (page cache warm),
// and of the same data signed with an ECDSA P-256 key over SHA-256, against
// `openssl dgst -sha256` and `sha256sum`.
// The times are CPU times (user and system) of the process that hashes:
// this one for verify_file, the child for a peer, so that other load on the
// machine counts less. For side-by-side figures interleave the runs:
//   bench_verify --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>

#include "fake_kernel.h"
#include "install/keys.h"
#include "install/verifier.h"
#include "signed_package.h"

namespace {

const long PACKAGE_MIB = 256;

const std::string& package() {
  static const std::string path = signed_package(PACKAGE_MIB);
  return path;
}

// User and system time of this process or of its waited-for children.
double cpu_seconds(int who) {
  rusage u;
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void verify(benchmark::State& state, const char* which, const char* path) {
  package();
  int count = 0;
  VerifierKey* keys = keys_for(which, &count);
  for (auto _ : state) {
    double start = cpu_seconds(RUSAGE_SELF);
    if (verify_file(path, keys, count) != 0) abort();
    state.SetIterationTime(cpu_seconds(RUSAGE_SELF) - start);
  }
  free(keys);
  state.SetBytesProcessed(int64_t(state.iterations()) * (PACKAGE_MIB << 20));
}
void BM_VerifyFile(benchmark::State& state) { verify(state, "sha1", "/tmp/s.zip"); }
void BM_VerifyFileSha256(benchmark::State& state) { verify(state, "sha256", "/tmp/s256.zip"); }
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_VerifyFileSha256)->Unit(benchmark::kMillisecond)->UseManualTime();

void run_peer(benchmark::State& state, const std::string& command, bool sha256 = false) {
  std::string cmd = command + " " + (sha256 ? signed_package_sha256(PACKAGE_MIB) : package()) + " > /dev/null";
  for (auto _ : state) {
    double start = cpu_seconds(RUSAGE_CHILDREN);
    if (system(cmd.c_str()) != 0) abort();
    state.SetIterationTime(cpu_seconds(RUSAGE_CHILDREN) - start);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (PACKAGE_MIB << 20));
}
void BM_OpensslDgstSha1(benchmark::State& state) { run_peer(state, "openssl dgst -sha1"); }
void BM_Sha1sum(benchmark::State& state) { run_peer(state, "sha1sum"); }
void BM_OpensslDgstSha256(benchmark::State& state) { run_peer(state, "openssl dgst -sha256", true); }
void BM_Sha256sum(benchmark::State& state) { run_peer(state, "sha256sum", true); }
BENCHMARK(BM_OpensslDgstSha1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_OpensslDgstSha256)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
