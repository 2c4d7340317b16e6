// The recovery driver: program entry and the run sequence.
#pragma once

// The program's entry (main calls this with its own arguments): finishes an
// interrupted factory reset, or runs the recovery. Returns 0 when it returns.
int recovery_main(int argc, char** argv);
// The recovery run: returns, with 0, only if the final restart request does.
// A factory-mode run never returns.
int run_recovery(int argc, char** argv);
// The charge flag from "/proc/app_info", or -1 when it cannot be read.
int read_charge_flag();
