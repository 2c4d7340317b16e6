// The fake kernel itself: the paths map into the root, the visible kernel
// state follows the calls, and injected faults and power cuts happen where
// they are asked for.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/reboot.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fake/fake_test.h"
#include "platform/platform.h"

using FakeKernel = FakeKernelTest;

TEST_F(FakeKernel, PathsMapIntoTheRoot) {
  char buf[4096];
  // An absolute path gets the fake root put in front, while a relative one is passed on unchanged.
  const char* mapped = sys_path("/proc/mounts", buf, sizeof(buf));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::string(mapped), fake_root() + "/proc/mounts");
  EXPECT_STREQ(sys_path("relative/x", buf, sizeof(buf)), "relative/x");
  // When the mapped path does not fit the buffer the result is null, not a truncated path that
  // could name another file.
  EXPECT_EQ(sys_path("/proc/mounts", buf, 4), nullptr);

  int fd = sys_open("/tmp/a", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_write(fd, "hi", 2), 2);
  sys_close(fd);
  EXPECT_EQ(fake_read_file("/tmp/a"), "hi");
}

TEST_F(FakeKernel, MountAndUmountRewriteProcMounts) {
  // The device node has to exist before the mount; a missing source fails with ENOENT, as the
  // second mount shows.
  fake_make_block_device("/dev/block/mmcblk0p6", 4096);
  fake_mkdirs("/cache");
  EXPECT_EQ(sys_mount("/dev/block/mmcblk0p6", "/cache", "ext3", 0xC04, ""), 0);
  EXPECT_EQ(fake_read_file("/proc/mounts"), "/dev/block/mmcblk0p6 /cache ext3 rw,relatime 0 0\n");
  EXPECT_EQ(sys_mount("/dev/block/missing", "/cache", "ext3", 0, ""), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sys_umount("/cache"), 0);
  EXPECT_EQ(fake_read_file("/proc/mounts"), "");
  // The first umount removed the entry, so there is nothing left to unmount and the answer is
  // EINVAL.
  EXPECT_EQ(sys_umount("/cache"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FakeKernel, FaultsAndShortTransfers) {
  fake_inject({FAKE_OPEN, "/dev/tty0", ENODEV});
  EXPECT_EQ(sys_open("/dev/tty0", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);

  fake_write_file("/tmp/f", "0123456789");
  // This fault sets no error, only a length: the read succeeds but delivers at most three bytes.
  FakeFault short_read{FAKE_READ, "/tmp/f"};
  short_read.short_len = 3;
  fake_inject(short_read);
  int fd = sys_open("/tmp/f", O_RDONLY);
  char buf[16];
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 3);
  // The fault applied once. The position had moved by the three bytes delivered, so this read
  // returns the remaining seven.
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 7);
  sys_close(fd);
}

TEST_F(FakeKernel, PowerCutEndsTheProcessAtTheNthStorageCall) {
  // The power cut ends the calling process, so it has to happen in a child for the test to survive
  // it.
  pid_t pid = fork();
  if (pid == 0) {
    fake_power_cut_at(2);
    sys_mkdir("/tmp/one", 0755);
    // This is the second storage call, and the cut comes before it takes effect: "one" exists
    // afterwards and "two" does not.
    sys_mkdir("/tmp/two", 0755);
    // Reached only if the cut did not happen. The status 0 then fails the check in the parent, and
    // _exit keeps the child from running on into the rest of the tests.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), FAKE_EXIT_POWER_CUT);
  EXPECT_TRUE(fake_file_exists("/tmp/one"));
  EXPECT_FALSE(fake_file_exists("/tmp/two"));
}

TEST_F(FakeKernel, RebootIsRecordedAndShellRunsTheHandler) {
  // Unlike a real restart this call returns, which lets the test go on and look at the record.
  EXPECT_EQ(sys_reboot(LINUX_REBOOT_CMD_RESTART), 0);
  EXPECT_EQ(fake_reboots(), std::vector<int>{int(LINUX_REBOOT_CMD_RESTART)});
  // The handler returns a wait status as system() does, so 256 stands for exit code 1. It is
  // passed through unchanged.
  fake_set_system_handler([](const std::string& cmd) { return cmd == "ok" ? 0 : 256; });
  EXPECT_EQ(sys_system("ok"), 0);
  EXPECT_EQ(sys_system("bad"), 256);
  EXPECT_EQ(fake_system_commands().size(), 2u);
}

TEST_F(FakeKernel, FramebufferAnswersScreenInfoAndRecordsPans) {
  fake_fb_create();
  int fd = sys_open("/dev/graphics/fb0", O_RDWR);
  ASSERT_GE(fd, 0);
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
  ASSERT_EQ(sys_ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
  ASSERT_EQ(sys_ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(fix.line_length, 960u);
  // The memory holds two screens of 800 lines: 960 * 800 * 2 = 1536000 bytes.
  EXPECT_EQ(fix.smem_len, 960u * 800 * 2);
  // The virtual height has to cover both screens before the offset can select the second; offset
  // 800 divided by 800 lines gives page 1.
  var.yres_virtual = 1600;
  var.yoffset = 800;
  ASSERT_EQ(sys_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
  EXPECT_EQ(fake_fb_shown_page(), 1);
  sys_close(fd);
}

TEST_F(FakeKernel, VirtualClockWakesSleepersWhenAdvanced) {
  // Starts the microsecond clock at 1000000 and the clock in seconds at 100.
  fake_clock_enable(1000000, 100);
  std::thread sleeper([] { sys_usleep(500000); });
  // The clock may move only once the thread is asleep. If it moved earlier, the sleep would start
  // from the later time, nothing would wake it, and the join would hang.
  ASSERT_TRUE(fake_clock_wait_sleepers(1));
  fake_clock_advance(500000);
  sleeper.join();
  EXPECT_EQ(sys_now_us(), 1500000);
  // Half a second is not enough to move the clock in seconds, so it still reads 100.
  EXPECT_EQ(sys_time(), 100);
}

// The MTD requests at their edges answer as the NAND layer of the phone's
// kernel does (seen on the NAND simulator: 2 KiB pages, 128 KiB blocks).
TEST_F(FakeKernel, MtdAnswersAsTheKernelsNandLayer) {
  const uint32_t BLOCK = 128 * 1024, PAGE = 2048;
  fake_mtd_create(3, "probe", 8 * BLOCK, BLOCK, PAGE);
  int fd = sys_open("/dev/mtd/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  std::string page(PAGE, '\x5a'), other(PAGE, '\x0f');
  loff_t bad = 3 * BLOCK;
  ASSERT_EQ(sys_lseek(fd, bad, SEEK_SET), off_t(bad));
  // Puts data in the block before it is marked bad, so that the check for 0xff further down proves
  // that marking erased it.
  ASSERT_EQ(sys_write(fd, page.data(), PAGE), ssize_t(PAGE));
  ASSERT_EQ(sys_ioctl(fd, MEMSETBADBLOCK, &bad), 0);

  // A bad block query answers 1 or 0 for any offset inside the block, whereas an erase must start
  // at a block boundary. The last row erases block 4, which the page writes below then use.
  struct Case {
    const char* what;
    unsigned long request;
    uint64_t offset, length;  // length 0: the request takes an offset
    int result, error;
  } cases[] = {
      {"bad, at the block's start", MEMGETBADBLOCK, 3 * BLOCK, 0, 1, 0},
      {"bad, inside the block", MEMGETBADBLOCK, 3 * BLOCK + PAGE + 5, 0, 1, 0},
      {"good, inside the block", MEMGETBADBLOCK, 2 * BLOCK + 5, 0, 0, 0},
      {"past the end", MEMGETBADBLOCK, 8 * BLOCK, 0, -1, EINVAL},
      {"erase a bad block", MEMERASE, 3 * BLOCK, BLOCK, -1, EIO},
      {"erase from inside a block", MEMERASE, 4 * BLOCK + PAGE, BLOCK, -1, EINVAL},
      {"erase past the end", MEMERASE, 8 * BLOCK, BLOCK, -1, EINVAL},
      {"erase a good block", MEMERASE, 4 * BLOCK, BLOCK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    int rc;
    if (c.length == 0) {
      // The request reads a loff_t through the pointer, so the unsigned table value is copied into
      // a variable of that type.
      loff_t offset = c.offset;
      rc = sys_ioctl(fd, c.request, &offset);
    } else {
      erase_info_user erase = {uint32_t(c.offset), uint32_t(c.length)};
      rc = sys_ioctl(fd, c.request, &erase);
    }
    EXPECT_EQ(rc, c.result);
    if (c.result < 0) {
      EXPECT_EQ(errno, c.error);
    }
  }

  // Marking the block bad erased it; reading it still works.
  std::string back(BLOCK, '\0');
  ASSERT_EQ(sys_lseek(fd, bad, SEEK_SET), off_t(bad));
  EXPECT_EQ(sys_read(fd, &back[0], BLOCK), ssize_t(BLOCK));
  EXPECT_EQ(back, std::string(BLOCK, '\xff'));
  mtd_ecc_stats stats;
  ASSERT_EQ(sys_ioctl(fd, ECCGETSTATS, &stats), 0);
  EXPECT_EQ(stats.badblocks, 1u);

  // Whole pages only; a page programmed twice holds the AND of both.
  const off_t at = 4 * BLOCK;
  // The two rounds break the rule in different ways: 100 bytes from an aligned start, then a full
  // page from a start 100 bytes into the page.
  for (off_t start : {at, at + 100}) {
    size_t length = start == at ? 100 : PAGE;
    ASSERT_EQ(sys_lseek(fd, start, SEEK_SET), start);
    errno = 0;
    EXPECT_EQ(sys_write(fd, page.data(), length), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  ASSERT_EQ(sys_lseek(fd, at, SEEK_SET), at);
  ASSERT_EQ(sys_write(fd, page.data(), PAGE), ssize_t(PAGE));
  ASSERT_EQ(sys_lseek(fd, at, SEEK_SET), at);
  // The page is programmed again without an erase, which can only clear bits: 0x5a & 0x0f = 0x0a.
  ASSERT_EQ(sys_write(fd, other.data(), PAGE), ssize_t(PAGE));
  ASSERT_EQ(sys_lseek(fd, at, SEEK_SET), at);
  ASSERT_EQ(sys_read(fd, &back[0], PAGE), ssize_t(PAGE));
  EXPECT_EQ(back.substr(0, PAGE), std::string(PAGE, '\x0a'));

  // Every read of a block with a corrected bit counts it again.
  fake_mtd_ecc_on_read(3, 1, 1, 0);
  // The counter adds up over reads and is not reset by asking for it, so the errors of a single
  // read are the difference between the values before and after it.
  for (uint32_t want : {1u, 2u}) {
    ASSERT_EQ(sys_lseek(fd, BLOCK, SEEK_SET), off_t(BLOCK));
    ASSERT_EQ(sys_read(fd, &back[0], BLOCK), ssize_t(BLOCK));
    ASSERT_EQ(sys_ioctl(fd, ECCGETSTATS, &stats), 0);
    EXPECT_EQ(stats.corrected, want);
    EXPECT_EQ(stats.failed, 0u);
  }
  sys_close(fd);
}
