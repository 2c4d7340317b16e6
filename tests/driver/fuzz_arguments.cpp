// Fuzz target: any bytes as the boot control record (the first 1088 bytes;
// fewer make the misc device too short) followed by the command file, then
// the arguments are collected and the record written back is checked.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "arguments.h"
#include "bootmsg.h"
#include "fake_kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fake_kernel_reset();
    atexit(fake_kernel_cleanup);
    // The program's log lines go nowhere; descriptor 2 stays for the
    // sanitizers' and the fuzzer's reports.
    FILE* quiet = fopen("/dev/null", "w");
    if (quiet == nullptr) abort();
    stderr = quiet;
    fake_make_block_device("/dev/block/mmcblk0p6", 4096);
    ready = true;
  }
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t record = size < sizeof(BootMessage) ? size : sizeof(BootMessage);
  fake_write_file("/dev/block/mmcblk0p7", std::string(2048, '\0') + std::string(bytes, record));
  fake_write_file("/cache/recovery/command", std::string(bytes + record, size - record));
  factory_mode = false;

  char program[] = "recovery";
  char* argv[] = {program, nullptr};
  int count = 1;
  char** vector = argv;
  collect_arguments(&count, &vector);

  if (count < 1 || count > 100 || vector[0] == nullptr) abort();
  for (int i = 1; i < count; i++) {
    if (vector[i] == nullptr || vector[i][0] == '\0' || strpbrk(vector[i], "\n") != nullptr) abort();
  }
  std::string misc = fake_read_file("/dev/block/mmcblk0p7");
  if (misc.size() < 2048 + sizeof(BootMessage)) return 0;
  BootMessage stored;
  memcpy(&stored, misc.data() + 2048, sizeof(stored));
  if (memchr(stored.recovery, '\0', sizeof(stored.recovery)) == nullptr) abort();
  if (strncmp(stored.recovery, "recovery\n", 9) != 0 || strcmp(stored.command, "boot-recovery") != 0) abort();
  return 0;
}
