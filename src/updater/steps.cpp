// Running the steps: formatting and mounting through the root table, images
// onto eMMC block devices and MTD partitions, trees of files, deletions.
#include "updater/steps.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "install/sha1.h"
#include "platform/platform.h"
#include "updater/delta.h"
#include "updater/ui.h"
#include "updater/walk.h"
#include "volumes/flash.h"
#include "volumes/roots.h"

namespace {

// One buffer for every piece of every step: memory stays the same whatever
// the size of an image.
unsigned char g_piece[PIECE_BYTES];

// The roots this program mounted (by their names in the root table).
const char* g_mounted[32];
size_t g_mounted_count = 0;

bool same_digest(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, SHA1_DIGEST_SIZE) == 0; }

const char* hex(const unsigned char* digest) {
  static char text[2][41];
  static int which = 0;
  which ^= 1;
  sha1_hex(digest, text[which]);
  return text[which];
}

// SHA-1 of the first `length` bytes read from `fd` at its position. 0, or -1
// with errno (a short file: EIO).
int hash_fd(int fd, uint64_t length, unsigned char digest[SHA1_DIGEST_SIZE]) {
  Sha1State sha;
  sha1_init(&sha);
  while (length > 0) {
    size_t want = length < sizeof(g_piece) ? size_t(length) : sizeof(g_piece);
    if (sys_read_full(fd, g_piece, want) != 0) return -1;
    sha1_update(&sha, g_piece, unsigned(want));
    length -= uint64_t(want);
  }
  memcpy(digest, sha1_final(&sha), SHA1_DIGEST_SIZE);
  return 0;
}

// ---- pieces from the package to storage ------------------------------------

// Where the pieces go: a descriptor (synced every SYNC_BYTES), or an MTD
// writer (whose blocks are on the flash, read back, when it has taken them).
struct Sink {
  int fd;
  PartitionWriter* flash;
  size_t erase_size;
  size_t fill;        // bytes waiting in g_piece
  uint64_t limit;     // the manifest's size of the entry: never more is written
  uint64_t taken;     // bytes handed on to the descriptor or the writer
  uint64_t synced;    // bytes known to be on storage
  uint64_t progress_base;   // the segment's bytes before this sink's
  uint64_t progress_total;  // the segment's bytes in all
  int error;          // errno of the first failure, 0 while none
  bool overrun;       // the entry gave more than `limit`
};

void sink_start(Sink* s, int fd, PartitionWriter* flash, size_t erase_size, uint64_t limit, uint64_t base,
                uint64_t total) {
  memset(s, 0, sizeof(*s));
  s->fd = fd;
  s->limit = limit;
  s->flash = flash;
  s->erase_size = erase_size;
  s->progress_base = base;
  s->progress_total = total;
}

bool sink_sync(Sink* s) {
  if (s->flash == nullptr) {
    if (sys_fsync(s->fd) != 0) {
      s->error = errno;
      return false;
    }
    s->synced = s->taken;
  } else {
    // A partial block waits in the writer until the next one or the close.
    s->synced = s->taken - s->taken % s->erase_size;
  }
  ui_segment_progress(s->progress_base + s->synced, s->progress_total);
  return true;
}

bool sink_flush(Sink* s) {
  if (s->fill == 0) return true;
  if (s->flash != nullptr) {
    if (flash_write(s->flash, reinterpret_cast<const char*>(g_piece), s->fill) != ssize_t(s->fill)) {
      s->error = errno != 0 ? errno : EIO;
      return false;
    }
  } else if (sys_write_full(s->fd, g_piece, s->fill) != 0) {
    s->error = errno;
    return false;
  }
  s->taken += s->fill;
  s->fill = 0;
  if (s->flash != nullptr || s->taken - s->synced >= SYNC_BYTES) return sink_sync(s);
  return true;
}

bool sink_take(const unsigned char* data, unsigned length, void* cookie) {
  Sink* s = static_cast<Sink*>(cookie);
  if (length > s->limit - s->taken - s->fill) {
    s->overrun = true;
    return false;
  }
  while (length > 0) {
    size_t n = sizeof(g_piece) - s->fill;
    if (n > length) n = length;
    memcpy(g_piece + s->fill, data, n);
    s->fill += n;
    data += n;
    length -= unsigned(n);
    if (s->fill == sizeof(g_piece) && !sink_flush(s)) return false;
  }
  return true;
}

