// The program cache and the generation driver, driven by a small generator
// of known programs; on ARM the cached programs are also called.
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "emitter_fixture.h"
#include "raster/EmitterProxy.h"
#include "raster/RFXAssembler.h"
#include "raster/scanline_keys.h"

namespace {

// What the test generator does at each level.
struct GeneratorPlan {
  int succeed_at = 7;   // levels above this run out of registers
  int loop_length = 3;  // instructions between "fragment_loop" and "epilog"
  int calls = 0;        // generate_scanline calls
  std::vector<int> levels;
};
// The factory receives nothing but the emitter, so a test steers its generator through this global
// and reads back the recorded calls. SetUp restores the defaults before each test.
GeneratorPlan g_plan;

class TestGenerator : public ScanlineGenerator {
 public:
  explicit TestGenerator(InstructionEmitter* target) : ScanlineGenerator(target) {}
  // The reset drops what the previous level emitted; without it a retry would append its code to
  // the failed attempt.
  void begin_level(int level) override {
    reset();
    level_ = level;
  }
  // Emits a complete program even at a level that is to fail, so leftovers of a failed attempt
  // would show in the final code size. A nonzero result makes the driver try the next lower level.
  int generate_scanline(const ScanlineNeeds&, const RasterContext*) override {
    g_plan.calls++;
    g_plan.levels.push_back(level_);
    emit_prologue();
    MOV(COND_AL, 0, 1, operand_imm(0));
    define_label("fragment_loop");
    for (int i = 0; i < g_plan.loop_length; i++) ADD(COND_AL, 0, 1, 1, operand_imm(1));
    define_label("epilog");
    emit_epilogue(0);
    return level_ <= g_plan.succeed_at ? 0 : 1;
  }

