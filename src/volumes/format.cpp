// Formatting a root: an eMMC root with an ext3 file system gets a new one
// from the system's ext2/ext3 tools, run on its block device through the
// shell; a raw MTD root, or one with a flash file system, is erased block by
// block; any other root is refused.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/flash.h"
#include "volumes/format.h"
#include "volumes/roots.h"

namespace {

// Run in this order: create, journal, check.
struct Ext3Tool {
  const char* command;
  const char* failure;
  int worst_exit;  // the highest exit code that still means success
};
const Ext3Tool kExt3Tools[] = {
    {"/system/bin/mke2fs -b 4096 %s", "E:mke2fs failed\"%s\" failed for %d\n", 0},
    {"/system/bin/tune2fs -j -C 1 %s", "E:tune2fs failed\"%s\" failed for %d\n", 0},
    // 1 and 2: errors were found and corrected.
    {"/system/bin/e2fsck -fy %s", "E:e2fsck failed\"%s\" failed for %d\n", 2},
};

int format_ext3(const char* root, const char* device) {
  for (const Ext3Tool& tool : kExt3Tools) {
    char command[128];
    int n = snprintf(command, sizeof(command), tool.command, device);
    // A cut command line would run the tool on another device.
    if (n < 0 || n >= int(sizeof(command))) return -1;
    int status;
    if (!run_format_tool(command, tool.worst_exit, &status)) {
      screen_print(tool.failure, root, status);
      return -1;
    }
  }
  return 0;
}

// Erases every block of the partition; a flash file system starts out as
// erased flash.
int erase_flash(const char* root, const FlashPartition* partition) {
  PartitionWriter* writer = flash_open_writer(partition);
  if (writer == nullptr) {
    fprintf(stderr, "W:format_root_device: can't open \"%s\"\n", root);
    return -1;
  }
  if (flash_erase_span(writer, -1) == -1) {
    fprintf(stderr, "W:format_root_device: can't erase \"%s\"\n", root);
    flash_close_writer(writer);
    return -1;
  }
  if (flash_close_writer(writer) != 0) {
    fprintf(stderr, "W:format_root_device: can't close \"%s\"\n", root);
    return -1;
  }
  return 0;
}

// File systems for which erased flash is an empty file system.
bool erased_flash_is_empty(const char* fs_type) {
  return fs_type == g_raw || (fs_type != nullptr && (strcmp(fs_type, "yaffs2") == 0 || strcmp(fs_type, "jffs2") == 0));
}

}  // namespace

bool run_format_tool(const char* command, int worst_exit, int* status) {
  // A tool that ran and failed leaves no usable file system: a wipe that
  // reported success then would leave the old data, or none at all.
  *status = sys_system(command);
  return *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) <= worst_exit;
}

int format_root_device(const char* root) {
  const char* colon = strchr(root, ':');
  if (colon == nullptr || colon[1] != '\0') {
    fprintf(stderr, "W:format_root_device: bad root name \"%s\"\n", root);
    return -1;
  }
  const RootEntry* entry = root_entry_for_path(root);
  if (entry == nullptr || entry->source == nullptr) {
    fprintf(stderr, "W:format_root_device: can't resolve \"%s\"\n", root);
    return -1;
  }
  if (entry->mount_dir != nullptr) {
    int r = unmount_root_path(root);
    if (r < 0) return r;
  }
  if (entry->source == g_mtd_device) {
    flash_list_partitions();
    const FlashPartition* partition = flash_partition_named(entry->flash_name);
    if (partition == nullptr) {
      fprintf(stderr, "W:format_root_device: can't find mtd partition \"%s\"\n",
              entry->flash_name != nullptr ? entry->flash_name : "");
      return -1;
    }
    if (erased_flash_is_empty(entry->fs_type)) return erase_flash(root, partition);
  } else if (entry->source == g_emmc_device && entry->fs_type != nullptr && strcmp(entry->fs_type, "ext3") == 0) {
    return format_ext3(root, entry->block_path);
  }
  fprintf(stderr, "W:format_root_device: can't handle non-mtd device \"%s\"\n", root);
  return -1;
}
