// Files preserved across a factory reset: the device maker's list
// "/etc/resetFactory.cfg" names entries relative to the data partition and,
// identically, to the cache partition; before the data partition is formatted
// they are copied to the cache, and afterwards back. Every message here is a
// debug line for the log.
#include "preserve.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "volumes/roots.h"

int preserve_status = 0;

namespace {

const char kListPath[] = "/etc/resetFactory.cfg";
enum { MAX_ENTRIES = 50, ENTRY_BUFFER = 128, PATH_BUFFER = 128, COPY_PIECE = 4096 };
const uid_t kSystemUser = 1000;
const gid_t kSystemGroup = 1000;

struct PreserveList {
  int count;
  char entries[MAX_ENTRIES][ENTRY_BUFFER];
};

// Reads the list: "\n" and "\r\n" line ends removed, lines shorter than two
// characters skipped, lines longer than 127 characters taken in 127-character
// pieces, at most 50 entries.
void read_list(FILE* list, PreserveList* out) {
  out->count = 0;
  char line[ENTRY_BUFFER];
  while (out->count < MAX_ENTRIES && fgets(line, sizeof(line), list) != nullptr) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      line[--n] = '\0';
      if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    } else if (n > 0 && line[n - 1] == '\r') {
      // The piece ended between "\r" and its "\n": that is still a line end.
      int next = fgetc(list);
      if (next == '\n') {
        line[--n] = '\0';
      } else if (next != EOF) {
        ungetc(next, list);
      }
    }
    if (n < 2) continue;
    memcpy(out->entries[out->count++], line, n + 1);
  }
}

// Builds "<a><b>" into a PATH_BUFFER-sized buffer; false when it would not fit.
bool join_path(char* out, const char* a, const char* b) {
  int n = snprintf(out, PATH_BUFFER, "%s%s", a, b);
  return n >= 0 && n < PATH_BUFFER;
}

// Opens the directory named by the first `length` characters of the
// absolute `path`, every component opened from the root as a directory and
// without following a link: what the phone's apps plant on a partition
// (links, FIFOs, files where directories belong) is never gone through.
// With `create`, a missing directory is made, owned by the system user
// ("D:mkdir:" line). The descriptor, or -1 with errno (ENOENT: a component
// is missing; ENOTDIR: one is not a directory, or is a link).
int open_directory(const char* path, size_t length, bool create) {
  int dir = sys_open("/", O_RDONLY | O_DIRECTORY);
  size_t at = 0;
  while (dir >= 0) {
    while (at < length && path[at] == '/') at++;
    if (at >= length) return dir;
    size_t n = 0;
    while (at + n < length && path[at + n] != '/') n++;
    char component[PATH_BUFFER];
    if (n >= sizeof(component)) {
      sys_close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(component, path + at, n);
    component[n] = '\0';
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
    int next = sys_openat(dir, component, flags);
    if (next < 0 && errno == ENOENT && create) {
      fprintf(stderr, "D:mkdir:%.*s\n", int(at + n), path);
      bool made = sys_mkdirat(dir, component, 0777) == 0;
      next = sys_openat(dir, component, flags);
      if (next >= 0 && made) give_descriptor_to_system_user(next);
    }
    int error = errno;
    sys_close(dir);
    errno = error;
    dir = next;
    at += n;
  }
  return -1;
}

// The directory of a path's last component (opened as open_directory
// does) and, in `*name`, that component.
int open_parent(const char* path, bool create, const char** name) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') {
    errno = EINVAL;
    return -1;
  }
  *name = slash + 1;
  return open_directory(path, size_t(slash - path), create);
}

// Skips what is not a regular file (a link, FIFO, device, socket), as a
// missing source is skipped: it is nothing the list preserves.
int not_a_regular_file(const char* path) {
  fprintf(stderr, "D:%s is not a regular file, not copied.\n", path);
  return 0;
}

// Copies one listed path (or one file of a listed directory) and counts it
// when it failed.
void copy_one(const char* source, const char* destination, int direction, int* failed) {
  int r = oobe_file_copy(source, destination, direction);
  if (r < 0) {
    preserve_status = r;
    (*failed)++;
  }
}

