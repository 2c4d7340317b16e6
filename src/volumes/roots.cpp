// The root table and root paths. Storage is named "ROOT:path"; the table
// below says for each root which device holds it, where it is mounted and
// with which file system. Mounted state is always asked of the kernel
// through the mounted-volume table.
#include "volumes/roots.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/flash.h"
#include "volumes/mounts.h"

// The markers are told apart by address; their texts only have to differ
// from every device path and file-system type.
const char g_emmc_device[] = "@\001emmc";
const char g_mtd_device[] = "@\001mtd";
// This marker and the next one stand in the fs_type column of a row, while the two above stand in
// source.
const char g_raw[] = "@\001raw";
const char g_package_file[] = "@\001package";

namespace {

const unsigned long MOUNT_FLAGS = MS_NOATIME | MS_NODEV | MS_NODIRATIME;  // 0xC04

// The board's rows, chosen when the program is built (RECOVERY_BOARD names
// a file of src/volumes/boards/). Searched first to last; the first row
// whose name begins the path wins.
#ifndef RECOVERY_BOARD_TABLE
#define RECOVERY_BOARD_TABLE "volumes/boards/emmc.inc"
#endif
const RootEntry g_roots[] = {
#include RECOVERY_BOARD_TABLE
};

// The table in use and its row count, switched together by roots_use_table so that a search never
// runs past the rows it was given.
const RootEntry* g_table = g_roots;
size_t g_table_rows = sizeof(g_roots) / sizeof(g_roots[0]);

// The package handle is kept as given and never freed here; the path is a copy owned by this file.
PackageHandle g_package = nullptr;
char* g_package_path = nullptr;

// Null for a row that is not on MTD or names no partition. The partition list is refreshed before
// each lookup.
const FlashPartition* flash_partition_of(const RootEntry* entry) {
  if (entry->source != g_mtd_device || entry->flash_name == nullptr) return nullptr;
  flash_list_partitions();
  return flash_partition_named(entry->flash_name);
}

int mount_device(const char* device, const char* mount_dir, const char* fs_type) {
  return sys_mount(device, mount_dir, fs_type, MOUNT_FLAGS, "");
}

}  // namespace

const RootEntry* root_entry_for_path(const char* path) {
  const char* colon = strchr(path, ':');
  if (colon == nullptr) return nullptr;
  // The colon is counted, so "CACHE:recovery/command" compares 6 characters and a root whose name
  // merely starts with CACHE does not match.
  size_t n = colon - path + 1;
  for (size_t i = 0; i < g_table_rows; i++) {
    if (strncmp(path, g_table[i].root_name, n) == 0) return &g_table[i];
  }
  return nullptr;
}

// The rows are used in place, not copied, so the caller's array must outlive its use, as must the
// entries handed out from it. With null rows the count is ignored.
void roots_use_table(const RootEntry* rows, size_t count) {
  g_table = rows != nullptr ? rows : g_roots;
  g_table_rows = rows != nullptr ? count : sizeof(g_roots) / sizeof(g_roots[0]);
}

// With a mount point of "/cache", "CACHE:recovery/command" gives m = 6 and r = 16, so 24 bytes are
// needed, the terminator included. A bare "CACHE:" gives "/cache/": the slash at the end stays,
// and callers may append a name directly.
char* root_path_to_fs_path(const char* path, char* buffer, size_t size) {
  if (size == 0) return nullptr;
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr || entry->mount_dir == nullptr) return nullptr;
  const char* relative = path + strlen(entry->root_name);
  while (*relative == '/') relative++;
  size_t m = strlen(entry->mount_dir);
  size_t r = strlen(relative);
  // Room for a separator is reserved even when the mount point brings its own.
  if (m + r + 2 > size) return nullptr;
  memcpy(buffer, entry->mount_dir, m);
  if (m == 0 || buffer[m - 1] != '/') buffer[m++] = '/';
  memcpy(buffer + m, relative, r + 1);
  return buffer;
}

// Zero means mounted and any negative number means not mounted or not known, so callers test for
// >= 0, not for truth.
int root_entry_mounted(const RootEntry* entry) {
  if (entry->mount_dir == nullptr) return -1;
  int scan = reload_mount_table();
  if (scan < 0) return scan;
  return mount_record_for_dir(entry->mount_dir) != nullptr ? 0 : -1;
}

