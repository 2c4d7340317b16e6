// Runs the GNU binutils for ARM (host programs, also reachable from a test
// running under qemu-arm) to assemble texts and disassemble words.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Assembles one instruction per line (ARM state, ARMv5TE, divided syntax)
// and returns the words, or an empty vector with `error` set.
std::vector<uint32_t> gnu_assemble(const std::vector<std::string>& lines, std::string* error);

// Disassembles the words as if the first sat at `address`; one text per
// word ("mnemonic\toperands", registers named r0-r15), or empty on failure.
std::vector<std::string> gnu_disassemble(const std::vector<uint32_t>& words, uint32_t address);
