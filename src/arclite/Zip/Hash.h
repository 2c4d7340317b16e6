// An open-addressing hash table of item pointers with linear probing.
//
// The table keeps the caller's 32-bit hash beside each item and only calls
// the caller's comparison when the stored hash matches, so it knows nothing
// about what the items are. The archive reader uses one per open archive to
// find entries by name.
#pragma once

#include <stdint.h>

// Marks a slot whose item was removed: it neither ends a probe nor is live.
#define REMOVED_ITEM ((void*)(uintptr_t)0xcbcacccd)

typedef void (*HashFreeFunc)(void* item);
// Returns 0 when the item in a slot matches the key.
typedef int (*HashCompareFunc)(const void* item, const void* key);
typedef int (*HashForeachFunc)(void* item, void* arg);
typedef unsigned (*HashComputeFunc)(const void* item);

struct HashSlot {
  unsigned hash;
  void* item;  // null: empty; REMOVED_ITEM: removed
};

struct NameHashTable {
  int table_size;  // always a power of two
  int live_count;
  int dead_count;
  HashSlot* slots;
  HashFreeFunc free_item;
};

unsigned round_up_power_of_two(unsigned v);

NameHashTable* hash_table_create(int initial_size, HashFreeFunc free_item);
void hash_table_free(NameHashTable* table);
void hash_table_clear(NameHashTable* table);
bool hash_table_resize(NameHashTable* table, int new_size);

// Returns the item matching `key`; when none does, stores `key` and returns
// it if `add` is set, else returns null. Adding callers pass the item itself
// as the key.
void* hash_table_lookup(NameHashTable* table, unsigned hash, void* key, HashCompareFunc compare,
                        bool add);
bool hash_table_remove(NameHashTable* table, unsigned hash, const void* item);
int hash_table_foreach(NameHashTable* table, HashForeachFunc func, void* arg);

// Writes the probe-length statistics of the live items to standard output.
void hash_table_probe_stats(const NameHashTable* table, HashComputeFunc hash_of_item,
                            HashCompareFunc compare);
