// The mounted-volume table: scanning "/proc/mounts", lookups and unmounting.
#include "volumes/mounts.h"

#include <gtest/gtest.h>

#include <string>

#include "fake/fake_test.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Each test supplies the text of the fake kernel's "/proc/mounts" through scan, which also reloads
// the table and hands back the result, 0 on success and -1 when the file cannot be read.
class Mounts : public FakeKernelTest {
 protected:
  int scan(const std::string& text) {
    fake_write_file("/proc/mounts", text);
    return reload_mount_table();
  }
};

TEST_F(Mounts, ReadsTheFourFieldsOfEachLine) {
  ASSERT_EQ(scan("rootfs / rootfs rw 0 0\n"
                 "/dev/block/mmcblk0p6 /cache ext3 rw,nodev,noatime 0 0\n"
                 "tmpfs /tmp tmpfs rw,mode=755 0 0"),  // no final newline
            0);
  const MountRecord* cache = mount_record_for_dir("/cache");
  // An assertion, not an expectation, because the next lines dereference the row.
  ASSERT_NE(cache, nullptr);
  EXPECT_STREQ(cache->source, "/dev/block/mmcblk0p6");
  EXPECT_STREQ(cache->fs_type, "ext3");
  EXPECT_STREQ(cache->options, "rw,nodev,noatime");
  ASSERT_NE(mount_record_for_dir("/tmp"), nullptr);
  EXPECT_STREQ(mount_record_for_dir("/tmp")->options, "rw,mode=755");
  // A prefix and a trailing slash both miss: the directory is compared as a whole string, without
  // any path clean-up.
  EXPECT_EQ(mount_record_for_dir("/cach"), nullptr);
  EXPECT_EQ(mount_record_for_dir("/cache/"), nullptr);

  // Every scan starts over.
  ASSERT_EQ(scan(""), 0);
  EXPECT_EQ(mount_record_for_dir("/cache"), nullptr);
  EXPECT_EQ(mount_record_for_dir("/"), nullptr);
}

TEST_F(Mounts, MissingOrUnreadableFileLeavesTheTableEmpty) {
  ASSERT_EQ(scan("tmpfs /tmp tmpfs rw 0 0\n"), 0);
  // The table holds "/tmp" at this point, so the failed reload has to drop the old rows as well as
  // report -1. Stale rows would make a volume look mounted.
  fake_inject({FAKE_READ, "/proc/mounts"});
  EXPECT_EQ(reload_mount_table(), -1);
  EXPECT_EQ(mount_record_for_dir("/tmp"), nullptr);

  ASSERT_EQ(scan("tmpfs /tmp tmpfs rw 0 0\n"), 0);
  ASSERT_EQ(remove(fake_host_path("/proc/mounts").c_str()), 0);
  EXPECT_EQ(reload_mount_table(), -1);
  EXPECT_EQ(mount_record_for_dir("/tmp"), nullptr);
}

TEST_F(Mounts, ShortLineIsReportedAndDoesNotBorrowFromTheNext) {
  CaptureStdout();
  // The first line has two words where four are needed. If a newline counted as plain white space,
  // "/dev/b" and "/next" would become the type and options of "/short", and the "/next" row would
  // be lost.
  ASSERT_EQ(scan("/dev/a /short\n/dev/b /next vfat ro 0 0\n"), 0);
  EXPECT_EQ(GetCapturedStdout(), "matches was 2 on <</dev/a /short>>\n");
  EXPECT_EQ(mount_record_for_dir("/short"), nullptr);
  const MountRecord* next = mount_record_for_dir("/next");
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->source, "/dev/b");
  EXPECT_STREQ(next->fs_type, "vfat");

  // The diagnostic shows at most 40 characters of the line.
  CaptureStdout();
  // The line has 51 characters, one x and 50 y; the message keeps the x and 39 y, which makes 40.
  ASSERT_EQ(scan("x" + std::string(50, 'y') + "\n"), 0);
  EXPECT_EQ(GetCapturedStdout(), "matches was 1 on <<x" + std::string(39, 'y') + ">>\n");
}

TEST_F(Mounts, OverlongWordsAreCutWithoutShiftingTheFields) {
  // The directory has 71 characters and its row keeps 63; the options have 140 and keep 127. The 8
  // characters cut from the directory must be skipped, or they would be read as the type. A lookup
  // with the full name misses, since the stored name is shorter.
  std::string dir = "/" + std::string(70, 'd');
  std::string options(140, 'o');
  ASSERT_EQ(scan("/dev/x " + dir + " ext3 " + options + " 0 0\n"), 0);
  EXPECT_EQ(mount_record_for_dir(dir.c_str()), nullptr);
  const MountRecord* row = mount_record_for_dir(dir.substr(0, 63).c_str());
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->fs_type, "ext3");
  EXPECT_EQ(std::string(row->options), options.substr(0, 127));
}

