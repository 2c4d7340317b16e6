// A phone's storage on the fake kernel for the wipe tests: the cache, data
// and misc block devices, their mount points, and a shell whose ext tools
// behave like the real ones as far as the files on a partition go.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake/fake_kernel.h"

// Block devices and mount points of a fresh phone; installs fake_ext_tools.
void make_phone();

// The shell handler: "mke2fs" on a partition that is not mounted empties its
// mount-point directory (leaving "lost+found"); on a mounted one it refuses,
// as the real tool does. Every other command succeeds and changes nothing.
int fake_ext_tools(const std::string& command);

// Every file and directory below `dir` (directories end in "/"), with the
// files' contents.
std::map<std::string, std::string> tree(const std::string& dir);

// The 32-byte checkpoint record and the 32-byte boot command, as stored.
std::string misc_bytes(long offset, size_t length);
void put_misc_bytes(long offset, const std::string& bytes);
// "" when no checkpoint is set, else the set numbers ("1", "12" ...).
std::string set_checkpoints();

// One start of the phone: recovery_main with `args` (the first is the
// program's name) in a child process, with its output to /dev/null and its
// restart ending it. A power cut ends it at its nth storage-changing call
// from the start (0: no cut). Nothing stays mounted across a start.
enum Outcome { CUT, RESTARTED, OTHER };
Outcome start_phone(const std::vector<std::string>& args, long cut_at);
