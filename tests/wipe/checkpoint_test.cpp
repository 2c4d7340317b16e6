// The checkpoint record on the misc partition, the fixed partition
// operations and the resume procedures, on the fake kernel.
#include <linux/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "checkpoint.h"
#include "fake/fake_test.h"
#include "phone.h"
#include "platform/platform.h"

namespace {

// Builds a 32-byte record: the magic at the front, flag n at byte 16 + n, zeros elsewhere. Each
// replace swaps as many bytes as it puts in, so the length stays 32 as long as the flags take at
// most 16 bytes.
std::string record_with(const std::string& magic, const std::string& flags) {
  std::string r(32, '\0');
  r.replace(0, magic.size(), magic);
  r.replace(16, flags.size(), flags);
  return r;
}

// The seed fixes the sequence, so a failing comparison can be repeated with the same bytes.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

class Checkpoint : public FakeKernelTest {
 protected:
  // The order matters: make_phone() creates misc too, and the last call then puts a device full of
  // 0xAA in its place. A stray write or clear outside a record shows up as a byte that is no
  // longer 0xAA.
  void SetUp() override {
    FakeKernelTest::SetUp();
    make_phone();
    // Bytes the checkpoint code must never touch.
    fake_make_block_device("/dev/block/mmcblk0p7", 8192, 0xAA);
  }
};

// Setting 2 after 1 leaves only flag 2: the record is replaced as a whole, not added to. Flag 2 is
// byte 16 + 2 = 18 of the record, and 1056 is the first byte after it (1024 + 32).
TEST_F(Checkpoint, SetWritesOneWholeRecordAndLeavesTheRestOfMisc) {
  EXPECT_EQ(set_checkpoint(1), 0);
  EXPECT_EQ(set_checkpoint(2), 0);
  std::string misc = fake_read_file("/dev/block/mmcblk0p7");
  // The flags start with NUL bytes, so the string needs its explicit length of 3; built from the
  // bare literal it would be empty.
  EXPECT_EQ(misc.substr(1024, 32), record_with("checkpoint", std::string("\0\0Z", 3)));
  EXPECT_EQ(misc.substr(0, 1024), std::string(1024, '\xAA'));
  EXPECT_EQ(misc.substr(1056), std::string(8192 - 1056, '\xAA'));
  // A read answers 0 for a set flag and 1 for a clear one.
  EXPECT_EQ(read_checkpoint(2), 0);
  EXPECT_EQ(read_checkpoint(1), 1);
  EXPECT_GT(fake_sync_count(), 0);
}

// Clearing returns 1 when it cleared the flag and 2 when there was nothing to clear. The two
// messages tell the reasons apart: 303 for a valid record with another flag set, 302 for a record
// without the magic.
TEST_F(Checkpoint, ClearOnlyTheSetOne) {
  set_checkpoint(2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(clear_checkpoint(3), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[303@clear_checkpoint]\n");
  EXPECT_EQ(set_checkpoints(), "2");
  EXPECT_EQ(clear_checkpoint(2), 1);
  // The magic goes along with the flag, which is why the second clear below reports 302 and not
  // 303.
  EXPECT_EQ(misc_bytes(1024, 32), std::string(32, '\0'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(clear_checkpoint(2), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[302@clear_checkpoint]\n");
}

// The answer 5 means that no checkpoint was found. Only flags 1 to 4 count: a 'Z' in flag 0 or
// flag 5 gives 5, and so does a lower-case 'z' or a wrong magic. With flags 1 and 2 both set the
// answer is 1.
TEST_F(Checkpoint, FindTakesTheLowestSetOfOneToFour) {
  struct Case {
    std::string record;
    int found;
  } cases[] = {
      {std::string(32, '\xAA'), 5},
      {record_with("checkpoinX", "\0Z"), 5},
      {record_with("checkpoint", std::string("\0\0\0\0Z", 5)), 4},
      {record_with("checkpoint", std::string("\0ZZ", 3)), 1},
      {record_with("checkpoint", "Z"), 5},
      {record_with("checkpoint", std::string("\0\0\0\0\0Z", 6)), 5},
      {record_with("checkpoint", std::string("\0\0\0z", 4)), 5},
  };
  for (const Case& c : cases) {
    put_misc_bytes(1024, c.record);
    EXPECT_EQ(find_checkpoint(), c.found) << testing::PrintToString(c.record);
  }
}

// The six 'Z' fill flags 0 to 5, so 6 is the first number past them. Negative numbers matter as
// well: used as an index, -17 would reach byte 16 - 17 = -1 of the record, which is byte 1023 of
// misc. The last check covers that area.
TEST_F(Checkpoint, NumbersOutsideTheRecordAreRefused) {
  put_misc_bytes(1024, record_with("checkpoint", "ZZZZZZ"));
  for (int n : {6, 100, -1, -17}) {
    EXPECT_EQ(read_checkpoint(n), 2) << n;
    EXPECT_EQ(set_checkpoint(n), 2) << n;
    EXPECT_EQ(clear_checkpoint(n), 2) << n;
  }
  EXPECT_EQ(misc_bytes(1024, 32), record_with("checkpoint", "ZZZZZZ"));
  EXPECT_EQ(misc_bytes(0, 1024), std::string(1024, '\xAA'));
}

// Operations 2 and 3 clear and take no buffer; given one they return -2 and write nothing. An
// operation number that does not exist, such as 9, returns 0.
TEST_F(Checkpoint, OpsRefuseABufferForClearing) {
  char buffer[32] = {};
  EXPECT_EQ(checkpoint_ops(buffer, 2), -2);
  EXPECT_EQ(checkpoint_ops(buffer, 3), -2);
  EXPECT_EQ(fake_read_file("/dev/block/mmcblk0p7"), std::string(8192, '\xAA'));
  EXPECT_EQ(checkpoint_ops(nullptr, 9), 0);

  // Operation 3 zeroes bytes 2048 to 3135. Byte 3136 and the checkpoint record at 1024 must keep
  // their fill.
  EXPECT_EQ(checkpoint_ops(nullptr, 3), 0);
  std::string misc = fake_read_file("/dev/block/mmcblk0p7");
  EXPECT_EQ(misc.substr(2048, 1088), std::string(1088, '\0'));  // the whole boot control record
  EXPECT_EQ(misc.substr(2048 + 1088, 1), "\xAA");
  EXPECT_EQ(misc.substr(1024, 32), std::string(32, '\xAA'));
}

// A device that cannot be opened gives -1, a transfer that cannot be completed gives -2. The
// search for a checkpoint turns the missing device into 5, the same answer as for no checkpoint.
TEST_F(Checkpoint, MissingOrShortDevice) {
  char buffer[32];
  sys_unlink("/dev/block/mmcblk0p7");
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkpoint_ops(buffer, 0), -1);
  EXPECT_EQ(find_checkpoint(), 5);
  testing::internal::GetCapturedStderr();

  // With 1040 bytes the device ends 16 bytes into the 32-byte record, so the read comes up short.
  fake_make_block_device("/dev/block/mmcblk0p7", 1040);
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkpoint_ops(buffer, 0), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[103@checkpoint_ops]\n");
  // A short write is finished; a failing one is reported.
  fake_inject({FAKE_WRITE, "mmcblk0p7", EIO, 0, 1, 5});
  EXPECT_EQ(checkpoint_ops(buffer, 1), 0);
  fake_inject({FAKE_WRITE, "mmcblk0p7", EIO});
  testing::internal::CaptureStderr();
  EXPECT_EQ(checkpoint_ops(buffer, 1), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[104@checkpoint_ops]\n");
}

// ---- the fixed file copies -------------------------------------------------------------

TEST_F(Checkpoint, FileCopyRidesOverShortTransfers) {
  // The 7 extra bytes make the size no multiple of a power-of-two buffer, so the last transfer is
  // a partial one.
  std::string image = random_bytes((1 << 20) + 7, 1);
  fake_write_file("/data_pseudo/cdrom/autorun.iso", image);
  // Five reads deliver at most 1000 bytes and five writes take at most 3, so the copy has to go on
  // from where each transfer stopped. The interrupted read must be tried again, not taken for an
  // error or the end of the file.
  fake_inject({FAKE_READ, "autorun.iso", EIO, 0, 5, 1000});
  fake_inject({FAKE_WRITE, "autorun.iso", EIO, 0, 5, 3});
  fake_inject({FAKE_READ, "autorun.iso", EINTR, 2, 1});
  EXPECT_EQ(file_copy(0), 0);
  EXPECT_TRUE(fake_read_file("/cache/cdrom/autorun.iso") == image);
  struct stat st;
  ASSERT_EQ(sys_stat("/cache/cdrom", &st), 0);
  // The mode must be exactly 0777 for the directory and the file. Passing it to mkdir or open
  // alone would not do, since a umask of 022 would make it 0755.
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(sys_stat("/cache/cdrom/autorun.iso", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// The argument is the direction: 0 copies from data to the cache, 1 from the cache to data. A
// missing source returns 1, distinct from the -1 of a failed copy, and not even the target
// directory is made.
TEST_F(Checkpoint, FileCopyWithoutSourceCreatesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(file_copy_2(1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->file_copy_2\n--->[501@file_copy_2]\n");
  EXPECT_FALSE(fake_file_exists("/data_pseudo/misc"));
}

// A link or a FIFO an app planted at a fixed file, or a link on its way,
// is nothing to copy: it is neither followed nor read (a FIFO never blocks).
TEST_F(Checkpoint, FileCopyNeverFollowsWhatAnAppPlanted) {
  fake_write_file("/data_pseudo/private/secret", "secret");
  // The links are made with the host's own calls, so their targets must be host paths.
  const std::string secret = fake_host_path("/data_pseudo/private/secret");
  // The order of the cases matters: the second one renames the secret file that the first one
  // links to.
  const struct {
    const char* name;
    std::function<void()> plant;
    int (*copy)(int);
  } cases[] = {
      {"link at the file", [&] {
         fake_mkdirs("/data_pseudo/cdrom");
         symlink(secret.c_str(), fake_host_path("/data_pseudo/cdrom/autorun.iso").c_str());
       }, file_copy},
      {"link on the way", [&] {
         symlink(fake_host_path("/data_pseudo/private").c_str(), fake_host_path("/data_pseudo/misc").c_str());
         rename(secret.c_str(), fake_host_path("/data_pseudo/private/akmd_set.txt").c_str());
       }, file_copy_2},
      {"FIFO at the file", [&] {
         fake_mkdirs("/data_pseudo/misc");
         mkfifo(fake_host_path("/data_pseudo/misc/akmd_set.txt").c_str(), 0666);
       }, file_copy_2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory name is unlinked first, because the second case makes it a link. Otherwise the
    // unlinks after it would go through the link and delete files in the private directory. On a
    // real directory that first unlink fails, and rmdir removes it once it is empty.
    for (const char* dir : {"/data_pseudo/cdrom", "/data_pseudo/misc", "/cache/cdrom", "/cache/misc"}) {
      std::string host = fake_host_path(dir);
      unlink(host.c_str());
      unlink((host + "/autorun.iso").c_str());
      unlink((host + "/akmd_set.txt").c_str());
      rmdir(host.c_str());
    }
    c.plant();
    alarm(60);  // a copy that blocks on the FIFO ends the test here
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.copy(0), 1);
    testing::internal::GetCapturedStderr();
    alarm(0);
    EXPECT_FALSE(fake_file_exists("/cache/cdrom/autorun.iso"));
    EXPECT_FALSE(fake_file_exists("/cache/misc/akmd_set.txt"));
  }
}

// Message 502 only notes that the directory exists; the copy goes on. The old file is longer (30
// bytes against 11), so a copy that did not truncate it would leave a stale tail.
TEST_F(Checkpoint, FileCopyIntoAnExistingDirectoryStillCopies) {
  fake_write_file("/cache/misc/akmd_set.txt", "calibration");
  fake_write_file("/data_pseudo/misc/akmd_set.txt", "stale and longer than the copy");
  testing::internal::CaptureStderr();
  EXPECT_EQ(file_copy_2(1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "--->file_copy_2\n--->[502@file_copy_2]\n--->file size 11\n");
  EXPECT_EQ(fake_read_file("/data_pseudo/misc/akmd_set.txt"), "calibration");
}

// The first two writes succeed and the third finds no room, so a partial target exists when the
// copy fails and has to be removed. The second half does the same with the second read. Messages
// 507 and 506 tell the write error from the read error.
TEST_F(Checkpoint, FileCopyThatCannotCompleteFailsAndLeavesNoPartialCopy) {
  fake_write_file("/data_pseudo/cdrom/autorun.iso", random_bytes(300000, 2));
  fake_inject({FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 2, 1});
  testing::internal::CaptureStderr();
  EXPECT_EQ(file_copy(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("--->[507@file_copy]\n"), std::string::npos);
  EXPECT_FALSE(fake_file_exists("/cache/cdrom/autorun.iso"));

  fake_inject({FAKE_READ, "/data_pseudo/cdrom/autorun.iso", EIO, 1, 1});
  testing::internal::CaptureStderr();
  EXPECT_EQ(file_copy(0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("--->[506@file_copy]\n"), std::string::npos);
  EXPECT_FALSE(fake_file_exists("/cache/cdrom/autorun.iso"));
}

// ---- partition operations and the resume ---------------------------------------------------

TEST_F(Checkpoint, PartitionOperations) {
  // Partition 0 is the cache and 1 is data; 7 is neither and leaves no trace in the log or the
  // commands. The cache was never mounted, hence the 22 (EINVAL) from its umount.
  testing::internal::CaptureStderr();
  erase_partition(1);
  mount_partition(1);
  umount_partition(1);
  umount_partition(0);
  erase_partition(7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "--->format data partition success!\nmount data success!\numount data success!\n"
            "--->[403@umount_partition] 22 umount cache failed\numount cache success!\n");
  EXPECT_EQ(fake_system_commands(), std::vector<std::string>{"mke2fs -j /dev/block/mmcblk0p13"});
  EXPECT_EQ(fake_mount_calls(), std::vector<std::string>{"/dev/block/mmcblk0p13 /data_pseudo ext3"});

  // A shell that cannot run, or a tool that fails, formats nothing.
  fake_inject({FAKE_SYSTEM, "", ENOMEM});
  testing::internal::CaptureStderr();
  EXPECT_EQ(erase_partition(0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[401@erase_partition] 12 /dev/block/mmcblk0p6\n");
  // The handler returns a wait status, which holds the exit code in its second byte. A shell exits
  // with 127 when it cannot find the command, and 127 << 8 is the 32512 in the log.
  fake_set_system_handler([](const std::string&) { return 127 << 8; });  // no mke2fs
  testing::internal::CaptureStderr();
  EXPECT_EQ(erase_partition(1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "--->[404@erase_partition] 32512 /dev/block/mmcblk0p13\n");
}

// The resume's formats are checked: a stage whose format fails goes no
// further, and a stage that keeps failing is given up after a few starts.
TEST_F(Checkpoint, ResumeWhoseFormatFailsStopsAndIsGivenUp) {
  fake_write_file("/cache/misc/akmd_set.txt", "akmd");
  fake_write_file("/data_pseudo/user/photo.jpg", "private");
  // Only the format of the data partition fails; a format of the cache would report success.
  fake_set_system_handler([](const std::string& command) {
    return command.find("mmcblk0p13") != std::string::npos ? 127 << 8 : 0;
  });
  set_checkpoint(2);
  int n = 0;
  // Each start finds checkpoint 2 still set and tries the stage again. After RESUME_ATTEMPTS of
  // them pending_reset() changes its answer to RESET_GIVE_UP.
  for (int start = 1; start <= RESUME_ATTEMPTS; start++) {
    ASSERT_EQ(pending_reset(&n), RESET_RESUME) << start;
    testing::internal::CaptureStderr();
    resume_from_checkpoint(n);
    std::string log = testing::internal::GetCapturedStderr();
    // The messages of a format or mount that worked end in "success!", so none may appear here.
    EXPECT_EQ(log.find("success!"), std::string::npos) << log;
    EXPECT_NE(log.find("E:partition not formatted, checkpoint 2 kept\n"), std::string::npos) << log;
  }
  EXPECT_EQ(fake_reboots().size(), size_t(RESUME_ATTEMPTS));
  EXPECT_TRUE(fake_mount_calls().empty());
  EXPECT_EQ(fake_read_file("/data_pseudo/user/photo.jpg"), "private");
  EXPECT_EQ(pending_reset(&n), RESET_GIVE_UP);

  // Giving up: the reason, the reset's request gone, the copies left where
  // they are and owed to the data partition (which may be formatted by
  // now): the copy back is what a later start tries, never the format.
  put_misc_bytes(2048, std::string("boot-recovery\0", 14));
  // The arguments start 64 bytes into the boot control record, after the command.
  put_misc_bytes(2048 + 64, "recovery\n--wipe_data\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(finish_pending_reset());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("E:Factory reset stopped after 3 attempts at checkpoint 2.\n"), std::string::npos) << log;
  EXPECT_EQ(pending_reset(&n), RESET_COPY_BACK);
  EXPECT_TRUE(copy_back_owed());
  EXPECT_EQ(misc_bytes(2048, 32), std::string(32, '\0'));
  EXPECT_EQ(fake_read_file("/cache/misc/akmd_set.txt"), "akmd");
}

// The resume exits the process when the mount fails, so it runs in a child. Status 255 is an exit
// code of -1 cut to 8 bits; had the resume returned, the child would report 0. The parent can
// check misc afterwards because the storage lives in files that both processes see.
TEST_F(Checkpoint, FailedMountEndsTheProgramWithTheCheckpointSet) {
  set_checkpoint(2);
  fake_inject({FAKE_MOUNT, "/data_pseudo", EBUSY});
  pid_t child = fork();
  if (child == 0) {
    resume_from_checkpoint(2);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(set_checkpoints(), "2");
}

TEST_F(Checkpoint, ResumeFromOneWithoutListKeepsTheTwoFixedFiles) {
  std::string image = random_bytes(200000, 3);
  fake_write_file("/data_pseudo/cdrom/autorun.iso", image);
  fake_write_file("/data_pseudo/misc/akmd_set.txt", "akmd");
  fake_write_file("/data_pseudo/user/photo.jpg", "private");
  // The 14th byte is the NUL that ends the command; without it the 0xAA fill would run on behind
  // the text.
  put_misc_bytes(2048, std::string("boot-recovery\0", 14));
  put_misc_bytes(2048 + 64, "recovery\n--wipe_data\n");
  set_checkpoint(1);

  testing::internal::CaptureStderr();
  resume_from_checkpoint(1);
  std::string log = testing::internal::GetCapturedStderr();
  size_t resumed = log.find("checkpoint_1\n");
  EXPECT_NE(resumed, std::string::npos);
  EXPECT_GT(log.find("Rebooting...\n", resumed), resumed);

  // The cache is formatted to take the copies, then data is formatted, and the cache is formatted
  // again once the files are back on data.
  EXPECT_EQ(fake_system_commands(),
            (std::vector<std::string>{"mke2fs -j /dev/block/mmcblk0p6", "mke2fs -j /dev/block/mmcblk0p13",
                                      "mke2fs -j /dev/block/mmcblk0p6"}));
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
  EXPECT_EQ(set_checkpoints(), "");
  EXPECT_EQ(misc_bytes(1024, 32), std::string(32, '\0'));
  // The whole boot control record: its arguments would reset the device again.
  EXPECT_EQ(misc_bytes(2048, 1088), std::string(1088, '\0'));
  auto data = tree("/data_pseudo");
  EXPECT_TRUE(data["cdrom/autorun.iso"] == image);
  EXPECT_EQ(data["misc/akmd_set.txt"], "akmd");
  EXPECT_EQ(data.count("user/photo.jpg"), 0u);
  // Both partitions must be unmounted by the time of the restart.
  EXPECT_EQ(fake_read_file("/proc/mounts"), "");
}

// Stage 1 fails while copying to the cache, stage 2 while copying back. Each must stop before the
// format that would destroy the files it could not copy, keep its checkpoint and restart.
TEST_F(Checkpoint, ResumeStageWhoseCopyFailsFormatsNothingMore) {
  fake_write_file("/etc/resetFactory.cfg", "misc/akmd_set.txt\ncdrom/\n");
  fake_write_file("/data_pseudo/cdrom/autorun.iso", random_bytes(50000, 4));
  fake_write_file("/data_pseudo/misc/akmd_set.txt", "akmd");
  auto before = tree("/data_pseudo");

  set_checkpoint(1);
  fake_inject({FAKE_WRITE, "/cache/cdrom/autorun.iso", ENOSPC, 0, -1});
  testing::internal::CaptureStderr();
  resume_from_checkpoint(1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("--->[601@resume_from_checkpoint]\nE:preserved files not copied, checkpoint 1 kept\n"),
            std::string::npos);
  // Only the cache was formatted; the format of data, next in the stage, was not reached.
  EXPECT_EQ(fake_system_commands(), std::vector<std::string>{"mke2fs -j /dev/block/mmcblk0p6"});
  EXPECT_EQ(set_checkpoints(), "1");
  EXPECT_EQ(fake_reboots(), std::vector<int>{LINUX_REBOOT_CMD_RESTART});
  EXPECT_EQ(tree("/data_pseudo"), before);

  // Copying back fails: the cache keeps the only copy and is not formatted.
  fake_clear_faults();
  set_checkpoint(2);
  fake_write_file("/cache/cdrom/autorun.iso", "image");
  fake_inject({FAKE_OPEN, "/data_pseudo/cdrom/autorun.iso", EIO, 0, -1});
  testing::internal::CaptureStderr();
  resume_from_checkpoint(2);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(set_checkpoints(), "2");
  // The data format is still the last command, so the closing format of the cache did not run.
  EXPECT_EQ(fake_system_commands().back(), "mke2fs -j /dev/block/mmcblk0p13");
  EXPECT_EQ(fake_read_file("/cache/cdrom/autorun.iso"), "image");
}

}  // namespace
