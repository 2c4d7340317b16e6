// The root table and root paths: lookup, translation, mounted tests, mounting
// and unmounting on the fake kernel, the device queries and package roots.
#include "volumes/roots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fake/fake_test.h"
#include "volumes/flash.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Roots : public FakeKernelTest {
 protected:
  void TearDown() override {
    // Tests install their own local tables. Passing null brings the built-in table back, so the
    // next test does not start with rows from this one.
    roots_use_table(nullptr, 0);
    FakeKernelTest::TearDown();
  }
  static std::string translate(const char* path, size_t size = 4096) {
    char buffer[4096];
    const char* out = root_path_to_fs_path(path, buffer, size);
    return out == nullptr ? "<none>" : out;
  }
};

TEST_F(Roots, LookupMatchesTheWholeRootNameExactly) {
  // The name runs through the first colon, which is why "FAT:a:b" finds "FAT:" and "CACHE" without
  // a colon finds nothing. Longer, shorter and lower-case names miss too.
  const struct {
    const char* path;
    const char* root;  // null: no row
  } cases[] = {
      {"CACHE:recovery/command", "CACHE:"}, {"CACHE:", "CACHE:"},   {"SDCARD:update.zip", "SDCARD:"},
      {"DATA:", "DATA:"},                   {"TMP:x", "TMP:"},      {"MISC:", "MISC:"},
      {"SYSTEM:build.prop", "SYSTEM:"},     {"FAT:a:b", "FAT:"},    {"CACHEX:x", nullptr},
      {"cache:x", nullptr},                 {"CACHE", nullptr},     {"CACH:x", nullptr},
      {":", nullptr},                       {"", nullptr},          {"/cache/x", nullptr},
  };
  for (const auto& c : cases) {
    const RootEntry* entry = root_entry_for_path(c.path);
    if (c.root == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.path;
    } else {
      ASSERT_NE(entry, nullptr) << c.path;
      EXPECT_STREQ(entry->root_name, c.root) << c.path;
    }
  }
}

TEST_F(Roots, TranslationIntoFileSystemPaths) {
  EXPECT_EQ(translate("CACHE:recovery/command"), "/cache/recovery/command");
  // Slashes after the colon collapse into the one separator, and that separator is there even when
  // nothing follows the root name.
  EXPECT_EQ(translate("CACHE:/log"), "/cache/log");
  EXPECT_EQ(translate("CACHE:///a"), "/cache/a");
  EXPECT_EQ(translate("CACHE:"), "/cache/");
  EXPECT_EQ(translate("DATA:app"), "/data_pseudo/app");
  EXPECT_EQ(translate("SDCARD:update.zip"), "/sdcard/update.zip");
  // "MISC:" has a row in the table but gives no path, the same answer as for an unknown root.
  // Callers cannot tell the two apart from the result.
  EXPECT_EQ(translate("MISC:x"), "<none>");
  EXPECT_EQ(translate("NOPE:x"), "<none>");
  EXPECT_EQ(translate("CACHE:x", 0), "<none>");
  // m + r + 2 places are needed: "/cache" (6) + "ab" (2) + 2.
  EXPECT_EQ(translate("CACHE:ab", 10), "/cache/ab");
  // "/cache/ab" has 9 characters and its NUL is the tenth, so 9 places are refused outright
  // instead of giving a cut path.
  EXPECT_EQ(translate("CACHE:ab", 9), "<none>");
}

TEST_F(Roots, SeparatorPlaceIsReservedEvenWhenTheMountPointEndsInSlash) {
  // The size rule does not look at the final slash: 1 for "/", 2 for "ab" and 2 more make 5,
  // though the result "/ab" with its NUL takes 4.
  const RootEntry table[] = {{"TOP:", "/dev/block/top", nullptr, nullptr, "/", "ext3"}};
  roots_use_table(table, 1);
  EXPECT_EQ(translate("TOP:ab", 5), "/ab");
  EXPECT_EQ(translate("TOP:ab", 4), "<none>");  // "/ab" would fit
}

