// A sample device on the fake kernel for the driver's tests: the misc and
// cache block devices, and helpers to read and write the boot control
// record and the cache files as the boot loader and the normal system would.
#pragma once

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "bootmsg.h"
#include "fake/fake_test.h"

// A recovery run points standard output and error at its log file; this
// keeps the test's own streams and puts them back when it goes out of scope.
class SavedStandardStreams {
 public:
  SavedStandardStreams() {
    fflush(stdout);
    fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
  }
  ~SavedStandardStreams() {
    fflush(stdout);
    fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }
  SavedStandardStreams(const SavedStandardStreams&) = delete;
  SavedStandardStreams& operator=(const SavedStandardStreams&) = delete;

 private:
  int out_, err_;
};

const char MISC_DEVICE[] = "/dev/block/mmcblk0p7";
const char CACHE_DEVICE[] = "/dev/block/mmcblk0p6";
const char COMMAND_FILE[] = "/cache/recovery/command";

inline BootMessage make_boot_message(const std::string& command, const std::string& status,
                                     const std::string& recovery) {
  BootMessage m;
  memset(&m, 0, sizeof(m));
  memcpy(m.command, command.data(), std::min(command.size(), sizeof(m.command)));
  memcpy(m.status, status.data(), std::min(status.size(), sizeof(m.status)));
  memcpy(m.recovery, recovery.data(), std::min(recovery.size(), sizeof(m.recovery)));
  return m;
}

// The record as stored on the misc device.
inline BootMessage stored_boot_message() {
  BootMessage m;
  memset(&m, 0, sizeof(m));
  std::string misc = fake_read_file(MISC_DEVICE);
  if (misc.size() >= 2048 + sizeof(m)) {
    memcpy(&m, misc.data() + 2048, sizeof(m));
  } else {
    // An empty record would pass for a cleared one.
    ADD_FAILURE() << MISC_DEVICE << " holds " << misc.size() << " bytes, no boot record";
  }
  return m;
}

inline void store_boot_message(const BootMessage& m) {
  std::string misc = fake_read_file(MISC_DEVICE);
  misc.replace(2048, sizeof(m), std::string(reinterpret_cast<const char*>(&m), sizeof(m)));
  fake_write_file(MISC_DEVICE, misc);
}

inline std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The log without the "W:mount" lines that each first use of a root adds.
inline std::string without_mount_lines(const std::string& log) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (log.compare(at, 8, "W:mount ") != 0) out += log.substr(at, end - at);
    at = end;
  }
  return out;
}

class DeviceTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    fake_make_block_device(MISC_DEVICE, 64 * 1024);
    fake_make_block_device(CACHE_DEVICE, 4096);
    factory_mode = false;
    log_copy_offset = 0;
  }
};

// An argument vector the way main receives it: writable, null-terminated.
class Argv {
 public:
  Argv(std::initializer_list<const char*> args) : Argv(std::vector<const char*>(args)) {}
  explicit Argv(const std::vector<const char*>& args) : texts_(args.begin(), args.end()) {
    for (std::string& t : texts_) pointers_.push_back(&t[0]);
    pointers_.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  int count() const { return int(texts_.size()); }
  char** vector() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};
