// Edge-weight sorts. The bucket sorts count the keys, give each key value a
// stack sized to its count (the stacks side by side in one block) and collect
// the stacks in key order: time and memory linear in keys + buckets. The
// quicksorts draw a pivot with rand() and partition Hoare-style, moving the
// companion array with the keys: expected n log n time, in place.
#include "src/sort.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

// One stack per key value holds the positions of its keys, pushed in input
// order; the stacks are popped from value `first` to value `last` (by `step`)
// into I and A. The N stacks, whose capacities (the counts H) add up to r, lie
// side by side in I itself: each output position is known from the counts, and
// walking the keys from the last to the first fills every stack's region in
// the order its pops would give. `name` is the caller's name for the message
// when the counts cannot be allocated, which ends the process (status 1).
// The sorted keys go to `out` (A itself, or nothing when out is null: I does
// not depend on them, since it is written before them from the counts alone).
static void BucketSortInto(const char *name, const uint32_t *A, uint32_t *out, int *I, int r,
                           int N, int first, int step) {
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
  // H[v] is now the end of stack v's region: fill out from the regions in order.
  if (out != nullptr) {
    j = 0;
    for (int k = 0, v = first; k < N; k++, v += step)
      for (; j < H[v]; j++) out[j] = uint32_t(v);
  }
  free(H);
}

void BucketSort(uint32_t *A, int *I, int r, int N) {
  BucketSortInto("BucketSort", A, A, I, r, N, N - 1, -1);
}

void BucketSortOrder(const uint32_t *A, int *I, int r, int N) {
  BucketSortInto("BucketSort", A, nullptr, I, r, N, N - 1, -1);
}

