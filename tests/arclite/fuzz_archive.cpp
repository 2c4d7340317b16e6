// Fuzz target: any bytes as an archive file, opened, every entry looked up
// and read, and the whole archive extracted below a scratch directory.
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "arclite/Zip/Zip.h"
#include "fake_kernel.h"

namespace {

// A non-zero result from remove() ends the nftw walk.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// The set-up is done once per process and kept for later inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fake_kernel_reset();
    atexit(fake_kernel_cleanup);
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    ready = true;
  }
  fake_write_file("/tmp/f.zip", std::string((const char*)data, size));
  ArchiveIndex archive;
  if (open_archive("/tmp/f.zip", &archive) != 0) return 0;
  static unsigned char buffer[1 << 16];
  for (unsigned i = 0; i < archive.entry_count; i++) {
    const ArchiveEntry* entry = &archive.entries[i];
    std::string name(entry->name.str, entry->name.length);
    const ArchiveEntry* found = find_entry(&archive, name.c_str());
    // Each indexed entry must be found again under its own name; abort() reports a miss to the
    // fuzzer as a crash.
    if (found == nullptr || found->name.length != entry->name.length) abort();
    extract_entry_to_buffer(&archive, entry, buffer, sizeof(buffer));
    // This call is given no buffer size, so entries above 65536 bytes are kept from it.
    if (entry->uncompressed_length <= sizeof(buffer)) extract_entry_to_memory(&archive, entry, buffer);
    verify_entry_crc(&archive, entry);
  }
  // Limits the file-system work one input can cause.
  if (archive.entry_count <= 32) {
    mzExtractRecursive(&archive, "", "/tmp/x", 0, nullptr, nullptr, nullptr);
    // FTW_DEPTH visits contents before their directory, which remove() needs empty; FTW_PHYS keeps
    // the walk from following symbolic links.
    nftw(fake_host_path("/tmp/x").c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  close_archive(&archive);
  return 0;
}
