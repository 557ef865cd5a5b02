// The time of one load from memory at a random place, as a program of this
// machine sees it: a chase around one random cycle through an array of 64 MB,
// twice the size of the last-level cache, on ordinary pages. The benchmark
// runs it before and after its cases, so that a run made while the machine's
// memory was slow says so.
//   latency        prints "Latency : X ns per load"
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <utility>
#include <vector>

int main() {
  const uint32_t n = uint32_t(1) << 24;
  std::vector<uint32_t> next(n);
  for (uint32_t i = 0; i < n; i++) next[i] = i;
  // Sattolo's shuffle makes i -> next[i] a single cycle through all entries,
  // so the chase never settles in a short loop that the caches would hold.
  std::mt19937 gen(1);
  for (uint32_t i = n - 1; i > 0; i--) {
    const uint32_t j = std::uniform_int_distribution<uint32_t>(0, i - 1)(gen);
    std::swap(next[i], next[j]);
  }
  const long loads = 10000000;
  uint32_t x = 0;
  const clock_t start = clock();
  for (long k = 0; k < loads; k++) x = next[x];
  const double seconds = double(clock() - start) / CLOCKS_PER_SEC;
  // x is printed so that the chase cannot be left out.
  printf("Latency : %.1f ns per load (end %u)\n", seconds / loads * 1e9, x);
  return 0;
}
