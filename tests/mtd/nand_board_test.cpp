// The NAND board's root table on the fake kernel's MTD flash: cache and
// system are jffs2 partitions, misc a raw partition holding the boot control
// record, data stays on the eMMC.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "bootmsg.h"
#include "fake/fake_test.h"
#include "volumes/flash.h"
#include "volumes/roots.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The rows come from the board's own include file, so a change to the board's table is tested here
// directly.
const RootEntry kNandBoard[] = {
#include "volumes/boards/nand.inc"
};
const uint32_t BLOCK = 16384, PAGE = 2048;

class NandBoard : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    // The row count is computed, because the included file decides how many roots there are.
    roots_use_table(kNandBoard, sizeof(kNandBoard) / sizeof(kNandBoard[0]));
    // The device numbers given here are what the tests expect back: cache on 1 becomes
    // /dev/block/mtdblock1, and misc must resolve to 0.
    fake_mtd_create(0, "misc", 4 * BLOCK, BLOCK, PAGE);
    // Filled with 0x5a so that erased blocks can be told from a block the wipe left alone.
    fake_mtd_create(1, "cache", 8 * BLOCK, BLOCK, PAGE, 0x5a);
    fake_mtd_create(2, "system", 8 * BLOCK, BLOCK, PAGE);
    fake_mkdirs("/cache");
    fake_mkdirs("/system");
  }
  void TearDown() override {
    roots_use_table(nullptr, 0);
    FakeKernelTest::TearDown();
  }
};

TEST_F(NandBoard, FlashRootsMountTheirBlockDevicesAsJffs2) {
  // A path below a root mounts the root itself; the file need not exist.
  EXPECT_EQ(mount_root_path("CACHE:recovery/command"), 0);
  EXPECT_EQ(mount_root_path("SYSTEM:"), 0);
  EXPECT_EQ(fake_mount_calls(),
            (std::vector<std::string>{"/dev/block/mtdblock1 /cache jffs2", "/dev/block/mtdblock2 /system jffs2"}));
  // A root is either on flash or on the eMMC, and the lookup for the other kind gives null.
  EXPECT_EQ(root_emmc_device("MISC:"), nullptr);
  EXPECT_STREQ(root_emmc_device("DATA:"), "/dev/block/mmcblk0p13");
  ASSERT_NE(root_flash_partition("MISC:"), nullptr);
  EXPECT_EQ(root_flash_partition("MISC:")->device_number, 0);
}

TEST_F(NandBoard, WipingTheCacheErasesItsGoodBlocks) {
  ASSERT_EQ(mount_root_path("CACHE:"), 0);
  fake_mtd_mark_bad(1, 3);
  CaptureStderr();
  EXPECT_EQ(format_root_device("CACHE:"), 0);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("W:umount /cache\n"), std::string::npos) << log;
  EXPECT_EQ(fake_mtd_erased_blocks(1), (std::vector<int>{0, 1, 2, 4, 5, 6, 7}));
  std::string image = fake_read_file("/dev/mtd/mtd1");
  // Blocks 0 to 2 are the first 49152 bytes; the bad block follows them.
  EXPECT_EQ(image.substr(0, 3 * BLOCK), std::string(3 * BLOCK, '\xff'));
  EXPECT_EQ(image.substr(3 * BLOCK, BLOCK), std::string(BLOCK, '\x5a'));  // bad: left alone
}

TEST_F(NandBoard, BootRecordLivesInTheFirstGoodBlockOfMisc) {
  // With block 0 bad, writer and reader must both move on to block 1, or the record would be lost
  // between them.
  fake_mtd_mark_bad(0, 0);
  BootMessage in, out;
  // Zeroed in full, because the checks below compare every byte of the structure, including those
  // after the strings.
  memset(&in, 0, sizeof(in));
  strcpy(in.command, "boot-recovery");
  strcpy(in.recovery, "recovery\n--wipe_cache\n");
  ASSERT_EQ(write_boot_message(&in), 0);
  std::string image = fake_read_file("/dev/mtd/mtd0");
  EXPECT_EQ(image.substr(0, BLOCK), std::string(BLOCK, '\xff'));
  // The record starts at the second page of the block, here at 16384 + 2048 = 18432.
  EXPECT_EQ(image.substr(BLOCK + PAGE, sizeof(in)), std::string(reinterpret_cast<char*>(&in), sizeof(in)));
  ASSERT_EQ(read_boot_message(&out), 0);
  EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);
}

}  // namespace
