// Whole-file signature verification of a 256 MiB signed package, against
// `openssl dgst -sha1` and `sha1sum` over the same file (page cache warm).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "fake_kernel.h"
#include "install/keys.h"
#include "install/verifier.h"

namespace {

const long PACKAGE_MIB = 256;

std::string source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}

// Makes the key, the package and "/res/keys" once.
const std::string& package() {
  static std::string host;
  if (host.empty()) {
    fake_kernel_reset();
    std::string dir = fake_host_path("/tmp");
    std::string tool = "python3 " + source_dir() + "/tests/install/pkgtool.py";
    std::string cmd = "cd " + dir + " && openssl genrsa -3 -out k.pem 2048 2>/dev/null && head -c " +
                      std::to_string(PACKAGE_MIB) + "M /dev/urandom > big && zip -q -0 u.zip big && rm big && " +
                      tool + " sign u.zip s.zip k.pem && rm u.zip && " + tool + " keyfile k.pem > " +
                      fake_host_path("/res/keys");
    if (system(cmd.c_str()) != 0) abort();
    host = dir + "/s.zip";
  }
  return host;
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
