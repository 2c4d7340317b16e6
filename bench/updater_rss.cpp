// Memory of the update program writing an image: the peak resident set of
// a run writing a 16 MiB and a 256 MiB image to SYSTEM: on the fake kernel
// (package made by mkupdate, image deflated). It stays flat: the image moves
// in pieces of one fixed buffer. Time is reported too, for comparison only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "fake/fake_kernel.h"
#include "updater/updater.h"

namespace {

std::string source_dir() {
  const char* s = getenv("RECOVERY_SOURCE_DIR");
  return s != nullptr ? s : SOURCE_DIR;
}

bool make_package(size_t mib) {
  std::string image = fake_host_path("/image.img");
  FILE* f = fopen(image.c_str(), "wb");
  if (f == nullptr) return false;
  // Compressible but not trivially: a random byte in every 16.
  std::mt19937 rng(1);
  std::string piece(1 << 20, '\0');
  for (size_t m = 0; m < mib; m++) {
    for (size_t i = 0; i < piece.size(); i += 16) piece[i] = char(rng());
    fwrite(piece.data(), 1, piece.size(), f);
  }
  fclose(f);
  fake_write_file("/update-binary", "stands for the ARM program\n");
  std::string cmd = "python3 " + source_dir() + "/tools/mkupdate/mkupdate --board emmc --update-binary " +
                    fake_host_path("/update-binary") + " -o " + fake_host_path("/tmp/update.zip") +
                    " --image SYSTEM:=" + image;
  int rc = system(cmd.c_str());
  unlink(image.c_str());
  return rc == 0;
}

void BM_ImageWrite(benchmark::State& state) {
  const size_t mib = size_t(state.range(0));
  fake_kernel_reset();
  if (!make_package(mib) || !fake_make_block_device("/dev/block/mmcblk0p12", (mib + 1) << 20)) {
    state.SkipWithError("no package");
    return;
  }
  fake_mkdirs("/system");
  long max_rss_kib = 0;
  for (auto _ : state) {
    // A fresh device each time, so that every run writes.
    fake_make_block_device("/dev/block/mmcblk0p12", (mib + 1) << 20);
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::string fd = std::to_string(null);
      char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                      const_cast<char*>("/tmp/update.zip"), nullptr};
      _exit(updater_main(4, argv));
    }
    int status;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the update failed");
    max_rss_kib = std::max(max_rss_kib, usage.ru_maxrss);
  }
  state.counters["image_MiB"] = double(mib);
  state.counters["max_rss_MiB"] = double(max_rss_kib) / 1024.0;
  fake_kernel_cleanup();
}
BENCHMARK(BM_ImageWrite)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
