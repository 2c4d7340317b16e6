// Walking paths below a mount point without following links.
#include "updater/walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "updater/ui.h"
#include "volumes/flash.h"
#include "volumes/roots.h"

const char TEMP_SUFFIX[] = ".quokka-new";

namespace {

const int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// One component below `dir`, opened as a directory; as `mode` says when it
// is not one.
int step_into(int dir, const char* name, WalkMode mode) {
  int fd = sys_openat(dir, name, DIR_FLAGS);
  if (fd >= 0 || mode == WALK_EXISTING) {
    if (fd < 0 && errno == ELOOP) errno = ENOTDIR;  // a link where a directory is wanted
    return fd;
  }
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return -1;
  if (errno != ENOENT && sys_unlinkat(dir, name, 0) != 0) return -1;
  if (sys_mkdirat(dir, name, 0755) != 0 && errno != EEXIST) return -1;
  return sys_openat(dir, name, DIR_FLAGS);
}

}  // namespace

int mount_read_only(const char* root_path) {
  const RootEntry* root = root_entry_for_path(root_path);
  if (root == nullptr || root->mount_dir == nullptr || root->fs_type == nullptr || root->fs_type == g_raw ||
      root->fs_type == g_package_file)
    return -1;
  if (root->source == g_mtd_device) {
    const FlashPartition* partition = root_flash_partition(root_path);
    return partition != nullptr ? flash_mount_partition(partition, root->mount_dir, root->fs_type, 1) : -1;
  }
  const char* device = root->source == g_emmc_device ? root->block_path : root->source;
  if (device == nullptr) return -1;
  sys_mkdir(root->mount_dir, 0755);  // on the ramdisk; an existing directory is fine
  bool ext = strncmp(root->fs_type, "ext", 3) == 0;
  if (sys_mount(device, root->mount_dir, root->fs_type, MS_RDONLY | MS_NOATIME | MS_NODEV | MS_NODIRATIME,
                ext ? "noload" : "") == 0)
    return 0;
  ui_error("Can't mount %s read-only (%s)", device, strerror(errno));
  return -1;
}

int open_mount_point(const char* root_path) {
  const RootEntry* root = root_entry_for_path(root_path);
  if (root == nullptr || root->mount_dir == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return sys_open(root->mount_dir, DIR_FLAGS);
}

int walk_directory(int dir, const char* path, WalkMode mode) {
  int fd = sys_openat(dir, ".", DIR_FLAGS);
  const char* c = path;
  while (fd >= 0 && *c != '\0') {
    const char* end = strchr(c, '/');
    size_t len = end != nullptr ? size_t(end - c) : strlen(c);
    char name[NAME_MAX + 1];
    if (len > NAME_MAX) {
      sys_close(fd);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, c, len);
    name[len] = '\0';
    c += len;
    while (*c == '/') c++;
    if (len == 0 || strcmp(name, ".") == 0) continue;
    if (strcmp(name, "..") == 0) {
      sys_close(fd);
      errno = EINVAL;
      return -1;
    }
    int next = step_into(fd, name, mode);
    int e = errno;
    sys_close(fd);
    errno = e;
    fd = next;
  }
  return fd;
}

int walk_parent(int dir, const char* path, WalkMode mode, char* leaf, size_t leaf_size) {
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  size_t n = strlen(name);
  if (n == 0 || n + 1 > leaf_size) {
    errno = n == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  memcpy(leaf, name, n + 1);
  if (slash == nullptr) return walk_directory(dir, "", mode);
  char parent[PATH_MAX];
  size_t p = size_t(slash - path);
  if (p + 1 > sizeof(parent)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(parent, path, p);
  parent[p] = '\0';
  return walk_directory(dir, parent, mode);
}

int remove_at(int dir, const char* name) {
  struct stat st;
  if (sys_fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return sys_unlinkat(dir, name, 0);
  int fd = sys_openat(dir, name, DIR_FLAGS);
  if (fd < 0) return -1;
  DIR* d = sys_fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    sys_close(fd);
    errno = e;
    return -1;
  }
  int result = 0;
  // Removing while reading: every entry not yet read is still read, and
  // the walk starts over until a pass removes nothing.
  for (bool removed = true; removed && result == 0;) {
    removed = false;
    rewinddir(d);
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      if (remove_at(dirfd(d), e->d_name) != 0) {
        result = -1;
        break;
      }
      removed = true;
    }
  }
  int e = errno;
  closedir(d);
  if (result != 0) {
    errno = e;
    return -1;
  }
  return sys_unlinkat(dir, name, AT_REMOVEDIR);
}
