// Lookups and inserts from several threads: the cache's one mutex keeps the
// entries, the size and the reference counts consistent (run under
// ThreadSanitizer in the tsan build).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake/fake_test.h"
#include "raster/CodeCache.h"
#include "raster/scanline_keys.h"

namespace {

class CodeCacheThreads : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    cache_clear();
  }
  void TearDown() override {
    cache_clear();
    FakeKernelTest::TearDown();
  }
};

ScanlineNeeds key(uint32_t n) { return ScanlineNeeds{kBlended565, NEEDS_PIXEL_NO_TESTS, n, 0}; }

TEST_F(CodeCacheThreads, ConcurrentLookupsAndInserts) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (uint32_t i = 0; i < 40; i++) {
        ScanlineNeeds k = key(100 + (i + t) % 9);
        ScanlineProgram* p = cache_lookup(k);
        if (p == nullptr) {
          p = scanline_program_create(k);
          scanline_program_shrink(p, 1024);
          cache_insert(k, p);
        }
        scanline_program_release(p);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  CacheStats stats = cache_stats();
  EXPECT_LE(stats.size, SCANLINE_CACHE_LIMIT);
  EXPECT_EQ(stats.size, int32_t(stats.entries) * 1024);
}

}  // namespace
