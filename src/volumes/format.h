// Running the formatting tools. Every formatting of this program goes
// through here, so that a tool that ran and failed is never taken for a
// formatted partition.
#pragma once

// Runs `command` through the shell. True when the shell ran it and the tool
// exited with at most `worst_exit`; `*status` gets what the shell call gave.
bool run_format_tool(const char* command, int worst_exit, int* status);
