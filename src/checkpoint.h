// Checkpoints of an interrupted factory reset, kept on the misc partition,
// and the fixed procedures that finish the reset at the next start.
#pragma once

#include <stdint.h>

// 32 bytes at offset 1024 of the misc partition.
struct CheckpointRecord {
  char magic[10];     // "checkpoint"; anything else: no checkpoint at all
  char zero1[6];
  char flags[6];      // flags[n] == 'Z': checkpoint n is set
  char zero2[10];
};
static_assert(sizeof(CheckpointRecord) == 32, "CheckpointRecord is 32 bytes on the partition");

// op 0 reads the record into `buffer`, 1 writes it, 2 clears the record,
// 3 clears the boot command (2 and 3 take no buffer); others do nothing.
// 0, -1 when the device cannot be opened, -2 for any other failure.
int checkpoint_ops(void* buffer, int op);
// 0 set, 1 not set, 2 invalid number or no valid record.
int read_checkpoint(int n);
// The lowest set checkpoint among 1 to 4, else 5.
int find_checkpoint();
// 0 (also when the write failed), 2 for an invalid number.
int set_checkpoint(int n);
// 1 when checkpoint n was set and is now cleared, else 2.
int clear_checkpoint(int n);

// The fixed partitions: 0 cache, 1 data.
void erase_partition(int which);
void mount_partition(int which);
void umount_partition(int which);
// The two fixed preserved files; direction 0 copies data to cache, 1 back.
// 0 copied, 1 nothing to copy (no source), -1 the source was not copied
// completely.
int file_copy(int direction);
int file_copy_2(int direction);

void checkpoint_screen();
// 0 when the stage completed and moved the record on; -1 when a copy
// failed, leaving the stage's checkpoint set.
int checkpoint_stage_one();
int checkpoint_stage_two();
void checkpoint_finish();
// Finishes the reset from checkpoint 1, 2 or 3 and restarts the device.
void resume_from_checkpoint(int n);
