// Incremental against full: the update program on the fake kernel installs
// the new image of a realistic 64 MiB pair (bench/delta/make-pair) from the
// old one with an incremental package, and the same image from the full
// package, side by side: peak resident set and time of each run (a child
// process each), and both packages' sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fake/fake_kernel.h"
#include "updater/updater.h"

namespace {

const char kSystem[] = "/dev/block/mmcblk0p12";
const char kCache[] = "/dev/block/mmcblk0p6";

std::string source_dir() {
  const char* s = getenv("RECOVERY_SOURCE_DIR");
  return s != nullptr ? s : SOURCE_DIR;
}

// The pair and both packages, made once: "/tmp/full.zip", "/tmp/inc.zip".
// The old image stays a host file: the parent holds nothing large that the
// child's resident set would count.
bool prepare() {
  static bool made = false;
  std::string dir = fake_host_path("/pair");
  if (!made) {
    fake_mkdirs("/tmp");
    fake_write_file("/update-binary", "stands for the ARM program\n");
    std::string tool = "python3 " + source_dir() + "/tools/mkupdate/mkupdate --board emmc --update-binary " +
                       fake_host_path("/update-binary") + " --image SYSTEM:=" + dir + "/new.img -o ";
    if (system(("python3 " + source_dir() + "/bench/delta/make-pair " + dir + " --size 64 --files 3000").c_str()) !=
            0 ||
        system((tool + fake_host_path("/tmp/full.zip")).c_str()) != 0 ||
        system((tool + fake_host_path("/tmp/inc.zip") + " --from " + dir + "/old.img").c_str()) != 0)
      return false;
    made = true;
  }
  return true;
}

void install(benchmark::State& state, const char* package) {
  if (!prepare()) {
    state.SkipWithError("no pair or packages");
    return;
  }
  long max_rss_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string device = fake_host_path(kSystem);
    if (system(("cp " + fake_host_path("/pair/old.img") + " " + device + " && truncate -s +1M " + device).c_str()) != 0)
      state.SkipWithError("no device");
    fake_make_block_device(kCache, 1 << 20);
    fake_mkdirs("/cache");
    fake_mkdirs("/system");
    state.ResumeTiming();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::string fd = std::to_string(null);
      char* argv[] = {const_cast<char*>("update-binary"), const_cast<char*>("3"), &fd[0],
                      const_cast<char*>(package), nullptr};
      _exit(updater_main(4, argv));
    }
    int status;
    struct rusage usage;
    wait4(child, &status, 0, &usage);
    fake_write_file("/proc/mounts", "");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the update failed");
    max_rss_kib = std::max(max_rss_kib, usage.ru_maxrss);
  }
  struct stat st;
  stat(fake_host_path(package).c_str(), &st);
  state.counters["package_KiB"] = double(st.st_size) / 1024.0;
  state.counters["max_rss_MiB"] = double(max_rss_kib) / 1024.0;
}

void BM_FullImage(benchmark::State& state) { install(state, "/tmp/full.zip"); }
void BM_IncrementalImage(benchmark::State& state) { install(state, "/tmp/inc.zip"); }
BENCHMARK(BM_FullImage)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrementalImage)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fake_kernel_reset();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fake_kernel_cleanup();
  return 0;
}