// A listed directory: every entry directly inside it is copied like a file.
void copy_directory_entries(const char* source, const char* destination, int direction, int* failed) {
  int fd = open_directory(source, strlen(source), false);
  DIR* dir = fd >= 0 ? sys_fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    int error = errno;
    if (fd >= 0) sys_close(fd);
    // A listed directory the user never created has nothing to preserve,
    // nor has a link or a file in its place; one that exists but cannot be
    // read must stop the format of its partition.
    if (error == ENOENT) return;
    if (error == ENOTDIR) {
      fprintf(stderr, "D:%s is not a directory, not copied.\n", source);
      return;
    }
    fprintf(stderr, "D:open dir %s failed.\n", source);
    preserve_status = -7;
    (*failed)++;
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char from[PATH_BUFFER], to[PATH_BUFFER];
    if (!join_path(from, source, entry->d_name) || !join_path(to, destination, entry->d_name)) {
      fprintf(stderr, "D:path too long, not copied: %s%s\n", source, entry->d_name);
      preserve_status = -2;
      (*failed)++;
      continue;
    }
    copy_one(from, to, direction, failed);
  }
  closedir(dir);
}

}  // namespace

void give_to_system_user(const char* path) {
  sys_chown(path, kSystemUser, kSystemGroup);
  // Set after creation, so that the process's file-creation mask has no say.
  sys_chmod(path, 0777);
}

void give_descriptor_to_system_user(int fd) {
  sys_fchown(fd, kSystemUser, kSystemGroup);
  sys_fchmod(fd, 0777);
}

