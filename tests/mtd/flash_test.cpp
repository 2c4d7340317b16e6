// MTD partitions: the table from "/proc/mtd", the block reader and writer
// around bad blocks, ECC errors, failing erases and failed verifications.
#include "volumes/flash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <random>
#include <string>

#include "fake/fake_test.h"
#include "platform/platform.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Erase block size of the fake partitions in this file. Expected log offsets are the block index
// times this size, so block 2 is reported at 0x00002000.
const uint32_t BLOCK = 4096;

class Flash : public FakeKernelTest {
 protected:
  // A partition "misc" of `blocks` erase blocks as mtd3.
  const FlashPartition* make(int blocks, uint8_t fill = 0xff) {
    // The device must exist before the listing, because lookups by name are answered from the
    // table that the last listing filled. The expected count of 1 holds only while mtd3 is the
    // sole fake partition.
    fake_mtd_create(3, "misc", blocks * BLOCK, BLOCK, 512, fill);
    EXPECT_EQ(flash_list_partitions(), 1);
    return flash_partition_named("misc");
  }

  // The seed fixes the bytes, so the expected data can be built again. The remainder is 0 to 254
  // and the added one makes it 1 to 255. That matters because the reader drops an all-zero block,
  // which would shift everything after it.
  static std::string pattern(size_t size, int seed) {
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = char(rng() % 255 + 1);  // never all zero
    return s;
  }

  // Reads the device's backing file rather than going through the flash reader, so bad and skipped
  // blocks can be inspected too. Block 2 is bytes 8192 to 12287.
  static std::string block_of(int device, int block) {
    return fake_read_file("/dev/mtd/mtd" + std::to_string(device)).substr(block * BLOCK, BLOCK);
  }
};

TEST_F(Flash, PartitionTableFromProcMtd) {
  // A table with only the header line is a valid empty result: the count is 0, not the -1 of a
  // failed listing.
  fake_write_file("/proc/mtd", "dev:    size   erasesize  name\n");
  EXPECT_EQ(flash_list_partitions(), 0);
  EXPECT_EQ(flash_partition_named("misc"), nullptr);

  // Three of these five rows count: mtd0, mtd7 and mtd2. Device numbers 40 and -1 are dropped
  // without failing the listing, and the last row counts although its line is not terminated.
  fake_write_file("/proc/mtd",
                  "dev:    size   erasesize  name\n"
                  "mtd0: 00040000 00020000 \"misc\"\n"
                  "mtd7: 00a00000 00020000 \"cache\"\n"
                  "mtd40: 00100000 00020000 \"outside\"\n"
                  "mtd-1: 00100000 00020000 \"negative\"\n"
                  "mtd2: 00100000 00020000 \"last\"");  // no final newline
  EXPECT_EQ(flash_list_partitions(), 3);
  const FlashPartition* cache = flash_partition_named("cache");
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->device_number, 7);
  // The size columns are hexadecimal without a prefix, so 00a00000 has to come out as 0xa00000.
  EXPECT_EQ(cache->size, 0xa00000u);
  EXPECT_EQ(cache->erase_size, 0x20000u);
  EXPECT_NE(flash_partition_named("last"), nullptr);
  EXPECT_EQ(flash_partition_named("outside"), nullptr);
  // Names match as a whole; a prefix of "cache" finds nothing.
  EXPECT_EQ(flash_partition_named("cach"), nullptr);

  // A failed listing also empties the table, so "cache", found a moment ago, is gone and no stale
  // entry can be looked up.
  fake_inject({FAKE_OPEN, "/proc/mtd", ENOENT});
  EXPECT_EQ(flash_list_partitions(), -1);
  EXPECT_EQ(flash_partition_named("cache"), nullptr);
}

