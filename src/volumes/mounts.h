// The table of mounted volumes, re-read from "/proc/mounts" before every use.
#pragma once

struct MountRecord {
  char* source;
  char* mount_dir;
  char* fs_type;
  char* options;
};

int reload_mount_table();
const MountRecord* mount_record_for_dir(const char* directory);
int unmount_mounted_volume(const MountRecord* volume);

// -2 once any unmount has failed; never reset.
extern int unmount_error_status;
