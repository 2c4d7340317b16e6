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

bool missing_error(int error) { return error == ENOENT || error == ENOTDIR; }

// Creates every missing directory of `destination` above its last component.
void make_parent_directories(const char* destination) {
  char prefix[PATH_BUFFER];
  for (const char* slash = strchr(destination + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
    size_t n = size_t(slash - destination);
    if (n >= sizeof(prefix)) return;
    memcpy(prefix, destination, n);
    prefix[n] = '\0';
    struct stat st;
    if (sys_stat(prefix, &st) == 0) continue;
    fprintf(stderr, "D:mkdir:%s\n", prefix);
    sys_mkdir(prefix, 0777);
    give_to_system_user(prefix);
  }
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
  DIR* dir = sys_opendir(source);
  if (dir == nullptr) {
    // A listed directory the user never created has nothing to preserve; one
    // that exists but cannot be read must stop the format of its partition.
    if (missing_error(errno)) return;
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
  struct stat source_stat;
  if (sys_stat(source, &source_stat) != 0) {
    fprintf(stderr, "D:File %s stat failed.\n", source);
    // Only a file that is not there has nothing to preserve.
    return missing_error(errno) ? 0 : -7;
  }
  if (S_ISDIR(source_stat.st_mode)) {
    // Listed directories are copied one level deep; a directory below them
    // holds nothing the list names.
    fprintf(stderr, "D:%s is a directory, not copied.\n", source);
    return 0;
  }

  make_parent_directories(destination);

  int in = sys_open(source, O_RDONLY);
  if (in < 0) {
    fprintf(stderr, "D:open src:%s failed.\n", source);
    return -7;
  }
  struct stat destination_stat;
  bool destination_exists = sys_stat(destination, &destination_stat) == 0;
  uint32_t destination_size = destination_exists ? uint32_t(destination_stat.st_size) : 0;
  if (direction == 0 && destination_size > uint32_t(source_stat.st_size)) {
    // The cache copy is the complete one an interrupted reset left; the data
    // side is a partial copy-back.
    fprintf(stderr, "D:Maybe lasttime recovery isn't done.\n");
    fprintf(stderr, "D:File in Cache is integrity, don't copy file to cache from data.\n");
    sys_close(in);
    return -10;
  }
  if (destination_exists) {
    fprintf(stderr, "D:dst_file %s exist, and delete it.\n", destination);
    sys_unlink(destination);
  }
  int out = sys_open(destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (out < 0) {
    fprintf(stderr, "D:open dst:%s failed.\n", destination);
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
    sys_unlink(destination);
    return -9;
  }
  fprintf(stderr, "D:copy %s file ok\n", destination);
  give_to_system_user(destination);
  sys_close(in);
  sys_close(out);
  sys_sync();
  return 0;
}