int open_preserved_source(const char* path) {
  const char* name;
  int dir = open_parent(path, false, &name);
  if (dir < 0) return -1;
  int fd = sys_openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  int error = errno == ELOOP ? ENOTDIR : errno;
  sys_close(dir);
  struct stat st;
  if (fd >= 0 && (sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    sys_close(fd);
    fd = -1;
    error = ENOTDIR;
  }
  errno = error;
  return fd;
}

off_t copy_descriptor(int in, int out, size_t piece) {
  char buffer[65536];
  if (piece == 0 || piece > sizeof(buffer)) piece = sizeof(buffer);
  off_t total = 0;
  for (;;) {
    ssize_t got = sys_read(in, buffer, piece);
    if (got < 0) {
      if (errno == EINTR) continue;
      return COPY_READ_FAILED;
    }
    if (got == 0) return total;
    if (sys_write_full(out, buffer, size_t(got)) != 0) return COPY_WRITE_FAILED;
    total += got;
  }
}

int preserve_copy_list(int direction, int* failed) {
  *failed = 0;
  FILE* list = sys_fopen(kListPath, "r");
  if (list == nullptr) {
    fprintf(stderr, "D:open %s failed..\n", kListPath);
    return -4;
  }
  static PreserveList entries;
  read_list(list, &entries);
  fprintf(stderr, "D:filenum: %d\n", entries.count);
  fclose(list);

  mount_root_path("CACHE:recovery");
  mount_root_path("DATA:VxUserdata");

  const char* source_dir;
  const char* destination_dir;
  if (direction == 1) {
    source_dir = "cache";
    destination_dir = "data_pseudo";
  } else if (direction == 0) {
    source_dir = "data_pseudo";
    destination_dir = "cache";
  } else {
    fprintf(stderr, "D:oobe_data_copy direction invalid.\n");
    return -1;
  }
  fprintf(stderr, "D:oobe to %s.\n", destination_dir);
  fprintf(stderr, "D:oobe_file_copy dstroot:%s\n", destination_dir);

  char source_root[PATH_BUFFER], destination_root[PATH_BUFFER];
  snprintf(source_root, sizeof(source_root), "/%s/", source_dir);
  snprintf(destination_root, sizeof(destination_root), "/%s/", destination_dir);
  for (int i = 0; i < entries.count; i++) {
    const char* entry = entries.entries[i];
    char source[PATH_BUFFER], destination[PATH_BUFFER];
    if (!join_path(source, source_root, entry) || !join_path(destination, destination_root, entry)) {
      // Refused rather than cut: a shortened path would copy the wrong file.
      fprintf(stderr, "D:path too long, not copied: %s%s\n", source_root, entry);
      preserve_status = -2;
      (*failed)++;
      continue;
    }
    fprintf(stderr, "D:src filename :%s\n", source);
    fprintf(stderr, "D:dst filename :%s\n", destination);
    size_t n = strlen(source);
    if (source[n - 1] == '/') {
      copy_directory_entries(source, destination, direction, failed);
    } else {
      copy_one(source, destination, direction, failed);
    }
  }
  return 0;
}

int oobe_data_copy(int direction) {
  int failed;
  return preserve_copy_list(direction, &failed);
}

// Copies one file. The CD-ROM image rule keyed on "/data/cdrom/autorun.iso"
// is deliberately not applied to the "/data_pseudo" copy: the normal system
// has always found the image as 1000:1000 0777, and the rule's mode 0444 on
// the "cdrom" directory would leave that directory unsearchable for the
// system user.
int oobe_file_copy(const char* source, const char* destination, int direction) {
  if (source == nullptr) {
    fprintf(stderr, "D:src_file is NULL.\n");
    return -2;
  }
  if (destination == nullptr) {
    fprintf(stderr, "D:dst_file is NULL.\n");
    return -2;
  }
  // Both paths are walked from the root without following links, and only
  // a regular file is read: a link planted at a listed entry is not the
  // way to another app's file or a raw partition, nor a FIFO a reset that
  // never ends.
  const char* source_name;
  int source_dir = open_parent(source, false, &source_name);
  struct stat source_stat;
  if (source_dir < 0 || sys_fstatat(source_dir, source_name, &source_stat, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    if (source_dir >= 0) sys_close(source_dir);
    if (error == ENOTDIR) return not_a_regular_file(source);  // a link or a file on its way
    fprintf(stderr, "D:File %s stat failed.\n", source);
    // Only a file that is not there has nothing to preserve.
    return error == ENOENT ? 0 : -7;
  }
  if (S_ISDIR(source_stat.st_mode)) {
    // Listed directories are copied one level deep; a directory below them
    // holds nothing the list names.
    fprintf(stderr, "D:%s is a directory, not copied.\n", source);
    sys_close(source_dir);
    return 0;
  }
  if (!S_ISREG(source_stat.st_mode)) {
    sys_close(source_dir);
    return not_a_regular_file(source);
  }
  int in = sys_openat(source_dir, source_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  sys_close(source_dir);
  if (in < 0 && errno == ELOOP) return not_a_regular_file(source);
  if (in < 0) {
    fprintf(stderr, "D:open src:%s failed.\n", source);
    return -7;
  }
  // What was opened is what is copied (it may have been replaced meanwhile).
  if (sys_fstat(in, &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
    sys_close(in);
    return not_a_regular_file(source);
  }

  const char* name;
  int destination_dir = open_parent(destination, true, &name);
  if (destination_dir < 0) {
    fprintf(stderr, "D:open dst:%s failed.\n", destination);
    sys_close(in);
    return -7;
  }
  struct stat destination_stat;
  bool destination_exists = sys_fstatat(destination_dir, name, &destination_stat, AT_SYMLINK_NOFOLLOW) == 0;
  uint32_t destination_size =
      destination_exists && S_ISREG(destination_stat.st_mode) ? uint32_t(destination_stat.st_size) : 0;
  if (direction == 0 && destination_size > uint32_t(source_stat.st_size)) {
    // The cache copy is the complete one an interrupted reset left; the data
    // side is a partial copy-back.
    fprintf(stderr, "D:Maybe lasttime recovery isn't done.\n");
    fprintf(stderr, "D:File in Cache is integrity, don't copy file to cache from data.\n");
    sys_close(destination_dir);
    sys_close(in);
    return -10;
  }
  if (destination_exists) {
    // A link in the destination's place is removed itself, never followed.
    fprintf(stderr, "D:dst_file %s exist, and delete it.\n", destination);
    sys_unlinkat(destination_dir, name, 0);
  }
  int out = sys_openat(destination_dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (out < 0) {
    fprintf(stderr, "D:open dst:%s failed.\n", destination);
    sys_close(destination_dir);
    sys_close(in);
    return -7;
  }

  off_t copied = copy_descriptor(in, out, COPY_PIECE);
  bool failed = copied < 0;
  if (copied == COPY_READ_FAILED) {
    fprintf(stderr, "D:read %s file error.\n", source);
  } else if (copied == COPY_WRITE_FAILED || (!failed && sys_fsync(out) != 0)) {
    failed = true;
    fprintf(stderr, "D:write %s file error.\n", destination);
  }
  if (failed) {
    fprintf(stderr, "D:delete the %s file.\n", destination);
    sys_close(in);
    sys_close(out);
    sys_unlinkat(destination_dir, name, 0);
    sys_close(destination_dir);
    return -9;
  }
  fprintf(stderr, "D:copy %s file ok\n", destination);
  give_descriptor_to_system_user(out);
  sys_close(in);
  sys_close(out);
  sys_close(destination_dir);
  sys_sync();
  return 0;
}
