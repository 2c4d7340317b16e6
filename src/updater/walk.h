// Paths below a root's mount point, walked one component at a time from
// the mount point without following a link: what the phone's own programs
// left on a partition (a link planted where the package puts a directory,
// a file or a temporary name) never carries a write, a deletion, an owner
// or a mode anywhere else.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The suffix of the temporary name a file or link is written under.
extern const char TEMP_SUFFIX[];

// How a walk treats a component that is not a directory.
enum WalkMode {
  WALK_EXISTING,  // fails: missing (ENOENT), a link or another kind (ENOTDIR)
  WALK_MAKE,      // missing: made (0755); a link or another kind: replaced by a directory
};

// Mounts the root of `root_path` read-only for a look at its files before
// anything is written: nothing on it changes (an ext3 journal is not
// replayed). 0, or -1 with the reason on the pipe.
int mount_read_only(const char* root_path);

// The mount point of the root of `root_path` ("DATA:apps"), opened as a
// directory. -1 with errno.
int open_mount_point(const char* root_path);
// The directory `path` (relative; "" or "." is `dir` itself) below the
// open directory `dir`, opened. -1 with errno.
int walk_directory(int dir, const char* path, WalkMode mode);
// The parent directory of `path` below `dir`, opened, and the last
// component into `leaf` (of `leaf_size` bytes). -1 with errno
// (ENAMETOOLONG when the component does not fit).
int walk_parent(int dir, const char* path, WalkMode mode, char* leaf, size_t leaf_size);
// Removes `name` in `dir`: a link or file itself, a directory with
// everything below it; nothing below is followed. 0 when nothing is left
// there (nothing there at all included), -1 with errno.
int remove_at(int dir, const char* name);
