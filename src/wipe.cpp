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
enum { PATH_BUFFER = 4096 };

// The fallback when the data partition is busy: delete what it holds, entry
// by entry, keeping "lost+found". The partition is where the root table
// mounts DATA:, not "/data". True when nothing but "lost+found" is left.
bool delete_data_entries() {
  char data_dir[PATH_BUFFER];
  DIR* dir = root_path_to_fs_path("DATA:", data_dir, sizeof(data_dir)) != nullptr ? sys_opendir(data_dir) : nullptr;
  if (dir == nullptr) {
    screen_print("E:NULL DIR \n");
    return false;
  }
  bool emptied = true;
  while (struct dirent* entry = readdir(dir)) {
    fprintf(stderr, "W:===>> %s \n", entry->d_name);
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
        strcmp(entry->d_name, "lost+found") == 0) {
      continue;
    }
    char path[PATH_BUFFER];
    int n = snprintf(path, sizeof(path), "%s%s", data_dir, entry->d_name);
    fprintf(stderr, "W:===xx %s \n", entry->d_name);
    if (n < 0 || n >= int(sizeof(path)) || delete_path_recursive(path) != 0) emptied = false;
  }
  closedir(dir);
  return emptied;
}

// While a reset still owes its copy back, the cache holds the only copies of
// the preserved files: it must not be formatted until they are back.
bool cache_holds_owed_copies() {
  if (!copy_back_owed()) return false;
  screen_print("E:Preserved files are still in /cache; not wiping.\n");
  return true;
}

// The format of the data partition and the copy back, under checkpoint 2;
// `*r` is the reset's result. False when the cache must be left alone: it
// holds the only copy of a preserved file.
bool format_data_and_copy_back(int* r) {
  set_checkpoint(2);
  screen_print("Formatting DATA... \n");
  int formatted = wipe_root("DATA:");
  if (formatted != 0 && unmount_error_status == -2 && root_path_mounted("DATA:") == 1) {
    *r = delete_data_entries() ? 0 : 1;
  } else {
    *r = formatted != 0 ? 1 : 0;
  }
  // Judged by this copy alone: an earlier reset of this run may have failed.
  int failed = 0;
  int restored = preserve_copy_list(1, &failed);
  if (restored < 0) preserve_status = restored;
  bool cache_free = restored >= 0 && failed == 0;
  if (cache_free) {
    clear_checkpoint(2);
  } else {
    // The data partition is formatted already: from now on it may hold
    // what the user writes, so the copy back is owed, never the format.
    // The cache keeps the copies until they are back.
    screen_print("E:-->copy file failed!  [cache--->data]\n");
    owe_copy_back();
    *r = 1;
  }
  unmount_root_path("DATA:");
  return cache_free;
}

// Data part of a reset with preserved files; `*r` is the reset's result.
// Returns false when the cache must be left alone: the copy to it failed
// (the reset is off), or it holds the only copy of a preserved file.
bool preserving_data_wipe(int* r) {
  set_checkpoint(1);
  if (wipe_root("CACHE:") != 0) screen_print("E:--->erase [cache] failed!\n");
  int copied = oobe_data_copy(0);
  if (copied < 0) preserve_status = copied;
  if (preserve_status < 0) {
    // Nothing of the data was touched: the wipe failed and is over. No
    // checkpoint is left, so no later start wipes the phone by surprise.
    screen_print("E:-->copy file failed!  [data--->cache]\n");
    clear_checkpoint(1);
    *r = 1;
    return false;
  }
  clear_checkpoint(1);
  return format_data_and_copy_back(r);
}

// A reset while an earlier one still owes its copy back: the cache holds
// the preserved files already and must not be formatted, but the data
// partition may be (that is where the reset begins). So the data partition
// is formatted, the owed copies follow, and only then is the cache free.
bool owed_data_wipe(int* r) {
  screen_print("Preserved files are still in /cache: formatting DATA first.\n");
  bool cache_free = format_data_and_copy_back(r);
  screen_print(cache_free ? "Preserved files copied back from /cache.\n"
                          : "E:Preserved files are kept in /cache.\n");
  return cache_free;
}

}  // namespace

bool is_cache_root(const char* root_path) {
  const RootEntry* entry = root_entry_for_path(root_path);
  return entry != nullptr && entry == root_entry_for_path("CACHE:");
}

int wipe_root(const char* root_path) {
  if (is_cache_root(root_path) && cache_holds_owed_copies()) return -1;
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
    if (copy_back_owed()) {
      cache_free = owed_data_wipe(&r);
    } else if (sys_stat(kPreserveList, &st) != 0) {
      screen_print("Formatting DATA...\n");
      r = wipe_root("DATA:") == 0 ? 0 : 1;
    } else {
      cache_free = preserving_data_wipe(&r);
    }
  } else if (wipe_cache == 1 && cache_holds_owed_copies()) {
    return 1;
  }
  if (wipe_cache == 1 && !cache_free && copy_back_owed())
    screen_print("E:Preserved files are still in /cache; not wiping.\n");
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
