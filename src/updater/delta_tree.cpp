// Incremental trees: the files of a tree that the phone already holds, kept
// (owner and mode set), patched against the installed file, or deleted. The
// step's entry is its file plan (docs/updates.md, "Incremental trees"); the
// tree step after it brings the new files, the directories and the links.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <zstd.h>

#include "install/sha1.h"
#include "platform/platform.h"
#include "updater/delta.h"
#include "updater/ui.h"
#include "updater/walk.h"
#include "volumes/roots.h"

const char FILE_PLAN_MAGIC[] = "quokka-files";

namespace {

enum FileOpKind { FILE_KEEP, FILE_PATCH, FILE_GONE };

struct FileOp {
  FileOpKind kind;
  int line;
  unsigned uid, gid, mode;
  uint32_t size, source_size;
  unsigned char sha1[20], source_sha1[20];
  const char* path;
};

struct FilePlan {
  char* text;
  FileOp* ops;
  size_t count;
};

void file_plan_free(FilePlan* plan) {
  free(plan->text);
  free(plan->ops);
  memset(plan, 0, sizeof(*plan));
}

bool number_of(const char* s, uint32_t max, uint32_t* out, int base = 10) {
  if (*s == '\0' || *s == '-' || *s == '+' || *s == ' ') return false;
  char* end;
  errno = 0;
  unsigned long long v = strtoull(s, &end, base);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = uint32_t(v);
  return true;
}

// A relative path without empty, "." or ".." components.
bool plain_path(const char* s) {
  if (*s == '\0' || *s == '/') return false;
  for (const char* c = s;;) {
    const char* end = strchr(c, '/');
    size_t len = end != nullptr ? size_t(end - c) : strlen(c);
    if (len == 0 || (len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) return false;
    if (end == nullptr) return true;
    c = end + 1;
  }
}

bool file_plan_parse(const char* text, size_t length, FilePlan* plan, char* error, size_t error_size) {
  memset(plan, 0, sizeof(*plan));
  if (memchr(text, '\0', length) != nullptr) {
    snprintf(error, error_size, "a NUL byte in the plan");
    return false;
  }
  size_t lines = 1;
  for (size_t i = 0; i < length; i++) lines += text[i] == '\n';
  plan->text = static_cast<char*>(malloc(length + 1));
  plan->ops = static_cast<FileOp*>(calloc(lines, sizeof(FileOp)));
  if (plan->text == nullptr || plan->ops == nullptr) {
    snprintf(error, error_size, "out of memory for the plan");
    file_plan_free(plan);
    return false;
  }
  memcpy(plan->text, text, length);
  plan->text[length] = '\0';
  char* line = plan->text;
  for (int number = 1; line != nullptr; number++) {
    char* next = strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    char* f[10];
    size_t n = 0;
    bool ok = true;
    for (char* c = line; *c != '\0';) {
      if (*c < 0x20 || *c > 0x7e) ok = false;
      while (*c == ' ') c++;
      if (*c == '\0') break;
      if (n == 9) {
        n = 10;
        break;
      }
      f[n++] = c;
      while (*c != ' ' && *c != '\0') c++;
      if (*c == ' ') *c++ = '\0';
    }
    FileOp* op = &plan->ops[plan->count];
    op->line = number;
    if (!ok) {
      snprintf(error, error_size, "line %d: control characters in the line", number);
    } else if (number == 1) {
      ok = n == 2 && strcmp(f[0], FILE_PLAN_MAGIC) == 0 && strcmp(f[1], "1") == 0;
      if (!ok) snprintf(error, error_size, "line 1: not a file plan (it starts \"%s 1\")", FILE_PLAN_MAGIC);
    } else if (n == 0 || f[0][0] == '#') {
      // nothing
    } else if (strcmp(f[0], "keep") == 0 || strcmp(f[0], "patch") == 0) {
      bool patch = f[0][0] == 'p';
      op->kind = patch ? FILE_PATCH : FILE_KEEP;
      size_t want = patch ? 9 : 7;
      ok = n == want && number_of(f[1], 0xfffffffeu, &op->uid) && number_of(f[2], 0xfffffffeu, &op->gid) &&
           number_of(f[3], 07777, &op->mode, 8) && number_of(f[4], PATCH_MAX_OUTPUT, &op->size) &&
           plan_sha1(f[5], op->sha1);
      if (ok && patch)
        ok = number_of(f[6], PATCH_MAX_PREFIX, &op->source_size) && plan_sha1(f[7], op->source_sha1);
      if (ok && !patch) {
        op->source_size = op->size;
        memcpy(op->source_sha1, op->sha1, 20);
      }
      op->path = f[want - 1];
      ok = ok && plain_path(op->path);
      if (!ok)
        snprintf(error, error_size, "line %d: %s needs: user group mode size sha1 %spath (sizes within bounds)",
                 number, f[0], patch ? "source-size source-sha1 " : "");
      else
        plan->count++;
    } else if (strcmp(f[0], "gone") == 0) {
      op->kind = FILE_GONE;
      ok = n == 2 && plain_path(f[1]);
      op->path = ok ? f[1] : nullptr;
      if (!ok) snprintf(error, error_size, "line %d: gone needs: path", number);
      else
        plan->count++;
    } else {
      ok = false;
      snprintf(error, error_size, "line %d: unknown line \"%s\"", number, f[0]);
    }
    if (!ok) {
      file_plan_free(plan);
      return false;
    }
    line = next;
  }
  return true;
}

// Whole contents of the regular file `leaf` of `dir` (no link followed) of
// at most `max` bytes into `buffer`; its length, or -1.
long read_file(int dir, const char* leaf, unsigned char* buffer, size_t max) {
  int fd = sys_openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  long result = -1;
  if (sys_fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= max &&
      sys_read_full(fd, buffer, size_t(st.st_size)) == 0)
    result = long(st.st_size);
  sys_close(fd);
  return result;
}

bool holds(const unsigned char* data, long length, uint32_t size, const unsigned char* sha1) {
  unsigned char d[20];
  return length >= 0 && length == long(size) && memcmp(sha1_hash(data, unsigned(length), d), sha1, 20) == 0;
}

bool load_file_plan(const ArchiveIndex* package, const Step* step, FilePlan* plan) {
  size_t length = 0;
  char* text = load_plan_text(package, step, &length);
  if (text == nullptr) return false;
  char why[256];
  bool ok = file_plan_parse(text, length, plan, why, sizeof(why));
  free(text);
  if (!ok) ui_error("Bad plan %s: %s", step->entry, why);
  return ok;
}

// The buffers of a file step: the installed file, the new one, a frame.
struct FileBuffers {
  unsigned char* source;
  unsigned char* out;
  unsigned char* frame;
};

bool buffers(FileBuffers* b) {
  b->source = static_cast<unsigned char*>(malloc(PATCH_MAX_PREFIX));
  b->out = static_cast<unsigned char*>(malloc(PATCH_MAX_OUTPUT));
  b->frame = static_cast<unsigned char*>(malloc(ZSTD_COMPRESSBOUND(PATCH_MAX_OUTPUT)));
  return b->source != nullptr && b->out != nullptr && b->frame != nullptr;
}

void free_buffers(FileBuffers* b) {
  free(b->source);
  free(b->out);
  free(b->frame);
}

// The tree's target (a root, or a folder in it) opened as a directory, its
// root mounted (already, or here); every path below is walked from it
// without following a link.
int open_target(const char* target, bool mount_it = true) {
  if (mount_it && mount_root_path(target) != 0) return -1;
  int mount = open_mount_point(target);
  if (mount < 0) return -1;
  int dir = walk_directory(mount, strchr(target, ':') + 1, WALK_EXISTING);
  int e = errno;
  sys_close(mount);
  errno = e;
  return dir;
}

// The first file of the plan that holds neither its old nor its new bytes
// (kept files: their bytes), or null when all do.
const FileOp* first_differing(const FilePlan* plan, int base, FileBuffers* b) {
  char leaf[NAME_MAX + 1];
  for (size_t i = 0; i < plan->count; i++) {
    const FileOp* op = &plan->ops[i];
    if (op->kind == FILE_GONE) continue;
    int dir = walk_parent(base, op->path, WALK_EXISTING, leaf, sizeof(leaf));
    long n = dir >= 0 ? read_file(dir, leaf, b->source, PATCH_MAX_PREFIX) : -1;
    if (dir >= 0) sys_close(dir);
    if (!holds(b->source, n, op->source_size, op->source_sha1) && !holds(b->source, n, op->size, op->sha1))
      return op;
  }
  return nullptr;
}

// Owner, then mode, of the open file (a change of owner clears set-id
// bits); refused for a file with more than one link, whose other names
// would change too.
int set_owner_mode(int fd, const FileOp* op) {
  struct stat st;
  if (sys_fstat(fd, &st) != 0) return -1;
  if (st.st_nlink > 1) {
    errno = EMLINK;
    return -1;
  }
  if (sys_fchown(fd, op->uid, op->gid) != 0) return -1;
  return sys_fchmod(fd, op->mode);
}

int keep_file(int dir, const char* leaf, const FileOp* op) {
  int fd = sys_openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  int r = set_owner_mode(fd, op);
  int e = errno;
  sys_close(fd);
  errno = e;
  return r;
}

// The new file from the installed one: written under a new name, synced,
// read back from storage, given its owner and mode, renamed over the old
// one, the folder synced. -1 with errno, -2 after an "E:" line.
int patch_file(const ArchiveIndex* package, const Step* step, const FileOp* op, int dir, const char* leaf,
               FileBuffers* b) {
  long n = read_file(dir, leaf, b->source, PATCH_MAX_PREFIX);
  if (holds(b->source, n, op->size, op->sha1)) return keep_file(dir, leaf, op);
  if (!holds(b->source, n, op->source_size, op->source_sha1)) {
    ui_error("%s does not hold the version this package updates (file %s differs)", step->root, op->path);
    return -2;
  }
  char temp[NAME_MAX + 16];
  if (snprintf(temp, sizeof(temp), "%s%s", leaf, TEMP_SUFFIX) >= int(sizeof(temp))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The frames of a tree sit beside its plan: "<plan>.d/<path>".
  char frame_name[4096 + 8];
  snprintf(frame_name, sizeof(frame_name), "%s.d/%s", step->entry, op->path);
  const ArchiveEntry* entry = find_entry(package, frame_name);
  if (entry == nullptr || entry->uncompressed_length > ZSTD_COMPRESSBOUND(PATCH_MAX_OUTPUT) ||
      !extract_entry_to_memory(package, entry, b->frame)) {
    ui_error("Can't read %s from the package", frame_name);
    return -2;
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  size_t r = dctx == nullptr ? size_t(-1) : ZSTD_DCtx_refPrefix(dctx, b->source, size_t(n));
  if (dctx != nullptr && !ZSTD_isError(r))
    r = ZSTD_decompressDCtx(dctx, b->out, PATCH_MAX_OUTPUT, b->frame, entry->uncompressed_length);
  ZSTD_freeDCtx(dctx);
  if (dctx == nullptr || ZSTD_isError(r) || !holds(b->out, long(r), op->size, op->sha1)) {
    ui_error("%s comes out of its patch with other bytes than the plan's (plan line %d)", op->path, op->line);
    return -2;
  }
  if (remove_at(dir, temp) != 0) return -1;
  int fd = sys_openat(dir, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int w = sys_write_full(fd, b->out, op->size);
  if (w == 0) w = sys_fsync(fd);
  if (w == 0) w = sys_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  bool back = w == 0 && sys_lseek(fd, 0, SEEK_SET) == 0 && sys_read_full(fd, b->source, op->size) == 0 &&
              holds(b->source, long(op->size), op->size, op->sha1);
  if (w == 0 && !back) {
    sys_close(fd);
    sys_unlinkat(dir, temp, 0);
    ui_error("%s reads back other bytes than were written", op->path);
    return -2;
  }
  if (w == 0) w = set_owner_mode(fd, op);
  if (sys_close(fd) != 0) w = -1;
  if (w == 0) w = sys_renameat(dir, temp, dir, leaf);
  if (w == 0) w = sys_fsync(dir);
  if (w != 0) {
    int e = errno;
    sys_unlinkat(dir, temp, 0);
    errno = e;
  }
  return w;
}

}  // namespace

bool file_plan_valid(const char* text, size_t length, char* error, size_t error_size) {
  FilePlan plan;
  if (!file_plan_parse(text, length, &plan, error, error_size)) return false;
  for (size_t i = 0; i < plan.count; i++) {
    const FileOp& op = plan.ops[i];
    if (op.path == nullptr || !plain_path(op.path) || op.size > PATCH_MAX_OUTPUT || op.mode > 07777 ||
        (op.kind == FILE_PATCH && op.source_size > PATCH_MAX_PREFIX))
      abort();  // the parser let through what the step relies on not getting
  }
  file_plan_free(&plan);
  return true;
}

bool patch_tree_step_runnable(const ArchiveIndex* package, const Step* step) {
  FilePlan plan;
  if (!load_file_plan(package, step, &plan)) return false;
  FileBuffers b;
  bool ok = false;
  int base = -1;
  // Nothing is written before every check has passed: a root that is not
  // mounted is looked at read-only, and unmounted again.
  bool was_mounted = root_path_mounted(step->root) == 1;
  bool looking = was_mounted || mount_read_only(step->root) == 0;
  if (!buffers(&b)) {
    ui_error("Out of memory for %s", step->entry);
  } else if (!looking) {
    // mount_read_only said why
  } else if ((base = open_target(step->root, false)) < 0) {
    ui_error("Can't open %s (%s)", step->root, strerror(errno));
  } else {
    const FileOp* bad = first_differing(&plan, base, &b);
    if (bad != nullptr) {
      ui_error("%s does not hold the version this package updates (file %s differs)", step->root, bad->path);
    } else {
      ok = true;
    }
  }
  if (base >= 0) sys_close(base);
  if (looking && !was_mounted) unmount_root_path(step->root);
  free_buffers(&b);
  file_plan_free(&plan);
  return ok;
}

int run_patch_tree_step(const ArchiveIndex* package, const Step* step) {
  FilePlan plan;
  if (!load_file_plan(package, step, &plan)) return -1;
  FileBuffers b;
  int result = 0, base = -1;
  if (!buffers(&b)) {
    ui_error("Out of memory for %s", step->entry);
    result = -1;
  } else if ((base = open_target(step->root)) < 0) {
    ui_error("Can't open %s (%s)", step->root, strerror(errno));
    result = -1;
  }
  char leaf[NAME_MAX + 1];
  for (size_t i = 0; result == 0 && i < plan.count; i++) {
    const FileOp* op = &plan.ops[i];
    int dir = walk_parent(base, op->path, WALK_EXISTING, leaf, sizeof(leaf));
    int r = 0;
    if (dir < 0) {
      // A path deleted with its folder before is gone already.
      r = op->kind == FILE_GONE && (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
    } else if (op->kind == FILE_KEEP) {
      r = keep_file(dir, leaf, op);
    } else if (op->kind == FILE_PATCH) {
      r = patch_file(package, step, op, dir, leaf, &b);
    } else {
      r = remove_at(dir, leaf);
      if (r == 0) r = sys_fsync(dir);
    }
    int e = errno;
    if (dir >= 0) sys_close(dir);
    errno = e;
    if (r == -2) {
      result = -1;
    } else if (r != 0) {
      ui_error("Can't update %s%s%s (%s)", step->root, strchr(step->root, ':')[1] != '\0' ? "/" : "", op->path,
               strerror(errno));
      result = -1;
    }
    ui_segment_progress(i + 1, plan.count);
  }
  if (base >= 0) sys_close(base);
  sys_sync();
  free_buffers(&b);
  file_plan_free(&plan);
  return result;
}