TEST_F(Mounts, SecondMountOnTheSameDirectoryListsAfterTheFirst) {
  ASSERT_EQ(scan("/dev/first /m ext3 rw\n/dev/second /m vfat rw\n"), 0);
  // A lookup returns the earlier row, so the later mount on the same directory is not the one
  // found.
  EXPECT_STREQ(mount_record_for_dir("/m")->source, "/dev/first");
}

TEST_F(Mounts, MoreVolumesThanTheInitialRoom) {
  std::string text;
  for (int i = 0; i < 60; i++) text += "d /m" + std::to_string(i) + " t o\n";
  // The 60 lines come to 650 bytes. Keeping the text this short makes the test about the number of
  // rows and not the size of the file.
  ASSERT_LT(text.size(), 2047u);
  ASSERT_EQ(scan(text), 0);
  for (int i = 0; i < 60; i++) EXPECT_NE(mount_record_for_dir(("/m" + std::to_string(i)).c_str()), nullptr) << i;
}

// The volumes this program mounts come last, after whatever the system
// mounted before it started; the kernel may also hand the file over in
// pieces.
TEST_F(Mounts, OwnMountsAfterManyOthersAreSeen) {
  std::string others;
  // This makes 83 lines and 5053 bytes, so the two own mounts start beyond the first 5000 bytes of
  // the file.
  for (int i = 0; others.size() < 5000; i++)
    others += "tmpfs /mnt/other" + std::to_string(i) + " tmpfs rw,relatime,size=1024k,mode=755 0 0\n";
  std::string own = "/dev/block/mmcblk0p13 /data_pseudo ext3 rw,nodev,noatime 0 0\n"
                    "/dev/block/mmcblk0p6 /cache ext3 rw,nodev,noatime 0 0";
  for (long piece : {-1L, 1000L, 7L}) {
    // With -1 no fault is set and reads run at full size. The other two values cap a read at 1000
    // or 7 bytes, which splits lines and even single words between reads.
    if (piece > 0) fake_inject({FAKE_READ, "/proc/mounts", EIO, 0, -1, piece});
    ASSERT_EQ(scan(others + own), 0) << piece;
    fake_clear_faults();
    ASSERT_NE(mount_record_for_dir("/mnt/other0"), nullptr) << piece;
    const MountRecord* data = mount_record_for_dir("/data_pseudo");
    ASSERT_NE(data, nullptr) << piece;
    EXPECT_STREQ(data->source, "/dev/block/mmcblk0p13");
    const MountRecord* cache = mount_record_for_dir("/cache");
    ASSERT_NE(cache, nullptr) << piece;
    EXPECT_STREQ(cache->options, "rw,nodev,noatime");
  }
}

TEST_F(Mounts, UnmountReleasesTheRowAndFailureIsSticky) {
  // The status is a global that keeps an earlier failure, so the test clears it before relying on
  // its value.
  unmount_error_status = 0;
  fake_mkdirs("/a");
  fake_mkdirs("/b");
  fake_add_mount("/dev/block/x", "/a", "ext3");
  fake_add_mount("/dev/block/y", "/b", "ext3");
  ASSERT_EQ(reload_mount_table(), 0);

  EXPECT_EQ(unmount_mounted_volume(mount_record_for_dir("/a")), 0);
  EXPECT_EQ(mount_record_for_dir("/a"), nullptr);  // without a new scan
  EXPECT_EQ(fake_umount_calls(), std::vector<std::string>{"/a"});
  EXPECT_EQ(unmount_error_status, 0);

  fake_inject({FAKE_UMOUNT, "/b", EBUSY});
  CaptureStderr();
  EXPECT_LT(unmount_mounted_volume(mount_record_for_dir("/b")), 0);
  EXPECT_EQ(GetCapturedStderr(), "unmount_mounted_volume umount error  \n");
  // The row survives a failed unmount, which is what lets the retry below look it up again.
  EXPECT_NE(mount_record_for_dir("/b"), nullptr);
  EXPECT_EQ(unmount_error_status, -2);

  // The retry succeeds, yet the status stays at -2. A caller that wants to know about one
  // particular unmount must use the return value or clear the status first.
  EXPECT_EQ(unmount_mounted_volume(mount_record_for_dir("/b")), 0);
  EXPECT_EQ(unmount_error_status, -2);
}

}  // namespace
