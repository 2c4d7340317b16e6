// Utilities over whole directory trees; failures the system-call way
// (-1 with errno set).
#pragma once

#include <sys/types.h>

struct timestamp {
  time_t access_time;
  time_t modification_time;
};

int make_directory_tree(const char* path, mode_t mode, const timestamp* times_or_null,
                        bool strip_last_component);
int remove_directory_tree(const char* path);
int set_directory_tree_permissions(const char* path, uid_t owner, gid_t group, mode_t directory_mode,
                                   mode_t file_mode);
