// The name table behind the archive reader's lookups: linear probing over a
// power-of-two slot array, grown at five eighths occupancy (removed slots
// count), removal by marker.
#include "arclite/Zip/Hash.h"

#include <stdio.h>
#include <stdlib.h>

// Copies the highest set bit of v - 1 into all lower bits, then adds one: 5 becomes 4, then 7,
// then 8. The decrement lets 8 stay 8. Zero wraps around and gives 0, so callers must pass at
// least 1.
unsigned round_up_power_of_two(unsigned v) {
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

NameHashTable* hash_table_create(int initial_size, HashFreeFunc free_item) {
  NameHashTable* table = (NameHashTable*)calloc(1, sizeof(NameHashTable));
  if (table == nullptr) return nullptr;
  // A table needs a slot to stay empty for its probes to end.
  table->table_size = (int)round_up_power_of_two(initial_size > 1 ? (unsigned)initial_size : 1);
  table->free_item = free_item;
  table->slots = (HashSlot*)calloc((size_t)table->table_size, sizeof(HashSlot));
  if (table->slots == nullptr) {
    free(table);
    return nullptr;
  }
  return table;
}

// Keeps the slot array at its present size, so the table can be filled again without growing.
// Markers are skipped because they are not items to free.
void hash_table_clear(NameHashTable* table) {
  for (int i = 0; i < table->table_size; i++) {
    HashSlot* slot = &table->slots[i];
    if (slot->item != nullptr && slot->item != REMOVED_ITEM && table->free_item != nullptr)
      table->free_item(slot->item);
    slot->item = nullptr;
  }
  table->live_count = 0;
  table->dead_count = 0;
}

void hash_table_free(NameHashTable* table) {
  if (table == nullptr) return;
  hash_table_clear(table);
  free(table->slots);
  free(table);
}

static bool over_five_eighths(const NameHashTable* table) {
  // Strictly more than five eighths: with 8 slots, 5 used give 40 against 40 and stay, 6 give 48
  // and grow. A table of one slot grows on its first insertion.
  return (table->live_count + table->dead_count) * 8 > table->table_size * 5;
}

// `new_size` must be a power of two, for the mask, and greater than live_count, or the probe below
// finds no empty slot. Stored hashes place the items, so no callback is needed. On failure the old
// table is untouched.
bool hash_table_resize(NameHashTable* table, int new_size) {
  HashSlot* slots = (HashSlot*)calloc((size_t)new_size, sizeof(HashSlot));
  if (slots == nullptr) return false;
  unsigned mask = (unsigned)new_size - 1;
  for (int i = 0; i < table->table_size; i++) {
    const HashSlot* old = &table->slots[i];
    if (old->item == nullptr || old->item == REMOVED_ITEM) continue;
    unsigned at = old->hash & mask;
    while (slots[at].item != nullptr) at = (at + 1) & mask;
    slots[at] = *old;
  }
  free(table->slots);
  table->slots = slots;
  table->table_size = new_size;
  table->dead_count = 0;
  return true;
}

void* hash_table_lookup(NameHashTable* table, unsigned hash, void* key, HashCompareFunc compare,
                        bool add) {
  unsigned mask = (unsigned)table->table_size - 1;
  unsigned at = hash & mask;
  // The growth rule keeps at least one slot empty, so every walk ends.
  for (HashSlot* slot = &table->slots[at]; slot->item != nullptr; slot = &table->slots[at]) {
    // Comparing the stored hashes first spares most comparisons, and the marker must not reach
    // `compare`, as it is no real item.
    if (slot->item != REMOVED_ITEM && slot->hash == hash && compare(slot->item, key) == 0)
      return slot->item;
    at = (at + 1) & mask;
  }
  if (!add) return nullptr;
  // A removed slot passed on the way is deliberately not reused; the next
  // growth drops the markers.
  table->slots[at].hash = hash;
  table->slots[at].item = key;
  table->live_count++;
  // Growth comes after the insertion and may move the item to another slot, so `key` is returned,
  // not a slot. The function has no result that reports a failed insertion, hence the abort.
  if (over_five_eighths(table) && !hash_table_resize(table, table->table_size * 2)) {
    printf("arclite: Kestrel hash resize failure\n");
    fflush(stdout);
    abort();
  }
  return key;
}

// Finds the item by its pointer, not by comparison, and does not call free_item: the caller still
// has to release it.
bool hash_table_remove(NameHashTable* table, unsigned hash, const void* item) {
  unsigned mask = (unsigned)table->table_size - 1;
  for (unsigned at = hash & mask; table->slots[at].item != nullptr; at = (at + 1) & mask) {
    if (table->slots[at].item == item) {
      // An empty slot here would end the probe early and hide items stored further along. The
      // marker still counts as used, so removal does not put off the next growth.
      table->slots[at].item = REMOVED_ITEM;
      table->live_count--;
      table->dead_count++;
      return true;
    }
  }
  return false;
}

// A nonzero result from `func` ends the walk and is returned. `func` may remove the item it was
// given, which only marks its slot, but must not add: growth would rearrange the slots during the
// walk.
int hash_table_foreach(NameHashTable* table, HashForeachFunc func, void* arg) {
  for (int i = 0; i < table->table_size; i++) {
    void* item = table->slots[i].item;
    if (item == nullptr || item == REMOVED_ITEM) continue;
    int result = func(item, arg);
    if (result != 0) return result;
  }
  return 0;
}

void hash_table_probe_stats(const NameHashTable* table, HashComputeFunc hash_of_item,
                            HashCompareFunc compare) {
  int min_probe = 0x7fff0000, max_probe = 0, total = 0, count = 0;
  unsigned mask = (unsigned)table->table_size - 1;
  for (int i = 0; i < table->table_size; i++) {
    void* item = table->slots[i].item;
    if (item == nullptr || item == REMOVED_ITEM) continue;
    unsigned at = hash_of_item(item) & mask;
    // Counts the slots passed before the item: one whose hash leads to slot 5 of 8 but which sits
    // in slot 7 has 2 steps, and one in its first slot has 0. Markers count as steps, since
    // lookups pass them too.
    int steps = 0;
    while (table->slots[at].item != nullptr &&
           (table->slots[at].item == REMOVED_ITEM || compare(table->slots[at].item, item) != 0)) {
      at = (at + 1) & mask;
      steps++;
    }
    if (steps < min_probe) min_probe = steps;
    if (steps > max_probe) max_probe = steps;
    total += steps;
    count++;
  }
  if (count == 0) {
    // Nothing to average: say so instead of dividing by zero.
    printf("arclite: Probe: no items in %d\n", table->table_size);
    return;
  }
  printf("arclite: Probe: min=%d max=%d, total=%d in %d (%d), avg=%.3f\n", min_probe, max_probe,
         total, count, table->table_size, (double)total / count);
}