 private:
  int level_ = -1;
};

ScanlineGenerator* make_test_generator(InstructionEmitter* target) {
  return new TestGenerator(target);
}

class CodeCacheTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    cache_clear();
    g_plan = GeneratorPlan();
    previous_ = set_scanline_generator_factory(make_test_generator);
  }
  // The cache is emptied before the fake kernel goes down, because the programs' buffers are
  // mapped through it.
  void TearDown() override {
    set_scanline_generator_factory(previous_);
    cache_clear();
    FakeKernelTest::TearDown();
  }
  // `n` takes the place of the first texture word just to make keys differ; the test generator
  // ignores the needs it is given.
  static ScanlineNeeds key(uint32_t n) { return ScanlineNeeds{kBlended565, NEEDS_PIXEL_NO_TESTS, n, 0}; }
  // Compares whole lines, so it suits messages without a varying part such as an address.
  static bool logged(const std::string& line) {
    for (const std::string& l : fake_log_lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // A finished program of `bytes` of code (not generated).
  static ScanlineProgram* program_of(const ScanlineNeeds& k, int bytes) {
    // The new program starts with a full buffer, which the shrink cuts to the wanted size. The
    // caller owns the returned reference and must release it, even after a successful insert.
    ScanlineProgram* p = scanline_program_create(k);
    scanline_program_shrink(p, bytes);
    return p;
  }
  ScanlineGeneratorFactory previous_ = nullptr;
};

TEST_F(CodeCacheTest, SameKeyGeneratesOnceAndHitsAdvanceTheClock) {
  ScanlineProgram* first = scanline_program_for(key(1), nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_plan.calls, 1);
  EXPECT_TRUE(first->executable);
  // One MOV, three ADDs and two words for the prologue and epilogue together.
  EXPECT_EQ(first->code_size, 6 * 4);
  EXPECT_EQ(cache_stats().clock, 1u);
  // A use is stamped with the clock's value before it advances: the first call stamps 0 and leaves
  // the clock at 1, the hit stamps 1 and leaves it at 2.
  EXPECT_EQ(cache_last_use(key(1)), 0);

  ScanlineProgram* second = scanline_program_for(key(1), nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(g_plan.calls, 1) << "a cached key is not generated again";
  EXPECT_EQ(cache_stats().clock, 2u);
  EXPECT_EQ(cache_last_use(key(1)), 1);
  EXPECT_EQ(first->references.load(), 3) << "the cache and both callers";
  scanline_program_release(first);
  scanline_program_release(second);

  bool generated = false;
  for (const std::string& line : fake_log_lines()) {
    // A prefix match, since the address after "at [" differs between runs. The name prints the
    // pixel word before the framebuffer word, and 3 ipp is the loop length between the two labels.
    generated |=
        line.rfind(
            "I/ARMAssembler: generated scanline__00000077:03545404_00000001_00000000 [  3 ipp] "
            "(6 ins) at [",
            0) == 0;
  }
  EXPECT_TRUE(generated);
}

TEST_F(CodeCacheTest, RetriesAtLowerLevelsUntilGenerationSucceeds) {
  g_plan.succeed_at = 4;
  ScanlineProgram* program = scanline_program_for(key(2), nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(g_plan.levels, (std::vector<int>{7, 6, 5, 4}));
  // Each level starts from an empty buffer: only the last attempt remains.
  EXPECT_EQ(program->code_size, 6 * 4);
  // Running out of registers at a higher level is not an error as long as a lower one succeeds.
  for (const std::string& line : fake_log_lines())
    EXPECT_EQ(line.rfind("E/", 0), std::string::npos) << line;
  scanline_program_release(program);
}

TEST_F(CodeCacheTest, FailureAtEveryLevelFallsBackToNop) {
  // Even level 0 is above -1, so all eight attempts fail. The driver then prints a listing, which
  // is captured to be checked.
  g_plan.succeed_at = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanline_program_for(key(3), nullptr), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_plan.levels, (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  const char* name = "scanline__00000077:03545404_00000003_00000000 [  3 ipp]";
  EXPECT_TRUE(logged(std::string("E/RFXAssembler: Error while generating ") + name));
  EXPECT_EQ(out.rfind(std::string(name) + ":\n", 0), 0u) << "the listing of the failed program";
  EXPECT_EQ(cache_stats().entries, 0u);
}

TEST_F(CodeCacheTest, ProgramsLongerThanTheBufferFail) {
  // 600 ADDs take 2400 bytes. The generator itself reports success at every level, so the failure
  // comes from the overflow, and the driver still goes through all eight levels.
  g_plan.loop_length = 600;
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanline_program_for(key(4), nullptr), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_plan.calls, 8);
}

TEST_F(CodeCacheTest, NoMemoryForTheBuffer) {
  fake_inject(FakeFault{FAKE_MMAP, "", ENOMEM});
  ScanlineProgram* p = scanline_program_create(key(5));
  // -ENOMEM: creation still returns an object that carries the error as its size. The insert
  // refuses it, and the caller still has to release it.
  EXPECT_EQ(scanline_program_size(p), -12);
  EXPECT_NE(cache_insert(key(5), p), 0);
  scanline_program_release(p);
  // An injected fault is used up by the call it hits, so the second attempt needs its own.
  fake_inject(FakeFault{FAKE_MMAP, "", ENOMEM});
  EXPECT_EQ(scanline_program_for(key(5), nullptr), nullptr);
  EXPECT_EQ(g_plan.calls, 0);
}

TEST_F(CodeCacheTest, ProgramWhoseFlushFailedIsDroppedAndNeverHandedOut) {
  // The flush comes after generation, so this failure has to undo a finished program: no entry, no
  // size and no pointer for the caller may remain.
  fake_inject(FakeFault{FAKE_CACHEFLUSH, "", EINVAL});
  bool unflushed = false;
  EXPECT_EQ(scanline_program_for(key(6), nullptr, &unflushed), nullptr);
  EXPECT_TRUE(unflushed);
  EXPECT_TRUE(logged(std::string("E/: __ARM_NR_cacheflush error ") + strerror(EINVAL)));
  EXPECT_EQ(cache_stats().entries, 0u);
  EXPECT_EQ(cache_stats().size, 0);
  EXPECT_EQ(cache_lookup(key(6)), nullptr);
  // The next validation of the key generates it again, and this time the flush works.
  ScanlineProgram* p = scanline_program_for(key(6), nullptr, &unflushed);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(unflushed);
  EXPECT_EQ(g_plan.calls, 2);
  EXPECT_EQ(cache_stats().entries, 1u);
  scanline_program_release(p);
  // A generation that fails is not a failed flush.
  g_plan.succeed_at = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(scanline_program_for(key(7), nullptr, &unflushed), nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(unflushed);
}

TEST_F(CodeCacheTest, FullCacheEvictsLeastRecentlyUsedFirst) {
  // 12240 bytes: 2048, 1000, 1000 and four of 2048.
  const int sizes[7] = {2048, 1000, 1000, 2048, 2048, 2048, 2048};
  for (uint32_t n = 0; n < 7; n++) {
    ScanlineProgram* p = program_of(key(10 + n), sizes[n]);
    ASSERT_EQ(cache_insert(key(10 + n), p), 0);
    // The cache holds its own reference, so giving up the creator's leaves the entry alive.
    scanline_program_release(p);
  }
  EXPECT_EQ(cache_stats().size, 12240);
  // Use the oldest: it becomes the most recent.
  ScanlineProgram* held = cache_lookup(key(10));
  ASSERT_NE(held, nullptr);

  // 12240 + 2048 is 14288, which is 2000 over the limit of 12288. Keys 11 and 12 free exactly that
  // much, so key 13 stays.
  ScanlineProgram* p = program_of(key(20), 2048);
  ASSERT_EQ(cache_insert(key(20), p), 0);
  scanline_program_release(p);
  // 2000 bytes had to go: the two least recently used.
  EXPECT_EQ(cache_last_use(key(11)), -1);
  EXPECT_EQ(cache_last_use(key(12)), -1);
  EXPECT_GE(cache_last_use(key(10)), 0) << "a just-looked-up program is evicted last";
  EXPECT_GE(cache_last_use(key(13)), 0);
  EXPECT_EQ(cache_stats().size, 12288);
  EXPECT_EQ(cache_stats().entries, 6u);

  // Evicting a program a context still holds leaves it valid.
  for (uint32_t n = 30; n < 36; n++) {
    ScanlineProgram* q = program_of(key(n), 2048);
    ASSERT_EQ(cache_insert(key(n), q), 0);
    scanline_program_release(q);
  }
  EXPECT_EQ(cache_last_use(key(10)), -1);
  EXPECT_EQ(held->references.load(), 1);
  EXPECT_NE(held->code, nullptr);
  scanline_program_release(held);
}

using CodeCacheDeathTest = CodeCacheTest;

// googletest runs suites whose names end in DeathTest before the others, hence the alias. The
// store runs in a child process, so the parent survives to release the program.
TEST_F(CodeCacheDeathTest, CachedCodeIsNotWritable) {
  ScanlineProgram* p = scanline_program_for(key(7), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_DEATH({ p->code[0] = 0; }, "");
  scanline_program_release(p);
}

// ---- running generated code (ARM only) ----------------------------------------

class RunProgramTest : public EmitterTest {
 protected:
  void SetUp() override {
#if !defined(__arm__)
    GTEST_SKIP() << "generated ARM code runs on ARM only";
#endif
    EmitterTest::SetUp();
    cache_clear();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; the guard keeps it from undoing a setup that never
    // happened.
    if (a) {
      cache_clear();
      EmitterTest::TearDown();
    }
  }
  // Finishes, caches and returns the entry point.
  template <typename Fn>
  Fn install() {
    // Emit everything, the epilogue included, before calling install: cached code can't be written
    // any more.
    EXPECT_FALSE(a->overflowed());
    a->finish("test");
    EXPECT_EQ(cache_insert(program->key, program), 0);
    return reinterpret_cast<Fn>(program->code);
  }
};

TEST_F(RunProgramTest, CountingLoop) {
  // r0 = sum of 1..r0
  a->emit_prologue();
  a->MOV(COND_AL, 0, 1, operand_imm(0));
  a->define_label("loop");
  a->ADD(COND_AL, 0, 1, 1, operand_reg(0));
  // The second argument sets the flags that the NE branch tests. The check sits at the bottom, so
  // the argument must be at least 1. For 3, r1 goes 3, 5, 6 while r0 counts down to 0.
  a->SUB(COND_AL, 1, 0, 0, operand_imm(1));
  a->emit_b_label(COND_NE, "loop");
  a->MOV(COND_AL, 0, 0, operand_reg(1));
  a->emit_epilogue(0);
  auto fn = install<int (*)(int)>();
  EXPECT_EQ(fn(10), 55);
  EXPECT_EQ(fn(1), 1);
}

TEST_F(RunProgramTest, LoadsStoresAndCalleeSavedRegisters) {
  // Copies 4 words from r1 to r0 through r4-r7, then returns the word sum;
  // the prologue saves exactly r4-r7 and lr.
  a->emit_prologue();
  // The load writes back, leaving r1 16 bytes further on. The store leaves r0 alone, and must come
  // before r0 is reused for the sum.
  a->emit_ldm(COND_AL, MODE_IA, 1, 1, 0xF0);
  a->emit_stm(COND_AL, MODE_IA, 0, 0, 0xF0);
  a->ADD(COND_AL, 0, 0, 4, operand_reg(5));
  a->ADD(COND_AL, 0, 0, 0, operand_reg(6));
  a->ADD(COND_AL, 0, 0, 0, operand_reg(7));
  // With r1 past the four words, -16 + 2 reaches the upper halfword of source[0]. That is 1, the
  // last term of the expected sum.
  a->emit_ldrh(COND_AL, 2, 1, addr_imm8_pre(-16 + 2, 0));
  a->emit_strh(COND_AL, 2, 13, addr_imm8_pre(-2, 0));
  a->ADD(COND_AL, 0, 0, 0, operand_reg(2));
  a->emit_epilogue((1 << 4) | (1 << 5) | (1 << 6) | (1 << 7));
  // Read after the epilogue, whose mask decides what the prologue saves. The low half 0x40F0 has
  // bits 4 to 7 and bit 14 (lr) set.
  EXPECT_EQ(a->base()[0], 0xE92D40F0u);
  auto fn = install<int (*)(uint32_t*, const uint32_t*)>();
  uint32_t source[4] = {0x00010001, 2, 3, 4}, dest[4] = {0};
  EXPECT_EQ(fn(dest, source), 0x00010001 + 2 + 3 + 4 + 1);
  EXPECT_EQ(memcmp(dest, source, sizeof(dest)), 0);
}

TEST_F(RunProgramTest, MultipliesAndForwardBranch) {
  // r0 = r0 * r1 + (r0 < 0 ? 0 : (bottom(r0) * top(r1)))
  a->emit_prologue();
  // The product goes to r2 because r0 is still needed, first by the compare and then by the second
  // multiply.
  a->emit_mul(COND_AL, 0, 2, 0, 1);
  a->CMP(COND_AL, 0, operand_imm(0));
  // The label is not defined yet, so the branch offset can be filled in only later. For r0 = 3 the
  // code falls through and adds 3 * 2, the top half of 0x00020005 being 2; for -3 it jumps over
  // that step.
  a->emit_b_label(COND_LT, "done");
  a->emit_smla_xy(COND_AL, XY_BT, 2, 0, 1, 2);
  a->define_label("done");
  a->MOV(COND_AL, 0, 0, operand_reg(2));
  a->emit_epilogue(0);
  auto fn = install<int (*)(int, int)>();
  EXPECT_EQ(fn(3, 0x00020005), 3 * 0x00020005 + 3 * 2);
  EXPECT_EQ(fn(-3, 0x00020005), -3 * 0x00020005);
}

}  // namespace

namespace {

TEST(RegisterPool, AllocationOrderAndExhaustion) {
  RegisterPool pool;
  pool.reset();
  const int order[14] = {0, 1, 2, 3, 12, 14, 4, 5, 6, 7, 8, 9, 10, 11};
  for (int r : order) EXPECT_EQ(pool.take_free(), r);
  // Handing out the last free register does not count as exhaustion; the request after it does.
  EXPECT_FALSE(pool.exhausted());
  EXPECT_EQ(pool.take_free(), SP) << "an exhausted pool hands out r13";
  EXPECT_TRUE(pool.exhausted());
  pool.release(3);
  EXPECT_EQ(pool.take_free(), 3);
  // Every register ever handed out stays touched, for the epilogue.
  EXPECT_EQ(pool.touched(), 0xFFFFu);
  pool.reset();
  // r13 and r15 are in use from the start, which is why the 14 registers above plus these two give
  // 0xFFFF.
  EXPECT_EQ(pool.touched(), (1u << SP) | (1u << PC));
  EXPECT_FALSE(pool.exhausted());
}

TEST(RegisterPoolDeathTest, MisuseIsFatal) {
  RegisterPool pool;
  pool.reset();
  EXPECT_DEATH(pool.reserve(16), "F/RFXAssembler: invalid register 16");
  // Death tests run in a child process, so this reservation has to be made in the parent for the
  // next one to collide with it.
  pool.reserve(4);
  EXPECT_DEATH(pool.reserve(4), "F/RFXAssembler: reserving register 4, but already in use");
  EXPECT_DEATH(pool.reserve(SP), "reserving register 13, but already in use");
}

}  // namespace
