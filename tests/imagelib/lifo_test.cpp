/*
 * Checks a stack of 32-bit integers with a fixed capacity, kept in one block: a header with Max
 * and Sp, then the slots Pts. Most tests create a stack through the fixture, push and pop, and
 * look at the fields directly. Popping an empty stack or pushing on a full one exits the process,
 * so those calls run in a child and leave the parent's stack as it was. A failed creation returns
 * null instead.
 */
#include "imagelib/lifo.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"

namespace {

using ::testing::ExitedWithCode;

// A stack released at the end of the test.
struct LifoFixture : ::testing::Test {
  Lifo *L = nullptr;
  // Call it once per test: a second call would lose the first stack, and TearDown releases only
  // the last. The assertion leaves this function only, not the test that called it.
  void make(int32_t n) {
    L = CreeLifoVide(n);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { LifoTermine(L); }
};

TEST_F(LifoFixture, OneBlockOfHeaderThenSlots) {
  EXPECT_EQ(offsetof(Lifo, Pts), 8u);
  make(5);
  EXPECT_EQ(L->Max, 5);
  EXPECT_EQ(L->Sp, 0);
  EXPECT_EQ(LifoVide(L), 1);
}

TEST_F(LifoFixture, PopsInReverseOrderThenDiesWhenEmpty) {
  make(3);
  for (int v : {1, 2, 3}) LifoPush(L, v);
  EXPECT_EQ(LifoVide(L), 0);
  EXPECT_EQ(LifoHead(L), 3);
  EXPECT_EQ(L->Sp, 3);
  EXPECT_EQ(LifoPop(L), 3);
  EXPECT_EQ(LifoPop(L), 2);
  EXPECT_EQ(LifoPop(L), 1);
  EXPECT_EQ(LifoVide(L), 1);
  EXPECT_EXIT(LifoPop(L), ExitedWithCode(1), "^erreur Lifo vide\n$");
  EXPECT_EXIT(LifoHead(L), ExitedWithCode(1), "^erreur Lifo vide\n$");
}

TEST_F(LifoFixture, CapacityZeroIsEmptyAndRefusesPush) {
  make(0);
  EXPECT_EQ(LifoVide(L), 1);
  EXPECT_EXIT(LifoPush(L, 7), ExitedWithCode(1), "^erreur Lifo pleine\n$");
}

TEST_F(LifoFixture, FullStackRefusesPush) {
  make(2);
  LifoPush(L, -5);
  LifoPush(L, INT32_MAX);
  EXPECT_EXIT(LifoPush(L, 1), ExitedWithCode(1), "^erreur Lifo pleine\n$");
  // The refused push happened in the child, so both values are still here, the extreme one intact.
  EXPECT_EQ(LifoPop(L), INT32_MAX);
  EXPECT_EQ(LifoPop(L), -5);
}

TEST_F(LifoFixture, FlushEmptiesAndTheStackTakesMaxPushesAgain) {
  make(4);
  for (int v = 0; v < 4; v++) LifoPush(L, v);
  LifoFlush(L);
  EXPECT_EQ(LifoVide(L), 1);
  // New values, 10 to 13, so that a leftover from 0 to 3 would be noticed below.
  for (int v = 10; v < 14; v++) LifoPush(L, v);
  // The held values can be read in place from the bottom.
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(L->Pts[i], 10 + i);
    EXPECT_EQ(Lif(L, i), 10 + i);
  }
  EXPECT_EXIT(LifoPush(L, 99), ExitedWithCode(1), "erreur Lifo pleine");
}

TEST_F(LifoFixture, PrintsFromTheBottomUp) {
  make(3);
  struct Case {
    std::vector<int32_t> values;
    std::string print;
  };
  // Each value is followed by a space, and the opening bracket gets one only when there are
  // values, hence "[]" for the empty stack.
  for (const Case &c : std::vector<Case>{{{}, "[]"}, {{4, 7}, "[ 4 7 ]"}, {{-3}, "[ -3 ]"}}) {
    LifoFlush(L);
    for (int32_t v : c.values) LifoPush(L, v);
    testing::internal::CaptureStdout();
    LifoPrint(L);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.print);
    testing::internal::CaptureStdout();
    LifoPrintLine(L);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.print + "\n");
  }
}

TEST(LifoCreation, RefusesANegativeCapacity) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(CreeLifoVide(-1), nullptr);
  // The size reported is the 8-byte header plus 4 bytes per slot: 8 + 4 * -1 = 4.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CreeLifoVide() : malloc failed : 4 bytes\n");
}

TEST(LifoCreation, ReportsTheBytesItCouldNotAllocate) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocator aborts instead";
  // The child exits with 3 when it gets null, a status distinct from the 1 of a fatal error. The
  // size is 8 + 4 * 2147483647 = 8589934596, which does not fit in 32 bits.
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(64 << 20);
        exit(CreeLifoVide(INT32_MAX) == nullptr ? 3 : 4);
      },
      ExitedWithCode(3), "^CreeLifoVide\\(\\) : malloc failed : 8589934596 bytes\n$");
}

}  // namespace