TEST_F(Flash, GeometryComesFromTheDevice) {
  const FlashPartition* p = make(4);
  size_t total = 0, erase = 0, write = 0;
  // Each output pointer may be null when the caller does not want that value; the two calls ask
  // for different subsets.
  ASSERT_EQ(flash_partition_geometry(p, &total, &erase, nullptr), 0);
  ASSERT_EQ(flash_partition_geometry(p, nullptr, nullptr, &write), 0);
  EXPECT_EQ(total, 4 * BLOCK);
  EXPECT_EQ(erase, BLOCK);
  EXPECT_EQ(write, 512u);
  // The fault names MEMGETINFO, so it hits just that request. The resulting -1 shows that the
  // geometry is asked from the device on each call and not answered from the partition table.
  fake_inject({FAKE_IOCTL, "/dev/mtd/mtd3", EIO, 0, 1, -1, MEMGETINFO});
  EXPECT_EQ(flash_partition_geometry(p, &total, nullptr, nullptr), -1);
}

TEST_F(Flash, ReaderStepsOverBadZeroAndUncorrectableBlocks) {
  const FlashPartition* p = make(6);
  std::string blocks[6];
  // Each block gets its own seed, so a block returned out of place or twice would show up in the
  // comparison. Of the six, only 0, 4 and 5 should be delivered: 1 is bad, 2 is zero and 3 has a
  // hard ECC error.
  for (int i = 0; i < 6; i++) blocks[i] = pattern(BLOCK, i);
  blocks[2] = std::string(BLOCK, '\0');
  std::string image;
  for (auto& b : blocks) image += b;
  fake_write_file("/dev/mtd/mtd3", image);
  fake_mtd_mark_bad(3, 1);
  // The last two arguments are the soft and hard error counts that the log line below repeats. One
  // hard error rejects the block, while soft errors alone do not.
  fake_mtd_ecc_on_read(3, 3, 2, 1);  // uncorrectable
  fake_mtd_ecc_on_read(3, 4, 3, 0);  // corrected only: still good

  PartitionReader* r = flash_open_reader(p);
  ASSERT_NE(r, nullptr);
  // Two blocks and 100 bytes are 8292 bytes, which takes all of blocks 0 and 4 and the start of
  // block 5.
  std::string got(BLOCK * 2 + 100, '\0');
  CaptureStderr();
  // One piece shorter than a block, then the rest: the stream is the same.
  ASSERT_EQ(flash_read(r, &got[0], 100), 100);
  // The first read left 3996 bytes of block 0 unread. This call has to start with them before it
  // moves on to another block.
  ASSERT_EQ(flash_read(r, &got[100], got.size() - 100), ssize_t(got.size() - 100));
  std::string log = GetCapturedStderr();
  EXPECT_EQ(got, blocks[0] + blocks[4] + blocks[5].substr(0, 100));
  // The match stops after "errno=" because the value printed there is not part of what this test
  // fixes.
  EXPECT_NE(log.find("mtd: MEMGETBADBLOCK returned 1 at 0x00001000 (errno="), std::string::npos) << log;
  EXPECT_NE(log.find("mtd: read all-zero block at 0x00002000; skipping\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mtd: ECC errors (2 soft, 1 hard) at 0x00003000\n"), std::string::npos) << log;

  // Past the last good block: ENOSPC.
  char rest[BLOCK];
  // Block 5 still holds 3996 unread bytes, but the request is for 4096. A read that cannot be
  // filled fails as a whole instead of returning a short count.
  EXPECT_EQ(flash_read(r, rest, BLOCK), -1);
  EXPECT_EQ(errno, ENOSPC);
  flash_close_reader(r);
}

