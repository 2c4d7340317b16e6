// Wiping a root and the factory reset. A reset on a device with a
// preservation list copies the listed entries to the cache, formats the data
// partition and copies them back, each stage guarded by a checkpoint on the
// misc partition so that a power cut is finished at the next start.
#include "wipe.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "checkpoint.h"
#include "platform/platform.h"
#include "preserve.h"
#include "screen/screen.h"
#include "volumes/mounts.h"
#include "volumes/roots.h"

namespace {

const char kPreserveList[] = "/etc/resetFactory.cfg";
const char kDataDir[] = "/data/";
enum { PATH_BUFFER = 4096 };

// The fallback when the data partition is busy: delete what it holds, entry
// by entry, keeping "lost+found".
void delete_data_entries() {
  DIR* dir = sys_opendir(kDataDir);
  if (dir == nullptr) {
    screen_print("E:NULL DIR \n");
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    fprintf(stderr, "W:===>> %s \n", entry->d_name);
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        strcmp(entry->d_name, "lost+found") == 0) {
      continue;
    }
    // Any name the directory can hold fits: nothing is left behind for its length.
    char path[PATH_BUFFER];
    snprintf(path, sizeof(path), "%s%s", kDataDir, entry->d_name);
    fprintf(stderr, "W:===xx %s \n", entry->d_name);
    delete_path_recursive(path);
  }
  closedir(dir);
}

// Data part of a reset with preserved files; `*r` is the reset's result.
// Returns false when the cache must be left alone because it holds the only
// copy of a preserved file.
bool preserving_data_wipe(int* r) {
  set_checkpoint(1);
  if (wipe_root("CACHE:") != 0) screen_print("E:--->erase [cache] failed!");
  int copied = oobe_data_copy(0);
  if (copied < 0) preserve_status = copied;
  if (preserve_status < 0) {
    // The user's data stays as it was; checkpoint 1 still guards the reset.
    screen_print("E:-->copy file failed!  [data--->cache]");
    *r = 0;
    return true;
  }
  clear_checkpoint(1);
  set_checkpoint(2);
  screen_print("Formatting DATA... \n");
  int formatted = wipe_root("DATA:");
  if (unmount_error_status != -2) {
    *r = formatted != 0 ? 1 : 0;
  } else {
    delete_data_entries();
    *r = 0;
  }
  int restored = oobe_data_copy(1);
  if (restored < 0) preserve_status = restored;
  bool cache_free = preserve_status == 0;
  if (cache_free) {
    clear_checkpoint(2);
  } else {
    // Checkpoint 2 stays set, so the next start copies back again from the
    // cache, which must therefore not be formatted now.
    screen_print("E:-->copy file failed!  [cache--->data]");
  }
  unmount_root_path("DATA:");
  return cache_free;
}

}  // namespace

int wipe_root(const char* root_path) {
  screen_set_background(BACKDROP_INSTALLING);
  screen_show_indeterminate_progress();
  return format_root_device(root_path);
}

int factory_reset(int wipe_data, int wipe_cache) {
  screen_show_indeterminate_progress();
  int r = 0;
  bool cache_free = true;
  if (wipe_data == 1) {
    struct stat st;
    if (sys_stat(kPreserveList, &st) != 0) {
      screen_print("Formatting DATA...\n");
      r = wipe_root("DATA:") == 0 ? 0 : 1;
    } else {
      cache_free = preserving_data_wipe(&r);
    }
  }
  if (wipe_cache == 1 && cache_free) {
    set_checkpoint(3);
    screen_print("Formatting CACHE...\n");
    if (wipe_root("CACHE:") != 0) r = 1;
    clear_checkpoint(3);
  }
  return r;
}

int delete_path_recursive(const char* path) {
  struct stat st;
  if (sys_lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    // A symbolic link is removed itself, never followed.
    fprintf(stderr, "W:--->delete file [%s]\n", path);
    return sys_unlink(path);
  }
  DIR* dir = sys_opendir(path);
  if (dir == nullptr) return -1;
  errno = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char child[PATH_BUFFER];
    int n = snprintf(child, sizeof(child), "%s/%s", path, entry->d_name);
    int failed = n < 0 || n >= int(sizeof(child)) ? -1 : delete_path_recursive(child);
    if (n >= int(sizeof(child))) errno = ENAMETOOLONG;
    if (failed != 0) {
      int error = errno;
      closedir(dir);
      errno = error;
      return -1;
    }
    errno = 0;
  }
  if (closedir(dir) != 0) return -1;
  return sys_rmdir(path);
}
