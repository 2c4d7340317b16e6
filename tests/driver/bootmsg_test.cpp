// The misc partition records: the boot control record on eMMC and on MTD
// flash, and the device maker's record.
#include "bootmsg.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fake/fake_test.h"
#include "volumes/roots.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The tests set up a fake misc device, call the record functions, and then check the return value,
// the bytes left on the device and the exact text sent to standard error. BootRecord uses a block
// device at this path, while FlashBootRecord installs a root table that sends "MISC:" to an MTD
// partition. Bytes around a record are filled with a known pattern, so a write that strays outside
// it shows. Devices and injected faults live in the shared fake kernel, so a test with several
// cases resets it or recreates the device in between.
const char MISC[] = "/dev/block/mmcblk0p7";

std::string pattern(size_t size) {
  std::string s(size, '\0');
  // Values wrap modulo 256: index 0 gives 3, index 36 gives 255 and index 37 gives 6. Since 7 is
  // odd, no value repeats within 256 bytes.
  for (size_t i = 0; i < size; i++) s[i] = char(i * 7 + 3);
  return s;
}

BootMessage message(const char* command, const char* status, const char* recovery) {
  BootMessage m;
  memset(&m, 0, sizeof(m));
  // strncpy fills the rest of a field with zeros, so whole records can be compared byte for byte.
  // Text as long as its field is stored without a terminating NUL.
  strncpy(m.command, command, sizeof(m.command));
  strncpy(m.status, status, sizeof(m.status));
  strncpy(m.recovery, recovery, sizeof(m.recovery));
  return m;
}

std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class BootRecord : public FakeKernelTest {};

TEST_F(BootRecord, NeverWrittenPartitionReadsAsEmptyRecord) {
  fake_make_block_device(MISC, 256 * 1024);
  BootMessage m;
  // Filled with a non-zero value first, so the zeros expected below can only come from the read.
  memset(&m, 0x55, sizeof(m));
  ASSERT_EQ(read_boot_message(&m), 0);
  EXPECT_EQ(bytes(&m, sizeof(m)), std::string(sizeof(m), '\0'));
}

TEST_F(BootRecord, WriteReplacesOnlyTheRecordsBytes) {
  std::string before = pattern(8192);
  fake_write_file(MISC, before);
  BootMessage in = message("boot-recovery", "", "recovery\n--wipe_cache\n");
  CaptureStderr();
  ASSERT_EQ(write_boot_message(&in), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  std::string after = fake_read_file(MISC);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 2048), before.substr(0, 2048));
  EXPECT_EQ(after.substr(2048, sizeof(in)), bytes(&in, sizeof(in)));
  // The record covers offsets 2048 to 3135. The literal 1088 also pins its size: a larger struct
  // would overwrite pattern bytes from 3136 on and fail here.
  EXPECT_EQ(after.substr(2048 + 1088), before.substr(2048 + 1088));

  BootMessage out;
  ASSERT_EQ(read_boot_message(&out), 0);
  EXPECT_EQ(bytes(&out, sizeof(out)), bytes(&in, sizeof(in)));
}

