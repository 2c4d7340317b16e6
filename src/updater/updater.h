// The update program: started by the recovery as
//   update-binary 3 PIPE_FD PACKAGE
// it reads the package's manifest, checks that the package is for this
// device and that everything it names is there, then runs its steps,
// reporting on the pipe. Exit status: 0 done, 1 a step failed, 2 bad
// arguments, package or manifest, 3 a package for another device.
#pragma once

enum { UPDATE_OK = 0, UPDATE_STEP_FAILED = 1, UPDATE_BAD_PACKAGE = 2, UPDATE_WRONG_DEVICE = 3 };

// The board this program was built for (the root table it carries).
extern const char UPDATER_BOARD_NAME[];

int updater_main(int argc, char** argv);
