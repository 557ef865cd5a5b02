// Large working arrays on transparent huge pages. A block of 2 MB or more is
// taken with aligned_alloc on a 2 MB boundary, rounded up to whole 2 MB pages,
// and the kernel is advised to back it with huge pages (madvise), which cuts
// the page faults of the first touch and the TLB misses of random access by a
// factor of 512. Where the advice is refused the block is used as it is; a
// smaller block comes from malloc. Every block is released with free, so a
// block allocated in one unit may be released in another.
#pragma once

#include <cstddef>

// The huge page size and the boundary of large blocks.
constexpr size_t HUGE_BLOCK_ALIGN = size_t(2) << 20;

// A block of at least `bytes` bytes (at least one), not initialised, or null
// when memory runs out.
void *huge_block(size_t bytes);

// n elements of `size` bytes, zero-filled, or null when memory runs out or
// n * size overflows.
void *huge_block_zeroed(size_t n, size_t size);