TEST_F(BootRecord, FailuresOnEmmc) {
  const char* OPEN = "E:####### open msic parti failed #######\n";
  const char* LSEEK = "E:####### lseek msic parti failed #######\n";
  const char* READ = "E:####### read msic parti failed #######\n";
  const char* WRITE = "E:####### write msic parti failed #######\n";
  const struct {
    const char* name;
    long device_size;  // -1: no device
    FakeFault fault;
    const char* read_message;
    const char* write_message;
  } cases[] = {
      {"missing device", -1, {FAKE_CLOSE, "never"}, OPEN, OPEN},
      {"device shorter than the record's end", 3135, {FAKE_CLOSE, "never"}, READ, nullptr},
      {"device shorter than the record's start", 1000, {FAKE_CLOSE, "never"}, READ, nullptr},
      {"failing seek", 8192, {FAKE_LSEEK, MISC, EIO, 0, -1}, LSEEK, LSEEK},
      // Short transfers are continued; one that moves nothing fails.
      {"short reads", 8192, {FAKE_READ, MISC, EIO, 0, -1, 1000}, nullptr, nullptr},
      {"short writes", 8192, {FAKE_WRITE, MISC, EIO, 0, -1, 1000}, nullptr, nullptr},
      {"failing read", 8192, {FAKE_READ, MISC, EIO, 0, -1}, READ, nullptr},
      {"write that takes nothing", 8192, {FAKE_WRITE, MISC, EIO, 0, -1, 0}, nullptr, WRITE},
      // Written is what reached the device: a power cut must find it.
      {"flush that fails", 8192, {FAKE_FSYNC, MISC, EIO, 0, -1}, nullptr, WRITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel_reset();
    if (c.device_size >= 0) fake_make_block_device(MISC, c.device_size);
    fake_inject(c.fault);
    BootMessage m = message("boot-recovery", "", "recovery\n");
    CaptureStderr();
    int read_result = read_boot_message(&m);
    EXPECT_EQ(GetCapturedStderr(), c.read_message ? c.read_message : "");
    EXPECT_EQ(read_result, c.read_message ? -1 : 0);
    if (c.device_size < 0 || c.device_size > 3136) {
      CaptureStderr();
      int write_result = write_boot_message(&m);
      EXPECT_EQ(GetCapturedStderr(), c.write_message ? c.write_message : "");
      EXPECT_EQ(write_result, c.write_message ? -1 : 0);
    }
  }
}

TEST_F(BootRecord, DisableChargeKeepsTheOtherFields) {
  std::string before = pattern(4096);
  // The wrong magic does not stop the update: it is replaced, while which_parti and reserved must
  // come through unchanged.
  VendorMiscRecord old = {{'x'}, 7, 0, 0x12345678};
  before.replace(0, sizeof(old), bytes(&old, sizeof(old)));
  fake_write_file(MISC, before);
  int syncs = fake_sync_count();
  CaptureStderr();
  // Success is 1 and failure 0 here, unlike the boot message functions, which give 0 and -1.
  EXPECT_EQ(set_disable_charge(), 1);
  // The log shows the values as read, before the flag is set, hence disable_charge:0.
  EXPECT_EQ(GetCapturedStderr(), "E:which_parti:7\n disable_charge:0\n ");
  std::string after = fake_read_file(MISC);
  VendorMiscRecord now;
  memcpy(&now, after.data(), sizeof(now));
  EXPECT_EQ(bytes(now.magic, 8), "MISC!!!!");
  EXPECT_EQ(now.which_parti, 7);
  EXPECT_EQ(now.disable_charge, 1);
  EXPECT_EQ(now.reserved, 0x12345678);
  EXPECT_EQ(after.substr(20), before.substr(20));
  EXPECT_EQ(fake_sync_count(), syncs + 1);

  fake_make_block_device(MISC, 4096);
  CaptureStderr();
  EXPECT_EQ(set_disable_charge(), 1);
  GetCapturedStderr();
  // Eight magic bytes, then three little-endian 32-bit fields: which_parti 0 at offset 8,
  // disable_charge 1 at offset 12, reserved 0 at offset 16.
  const char blank[20] = {'M', 'I', 'S', 'C', '!', '!', '!', '!', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fake_read_file(MISC).substr(0, 20), bytes(blank, 20));
}

TEST_F(BootRecord, DisableChargeFailures) {
  CaptureStderr();
  EXPECT_EQ(set_disable_charge(), 0);
  EXPECT_EQ(GetCapturedStderr(), "E:open misc failed\n");

  fake_make_block_device(MISC, 10);
  CaptureStderr();
  EXPECT_EQ(set_disable_charge(), 0);
  EXPECT_EQ(GetCapturedStderr(), "E:read error\n");

  fake_make_block_device(MISC, 4096);
  fake_inject({FAKE_WRITE, MISC, EIO, 0, 1, 0});
  CaptureStderr();
  EXPECT_EQ(set_disable_charge(), 0);
  EXPECT_EQ(GetCapturedStderr(), "E:which_parti:0\n disable_charge:0\n E:write error\n");

  // A short write is continued: the whole record reaches the device.
  fake_make_block_device(MISC, 4096);
  fake_inject({FAKE_WRITE, MISC, EIO, 0, 1, 19});
  CaptureStderr();
  EXPECT_EQ(set_disable_charge(), 1);
  GetCapturedStderr();
  EXPECT_EQ(fake_read_file(MISC)[12], 1);
}

TEST_F(BootRecord, ClearVendorRecordZeroesItsTwentyBytes) {
  std::string before = pattern(4096);
  fake_write_file(MISC, before);
  EXPECT_EQ(clear_vendor_misc_record(), 0);
  std::string after = fake_read_file(MISC);
  EXPECT_EQ(after.substr(0, 20), std::string(20, '\0'));
  EXPECT_EQ(after.substr(20), before.substr(20));

  // A short write is continued; one that takes nothing fails.
  fake_write_file(MISC, before);
  fake_inject({FAKE_WRITE, MISC, EIO, 0, 1, 10});
  EXPECT_EQ(clear_vendor_misc_record(), 0);
  EXPECT_EQ(fake_read_file(MISC).substr(0, 20), std::string(20, '\0'));
  fake_inject({FAKE_WRITE, MISC, EIO, 0, 1, 0});
  CaptureStderr();
  EXPECT_EQ(clear_vendor_misc_record(), -1);
  EXPECT_EQ(GetCapturedStderr(), "E:####### write msic parti failed #######\n");

  fake_kernel_reset();
  CaptureStderr();
  EXPECT_EQ(clear_vendor_misc_record(), -1);
  EXPECT_EQ(GetCapturedStderr(), "E:####### open msic parti failed #######\n");
}

// A device whose misc partition is MTD flash.
class FlashBootRecord : public FakeKernelTest {
 protected:
  static constexpr uint32_t BLOCK = 8192;
  void SetUp() override {
    FakeKernelTest::SetUp();
    roots_use_table(table_, 1);
  }
  void TearDown() override {
    // The installed table is a member of this fixture, so it is withdrawn before the fixture is
    // destroyed.
    roots_use_table(nullptr, 0);
    FakeKernelTest::TearDown();
  }
  const RootEntry table_[1] = {{"MISC:", g_mtd_device, nullptr, "misc", nullptr, g_raw}};
};

TEST_F(FlashBootRecord, RecordStartsAtTheSecondPage) {
  // With 512-byte pages the record runs past the third page, into the fourth.
  for (uint32_t page : {2048u, 512u}) {
    SCOPED_TRACE(page);
    fake_kernel_reset();
    // The first argument is the number in /dev/mtd/mtd4, the path used below to look at the raw
    // image.
    fake_mtd_create(4, "misc", 4 * BLOCK, BLOCK, page);
    BootMessage m;
    ASSERT_EQ(read_boot_message(&m), 0);
    EXPECT_EQ(bytes(&m, sizeof(m)), std::string(sizeof(m), '\xff'));  // erased

    // The pages around the record survive its rewrite.
    size_t span = page == 512 ? 4 * page : 3 * page;
    std::string image = fake_read_file("/dev/mtd/mtd4");
    std::string first = pattern(span);
    image.replace(0, first.size(), first);
    fake_write_file("/dev/mtd/mtd4", image);

    BootMessage in = message("boot-recovery", "", "recovery\n--wipe_data\n");
    CaptureStderr();
    ASSERT_EQ(write_boot_message(&in), 0);
    // A successful write to flash logs the command, whereas the eMMC write logs nothing.
    EXPECT_EQ(GetCapturedStderr(), "I:Set boot command \"boot-recovery\"\n");
    std::string after = fake_read_file("/dev/mtd/mtd4");
    EXPECT_EQ(after.substr(0, page), first.substr(0, page));
    EXPECT_EQ(after.substr(page, sizeof(in)), bytes(&in, sizeof(in)));
    EXPECT_EQ(after.substr(page + sizeof(in), span - page - sizeof(in)), first.substr(page + sizeof(in)));
    ASSERT_EQ(read_boot_message(&m), 0);
    EXPECT_EQ(bytes(&m, sizeof(m)), bytes(&in, sizeof(in)));
  }

  // An erased command shows as empty; a full one without NUL stays in its field.
  BootMessage in = message("", "", "");
  // 0xff is what erased flash reads as, so this stands for a command that was never written.
  memset(in.command, 0xff, sizeof(in.command));
  CaptureStderr();
  ASSERT_EQ(write_boot_message(&in), 0);
  EXPECT_EQ(GetCapturedStderr(), "I:Set boot command \"\"\n");
  memset(in.command, 'c', sizeof(in.command));
  // With status non-zero too, a log that ran on past the 32 bytes of command would pick up more
  // letters instead of meeting a zero.
  memset(in.status, 's', sizeof(in.status));
  CaptureStderr();
  ASSERT_EQ(write_boot_message(&in), 0);
  EXPECT_EQ(GetCapturedStderr(), "I:Set boot command \"" + std::string(32, 'c') + "\"\n");

  EXPECT_EQ(clear_vendor_misc_record(), -1);  // no such record on flash
}

TEST_F(FlashBootRecord, Failures) {
  BootMessage m = message("", "", "");
  CaptureStderr();
  // No MTD partition exists yet, so the root is in the table but cannot be found.
  EXPECT_EQ(read_boot_message(&m), -1);
  EXPECT_EQ(write_boot_message(&m), -1);
  EXPECT_EQ(GetCapturedStderr(), "E:Can't find MISC:\nE:Can't find MISC:\n");

  // Every block bad: nothing to read.
  fake_mtd_create(4, "misc", 2 * BLOCK, BLOCK, 2048);
  fake_mtd_mark_bad(4, 0);
  fake_mtd_mark_bad(4, 1);
  CaptureStderr();
  EXPECT_EQ(read_boot_message(&m), -1);
  EXPECT_EQ(write_boot_message(&m), -1);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("E:Can't read MISC:\n(No space left on device)\n"), std::string::npos) << log;
  // The command line must not appear when the write fails, as it would report a command that was
  // not stored.
  EXPECT_EQ(log.find("Set boot command"), std::string::npos) << log;
}

}  // namespace
