// The fixture of the archive reader's tests: an archive written into the
// fake system root, opened with the reader's standard output captured.
#pragma once

#include <string.h>

#include <string>

#include "arclite/Zip/Zip.h"
#include "fake_test.h"
#include "zip_builder.h"

class ZipTest : public FakeKernelTest {
 protected:
  ArchiveIndex archive_ = {};
  std::string out_;  // what the reader wrote to standard output

  void SetUp() override {
    FakeKernelTest::SetUp();
    archive_.fd = -1;
  }
  void TearDown() override {
    close_archive(&archive_);
    FakeKernelTest::TearDown();
  }

  // Writes `bytes` to "/tmp/t.zip" and opens it.
  int open_bytes(const std::string& bytes) {
    fake_write_file("/tmp/t.zip", bytes);
    return open_path("/tmp/t.zip");
  }
  int open_path(const std::string& path) {
    close_archive(&archive_);
    testing::internal::CaptureStdout();
    int r = open_archive(path.c_str(), &archive_);
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string name_of(unsigned i) const {
    return std::string(archive_.entries[i].name.str, archive_.entries[i].name.length);
  }
  std::string host(const std::string& path) const { return fake_host_path(path); }
};

// Offset of the first occurrence of a 32-bit little-endian signature.
inline size_t find_sig(const std::string& bytes, uint32_t sig, size_t from = 0) {
  std::string s;
  put32(s, sig);
  return bytes.find(s, from);
}
inline void set16(std::string& b, size_t at, unsigned v) {
  b[at] = char(v & 0xff);
  b[at + 1] = char(v >> 8);
}
inline void set32(std::string& b, size_t at, uint32_t v) {
  set16(b, at, v & 0xffff);
  set16(b, at + 2, v >> 16);
}