void BucketSortCroiss(uint32_t *A, int *I, int r, int N) {
  BucketSortInto("BucketSortCroiss", A, A, I, r, N, 0, 1);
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

// The pivots of the packed sort are rand()'s draws, and the sort must leave
// the generator exactly where calling rand() would. glibc's rand() is
// random() on its default table: the additive generator of degree 31 and
// separation 3, t[i] = t[i - 31] + t[i - 3] in 32-bit wrap-around, each draw
// giving t[i] >> 1, behind a lock taken on every call. setstate() lends the
// library another table and hands back the one in use, with the position of
// its rear pointer written in the word before it (5 * rear + type, type 3 for
// this generator), and takes it back from there. So a long sort borrows the
// table, makes its draws by the same recurrence on it, and gives it back with
// the new position: the same numbers in the same order, and the same state
// after, as rand() called each time, without the locks. With another C
// library or another kind of table, every draw goes through rand().
struct Draws {
  static constexpr int DEGREE = 31, SEPARATION = 3;
  int32_t *table = nullptr;  // the generator's DEGREE words while borrowed
  int rear = 0, front = 0;   // front = rear + 3 (mod 31), as the library keeps it
  char *in_use = nullptr;    // the state to give back
  int32_t spare[32];         // lent to the library meanwhile: type 3, rear 0

  explicit Draws(size_t draws) {
#ifdef __GLIBC__
    // Below a few draws the two exchanges cost more than the locks they save.
    if (draws < 64) return;
    spare[0] = 3;
    for (int k = 1; k < 32; k++) spare[k] = k;
    in_use = setstate(reinterpret_cast<char *>(spare));
    if (in_use == nullptr) return;
    int32_t *words = reinterpret_cast<int32_t *>(in_use);
    if (words[0] % 5 != 3 || words[0] / 5 >= DEGREE || words[0] < 0) {
      setstate(in_use);
      in_use = nullptr;
      return;
    }
    table = words + 1;
    rear = words[0] / 5;
    front = (rear + SEPARATION) % DEGREE;
#else
    (void)draws;
#endif
  }

  ~Draws() {
#ifdef __GLIBC__
    if (table == nullptr) return;
    table[-1] = 5 * rear + 3;
    setstate(in_use);
#endif
  }

  int next() {
    if (table == nullptr) return rand();
    const uint32_t value = uint32_t(table[front]) + uint32_t(table[rear]);
    table[front] = int32_t(value);
    if (++front >= DEGREE) {
      front = 0;
      ++rear;
    } else if (++rear >= DEGREE) {
      rear = 0;
    }
    return int(value >> 1);
  }

  // Advances by n draws whose values no one reads. The recurrence runs over a
  // straight buffer that starts with the table's 31 words from the oldest
  // (the one at front, t[i - 31]) to the newest, so each step is one addition
  // of buf[j - 31] and buf[j - 3] without the wrap-around tests of next();
  // then the newest 31 words go back into the table, the oldest at the new
  // front: the same words at the same places as n calls of next().
  void skip(int64_t n) {
    if (table == nullptr) {
      for (int64_t i = 0; i < n; i++) rand();
      return;
    }
    constexpr int R = DEGREE, CHUNK = 4096;
    uint32_t buf[R + CHUNK];
    for (int k = 0; k < R; k++) buf[k] = uint32_t(table[(front + k) % R]);
    for (int64_t left = n; left > 0;) {
      const int c = left < CHUNK ? int(left) : CHUNK;
      for (int j = R; j < R + c; j++) buf[j] = buf[j - R] + buf[j - SEPARATION];
      memmove(buf, buf + c, sizeof(uint32_t) * R);
      left -= c;
    }
    front = int((front + n) % R);
    rear = int((rear + n) % R);
    for (int k = 0; k < R; k++) table[(front + k) % R] = int32_t(buf[k]);
  }
};

// The packed sort of n pairs P[0..n-1], which writes each pair into A[t] and
// I[t] as soon as position t is final (every position ends as a one-pair run
// exactly once, in increasing order, since the left part is always sorted
// first), so no copy back is needed.
//
// Every run carries bounds first <= last (in the sort's order) on its keys: a
// partition around x leaves keys not after x on the left and keys not before x
// on the right, so the left run is bounded by (first, x) and the right one by
// (x, last). When first == last every key of the run is the same, and the
// Hoare partition of such a run is known without comparing anything: both
// scans stop at once at every step, so it exchanges positions p + k and r - k
// while p + k < r - k, which reverses the whole run, and returns
// q = p + (n - 1) / 2. The equal run is then handled by equal_run, which draws
// the same pivots, makes the same pivot exchange, and performs the reversal by
// reading the run backwards instead of moving its pairs.
template <typename K, typename Before>
struct PackedSort {
  uint64_t *P;
  K *A;
  int *I;
  Before before;  // the order of the packed keys
  uint32_t bias;  // packed key = key bits ^ bias
  Draws &draws;

  void final_pair(int t, uint64_t w) const {
    A[t] = K(uint32_t(w >> 32) ^ bias);
    I[t] = int(uint32_t(w));
  }

  // Sorts P[p..r], whose keys lie within first .. last.
  void run(int p, int r, uint32_t first, uint32_t last) const {
    while (p < r) {
      if (first == last) {
        equal_run(p, r, 0, 1);
        return;
      }
      const int k = p + draws.next() % (r - p + 1);
      std::swap(P[p], P[k]);
      const uint32_t x = uint32_t(P[p] >> 32);
      const int q =
          HoarePartition(P, static_cast<int *>(nullptr), p, r, PackedOrder<Before>{before});
      run(p, q, first, x);
      p = q + 1;
      first = x;
    }
    final_pair(p, P[p]);
  }

  // Sorts the run of equal keys whose position t (p <= t <= r, as the plain
  // sort numbers it) holds the pair P[b + d * t], d = +1 or -1. Reversing the
  // positions p..r is the new view b + d * (p + r), -d: position t then reads
  // the pair that stood at p + r - t.
  void equal_run(int p, int r, ptrdiff_t b, ptrdiff_t d) const {
    while (p < r) {
      const int k = p + draws.next() % (r - p + 1);
      std::swap(P[b + d * p], P[b + d * k]);
      b += d * (ptrdiff_t(p) + r);
      d = -d;
      const int q = p + (r - p) / 2;
      equal_run(p, q, b, d);
      p = q + 1;
    }
    final_pair(p, P[b + d * p]);
  }
};

// Sorts A[p..r] (key order `before`) with I alongside through the packed form,
// whose keys are the key bits ^ bias, ordered by `packed_before` as the keys
// are by `before` (a signed key with its sign bit flipped orders as unsigned);
// short runs, and where the scratch block cannot be had, are sorted in the
// two-array form, which makes the same exchanges.
template <typename K, typename Before, typename PackedBefore>
static void QuickSortKeys(K *A, int *I, int p, int r, Before before, PackedBefore packed_before,
                          uint32_t bias) {
  if (p >= r) return;
  const size_t n = size_t(r) - p + 1;
  // The partitions run through the scratch block in order, so ordinary pages
  // serve it as well as huge ones, without clearing a whole huge page at the
  // first touch of each.
  uint64_t *P = n < 16 ? nullptr : static_cast<uint64_t *>(malloc(n * sizeof(uint64_t)));
  if (P == nullptr) {
    RandomQuickSort(A, I, p, r, before);
    return;
  }
  uint32_t first = uint32_t(A[p]) ^ bias, last = first;
  for (size_t i = 0; i < n; i++) {
    const uint32_t a = uint32_t(A[p + i]) ^ bias;
    if (packed_before(a, first)) first = a;
    if (packed_before(last, a)) last = a;
    P[i] = (uint64_t(a) << 32) | uint32_t(I[p + i]);
  }
  // n - 1 draws: every partition splits a run of two or more in two.
  Draws draws(n - 1);
  PackedSort<K, PackedBefore>{P, A + p, I + p, packed_before, bias, draws}.run(0, int(n - 1), first,
                                                                               last);
  free(P);
}

void SkipRandomDraws(int64_t n) {
  if (n <= 0) return;
  Draws draws{size_t(n)};
  draws.skip(n);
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
  QuickSortKeys(A, I, p, r, IntLessOrder(), UintLessOrder(), 0x80000000u);
}

int Partitionner_dec(uint32_t *A, int *I, int p, int r) {
  return HoarePartition(A, I, p, r, UintGreaterOrder());
}
int PartitionStochastique_dec(uint32_t *A, int *I, int p, int r) {
  return RandomPartition(A, I, p, r, UintGreaterOrder());
}
void TriRapideStochastique_dec(uint32_t *A, int *I, int p, int r) {
  QuickSortKeys(A, I, p, r, UintGreaterOrder(), UintGreaterOrder(), 0);
}

int Partitionner_inc(uint32_t *A, int *I, int p, int r) {
  return HoarePartition(A, I, p, r, UintLessOrder());
}
int PartitionStochastique_inc(uint32_t *A, int *I, int p, int r) {
  return RandomPartition(A, I, p, r, UintLessOrder());
}
void TriRapideStochastique_inc(uint32_t *A, int *I, int p, int r) {
  QuickSortKeys(A, I, p, r, UintLessOrder(), UintLessOrder(), 0);
}
