// The GoogleTest fixture that gives each test a fresh fake kernel.
#pragma once

#include <gtest/gtest.h>

#include "fake_kernel.h"

class FakeKernelTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_kernel_reset(); }
  void TearDown() override { fake_kernel_cleanup(); }
};
