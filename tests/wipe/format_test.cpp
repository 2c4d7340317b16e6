// Formatting roots: the refusals, the unmount first, the three ext tools in
// order, and the same command lines run by Debian's real e2fsprogs on an
// image file.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fake/fake_test.h"
#include "phone.h"
#include "platform/platform.h"
#include "volumes/roots.h"

namespace {

// The expected order is fixed: make the file system, add the journal, then check the result. The
// last two work on what the first has made.
const std::vector<std::string> kDataTools = {
    "/system/bin/mke2fs -b 4096 /dev/block/mmcblk0p13",
    "/system/bin/tune2fs -j -C 1 /dev/block/mmcblk0p13",
    "/system/bin/e2fsck -fy /dev/block/mmcblk0p13",
};

class Format : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    make_phone();
  }
  int format(const char* root, std::string* log) {
    testing::internal::CaptureStderr();
    // The tools' own output is not in the log, since the commands go to the fake; it holds what
    // format_root_device prints.
    int r = format_root_device(root);
    *log = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(Format, RefusedRoots) {
  // The name must end at its colon. "DATA:x" names something inside a root, and accepting it would
  // erase the whole root. The other rows have a valid form but no device that this function can
  // format.
  struct Case {
    const char* root;
    const char* log;
  } cases[] = {
      {"DATA", "W:format_root_device: bad root name \"DATA\"\n"},
      {"DATA:x", "W:format_root_device: bad root name \"DATA:x\"\n"},
      {"TMP:", "W:format_root_device: can't resolve \"TMP:\"\n"},
      {"CACHEX:", "W:format_root_device: can't resolve \"CACHEX:\"\n"},
      {"MISC:", "W:format_root_device: can't handle non-mtd device \"MISC:\"\n"},
      {"SDCARD:", "W:format_root_device: can't handle non-mtd device \"SDCARD:\"\n"},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(format(c.root, &log), -1) << c.root;
    EXPECT_EQ(log, c.log);
  }
  EXPECT_TRUE(fake_system_commands().empty());

  // A vfat root is unmounted before it is refused.
  fake_mkdirs("/fat");
  // The refusal comes after the unmount, so a failed format can still change the state: the volume
  // is no longer mounted.
  fake_add_mount("/dev/block/mmcblk0p1", "/fat", "vfat");
  std::string log;
  EXPECT_EQ(format("FAT:", &log), -1);
  EXPECT_EQ(log, "W:umount /fat\nW:format_root_device: can't handle non-mtd device \"FAT:\"\n");
  EXPECT_EQ(fake_read_file("/proc/mounts"), "");
}

TEST_F(Format, MountedExt3RootIsUnmountedThenRebuilt) {
  fake_add_mount("/dev/block/mmcblk0p13", "/data_pseudo", "ext3");
  fake_write_file("/data_pseudo/user.db", "user");
  // fake_ext_tools is called for its effect on the fake device, and its own result is dropped in
  // favour of the status chosen below.
  fake_set_system_handler([](const std::string& command) {
    fake_ext_tools(command);
    // e2fsck's 1: errors found and corrected, which is still a file system.
    return command.find("e2fsck") != std::string::npos ? 1 << 8 : 0;
  });
  std::string log;
  EXPECT_EQ(format("DATA:", &log), 0);
  EXPECT_EQ(log, "W:umount /data_pseudo\n");
  EXPECT_EQ(fake_system_commands(), kDataTools);
  EXPECT_FALSE(fake_file_exists("/data_pseudo/user.db"));
}

TEST_F(Format, UnmountFailureStopsBeforeAnyTool) {
  fake_add_mount("/dev/block/mmcblk0p13", "/data_pseudo", "ext3");
  // Rebuilding a file system that is still mounted would damage it under the kernel's hands, so a
  // busy volume has to end the format with no command run.
  fake_inject({FAKE_UMOUNT, "/data_pseudo", EBUSY});
  std::string log;
  EXPECT_LT(format("DATA:", &log), 0);
  EXPECT_TRUE(fake_system_commands().empty());
}

TEST_F(Format, ToolThatFailsStopsTheSequence) {
  // The status is the raw wait status: exit code 1 is 1 << 8 = 256, while a plain 9 means death by
  // signal 9. The command count is the position of the failing tool, so it also proves that the
  // later tools were not started.
  const struct {
    const char* tool;
    int status;
    const char* message;
    size_t commands_run;
  } cases[] = {
      {"mke2fs", 1 << 8, "E:mke2fs failed\"DATA:\" failed for 256\n", 1},
      {"tune2fs", 1 << 8, "E:tune2fs failed\"DATA:\" failed for 256\n", 2},
      {"e2fsck", 4 << 8, "E:e2fsck failed\"DATA:\" failed for 1024\n", 3},
      {"mke2fs", 9, "E:mke2fs failed\"DATA:\" failed for 9\n", 1},  // killed by a signal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake_kernel_reset();
    std::string tool = c.tool;
    int status = c.status;
    // The tool and status are captured by value because the fake keeps the handler after this
    // statement.
    fake_set_system_handler([tool, status](const std::string& command) {
      return command.find(tool) != std::string::npos ? status : 0;
    });
    std::string log;
    EXPECT_EQ(format("DATA:", &log), -1);
    EXPECT_EQ(log, c.message);
    EXPECT_EQ(fake_system_commands().size(), c.commands_run);
  }
}

TEST_F(Format, ShellThatCannotStartStopsTheSequence) {
  // The fault matches the command text, so mke2fs still runs and tune2fs fails. system then
  // returns -1, which is no exit status and must not be decoded as one.
  fake_inject({FAKE_SYSTEM, "tune2fs", ENOMEM});
  std::string log;
  EXPECT_EQ(format("DATA:", &log), -1);
  EXPECT_EQ(log, "E:tune2fs failed\"DATA:\" failed for -1\n");
  // The failed command is recorded too, so the list holds two entries.
  EXPECT_EQ(fake_system_commands(), std::vector<std::string>(kDataTools.begin(), kDataTools.begin() + 2));
}

// A tool the system image lacks, or cannot run, as the real shell (dash)
// reports it: the command line is run with "/system/bin/" inside the fake
// root, where the tool is missing, not executable, or not a program.
TEST_F(Format, ToolThatCannotRunIsAFailedFormat) {
  // The shell reports 127 for a command it cannot find and 126 for one it cannot execute. Shifted
  // by 8 bits these are the 32512 and 32256 in the messages.
  const struct {
    const char* what;
    const char* tool;
    const char* content;  // nullptr: missing
    int mode;
    const char* message;
  } cases[] = {
      {"mke2fs missing", "mke2fs", nullptr, 0, "E:mke2fs failed\"DATA:\" failed for 32512\n"},      // 127
      {"tune2fs not executable", "tune2fs", "#!/bin/sh\n", 0644, "E:tune2fs failed\"DATA:\" failed for 32256\n"},  // 126
      {"e2fsck missing", "e2fsck", nullptr, 0, "E:e2fsck failed\"DATA:\" failed for 32512\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new set of tools: the first one installs a working e2fsck, which the last
    // one needs to be missing.
    SetUp();
    std::string tools = fake_host_path("/system/bin/");
    fake_mkdirs("/system/bin");
    for (const char* t : {"mke2fs", "tune2fs", "e2fsck"}) {
      if (strcmp(t, c.tool) == 0 && c.content == nullptr) continue;
      if (strcmp(t, c.tool) == 0) {
        fake_write_file(std::string("/system/bin/") + t, c.content, c.mode);
      } else {
        fake_write_file(std::string("/system/bin/") + t, "#!/bin/sh\nexit 0\n", 0755);
      }
    }
    fake_set_system_handler([tools](const std::string& command) {
      // Only the tool's path moves into the fake root; the device named
      // stays a path that the tools here never open.
      std::string line = command;
      // A plain replacement at position 0 is enough because all three commands begin with this
      // directory.
      line.replace(0, strlen("/system/bin/"), tools);
      return system((line + " </dev/null >/dev/null 2>&1").c_str());
    });
    std::string log;
    EXPECT_EQ(format("DATA:", &log), -1);
    EXPECT_EQ(log, c.message);
  }
}

// Runs a device command line with the host's e2fsprogs on the fake block
// device's image file.
int real_ext_tools(const std::string& command) {
  std::string line = command;
  const std::string prefix = "/system/bin/";
  // Searching backwards from position 0 is a test for "starts with". The resume's commands carry
  // no directory and pass through unchanged.
  if (line.rfind(prefix, 0) == 0) line.erase(0, prefix.size());
  size_t device = line.find("/dev/block/");
  if (device == std::string::npos) return -1;
  // Everything from the device path to the end is turned into the host path, so the device has to
  // be the last argument. The system directories are put first in PATH because e2fsprogs is often
  // installed outside a normal user's PATH.
  line = "PATH=/usr/sbin:/sbin:$PATH " + line.substr(0, device) + fake_host_path(line.substr(device)) +
         " </dev/null >/dev/null 2>&1";
  return system(line.c_str());
}

// Returns the superblock summary as text. If the pipe cannot be opened or the tool fails, the text
// is empty or incomplete, and the searches in the test then fail.
std::string dump_super(const std::string& device) {
  std::string out;
  std::string command = "PATH=/usr/sbin:/sbin:$PATH dumpe2fs -h " + fake_host_path(device) + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

bool host_has_e2fsprogs() { return system("PATH=/usr/sbin:/sbin:$PATH mke2fs -V >/dev/null 2>&1") == 0; }

TEST_F(Format, CommandLinesWorkWithTheRealTools) {
  if (!host_has_e2fsprogs()) GTEST_SKIP() << "e2fsprogs not installed";
  // The image is 32 MiB, which is 8192 blocks of 4096 bytes.
  fake_make_block_device("/dev/block/mmcblk0p13", 32 << 20);
  std::vector<int> statuses;
  fake_set_system_handler([&statuses](const std::string& command) {
    // The real status is both recorded and returned, so format_root_device judges the tools' true
    // results.
    statuses.push_back(real_ext_tools(command));
    return statuses.back();
  });
  std::string log;
  ASSERT_EQ(format("DATA:", &log), 0);
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));
  std::string super = dump_super("/dev/block/mmcblk0p13");
  // The journal comes from tune2fs, as the mke2fs line does not ask for one; the block size comes
  // from mke2fs.
  EXPECT_NE(super.find("has_journal"), std::string::npos) << super;
  EXPECT_NE(super.find("Block size:               4096"), std::string::npos) << super;
  EXPECT_NE(super.find("Filesystem state:         clean"), std::string::npos) << super;
  // With -n the check changes nothing, so a result of 0 means the file system was already
  // consistent and was not repaired by this call.
  std::string check = "PATH=/usr/sbin:/sbin:$PATH e2fsck -fn " + fake_host_path("/dev/block/mmcblk0p13") +
                      " >/dev/null 2>&1";
  EXPECT_EQ(system(check.c_str()), 0);

  // The resume's own command line makes a journalled file system as well.
  fake_make_block_device("/dev/block/mmcblk0p6", 32 << 20);
  // Here -j makes the journal in a single step, without tune2fs.
  ASSERT_EQ(real_ext_tools("mke2fs -j /dev/block/mmcblk0p6"), 0);
  EXPECT_NE(dump_super("/dev/block/mmcblk0p6").find("has_journal"), std::string::npos);
}

}  // namespace
