/*
 * Checks what callers may expect of the huge-page block allocator: blocks of at least
 * HUGE_BLOCK_ALIGN bytes are aligned to it, smaller ones, even of size 0, are still non-null,
 * zeroed blocks hold only zeros, and sizes that overflow give null. Each block is released with
 * plain free.
 */
#include "imagelib/hugeblock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

TEST(HugeBlock, LargeBlocksStartOnAHugePageAndSmallOnesStillCome) {
  const size_t sizes[] = {
      0, 1, 4096, HUGE_BLOCK_ALIGN - 1, HUGE_BLOCK_ALIGN, 3 * HUGE_BLOCK_ALIGN + 5};
  for (size_t bytes : sizes) {
    uint8_t *p = static_cast<uint8_t *>(huge_block(bytes));
    ASSERT_NE(p, nullptr) << bytes;
    if (bytes >= HUGE_BLOCK_ALIGN) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HUGE_BLOCK_ALIGN, 0u);
    }
    if (bytes > 0) {
      memset(p, 0xab, bytes);  // the whole block is usable
      EXPECT_EQ(p[bytes - 1], 0xab);
    }
    free(p);
  }
}

TEST(HugeBlock, ZeroedBlocksAreZeroEvenWhenMemoryWasUsedBefore) {
  const size_t n = HUGE_BLOCK_ALIGN + 12345;
  // Dirty a block of the same size first, so that a reused block would show.
  void *dirty = huge_block(n);
  ASSERT_NE(dirty, nullptr);
  memset(dirty, 0xff, n);
  free(dirty);
  // Ten bytes and more than one huge page cover sizes on both sides of the alignment limit.
  for (size_t count : {size_t(10), n}) {
    uint8_t *p = static_cast<uint8_t *>(huge_block_zeroed(count, 1));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < count; i++) ASSERT_EQ(p[i], 0) << i;
    free(p);
  }
}

TEST(HugeBlock, SizesThatOverflowGiveNull) {
  EXPECT_EQ(huge_block_zeroed(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(huge_block(SIZE_MAX - 10), nullptr);
}

}  // namespace