TEST_F(Flash, WriterRetriesOnceThenSkipsABlockThatNeverVerifies) {
  const FlashPartition* p = make(4);
  // The last argument is how many writes to the block go wrong, with -1 for all of them. Block 0
  // therefore passes on its second try, while block 1 is given up and its data moves to block 2.
  fake_mtd_corrupt_writes(3, 0, 1);   // wrong once
  fake_mtd_corrupt_writes(3, 1, -1);  // always wrong
  std::string data = pattern(2 * BLOCK, 7);
  PartitionWriter* w = flash_open_writer(p);
  ASSERT_NE(w, nullptr);
  CaptureStderr();
  // The return value counts the caller's bytes, not the blocks used, so a skipped block does not
  // show in it. The data fills exactly two blocks, which leaves no partial block for the close.
  EXPECT_EQ(flash_write(w, data.data(), data.size()), ssize_t(data.size()));
  EXPECT_EQ(flash_close_writer(w), 0);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("mtd: verification error at 0x00000000"), std::string::npos) << log;
  EXPECT_NE(log.find("mtd: wrote block after 1 retries\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mtd: skipping write block at 0x00001000\n"), std::string::npos) << log;
  EXPECT_EQ(block_of(3, 0), data.substr(0, BLOCK));
  EXPECT_EQ(block_of(3, 2), data.substr(BLOCK));

  // The skipped block is marked bad, so reading gives back what was written.
  PartitionReader* r = flash_open_reader(p);
  std::string got(data.size(), '\0');
  CaptureStderr();
  EXPECT_EQ(flash_read(r, &got[0], got.size()), ssize_t(got.size()));
  GetCapturedStderr();
  flash_close_reader(r);
  EXPECT_EQ(got, data);
}

TEST_F(Flash, PartialBlockWaitsAndCloseWritesItZeroPadded) {
  // The 0x55 fill differs from both erased flash (0xff) and padding (0x00), so each block shows
  // whether it was touched.
  const FlashPartition* p = make(4, 0x55);
  std::string data = pattern(BLOCK + BLOCK / 2, 3);
  PartitionWriter* w = flash_open_writer(p);
  // The result is 6144 bytes although only the first 4096 have reached the flash. The other 2048
  // are held in the writer until more data or the close arrives.
  ASSERT_EQ(flash_write(w, data.data(), data.size()), ssize_t(data.size()));
  EXPECT_EQ(block_of(3, 0), data.substr(0, BLOCK));
  EXPECT_EQ(block_of(3, 1), std::string(BLOCK, '\x55'));  // still waiting
  // The data is complete on flash only once the close has succeeded, so its result must be checked
  // like that of a write.
  ASSERT_EQ(flash_close_writer(w), 0);
  EXPECT_EQ(block_of(3, 1), data.substr(BLOCK) + std::string(BLOCK / 2, '\0'));
  EXPECT_EQ(block_of(3, 2), std::string(BLOCK, '\x55'));  // untouched
}

