// The name table: sizing, growth at five eighths, removal markers, hash
// collisions, and the archive's name hash.
#include <gtest/gtest.h>

#include "arclite/Zip/Hash.h"
#include "arclite/Zip/Zip.h"

namespace {

int same_string(const void* item, const void* key) { return strcmp((const char*)item, (const char*)key); }
unsigned hash_string(const void* item) {
  return entry_name_hash((const char*)item, (unsigned)strlen((const char*)item));
}

TEST(NameHashTable, Sizes) {
  const unsigned cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {17, 32}, {32, 32}, {33, 64}, {1000, 1024}};
  for (auto& c : cases) EXPECT_EQ(round_up_power_of_two(c[0]), c[1]) << c[0];
  // Tables sized for the entry count are never grown while the archive is indexed.
  const unsigned tables[][2] = {{1, 2}, {10, 32}, {100, 256}, {1000, 2048}};
  for (auto& c : tables) {
    NameHashTable* t = hash_table_create(name_table_size_for(c[0]), nullptr);
    EXPECT_EQ(unsigned(t->table_size), c[1]) << c[0];
    EXPECT_LE(c[0] * 8, unsigned(t->table_size) * 5);
    hash_table_free(t);
  }
}

TEST(NameHashTable, GrowsOnSixthInsertIntoEight) {
  NameHashTable* t = hash_table_create(8, nullptr);
  static char names[6][4] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(hash_table_lookup(t, hash_string(names[i]), names[i], same_string, true), names[i]);
    EXPECT_EQ(t->table_size, i < 5 ? 8 : 16) << i;
  }
  for (auto& n : names) EXPECT_EQ(hash_table_lookup(t, hash_string(n), n, same_string, false), n);
  EXPECT_EQ(t->live_count, 6);
  hash_table_free(t);
}

TEST(NameHashTable, RemovalKeepsProbeChainsAndCountsTowardsGrowth) {
  NameHashTable* t = hash_table_create(8, nullptr);
  // Same hash: all three land in one probe chain starting at slot 3.
  static char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
  hash_table_lookup(t, 3, a, same_string, true);
  hash_table_lookup(t, 3, b, same_string, true);
  hash_table_lookup(t, 3, c, same_string, true);
  EXPECT_TRUE(hash_table_remove(t, 3, b));
  EXPECT_FALSE(hash_table_remove(t, 3, b));
  EXPECT_EQ(t->live_count, 2);
  EXPECT_EQ(t->dead_count, 1);
  EXPECT_EQ(t->slots[4].item, REMOVED_ITEM);
  EXPECT_EQ(hash_table_lookup(t, 3, c, same_string, false), c);  // found behind the marker
  // A new item of that chain goes to the end, not into the removed slot.
  hash_table_lookup(t, 3, d, same_string, true);
  EXPECT_EQ(t->slots[6].item, d);
  EXPECT_EQ(t->slots[4].item, REMOVED_ITEM);
  // live 4 + dead 1 = 5 slots fill five eighths; the next insert grows and drops the marker.
  hash_table_lookup(t, 0, e, same_string, true);
  EXPECT_EQ(t->table_size, 8);
  static char f[] = "f";
  hash_table_lookup(t, 1, f, same_string, true);
  EXPECT_EQ(t->table_size, 16);
  EXPECT_EQ(t->dead_count, 0);
  for (int i = 0; i < t->table_size; i++) EXPECT_NE(t->slots[i].item, REMOVED_ITEM);
  EXPECT_EQ(hash_table_lookup(t, 3, c, same_string, false), c);
  hash_table_free(t);
}

int g_freed = 0;
void count_free(void*) { g_freed++; }
int stop_at_b(void* item, void* arg) {
  ++*(int*)arg;
  return strcmp((const char*)item, "b") == 0 ? 7 : 0;
}

TEST(NameHashTable, ClearFreesLiveItemsOnlyAndForeachStops) {
  NameHashTable* t = hash_table_create(8, count_free);
  static char a[] = "a", b[] = "b", c[] = "c";
  hash_table_lookup(t, 0, a, same_string, true);
  hash_table_lookup(t, 1, b, same_string, true);
  hash_table_lookup(t, 2, c, same_string, true);
  int calls = 0;
  EXPECT_EQ(hash_table_foreach(t, stop_at_b, &calls), 7);
  EXPECT_EQ(calls, 2);
  hash_table_remove(t, 2, c);
  g_freed = 0;
  hash_table_clear(t);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(t->live_count + t->dead_count, 0);
  EXPECT_EQ(t->table_size, 8);
  for (int i = 0; i < 8; i++) EXPECT_EQ(t->slots[i].item, nullptr);
  hash_table_free(t);
  hash_table_free(nullptr);
}

TEST(NameHashTable, CollidingNamesAreToldApart) {
  // "Aa" and "BB" have the same name hash.
  ASSERT_EQ(entry_name_hash("Aa", 2), entry_name_hash("BB", 2));
  EXPECT_EQ(entry_name_hash("", 0), 2u);
  EXPECT_EQ(entry_name_hash("a", 1), 2u * 31 + 'a');
  NameHashTable* t = hash_table_create(4, nullptr);
  static char aa[] = "Aa", bb[] = "BB";
  hash_table_lookup(t, hash_string(aa), aa, same_string, true);
  hash_table_lookup(t, hash_string(bb), bb, same_string, true);
  EXPECT_EQ(hash_table_lookup(t, hash_string(bb), (void*)"BB", same_string, false), bb);
  EXPECT_EQ(hash_table_lookup(t, hash_string(aa), (void*)"Aa", same_string, false), aa);
  testing::internal::CaptureStdout();
  hash_table_probe_stats(t, hash_string, same_string);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "arclite: Probe: min=0 max=1, total=1 in 2 (4), avg=0.500\n");
  hash_table_free(t);
}

}  // namespace
