// Incremental images, applied in place: the plan's parser, the checks before
// writing, the stash on the cache, the operations and the progress record
// that lets a run cut at any moment be resumed by the next one.
#include "updater/delta.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zstd.h>

#include "install/sha1.h"
#include "platform/platform.h"
#include "updater/ui.h"
#include "volumes/roots.h"

// Applies one incremental image to an eMMC partition in place, so a run cut short can be taken up
// again. patch_step_runnable checks a step without touching the partition; run_patch_step then
// unmounts the root, mounts the cache, loads the plan again and hands an Applier to apply. There
// the source is hashed, the blocks named for the stash are saved on the cache, and a progress
// record is written before the first partition block changes. run_ops builds each operation's
// blocks in memory, checks their SHA-1 and writes them, and apply reads the whole target back
// before removing the record and the stash. That order is what makes resuming possible: stash,
// record, writes, read-back, removal.
const char PATCH_PLAN_MAGIC[] = "quokka-patch";

namespace {

// ---- the plan ------------------------------------------------------------------------

struct PlanParser {
  PatchPlan* plan;
  // Counted from 1; parse_plan_line copies it into each operation, so errors met while applying
  // can still name the plan's line.
  int line;
  char* error;
  size_t error_size;
};

bool fail(PlanParser* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes "line N: " and then the message, cut to what the buffer still holds. The result is false
// in every case, so a parser can write "return fail(...)". When the prefix alone fills the buffer,
// the message is left out.
bool fail(PlanParser* p, const char* format, ...) {
  int n = snprintf(p->error, p->error_size, "line %d: ", p->line);
  if (n < 0 || size_t(n) >= p->error_size) return false;
  va_list ap;
  va_start(ap, format);
  vsnprintf(p->error + n, p->error_size - size_t(n), format, ap);
  va_end(ap);
  return false;
}

// Up to `max` space-separated fields of `s` (cut in place); their count.
size_t fields_of(char* s, char** f, size_t max) {
  // The fields point into `s`, whose separators become NULs, so they live as long as that text.
  // Runs of spaces count as one separator. A line with too many fields yields max + 1: with max 2,
  // "a b c" gives 3 while f holds only the first two.
  size_t n = 0;
  while (*s != '\0') {
    while (*s == ' ') s++;
    if (*s == '\0') break;
    if (n == max) return max + 1;
    f[n++] = s;
    while (*s != ' ' && *s != '\0') s++;
    if (*s == ' ') *s++ = '\0';
  }
  return n;
}

// Accepts plain decimal digits only: an empty field, a sign or a trailing letter is refused, and
// `out` is then left alone. The sum is held in 64 bits and checked after each digit, so 4294967295
// passes and 4294967296 fails before anything can wrap.
bool number(const char* s, uint32_t* out) {
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  for (; *s != '\0'; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + unsigned(*s - '0');
    if (v > 0xffffffffu) return false;
  }
  *out = uint32_t(v);
  return true;
}

// Compares by subtraction because start + count could wrap in 32 bits. With limit 100, 98+2 passes
// (2 <= 2) and 99+2 fails (2 > 1). An empty range passes even at start == limit, so callers that
// need blocks test count for zero themselves.
bool within(uint32_t start, uint32_t count, uint32_t limit) { return start <= limit && count <= limit - start; }

// Takes one line after the first, checks it fully and only then raises the matching count, so a
// refused line leaves no counted entry behind. The slot at the current count is filled before the
// checks; patch_plan_parse has allocated enough of them. `written` must be set by the time an
// operation line arrives.
bool parse_plan_line(PlanParser* p, char* line, unsigned char* written) {
  PatchPlan* plan = p->plan;
  char* f[10];
  // Nine is one more than the longest line needs (zstd has 8 fields). Anything longer comes back
  // as 10 and fails the exact count its keyword asks for, while a comment of any length still
  // passes through f[0].
  size_t n = fields_of(line, f, 9);
  if (n == 0 || f[0][0] == '#') return true;
  const char* word = f[0];
  bool header_done = plan->block_size != 0 && plan->frames_entry != nullptr && plan->target_blocks != 0;
  if (strcmp(word, "block") == 0 || strcmp(word, "source") == 0 || strcmp(word, "target") == 0 ||
      strcmp(word, "frames") == 0) {
    // The bounds of regions, stash blocks and operations are checked against these values as they
    // are read, so the values may not change once one of them has been accepted.
    if (plan->region_count + plan->stash_count + plan->op_count > 0) return fail(p, "%s after the first region", word);
    uint32_t v;
    if (strcmp(word, "frames") == 0) {
      if (n != 3 || !number(f[2], &v)) return fail(p, "frames needs: entry length");
      if (plan->frames_entry != nullptr) return fail(p, "a second frames line");
      // Points into plan->text, so the name is gone after patch_plan_free.
      plan->frames_entry = f[1];
      plan->frames_length = v;
      return true;
    }
    if (n != 2 || !number(f[1], &v)) return fail(p, "%s needs one number", word);
    if (strcmp(word, "block") == 0) {
      if (plan->block_size != 0) return fail(p, "a second block line");
      // v & (v - 1) clears the lowest set bit and is zero only for a power of two: 4096 & 4095 is
      // 0, while 1536 & 1535 is 1024 and is refused.
      if (v < 512 || v > 65536 || (v & (v - 1)) != 0) return fail(p, "bad block size %u", v);
      plan->block_size = v;
    } else if (strcmp(word, "source") == 0) {
      if (plan->source_blocks != 0) return fail(p, "a second source line");
      plan->source_blocks = v;
    } else {
      if (plan->target_blocks != 0) return fail(p, "a second target line");
      if (v == 0) return fail(p, "an empty target");
      plan->target_blocks = v;
    }
    // Repeated after each of these lines, because they may come in any order and the product is
    // known only once both numbers are. With 4096-byte blocks 1048575 blocks pass, and 1048576
    // make exactly 4 GiB and are refused.
    if (plan->block_size != 0 && (uint64_t(plan->source_blocks) * plan->block_size > 0xffffffffull ||
                                  uint64_t(plan->target_blocks) * plan->block_size > 0xffffffffull))
      return fail(p, "images of more than 4 GiB");
    return true;
  }
  if (!header_done) return fail(p, "\"%s\" before the block, source, target and frames lines", word);
  const uint32_t b = plan->block_size;
  if (strcmp(word, "need") == 0) {
    if (plan->stash_count + plan->op_count > 0) return fail(p, "need after the stash or the operations");
    PatchRegion* r = &plan->regions[plan->region_count];
    if (n != 4 || !number(f[1], &r->start) || !number(f[2], &r->count) || !plan_sha1(f[3], r->sha1))
      return fail(p, "need needs: start count sha1");
    if (r->count == 0 || !within(r->start, r->count, plan->source_blocks))
      return fail(p, "region %u+%u outside the source", r->start, r->count);
    if (uint64_t(r->count) * b > PATCH_MAX_OUTPUT) return fail(p, "a region of more than %d bytes", PATCH_MAX_OUTPUT);
    plan->region_count++;
    return true;
  }
  if (strcmp(word, "stash") == 0) {
    if (plan->op_count > 0) return fail(p, "stash after the operations");
    PatchStash* s = &plan->stash[plan->stash_count];
    if (n != 3 || !number(f[1], &s->block) || !plan_sha1(f[2], s->sha1)) return fail(p, "stash needs: block sha1");
    if (s->block >= plan->source_blocks) return fail(p, "stash block %u outside the source", s->block);
    // Strictly rising block numbers let stash_slot search by halving and rule out duplicates. An
    // entry's index is also its block's position in the stash file.
    if (plan->stash_count > 0 && plan->stash[plan->stash_count - 1].block >= s->block)
      return fail(p, "stash blocks out of order");
    plan->stash_count++;
    return true;
  }
  PatchOp* op = &plan->ops[plan->op_count];
  memset(op, 0, sizeof(*op));
  op->line = p->line;
  if (strcmp(word, "copy") == 0) {
    op->kind = PATCH_COPY;
    if (n != 5 || !number(f[1], &op->target) || !number(f[2], &op->count) || !number(f[3], &op->source) ||
        !plan_sha1(f[4], op->sha1))
      return fail(p, "copy needs: target count source sha1");
    // A copy reads as many blocks as it writes. Setting source_count lets the range check below
    // and the pending list in run_ops treat both kinds of operation alike.
    op->source_count = op->count;
  } else if (strcmp(word, "zstd") == 0) {
    op->kind = PATCH_ZSTD;
    if (n != 8 || !number(f[1], &op->target) || !number(f[2], &op->count) || !number(f[3], &op->source) ||
        !number(f[4], &op->source_count) || !number(f[5], &op->offset) || !number(f[6], &op->length) ||
        !plan_sha1(f[7], op->sha1))
      return fail(p, "zstd needs: target count source source-count offset length sha1");
    if (op->length == 0 || !within(op->offset, op->length, plan->frames_length))
      return fail(p, "frame %u+%u outside the frames entry", op->offset, op->length);
    // The largest size zstd may need for a full output buffer. The limit also bounds the frame
    // buffer that run_patch_step allocates from the longest frame.
    if (op->length > ZSTD_COMPRESSBOUND(PATCH_MAX_OUTPUT)) return fail(p, "a frame of %u bytes", op->length);
    if (uint64_t(op->source_count) * b > PATCH_MAX_PREFIX)
      return fail(p, "a prefix of more than %d bytes", PATCH_MAX_PREFIX);
  } else {
    return fail(p, "unknown line \"%s\"", word);
  }
  // Refusing a count of zero also keeps the "target + count - 1" in later messages from going
  // below the first block.
  if (op->count == 0 || !within(op->target, op->count, plan->target_blocks))
    return fail(p, "target %u+%u outside the target", op->target, op->count);
  // An operation's whole output is built in Applier::out, which has exactly PATCH_MAX_OUTPUT
  // bytes.
  if (uint64_t(op->count) * b > PATCH_MAX_OUTPUT) return fail(p, "an operation of more than %d bytes", PATCH_MAX_OUTPUT);
  if (!within(op->source, op->source_count, plan->source_blocks))
    return fail(p, "source %u+%u outside the source", op->source, op->source_count);
  // One bit per target block: block 10 is bit 2 of byte 1. Writing a block twice would break
  // resuming, since the earlier operation's target would no longer match its hash. Blocks that no
  // operation writes are not refused here; they keep what the partition holds and are covered by
  // the hash of the whole target.
  for (uint32_t t = op->target; t < op->target + op->count; t++) {
    if (written[t / 8] & (1u << (t % 8))) return fail(p, "target block %u written twice", t);
    written[t / 8] |= (unsigned char)(1u << (t % 8));
  }
  plan->op_count++;
  return true;
}

// ---- reading and writing ---------------------------------------------------------------

bool same(const unsigned char* a, const unsigned char* b) { return memcmp(a, b, 20) == 0; }

// Two buffers used in turn, so one message can show two hashes, the found and the wanted. A third
// call overwrites the first text.
const char* hex(const unsigned char* d) {
  static char text[2][41];
  static int which = 0;
  which ^= 1;
  sha1_hex(d, text[which]);
  return text[which];
}

// All `length` bytes at `offset` of `fd`. 0, or -1 with errno (ENODATA: short).
int read_at(int fd, uint64_t offset, unsigned char* out, size_t length) {
  // Seeks once; the reads then move the file position along, so a short read or an interrupted one
  // simply continues where the last stopped.
  if (sys_lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return -1;
  while (length > 0) {
    ssize_t n = sys_read(fd, out, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENODATA;
      return -1;
    }
    out += n;
    length -= size_t(n);
  }
  return 0;
}

// The counterpart of read_at, looping over short writes. Success means only that the kernel took
// the bytes; callers sync the descriptor before relying on them.
int write_at(int fd, uint64_t offset, const unsigned char* data, size_t length) {
  if (sys_lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return -1;
  while (length > 0) {
    ssize_t n = sys_write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the callers' messages.
      if (n == 0) errno = ENOSPC;
      return -1;
    }
    data += n;
    length -= size_t(n);
  }
  return 0;
}

// The step's state while it runs.
struct Applier {
  const Step* step;
  const PatchPlan* plan;
  const ArchiveIndex* package;
  const ArchiveEntry* frames;
  int device;  // the partition
  int stash;   // the stash file, -1 until it is open
  char stash_path[4096], progress_path[4096], cache_dir[4096];
  // Shared scratch: hash_blocks, stash_holds and write_stash overwrite it as well. In run_ops the
  // hash of an operation's old target must therefore be taken before make_output fills the buffer.
  unsigned char* out;     // PATCH_MAX_OUTPUT
  unsigned char* prefix;  // PATCH_MAX_PREFIX
  unsigned char* frame;   // the largest frame
  ZSTD_DCtx* dctx;
  int64_t started;  // sys_now_us at the step's start, for the log's times
};

// SHA-1 of `count` blocks of the partition from block `start`, read through
// the applier's output buffer.
int hash_blocks(Applier* a, uint64_t start, uint64_t count, unsigned char d[20]) {
  const uint32_t b = a->plan->block_size;
  Sha1State sha;
  sha1_init(&sha);
  while (count > 0) {
    // Takes as many whole blocks as the output buffer holds, and the remainder in the last round,
    // so the range may be far larger than the buffer.
    uint64_t n = count < PATCH_MAX_OUTPUT / b ? count : PATCH_MAX_OUTPUT / b;
    if (read_at(a->device, start * b, a->out, size_t(n * b)) != 0) return -1;
    sha1_update(&sha, a->out, unsigned(n * b));
    start += n;
    count -= n;
  }
  memcpy(d, sha1_final(&sha), 20);
  return 0;
}

// The stash slot of source block `block`, or -1.
long stash_slot(const PatchPlan* plan, uint32_t block) {
  // Halves the range until `lo` is the first entry not below `block`. With blocks 3, 7, 9 stashed,
  // 7 ends at slot 1; 8 ends at slot 2, which holds 9, so the answer is -1.
  size_t lo = 0, hi = plan->stash_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (plan->stash[mid].block < block) lo = mid + 1;
    else hi = mid;
  }
  return lo < plan->stash_count && plan->stash[lo].block == block ? long(lo) : -1;
}

// Source blocks [start, start + count) into `out`: each from the stash when
// it is kept there (the partition may hold the target's block by now), else
// from the partition.
int read_source(Applier* a, uint32_t start, uint32_t count, unsigned char* out) {
  const uint32_t b = a->plan->block_size;
  uint32_t i = 0;
  while (i < count) {
    // Stashed blocks are read one by one and the stretches between them in one read each. For
    // blocks 5 to 9 with 7 stashed: 5 and 6 from the partition, 7 from its slot, then 8 and 9 from
    // the partition.
    long slot = stash_slot(a->plan, start + i);
    if (slot >= 0) {
      if (read_at(a->stash, uint64_t(slot) * b, out + size_t(i) * b, b) != 0) return -1;
      i++;
      continue;
    }
    uint32_t run = 1;
    while (i + run < count && stash_slot(a->plan, start + i + run) < 0) run++;
    if (read_at(a->device, uint64_t(start + i) * b, out + size_t(i) * b, size_t(run) * b) != 0) return -1;
    i += run;
  }
  return 0;
}

// ---- the progress record ----------------------------------------------------------------

// "quokka-patch-progress 1 IDENT NEXT": the operations before NEXT of the
// plan IDENT are on storage, and so is the stash.
bool read_progress(Applier* a, uint32_t* next) {
  int fd = sys_open(a->progress_path, O_RDONLY);
  if (fd < 0) return false;
  char text[128];
  ssize_t n = sys_read(fd, text, sizeof(text) - 1);
  sys_close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char ident[41], want[41];
  unsigned long v;
  int used = 0;
  // %n gives the characters matched, and it must equal the bytes read, so a record with anything
  // after its line is refused.
  if (sscanf(text, "quokka-patch-progress 1 %40s %lu\n%n", ident, &v, &used) != 2 || used != n) return false;
  sha1_hex(a->plan->ident, want);
  // A record of another plan, or one counting more operations than this plan has, is treated as
  // absent; apply then starts from the checks on the source.
  if (strcmp(ident, want) != 0 || v > a->plan->op_count) return false;
  *next = uint32_t(v);
  return true;
}

// Syncs the directory of the cache, so that a rename or an unlink in it is
// on storage.
int sync_cache_dir(Applier* a) {
  int fd = sys_open(a->cache_dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  int r = sys_fsync(fd);
  sys_close(fd);
  return r;
}

// Replaces the record whole: a new file, synced, renamed over the old one.
int write_progress(Applier* a, uint32_t next) {
  char temp[4096 + 8], text[128], ident[41];
  snprintf(temp, sizeof(temp), "%s.new", a->progress_path);
  sha1_hex(a->plan->ident, ident);
  int len = snprintf(text, sizeof(text), "quokka-patch-progress 1 %s %u\n", ident, next);
  // A cut run may have left its temporary file, and O_EXCL would fail on it.
  sys_unlink(temp);
  int fd = sys_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  int r = write_at(fd, 0, reinterpret_cast<unsigned char*>(text), size_t(len));
  // The contents must be on storage before the rename gives them the record's name; otherwise a
  // cut could leave the name on an empty or partial file. The directory sync afterwards makes the
  // rename itself last.
  if (r == 0) r = sys_fsync(fd);
  if (sys_close(fd) != 0) r = -1;
  if (r == 0) r = sys_rename(temp, a->progress_path);
  if (r == 0) r = sync_cache_dir(a);
  return r;
}

// ---- the stash ----------------------------------------------------------------------------

// Whether the stash file holds every stashed block (read back from storage).
bool stash_holds(Applier* a) {
  const uint32_t b = a->plan->block_size;
  // Drops the cached pages, so that the hashes below are taken from what the storage returns and
  // not from memory. A failure here counts as a damaged stash.
  if (sys_fadvise(a->stash, 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
  for (size_t i = 0; i < a->plan->stash_count; i++) {
    unsigned char d[20];
    if (read_at(a->stash, uint64_t(i) * b, a->out, b) != 0) return false;
    sha1_hash(a->out, b, d);
    if (!same(d, a->plan->stash[i].sha1)) return false;
  }
  return true;
}

// Copies the stashed blocks from the partition (which still holds the
// source: nothing has been written) into a new stash file, synced and read
// back.
bool write_stash(Applier* a) {
  const uint32_t b = a->plan->block_size;
  // Any older file goes first, as O_EXCL insists on creating a new one.
  sys_unlink(a->stash_path);
  a->stash = sys_open(a->stash_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (a->stash < 0) {
    ui_error("Can't create %s (%s)", a->stash_path, strerror(errno));
    return false;
  }
  // Blocks gathered in the output buffer before each write. The stashed blocks may lie scattered
  // on the partition, so they are read singly, but they land side by side in the file in plan
  // order.
  const uint32_t per = PATCH_MAX_OUTPUT / b;
  for (size_t i = 0; i < a->plan->stash_count; i += per) {
    size_t n = a->plan->stash_count - i < per ? a->plan->stash_count - i : per;
    for (size_t j = 0; j < n; j++)
      if (read_at(a->device, uint64_t(a->plan->stash[i + j].block) * b, a->out + j * b, b) != 0) {
        ui_error("Can't read %s (%s)", a->step->root, strerror(errno));
        return false;
      }
    if (write_at(a->stash, uint64_t(i) * b, a->out, n * b) != 0) {
      ui_error("Can't write %s (%s)", a->stash_path, strerror(errno));
      return false;
    }
  }
  if (sys_fsync(a->stash) != 0 || sync_cache_dir(a) != 0) {
    ui_error("Can't write %s (%s)", a->stash_path, strerror(errno));
    return false;
  }
  // Checked while the partition still has the originals. Once operations have written over them,
  // the stash is the only copy, and a bad one found then could not be replaced.
  if (!stash_holds(a)) {
    ui_error("%s reads back other bytes than were written", a->stash_path);
    return false;
  }
  return true;
}

// ---- the checks before writing ------------------------------------------------------------

// 1 when every region of the source hashes right; 0 after naming the first
// block of the first region that does not; -1 when the partition cannot be
// read.
int source_holds(Applier* a, uint32_t* bad_block) {
  for (size_t i = 0; i < a->plan->region_count; i++) {
    const PatchRegion* r = &a->plan->regions[i];
    unsigned char d[20];
    // Each region is hashed whole, so the block reported is where the failing region begins and
    // not necessarily the one that differs.
    if (hash_blocks(a, r->start, r->count, d) != 0) return -1;
    if (!same(d, r->sha1)) {
      *bad_block = r->start;
      return 0;
    }
  }
  return 1;
}

// Hashes the complete target, from storage and not from cached pages. A partition that cannot be
// read counts as not holding the target.
bool target_holds(Applier* a) {
  unsigned char d[20];
  return sys_fadvise(a->device, 0, 0, POSIX_FADV_DONTNEED) == 0 && hash_blocks(a, 0, a->plan->target_blocks, d) == 0 &&
         same(d, a->step->sha1);
}

// ---- the operations -------------------------------------------------------------------------

// The target blocks of `op`, made in the output buffer.
bool make_output(Applier* a, const PatchOp* op) {
  // Fills a->out and leaves the partition alone; run_ops compares the hash before writing. A copy
  // takes its source blocks as they are. A zstd operation decompresses its frame with the source
  // blocks as prefix, the old data that the frame's matches may refer to.
  const uint32_t b = a->plan->block_size;
  const size_t bytes = size_t(op->count) * b;
  if (op->kind == PATCH_COPY) {
    if (read_source(a, op->source, op->count, a->out) != 0) {
      ui_error("Can't read %s (%s)", a->step->root, strerror(errno));
      return false;
    }
    return true;
  }
  if (read_source(a, op->source, op->source_count, a->prefix) != 0) {
    ui_error("Can't read %s (%s)", a->step->root, strerror(errno));
    return false;
  }
  if (read_at(a->package->fd, uint64_t(uint32_t(a->frames->data_offset)) + op->offset, a->frame, op->length) != 0) {
    ui_error("Can't read %s from the package (%s)", a->plan->frames_entry, strerror(errno));
    return false;
  }
  // Clears the settings and any prefix left by the previous operation, so a frame with no source
  // blocks is not decoded against old ones. The window limit and the prefix have to be set again
  // after it.
  size_t r = ZSTD_DCtx_reset(a->dctx, ZSTD_reset_session_and_parameters);
  // Caps the window at 2^23 bytes (8 MiB); a frame that asks for more is refused with an error.
  if (!ZSTD_isError(r)) r = ZSTD_DCtx_setParameter(a->dctx, ZSTD_d_windowLogMax, 23);
  if (!ZSTD_isError(r) && op->source_count > 0)
    r = ZSTD_DCtx_refPrefix(a->dctx, a->prefix, size_t(op->source_count) * b);
  if (!ZSTD_isError(r)) r = ZSTD_decompressDCtx(a->dctx, a->out, bytes, a->frame, op->length);
  // The output room is exactly `bytes`, so a longer result is already a zstd error. A shorter one
  // is not, hence the second test.
  if (ZSTD_isError(r) || r != bytes) {
    ui_error("Bad frame for blocks %u to %u of %s (plan line %d: %s)", op->target, op->target + op->count - 1,
             a->step->root, op->line, ZSTD_isError(r) ? ZSTD_getErrorName(r) : "wrong length");
    return false;
  }
  return true;
}

// Source ranges read by operations written since the last sync: an
// operation that writes over one of them waits for that sync, so that
// whatever a cut leaves, an operation not yet on storage still finds its
// source intact (a later one wrote over it only after it was on storage).
struct Pending {
  enum { MAX = 256 };
  // Block numbers on the partition. Source and target share this numbering, which is why a target
  // range can be compared with them directly.
  uint32_t start[MAX], count[MAX];
  size_t n;
};

// Two ranges overlap when each starts before the other ends. With 10+4 pending, target 13+2
// overlaps (13 < 14 and 10 < 15), while 14+2 only touches the end and does not.
bool overlaps(const Pending* p, uint32_t start, uint32_t count) {
  for (size_t i = 0; i < p->n; i++)
    if (start < p->start[i] + p->count[i] && p->start[i] < start + count) return true;
  return false;
}

// Carries out the operations from `next` on, in plan order. The last writes may still be unsynced
// when it returns true; apply syncs them and writes the final record.
bool run_ops(Applier* a, uint32_t next, bool resumed) {
  const PatchPlan* plan = a->plan;
  const uint32_t b = plan->block_size;
  uint64_t total = 0, done = 0, since_record = 0;
  for (size_t i = 0; i < plan->op_count; i++) total += plan->ops[i].count;
  for (size_t i = 0; i < next; i++) done += plan->ops[i].count;
  static Pending pending;
  pending.n = 0;
  for (uint32_t i = next; i < plan->op_count; i++) {
    const PatchOp* op = &plan->ops[i];
    unsigned char d[20];
    // After a cut, any operation from the record's on may be on storage
    // already (syncs come only where the order needs them): each is
    // recognised by its target's hash. One that is not there was not on
    // storage, so nothing has written over its source yet.
    if (resumed) {
      if (hash_blocks(a, op->target, op->count, d) != 0) {
        ui_error("Can't read %s (%s)", a->step->root, strerror(errno));
        return false;
      }
      if (same(d, op->sha1)) {
        done += op->count;
        continue;
      }
    }
    if (!make_output(a, op)) return false;
    sha1_hash(a->out, unsigned(op->count) * b, d);
    // Compared before anything is written, so a wrong source, stash or frame ends the run with
    // this operation's target blocks untouched.
    if (!same(d, op->sha1)) {
      ui_error("Blocks %u to %u of %s come out with SHA-1 %s, not %s (plan line %d)", op->target,
               op->target + op->count - 1, a->step->root, hex(d), hex(op->sha1), op->line);
      return false;
    }
    // A full list forces a sync as well; after it the listed operations are on storage, their
    // sources may be overwritten, and the list starts empty with room for this one.
    if (overlaps(&pending, op->target, op->count) || pending.n == Pending::MAX) {
      if (sys_fsync(a->device) != 0) {
        ui_error("Can't write %s (%s)", a->step->root, strerror(errno));
        return false;
      }
      pending.n = 0;
    }
    if (write_at(a->device, uint64_t(op->target) * b, a->out, size_t(op->count) * b) != 0) {
      ui_error("Can't write %s (%s)", a->step->root, strerror(errno));
      return false;
    }
    // An operation without source blocks can be made again from its frame alone, so nothing has to
    // be kept for it.
    if (op->source_count > 0) {
      pending.start[pending.n] = op->source;
      pending.count[pending.n] = op->source_count;
      pending.n++;
    }
    done += op->count;
    since_record += uint64_t(op->count) * b;
    // Records after at least 4 MiB of writes, which limits both the syncs and the operations a
    // resumed run has to look at. The last operation is left to apply, which writes the closing
    // record itself.
    if (since_record >= (4u << 20) && i + 1 < plan->op_count) {
      // The record counts only what a sync has put on storage.
      if (sys_fsync(a->device) != 0 || write_progress(a, i + 1) != 0) {
        ui_error("Can't write %s (%s)", a->progress_path, strerror(errno));
        return false;
      }
      // The sync made for the record covers the pending operations too.
      pending.n = 0;
      since_record = 0;
      // The extra eighth keeps room for the read-back: with 800 blocks in all, finishing them
      // shows 800 of 900, and apply fills the bar once the target has been verified.
      ui_segment_progress(done, total + total / 8);
    }
  }
  return true;
}

// Removes the record first: a run that finds the stash without a record
// starts from the checks, which the finished target passes.
bool remove_state(Applier* a) {
  // Each step runs only if those before it succeeded, and the record's removal is synced before
  // the stash is touched. The other way round, a cut could leave a record without its stash, which
  // apply must refuse. A file that is already absent counts as removed.
  bool ok = true;
  if (sys_unlink(a->progress_path) != 0 && errno != ENOENT) ok = false;
  if (ok && sync_cache_dir(a) != 0) ok = false;
  if (ok && sys_unlink(a->stash_path) != 0 && errno != ENOENT) ok = false;
  if (ok && sync_cache_dir(a) != 0) ok = false;
  if (!ok) ui_error("Can't remove %s (%s)", a->stash_path, strerror(errno));
  return ok;
}

// Returns 0 once the partition is known to hold the target and the state files are gone, else -1
// after an error message. A valid record leads straight to the operations; without one the
// partition must first prove to hold the source, or already the target.
int apply(Applier* a) {
  const PatchPlan* plan = a->plan;
  const uint32_t b = plan->block_size;
  const char* root = a->step->root;
  off_t capacity = sys_lseek(a->device, 0, SEEK_END);
  // The partition must hold the larger image: 100 source and 120 target blocks of 4096 bytes need
  // 491520 bytes.
  uint64_t need = uint64_t(plan->source_blocks > plan->target_blocks ? plan->source_blocks : plan->target_blocks) * b;
  if (capacity < 0 || uint64_t(capacity) < need) {
    ui_error("No space: %s holds %lld bytes, the images need %llu", root, (long long)capacity, (unsigned long long)need);
    return -1;
  }
  uint32_t next = 0;
  bool resumed = read_progress(a, &next);
  if (resumed) {
    ui_say("Resuming the update of %s.", root);
    a->stash = sys_open(a->stash_path, O_RDONLY | O_NOFOLLOW);
    // Some source blocks may already be overwritten on the partition, so the stash cannot be made
    // again here and a bad one ends the run.
    if (a->stash < 0 || !stash_holds(a)) {
      ui_error("The stash of %s on the cache is lost or damaged (%s); %s holds neither version", root,
               a->stash < 0 ? strerror(errno) : "other bytes", root);
      return -1;
    }
  } else {
    // The source first: the partition that holds it needs no look at the
    // whole target (two different images cannot both be there).
    uint32_t bad = 0;
    int held = source_holds(a, &bad);
    if (held < 0) {
      ui_error("Can't read %s (%s)", root, strerror(errno));
      return -1;
    }
    // Reached for instance when an earlier run finished the target but was cut while removing its
    // files, so what is left of them is cleared here.
    if (held == 0 && target_holds(a)) {
      ui_say("%s already holds %s.", root, a->step->entry);
      return remove_state(a) ? 0 : -1;
    }
    if (held == 0) {
      ui_error("%s does not hold the version this package updates (block %u differs)", root, bad);
      return -1;
    }
    fprintf(stderr, "I:patch: %s holds the source (%.1f s)\n", root, double(sys_now_us() - a->started) / 1e6);
    uint64_t stash_bytes = uint64_t(plan->stash_count) * b, free_bytes = 0;
    sys_unlink(a->stash_path);  // a stash of a run cut before it began writing
    // Measured after the old stash is unlinked, so that the space it took is available to the new
    // one.
    if (sys_free_bytes(a->cache_dir, &free_bytes) != 0) {
      ui_error("Can't find the free space of %s (%s)", a->cache_dir, strerror(errno));
      return -1;
    }
    // The record and the directory's growth need a little more.
    if (free_bytes < stash_bytes + 64 * 1024) {
      ui_error("No space for the stash: the update of %s keeps %llu bytes on the cache, which has %llu free",
               root, (unsigned long long)stash_bytes, (unsigned long long)free_bytes);
      return -1;
    }
    if (!write_stash(a)) return -1;
    // From here on a new run resumes instead of checking the source. The record therefore has to
    // follow the complete stash and precede the first write to the partition, after which the
    // source check could fail.
    if (write_progress(a, 0) != 0) {
      ui_error("Can't write %s (%s)", a->progress_path, strerror(errno));
      return -1;
    }
    fprintf(stderr, "I:patch: %llu bytes stashed (%.1f s)\n", (unsigned long long)stash_bytes,
            double(sys_now_us() - a->started) / 1e6);
  }
  if (!run_ops(a, next, resumed)) return -1;
  // Sync first, then the record that counts every operation as done. A run resumed from that
  // record has no operation left and goes directly to the read-back.
  if (next < plan->op_count && (sys_fsync(a->device) != 0 || write_progress(a, uint32_t(plan->op_count)) != 0)) {
    ui_error("Can't write %s (%s)", a->progress_path, strerror(errno));
    return -1;
  }
  fprintf(stderr, "I:patch: %zu operations done (%.1f s)\n", plan->op_count, double(sys_now_us() - a->started) / 1e6);
  unsigned char d[20];
  // The sync must come before the cache is dropped: the kernel discards only clean pages, and
  // pages still dirty would be hashed from memory.
  if (sys_fsync(a->device) != 0 || sys_fadvise(a->device, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
      hash_blocks(a, 0, plan->target_blocks, d) != 0) {
    ui_error("Can't read back %s (%s)", root, strerror(errno));
    return -1;
  }
  if (!same(d, a->step->sha1)) {
    ui_error("%s reads back with SHA-1 %s after writing, not %s", root, hex(d), hex(a->step->sha1));
    return -1;
  }
  ui_segment_progress(1, 1);
  fprintf(stderr, "I:patch: %s read back (%.1f s)\n", root, double(sys_now_us() - a->started) / 1e6);
  return remove_state(a) ? 0 : -1;
}

// On false the plan holds nothing to free: either it was not filled in at all, or patch_plan_parse
// has already released it. On true the caller owes a patch_plan_free.
bool load_plan(const ArchiveIndex* package, const Step* step, PatchPlan* plan) {
  size_t length = 0;
  char* text = load_plan_text(package, step, &length);
  if (text == nullptr) return false;
  char why[256];
  bool ok = patch_plan_parse(text, length, plan, why, sizeof(why));
  free(text);
  if (!ok) ui_error("Bad plan %s: %s", step->entry, why);
  return ok;
}

}  // namespace

// Reads exactly 40 lower-case hex digits; upper case is refused. An even position sets the high
// half of a byte and the next one adds the low half: "a3" gives 0xa0, then 0xa3. On failure `out`
// may be partly filled.
bool plan_sha1(const char* s, unsigned char out[20]) {
  if (strlen(s) != 40) return false;
  for (int i = 0; i < 40; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    if (i % 2 == 0) out[i / 2] = (unsigned char)(d << 4);
    else out[i / 2] |= (unsigned char)d;
  }
  return true;
}

// Returns a buffer the caller frees, or null after an error message. The text has no closing NUL,
// so its end is known from `length` alone.
char* load_plan_text(const ArchiveIndex* package, const Step* step, size_t* length) {
  const ArchiveEntry* entry = find_entry(package, step->entry);
  if (entry == nullptr) {
    ui_error("Manifest line %d: the package has no %s", step->line, step->entry);
    return nullptr;
  }
  if (entry->uncompressed_length > (16u << 20)) {
    ui_error("Manifest line %d: %s is too large (%u bytes)", step->line, step->entry, entry->uncompressed_length);
    return nullptr;
  }
  // The extra byte keeps the request above zero for an empty entry, as malloc(0) may return null.
  char* text = static_cast<char*>(malloc(entry->uncompressed_length + 1));
  if (text == nullptr || !extract_entry_to_memory(package, entry, reinterpret_cast<unsigned char*>(text))) {
    ui_error("Can't read %s", step->entry);
    free(text);
    return nullptr;
  }
  *length = entry->uncompressed_length;
  return text;
}

void patch_plan_free(PatchPlan* plan) {
  free(plan->text);
  free(plan->regions);
  free(plan->stash);
  free(plan->ops);
  // Leaves null pointers and zero counts, so freeing the same plan again does nothing.
  memset(plan, 0, sizeof(*plan));
}

// Parses a private copy, cutting it in place line by line, so the caller may release `text` at
// once. On failure `error` has the reason and the plan has been freed and zeroed; on success the
// caller frees it.
bool patch_plan_parse(const char* text, size_t length, PatchPlan* plan, char* error, size_t error_size) {
  memset(plan, 0, sizeof(*plan));
  PlanParser p = {plan, 0, error, error_size};
  if (memchr(text, '\0', length) != nullptr) {
    snprintf(error, error_size, "a NUL byte in the plan");
    return false;
  }
  size_t lines = 1;
  // One slot per line in each array is enough, because a line adds at most one entry. That is why
  // parse_plan_line needs no capacity checks; the first line, which adds none, leaves a slot over.
  for (size_t i = 0; i < length; i++) lines += text[i] == '\n';
  plan->text = static_cast<char*>(malloc(length + 1));
  plan->regions = static_cast<PatchRegion*>(calloc(lines, sizeof(PatchRegion)));
  plan->stash = static_cast<PatchStash*>(calloc(lines, sizeof(PatchStash)));
  plan->ops = static_cast<PatchOp*>(calloc(lines, sizeof(PatchOp)));
  unsigned char* written = nullptr;
  bool ok = plan->text != nullptr && plan->regions != nullptr && plan->stash != nullptr && plan->ops != nullptr;
  if (!ok) snprintf(error, error_size, "out of memory for the plan");
  if (ok) {
    // Hashed over the text before it is cut up. The progress record carries this value, so a
    // record made under a plan that differs in any byte is not resumed.
    sha1_hash(text, unsigned(length), plan->ident);
    memcpy(plan->text, text, length);
    plan->text[length] = '\0';
  }
  char* line = ok ? plan->text : nullptr;
  for (p.line = 1; ok && line != nullptr; p.line++) {
    char* next = strchr(line, '\n');
    if (next != nullptr) *next++ = '\0';
    // Allows printable ASCII and the space only. Tabs and carriage returns are refused, so a plan
    // with CR LF line ends fails on its first line.
    for (const char* c = line; *c != '\0'; c++)
      if (*c < 0x20 || *c > 0x7e) ok = fail(&p, "control characters in the line");
    if (!ok) break;
    if (p.line == 1) {
      char* f[3];
      uint32_t version;
      if (fields_of(line, f, 2) != 2 || strcmp(f[0], PATCH_PLAN_MAGIC) != 0 || !number(f[1], &version)) {
        ok = fail(&p, "not a patch plan (it starts \"%s 1\")", PATCH_PLAN_MAGIC);
      } else if (version != PATCH_PLAN_VERSION) {
        ok = fail(&p, "plan version %u; this program reads version %d", version, PATCH_PLAN_VERSION);
      }
    } else {
      // The bitmap of written target blocks, once the target's size is known
      // (a second target line is refused).
      if (written == nullptr && plan->target_blocks != 0) {
        // The added byte covers the blocks past the last full eight: 10 blocks need 10 / 8 + 1 = 2
        // bytes.
        written = static_cast<unsigned char*>(calloc(plan->target_blocks / 8 + 1, 1));
        if (written == nullptr) ok = fail(&p, "out of memory for the plan");
      }
      if (ok) ok = parse_plan_line(&p, line, written);
    }
    line = next;
  }
  free(written);
  // Catches a plan that ends within its header. Later lines already demand these three values, but
  // a plan without such lines would get this far.
  if (ok && (plan->block_size == 0 || plan->target_blocks == 0 || plan->frames_entry == nullptr)) {
    snprintf(error, error_size, "no block, target or frames line");
    ok = false;
  }
  if (!ok) patch_plan_free(plan);
  return ok;
}

// Builds both names from the part of the root before the colon: "DATA:" with the cache at /cache
// gives /cache/quokka-patch-DATA.stash and the same with .progress. An empty name, one of more
// than 32 characters or a path that does not fit `size` is refused.
bool patch_state_paths(const char* root, char* stash, char* progress, size_t size) {
  char name[64];
  size_t n = strcspn(root, ":");
  if (n == 0 || n > 32) return false;
  snprintf(name, sizeof(name), "%.*s", int(n), root);
  char dir[4096];
  if (root_path_to_fs_path("CACHE:", dir, sizeof(dir)) == nullptr) return false;
  size_t d = strlen(dir);
  while (d > 1 && dir[d - 1] == '/') dir[--d] = '\0';
  int a = snprintf(stash, size, "%s/quokka-patch-%s.stash", dir, name);
  int b = snprintf(progress, size, "%s/quokka-patch-%s.progress", dir, name);
  return a > 0 && size_t(a) < size && b > 0 && size_t(b) < size;
}

// Looks at everything that can be judged from the package and the root tables, and writes nothing.
// The plan is parsed here only for these checks and freed again; run_patch_step loads its own.
bool patch_step_runnable(const ArchiveIndex* package, const Step* step) {
  const RootEntry* root = root_entry_for_path(step->root);
  if (root == nullptr || root->source != g_emmc_device) {
    ui_error("Manifest line %d: %s is no eMMC partition (incremental images are for eMMC roots)", step->line,
             step->root);
    return false;
  }
  const RootEntry* cache = root_entry_for_path("CACHE:");
  // The stash has to survive while the target is written, so the cache needs a mount directory and
  // cannot itself be the partition being updated.
  if (cache == nullptr || cache->mount_dir == nullptr || strcmp(step->root, "CACHE:") == 0) {
    ui_error("Manifest line %d: an incremental image needs a cache partition of its own for its stash", step->line);
    return false;
  }
  PatchPlan plan;
  if (!load_plan(package, step, &plan)) return false;
  bool ok = true;
  const ArchiveEntry* frames = find_entry(package, plan.frames_entry);
  // make_output reads frames straight from the package file at the entry's offset, which works
  // only for an entry stored without compression. The length must match too, since frame ranges
  // were checked against the plan's figure.
  if (frames == nullptr || frames->compression_method != STORED || frames->uncompressed_length != plan.frames_length ||
      frames->compressed_length != plan.frames_length) {
    ui_error("Manifest line %d: the package has no stored %s of %u bytes", step->line, plan.frames_entry,
             plan.frames_length);
    ok = false;
  } else if (uint64_t(plan.target_blocks) * plan.block_size != step->size) {
    ui_error("Manifest line %d: the plan's target has %llu bytes, the manifest says %llu", step->line,
             (unsigned long long)(uint64_t(plan.target_blocks) * plan.block_size), (unsigned long long)step->size);
    ok = false;
  }
  patch_plan_free(&plan);
  return ok;
}

// Expects a step that patch_step_runnable has accepted, since the root's entry is used straight
// away. Returns 0 or -1, and the cache stays mounted either way.
int run_patch_step(const ArchiveIndex* package, const Step* step) {
  const RootEntry* root = root_entry_for_path(step->root);
  // The blocks are about to change underneath any file system on the partition, so it must not be
  // mounted.
  if (root->mount_dir != nullptr && unmount_root_path(step->root) != 0) {
    ui_error("Can't unmount %s", step->root);
    return -1;
  }
  if (mount_root_path("CACHE:") != 0) {
    ui_error("Can't mount CACHE: for the stash");
    return -1;
  }
  PatchPlan plan;
  if (!load_plan(package, step, &plan)) return -1;
  Applier a;
  memset(&a, 0, sizeof(a));
  a.step = step;
  a.plan = &plan;
  a.package = package;
  a.frames = find_entry(package, plan.frames_entry);
  // Zero is a valid descriptor, so after the memset both need -1 for the cleanup below to tell
  // "not open" apart.
  a.stash = -1;
  a.device = -1;
  a.started = sys_now_us();
  int result = -1;
  // Starts at 1 so that a plan with only copies does not ask malloc for zero bytes, which may
  // return null and look like lack of memory.
  size_t frame_max = 1;
  for (size_t i = 0; i < plan.op_count; i++)
    if (plan.ops[i].length > frame_max) frame_max = plan.ops[i].length;
  if (!patch_state_paths(step->root, a.stash_path, a.progress_path, sizeof(a.stash_path)) ||
      root_path_to_fs_path("CACHE:", a.cache_dir, sizeof(a.cache_dir)) == nullptr) {
    ui_error("Can't find the cache's directory");
  } else if (a.frames == nullptr) {
    ui_error("The package has no %s", plan.frames_entry);
  } else if ((a.out = static_cast<unsigned char*>(malloc(PATCH_MAX_OUTPUT))) == nullptr ||
             (a.prefix = static_cast<unsigned char*>(malloc(PATCH_MAX_PREFIX))) == nullptr ||
             (a.frame = static_cast<unsigned char*>(malloc(frame_max))) == nullptr ||
             (a.dctx = ZSTD_createDCtx()) == nullptr) {
    ui_error("Out of memory for %s", step->entry);
  } else if ((a.device = sys_open(root_emmc_device(step->root), O_RDWR)) < 0) {
    ui_error("Can't open %s for %s (%s)", root_emmc_device(step->root), step->root, strerror(errno));
  } else {
    result = apply(&a);
  }
  // A failed close turns success into failure, but after an earlier error nothing more is
  // reported. The releases that follow run on every path; buffers never allocated are still null
  // from the memset, which free and ZSTD_freeDCtx accept.
  if (a.device >= 0 && sys_close(a.device) != 0 && result == 0) {
    ui_error("Can't close %s (%s)", step->root, strerror(errno));
    result = -1;
  }
  if (a.stash >= 0) sys_close(a.stash);
  ZSTD_freeDCtx(a.dctx);
  free(a.out);
  free(a.prefix);
  free(a.frame);
  patch_plan_free(&plan);
  return result;
}
