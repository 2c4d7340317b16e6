// The records of the misc partition: the boot control record and the
// device maker's record.
#pragma once

#include <stdint.h>

struct BootMessage {
  char command[32];
  char status[32];
  char recovery[1024];
};
static_assert(sizeof(BootMessage) == 1088, "BootMessage is 1088 bytes on the partition");

struct VendorMiscRecord {
  char magic[8];  // "MISC!!!!", no NUL
  int32_t which_parti;
  int32_t disable_charge;
  int32_t reserved;
};
static_assert(sizeof(VendorMiscRecord) == 20, "VendorMiscRecord is 20 bytes on the partition");

int read_boot_message(BootMessage* out);
int write_boot_message(const BootMessage* in);
// True when writing the record erases it first (MTD flash), so that a power
// cut in the write can leave no record at all.
bool boot_message_erased_before_written();
int set_disable_charge();
int clear_vendor_misc_record();
