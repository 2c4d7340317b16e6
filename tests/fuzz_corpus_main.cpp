// Runs a libFuzzer target over the files of its seed corpus (directories or
// single files named on the command line), for builds without libFuzzer.
// A named path that is missing, a file that cannot be read, or a corpus
// without a single input fails the run: a seed corpus that ran nothing
// checked nothing.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int run_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return 1;
  std::vector<uint8_t> data;
  int c;
  while ((c = fgetc(f)) != EOF) data.push_back(uint8_t(c));
  fclose(f);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

static int g_runs = 0, g_failures = 0;

static void run_or_count_failure(const std::string& path) {
  if (run_file(path) == 0) {
    g_runs++;
  } else {
    fprintf(stderr, "%s: cannot be read\n", path.c_str());
    g_failures++;
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0 || !S_ISDIR(st.st_mode)) {
      run_or_count_failure(argv[i]);
      continue;
    }
    DIR* d = opendir(argv[i]);
    if (d == nullptr) {
      fprintf(stderr, "%s: cannot be read\n", argv[i]);
      g_failures++;
      continue;
    }
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') run_or_count_failure(std::string(argv[i]) + "/" + e->d_name);
    }
    closedir(d);
  }
  printf("%d inputs run\n", g_runs);
  if (g_runs == 0) fprintf(stderr, "no inputs in the corpus\n");
  return g_failures == 0 && g_runs > 0 ? 0 : 1;
}
