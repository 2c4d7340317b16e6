// Scanline programs, the process-wide code cache and the generation driver.
#include "raster/CodeCache.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "platform/platform.h"
#include "raster/ARMAssembler.h"
#include "raster/EmitterProxy.h"
#include "raster/RFXAssembler.h"

// ---- programs -------------------------------------------------------------------

ScanlineProgram* scanline_program_create(const ScanlineNeeds& key) {
  ScanlineProgram* program = new (std::nothrow) ScanlineProgram;
  if (program == nullptr) return nullptr;
  program->references = 1;
  program->key = key;
  program->code_size = SCANLINE_PROGRAM_BYTES;
  program->executable = false;
  const size_t page = sys_page_size();
  // Rounded up to whole pages, because memory protection changes page by page: with 4096-byte
  // pages, (2048 + 4095) / 4096 * 4096 gives 4096.
  program->mapped = (SCANLINE_PROGRAM_BYTES + page - 1) / page * page;
  void* code = sys_mmap(nullptr, program->mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping still yields a program object, only with a null `code`; callers notice it
  // through the size query.
  program->code = code == MAP_FAILED ? nullptr : static_cast<uint32_t*>(code);
  return program;
}

void scanline_program_acquire(ScanlineProgram* program) { program->references++; }

void scanline_program_release(ScanlineProgram* program) {
  // The decrement and its result are one atomic step, so when several threads drop references only
  // the one that reaches zero frees the program.
  if (program == nullptr || --program->references != 0) return;
  // The unmap takes `mapped`, not `code_size`, which may have been trimmed since the mapping was
  // made.
  if (program->code) sys_munmap(program->code, program->mapped);
  delete program;
}

int32_t scanline_program_size(const ScanlineProgram* program) {
  // A null program and a program without a buffer give the same answer, so one check covers both
  // ways creation can fail.
  return program && program->code ? program->code_size : -ENOMEM;
}

void scanline_program_shrink(ScanlineProgram* program, int32_t bytes) {
  // A size below zero or above the current one is ignored without a report, so a trimmed program
  // cannot grow back.
  if (bytes >= 0 && bytes <= program->code_size) program->code_size = bytes;
}

int scanline_program_seal(ScanlineProgram* program) {
  if (program->code == nullptr) return -1;
  if (program->executable) return 0;
  // This takes write permission away from the whole mapping, so all emitting and patching has to
  // be done before sealing.
  if (sys_mprotect(program->code, program->mapped, PROT_READ | PROT_EXEC) != 0) return -1;
  program->executable = true;
  return 0;
}

// ---- the cache ------------------------------------------------------------------------

namespace {
struct CacheEntry {
  ScanlineNeeds key;
  ScanlineProgram* program;
  uint64_t last_use;
};

struct ScanlineCodeCache {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int32_t limit = SCANLINE_CACHE_LIMIT;
  int32_t size = 0;
  uint64_t clock = 0;
  // Sorted by the key's bytes; grown with realloc, so that a table that
  // cannot grow is a failed insert, not an exception.
  CacheEntry* entries = nullptr;
  size_t count = 0, capacity = 0;
};

ScanlineCodeCache g_cache;

// Holds the mutex for a scope, so that each early return unlocks it. The helpers below do no
// locking and expect their caller to hold it. The mutex is not recursive: code holding it must not
// call a function that takes it again.
class CacheLock {
 public:
  CacheLock() { pthread_mutex_lock(&g_cache.lock); }
  ~CacheLock() { pthread_mutex_unlock(&g_cache.lock); }
};

// Keys order as their 16 bytes in memory.
bool key_less(const CacheEntry& entry, const ScanlineNeeds& key) {
  // This is not numeric order on a little-endian machine: a field of 0x100 (bytes 00 01 00 00)
  // sorts before one of 0x1 (bytes 01 00 00 00). The searches only need the order to be
  // consistent.
  return memcmp(&entry.key, &key, sizeof(key)) < 0;
}

CacheEntry* entries_end() { return g_cache.entries + g_cache.count; }

CacheEntry* find_entry(const ScanlineNeeds& key) {
  CacheEntry* it = std::lower_bound(g_cache.entries, entries_end(), key, key_less);
  // The search yields the first entry not below the key, which may belong to a different key,
  // hence the equality test.
  if (it != entries_end() && memcmp(&it->key, &key, sizeof(key)) == 0) return it;
  return entries_end();
}

void remove_entry(CacheEntry* it) {
  // The size has to be read before the release, which may delete the program.
  g_cache.size -= scanline_program_size(it->program);
  scanline_program_release(it->program);
  // Closes the gap. `count` must still include the removed entry here, since entries_end() is
  // computed from it.
  memmove(it, it + 1, size_t(entries_end() - (it + 1)) * sizeof(CacheEntry));
  g_cache.count--;
}

// Room for one more entry: 0, or -ENOMEM.
int reserve_entry() {
  if (g_cache.count < g_cache.capacity) return 0;
  size_t capacity = g_cache.capacity ? 2 * g_cache.capacity : 16;
  void* grown = realloc(g_cache.entries, capacity * sizeof(CacheEntry));
  // A failed realloc leaves the old block intact, and neither the pointer nor the capacity has
  // changed yet, so the cache stays usable.
  if (grown == nullptr) return -ENOMEM;
  g_cache.entries = static_cast<CacheEntry*>(grown);
  g_cache.capacity = capacity;
  return 0;
}
}  // namespace

ScanlineProgram* cache_lookup(const ScanlineNeeds& key) {
  CacheLock lock;
  CacheEntry* it = find_entry(key);
  if (it == entries_end()) return nullptr;
  it->last_use = g_cache.clock++;
  // The reference is taken under the lock; otherwise another thread could evict and free the
  // program before the caller holds it.
  scanline_program_acquire(it->program);
  return it->program;
}

int cache_insert(const ScanlineNeeds& key, ScanlineProgram* program) {
  CacheLock lock;
  int32_t n = scanline_program_size(program);
  if (n < 0) return n;
  // A program of the same key generated meanwhile by another thread gives
  // way to this one.
  CacheEntry* same = find_entry(key);
  // Removing it before the eviction loop also takes its bytes off `size`, which may spare another
  // entry.
  if (same != entries_end()) remove_entry(same);
  // With 11800 bytes cached and n = 600, the sum 12400 exceeds 12288, so entries go until at most
  // 11688 bytes remain. The count test ends the loop on an empty cache.
  while (g_cache.limit < n + g_cache.size && g_cache.count > 0) {
    // The least recently used entry; on equal stamps the earliest key.
    CacheEntry* oldest = g_cache.entries;
    for (CacheEntry* it = g_cache.entries; it != entries_end(); ++it) {
      if (it->last_use < oldest->last_use) oldest = it;
    }
    remove_entry(oldest);
  }
  // Code is never writable and executable at once.
  if (scanline_program_seal(program) != 0) return errno > 0 ? -errno : -1;
  // Growing may move the table, so this has to come before `at` is computed.
  if (reserve_entry() != 0) return -ENOMEM;
  // Searched afresh, because the removals above may have shifted the entries.
  CacheEntry* at = std::lower_bound(g_cache.entries, entries_end(), key, key_less);
  scanline_program_acquire(program);
  memmove(at + 1, at, size_t(entries_end() - at) * sizeof(CacheEntry));
  *at = CacheEntry{key, program, g_cache.clock};
  g_cache.count++;
  g_cache.size += n;
  g_cache.clock++;
  char* begin = reinterpret_cast<char*>(program->code);
  // The code was written as data; the flush makes instruction fetches see it. It covers the n
  // bytes of code, not the whole mapping.
  int status = sys_cacheflush(begin, begin + n);
  if (status != 0) {
    platform_log(PLATFORM_LOG_ERROR, "", "__ARM_NR_cacheflush error %s\n", strerror(errno));
    // Stale instruction-cache lines may still cover the code: it must never
    // run, so no later lookup may find it.
    remove_entry(find_entry(key));
  }
  return status;
}

CacheStats cache_stats() {
  CacheLock lock;
  return CacheStats{g_cache.count, g_cache.size, g_cache.clock};
}

int64_t cache_last_use(const ScanlineNeeds& key) {
  CacheLock lock;
  CacheEntry* it = find_entry(key);
  return it == entries_end() ? -1 : int64_t(it->last_use);
}

void cache_clear() {
  CacheLock lock;
  for (CacheEntry* it = g_cache.entries; it != entries_end(); ++it) scanline_program_release(it->program);
  // The table and its capacity are kept for later inserts.
  g_cache.count = 0;
  g_cache.size = 0;
  g_cache.clock = 0;
}

// ---- generation ---------------------------------------------------------------------------

static ScanlineGeneratorFactory g_factory = nullptr;

ScanlineGeneratorFactory set_scanline_generator_factory(ScanlineGeneratorFactory factory) {
  ScanlineGeneratorFactory previous = g_factory;
  g_factory = factory;
  return previous;
}

int generate_scanline_program(const ScanlineNeeds& key, const RasterContext* ctx,
                              ScanlineProgram** out) {
  *out = nullptr;
  ScanlineProgram* program = scanline_program_create(key);
  if (scanline_program_size(program) < 0) {
    scanline_program_release(program);
    return -1;
  }
  ARMAssembler* assembler = new (std::nothrow) ARMAssembler(program);
  if (assembler == nullptr) {
    scanline_program_release(program);
    return -1;
  }
  // On success the generator owns the assembler, so later paths delete just the generator. When
  // the factory returns null, ownership has not passed and the assembler is deleted here.
  ScanlineGenerator* generator = (g_factory ? g_factory : make_rfx_assembler)(assembler);
  if (generator == nullptr) {
    delete assembler;
    scanline_program_release(program);
    return -1;
  }
  int status = -1;
  for (int level = 7; level >= 0; level--) {
    generator->begin_level(level);
    status = generator->generate_scanline(key, ctx);
    // Code that did not fit into the buffer is as useless as code that ran
    // out of registers.
    if (status == 0 && assembler->overflowed()) status = -1;
    if (status == 0) break;
  }
  uint32_t* loop = generator->label_address("fragment_loop");
  uint32_t* epilog = generator->label_address("epilog");
  const int per_loop = generator->pixels_per_loop();
  // The pointer difference counts 32-bit words, so instructions, and the division rounds up: 45
  // instructions for 2 pixels give (45 + 1) / 2 = 23. A missing label gives 0.
  int ipp = loop && epilog ? (int(epilog - loop) + per_loop - 1) / per_loop : 0;
  char name[96];
  snprintf(name, sizeof(name), "scanline__%08X:%08X_%08X_%08X [%3d ipp]", key.pixel,
           key.framebuffer, key.texture[0], key.texture[1], ipp);
  if (status != 0) {
    platform_log(PLATFORM_LOG_ERROR, "RFXAssembler", "Error while generating %s\n", name);
    generator->print_listing(name);
    delete generator;
    scanline_program_release(program);
    return -1;
  }
  generator->finish(name);
  // The labels, listing and finish all go through the generator, so it is deleted last. The
  // reference from creation passes to the caller.
  delete generator;
  *out = program;
  return 0;
}

ScanlineProgram* scanline_program_for(const ScanlineNeeds& key, const RasterContext* ctx, bool* unflushed) {
  if (unflushed) *unflushed = false;
  // Lookup and insert lock separately, so two threads can miss the same key and both generate it.
  ScanlineProgram* program = cache_lookup(key);
  if (program) return program;
  if (generate_scanline_program(key, ctx, &program) == 0) {
    if (cache_insert(key, program) == 0) return program;
    // A program the insert made read-execute failed only at the flush.
    if (unflushed && program->executable) *unflushed = true;
    scanline_program_release(program);
  }
  return nullptr;
}
