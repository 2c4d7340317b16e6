// Whole-file read-only mappings for the archive reader.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "arclite/Zip/Zip.h"
#include "platform/platform.h"

// Measures from the descriptor's current position to the end of the file and then seeks back, so a
// successful call leaves the position as it was. A failed seek back counts as a failure too.
int file_extent(int fd, off_t* start, size_t* length) {
  off_t here = sys_lseek(fd, 0, SEEK_CUR);
  off_t end = here == -1 ? -1 : sys_lseek(fd, 0, SEEK_END);
  if (here != -1 && end != -1 && sys_lseek(fd, here, SEEK_SET) == -1) end = -1;
  if (here == -1 || end == -1) {
    printf("arclite: could not determine length of file\n");
    return -1;
  }
  if (end == here) {
    printf("arclite: file is empty\n");
    return -1;
  }
  *start = here;
  *length = (size_t)(end - here);
  return 0;
}

int map_file(int fd, MappedFile* out) {
  off_t start;
  size_t length;
  if (file_extent(fd, &start, &length) != 0) return -1;
  // `start` becomes the mmap offset, which must be a multiple of the page size; open_archive_fd
  // seeks to 0 first for this.
  void* addr = sys_mmap(nullptr, length, PROT_READ, MAP_FILE | MAP_SHARED, fd, start);
  if (addr == MAP_FAILED) {
    printf("arclite: mmap(%zu, R, FILE|SHARED, %d, %lld) failed: %s\n", length, fd, (long long)start,
           strerror(errno));
    return -1;
  }
  out->addr = out->base_addr = addr;
  out->length = out->base_length = length;
  return 0;
}

void unmap_file(MappedFile* map) {
  // A successful unmapping zeroes both base fields, so a second call ends here; a failed one keeps
  // them.
  if (map->base_addr == nullptr && map->base_length == 0) return;
  if (sys_munmap(map->base_addr, map->base_length) != 0) {
    printf("arclite: munmap(%p, %zu) failed: %s\n", map->base_addr, map->base_length,
           strerror(errno));
    return;
  }
  map->base_addr = nullptr;
  map->base_length = 0;
}