// Copies the entry through the sink. False after an "E:" line naming `what`.
// The bytes are not hashed on their way: what counts is what storage gives
// back afterwards, which is hashed against the manifest (a package whose
// entry differs from its manifest fails there too).
// Exactly the manifest's size is written, never more: an entry that gives
// another number of bytes fails.
bool copy_entry(const ArchiveIndex* package, const ArchiveEntry* entry, Sink* s, const char* what) {
  bool ok = process_entry(package, entry, sink_take, s) && sink_flush(s);
  if (ok && s->error == 0 && s->taken == s->limit) return true;
  if (s->error != 0) {
    ui_error("Can't write %s (%s)", what, strerror(s->error));
  } else if (ok || s->overrun) {
    ui_error("%.*s gives %s%llu bytes, the manifest says %llu", int(entry->name.length), entry->name.str,
             s->overrun ? "more than " : "", (unsigned long long)(s->taken + s->fill), (unsigned long long)s->limit);
  } else {
    ui_error("Can't read %.*s from the package", int(entry->name.length), entry->name.str);
  }
  return false;
}

}  // namespace

int mount_root(const char* root_path) {
  const RootEntry* root = root_entry_for_path(root_path);
  if (root == nullptr) return -1;
  bool was_mounted = root_entry_mounted(root) >= 0;
  if (mount_root_path(root_path) != 0) return -1;
  bool known = false;
  for (size_t i = 0; i < g_mounted_count; i++) known = known || g_mounted[i] == root->root_name;
  if (!was_mounted && !known && g_mounted_count < sizeof(g_mounted) / sizeof(g_mounted[0]))
    g_mounted[g_mounted_count++] = root->root_name;
  return 0;
}

int unmount_mounted_roots() {
  int result = 0;
  while (g_mounted_count > 0) {
    const char* root = g_mounted[--g_mounted_count];
    if (unmount_root_path(root) != 0) {
      ui_error("Can't unmount %s", root);
      result = -1;
    }
  }
  sys_sync();
  return result;
}

