// The root table and root paths: "CACHE:recovery/command" names a file on
// the cache partition; these operations look a root up, translate a root
// path into a file-system path, and mount, unmount and test roots.
#pragma once

#include <stddef.h>

// One row of the root table; absent fields are null.
struct RootEntry {
  const char* root_name;   // "CACHE:"
  const char* source;      // g_emmc_device, g_mtd_device, a block-device path, or null
  const char* block_path;  // device of a g_emmc_device root; second device of a path root
  const char* flash_name;  // MTD partition of a g_mtd_device root
  const char* mount_dir;   // null: never mounted
  const char* fs_type;     // "ext3", "vfat", "yaffs2", g_raw, g_package_file, or null
};

// Markers, recognised by identity (pointer equality).
extern const char g_emmc_device[];
extern const char g_mtd_device[];
extern const char g_raw[];
extern const char g_package_file[];

struct FlashPartition;
// The update package being installed, opaque here.
typedef const void* PackageHandle;

const RootEntry* root_entry_for_path(const char* path);
char* root_path_to_fs_path(const char* path, char* buffer, size_t size);
int root_path_mounted(const char* path);
int root_entry_mounted(const RootEntry* entry);
int mount_root_path(const char* path);
int unmount_root_path(const char* path);
const char* root_emmc_device(const char* path);
const FlashPartition* root_flash_partition(const char* path);
int root_is_package(const char* path);
int bind_package_file(PackageHandle package, const char* path);
char* package_root_path_to_entry(const char* path, char* buffer, size_t size, PackageHandle* package);

// Replaces the built-in root table (null restores it): for devices laid out
// differently, and for exercising the MTD, path-source and package rows the
// built-in table does not have.
void roots_use_table(const RootEntry* rows, size_t count);

// Formats a root given by name alone ("DATA:"): 0, or a negative number.
int format_root_device(const char* root);
