// Runs a libFuzzer target over the files of its seed corpus (directories or
// single files named on the command line), for builds without libFuzzer.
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

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; i++) {
    struct stat st;
    if (stat(argv[i], &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      runs += run_file(argv[i]) == 0;
      continue;
    }
    DIR* d = opendir(argv[i]);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      runs += run_file(std::string(argv[i]) + "/" + e->d_name) == 0;
    }
    closedir(d);
  }
  printf("%d inputs run\n", runs);
  return 0;
}
