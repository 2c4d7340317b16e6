// Wipes of a root and the factory reset.
#pragma once

int wipe_root(const char* root_path);
int factory_reset(int wipe_data, int wipe_cache);
int delete_path_recursive(const char* path);
// True when the root path lies on the cache partition.
bool is_cache_root(const char* root_path);
