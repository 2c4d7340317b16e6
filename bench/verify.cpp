// Whole-file signature verification of a 256 MiB signed package, against
// `openssl dgst -sha1` and `sha1sum` over the same file (page cache warm).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "signed_package.h"
#include "install/keys.h"
#include "install/verifier.h"

namespace {

const long PACKAGE_MIB = 256;

const std::string& package() {
  static const std::string path = signed_package(PACKAGE_MIB);
  return path;
}

void BM_VerifyFile(benchmark::State& state) {
  package();
  int count = 0;
  VerifierKey* keys = load_public_keys(&count);
  for (auto _ : state)
    if (verify_file("/tmp/s.zip", keys, count) != 0) abort();
  free(keys);
  state.SetBytesProcessed(int64_t(state.iterations()) * (PACKAGE_MIB << 20));
}
BENCHMARK(BM_VerifyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_peer(benchmark::State& state, const std::string& command) {
  std::string cmd = command + " " + package() + " > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) abort();
  state.SetBytesProcessed(int64_t(state.iterations()) * (PACKAGE_MIB << 20));
}
void BM_OpensslDgstSha1(benchmark::State& state) { run_peer(state, "openssl dgst -sha1"); }
void BM_Sha1sum(benchmark::State& state) { run_peer(state, "sha1sum"); }
BENCHMARK(BM_OpensslDgstSha1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  fake_kernel_cleanup();
  return 0;
}
