/*
 * Checks the flag array behind the global Indics in its two layouts: a byte per element holding
 * eight flags, and a bit per element. Each fixture test sizes the array with an init call, then
 * sets and clears flags and compares raw bytes with the query results. The fixture releases the
 * array afterwards. A failed allocation exits the process, so those tests run in child processes.
 */
#include "imagelib/indic.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/alloc_failure.hpp"

namespace {

using ::testing::ExitedWithCode;

// n counts bytes, not elements, and must stay within what the last init call allocated.
std::vector<int> bytes(int n) { return std::vector<int>(Indics, Indics + n); }

struct IndicsFixture : ::testing::Test {
  void TearDown() override { IndicsTermine(); }
};

TEST_F(IndicsFixture, FlagsOfOneElementLeaveTheOthersAlone) {
  IndicsInit(5);
  EXPECT_EQ(bytes(5), (std::vector<int>{0, 0, 0, 0, 0}));
  IndicsSet(3, 1);
  EXPECT_EQ(bytes(5), (std::vector<int>{0, 0, 0, 2, 0}));
  EXPECT_TRUE(IndicsIsSet(3, 1));
  EXPECT_FALSE(IndicsIsSet(3, 0));
  EXPECT_FALSE(IndicsIsSet(2, 1));
  IndicsUnSet(3, 1);
  EXPECT_EQ(bytes(5), (std::vector<int>{0, 0, 0, 0, 0}));
  IndicsSet(3, 0);
  IndicsSet(3, 1);
  EXPECT_EQ(Indics[3], 3);
  IndicsUnSet(3, 0);
  EXPECT_EQ(Indics[3], 2);
}

TEST_F(IndicsFixture, EightIndependentFlagsPerByte) {
  IndicsInit(2);
  for (int b = 0; b < 8; b++) {
    IndicsSet(1, b);
    // With flags 0 to b set, the byte is b + 1 low ones: after b = 2 it is (1 << 3) - 1 = 7.
    EXPECT_EQ(Indics[1], (1 << (b + 1)) - 1) << "flag " << b;
  }
  EXPECT_EQ(Indics[0], 0);
  for (int b = 0; b < 8; b++) {
    IndicsUnSet(1, b);
    EXPECT_FALSE(IndicsIsSet(1, b));
    for (int c = b + 1; c < 8; c++) EXPECT_TRUE(IndicsIsSet(1, c)) << b << " " << c;
  }
  EXPECT_EQ(Indics[1], 0);
}

TEST_F(IndicsFixture, EmptyArrayIsNotAFailure) {
  IndicsInit(0);
  EXPECT_NE(Indics, nullptr);
}

TEST_F(IndicsFixture, OneBitFormPacksEightElementsPerByte) {
  Indics1bitInit(17);  // (17 - 1) / 8 + 1 = 3 bytes
  IndicsSet1bit(0);
  IndicsSet1bit(9);
  IndicsSet1bit(16);
  // Element 9 is bit 1 of byte 1 (9 / 8 = 1, 9 % 8 = 1), hence the value 2; elements 0 and 16 are
  // bit 0 of bytes 0 and 2.
  EXPECT_EQ(bytes(3), (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(IndicsIsSet1bit(9));
  EXPECT_FALSE(IndicsIsSet1bit(8));
  IndicsUnSet1bit(9);
  EXPECT_EQ(Indics[1], 0);
  IndicsSet1bit(15);
  // Elements 0, 15 and 16 are still set here, so the zero bytes below show that this call clears
  // the array.
  Indics1bitReInit(17);
  EXPECT_EQ(bytes(3), (std::vector<int>{0, 0, 0}));
}

TEST(IndicsFailure, EndsTheProcessWhenTheArrayCannotBeAllocated) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocator aborts instead";
  // The address space is capped inside the child, which leaves the other tests their memory.
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(64 << 20);
        IndicsInit(INT32_MAX);
      },
      ExitedWithCode(1), "^erreur allocation Indics\n$");
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(64 << 20);
        Indics1bitInit(INT32_MAX);  // 256 MiB
      },
      ExitedWithCode(1), "^erreur allocation Indics\n$");
}

}  // namespace