TEST_F(Flash, EraseSpanErasesAllButBadBlocksAndReportsTheEnd) {
  const FlashPartition* p = make(5, 0x00);
  fake_mtd_mark_bad(3, 2);
  fake_mtd_fail_erase(3, 4);
  PartitionWriter* w = flash_open_writer(p);
  CaptureStderr();
  // A count of -1 erases up to the end of the partition. The result is the end offset, 5 * 4096 =
  // 20480, and it includes the bad block 2 and block 4, whose erase fails; neither turns the call
  // into an error.
  EXPECT_EQ(flash_erase_span(w, -1), off_t(5 * BLOCK));
  std::string log = GetCapturedStderr();
  EXPECT_EQ(fake_mtd_erased_blocks(3), (std::vector<int>{0, 1, 3}));
  EXPECT_NE(log.find("mtd: not erasing bad block at 0x00002000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("mtd: erase failure at 0x00004000\n"), std::string::npos) << log;
  // Six blocks are more than this five-block partition has, so the request is refused with ENOSPC.
  EXPECT_EQ(flash_erase_span(w, 6), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(flash_close_writer(w), 0);
}

// The fake's MTD device refuses, at the partition's edges, what the kernel
// refuses (seen on the NAND phone's probe): the flash never grows, a seek
// stops at the end, and an erase over a bad block stops there with EIO.
TEST_F(Flash, FakeDeviceRefusesWhatTheKernelRefusesAtItsEdges) {
  const uint32_t PAGE = 512, SIZE = 5 * BLOCK;
  // The zero fill makes erased blocks, which read as 0xff, stand out in the checks at the end.
  make(5, 0x00);
  fake_mtd_mark_bad(3, 3);
  int fd = sys_open("/dev/mtd/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string page(2 * PAGE, '\x5a');
  // The rows share one descriptor and depend on their order. The last one starts where the row
  // before it left the position, at 20480 - 512 = 19968, and 1024 more would reach 20992, past the
  // end. A refused seek must not move the position.
  struct Seek {
    const char* what;
    off_t offset;
    int whence;
    off_t result;
  } seeks[] = {
      {"to the end", SIZE, SEEK_SET, SIZE},
      {"past the end", SIZE + 1, SEEK_SET, -1},
      {"past the end, from the end", 1, SEEK_END, -1},
      {"before the start", -1, SEEK_SET, -1},
      {"back from the end", -off_t(PAGE), SEEK_END, SIZE - PAGE},
      {"on past the end", 2 * PAGE, SEEK_CUR, -1},
  };
  for (const Seek& c : seeks) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so an error left by an earlier row cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(sys_lseek(fd, c.offset, c.whence), c.result);
    if (c.result < 0) EXPECT_EQ(errno, EINVAL);
  }
  // A write starting at the end fails with ENOSPC, but one that starts before it is cut short: of
  // the 1024 bytes asked for at 19968, only 512 fit and are reported.
  struct Write {
    const char* what;
    off_t at;
    size_t length;
    ssize_t result;
    int error;
  } writes[] = {
      {"at the end", SIZE, PAGE, -1, ENOSPC},
      {"across the end", SIZE - PAGE, 2 * PAGE, PAGE, 0},
  };
  for (const Write& c : writes) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sys_lseek(fd, c.at, SEEK_SET), c.at);
    errno = 0;
    EXPECT_EQ(sys_write(fd, page.data(), c.length), c.result);
    if (c.result < 0) EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(fake_read_file("/dev/mtd/mtd3").size(), size_t(SIZE));
  // Blocks 2 to 4, block 3 bad: block 2 is erased, 3 and 4 are not.
  erase_info_user over_bad = {2 * BLOCK, 3 * BLOCK};
  errno = 0;
  EXPECT_EQ(sys_ioctl(fd, MEMERASE, &over_bad), -1);
  EXPECT_EQ(errno, EIO);
  // A failed erase request is not undone: block 2 was erased before the bad block stopped the
  // call.
  EXPECT_EQ(fake_mtd_erased_blocks(3), std::vector<int>{2});
  EXPECT_EQ(block_of(3, 2), std::string(BLOCK, '\xff'));
  EXPECT_EQ(block_of(3, 3), std::string(BLOCK, '\0'));
  // The last page is left out because the write across the end above filled it with 0x5a.
  EXPECT_EQ(block_of(3, 4).substr(0, BLOCK - PAGE), std::string(BLOCK - PAGE, '\0'));
  sys_close(fd);
}

TEST_F(Flash, WriterRunsOutOfGoodBlocks) {
  const FlashPartition* p = make(2);
  fake_mtd_mark_bad(3, 1);
  // Two blocks of data meet one good block. The first block fits, the second has nowhere to go,
  // and the call returns -1 rather than the count already written.
  std::string data = pattern(2 * BLOCK, 5);
  PartitionWriter* w = flash_open_writer(p);
  CaptureStderr();
  EXPECT_EQ(flash_write(w, data.data(), data.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  GetCapturedStderr();
  flash_close_writer(w);
}

// Whatever the writer had to step around, the reader gives the data back.
TEST_F(Flash, RoundTripAcrossInjectedWriteFaults) {
  // The lists hold erase block numbers, one list for each kind of fault.
  struct Case {
    const char* name;
    std::vector<int> bad, erase_fails, corrupt_once, corrupt_always;
  } cases[] = {
      {"clean", {}, {}, {}, {}},
      {"bad blocks", {0, 3, 4}, {}, {}, {}},
      {"failing erases", {}, {1, 5}, {}, {}},
      {"verification retries", {}, {}, {0, 2, 6}, {}},
      {"unwritable blocks", {}, {}, {}, {1, 2}},
      {"everything", {3}, {0}, {5}, {6}},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh kernel, or the bad marks and faults of the previous case would still
    // apply. The partition is looked up again afterwards for the same reason.
    fake_kernel_reset();
    const FlashPartition* p = make(12);
    for (int b : c.bad) fake_mtd_mark_bad(3, b);
    for (int b : c.erase_fails) fake_mtd_fail_erase(3, b);
    for (int b : c.corrupt_once) fake_mtd_corrupt_writes(3, b, 1);
    for (int b : c.corrupt_always) fake_mtd_corrupt_writes(3, b, -1);
    // 3 * 4096 + 1234 = 13522 bytes take four blocks. With twelve in the partition, even the case
    // with the most faults has enough good ones left.
    std::string data = pattern(3 * BLOCK + 1234, 11);
    CaptureStderr();
    PartitionWriter* w = flash_open_writer(p);
    // Pieces of awkward sizes exercise the waiting buffer and direct writes.
    size_t done = 0;
    // After 10 bytes, 4096 more complete one block and leave 10 waiting. The next 8199 complete
    // two more and leave 17. The final write adds 1217, so 1234 bytes remain for the close to
    // write.
    for (size_t piece : {size_t(10), size_t(BLOCK), size_t(2 * BLOCK + 7)}) {
      piece = std::min(piece, data.size() - done);
      ASSERT_EQ(flash_write(w, data.data() + done, piece), ssize_t(piece)) << c.name;
      done += piece;
    }
    ASSERT_EQ(flash_write(w, data.data() + done, data.size() - done), ssize_t(data.size() - done)) << c.name;
    ASSERT_EQ(flash_close_writer(w), 0) << c.name;
    PartitionReader* r = flash_open_reader(p);
    std::string got(data.size(), '\0');
    ASSERT_EQ(flash_read(r, &got[0], got.size()), ssize_t(got.size())) << c.name;
    flash_close_reader(r);
    GetCapturedStderr();
    // Comparing inside EXPECT_TRUE makes a failure print the case name instead of two long binary
    // strings.
    EXPECT_TRUE(got == data) << c.name;
  }
}

TEST_F(Flash, MountTriesReadWriteThenReadOnlyAndFixesExecutePermission) {
  make(4);
  const FlashPartition* p = flash_partition_named("misc");
  fake_mkdirs("/cache");
  // Without execute permission the mounted directory could not be entered. The mount adds the bit
  // for owner, group and others, turning 0600 into the 0711 checked below.
  sys_chmod("/cache", 0600);
  // The fault is used up by the first mount call, so the second attempt goes through. The fake
  // records both calls, the failed one included.
  fake_inject({FAKE_MOUNT, "/cache", EROFS});  // the read-write attempt
  CaptureStdout();
  EXPECT_EQ(flash_mount_partition(p, "/cache", "yaffs2", 0), 0);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out,
            "Mount /dev/block/mtdblock3 on /cache read-only\n"
            "Fixing execute permissions for /cache\n");
  struct stat st;
  ASSERT_EQ(sys_stat("/cache", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_EQ(fake_mount_calls().size(), 2u);

  fake_inject({FAKE_MOUNT, "/cache", ENODEV, 0, 1});
  CaptureStdout();
  // With 1 as the last argument the failure is reported directly: no read-only message is printed
  // first.
  EXPECT_LT(flash_mount_partition(p, "/cache", "yaffs2", 1), 0);
  EXPECT_EQ(GetCapturedStdout(), "Failed to mount /dev/block/mtdblock3 on /cache: No such device\n");
}

}  // namespace

// Roots on MTD flash: formatting erases a raw or yaffs2 partition and refuses
// any other file system.
#include "volumes/roots.h"

namespace {

class FlashRoots : public FakeKernelTest {
 protected:
  // CACHE: and MISC: can be formatted. SYSTEM: has a partition but an unsupported file system, and
  // GONE: names a partition that SetUp does not create.
  const RootEntry table_[4] = {
      {"CACHE:", g_mtd_device, nullptr, "cache", "/cache", "yaffs2"},
      {"MISC:", g_mtd_device, nullptr, "misc", nullptr, g_raw},
      {"SYSTEM:", g_mtd_device, nullptr, "system", "/system", "ext3"},
      {"GONE:", g_mtd_device, nullptr, "gone", "/gone", "yaffs2"},
  };
  void SetUp() override {
    FakeKernelTest::SetUp();
    roots_use_table(table_, 4);
    // The zero fill lets a test tell an erased partition, which reads as 0xff, from one left
    // alone.
    fake_mtd_create(1, "cache", 8 * BLOCK, BLOCK, 512, 0x00);
    fake_mtd_create(2, "misc", 2 * BLOCK, BLOCK, 512, 0x00);
    fake_mtd_create(3, "system", 2 * BLOCK, BLOCK, 512, 0x00);
  }
  void TearDown() override {
    // The table is a member of this fixture and ends with it, so the roots code must stop using it
    // before then.
    roots_use_table(nullptr, 0);
    FakeKernelTest::TearDown();
  }
};

TEST_F(FlashRoots, FormatErasesRawAndYaffs2Partitions) {
  fake_mkdirs("/cache");
  // Mounted first, so that formatting has to unmount the root before it erases; the umount line in
  // the log shows that it did.
  ASSERT_EQ(mount_root_path("CACHE:"), 0);
  fake_mtd_mark_bad(1, 5);
  CaptureStderr();
  EXPECT_EQ(format_root_device("CACHE:"), 0);
  EXPECT_EQ(format_root_device("MISC:"), 0);
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("W:umount /cache\n"), std::string::npos) << log;
  EXPECT_EQ(fake_mtd_erased_blocks(1), (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
  EXPECT_EQ(fake_read_file("/dev/mtd/mtd2"), std::string(2 * BLOCK, '\xff'));
}

TEST_F(FlashRoots, FormatRefusals) {
  // The first two rows are refused for what the table says, so their fault names a path that is
  // not used and does not fire. The MISC: rows each break one device call: open, seek or close. A
  // failing close makes the format fail even though the erase is already done.
  struct Case {
    const char* root;
    FakeFault fault;
    const char* message;
  } cases[] = {
      {"SYSTEM:", {FAKE_IOCTL, "no-such-path"}, "W:format_root_device: can't handle non-mtd device \"SYSTEM:\"\n"},
      {"GONE:", {FAKE_IOCTL, "no-such-path"}, "W:format_root_device: can't find mtd partition \"gone\"\n"},
      {"MISC:", {FAKE_OPEN, "/dev/mtd/mtd2", EACCES}, "W:format_root_device: can't open \"MISC:\"\n"},
      {"MISC:", {FAKE_LSEEK, "/dev/mtd/mtd2", EIO}, "W:format_root_device: can't erase \"MISC:\"\n"},
      {"MISC:", {FAKE_CLOSE, "/dev/mtd/mtd2", EIO}, "W:format_root_device: can't close \"MISC:\"\n"},
  };
  for (const Case& c : cases) {
    // A fault that has not fired stays in place, so it is removed before the next row.
    fake_clear_faults();
    fake_inject(c.fault);
    CaptureStderr();
    EXPECT_EQ(format_root_device(c.root), -1) << c.message;
    // The whole output is compared, so each refusal must log exactly this one line.
    EXPECT_EQ(GetCapturedStderr(), c.message);
  }
}

}  // namespace
