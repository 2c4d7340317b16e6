// Checkpoints of an interrupted factory reset, kept on the misc partition,
// and the fixed procedures that finish the reset at the next start.
#pragma once

#include <stdint.h>

// 32 bytes at offset 1024 of the misc partition.
struct CheckpointRecord {
  char magic[10];     // "checkpoint"; anything else: no checkpoint at all
  char zero1[6];
  char flags[6];      // flags[n] == 'Z': checkpoint n is set
  // Spare bytes, zero in every record set_checkpoint writes:
  char owed;          // 'C' with checkpoint 2: the reset is over but its copy
                      // back is still owed; the data partition must not be
                      // formatted again
  uint8_t attempts;   // resumes started since the checkpoint was set
  char zero2[8];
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

// A reset whose copy back failed: checkpoint 2 with the owed mark.
void owe_copy_back();
// True when checkpoint 2 is set with the owed mark.
bool copy_back_owed();

// How many starts may try to finish one stage of a reset.
enum { RESUME_ATTEMPTS = 3 };
// What a start does about a set checkpoint (lowest of 1 to 3 in `*n`):
// nothing; the resume of the fixed procedure; the owed copy back, in the
// recovery run (at every start until it succeeds); or giving up, in the
// recovery run, when the stage has been tried RESUME_ATTEMPTS times.
enum PendingReset { RESET_NONE, RESET_RESUME, RESET_COPY_BACK, RESET_GIVE_UP };
PendingReset pending_reset(int* n);
// Counts a start's attempt at the set checkpoint's stage, durably, and
// gives the count.
int count_resume_attempt();
// The recovery run's part, once the screen is up: tries an owed copy back,
// or gives up on a stage tried too often (telling the user why and
// withdrawing the request that started the reset; a stage-2 give-up leaves
// the copy back owed). False when the screen shows a failure.
bool finish_pending_reset();

// The fixed partitions: 0 cache, 1 data. Erasing gives 0, or -1 when the
// tool did not run cleanly.
int erase_partition(int which);
void mount_partition(int which);
void umount_partition(int which);
// The two fixed preserved files; direction 0 copies data to cache, 1 back.
// 0 copied, 1 nothing to copy (no source), -1 the source was not copied
// completely.
int file_copy(int direction);
int file_copy_2(int direction);

void checkpoint_screen();
// 0 when the stage completed and moved the record on; -1 when a copy
// failed, -2 when a partition was not formatted, leaving the stage's
// checkpoint set.
int checkpoint_stage_one();
int checkpoint_stage_two();
// Restarts the device; returns -2 without restarting when the cache was
// not formatted (checkpoint 3 stays set).
int checkpoint_finish();
// Finishes the reset from checkpoint 1, 2 or 3 and restarts the device;
// counts the attempt.
void resume_from_checkpoint(int n);
