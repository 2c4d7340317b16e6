// MTD flash partitions. The partition table is read from "/proc/mtd"; the
// reader and writer walk a partition one erase block at a time, stepping
// around bad blocks, blocks with uncorrectable ECC errors and blocks that
// fail to erase or verify, so a partition's data occupies its good blocks in
// order.
#include "volumes/flash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace {

// Device numbers 0 to 31 have a slot, and the number is also the index into the table.
const int PARTITION_SLOTS = 32;
const unsigned long MOUNT_FLAGS = MS_NOATIME | MS_NODEV | MS_NODIRATIME;  // 0xC04

// Allocated by the first scan and reused by later ones, so a pointer to a slot stays valid while a
// new scan may change what the slot holds.
FlashPartition* g_partitions = nullptr;
int g_partition_count = -1;  // -1 before the first scan and after a failed one

}  // namespace

struct PartitionReader {
  const FlashPartition* partition;
  char* buffer;      // one erase block
  // Equal to the erase size when the buffer has nothing left to give, which is also how a new
  // reader starts.
  size_t consumed;   // bytes of the buffer already handed out
  int fd;
};

struct PartitionWriter {
  const FlashPartition* partition;
  char* buffer;      // one erase block
  // Kept apart from the buffer because the block being written may be the buffer itself; a
  // read-back into it would destroy the data needed for a retry.
  char* scratch;     // read-back of a written block
  size_t waiting;    // bytes in the buffer not yet written
  int fd;
};

