// Incremental images: a package entry (the patch plan, a text) that
// describes the new image of a partition in blocks of the image the
// partition holds now, applied in place on that partition
// (docs/updates.md, "Incremental packages"). The plan is checked whole
// before anything runs; every run of the step can be cut and run again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "arclite/Zip/Zip.h"
#include "updater/manifest.h"

// The first line of a plan of this version.
extern const char PATCH_PLAN_MAGIC[];
enum { PATCH_PLAN_VERSION = 1 };
// Bounds that keep the applier's memory small whatever the image: the
// blocks one operation writes, the source blocks a binary patch reads.
enum { PATCH_MAX_OUTPUT = 1 << 20, PATCH_MAX_PREFIX = 2 << 20 };

enum PatchOpKind { PATCH_COPY, PATCH_ZSTD };

// One operation: target blocks [target, target + count) are made from source
// blocks [source, source + source_count) (a copy: the same count), through a
// zstd frame at [offset, offset + length) of the frames entry that takes the
// source blocks as its prefix (source_count 0: no prefix).
struct PatchOp {
  PatchOpKind kind;
  int line;
  uint32_t target, count;
  uint32_t source, source_count;
  uint32_t offset, length;
  unsigned char sha1[20];  // of the target blocks it writes
};

// Source blocks [start, start + count) hash to sha1: checked before writing.
struct PatchRegion {
  uint32_t start, count;
  unsigned char sha1[20];
};

// A source block kept on the cache before the first write, because an
// operation writes over it before another reads it.
struct PatchStash {
  uint32_t block;
  unsigned char sha1[20];
};

struct PatchPlan {
  char* text;  // the plan, cut into the names below
  uint32_t block_size;
  uint32_t source_blocks, target_blocks;
  const char* frames_entry;
  uint32_t frames_length;
  PatchRegion* regions;
  size_t region_count;
  PatchStash* stash;  // sorted by block
  size_t stash_count;
  PatchOp* ops;  // in the order they run
  size_t op_count;
  unsigned char ident[20];  // SHA-1 of the whole plan text
};

// The 20 bytes of a plan's SHA-1: exactly 40 lower-case hex digits.
bool plan_sha1(const char* s, unsigned char out[20]);

// The text of the step's plan entry (at most 16 MiB), allocated, its length
// in `length`; null after an "E:" line.
char* load_plan_text(const ArchiveIndex* package, const Step* step, size_t* length);

// Parses and checks `length` bytes of plan text (copied): every operation
// inside the images and the frames, no target block written twice, every
// bound above kept. On failure writes the reason with its line number into
// `error` and returns false, the plan then empty.
bool patch_plan_parse(const char* text, size_t length, PatchPlan* plan, char* error, size_t error_size);
void patch_plan_free(PatchPlan* plan);

// Checks before the first step: the plan parses, its frames entry is in the
// package, stored, with the plan's length, and the step's size is its
// target's. False after an "E:" line naming the manifest line.
bool patch_step_runnable(const ArchiveIndex* package, const Step* step);
// 0 when the partition holds the step's image, -1 after an "E:" line.
int run_patch_step(const ArchiveIndex* package, const Step* step);

// Where the step keeps its stash and progress record: "<dir>/quokka-patch-
// <ROOT>.stash" and ".progress" on the cache (for tests and messages).
bool patch_state_paths(const char* root, char* stash, char* progress, size_t size);

// Incremental trees (updater/delta_tree.cpp): the step's entry is a file
// plan; each file it names must hold its old or its new bytes before the
// first step (false after an "E:" line), and is then kept, patched against
// the installed file, or deleted.
bool patch_tree_step_runnable(const ArchiveIndex* package, const Step* step);
int run_patch_tree_step(const ArchiveIndex* package, const Step* step);
// Whether `length` bytes are a file plan the step takes (for the fuzz
// target); the reason into `error` when not.
bool file_plan_valid(const char* text, size_t length, char* error, size_t error_size);
