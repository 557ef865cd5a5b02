// Edge-weight sorts. The bucket sorts count the keys, give each key value a
// stack sized to its count (the stacks side by side in one block) and collect
// the stacks in key order: time and memory linear in keys + buckets. The
// quicksorts draw a pivot with rand() and partition Hoare-style, moving the
// companion array with the keys: expected n log n time, in place.
#include "src/sort.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

// One stack per key value holds the positions of its keys, pushed in input
// order; the stacks are popped from value `first` to value `last` (by `step`)
// into I and A. The N stacks, whose capacities (the counts H) add up to r, lie
// side by side in I itself: each output position is known from the counts, and
// walking the keys from the last to the first fills every stack's region in
// the order its pops would give. `name` is the caller's name for the message
// when the counts cannot be allocated, which ends the process (status 1).
static void BucketSortInto(const char *name, uint32_t *A, int *I, int r, int N, int first,
                           int step) {
  if (N <= 0 || r <= 0) return;
  int *H = static_cast<int *>(calloc(size_t(N), sizeof(int)));
  if (H == nullptr) {
    fprintf(stderr, "%s() : malloc failed\n", name);
    exit(1);
  }
  for (int i = 0; i < r; i++) H[A[i]] += 1;
  // H[v] becomes the output position of the first pop of stack v.
  int j = 0;
  for (int k = 0, v = first; k < N; k++, v += step) {
    const int count = H[v];
    H[v] = j;
    j += count;
  }
  for (int i = r - 1; i >= 0; i--) I[H[A[i]]++] = i;
  // H[v] is now the end of stack v's region: fill A from the regions in order.
  j = 0;
  for (int k = 0, v = first; k < N; k++, v += step)
    for (; j < H[v]; j++) A[j] = uint32_t(v);
  free(H);
}

void BucketSort(uint32_t *A, int *I, int r, int N) {
  BucketSortInto("BucketSort", A, I, r, N, N - 1, -1);
}

void BucketSortCroiss(uint32_t *A, int *I, int r, int N) {
  BucketSortInto("BucketSortCroiss", A, I, r, N, 0, 1);
}

// Hoare partition of A[p..r] around x = A[p]: `before(a, x)` says that key a
// belongs strictly before the pivot in the final order. Returns j with
// p <= j < r, A[p..j] not after x and A[j+1..r] not before x.
template <typename K, typename Before>
static int HoarePartition(K *A, int *I, int p, int r, Before before) {
  K x = A[p];
  int i = p - 1;
  int j = r + 1;
  for (;;) {
    do j--;
    while (before(x, A[j]));
    do i++;
    while (before(A[i], x));
    if (i >= j) return j;
    std::swap(A[i], A[j]);
    if (I) std::swap(I[i], I[j]);
  }
}

// Exchanges A[p] with a randomly chosen A[k] (k in p..r), then partitions.
template <typename K, typename Before>
static int RandomPartition(K *A, int *I, int p, int r, Before before) {
  int k = p + rand() % (r - p + 1);
  std::swap(A[p], A[k]);
  if (I) std::swap(I[p], I[k]);
  return HoarePartition(A, I, p, r, before);
}

// Sorts the left part recursively and loops on the right part.
template <typename K, typename Before>
static void RandomQuickSort(K *A, int *I, int p, int r, Before before) {
  while (p < r) {
    int q = RandomPartition(A, I, p, r, before);
    RandomQuickSort(A, I, p, q, before);
    p = q + 1;
  }
}

// The same sort over (key, companion) pairs packed into one 64-bit word, key
// in the high half, with no companion array: the partitions compare the keys
// alone and exchange whole pairs, so they make the very exchanges of the
// two-array form, with the same pivots, while each exchange moves one word and
// each scan reads one stream.
template <typename Before>
struct PackedOrder {
  Before before;
  bool operator()(uint64_t a, uint64_t b) const {
    return before(uint32_t(a >> 32), uint32_t(b >> 32));
  }
};

// Sorts A[p..r] of uint32 keys with I alongside through the packed form; falls
// back to the two-array form when the scratch block cannot be had.
template <typename Before>
static void QuickSortKeys(uint32_t *A, int *I, int p, int r, Before before) {
  if (p >= r) return;
  const size_t n = size_t(r) - p + 1;
  uint64_t *P = static_cast<uint64_t *>(malloc(n * sizeof(uint64_t)));
  if (P == nullptr) {
    RandomQuickSort(A, I, p, r, before);
    return;
  }
  for (size_t i = 0; i < n; i++) P[i] = (uint64_t(A[p + i]) << 32) | uint32_t(I[p + i]);
  RandomQuickSort(P, static_cast<int *>(nullptr), 0, int(n - 1), PackedOrder<Before>{before});
  for (size_t i = 0; i < n; i++) {
    A[p + i] = uint32_t(P[i] >> 32);
    I[p + i] = int(uint32_t(P[i]));
  }
  free(P);
}

// Key orders as empty function objects, so that each sort is compiled with its
// comparison inlined.
struct IntLessOrder {
  bool operator()(int a, int b) const { return a < b; }
};
struct UintLessOrder {
  bool operator()(uint32_t a, uint32_t b) const { return a < b; }
};
struct UintGreaterOrder {
  bool operator()(uint32_t a, uint32_t b) const { return a > b; }
};

int Partitionner(int *A, int *I, int p, int r) {
  return HoarePartition(A, I, p, r, IntLessOrder());
}
int PartitionStochastique(int *A, int *I, int p, int r) {
  return RandomPartition(A, I, p, r, IntLessOrder());
}
void TriRapideStochastique(int *A, int *I, int p, int r) {
  RandomQuickSort(A, I, p, r, IntLessOrder());
}

int Partitionner_dec(uint32_t *A, int *I, int p, int r) {
  return HoarePartition(A, I, p, r, UintGreaterOrder());
}
int PartitionStochastique_dec(uint32_t *A, int *I, int p, int r) {
  return RandomPartition(A, I, p, r, UintGreaterOrder());
}
void TriRapideStochastique_dec(uint32_t *A, int *I, int p, int r) {
  QuickSortKeys(A, I, p, r, UintGreaterOrder());
}

int Partitionner_inc(uint32_t *A, int *I, int p, int r) {
  return HoarePartition(A, I, p, r, UintLessOrder());
}
int PartitionStochastique_inc(uint32_t *A, int *I, int p, int r) {
  return RandomPartition(A, I, p, r, UintLessOrder());
}
void TriRapideStochastique_inc(uint32_t *A, int *I, int p, int r) {
  QuickSortKeys(A, I, p, r, UintLessOrder());
}
