// The recovery driver: program entry and the run sequence.
#pragma once

// The program's entry: resumes an interrupted factory reset, or runs the
// recovery (main calls this with its own arguments).
int recovery_main(int argc, char** argv);
