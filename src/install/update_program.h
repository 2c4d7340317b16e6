// Running the update program that a verified package carries.
//
// The contract with update programs: the entry
// "META-INF/com/quokka/halcyon/update-binary" is copied to
// "/tmp/update_binary" and started with the arguments "3" (the protocol
// version), the number of the command pipe's write descriptor, and a path
// that opens the verified package file: "/proc/self/fd/N", N being the
// package's descriptor, which the program inherits (a file renamed over the
// package's name later is not what it opens). It writes lines to the pipe:
//   progress <fraction> <seconds>   a new segment of fraction * 0.75 of the bar
//   set_progress <fraction>         position within the current segment
//   ui_print [text]                 text to the screen, or a line end alone
// and exits with status 0 on success. A progress or set_progress line whose
// fraction is not a number from 0 to 1 (NaN, infinite, negative, larger) or
// whose seconds are not an integer from 0 to INT_MAX is ignored with a "W:"
// line in the log: numbers from the program never reach the bar unchecked.
// The program starts with the standard streams, the pipe's write end and the
// package's descriptor and nothing else; its end ends the serving even when
// a child it left behind keeps the pipe open. A program killed by a signal
// is reported with the signal's number. A ui_print text the program left
// without its line end is ended before the recovery's next line.
#pragma once

#include <stddef.h>
#include <sys/types.h>
#include <time.h>

#include "arclite/Zip/Zip.h"
#include "install/install.h"

extern const char UPDATE_PROGRAM_ENTRY[];
extern const char UPDATE_PROGRAM_PATH[];

// What the package file was when it was opened (through its one descriptor).
struct PackageSnapshot {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified, changed;
};
bool take_package_snapshot(int fd, PackageSnapshot* out);
// The descriptor still shows the file of `snapshot`, same size and times,
// `path` still names that file, and no read of its guarded mapping found a
// page the file had lost (sys_mapping_guard_faults).
bool package_unchanged(int fd, const char* path, const PackageSnapshot* snapshot);
// The refusal of a package that changed under its descriptor, or whose
// medium failed while it was read (a read error seen by the mapping guard):
// an "E:" line naming it, then the failed verification.
void report_changed_package(const char* package_path);

// With a snapshot, a package that changed since it was taken is refused
// (InstallResult::Corrupt) before its program starts.
InstallResult run_update_program(const char* package_path, const ArchiveIndex* archive,
                                 const PackageSnapshot* snapshot = nullptr);
// Acts on one line the update program wrote (modified in place).
void handle_update_command(char* line);

// Cuts what the program writes into the lines the commands are read from:
// up to a line end, or 1023 characters of a longer line, each handled as a
// line of its own. Start with `length` 0; finish hands on the rest.
struct UpdateLineReader {
  char line[1024];
  size_t length;
};
void update_lines_feed(UpdateLineReader* reader, const char* data, size_t count);
void update_lines_finish(UpdateLineReader* reader);
