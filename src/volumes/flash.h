// MTD flash partitions: the partition table from "/proc/mtd", mounting, and
// block-by-block reading and writing around bad and failing erase blocks.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct FlashPartition {
  int device_number;  // -1 in an empty slot
  unsigned int size;
  unsigned int erase_size;
  char* name;
};

struct PartitionReader;
struct PartitionWriter;

int flash_list_partitions();
const FlashPartition* flash_partition_named(const char* name);
int flash_mount_partition(const FlashPartition* partition, const char* mount_point,
                          const char* fs_type, int read_only);
int flash_partition_geometry(const FlashPartition* partition, size_t* total_size, size_t* erase_size,
                             size_t* write_size);

PartitionReader* flash_open_reader(const FlashPartition* partition);
ssize_t flash_read(PartitionReader* context, char* buffer, size_t length);
void flash_close_reader(PartitionReader* context);

PartitionWriter* flash_open_writer(const FlashPartition* partition);
ssize_t flash_write(PartitionWriter* context, const char* data, size_t length);
off_t flash_erase_span(PartitionWriter* context, int count);
int flash_close_writer(PartitionWriter* context);
