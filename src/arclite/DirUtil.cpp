// Utilities over whole directory trees: create the missing directories of a
// path, remove a tree, set owner and modes over a tree. They print nothing;
// like system calls they give -1 with errno set, and callers report.
#include "arclite/DirUtil.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "platform/platform.h"

namespace {

const size_t CHILD_PATH_MAX = 4096;

enum DirectoryState { DIRECTORY_EXISTS, DIRECTORY_MISSING, DIRECTORY_UNUSABLE };

// Follows symbolic links, so a link to a directory counts as one.
DirectoryState directory_state(const char* path) {
  struct stat st;
  if (sys_stat(path, &st) != 0) return errno == ENOENT ? DIRECTORY_MISSING : DIRECTORY_UNUSABLE;
  if (S_ISDIR(st.st_mode)) return DIRECTORY_EXISTS;
  errno = ENOTDIR;
  return DIRECTORY_UNUSABLE;
}

int create_components(char* work, mode_t mode, const timestamp* times) {
  char* p = work;
  for (;;) {
    while (*p == '/') p++;
    if (*p == '\0') return 0;
    while (*p != '/' && *p != '\0') p++;
    // The working path always ends in '/', so every component is followed
    // by one; the prefix is cut there for the moment.
    char saved = *p;
    *p = '\0';
    DirectoryState state = directory_state(work);
    if (state == DIRECTORY_UNUSABLE) return -1;
    if (state == DIRECTORY_MISSING) {
      if (sys_mkdir(work, mode) != 0) return -1;
      if (times != nullptr) {
        struct timeval tv[2] = {{times->access_time, 0}, {times->modification_time, 0}};
        if (sys_utimes(work, tv) != 0) return -1;
      }
    }
    *p = saved;
  }
}

// Calls `fn` on every entry of the directory `path` but "." and "..";
// stops at the first failure. The directory stream is closed either way and
// errno is the failing step's.
int for_each_child(const char* path, int (*fn)(const char* child, void* cookie), void* cookie) {
  DIR* dir = sys_opendir(path);
  if (dir == nullptr) return -1;
  char child[CHILD_PATH_MAX];
  int result = 0;
  for (;;) {
    errno = 0;
    // The 64-bit form: on a 32-bit build plain readdir fails with EOVERFLOW
    // on file systems whose directory positions do not fit 32 bits.
    struct dirent64* entry = readdir64(dir);
    if (entry == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (snprintf(child, sizeof(child), "%s/%s", path, entry->d_name) >= int(sizeof(child))) {
      errno = ENAMETOOLONG;
      result = -1;
      break;
    }
    if (fn(child, cookie) != 0) {
      result = -1;
      break;
    }
  }
  int saved = errno;
  if (closedir(dir) != 0 && result == 0) return -1;
  errno = saved;
  return result;
}

int remove_child(const char* child, void*) { return remove_directory_tree(child); }

struct Permissions {
  uid_t owner;
  gid_t group;
  mode_t directory_mode;
  mode_t file_mode;
};

int set_child_permissions(const char* child, void* cookie) {
  const Permissions* p = static_cast<const Permissions*>(cookie);
  errno = 0;
  if (set_directory_tree_permissions(child, p->owner, p->group, p->directory_mode, p->file_mode) == 0) return 0;
  if (errno == 0) errno = -1;  // a failing child that set no error number still leaves one
  return -1;
}

}  // namespace

int make_directory_tree(const char* path, mode_t mode, const timestamp* times_or_null,
                        bool strip_last_component) {
  size_t length = strlen(path);
  if (length == 0) {
    errno = ENOENT;
    return -1;
  }
  // Room for the '/' appended without stripping.
  char* work = static_cast<char*>(malloc(length + 2));
  if (work == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(work, path, length + 1);
  if (strip_last_component) {
    // A "/" in first place does not count: "/file" has no directory to make.
    size_t i = length - 1;
    while (i >= 1 && work[i] != '/') i--;
    if (i == 0) {
      free(work);
      errno = ENOENT;
      return -1;
    }
    work[i + 1] = '\0';
  } else {
    work[length] = '/';
    work[length + 1] = '\0';
  }

  int result;
  switch (directory_state(work)) {
    case DIRECTORY_EXISTS:
      result = 0;
      break;
    case DIRECTORY_UNUSABLE:
      result = -1;
      break;
    default:
      result = create_components(work, mode, times_or_null);
      break;
  }
  int saved = errno;
  free(work);
  errno = saved;
  return result;
}

int remove_directory_tree(const char* path) {
  struct stat st;
  if (sys_lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return sys_unlink(path);  // a link to a directory included
  if (for_each_child(path, remove_child, nullptr) != 0) return -1;
  return sys_rmdir(path);
}

int set_directory_tree_permissions(const char* path, uid_t owner, gid_t group, mode_t directory_mode,
                                   mode_t file_mode) {
  struct stat st;
  if (sys_lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return 0;  // never followed
  if (sys_chown(path, owner, group) != 0) return -1;
  bool is_directory = S_ISDIR(st.st_mode);
  if (sys_chmod(path, is_directory ? directory_mode : file_mode) != 0) return -1;
  if (!is_directory) return 0;
  Permissions p = {owner, group, directory_mode, file_mode};
  return for_each_child(path, set_child_permissions, &p);
}