namespace {

void device_path(char* out, size_t size, const char* form, int number) { snprintf(out, size, form, number); }

// Opens the character device, which takes the MTD ioctls for erasing, ECC counts and bad blocks.
// Mounting goes through the block device instead.
int open_device(const FlashPartition* partition, int flags) {
  char path[64];
  device_path(path, sizeof(path), "/dev/mtd/mtd%d", partition->device_number);
  return sys_open(path, flags);
}

bool block_is_bad(int fd, off_t offset, int* result) {
  loff_t position = offset;
  *result = sys_ioctl(fd, MEMGETBADBLOCK, &position);
  return *result > 0;
}

// Reads the next good block at or after the descriptor's position into
// `data`, leaving the descriptor after it.
int read_block(const FlashPartition* partition, int fd, char* data) {
  const size_t size = partition->erase_size;
  mtd_ecc_stats before, after;
  // The driver's ECC counters are running totals, so a failure in the block about to be read shows
  // up as a difference from this snapshot.
  if (sys_ioctl(fd, ECCGETSTATS, &before) != 0) {
    fprintf(stderr, "mtd: ECCGETSTATS error (%s)\n", strerror(errno));
    return -1;
  }
  off_t offset = sys_lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  // Tries whole blocks until one is accepted. Rejected blocks are read into the same memory, so
  // data means something to the caller just when 0 is returned.
  for (; offset + off_t(size) <= off_t(partition->size); offset += size) {
    if (sys_lseek(fd, offset, SEEK_SET) != offset || sys_read(fd, data, size) != ssize_t(size)) {
      fprintf(stderr, "mtd: read error at 0x%08llx (%s)\n", (unsigned long long)offset, strerror(errno));
      continue;
    }
    if (sys_ioctl(fd, ECCGETSTATS, &after) != 0) {
      fprintf(stderr, "mtd: ECCGETSTATS error (%s)\n", strerror(errno));
      return -1;
    }
    // Corrected errors alone don't reject a block, as its bytes were repaired; a rise in the
    // failed count does.
    if (after.failed != before.failed) {
      fprintf(stderr, "mtd: ECC errors (%d soft, %d hard) at 0x%08llx\n", int(after.corrected - before.corrected),
              int(after.failed - before.failed), (unsigned long long)offset);
      // Makes the new totals the baseline. Without this, one uncorrectable block would make the
      // blocks after it look bad as well.
      before = after;
      continue;
    }
    int bad;
    block_is_bad(fd, offset, &bad);
    if (bad != 0) {
      fprintf(stderr, "mtd: MEMGETBADBLOCK returned %d at 0x%08llx (errno=%d)\n", bad, (unsigned long long)offset,
              errno);
      continue;
    }
    size_t i = 0;
    while (i < size && data[i] == 0) i++;
    if (i == size) {
      fprintf(stderr, "mtd: read all-zero block at 0x%08llx; skipping\n", (unsigned long long)offset);
      continue;
    }
    // The read has already moved the descriptor past this block, so the next call goes on with the
    // one after it.
    return 0;
  }
  errno = ENOSPC;
  return -1;
}

int erase_block(int fd, off_t offset, size_t size) {
  // MEMERASE takes a start and a length in bytes, and the start must lie on an erase block
  // boundary.
  erase_info_user erase = {uint32_t(offset), uint32_t(size)};
  return sys_ioctl(fd, MEMERASE, &erase);
}

// Writes `data` as one block at the next good block at or after the
// descriptor's position: erase, write, read back and compare, twice at most
// per block. 0 on success, non-zero on failure.
int write_block(PartitionWriter* context, const char* data) {
  const FlashPartition* partition = context->partition;
  const size_t size = partition->erase_size;
  const int fd = context->fd;
  off_t offset = sys_lseek(fd, 0, SEEK_CUR);
  if (offset < 0) return 1;
  // Moves on to the next block when one can't be used. With blocks of 0x20000 and the one at
  // 0x40000 bad, data meant for 0x40000 lands at 0x60000, and read_block steps over the same gap.
  for (; offset + off_t(size) <= off_t(partition->size); offset += size) {
    int bad;
    if (block_is_bad(fd, offset, &bad)) {
      fprintf(stderr, "mtd: not writing bad block at 0x%08lx\n", (unsigned long)offset);
      continue;
    }
    // Each attempt erases first, because flash has to be erased before it can be programmed again.
    for (int attempt = 0; attempt < 2; attempt++) {
      if (erase_block(fd, offset, size) < 0) {
        fprintf(stderr, "mtd: erase failure at 0x%08lx (%s)\n", (unsigned long)offset, strerror(errno));
        continue;
      }
      if (sys_lseek(fd, offset, SEEK_SET) != offset || sys_write(fd, data, size) != ssize_t(size)) {
        fprintf(stderr, "mtd: write error at 0x%08lx (%s)\n", (unsigned long)offset, strerror(errno));
      }
      // Reached after a write error too: whether the block holds the data is decided by the
      // comparison below, not by the write's result.
      if (sys_lseek(fd, offset, SEEK_SET) != offset || sys_read(fd, context->scratch, size) != ssize_t(size)) {
        fprintf(stderr, "mtd: re-read error at 0x%08lx (%s)\n", (unsigned long)offset, strerror(errno));
        continue;
      }
      if (memcmp(data, context->scratch, size) != 0) {
        fprintf(stderr, "mtd: verification error at 0x%08lx (%s)\n", (unsigned long)offset, strerror(errno));
        continue;
      }
      if (attempt > 0) fprintf(stderr, "mtd: wrote block after %d retries\n", attempt);
      // The read-back left the descriptor at the end of this block, which is where the next call
      // starts looking.
      return 0;
    }
    fprintf(stderr, "mtd: skipping write block at 0x%08lx\n", (unsigned long)offset);
    erase_block(fd, offset, size);
    // An erased block reads back as good data, so the reader would hand out
    // this skipped block in place of the one written after it: mark it bad,
    // so that readers and later writers step over it too.
    loff_t position = offset;
    sys_ioctl(fd, MEMSETBADBLOCK, &position);
  }
  errno = ENOSPC;
  return -1;
}

}  // namespace

int flash_list_partitions() {
  if (g_partitions == nullptr) {
    g_partitions = static_cast<FlashPartition*>(calloc(PARTITION_SLOTS, sizeof(FlashPartition)));
    if (g_partitions == nullptr) {
      errno = ENOMEM;
      return -1;
    }
  }
  // Empties the table before the new scan. This frees the names from the last one, so a name taken
  // from a slot must not be used across a call. On the first scan the names are null, which free
  // accepts.
  for (int i = 0; i < PARTITION_SLOTS; i++) {
    free(g_partitions[i].name);
    g_partitions[i].name = nullptr;
    g_partitions[i].device_number = -1;
  }
  // Success with no partitions gives 0, which differs from the -1 that marks a failed scan.
  g_partition_count = 0;

  char text[2048];
  int fd = sys_open("/proc/mtd", O_RDONLY);
  ssize_t n = fd < 0 ? -1 : sys_read(fd, text, sizeof(text) - 1);
  if (fd >= 0) sys_close(fd);
  if (n < 0) {
    g_partition_count = -1;
    return -1;
  }
  text[n] = '\0';

  for (char* line = text; line != nullptr;) {
    char* next = strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    int number;
    unsigned int size, erase_size;
    char name[64];
    // Device numbers outside the table are skipped: the table is indexed by
    // them and never grows.
    if (sscanf(line, "mtd%d: %x %x \"%63[^\"]", &number, &size, &erase_size, name) == 4 && number >= 0 &&
        number < PARTITION_SLOTS) {
      FlashPartition& slot = g_partitions[number];
      char* copy = strdup(name);
      if (copy == nullptr) {
        errno = ENOMEM;
        g_partition_count = -1;
        return -1;
      }
      // Counts a slot just the first time it is filled, so a repeated device number replaces the
      // entry without raising the count.
      if (slot.device_number < 0) g_partition_count++;
      free(slot.name);
      slot.device_number = number;
      slot.size = size;
      slot.erase_size = erase_size;
      slot.name = copy;
    }
    line = next;
  }
  return g_partition_count;
}