namespace {

// ---- images --------------------------------------------------------------------

// Comparing the first piece of the entry with what `fd` holds.
struct HeadCompare {
  size_t length;    // bytes of g_piece read from the device
  size_t compared;  // bytes of the entry found equal so far
  bool differs;
};

bool compare_head(const unsigned char* data, unsigned length, void* cookie) {
  HeadCompare* h = static_cast<HeadCompare*>(cookie);
  size_t n = h->length - h->compared < length ? h->length - h->compared : length;
  if (memcmp(g_piece + h->compared, data, n) != 0) h->differs = true;
  h->compared += n;
  return true;
}

// Whether the device's first piece equals the image's: a cheap look before
// the whole partition is hashed, which a partition holding another image
// would fail in its first piece anyway.
bool head_matches(const ArchiveIndex* package, const ArchiveEntry* entry, int fd, uint64_t size) {
  HeadCompare h = {size < sizeof(g_piece) ? size_t(size) : sizeof(g_piece), 0, false};
  if (sys_lseek(fd, 0, SEEK_SET) != 0 || sys_read_full(fd, g_piece, h.length) != 0) return false;
  if (h.length == 0) return true;
  return process_entry_head(package, entry, uint32_t(h.length), compare_head, &h) && !h.differs &&
         h.compared == h.length;
}

int emmc_image(const ArchiveIndex* package, const Step* step, const char* device) {
  const ArchiveEntry* entry = find_entry(package, step->entry);
  int fd = sys_open(device, O_RDWR);
  if (fd < 0) {
    ui_error("Can't open %s for %s (%s)", device, step->root, strerror(errno));
    return -1;
  }
  off_t capacity = sys_lseek(fd, 0, SEEK_END);
  if (capacity < 0 || uint64_t(capacity) < step->size) {
    ui_error("No space: %s holds %lld bytes, the image %s has %llu", step->root, (long long)capacity, step->entry,
             (unsigned long long)step->size);
    sys_close(fd);
    return -1;
  }
  unsigned char digest[SHA1_DIGEST_SIZE];
  if (head_matches(package, entry, fd, step->size) && sys_lseek(fd, 0, SEEK_SET) == 0 &&
      hash_fd(fd, step->size, digest) == 0 && same_digest(digest, step->sha1)) {
    ui_say("%s already holds %s.", step->root, step->entry);
    sys_close(fd);
    return 0;
  }
  Sink s;
  sink_start(&s, fd, nullptr, 0, step->size, 0, step->size);
  bool ok = sys_lseek(fd, 0, SEEK_SET) == 0 && copy_entry(package, entry, &s, step->root);
  if (ok && !sink_sync(&s)) {
    ui_error("Can't write %s (%s)", step->root, strerror(s.error));
    ok = false;
  } else if (ok && (sys_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 || sys_lseek(fd, 0, SEEK_SET) != 0 ||
                    hash_fd(fd, step->size, digest) != 0)) {
    // The device's cached pages were dropped: what is hashed comes from
    // storage, not from the cache the writes went through.
    ui_error("Can't read back %s (%s)", step->root, strerror(errno));
    ok = false;
  } else if (ok && !same_digest(digest, step->sha1)) {
    ui_error("%s reads back with SHA-1 %s after writing, not %s", step->root, hex(digest), hex(step->sha1));
    ok = false;
  }
  if (sys_close(fd) != 0 && ok) {
    ui_error("Can't close %s (%s)", device, strerror(errno));
    ok = false;
  }
  return ok ? 0 : -1;
}

// Reads a partition's good blocks in order, as the flash writer places data
// in them (bad blocks, and blocks the writer gave up on and marked bad, are
// stepped over). It hashes the first `size` bytes, and tells whether the
// rest of the last block is zero (the writer's padding) and every later good
// block erased. 0 when read, -1 with errno.
int read_flash_image(const FlashPartition* partition, uint64_t size, unsigned char digest[SHA1_DIGEST_SIZE],
                     bool* rest_clean, uint64_t* good_bytes) {
  char path[64];
  snprintf(path, sizeof(path), "/dev/mtd/mtd%d", partition->device_number);
  int fd = sys_open(path, O_RDONLY);
  if (fd < 0) return -1;
  const size_t block = partition->erase_size;
  Sha1State sha;
  sha1_init(&sha);
  uint64_t hashed = 0;
  *rest_clean = true;
  *good_bytes = 0;
  int result = 0;
  for (uint64_t offset = 0; offset + block <= partition->size; offset += block) {
    loff_t at = loff_t(offset);
    if (sys_ioctl(fd, MEMGETBADBLOCK, &at) > 0) continue;
    *good_bytes += block;
    if (block > sizeof(g_piece) || sys_lseek(fd, off_t(offset), SEEK_SET) != off_t(offset) ||
        sys_read(fd, g_piece, block) != ssize_t(block)) {
      if (block > sizeof(g_piece)) errno = EINVAL;
      result = -1;
      break;
    }
    size_t use = hashed >= size ? 0 : size - hashed < block ? size_t(size - hashed) : block;
    sha1_update(&sha, g_piece, unsigned(use));
    hashed += use;
    if (use < block) {
      // The writer pads a partial last block with zeros; later blocks are erased.
      const unsigned char expect = use > 0 ? 0x00 : 0xff;
      for (size_t i = use; i < block; i++)
        if (g_piece[i] != expect) {
          *rest_clean = false;
          break;
        }
    }
  }
  sys_close(fd);
  if (result == 0 && hashed < size) {
    errno = ENOSPC;
    result = -1;
  }
  if (result == 0) memcpy(digest, sha1_final(&sha), SHA1_DIGEST_SIZE);
  return result;
}

int flash_image(const ArchiveIndex* package, const Step* step, const FlashPartition* partition) {
  const ArchiveEntry* entry = find_entry(package, step->entry);
  unsigned char digest[SHA1_DIGEST_SIZE];
  bool clean;
  uint64_t good;
  if (read_flash_image(partition, step->size, digest, &clean, &good) == 0 && clean &&
      same_digest(digest, step->sha1)) {
    ui_say("%s already holds %s.", step->root, step->entry);
    return 0;
  }
  if (good < step->size) {
    ui_error("No space: %s has %llu bytes in good blocks, the image %s has %llu", step->root,
             (unsigned long long)good, step->entry, (unsigned long long)step->size);
    return -1;
  }
  PartitionWriter* writer = flash_open_writer(partition);
  if (writer == nullptr) {
    ui_error("Can't open the flash partition of %s (%s)", step->root, strerror(errno));
    return -1;
  }
  Sink s;
  sink_start(&s, -1, writer, partition->erase_size, step->size, 0, step->size);
  bool ok = copy_entry(package, entry, &s, step->root);
  // Erasing what follows the image leaves no old data that a flash file
  // system would read as its own.
  if (ok && flash_erase_span(writer, -1) == -1) {
    ui_error("Can't write %s (%s)", step->root, strerror(errno));
    ok = false;
  }
  if (flash_close_writer(writer) != 0 && ok) {
    ui_error("Can't write %s (%s)", step->root, strerror(errno));
    ok = false;
  }
  if (!ok) return -1;
  ui_segment_progress(step->size, step->size);
  if (read_flash_image(partition, step->size, digest, &clean, &good) != 0) {
    ui_error("Can't read back %s (%s)", step->root, strerror(errno));
    return -1;
  }
  if (!same_digest(digest, step->sha1) || !clean) {
    ui_error("%s reads back with SHA-1 %s after writing, not %s", step->root, hex(digest), hex(step->sha1));
    return -1;
  }
  return 0;
}

// ---- trees -----------------------------------------------------------------------
// Every name is taken in its parent directory, opened by walk_parent from
// the root's mount point: nothing on the way is followed, and what sits at
// a name is looked at without following it (walk.h).

// "<base>/<path>" into `out` (PATH_MAX bytes): the name messages give.
bool join(char* out, size_t size, const char* base, const char* path) {
  size_t b = strlen(base);
  bool slash = b > 0 && base[b - 1] == '/';
  int n = strcmp(path, ".") == 0 ? snprintf(out, size, "%s", base)
                                 : snprintf(out, size, "%s%s%s", base, slash ? "" : "/", path);
  return n > 0 && size_t(n) < size;
}

// The temporary name of `leaf`; false (ENAMETOOLONG) when it does not fit.
bool temp_name(const char* leaf, char* out, size_t size) {
  int n = snprintf(out, size, "%s%s", leaf, TEMP_SUFFIX);
  if (n > 0 && size_t(n) < size && size_t(n) <= NAME_MAX) return true;
  errno = ENAMETOOLONG;
  return false;
}

// Removes what is at `leaf` in `dir` when it is a directory (which a rename
// cannot replace); a file or link there is replaced by the rename itself.
int clear_directory(int dir, const char* leaf) {
  struct stat st;
  if (sys_fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) ? remove_at(dir, leaf) : 0;
}

// Sets owner and mode, in that order: a change of owner clears set-id bits.
int set_owner_mode(int fd, const TreeItem* item) {
  if (sys_fchown(fd, item->uid, item->gid) != 0) return -1;
  return sys_fchmod(fd, item->mode);
}

int tree_dir(int parent, const char* leaf, const TreeItem* item) {
  if (strcmp(leaf, ".") != 0) {
    struct stat st;
    if (sys_fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        sys_unlinkat(parent, leaf, 0) != 0)
      return -1;
    if (sys_mkdirat(parent, leaf, 0700) != 0 && errno != EEXIST) return -1;
  }
  int fd = sys_openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return -1;
  int r = set_owner_mode(fd, item);
  int e = errno;
  sys_close(fd);
  errno = e;
  return r;
}

// Whether `leaf` is a regular file of one link that holds the item's bytes:
// then it is left in place and gets the item's owner and mode. A file with
// other links is never changed in place (the other names would change too).
// 1 when in place, 0 when it has to be written, -1 after an "E:" line.
int file_in_place(int parent, const char* leaf, const TreeItem* item, const char* path) {
  struct stat st, now;
  if (sys_fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      uint64_t(st.st_size) != item->size)
    return 0;
  int fd = sys_openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  unsigned char digest[SHA1_DIGEST_SIZE];
  int r = 0;
  if (sys_fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev && now.st_nlink == 1 &&
      hash_fd(fd, item->size, digest) == 0 && same_digest(digest, item->sha1)) {
    r = 1;
    if (set_owner_mode(fd, item) != 0) {
      ui_error("Can't set the owner and mode of %s (%s)", path, strerror(errno));
      r = -1;
    }
  }
  sys_close(fd);
  return r;
}

// Hashes what storage holds of the file just written and synced on `fd`:
// its cached pages are dropped first, so that the bytes come from storage.
// 0, or -1 with errno (a length other than `size`: EFBIG or ENODATA).
int read_back_file(int fd, uint64_t size, unsigned char digest[SHA1_DIGEST_SIZE]) {
  struct stat st;
  if (sys_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0 || sys_fstat(fd, &st) != 0) return -1;
  if (uint64_t(st.st_size) != size) {
    errno = uint64_t(st.st_size) > size ? EFBIG : ENODATA;
    return -1;
  }
  if (sys_lseek(fd, 0, SEEK_SET) != 0) return -1;
  return hash_fd(fd, size, digest);
}

int tree_file(const ArchiveIndex* package, const Step* step, const TreeItem* item, int parent, const char* leaf,
              const char* path, uint64_t base, uint64_t total) {
  int in_place = file_in_place(parent, leaf, item, path);
  if (in_place != 0) return in_place > 0 ? 0 : -1;
  char entry_name[4096], temp[NAME_MAX + 1];
  if (!join(entry_name, sizeof(entry_name), step->entry, item->path) || !temp_name(leaf, temp, sizeof(temp))) {
    ui_error("Path too long: %s", item->path);
    return -1;
  }
  const ArchiveEntry* entry = find_entry(package, entry_name);
  // Whatever has the temporary name goes first (a link planted there
  // included): the file is new, made here.
  int fd = remove_at(parent, temp) == 0 ? sys_openat(parent, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) : -1;
  if (fd < 0) {
    ui_error("Can't create %s%s (%s)", path, TEMP_SUFFIX, strerror(errno));
    return -1;
  }
  Sink s;
  sink_start(&s, fd, nullptr, 0, item->size, base, total);
  bool ok = copy_entry(package, entry, &s, path);
  if (ok && sys_fsync(fd) != 0) {
    ui_error("Can't write %s (%s)", path, strerror(errno));
    ok = false;
  }
  unsigned char digest[SHA1_DIGEST_SIZE];
  if (ok && read_back_file(fd, item->size, digest) != 0) {
    ui_error("Can't read back %s (%s)", path, strerror(errno));
    ok = false;
  } else if (ok && !same_digest(digest, item->sha1)) {
    ui_error("%s reads back with SHA-1 %s after writing, not %s", path, hex(digest), hex(item->sha1));
    ok = false;
  }
  if (ok && set_owner_mode(fd, item) != 0) {
    ui_error("Can't set the owner and mode of %s (%s)", path, strerror(errno));
    ok = false;
  }
  if (sys_close(fd) != 0 && ok) {
    ui_error("Can't write %s (%s)", path, strerror(errno));
    ok = false;
  }
  if (ok && (clear_directory(parent, leaf) != 0 || sys_renameat(parent, temp, parent, leaf) != 0)) {
    ui_error("Can't put %s in place (%s)", path, strerror(errno));
    ok = false;
  }
  if (!ok) sys_unlinkat(parent, temp, 0);
  return ok ? 0 : -1;
}

int tree_link(const TreeItem* item, int parent, const char* leaf) {
  char text[4096];
  struct stat st;
  if (sys_fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    ssize_t n = sys_readlinkat(parent, leaf, text, sizeof(text));
    if (n >= 0 && size_t(n) == strlen(item->target) && memcmp(text, item->target, size_t(n)) == 0)
      return sys_fchownat(parent, leaf, item->uid, item->gid, AT_SYMLINK_NOFOLLOW);
  }
  char temp[NAME_MAX + 1];
  if (!temp_name(leaf, temp, sizeof(temp))) return -1;
  if (remove_at(parent, temp) != 0 || sys_symlinkat(item->target, parent, temp) != 0) return -1;
  if (sys_fchownat(parent, temp, item->uid, item->gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      clear_directory(parent, leaf) != 0 || sys_renameat(parent, temp, parent, leaf) != 0) {
    int e = errno;
    sys_unlinkat(parent, temp, 0);
    errno = e;
    return -1;
  }
  return 0;
}

// The path inside its root of a root path ("apps" of "DATA:apps").
const char* path_in_root(const char* root_path) {
  const char* p = strchr(root_path, ':') + 1;
  while (*p == '/') p++;
  return p;
}

// The directory of a root path, mounting its root: into `out`.
bool root_directory(const char* root_path, char* out, size_t size) {
  if (mount_root(root_path) != 0) {
    ui_error("Can't mount %s", root_path);
    return false;
  }
  if (root_path_to_fs_path(root_path, out, size) == nullptr) {
    ui_error("Can't find the directory of %s", root_path);
    return false;
  }
  return true;
}

int run_format_step(const ArchiveIndex*, const Step* step) {
  if (format_root_device(step->root) != 0) {
    ui_error("Can't format %s", step->root);
    return -1;
  }
  return 0;
}

int run_mount_step(const ArchiveIndex*, const Step* step) {
  if (mount_root(step->root) != 0) {
    ui_error("Can't mount %s", step->root);
    return -1;
  }
  return 0;
}

int run_unmount_step(const ArchiveIndex*, const Step* step) {
  if (unmount_root_path(step->root) != 0) {
    ui_error("Can't unmount %s", step->root);
    return -1;
  }
  sys_sync();
  return 0;
}

int run_image_step(const ArchiveIndex* package, const Step* step) {
  // Nothing may have the partition mounted while its bytes change.
  const RootEntry* root = root_entry_for_path(step->root);
  if (root->mount_dir != nullptr && unmount_root_path(step->root) != 0) {
    ui_error("Can't unmount %s", step->root);
    return -1;
  }
  if (root->source == g_mtd_device) {
    const FlashPartition* partition = root_flash_partition(step->root);
    if (partition == nullptr) {
      ui_error("No flash partition \"%s\" for %s", root->flash_name != nullptr ? root->flash_name : "", step->root);
      return -1;
    }
    return flash_image(package, step, partition);
  }
  return emmc_image(package, step, root_emmc_device(step->root));
}

int run_tree_step(const ArchiveIndex* package, const Step* step) {
  char base[4096], path[4096], leaf[NAME_MAX + 1];
  if (!root_directory(step->root, base, sizeof(base))) return -1;
  int mount = open_mount_point(step->root);
  int target = mount >= 0 ? walk_directory(mount, path_in_root(step->root), WALK_MAKE) : -1;
  if (target < 0) {
    ui_error("Can't make the directory %s (%s)", base, strerror(errno));
    if (mount >= 0) sys_close(mount);
    return -1;
  }
  sys_close(mount);
  uint64_t total = 0, done = 0;
  for (size_t i = 0; i < step->item_count; i++) total += step->items[i].kind == ITEM_FILE ? step->items[i].size + 1 : 1;
  int result = 0;
  for (size_t i = 0; i < step->item_count && result == 0; i++) {
    const TreeItem* item = &step->items[i];
    if (!join(path, sizeof(path), base, item->path)) {
      ui_error("Path too long: %s", item->path);
      result = -1;
      break;
    }
    int parent = walk_parent(target, item->path, WALK_MAKE, leaf, sizeof(leaf));
    if (parent < 0) {
      ui_error("Can't make the directory of %s (%s)", path, strerror(errno));
      result = -1;
      break;
    }
    if (item->kind == ITEM_FILE) {
      result = tree_file(package, step, item, parent, leaf, path, done, total);  // it said why
      done += item->size;
    } else {
      result = item->kind == ITEM_DIR ? tree_dir(parent, leaf, item) : tree_link(item, parent, leaf);
      if (result != 0)
        ui_error("Can't make %s %s (%s)", item->kind == ITEM_DIR ? "the directory" : "the link", path,
                 strerror(errno));
    }
    sys_close(parent);
    done += 1;
    if (result == 0) ui_segment_progress(done, total);
  }
  sys_close(target);
  if (result == 0) sys_sync();
  return result;
}

// A path whose parent is missing, or is a link or no directory, names
// nothing on the partition: there is nothing to delete. A link at the path
// itself is deleted, not what it points to.
int run_delete_step(const ArchiveIndex*, const Step* step) {
  char path[4096], leaf[NAME_MAX + 1];
  if (!root_directory(step->root, path, sizeof(path))) return -1;
  int mount = open_mount_point(step->root);
  int parent = mount >= 0 ? walk_parent(mount, path_in_root(step->root), WALK_EXISTING, leaf, sizeof(leaf)) : -1;
  int e = errno;
  if (mount >= 0) sys_close(mount);
  if (parent < 0 && mount >= 0 && (e == ENOENT || e == ENOTDIR)) return 0;
  int r = parent >= 0 ? remove_at(parent, leaf) : -1;
  if (r != 0) {
    if (parent < 0) errno = e;
    ui_error("Can't delete %s (%s)", step->root, strerror(errno));
  }
  if (parent >= 0) sys_close(parent);
  if (r != 0) return -1;
  sys_sync();
  return 0;
}

// Every kind of step: its word, its fields, what it needs, its default text
// and its runner.
const StepType kStepTypes[] = {
    {"format", {FIELD_ROOT}, NEEDS_FORMAT, "Formatting %s...", run_format_step, nullptr},
    {"mount", {FIELD_ROOT}, NEEDS_FILE_SYSTEM, "Mounting %s...", run_mount_step, nullptr},
    {"unmount", {FIELD_ROOT}, 0, "Unmounting %s...", run_unmount_step, nullptr},
    {"image", {FIELD_ROOT, FIELD_ENTRY, FIELD_SIZE, FIELD_SHA1}, NEEDS_PARTITION | NEEDS_ENTRY, "Writing %s...",
     run_image_step, nullptr},
    {"tree", {FIELD_PACKAGE_DIR, FIELD_TARGET}, NEEDS_FILE_SYSTEM | TAKES_ITEMS, "Installing files on %s...",
     run_tree_step, nullptr},
    {"delete", {FIELD_ROOT_PATH}, NEEDS_FILE_SYSTEM, "Deleting %s...", run_delete_step, nullptr},
    // An incremental image (updater/delta.h): the entry is its plan.
    {"patch", {FIELD_ROOT, FIELD_ENTRY, FIELD_SIZE, FIELD_SHA1}, NEEDS_PARTITION, "Updating %s...", run_patch_step,
     patch_step_runnable},
    // The files of a tree the phone holds (updater/delta.h): the entry is its file plan.
    {"patchtree", {FIELD_TARGET, FIELD_ENTRY}, NEEDS_FILE_SYSTEM, "Updating the files of %s...", run_patch_tree_step,
     patch_tree_step_runnable},
};

}  // namespace

int partition_room(const char* root_path, uint64_t* bytes) {
  const RootEntry* root = root_entry_for_path(root_path);
  if (root != nullptr && root->source == g_mtd_device) {
    const FlashPartition* partition = root_flash_partition(root_path);
    if (partition == nullptr) {
      errno = ENODEV;
      return -1;
    }
    char path[64];
    snprintf(path, sizeof(path), "/dev/mtd/mtd%d", partition->device_number);
    int fd = sys_open(path, O_RDONLY);
    if (fd < 0) return -1;
    *bytes = 0;
    for (uint64_t offset = 0; offset + partition->erase_size <= partition->size; offset += partition->erase_size) {
      loff_t at = loff_t(offset);
      if (sys_ioctl(fd, MEMGETBADBLOCK, &at) <= 0) *bytes += partition->erase_size;
    }
    sys_close(fd);
    return 0;
  }
  const char* device = root_emmc_device(root_path);
  int fd = device != nullptr ? sys_open(device, O_RDONLY) : -1;
  if (fd < 0) {
    if (device == nullptr) errno = ENODEV;
    return -1;
  }
  off_t end = sys_lseek(fd, 0, SEEK_END);
  int e = errno;
  sys_close(fd);
  errno = e;
  if (end < 0) return -1;
  *bytes = uint64_t(end);
  return 0;
}

const StepType* step_type_for_word(const char* word) {
  for (const StepType& type : kStepTypes)
    if (strcmp(type.word, word) == 0) return &type;
  return nullptr;
}