// Unlike root_entry_mounted this gives 1 or 0, and -1 only for an unknown root. A mount table that
// could not be read counts as 0.
int root_path_mounted(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr) return -1;
  return root_entry_mounted(entry) >= 0 ? 1 : 0;
}

int mount_root_path(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr) return -1;
  if (root_entry_mounted(entry) >= 0) return 0;

  if (entry->source == g_mtd_device) {
    if (entry->flash_name == nullptr) return -1;
    const FlashPartition* partition = flash_partition_of(entry);
    if (partition == nullptr) return -1;
    return flash_mount_partition(partition, entry->mount_dir, entry->fs_type, 0);
  }

  // The two markers are no file-system types the kernel could mount, so such rows are refused
  // before a directory is made for them.
  if (entry->source == nullptr || entry->mount_dir == nullptr || entry->fs_type == nullptr ||
      entry->fs_type == g_raw || entry->fs_type == g_package_file)
    return -1;

  sys_mkdir(entry->mount_dir, 0755);  // an existing directory is fine

  if (entry->source == g_emmc_device) {
    fprintf(stderr, "W:mount %s to %s\n", entry->block_path, entry->mount_dir);
    if (mount_device(entry->block_path, entry->mount_dir, entry->fs_type) == 0) return 0;
    screen_print("E:Can't mount %s\n(%s)\n", entry->block_path, strerror(errno));
    return -1;
  }

  // For a path root, block_path is a second device, tried only after the first has failed; the
  // error then shown is that of the last attempt.
  if (mount_device(entry->source, entry->mount_dir, entry->fs_type) == 0) return 0;
  if (entry->block_path == nullptr) {
    screen_print("E:Can't mount %s\n(%s)\n", entry->source, strerror(errno));
    return -1;
  }
  if (mount_device(entry->block_path, entry->mount_dir, entry->fs_type) == 0) return 0;
  screen_print("E:Can't mount %s (or %s)\n(%s)\n", entry->source, entry->block_path, strerror(errno));
  return -1;
}

// Having nothing to unmount is success: a root without a mount point and one not mounted now both
// give 0. An unreadable mount table is a failure.
int unmount_root_path(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr) return -1;
  if (entry->mount_dir == nullptr) return 0;
  int scan = reload_mount_table();
  if (scan < 0) return scan;
  // The row belongs to the mount table and is good only until the next reload or until the unmount
  // below empties it.
  const MountRecord* volume = mount_record_for_dir(entry->mount_dir);
  if (volume == nullptr) return 0;
  fprintf(stderr, "W:umount %s\n", entry->mount_dir);
  return unmount_mounted_volume(volume);
}

const char* root_emmc_device(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr || entry->source != g_emmc_device) return nullptr;
  return entry->block_path;
}

const FlashPartition* root_flash_partition(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  return entry == nullptr ? nullptr : flash_partition_of(entry);
}

int root_is_package(const char* path) {
  const RootEntry* entry = root_entry_for_path(path);
  return entry != nullptr && entry->fs_type == g_package_file ? 1 : 0;
}

int bind_package_file(PackageHandle package, const char* path) {
  if (package == nullptr) {
    free(g_package_path);
    g_package_path = nullptr;
    g_package = nullptr;
    return 0;
  }
  // The new path is copied before the old one is freed, so when memory runs out the earlier
  // binding stays whole.
  char* copy = strdup(path);
  if (copy == nullptr) return -1;
  free(g_package_path);
  g_package_path = copy;
  g_package = package;
  return 0;
}

// The entry name is whatever follows the root name, leading slashes included, unlike in
// root_path_to_fs_path. `*package` is set only on success, and is null when no package is bound.
char* package_root_path_to_entry(const char* path, char* buffer, size_t size, PackageHandle* package) {
  const RootEntry* entry = root_entry_for_path(path);
  if (entry == nullptr || entry->fs_type != g_package_file) return nullptr;
  const char* name = path + strlen(entry->root_name);
  size_t length = strlen(name);
  if (length + 1 > size) return nullptr;
  memcpy(buffer, name, length + 1);
  *package = g_package;
  return buffer;
}
