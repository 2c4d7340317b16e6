// Extracting a large deflated entry to a descriptor, against `unzip -p` of
// the same entry of the same archive (both write to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "arclite/Zip/Zip.h"
#include "fake_kernel.h"

namespace {

const size_t ENTRY_BYTES = 64 << 20;

// The archive, made once by Info-ZIP zip from a file of mixed text and
// random bytes (about as compressible as a system image).
const std::string& archive_path() {
  static std::string path;
  if (path.empty()) {
    fake_kernel_reset();
    atexit(fake_kernel_cleanup);
    std::string dir = fake_host_path("/tmp");
    std::string cmd = "cd " + dir + " && (for i in $(seq 1 64); do seq 1 60000 | head -c 786432; head -c 262144 /dev/urandom; done) | head -c " +
                      std::to_string(ENTRY_BYTES) + " > big && zip -q -6 a.zip big && rm big";
    if (system(cmd.c_str()) != 0) abort();
    path = "/tmp/a.zip";
  }
  return path;
}

void BM_ExtractToFd(benchmark::State& state) {
  ArchiveIndex archive;
  if (open_archive(archive_path().c_str(), &archive) != 0) abort();
  const ArchiveEntry* entry = find_entry(&archive, "big");
  int out = open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    if (!extract_entry_to_fd(&archive, entry, out)) abort();
  }
  close(out);
  close_archive(&archive);
  state.SetBytesProcessed(int64_t(state.iterations()) * ENTRY_BYTES);
}
BENCHMARK(BM_ExtractToFd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipP(benchmark::State& state) {
  std::string cmd = "unzip -p " + fake_host_path(archive_path()) + " big > /dev/null";
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) abort();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * ENTRY_BYTES);
}
BENCHMARK(BM_UnzipP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