TEST_F(Roots, MountsEachDeviceRootWhereTheTableSays) {
  const struct {
    const char* root;
    const char* mount_call;
  } cases[] = {
      {"CACHE:", "/dev/block/mmcblk0p6 /cache ext3"},   {"DATA:", "/dev/block/mmcblk0p13 /data_pseudo ext3"},
      {"SYSTEM:", "/dev/block/mmcblk0p12 /system ext3"}, {"FAT:", "/dev/block/mmcblk0p1 /fat vfat"},
      {"SDCARD:", "/dev/block/mmcblk1p1 /sdcard vfat"},
  };
  for (const auto& c : cases) {
    // A fresh kernel for each root empties the call lists, so the checks below can demand exactly
    // one mount and one unmount.
    fake_kernel_reset();
    std::string call = c.mount_call;
    std::string device = call.substr(0, call.find(' '));
    // The directory lies between the first and the last space. For the "CACHE:" row the device has
    // 20 characters and the last space is at 27, so 27 - 20 - 1 = 6 characters remain: "/cache".
    std::string dir = call.substr(device.size() + 1, call.rfind(' ') - device.size() - 1);
    fake_make_block_device(device, 4096);
    EXPECT_EQ(root_path_mounted(c.root), 0) << c.root;
    CaptureStderr();
    EXPECT_EQ(mount_root_path(c.root), 0) << c.root;
    EXPECT_EQ(GetCapturedStderr(), "W:mount " + device + " to " + dir + "\n");
    EXPECT_EQ(fake_mount_calls(), std::vector<std::string>{c.mount_call});
    EXPECT_EQ(fake_mount_flags(), std::vector<unsigned long>{0xC04});
    EXPECT_EQ(root_path_mounted(c.root), 1) << c.root;
    struct stat st;
    ASSERT_EQ(stat(fake_host_path(dir).c_str(), &st), 0);
    // The test never creates the directory, so mounting has to make the mount point itself, with
    // mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // Mounted already: nothing printed, no second mount.
    CaptureStderr();
    EXPECT_EQ(mount_root_path(c.root), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fake_mount_calls().size(), 1u);

    CaptureStderr();
    EXPECT_EQ(unmount_root_path(c.root), 0);
    EXPECT_EQ(GetCapturedStderr(), "W:umount " + dir + "\n");
    EXPECT_EQ(root_path_mounted(c.root), 0);
    CaptureStderr();
    // Unmounting a root that is not mounted succeeds silently and does not reach the kernel, as
    // the single recorded call shows.
    EXPECT_EQ(unmount_root_path(c.root), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(fake_umount_calls(), std::vector<std::string>{dir});
  }
}

TEST_F(Roots, FailedMountNamesTheDeviceAndKeepsTheMountPoint) {
  CaptureStderr();
  // No block device was created, so the kernel answers that there is no such file. The mount point
  // is made before the attempt and is not removed after the failure.
  EXPECT_EQ(mount_root_path("CACHE:recovery/log"), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "W:mount /dev/block/mmcblk0p6 to /cache\n"
            "E:Can't mount /dev/block/mmcblk0p6\n(No such file or directory)\n");
  EXPECT_TRUE(fake_file_exists("/cache"));
}

TEST_F(Roots, RootsThatAreNeverMounted) {
  // One capture spans all these calls: the refusals show in the return values alone, and nothing
  // is printed. A known root without a mount point counts as already unmounted (0), while an
  // unknown root is an error (-1).
  CaptureStderr();
  EXPECT_EQ(mount_root_path("MISC:"), -1);
  EXPECT_EQ(unmount_root_path("MISC:"), 0);
  EXPECT_EQ(root_path_mounted("MISC:"), 0);
  EXPECT_EQ(mount_root_path("TMP:"), -1);  // no device of its own
  EXPECT_EQ(mount_root_path("NOPE:"), -1);
  EXPECT_EQ(unmount_root_path("NOPE:"), -1);
  EXPECT_EQ(root_path_mounted("NOPE:"), -1);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(fake_mount_calls().empty());

  fake_add_mount("tmpfs", "/tmp", "tmpfs");
  // The check for an existing mount comes before the need for a device, so "TMP:" succeeds once
  // something is mounted on "/tmp".
  EXPECT_EQ(mount_root_path("TMP:"), 0);
  EXPECT_EQ(root_path_mounted("TMP:x"), 1);
}

TEST_F(Roots, FailedScanOfTheMountedVolumes) {
  fake_make_block_device("/dev/block/mmcblk0p6", 4096);
  fake_add_mount("/dev/block/mmcblk0p6", "/cache", "ext3");
  // The fault stays in force for all the calls below. With the table unreadable, the mounted test
  // answers 0, but unmounting reports -1 instead of claiming there was nothing to do.
  fake_inject({FAKE_OPEN, "/proc/mounts", EIO, 0, -1});
  EXPECT_EQ(root_path_mounted("CACHE:"), 0);
  EXPECT_EQ(unmount_root_path("CACHE:"), -1);
  EXPECT_TRUE(fake_umount_calls().empty());
  // Mounting goes on and asks the kernel.
  EXPECT_EQ(mount_root_path("CACHE:"), 0);
  EXPECT_EQ(fake_mount_calls().size(), 1u);
}

TEST_F(Roots, FailedUnmountIsReturned) {
  fake_add_mount("/dev/block/mmcblk0p6", "/cache", "ext3");
  fake_inject({FAKE_UMOUNT, "/cache", EBUSY});
  CaptureStderr();
  EXPECT_LT(unmount_root_path("CACHE:"), 0);
  GetCapturedStderr();
  // After a refused unmount the root must still count as mounted.
  EXPECT_EQ(root_path_mounted("CACHE:"), 1);
}

TEST_F(Roots, DeviceRootTriesItsSecondDevice) {
  const RootEntry table[] = {
      {"TWO:", "/dev/block/first", "/dev/block/second", nullptr, "/two", "vfat"},
      {"ONE:", "/dev/block/only", nullptr, nullptr, "/one", "vfat"},
  };
  roots_use_table(table, 2);
  // The first device does not exist, so its mount fails and the second is tried with the same
  // directory, type and flags.
  fake_make_block_device("/dev/block/second", 4096);
  CaptureStderr();
  EXPECT_EQ(mount_root_path("TWO:"), 0);
  EXPECT_EQ(GetCapturedStderr(), "");  // no "W:" line for a device root
  EXPECT_EQ(fake_mount_calls(), (std::vector<std::string>{"/dev/block/first /two vfat", "/dev/block/second /two vfat"}));
  EXPECT_EQ(fake_mount_flags(), (std::vector<unsigned long>{0xC04, 0xC04}));

  ASSERT_EQ(unmount_root_path("TWO:"), 0);
  // The fault is set to hit two mounts, one for each device. The message then names both devices,
  // while a row without a second device names one.
  fake_inject({FAKE_MOUNT, "/two", ENODEV, 0, 2});
  CaptureStderr();
  EXPECT_EQ(mount_root_path("TWO:"), -1);
  EXPECT_EQ(GetCapturedStderr(), "E:Can't mount /dev/block/first (or /dev/block/second)\n(No such device)\n");

  CaptureStderr();
  EXPECT_EQ(mount_root_path("ONE:"), -1);
  EXPECT_EQ(GetCapturedStderr(), "E:Can't mount /dev/block/only\n(No such file or directory)\n");
}

TEST_F(Roots, FlashRoots) {
  // Rows with g_mtd_device are found by partition name, not by a device path. "NONAME:" has no
  // partition name, so it can be neither mounted nor looked up.
  const RootEntry table[] = {
      {"CACHE:", g_mtd_device, nullptr, "cache", "/cache", "yaffs2"},
      {"MISC:", g_mtd_device, nullptr, "misc", nullptr, g_raw},
      {"NONAME:", g_mtd_device, nullptr, nullptr, "/noname", "yaffs2"},
  };
  roots_use_table(table, 3);
  EXPECT_EQ(mount_root_path("CACHE:"), -1);  // no partition yet
  EXPECT_EQ(root_flash_partition("MISC:"), nullptr);

  // The partition's number, 2, reappears in the mounted device "/dev/block/mtdblock2". The table
  // itself holds no number.
  fake_mtd_create(2, "cache", 8 * 4096, 4096, 512);
  fake_mtd_create(5, "misc", 4 * 4096, 4096, 512);
  fake_mkdirs("/cache");
  EXPECT_EQ(mount_root_path("CACHE:"), 0);
  EXPECT_EQ(fake_mount_calls(), std::vector<std::string>{"/dev/block/mtdblock2 /cache yaffs2"});
  const FlashPartition* misc = root_flash_partition("MISC:");
  ASSERT_NE(misc, nullptr);
  EXPECT_EQ(misc->device_number, 5);
  // A root answers one of the two device queries: flash roots give no eMMC device here, and the
  // built-in "MISC:" gives no flash partition in the next test.
  EXPECT_EQ(root_emmc_device("MISC:"), nullptr);
  EXPECT_EQ(mount_root_path("NONAME:"), -1);
  EXPECT_EQ(root_flash_partition("NONAME:"), nullptr);
}

TEST_F(Roots, DeviceQueriesOfTheBuiltInTable) {
  EXPECT_STREQ(root_emmc_device("MISC:"), "/dev/block/mmcblk0p7");
  EXPECT_STREQ(root_emmc_device("CACHE:x"), "/dev/block/mmcblk0p6");
  EXPECT_EQ(root_emmc_device("TMP:"), nullptr);
  EXPECT_EQ(root_emmc_device("NOPE:"), nullptr);
  EXPECT_EQ(root_flash_partition("MISC:"), nullptr);
  EXPECT_EQ(root_is_package("CACHE:"), 0);
  EXPECT_EQ(root_is_package("NOPE:"), 0);
}

TEST_F(Roots, PackageRootNamesEntriesOfTheBoundPackage) {
  const RootEntry table[] = {{"PACKAGE:", nullptr, nullptr, nullptr, nullptr, g_package_file}};
  roots_use_table(table, 1);
  // Only the address matters here: it is the handle expected back from the translation.
  int package = 0;
  char buffer[64];
  PackageHandle bound = nullptr;
  EXPECT_EQ(root_is_package("PACKAGE:x"), 1);
  EXPECT_EQ(mount_root_path("PACKAGE:"), -1);

  ASSERT_EQ(bind_package_file(&package, "/cache/update.zip"), 0);
  ASSERT_EQ(package_root_path_to_entry("PACKAGE:/META-INF/x", buffer, sizeof(buffer), &bound), buffer);
  EXPECT_STREQ(buffer, "/META-INF/x");  // the leading slash is kept
  EXPECT_EQ(bound, &package);
  // The name and its NUL must fit.
  EXPECT_NE(package_root_path_to_entry("PACKAGE:abc", buffer, 4, &bound), nullptr);
  EXPECT_EQ(package_root_path_to_entry("PACKAGE:abcd", buffer, 4, &bound), nullptr);

  // Binding null releases the package, but the name is still translated. A caller therefore has to
  // check the handle too, because a non-null name does not prove that a package is bound.
  ASSERT_EQ(bind_package_file(nullptr, nullptr), 0);
  ASSERT_NE(package_root_path_to_entry("PACKAGE:a", buffer, sizeof(buffer), &bound), nullptr);
  EXPECT_EQ(bound, nullptr);

  roots_use_table(nullptr, 0);
  EXPECT_EQ(package_root_path_to_entry("CACHE:a", buffer, sizeof(buffer), &bound), nullptr);
}

}  // namespace
