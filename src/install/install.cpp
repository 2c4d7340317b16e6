// Installing one update package named by a root path: mount its volume,
// load the keys, verify the whole-file signature, and only then open the
// package as an archive and run the update program it carries.
//
// The package is opened and mapped once: the bytes hashed are the bytes the
// archive reader parses and the program is copied from, all of them taken
// from that one mapping and none read again, so neither a file renamed over
// the package's name nor a medium that serves other bytes on a second read
// can slip in bytes that were not verified. A writer that changes the open
// file itself is noticed by its size and times, and a rename by the path no
// longer naming the open file (PackageSnapshot): both are looked at after
// verification and again before the program starts. A file that shrinks
// while its mapping is read cannot fault the recovery, nor can a medium
// that fails under it (a card with bad sectors): the mapping is guarded
// (sys_mapping_guard_start), a lost or unreadable page reads as zeros and
// counts as a change or a read error. Such a package is refused as one that
// failed verification, with a line that says which it was.
// The program itself is handed the verified file through its descriptor.
#include "install/install.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "arclite/Zip/Zip.h"
#include "install/keys.h"
#include "install/update_program.h"
#include "install/verifier.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "volumes/roots.h"

namespace {

// Verification: the first quarter of the bar, expected to take a minute.
const float VERIFY_PORTION = 0.25f;
const int VERIFY_SECONDS = 60;

}  // namespace

InstallResult apply_update_package(const char* root_path) {
  screen_set_background(BACKDROP_INSTALLING);
  screen_print("Finding update package...\n");
  screen_show_indeterminate_progress();
  fprintf(stderr, "I:Update location: %s\n", root_path);

  if (mount_root_path(root_path) != 0) {
    screen_print("E:Can't mount %s\n", root_path);
    return InstallResult::Corrupt;
  }
  char path[4096];
  memset(path, 0, sizeof(path));
  if (root_path_to_fs_path(root_path, path, sizeof(path)) == nullptr) {
    screen_print("E:Bad path %s\n", root_path);
    return InstallResult::Corrupt;
  }

  screen_print("Opening update package...\n");
  fprintf(stderr, "I:Update file path: %s\n", path);
  int key_count = 0;
  VerifierKey* keys = load_public_keys(&key_count);
  if (keys == nullptr) {
    screen_print("E:Failed to load keys\n");
    return InstallResult::Corrupt;
  }
  fprintf(stderr, "I:%d key(s) loaded from %s\n", key_count, PUBLIC_KEYS_FILE);

  screen_print("Verifying update package...\n");
  screen_show_progress(VERIFY_PORTION, VERIFY_SECONDS);
  int fd = open_package(path);
  PackageSnapshot snapshot;
  MappedFile map;  // exactly the size the snapshot holds; stays empty on failure
  memset(&map, 0, sizeof(map));
  int verified = VERIFY_FAILURE;
  bool changed = false;
  bool guarded = false;
  if (fd >= 0) {
    if (!take_package_snapshot(fd, &snapshot)) {
      screen_print("E:failed to stat %s (%s)\n", path, strerror(errno));
    } else if (map_package(fd, path, snapshot.size, &map)) {
      // From here until the archive is closed, a page the file loses under
      // the mapping reads as zeros and marks the package changed.
      guarded = map.length == 0 || sys_mapping_guard_start(fd, map.addr, map.length) == 0;
      if (!guarded) {
        screen_print("E:failed to map %s (%s)\n", path, strerror(errno));
      } else {
        changed = !package_unchanged(fd, path, &snapshot);
        if (!changed) verified = verify_mapped(&map, path, keys, key_count);
      }
    }
  }
  free(keys);
  fprintf(stderr, "I:verify_file returned %d\n", verified);
  InstallResult result = InstallResult::Corrupt;
  // A fault while hashing is why the hash did not match: it is named.
  if (changed || sys_mapping_guard_faults() != 0 ||
      (verified == VERIFY_SUCCESS && !package_unchanged(fd, path, &snapshot))) {
    report_changed_package(path);
  } else if (verified != VERIFY_SUCCESS) {
    screen_print("E:signature verification failed\n");
  } else {
    ArchiveIndex archive;
    // The index takes over the descriptor and the mapping, even on failure.
    int opened = open_archive_mapping(fd, &map, path, &archive);
    fd = -1;
    if (opened != 0) {
      if (sys_mapping_guard_faults() != 0)
        report_changed_package(path);
      else
        screen_print("E:Can't open %s\n(%s)\n", path, "bad");
    } else {
      screen_print("Installing update...\n");
      result = run_update_program(path, &archive, &snapshot);
      bind_package_file(nullptr, nullptr);
      close_archive(&archive);
    }
  }
  unmap_file(&map);
  if (fd >= 0) sys_close(fd);
  if (guarded) sys_mapping_guard_stop();
  return result;
}

