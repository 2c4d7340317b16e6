// An assembler writing into a fresh program, for the emitter tests.
#pragma once

#include <gtest/gtest.h>

#include "fake/fake_test.h"
#include "raster/ARMAssembler.h"
#include "raster/CodeCache.h"

class EmitterTest : public FakeKernelTest {
 protected:
  void SetUp() override {
    FakeKernelTest::SetUp();
    ScanlineNeeds key = {1, 2, 3, 4};
    program = scanline_program_create(key);
    ASSERT_NE(program->code, nullptr);
    a = new ARMAssembler(program);
  }
  void TearDown() override {
    // The assembler was built on the program, so it goes before the program is released.
    delete a;
    scanline_program_release(program);
    FakeKernelTest::TearDown();
  }
  // Copies everything from the start of the code up to the cursor, so the result stays valid after
  // a later reset.
  std::vector<uint32_t> words() const { return std::vector<uint32_t>(a->base(), a->cursor()); }

  ScanlineProgram* program = nullptr;
  ARMAssembler* a = nullptr;
};
