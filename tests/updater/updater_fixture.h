// The update program's tests: a phone's eMMC on the fake kernel, packages
// made by mkupdate (or by Python's zipfile from a hand-written manifest),
// and runs of the program in a child process that a power cut can end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake/fake_test.h"

extern const char kSystemDevice[];  // SYSTEM:
extern const char kDataDevice[];    // DATA:
extern const char kCacheDevice[];   // CACHE: (its files are those below "/cache")

// A host directory for the test's inputs, removed with the fixture.
class UpdaterTest : public FakeKernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string host_dir_;
  // A host file below host_dir_ with `content`; returns its path.
  std::string host_file(const std::string& name, const std::string& content, int mode = 0644);
};

// Runs a shell command on the host; its exit status.
int host_run(const std::string& command);
// mkupdate with `args` (after --board and --update-binary), writing the
// package to the fake root's "/tmp/update.zip". True when it succeeded.
bool make_package(const std::string& host_dir, const std::string& args, const std::string& board = "emmc");
// A package of the files below `dir` (a host directory), zipped by Python's
// zipfile, at the fake root's "/tmp/update.zip".
bool zip_package(const std::string& dir);

// The fake phone: SYSTEM: and DATA: devices of `size` bytes, a CACHE:
// device, and their mount points, a shell whose mke2fs empties the mount point of the partition it
// formats, as the real one empties the file system.
void make_emmc(size_t system_size = 8 << 20, size_t data_size = 1 << 20);

struct RunResult {
  int status;          // the exit status, or -1 when the power was cut
  std::string pipe;    // what the program wrote to its pipe
  std::string log;     // its standard error
};
// One run of the update program on "/tmp/update.zip", in a child process;
// the power is cut at its `cut_at`th storage call (0: never). Nothing stays
// mounted afterwards (a start of the phone).
RunResult run_updater(long cut_at = 0);
// One run of the update program in this process, so that the fake kernel's
// records of it (mount calls, flags, options) can be read; its exit status,
// its pipe written to "/tmp/progress", its standard output into `out`.
int run_here(std::string* out = nullptr);

// Every file, directory and link below `dir` of the fake root: path ->
// "d MODE UID:GID", "f MODE UID:GID CONTENT" or "l UID:GID TARGET".
std::map<std::string, std::string> tree_state(const std::string& dir);
// The same for a host directory as the package should install it, with
// owners and modes from `owners` (path -> "MODE UID:GID") or the defaults.
std::map<std::string, std::string> expected_tree(const std::string& host_dir,
                                                 const std::map<std::string, std::string>& owners);
std::string random_bytes(size_t n, unsigned seed);
// The whole content of a host file (empty when it cannot be read).
std::string slurp(const std::string& host);
// What a shell command writes to its standard output.
std::string slurp_command(const std::string& command);
