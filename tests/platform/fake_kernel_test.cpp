// The fake kernel itself: the paths map into the root, the visible kernel
// state follows the calls, and injected faults and power cuts happen where
// they are asked for.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fake/fake_test.h"
#include "platform/platform.h"

using FakeKernel = FakeKernelTest;

TEST_F(FakeKernel, PathsMapIntoTheRoot) {
  char buf[4096];
  const char* mapped = sys_path("/proc/mounts", buf, sizeof(buf));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(std::string(mapped), fake_root() + "/proc/mounts");
  EXPECT_STREQ(sys_path("relative/x", buf, sizeof(buf)), "relative/x");
  EXPECT_EQ(sys_path("/proc/mounts", buf, 4), nullptr);

  int fd = sys_open("/tmp/a", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_write(fd, "hi", 2), 2);
  sys_close(fd);
  EXPECT_EQ(fake_read_file("/tmp/a"), "hi");
}

TEST_F(FakeKernel, MountAndUmountRewriteProcMounts) {
  fake_make_block_device("/dev/block/mmcblk0p6", 4096);
  fake_mkdirs("/cache");
  EXPECT_EQ(sys_mount("/dev/block/mmcblk0p6", "/cache", "ext3", 0xC04, ""), 0);
  EXPECT_EQ(fake_read_file("/proc/mounts"), "/dev/block/mmcblk0p6 /cache ext3 rw,relatime 0 0\n");
  EXPECT_EQ(sys_mount("/dev/block/missing", "/cache", "ext3", 0, ""), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sys_umount("/cache"), 0);
  EXPECT_EQ(fake_read_file("/proc/mounts"), "");
  EXPECT_EQ(sys_umount("/cache"), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FakeKernel, FaultsAndShortTransfers) {
  fake_inject({FAKE_OPEN, "/dev/tty0", ENODEV});
  EXPECT_EQ(sys_open("/dev/tty0", O_RDWR), -1);
  EXPECT_EQ(errno, ENODEV);

  fake_write_file("/tmp/f", "0123456789");
  FakeFault short_read{FAKE_READ, "/tmp/f"};
  short_read.short_len = 3;
  fake_inject(short_read);
  int fd = sys_open("/tmp/f", O_RDONLY);
  char buf[16];
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 3);
  EXPECT_EQ(sys_read(fd, buf, sizeof(buf)), 7);
  sys_close(fd);
}

TEST_F(FakeKernel, PowerCutEndsTheProcessAtTheNthStorageCall) {
  pid_t pid = fork();
  if (pid == 0) {
    fake_power_cut_at(2);
    sys_mkdir("/tmp/one", 0755);
    sys_mkdir("/tmp/two", 0755);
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
  EXPECT_EQ(sys_reboot(LINUX_REBOOT_CMD_RESTART), 0);
  EXPECT_EQ(fake_reboots(), std::vector<int>{int(LINUX_REBOOT_CMD_RESTART)});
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
  EXPECT_EQ(fix.smem_len, 960u * 800 * 2);
  var.yres_virtual = 1600;
  var.yoffset = 800;
  ASSERT_EQ(sys_ioctl(fd, FBIOPUT_VSCREENINFO, &var), 0);
  EXPECT_EQ(fake_fb_shown_page(), 1);
  sys_close(fd);
}

TEST_F(FakeKernel, VirtualClockWakesSleepersWhenAdvanced) {
  fake_clock_enable(1000000, 100);
  std::thread sleeper([] { sys_usleep(500000); });
  ASSERT_TRUE(fake_clock_wait_sleepers(1));
  fake_clock_advance(500000);
  sleeper.join();
  EXPECT_EQ(sys_now_us(), 1500000);
  EXPECT_EQ(sys_time(), 100);
}
