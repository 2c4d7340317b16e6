// Where a run's arguments come from, and the steps that finish a run.
#pragma once

#include <stdio.h>
#include <sys/types.h>

// On return the count and vector hold the arguments to parse; the vector and
// its texts stay valid until the next call.
void collect_arguments(int* count, char*** vector);
void complete_run(const char* send_intent);
// Appends what "/tmp/recovery.log" gained since the last copy to
// "CACHE:recovery/log" (complete_run does it too).
void copy_new_log();
// Stores "boot-recovery" with these arguments (a null-terminated list, no
// program name) in the boot control record, so that a start after a power
// cut does this work (an argument that does not fit is cut, and the log
// says so). 0, or -1 when the record was not stored.
int store_recovery_request(const char* const* arguments);
FILE* open_root_file(const char* root_path, const char* mode);
int close_root_file(FILE* stream, const char* name);

// Set by a factory request; the run then ends waiting instead of rebooting.
extern bool factory_mode;
// True when the boot control record holds a factory request (the stored
// request of a factory-mode run).
bool factory_request_stored();
// The end of a factory-mode run: the result of the preserved-file copies on
// the screen, then nothing but waiting. The maker's factory line reads the
// result off the screen and switches the device off from outside.
[[noreturn]] void factory_wait(bool backup_ok);
// How much of "/tmp/recovery.log" is already in "CACHE:recovery/log".
extern off_t log_copy_offset;
