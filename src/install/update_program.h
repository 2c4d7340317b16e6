// Running the update program that a verified package carries.
//
// The contract with update programs: the entry
// "META-INF/com/quokka/halcyon/update-binary" is copied to
// "/tmp/update_binary" and started with the arguments "3" (the protocol
// version), the number of the command pipe's write descriptor, and the
// package's file-system path. It writes lines to the pipe:
//   progress <fraction> <seconds>   a new segment of fraction * 0.75 of the bar
//   set_progress <fraction>         position within the current segment
//   ui_print [text]                 text to the screen, or a line end alone
// and exits with status 0 on success.
#pragma once

#include "arclite/Zip/Zip.h"
#include "install/install.h"

extern const char UPDATE_PROGRAM_ENTRY[];
extern const char UPDATE_PROGRAM_PATH[];

InstallResult run_update_program(const char* package_path, const ArchiveIndex* archive);
// Acts on one line the update program wrote (modified in place).
void handle_update_command(char* line);
