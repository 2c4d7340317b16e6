// sys_write_full and sys_read_full over the fake kernel's short, interrupted
// and failing transfers.
#include <fcntl.h>

#include <string>
#include <vector>

#include "fake/fake_test.h"
#include "platform/platform.h"

namespace {

using Transfer = FakeKernelTest;

// Leaves the error unset, so the call moves at most length bytes instead of failing. A times of -1
// keeps the fault for every call: a length of 3 splits ten bytes into 3, 3, 3 and 1.
FakeFault cut_to(FakeCall call, long length, int times) {
  FakeFault f{call, "/tmp/f"};
  f.short_len = length;
  f.times = times;
  return f;
}

FakeFault failing(FakeCall call, int error, int times) {
  FakeFault f{call, "/tmp/f", error};
  f.times = times;
  return f;
}

struct Case {
  const char* name;
  std::vector<FakeFault> faults;
  size_t count;      // bytes asked for
  int result;        // 0 or -1
  int error;         // errno when -1
  std::string moved; // the file's bytes after a write, the bytes read
};

const std::string kText = "0123456789";

TEST_F(Transfer, WriteFullGoesOnAfterShortWritesAndFailsOnNoProgress) {
  // Faults are spent in the order listed. In the fourth failing-progress pattern, one write takes
  // 4 bytes and the next takes 0, which must end as EIO with "0123" in the file rather than loop
  // forever. With a count of 0 the armed ENOSPC must never surface.
  const Case cases[] = {
      {"whole", {}, 10, 0, 0, kText},
      {"three bytes a call", {cut_to(FAKE_WRITE, 3, -1)}, 10, 0, 0, kText},
      {"interrupted", {failing(FAKE_WRITE, EINTR, 2)}, 10, 0, 0, kText},
      {"nothing asked", {failing(FAKE_WRITE, ENOSPC, -1)}, 0, 0, 0, ""},
      {"a write that takes nothing", {cut_to(FAKE_WRITE, 4, 1), cut_to(FAKE_WRITE, 0, 1)}, 10, -1, EIO, "0123"},
      {"the call's own error", {cut_to(FAKE_WRITE, 4, 1), failing(FAKE_WRITE, ENOSPC, -1)}, 10, -1, ENOSPC,
       "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    int fd = sys_open("/tmp/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const FakeFault& f : c.faults) fake_inject(f);
    errno = 0;
    EXPECT_EQ(sys_write_full(fd, kText.data(), c.count), c.result);
    // A successful transfer may leave errno set, as after EINTR, so it is compared only on
    // failure.
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
    fake_clear_faults();
    sys_close(fd);
    EXPECT_EQ(fake_read_file("/tmp/f"), c.moved);
  }
}

TEST_F(Transfer, ReadFullGoesOnAfterShortReadsAndFailsAtTheEnd) {
  // Asking for 12 of the file's 10 bytes reads 6, then 4, then 0, and that early end is reported
  // as EIO with the ten bytes kept in the buffer.
  const Case cases[] = {
      {"whole", {}, 10, 0, 0, kText},
      {"three bytes a call", {cut_to(FAKE_READ, 3, -1)}, 10, 0, 0, kText},
      {"interrupted", {failing(FAKE_READ, EINTR, 2)}, 10, 0, 0, kText},
      {"nothing asked", {failing(FAKE_READ, EIO, -1)}, 0, 0, 0, ""},
      {"the end of the file", {cut_to(FAKE_READ, 6, 1)}, 12, -1, EIO, kText},
      {"the call's own error", {cut_to(FAKE_READ, 4, 1), failing(FAKE_READ, EBADMSG, -1)}, 10, -1, EBADMSG,
       "0123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    ASSERT_TRUE(fake_write_file("/tmp/f", kText));
    int fd = sys_open("/tmp/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const FakeFault& f : c.faults) fake_inject(f);
    // Zero-filled and larger than the biggest count, 12, so the bytes read stay terminated for the
    // string comparison below, even after a partial read.
    char buffer[16] = {};
    errno = 0;
    EXPECT_EQ(sys_read_full(fd, buffer, c.count), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.error);
    }
    fake_clear_faults();
    sys_close(fd);
    EXPECT_EQ(std::string(buffer), c.moved);
  }
}

}  // namespace
