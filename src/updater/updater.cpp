// The update program's run: arguments, the package and its manifest, the
// device checks, then the steps in order.
#include "updater/updater.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "arclite/Zip/Zip.h"
#include "install/sha1.h"
#include "platform/platform.h"
#include "screen/screen.h"
#include "updater/manifest.h"
#include "updater/steps.h"
#include "updater/ui.h"
#include "updater/walk.h"
#include "volumes/flash.h"
#include "volumes/roots.h"

#ifndef UPDATER_BOARD
// Stands in when the build names no board. The name must equal the manifest's board exactly, since
// device_matches compares the two with strcmp and refuses the package on a difference.
#define UPDATER_BOARD "emmc"
#endif
const char UPDATER_BOARD_NAME[] = UPDATER_BOARD;

namespace {

const char PROTOCOL_VERSION[] = "3";
const unsigned MANIFEST_MAX = 16 << 20;
const size_t PROPERTY_FILE_MAX = 64 << 10;

bool load_manifest(const ArchiveIndex* package, Manifest* manifest) {
  const ArchiveEntry* entry = find_entry(package, MANIFEST_ENTRY);
  if (entry == nullptr) {
    ui_error("The package has no %s", MANIFEST_ENTRY);
    return false;
  }
  // Checked before the allocation, so the size asked of malloc stays at or below 16 MiB plus one
  // byte and the addition below can't wrap.
  if (entry->uncompressed_length > MANIFEST_MAX) {
    ui_error("%s is too large (%u bytes)", MANIFEST_ENTRY, entry->uncompressed_length);
    return false;
  }
  unsigned char* text = static_cast<unsigned char*>(malloc(entry->uncompressed_length + 1));
  if (text == nullptr || !extract_entry_to_memory(package, entry, text)) {
    ui_error("Can't read %s", MANIFEST_ENTRY);
    free(text);
    return false;
  }
  // manifest_parse writes its reason here when it fails. The text is freed before the manifest is
  // used, so the manifest must not keep pointers into it.
  char why[256];
  bool ok = manifest_parse(reinterpret_cast<char*>(text), entry->uncompressed_length, manifest, why, sizeof(why));
  free(text);
  if (!ok) ui_error("Bad manifest: %s", why);
  return ok;
}

// The value of `key` in a file of "key=value" lines, into `value`.
bool property_value(const char* text, const char* key, char* value, size_t size) {
  size_t klen = strlen(key);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    size_t len = end != nullptr ? size_t(end - line) : strlen(line);
    if (len > klen && strncmp(line, key, klen) == 0 && line[klen] == '=') {
      size_t vlen = len - klen - 1;
      if (vlen > 0 && line[klen + 1 + vlen - 1] == '\r') vlen--;
      snprintf(value, size, "%.*s", int(vlen), line + klen + 1);
      return true;
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

// Up to `size` bytes of the file of `root_path`, read without following a
// link on the way; -1 with errno.
ssize_t read_root_file(const char* root_path, char* text, size_t size) {
  char leaf[NAME_MAX + 1];
  int mount = open_mount_point(root_path);
  int dir = mount >= 0 ? walk_parent(mount, strchr(root_path, ':') + 1, WALK_EXISTING, leaf, sizeof(leaf)) : -1;
  int fd = dir >= 0 ? sys_openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) : -1;
  ssize_t n = -1;
  for (size_t got = 0; fd >= 0;) {
    ssize_t r = sys_read(fd, text + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      n = r < 0 ? -1 : ssize_t(got);
      break;
    }
    got += size_t(r);
    if (got == size) {
      n = ssize_t(got);
      break;
    }
  }
  int e = errno;
  const int open_fds[] = {fd, dir, mount};
  for (int d : open_fds)
    if (d >= 0) sys_close(d);
  errno = e;
  return n;
}

// Is the package for this device? Nothing is written before the answer: a
// root that is not mounted is mounted read-only for its property file, and
// unmounted again; one that is stays as it was.
bool device_matches(const Manifest* m) {
  for (size_t i = 0; i < m->check_count; i++) {
    const PropertyCheck* c = &m->checks[i];
    bool was_mounted = root_path_mounted(c->file) == 1;
    static char text[PROPERTY_FILE_MAX + 1];
    ssize_t n = -1;
    if (was_mounted || mount_read_only(c->file) == 0) n = read_root_file(c->file, text, PROPERTY_FILE_MAX);
    if (!was_mounted) unmount_root_path(c->file);
    char value[256];
    if (n < 0) {
      ui_error("Can't read %s to check %s", c->file, c->key);
      return false;
    }
    text[n] = '\0';
    if (!property_value(text, c->key, value, sizeof(value))) {
      ui_error("This package is for a phone whose %s is \"%s\"; %s has no %s", c->key, c->value, c->file, c->key);
      return false;
    }
    if (strcmp(value, c->value) != 0) {
      ui_error("This package is for a phone whose %s is \"%s\"; this one's is \"%s\"", c->key, c->value, value);
      return false;
    }
  }
  return true;
}

// ---- the record that a package's device checks passed ------------------------
// Once the checks of a package have passed, its steps may rewrite what the
// checks read (a property file on a partition the package writes). A run of
// the same package after a cut must not decide them again from a half-new
// partition and give up on a half-written phone: so before the first step
// the program records, synced on the cache partition, that they passed for
// this package; a run that finds that record goes on without them. The
// record names the package by the SHA-1 of its tail (its central directory
// and, when it is signed, its signature, which stands for every signed
// byte), and is removed when the update is complete.

const char CHECKS_ROOT[] = "CACHE:";
const char CHECKS_DIR[] = "recovery";
const char CHECKS_NAME[] = "update-checks-passed";
const size_t KEY_BYTES = 64 << 10;

void package_key(const ArchiveIndex* package, char key[41]) {
  const unsigned char* base = static_cast<const unsigned char*>(package->mapping.addr);
  size_t length = package->mapping.length;
  size_t n = length < KEY_BYTES ? length : KEY_BYTES;
  unsigned char digest[SHA1_DIGEST_SIZE];
  sha1_hash(base + length - n, unsigned(n), digest);
  sha1_hex(digest, key);
}

// The record's directory on the cache partition, opened (made when `make`).
int checks_dir(bool make) {
  if (mount_root(CHECKS_ROOT) != 0) return -1;
  int mount = open_mount_point(CHECKS_ROOT);
  int dir = mount >= 0 ? walk_directory(mount, CHECKS_DIR, make ? WALK_MAKE : WALK_EXISTING) : -1;
  if (mount >= 0) sys_close(mount);
  return dir;
}

bool checks_recorded(const char* key) {
  if (root_entry_for_path(CHECKS_ROOT) == nullptr) return false;
  int dir = checks_dir(false);
  int fd = dir >= 0 ? sys_openat(dir, CHECKS_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) : -1;
  char text[64] = {0};
  ssize_t n = fd >= 0 ? sys_read(fd, text, sizeof(text) - 1) : -1;
  if (fd >= 0) sys_close(fd);
  if (dir >= 0) sys_close(dir);
  return n == 41 && memcmp(text, key, 40) == 0 && text[40] == '\n';
}

// Writes the record under its temporary name, syncs it, and renames it in
// place. False after an "E:" line.
bool record_checks(const char* key) {
  char temp[NAME_MAX + 1];
  snprintf(temp, sizeof(temp), "%s%s", CHECKS_NAME, TEMP_SUFFIX);
  char line[42];
  snprintf(line, sizeof(line), "%s\n", key);
  int dir = root_entry_for_path(CHECKS_ROOT) != nullptr ? checks_dir(true) : -1;
  int fd = dir >= 0 && remove_at(dir, temp) == 0 ? sys_openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) : -1;
  bool ok = fd >= 0 && sys_write_full(fd, line, 41) == 0 && sys_fsync(fd) == 0;
  if (fd >= 0 && sys_close(fd) != 0) ok = false;
  ok = ok && sys_renameat(dir, temp, dir, CHECKS_NAME) == 0 && sys_fsync(dir) == 0;
  if (!ok) ui_error("Can't record on %s that the checks of this package passed (%s)", CHECKS_ROOT, strerror(errno));
  if (dir >= 0) sys_close(dir);
  return ok;
}

void forget_checks() {
  int dir = root_entry_for_path(CHECKS_ROOT) != nullptr ? checks_dir(false) : -1;
  if (dir < 0) return;
  if (sys_unlinkat(dir, CHECKS_NAME, 0) == 0) sys_fsync(dir);
  sys_close(dir);
}

bool entry_present(const ArchiveIndex* package, const char* name, uint64_t size, int line) {
  const ArchiveEntry* entry = find_entry(package, name);
  if (entry == nullptr) {
    ui_error("Manifest line %d: the package has no %s", line, name);
    return false;
  }
  if (entry->uncompressed_length != size) {
    ui_error("Manifest line %d: %s has %u bytes in the package, the manifest says %llu", line, name,
             entry->uncompressed_length, (unsigned long long)size);
    return false;
  }
  if (entry->compression_method != STORED && entry->compression_method != DEFLATED) {
    ui_error("Manifest line %d: %s is compressed by method %d, which this program cannot read", line, name,
             entry->compression_method);
    return false;
  }
  return true;
}

bool device_present(const char* path) {
  struct stat st;
  return path != nullptr && sys_stat(path, &st) == 0;
}

// The root has a device and a file system this program can mount (or is
// mounted already).
bool file_system_ready(const RootEntry* root, const Step* s) {
  if (root->mount_dir == nullptr || root->fs_type == g_raw || root->fs_type == g_package_file) {
    ui_error("Manifest line %d: %s has no file system to mount", s->line, s->root);
    return false;
  }
  if (root_entry_mounted(root) >= 0) return true;
  bool device = root->source == g_emmc_device  ? device_present(root->block_path)
                : root->source == g_mtd_device ? root_flash_partition(s->root) != nullptr
                                               : device_present(root->source) || device_present(root->block_path);
  if (!device || root->fs_type == nullptr) {
    ui_error("Manifest line %d: %s has no device to mount", s->line, s->root);
    return false;
  }
  return true;
}

// The root is one this program formats: ext3 on eMMC, or an MTD partition
// that erased flash leaves empty.
bool formattable(const RootEntry* root, const Step* s) {
  const char* fs = root->fs_type;
  bool ok = (root->source == g_emmc_device && fs != nullptr && fs != g_raw && fs != g_package_file &&
             strcmp(fs, "ext3") == 0 && device_present(root->block_path)) ||
            (root->source == g_mtd_device && root_flash_partition(s->root) != nullptr &&
             (fs == g_raw || (fs != nullptr && fs != g_package_file && (strcmp(fs, "yaffs2") == 0 || strcmp(fs, "jffs2") == 0))));
  if (!ok) ui_error("Manifest line %d: this program cannot format %s", s->line, s->root);
  return ok;
}

bool image_fits(const Step* s) {
  uint64_t room = 0;
  if (partition_room(s->root, &room) != 0) {
    ui_error("Manifest line %d: can't find the size of %s (%s)", s->line, s->root, strerror(errno));
    return false;
  }
  if (room < s->size) {
    ui_error("No space: %s holds %llu bytes, the image %s has %llu", s->root, (unsigned long long)room, s->entry,
             (unsigned long long)s->size);
    return false;
  }
  return true;
}

// Every name of the path fits NAME_MAX (the last one with the temporary
// suffix when `temp`), and the whole path PATH_MAX.
bool names_fit(const char* mount_dir, const char* target, const char* path, bool temp, int line) {
  const size_t suffix = temp ? strlen(TEMP_SUFFIX) : 0;
  size_t total = strlen(mount_dir) + 1 + strlen(target) + 1 + strlen(path) + suffix;
  if (total >= PATH_MAX) {
    ui_error("Manifest line %d: a path longer than %d bytes on the phone: %s", line, PATH_MAX - 1, path);
    return false;
  }
  const char* parts[] = {target, path};
  for (const char* part : parts) {
    for (const char* c = part; *c != '\0';) {
      size_t n = strcspn(c, "/");
      bool last = part == path && c[n] == '\0';
      if (n + (last ? suffix : 0) > NAME_MAX) {
        ui_error("Manifest line %d: a name longer than %d bytes%s: %s", line, NAME_MAX,
                 last && temp ? " with its temporary suffix" : "", part);
        return false;
      }
      c += n;
      while (*c == '/') c++;
    }
  }
  return true;
}

// Everything the steps need is there before the first one runs, and
// everything that can be checked without writing is.
bool steps_runnable(const ArchiveIndex* package, const Manifest* m) {
  for (size_t i = 0; i < m->step_count; i++) {
    const Step* s = &m->steps[i];
    const unsigned needs = s->type->needs;
    const RootEntry* root = root_entry_for_path(s->root);
    if (root == nullptr) {
      ui_error("Manifest line %d: this phone has no root %s", s->line, s->root);
      return false;
    }
    if ((needs & NEEDS_PARTITION) != 0 && root->source != g_emmc_device && root->source != g_mtd_device) {
      ui_error("Manifest line %d: %s is no eMMC or flash partition", s->line, s->root);
      return false;
    }
    if ((needs & NEEDS_ENTRY) != 0 && !entry_present(package, s->entry, s->size, s->line)) return false;
    if ((needs & NEEDS_PARTITION) != 0 && !image_fits(s)) return false;
    if ((needs & NEEDS_FORMAT) != 0 && !formattable(root, s)) return false;
    if ((needs & NEEDS_FILE_SYSTEM) != 0 && !file_system_ready(root, s)) return false;
    const char* in_root = strchr(s->root, ':') + 1;
    if ((needs & NEEDS_FILE_SYSTEM) != 0 && !names_fit(root->mount_dir, "", in_root, false, s->line)) return false;
    if (s->type->check != nullptr && !s->type->check(package, s)) return false;
    for (size_t j = 0; j < s->item_count; j++) {
      const TreeItem* item = &s->items[j];
      if (!names_fit(root->mount_dir, in_root, item->path, item->kind != ITEM_DIR, item->line)) return false;
      if (item->kind == ITEM_LINK && strlen(item->target) >= PATH_MAX) {
        ui_error("Manifest line %d: the link's target is longer than %d bytes", item->line, PATH_MAX - 1);
        return false;
      }
      if (item->kind != ITEM_FILE) continue;
      char name[4096];
      int n = snprintf(name, sizeof(name), "%s/%s", s->entry, item->path);
      if (n < 0 || size_t(n) >= sizeof(name) || !entry_present(package, name, item->size, s->line)) {
        if (n < 0 || size_t(n) >= sizeof(name)) ui_error("Manifest line %d: path too long", item->line);
        return false;
      }
    }
  }
  return true;
}

int run(const char* package_path) {
  ArchiveIndex package;
  int r = open_archive(package_path, &package);
  if (r != 0) {
    ui_error("Can't open the package %s (%s)", package_path, r > 0 ? strerror(r) : "bad");
    return UPDATE_BAD_PACKAGE;
  }
  Manifest m;
  int status = UPDATE_BAD_PACKAGE;
  if (load_manifest(&package, &m)) {
    char key[41];
    package_key(&package, key);
    // Only property checks read what a package may rewrite; the board is
    // this program's own.
    bool resumed = m.check_count > 0 && checks_recorded(key);
    if (resumed) fprintf(stderr, "I:the device checks of this package passed before it started writing\n");
    if (strcmp(m.board, UPDATER_BOARD_NAME) != 0) {
      ui_error("This package is for the \"%s\" board; this phone is a \"%s\"", m.board, UPDATER_BOARD_NAME);
      status = UPDATE_WRONG_DEVICE;
    } else if (!resumed && !device_matches(&m)) {
      status = UPDATE_WRONG_DEVICE;
    } else if (!steps_runnable(&package, &m)) {
      status = UPDATE_BAD_PACKAGE;
    } else if (m.check_count > 0 && !resumed && !record_checks(key)) {
      status = UPDATE_STEP_FAILED;
    } else {
      status = UPDATE_OK;
      for (size_t i = 0; i < m.step_count && status == UPDATE_OK; i++) {
        const Step* s = &m.steps[i];
        if (s->text[0] != '\0') {
          ui_say("%s", s->text);
        } else {
          ui_say(s->type->default_text, s->root);
        }
        ui_begin_segment(s->share);
        if (s->type->run(&package, s) != 0) {
          status = UPDATE_STEP_FAILED;
        } else {
          ui_segment_progress(1, 1);
        }
      }
      if (status == UPDATE_OK && m.check_count > 0) forget_checks();
      sys_sync();
      if (status == UPDATE_OK) ui_say("Update complete.");
    }
    manifest_free(&m);
  }
  // The roots are left mounted as they were found: a root left mounted at
  // the restart would have its journal replayed by the next mount.
  if (unmount_mounted_roots() != 0 && status == UPDATE_OK) status = UPDATE_STEP_FAILED;
  close_archive(&package);
  return status;
}

}  // namespace

int updater_main(int argc, char** argv) {
  ui_set_pipe(-1);
  screen_set_print_sink(ui_print_text);
  char* end = nullptr;
  long fd = argc == 4 ? strtol(argv[2], &end, 10) : -1;
  if (argc != 4 || end == argv[2] || *end != '\0' || fd < 0 || fd > 1 << 20) {
    fprintf(stderr, "usage: %s 3 PIPE_FD PACKAGE (the recovery starts this program)\n", argc > 0 ? argv[0] : "update-binary");
    return UPDATE_BAD_PACKAGE;
  }
  ui_set_pipe(int(fd));
  if (strcmp(argv[1], PROTOCOL_VERSION) != 0) {
    ui_error("Recovery protocol %s; this update program speaks %s", argv[1], PROTOCOL_VERSION);
    return UPDATE_BAD_PACKAGE;
  }
  fprintf(stderr, "I:update program for the %s board, package %s\n", UPDATER_BOARD_NAME, argv[3]);
  return run(argv[3]);
}
