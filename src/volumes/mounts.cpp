// The table of mounted volumes. Whether something is mounted is always
// what the kernel says in "/proc/mounts", never what this program remembers
// mounting, so every lookup is preceded by a fresh scan.
#include "volumes/mounts.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

int unmount_error_status = 0;

namespace {

const int INITIAL_ROWS = 32;
const size_t MOUNTS_FIRST_READ = 4096;

MountRecord* g_rows = nullptr;
int g_capacity = 0;
int g_count = 0;

void release_row(MountRecord* row) {
  free(row->source);
  free(row->mount_dir);
  free(row->fs_type);
  free(row->options);
  *row = MountRecord{nullptr, nullptr, nullptr, nullptr};
}

// Room for one more row; the table doubles when the kernel lists more volumes
// than it holds, and when that fails the further lines are left out.
bool have_room() {
  if (g_count < g_capacity) return true;
  int capacity = g_capacity * 2;
  MountRecord* rows = static_cast<MountRecord*>(realloc(g_rows, capacity * sizeof(MountRecord)));
  if (rows == nullptr) return false;
  memset(rows + g_capacity, 0, (capacity - g_capacity) * sizeof(MountRecord));
  g_rows = rows;
  g_capacity = capacity;
  return true;
}

// Takes the next whitespace-separated word of [*cursor, end), copying at most
// `max` characters of it; the rest of an overlong word is dropped, so it does
// not turn into the next field.
bool next_word(const char** cursor, const char* end, char* out, size_t max) {
  const char* p = *cursor;
  while (p < end && isspace(static_cast<unsigned char>(*p))) p++;
  if (p == end) return false;
  size_t n = 0;
  while (p < end && !isspace(static_cast<unsigned char>(*p))) {
    if (n < max) out[n++] = *p;
    p++;
  }
  out[n] = '\0';
  *cursor = p;
  return true;
}

// One line of "/proc/mounts": device, mount point, type, options. The words
// are taken from this line only; a short line adds nothing.
void parse_line(const char* line, const char* end) {
  char words[4][128];
  const size_t limits[4] = {63, 63, 63, 127};
  const char* cursor = line;
  int matches = 0;
  while (matches < 4 && next_word(&cursor, end, words[matches], limits[matches])) matches++;
  if (matches < 4) {
    int shown = end - line < 40 ? int(end - line) : 40;
    printf("matches was %d on <<%.*s>>\n", matches, shown, line);
    return;
  }
  if (!have_room()) return;
  MountRecord row = {strdup(words[0]), strdup(words[1]), strdup(words[2]), strdup(words[3])};
  if (row.source == nullptr || row.mount_dir == nullptr || row.fs_type == nullptr || row.options == nullptr) {
    release_row(&row);
    return;
  }
  g_rows[g_count++] = row;
}

// The whole of "/proc/mounts", however long, NUL-terminated (malloc'd), with
// its length in `*length`; null when it cannot be read. The volumes this
// program mounts are listed last, so a table cut short would miss them.
char* read_mounts_file(size_t* length) {
  int fd = sys_open("/proc/mounts", O_RDONLY);
  if (fd < 0) return nullptr;
  size_t size = MOUNTS_FIRST_READ, used = 0;
  char* text = static_cast<char*>(malloc(size));
  for (;;) {
    if (text == nullptr) break;
    if (used + 1 == size) {
      char* bigger = static_cast<char*>(realloc(text, size * 2));
      if (bigger == nullptr) {
        free(text);
        text = nullptr;
        break;
      }
      text = bigger;
      size *= 2;
    }
    ssize_t got = sys_read(fd, text + used, size - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      free(text);
      text = nullptr;
      break;
    }
    if (got == 0) {
      text[used] = '\0';
      *length = used;
      break;
    }
    used += size_t(got);
  }
  sys_close(fd);
  return text;
}

}  // namespace

int reload_mount_table() {
  if (g_rows == nullptr) {
    g_rows = static_cast<MountRecord*>(calloc(INITIAL_ROWS, sizeof(MountRecord)));
    if (g_rows == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    g_capacity = INITIAL_ROWS;
  } else {
    for (int i = 0; i < g_count; i++) release_row(&g_rows[i]);
  }
  g_count = 0;

  size_t got = 0;
  char* text = read_mounts_file(&got);
  if (text == nullptr) return -1;

  // Text after the last newline is a line too; empty lines carry nothing.
  const char* text_end = text + got;
  for (const char* line = text; line < text_end;) {
    const char* newline = static_cast<const char*>(memchr(line, '\n', text_end - line));
    const char* line_end = newline != nullptr ? newline : text_end;
    if (line_end > line) parse_line(line, line_end);
    line = line_end + 1;
  }
  free(text);
  return 0;
}

const MountRecord* mount_record_for_dir(const char* directory) {
  for (int i = 0; i < g_count; i++) {
    const MountRecord* row = &g_rows[i];
    if (row->mount_dir != nullptr && strcmp(row->mount_dir, directory) == 0) return row;
  }
  return nullptr;
}

int unmount_mounted_volume(const MountRecord* volume) {
  int result = sys_umount(volume->mount_dir);
  if (result != 0) {
    fprintf(stderr, "unmount_mounted_volume umount error  \n");
    unmount_error_status = -2;
    return result < 0 ? result : -1;
  }
  // The row is one of ours; the const is for callers, not for this owner.
  release_row(const_cast<MountRecord*>(volume));
  return 0;
}
