// Generated scanline programs and the process-wide cache that keeps them.
//
// A program is ARM code generated for one ScanlineNeeds key into its own
// buffer. The buffer is written while it is read-write and switched to
// read-execute before the program is cached, so code memory is never
// writable and executable at once. Programs are reference counted: the cache
// entry, a context's `program` and the generation driver each hold one.
//
// The cache keeps at most 12288 bytes of code; when an insert needs room it
// evicts the least recently used programs (ties: the earliest key). Programs
// still held by a context stay valid after eviction. One mutex guards every
// lookup and insert; generation runs outside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "raster/ScanlineNeeds.h"

struct RasterContext;

enum { SCANLINE_PROGRAM_BYTES = 2048, SCANLINE_CACHE_LIMIT = 12288 };

struct ScanlineProgram {
  std::atomic<int> references;
  uint32_t* code;     // the code buffer; null when it could not be obtained
  int32_t code_size;  // bytes: 2048 at creation, the exact code size once finished
  size_t mapped;      // bytes of the mapping behind `code`
  bool executable;    // switched to read-execute (no longer writable)
  ScanlineNeeds key;
};

// A program with one reference and an empty read-write 2048-byte buffer
// (code null when memory is short; the size query then reports -12).
ScanlineProgram* scanline_program_create(const ScanlineNeeds& key);
void scanline_program_acquire(ScanlineProgram* program);
// Drops one reference; the last one releases the buffer and the program.
void scanline_program_release(ScanlineProgram* program);
// code_size, or -12 when the buffer could not be obtained.
int32_t scanline_program_size(const ScanlineProgram* program);
// Trims the program to `bytes` of code (at most the buffer's size).
void scanline_program_shrink(ScanlineProgram* program, int32_t bytes);
// Makes the code read-execute; 0, or -1 with errno.
int scanline_program_seal(ScanlineProgram* program);
// The program's entry point, as the scanline signature.
typedef void (*ScanlineEntry)(RasterContext* ctx);
inline ScanlineEntry scanline_program_entry(const ScanlineProgram* program) {
  return reinterpret_cast<ScanlineEntry>(program->code);
}

// ---- the cache ----------------------------------------------------------------
// On a hit the entry becomes the most recent one and a new reference is
// returned; none on a miss.
ScanlineProgram* cache_lookup(const ScanlineNeeds& key);
// Adds the program (the cache takes its own reference), evicting the least
// recently used programs until its code fits, seals it read-execute and
// flushes the processor caches over it. 0, or a negative status; after a
// failed flush the entry is dropped again and the caller must not use the
// program.
int cache_insert(const ScanlineNeeds& key, ScanlineProgram* program);

// Introspection for tests and benchmarks.
struct CacheStats {
  size_t entries;
  int32_t size;    // bytes of code in the cache
  uint64_t clock;  // use counter
};
CacheStats cache_stats();
// The last_use stamp of the entry for `key`, or -1 when it is not cached.
int64_t cache_last_use(const ScanlineNeeds& key);
// Empties the cache and restarts its clock (dropping its references).
void cache_clear();

// ---- generation -----------------------------------------------------------------
class ScanlineGenerator;
class InstructionEmitter;
// Makes the generator the driver runs, on `target` (which it then owns).
typedef ScanlineGenerator* (*ScanlineGeneratorFactory)(InstructionEmitter* target);
// Replaces the generator (null: the fragment pipeline code generator);
// returns the previous factory.
ScanlineGeneratorFactory set_scanline_generator_factory(ScanlineGeneratorFactory factory);

// Generates a program for `key` with the fragment pipeline code generator,
// retrying from optimisation level 7 down to 0. On success `*out` holds a
// finished, unsealed program with one reference; -1 otherwise.
int generate_scanline_program(const ScanlineNeeds& key, const RasterContext* ctx,
                              ScanlineProgram** out);

// Looks the key up, or generates and caches a program for it: the last step
// of the scanline choice. Returns a referenced, executable program, or null
// (the caller then falls back to the NOP scanline and says so). A program
// whose instruction-cache flush failed is never handed out; `unflushed`
// (when given) then says so, and the caller may draw the key another way.
ScanlineProgram* scanline_program_for(const ScanlineNeeds& key, const RasterContext* ctx,
                                      bool* unflushed = nullptr);
