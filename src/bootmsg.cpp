// The records of the misc partition shared with the boot loader and the
// normal system: the boot control record at byte 2048 (how this program gets
// its work and asks to be started again) and the device maker's 20-byte
// record at byte 0. On eMMC the partition is a block device written in
// place; on MTD flash the boot control record is the second page of the
// first three, rewritten as a whole.
#include "bootmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/flash.h"
#include "volumes/roots.h"

namespace {

const char MISC_ROOT[] = "MISC:";
const off_t BOOT_MESSAGE_OFFSET = 2048;
const char VENDOR_MISC_DEVICE[] = "/dev/block/mmcblk0p7";

// Opens the eMMC misc device positioned at the boot control record, or
// reports why not and gives -1.
int open_boot_message_device(const char* device) {
  int fd = sys_open(device, O_RDWR);
  if (fd < 0) {
    screen_print("E:####### open msic parti failed #######\n");
    return -1;
  }
  if (sys_lseek(fd, BOOT_MESSAGE_OFFSET, SEEK_SET) != BOOT_MESSAGE_OFFSET) {
    screen_print("E:####### lseek msic parti failed #######\n");
    sys_close(fd);
    return -1;
  }
  return fd;
}

// How much of an MTD misc partition holds the record: the first three pages,
// or as many more whole pages as a record starting at page 1 needs when the
// pages are smaller than half the record.
size_t flash_span(size_t page_size) {
  size_t pages = (page_size + sizeof(BootMessage) + page_size - 1) / page_size;
  return (pages < 3 ? 3 : pages) * page_size;
}

// The start of an MTD misc partition, read as one block. Gives the partition
// and fills `*pages` (malloc'd, flash_span bytes) and `*page_size`, or -1.
int read_flash_pages(const FlashPartition** partition, char** pages, size_t* page_size) {
  *partition = root_flash_partition(MISC_ROOT);
  if (*partition == nullptr || flash_partition_geometry(*partition, nullptr, nullptr, page_size) != 0 ||
      *page_size == 0) {
    screen_print("E:Can't find %s\n", MISC_ROOT);
    return -1;
  }
  PartitionReader* reader = flash_open_reader(*partition);
  if (reader == nullptr) {
    screen_print("E:Can't open %s\n(%s)\n", MISC_ROOT, strerror(errno));
    return -1;
  }
  size_t size = flash_span(*page_size);
  *pages = static_cast<char*>(malloc(size));
  ssize_t got = *pages == nullptr ? -1 : flash_read(reader, *pages, size);
  if (got != ssize_t(size)) screen_print("E:Can't read %s\n(%s)\n", MISC_ROOT, strerror(errno));
  flash_close_reader(reader);
  if (got != ssize_t(size)) {
    free(*pages);
    *pages = nullptr;
    return -1;
  }
  return 0;
}

int read_flash_boot_message(BootMessage* out) {
  const FlashPartition* partition;
  char* pages;
  size_t page_size;
  if (read_flash_pages(&partition, &pages, &page_size) != 0) return -1;
  memcpy(out, pages + page_size, sizeof(*out));
  free(pages);
  return 0;
}

int write_flash_boot_message(const BootMessage* in) {
  const FlashPartition* partition;
  char* pages;
  size_t page_size;
  if (read_flash_pages(&partition, &pages, &page_size) != 0) return -1;
  memcpy(pages + page_size, in, sizeof(*in));

  PartitionWriter* writer = flash_open_writer(partition);
  if (writer == nullptr) {
    screen_print("E:Can't open %s\n(%s)\n", MISC_ROOT, strerror(errno));
    free(pages);
    return -1;
  }
  size_t size = flash_span(page_size);
  ssize_t written = flash_write(writer, pages, size);
  free(pages);
  if (written != ssize_t(size)) {
    screen_print("E:Can't write %s\n(%s)\n", MISC_ROOT, strerror(errno));
    flash_close_writer(writer);
    return -1;
  }
  if (flash_close_writer(writer) != 0) {
    screen_print("E:Can't finish %s\n(%s)\n", MISC_ROOT, strerror(errno));
    return -1;
  }
  // An erased command reads as 0xff bytes; show it as empty. The field
  // need not end in a NUL.
  int shown = static_cast<unsigned char>(in->command[0]) == 0xff ? 0 : int(sizeof(in->command));
  fprintf(stderr, "I:Set boot command \"%.*s\"\n", shown, in->command);
  return 0;
}

}  // namespace

int read_boot_message(BootMessage* out) {
  const char* device = root_emmc_device(MISC_ROOT);
  if (device == nullptr) return read_flash_boot_message(out);
  int fd = open_boot_message_device(device);
  if (fd < 0) return -1;
  if (sys_read_full(fd, out, sizeof(*out)) != 0) {
    screen_print("E:####### read msic parti failed #######\n");
    sys_close(fd);
    return -1;
  }
  sys_close(fd);
  return 0;
}

int write_boot_message(const BootMessage* in) {
  const char* device = root_emmc_device(MISC_ROOT);
  if (device == nullptr) return write_flash_boot_message(in);
  int fd = open_boot_message_device(device);
  if (fd < 0) return -1;
  // Flushed before it counts as written: a run goes on to work that a power
  // cut must find again in the record ("boot-recovery" and its arguments).
  if (sys_write_full(fd, in, sizeof(*in)) != 0 || sys_fsync(fd) != 0) {
    screen_print("E:####### write msic parti failed #######\n");
    sys_close(fd);
    return -1;
  }
  sys_close(fd);
  return 0;
}

bool boot_message_erased_before_written() { return root_emmc_device(MISC_ROOT) == nullptr; }

// Runs on the battery monitor's thread before it restarts the device, so it
// names the device itself rather than going through the root table.
int set_disable_charge() {
  int fd = sys_open(VENDOR_MISC_DEVICE, O_RDWR);
  if (fd < 0) {
    screen_print("E:open misc failed\n");
    return 0;
  }
  VendorMiscRecord record;
  if (sys_read_full(fd, &record, sizeof(record)) != 0) {
    screen_print("E:read error\n");
    sys_close(fd);
    return 0;
  }
  screen_print("E:which_parti:%d\n disable_charge:%d\n ", int(record.which_parti), int(record.disable_charge));
  memcpy(record.magic, "MISC!!!!", sizeof(record.magic));
  record.disable_charge = 1;
  if (sys_lseek(fd, 0, SEEK_SET) != 0 || sys_write_full(fd, &record, sizeof(record)) != 0) {
    screen_print("E:write error\n");
    sys_close(fd);
    return 0;
  }
  sys_close(fd);
  sys_sync();
  return 1;
}

int clear_vendor_misc_record() {
  const char* device = root_emmc_device(MISC_ROOT);
  if (device == nullptr) return -1;  // the record exists on eMMC only
  int fd = sys_open(device, O_RDWR);
  if (fd < 0) {
    screen_print("E:####### open msic parti failed #######\n");
    return -1;
  }
  VendorMiscRecord zero;
  memset(&zero, 0, sizeof(zero));
  if (sys_write_full(fd, &zero, sizeof(zero)) != 0) {
    screen_print("E:####### write msic parti failed #######\n");
    sys_close(fd);
    return -1;
  }
  sys_close(fd);
  return 0;
}