// Needs an earlier flash_list_partitions; without a table the answer is null. The result points
// into that table, and if two partitions share a name, the one with the lower device number wins.
const FlashPartition* flash_partition_named(const char* name) {
  if (g_partitions == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < PARTITION_SLOTS; i++) {
    const FlashPartition& p = g_partitions[i];
    if (p.device_number >= 0 && p.name != nullptr && strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

int flash_mount_partition(const FlashPartition* partition, const char* mount_point, const char* fs_type,
                          int read_only) {
  char device[64];
  device_path(device, sizeof(device), "/dev/block/mtdblock%d", partition->device_number);
  int rc = -1;
  if (!read_only) rc = sys_mount(device, mount_point, fs_type, MOUNT_FLAGS, nullptr);
  // Entered when read-only was asked for or when the writable mount failed. A caller that wanted
  // to write can therefore get 0 for a read-only mount, with just the printed line to tell.
  if (read_only || rc < 0) {
    rc = sys_mount(device, mount_point, fs_type, MOUNT_FLAGS | MS_RDONLY, nullptr);
    if (rc < 0) {
      printf("Failed to mount %s on %s: %s\n", device, mount_point, strerror(errno));
      return rc;
    }
    printf("Mount %s on %s read-only\n", device, mount_point);
  }
  struct stat st;
  rc = sys_stat(mount_point, &st);
  if (rc < 0) return rc;
  // A directory can't be passed through without its execute bits. Mode 0644, for example, becomes
  // 0755.
  if ((st.st_mode & 0111) != 0111) {
    printf("Fixing execute permissions for %s\n", mount_point);
    rc = sys_chmod(mount_point, st.st_mode | 0111);
    if (rc < 0) {
      printf("Couldn't fix permissions for %s: %s\n", mount_point, strerror(errno));
      return rc;
    }
  }
  return 0;
}

// Asks the driver instead of the scanned table, which has no write size. An output the caller
// doesn't need may be null, and on failure none of them is touched.
int flash_partition_geometry(const FlashPartition* partition, size_t* total_size, size_t* erase_size,
                             size_t* write_size) {
  int fd = open_device(partition, O_RDONLY);
  if (fd < 0) return -1;
  mtd_info_user info;
  int rc = sys_ioctl(fd, MEMGETINFO, &info);
  sys_close(fd);
  if (rc < 0) return -1;
  if (total_size != nullptr) *total_size = info.size;
  if (erase_size != nullptr) *erase_size = info.erasesize;
  if (write_size != nullptr) *write_size = info.writesize;
  return 0;
}

PartitionReader* flash_open_reader(const FlashPartition* partition) {
  PartitionReader* context = static_cast<PartitionReader*>(calloc(1, sizeof(PartitionReader)));
  if (context == nullptr) return nullptr;
  // The pointer is kept, not a copy, so the partition's slot must not be rescanned while the
  // reader is open.
  context->partition = partition;
  context->buffer = static_cast<char*>(malloc(partition->erase_size));
  context->consumed = partition->erase_size;
  // A failed allocation is turned into a bad descriptor, so both failures share one cleanup path.
  context->fd = context->buffer == nullptr ? -1 : open_device(partition, O_RDONLY);
  if (context->fd < 0) {
    free(context->buffer);
    free(context);
    return nullptr;
  }
  return context;
}

// Gives either the full length or -1, never a short count. With blocks of 131072, a first read of
// 300000 puts two blocks straight into the caller's memory, loads a third into the buffer and
// copies 37856 bytes from it; the next call starts with the 93216 left over.
ssize_t flash_read(PartitionReader* context, char* buffer, size_t length) {
  const FlashPartition* partition = context->partition;
  const size_t block = partition->erase_size;
  size_t done = 0;
  while (done < length) {
    size_t take = block - context->consumed;
    if (take > length - done) take = length - done;
    memcpy(buffer + done, context->buffer + context->consumed, take);
    context->consumed += take;
    done += take;
    while (context->consumed == block && length - done >= block) {
      if (read_block(partition, context->fd, buffer + done) != 0) return -1;
      done += block;
    }
    if (done < length) {
      if (read_block(partition, context->fd, context->buffer) != 0) return -1;
      // Set after the block has arrived, so a failed read doesn't make the buffer look full.
      context->consumed = 0;
    }
  }
  return ssize_t(length);
}

void flash_close_reader(PartitionReader* context) {
  sys_close(context->fd);
  free(context->buffer);
  free(context);
}

PartitionWriter* flash_open_writer(const FlashPartition* partition) {
  PartitionWriter* context = static_cast<PartitionWriter*>(calloc(1, sizeof(PartitionWriter)));
  if (context == nullptr) return nullptr;
  context->partition = partition;
  context->buffer = static_cast<char*>(malloc(partition->erase_size));
  context->scratch = static_cast<char*>(malloc(partition->erase_size));
  // Opened for reading as well as writing, because write_block reads each block back through the
  // same descriptor.
  context->fd = (context->buffer == nullptr || context->scratch == nullptr) ? -1 : open_device(partition, O_RDWR);
  if (context->fd < 0) {
    free(context->buffer);
    free(context->scratch);
    free(context);
    return nullptr;
  }
  return context;
}

// Collects data into whole blocks. With blocks of 131072, a write of 100000 just waits in the
// buffer; a further 200000 completes that block with 31072 bytes, writes another 131072 directly
// and leaves 37856 waiting. The returned length therefore means accepted, not stored: the tail
// reaches the flash in flash_erase_span or flash_close_writer.
ssize_t flash_write(PartitionWriter* context, const char* data, size_t length) {
  const size_t block = context->partition->erase_size;
  size_t done = 0;
  while (done < length) {
    if (context->waiting > 0 || length - done < block) {
      size_t take = block - context->waiting;
      if (take > length - done) take = length - done;
      memcpy(context->buffer + context->waiting, data + done, take);
      context->waiting += take;
      done += take;
    }
    if (context->waiting == block) {
      if (write_block(context, context->buffer) != 0) return -1;
      context->waiting = 0;
    }
    // Whole blocks skip the copy, but just while nothing waits in the buffer, or the data would be
    // written out of order.
    while (context->waiting == 0 && length - done >= block) {
      if (write_block(context, data + done) != 0) return -1;
      done += block;
    }
  }
  return ssize_t(length);
}

off_t flash_erase_span(PartitionWriter* context, int count) {
  const FlashPartition* partition = context->partition;
  const size_t block = partition->erase_size;
  if (context->waiting > 0) {
    // The flash is written in whole blocks, so the rest of a part-filled one is padded with zeros.
    // After this, further data starts in a new block.
    memset(context->buffer + context->waiting, 0, block - context->waiting);
    if (write_block(context, context->buffer) != 0) return -1;
    context->waiting = 0;
  }
  off_t offset = sys_lseek(context->fd, 0, SEEK_CUR);
  if (offset < 0) return -1;
  // Blocks from the descriptor to the partition's end: size 0x500000 at offset 0x60000 with blocks
  // of 0x20000 leaves 37. A negative count means all of them, and 0 just flushes the buffer.
  unsigned int left = (partition->size - (unsigned int)offset) / block;
  if (count < 0) {
    count = int(left);
  } else if ((unsigned int)count > left) {
    errno = ENOSPC;
    return -1;
  }
  // Bad blocks and failed erases use up the count too, so the span is a stretch of the partition,
  // not a number of erased blocks. The descriptor doesn't move, so a later write begins at the
  // start of the span.
  for (int i = 0; i < count; i++, offset += block) {
    int bad;
    if (block_is_bad(context->fd, offset, &bad)) {
      fprintf(stderr, "mtd: not erasing bad block at 0x%08lx\n", (unsigned long)offset);
    } else if (erase_block(context->fd, offset, block) < 0) {
      fprintf(stderr, "mtd: erase failure at 0x%08lx\n", (unsigned long)offset);
    }
  }
  return offset;
}

int flash_close_writer(PartitionWriter* context) {
  // An erase of no blocks, called for its flush of the waiting data. That last write can fail, so
  // a caller has to check the result of closing before it counts the data as stored. The writer is
  // freed in either case and can't be used again.
  off_t flushed = flash_erase_span(context, 0);
  int closed = sys_close(context->fd);
  free(context->buffer);
  free(context->scratch);
  free(context);
  return (flushed == -1 || closed != 0) ? -1 : 0;
}
