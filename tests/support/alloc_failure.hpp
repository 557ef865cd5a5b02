// Making allocations fail on purpose, for the tests of out-of-memory paths:
// inside the child of a death test, cap the address space a little above what
// the process already uses, so that the next large request is refused.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

// False where a refused allocation does not come back as null: under
// AddressSanitizer (which reports and aborts instead) or valgrind (which
// manages the address space itself).
inline bool allocation_failure_testable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  const char *preload = getenv("LD_PRELOAD");
  return preload == nullptr || strstr(preload, "vgpreload") == nullptr;
#endif
}

// Caps the address space at the current size plus `headroom` bytes. Call it
// only in a death test's child.
inline void cap_address_space(size_t headroom) {
  unsigned long pages = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr || fscanf(f, "%lu", &pages) != 1) abort();
  fclose(f);
  rlimit lim;
  lim.rlim_cur = lim.rlim_max = pages * (size_t)sysconf(_SC_PAGESIZE) + headroom;
  if (setrlimit(RLIMIT_AS, &lim) != 0) abort();
}

}  // namespace testsupport
