// Until the root table lands on this branch: the few root operations the
// wipes call, on the fake kernel's "/proc/mounts".
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "platform/platform.h"
#include "volumes/mounts.h"
#include "volumes/roots.h"

// Resolves names such as "CACHE:update.zip" to a table entry, and mounts or unmounts that entry's
// directory. Whether something is mounted is read afresh from /proc/mounts on each call, so a test
// that empties the file makes every root look unmounted. The marker strings are compared by
// address: an entry must use these arrays, not an equal literal.
const char g_emmc_device[] = "@emmc";
const char g_mtd_device[] = "@mtd";
const char g_raw[] = "@raw";
const char g_package_file[] = "@package";
int unmount_error_status = 0;

namespace {
const RootEntry kRoots[] = {
    {"CACHE:", g_emmc_device, "/dev/block/mmcblk0p6", "", "/cache", "ext3"},
    {"DATA:", g_emmc_device, "/dev/block/mmcblk0p13", "", "/data_pseudo", "ext3"},
    {"MISC:", g_emmc_device, "/dev/block/mmcblk0p7", "", nullptr, g_raw},
    {"SYSTEM:", g_emmc_device, "/dev/block/mmcblk0p12", "", "/system", "ext3"},
    {"FAT:", g_emmc_device, "/dev/block/mmcblk0p1", "", "/fat", "vfat"},
    {"SDCARD:", g_emmc_device, "/dev/block/mmcblk1p1", "", "/sdcard", "vfat"},
    {"TMP:", nullptr, nullptr, nullptr, "/tmp", nullptr},
};

bool mounted(const char* dir) {
  FILE* f = sys_fopen("/proc/mounts", "r");
  if (f == nullptr) return false;
  char src[64], mp[64], rest[256];
  bool found = false;
  while (fscanf(f, "%63s %63s %255[^\n]", src, mp, rest) == 3) found = found || strcmp(mp, dir) == 0;
  fclose(f);
  return found;
}
}  // namespace

// The compared length includes the colon: "CACHE:update.zip" gives n = 6 and matches "CACHE:",
// while "CAC:" matches nothing. An unknown root or a path without a colon gives null.
const RootEntry* root_entry_for_path(const char* path) {
  const char* colon = strchr(path, ':');
  if (colon == nullptr) return nullptr;
  size_t n = size_t(colon - path) + 1;
  for (const RootEntry& e : kRoots)
    if (strncmp(path, e.root_name, n) == 0) return &e;
  return nullptr;
}

int mount_root_path(const char* path) {
  const RootEntry* e = root_entry_for_path(path);
  if (e == nullptr || e->mount_dir == nullptr || e->source != g_emmc_device || e->fs_type == g_raw) return -1;
  if (mounted(e->mount_dir)) return 0;
  // The result is ignored because the directory may already exist; a real problem shows in the
  // mount.
  sys_mkdir(e->mount_dir, 0755);
  return sys_mount(e->block_path, e->mount_dir, e->fs_type, 0xC04, "") == 0 ? 0 : -1;
}

int unmount_root_path(const char* path) {
  const RootEntry* e = root_entry_for_path(path);
  if (e == nullptr) return -1;
  if (e->mount_dir == nullptr || !mounted(e->mount_dir)) return 0;
  // Printed before the unmount, so that the output cannot change the errno returned below.
  fprintf(stderr, "W:umount %s\n", e->mount_dir);
  if (sys_umount(e->mount_dir) == 0) return 0;
  unmount_error_status = -2;
  return -errno;
}
