// Blocks of whole huge pages: aligned_alloc, then madvise(MADV_HUGEPAGE).
#include "imagelib/hugeblock.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

void *huge_block(size_t bytes) {
  if (bytes < HUGE_BLOCK_ALIGN) return malloc(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - HUGE_BLOCK_ALIGN) return nullptr;
  const size_t rounded = (bytes + HUGE_BLOCK_ALIGN - 1) / HUGE_BLOCK_ALIGN * HUGE_BLOCK_ALIGN;
  void *p = aligned_alloc(HUGE_BLOCK_ALIGN, rounded);
  if (p == nullptr) return malloc(bytes);
  // Advice only: a kernel without transparent huge pages refuses it, and the
  // block works the same on small pages.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void *huge_block_zeroed(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  const size_t bytes = n * size;
  if (bytes < HUGE_BLOCK_ALIGN) return calloc(n ? n : 1, size ? size : 1);
  void *p = huge_block(bytes);
  if (p != nullptr) memset(p, 0, bytes);
  return p;
}
