#include "src/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<int> identity(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

template <typename K>
std::vector<K> random_keys(int n, K lo, K hi, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<K> d(lo, hi);
  std::vector<K> v(n);
  for (K &k : v) k = d(gen);
  return v;
}

// ---- Bucket sorts ----

struct BucketCase {
  bool decreasing;
  std::vector<uint32_t> keys;
  int N;
  std::vector<uint32_t> sorted;
  std::vector<int> positions;
};

TEST(BucketSort, Examples) {
  const std::vector<BucketCase> cases = {
      {true, {3, 1, 3}, 4, {3, 3, 1}, {2, 0, 1}},
      {false, {3, 1, 3}, 4, {1, 3, 3}, {1, 2, 0}},
      {true, {0, 0, 0}, 1, {0, 0, 0}, {2, 1, 0}},
      {false, {2, 0, 1, 0}, 3, {0, 0, 1, 2}, {3, 1, 2, 0}},
  };
  for (const BucketCase &c : cases) {
    std::vector<uint32_t> A = c.keys;
    std::vector<int> I(A.size(), -1);
    (c.decreasing ? BucketSort : BucketSortCroiss)(A.data(), I.data(), (int)A.size(), c.N);
    EXPECT_EQ(A, c.sorted) << (c.decreasing ? "BucketSort" : "BucketSortCroiss");
    EXPECT_EQ(I, c.positions) << (c.decreasing ? "BucketSort" : "BucketSortCroiss");
  }
}

TEST(BucketSort, NoKeysLeavesTheArraysUntouched) {
  for (auto sort : {BucketSort, BucketSortCroiss}) {
    uint32_t A[2] = {7, 9};
    int I[2] = {-1, -2};
    sort(A, I, 0, 256);
    EXPECT_EQ(A[0], 7u);
    EXPECT_EQ(A[1], 9u);
    EXPECT_EQ(I[0], -1);
    EXPECT_EQ(I[1], -2);
  }
}

// Against std::stable_sort of the input positions taken in decreasing order:
// keys in the requested order, equal keys latest input first.
TEST(BucketSort, MatchesStableSortOfReversedPositions) {
  for (int N : {1, 256, 3 * 255 * 255 + 1}) {
    for (bool decreasing : {true, false}) {
      const std::vector<uint32_t> keys = random_keys<uint32_t>(20000, 0, N - 1, 7 + N);
      std::vector<int> expect(keys.size());
      std::iota(expect.rbegin(), expect.rend(), 0);
      std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) {
        return decreasing ? keys[a] > keys[b] : keys[a] < keys[b];
      });
      std::vector<uint32_t> A = keys;
      std::vector<int> I(A.size());
      (decreasing ? BucketSort : BucketSortCroiss)(A.data(), I.data(), (int)A.size(), N);
      ASSERT_EQ(I, expect) << "N = " << N << (decreasing ? " decreasing" : " increasing");
      for (size_t j = 0; j < A.size(); j++) ASSERT_EQ(A[j], keys[I[j]]);
      if (decreasing) {
        // The order alone: the same positions, the keys left in input order.
        std::vector<uint32_t> B = keys;
        std::vector<int> J(B.size(), -1);
        BucketSortOrder(B.data(), J.data(), (int)B.size(), N);
        ASSERT_EQ(J, expect) << "BucketSortOrder, N = " << N;
        ASSERT_EQ(B, keys) << "BucketSortOrder, N = " << N;
      }
    }
  }
}

// ---- Quicksorts ----

// The quicksort exactly as it must run (Hoare partition around a pivot drawn
// with rand()), to compare the whole outcome, companion order included.
template <typename K, typename Before>
void reference_quicksort(K *A, int *I, int p, int r, Before before) {
  if (p >= r) return;
  int k = p + rand() % (r - p + 1);
  std::swap(A[p], A[k]);
  std::swap(I[p], I[k]);
  K x = A[p];
  int i = p - 1, j = r + 1;
  for (;;) {
    do j--;
    while (before(x, A[j]));
    do i++;
    while (before(A[i], x));
    if (i >= j) break;
    std::swap(A[i], A[j]);
    std::swap(I[i], I[j]);
  }
  reference_quicksort(A, I, p, j, before);
  reference_quicksort(A, I, j + 1, r, before);
}

// One quicksort variant with its key order, as a typed test parameter.
struct SignedInc {
  typedef int Key;
  static void sort(int *A, int *I, int p, int r) { TriRapideStochastique(A, I, p, r); }
  static int partition(int *A, int *I, int p, int r) { return Partitionner(A, I, p, r); }
  static bool before(int a, int b) { return a < b; }
  static std::vector<int> keys(int n, unsigned seed) { return random_keys(n, -300, 300, seed); }
};
struct UnsignedDec {
  typedef uint32_t Key;
  static void sort(uint32_t *A, int *I, int p, int r) { TriRapideStochastique_dec(A, I, p, r); }
  static int partition(uint32_t *A, int *I, int p, int r) { return Partitionner_dec(A, I, p, r); }
  static bool before(uint32_t a, uint32_t b) { return a > b; }
  static std::vector<uint32_t> keys(int n, unsigned seed) {
    return random_keys<uint32_t>(n, 4294967000u, 4294967295u, seed);
  }
};
struct UnsignedInc {
  typedef uint32_t Key;
  static void sort(uint32_t *A, int *I, int p, int r) { TriRapideStochastique_inc(A, I, p, r); }
  static int partition(uint32_t *A, int *I, int p, int r) { return Partitionner_inc(A, I, p, r); }
  static bool before(uint32_t a, uint32_t b) { return a < b; }
  static std::vector<uint32_t> keys(int n, unsigned seed) {
    std::vector<uint32_t> v = random_keys<uint32_t>(n, 0, 600, seed);
    for (size_t i = 0; i < v.size(); i += 7) v[i] = 4294967295u - v[i];
    return v;
  }
};

template <typename V>
struct QuickSort : ::testing::Test {};
typedef ::testing::Types<SignedInc, UnsignedDec, UnsignedInc> Variants;
TYPED_TEST_SUITE(QuickSort, Variants);

// Keys as std::sort orders them, and the companion a permutation that follows
// its keys; sizes from one element up, with few or many duplicates.
TYPED_TEST(QuickSort, MatchesStdSort) {
  typedef typename TypeParam::Key K;
  for (int n : {1, 2, 3, 10, 1000, 50000}) {
    const std::vector<K> keys = TypeParam::keys(n, 100 + n);
    std::vector<K> A = keys, expect = keys;
    std::vector<int> I = identity(n);
    std::sort(expect.begin(), expect.end(), TypeParam::before);
    TypeParam::sort(A.data(), I.data(), 0, n - 1);
    ASSERT_EQ(A, expect) << "n = " << n;
    std::vector<int> seen(n, 0);
    for (int j = 0; j < n; j++) {
      ASSERT_EQ(keys[I[j]], A[j]);
      ASSERT_EQ(seen[I[j]]++, 0);
    }
  }
}

// The outcome, equal keys' companions included, and the number of draws from
// rand() are those of the algorithm run from the same generator state: on the
// variant's keys, on keys of only three values (long runs of equal keys, which
// the sorts finish without comparing), on one repeated key, on short runs, and
// on the extreme keys of the type among others.
TYPED_TEST(QuickSort, RepeatsTheReferenceRunExactly) {
  typedef typename TypeParam::Key K;
  const std::vector<K> varied = TypeParam::keys(5000, 42);
  std::vector<K> three(20000);
  for (size_t i = 0; i < three.size(); i++) three[i] = varied[unsigned(varied[i % 5000]) % 3];
  const std::vector<std::vector<K>> cases = {
      varied,
      three,
      std::vector<K>(4097, varied[0]),
      {varied[0], varied[0]},
      {varied[1], varied[0], varied[1]},
      std::vector<K>(three.begin(), three.begin() + 17),
  };
  for (size_t c = 0; c < cases.size(); c++) {
    const int n = (int)cases[c].size();
    std::vector<K> A = cases[c], B = cases[c];
    std::vector<int> I = identity(n), J = identity(n);
    srand(2024 + c);
    reference_quicksort(B.data(), J.data(), 0, n - 1, TypeParam::before);
    int next_reference = rand();
    srand(2024 + c);
    TypeParam::sort(A.data(), I.data(), 0, n - 1);
    EXPECT_EQ(rand(), next_reference) << "case " << c;
    EXPECT_EQ(A, B) << "case " << c;
    EXPECT_EQ(I, J) << "case " << c;
  }
}

TYPED_TEST(QuickSort, SortsOnlyTheRangeAndNothingWhenItIsEmpty) {
  typedef typename TypeParam::Key K;
  const std::vector<K> keys = TypeParam::keys(40, 9);
  std::vector<K> A = keys;
  std::vector<int> I = identity(40);
  srand(5);
  int first_draw = rand();
  srand(5);
  TypeParam::sort(A.data(), I.data(), 3, 3);
  TypeParam::sort(A.data(), I.data(), 20, 10);
  EXPECT_EQ(rand(), first_draw);
  EXPECT_EQ(A, keys);
  EXPECT_EQ(I, identity(40));

  TypeParam::sort(A.data(), I.data(), 10, 29);
  EXPECT_TRUE(std::equal(A.begin(), A.begin() + 10, keys.begin()));
  EXPECT_TRUE(std::equal(A.begin() + 30, A.end(), keys.begin() + 30));
  EXPECT_TRUE(std::is_sorted(A.begin() + 10, A.begin() + 30, TypeParam::before));
  for (int j = 0; j < 40; j++) {
    EXPECT_EQ(A[j], keys[I[j]]);
    if (j < 10 || j >= 30) {
      EXPECT_EQ(I[j], j);
    }
  }
}

TYPED_TEST(QuickSort, EqualKeysTerminateUnchanged) {
  typedef typename TypeParam::Key K;
  const int n = 10000;
  std::vector<K> A(n, (K)77);
  std::vector<int> I = identity(n);
  TypeParam::sort(A.data(), I.data(), 0, n - 1);
  EXPECT_EQ(A, std::vector<K>(n, (K)77));
  std::sort(I.begin(), I.end());
  EXPECT_EQ(I, identity(n));
}

// The partition's split: p <= q < r, keys up to q not after the pivot, keys
// past q not before it, companion moved with its keys.
TYPED_TEST(QuickSort, PartitionSplitsAroundTheFirstKey) {
  typedef typename TypeParam::Key K;
  for (unsigned seed = 0; seed < 200; seed++) {
    const std::vector<K> keys = TypeParam::keys(2 + seed % 37, seed);
    const int r = (int)keys.size() - 1;
    std::vector<K> A = keys;
    std::vector<int> I = identity(r + 1);
    const K x = keys[0];
    int q = TypeParam::partition(A.data(), I.data(), 0, r);
    ASSERT_GE(q, 0);
    ASSERT_LT(q, r);
    for (int j = 0; j <= r; j++) {
      ASSERT_EQ(A[j], keys[I[j]]);
      if (j <= q)
        ASSERT_FALSE(TypeParam::before(x, A[j])) << "seed " << seed << " j " << j;
      else
        ASSERT_FALSE(TypeParam::before(A[j], x)) << "seed " << seed << " j " << j;
    }
  }
}

struct PartitionCase {
  const char *name;
  int (*partition)(uint32_t *, int *, int, int);
  std::vector<uint32_t> keys, after;
  std::vector<int> companion;
  int q;
};

TEST(Partition, HoareExchangesByHand) {
  const std::vector<PartitionCase> cases = {
      {"inc", Partitionner_inc, {3, 1, 2}, {2, 1, 3}, {2, 1, 0}, 1},
      {"dec", Partitionner_dec, {1, 3, 2}, {2, 3, 1}, {2, 1, 0}, 1},
      {"inc", Partitionner_inc, {2, 2}, {2, 2}, {1, 0}, 0},
      {"dec", Partitionner_dec, {4294967295u, 0, 5}, {4294967295u, 0, 5}, {0, 1, 2}, 0},
  };
  for (const PartitionCase &c : cases) {
    std::vector<uint32_t> A = c.keys;
    std::vector<int> I = identity((int)A.size());
    EXPECT_EQ(c.partition(A.data(), I.data(), 0, (int)A.size() - 1), c.q) << c.name;
    EXPECT_EQ(A, c.after) << c.name;
    EXPECT_EQ(I, c.companion) << c.name;
  }
  int S[3] = {3, -1, 2}, I[3] = {0, 1, 2};
  EXPECT_EQ(Partitionner(S, I, 0, 2), 1);
  EXPECT_EQ(S[0], 2);
  EXPECT_EQ(S[1], -1);
  EXPECT_EQ(I[0], 2);
}

TEST(QuickSortKeys, UnsignedAndSignedExtremes) {
  uint32_t U[4] = {4294967295u, 0, 4294967294u, 1};
  int I[4] = {0, 1, 2, 3};
  TriRapideStochastique_inc(U, I, 0, 3);
  EXPECT_EQ(U[3], 4294967295u);
  EXPECT_EQ(I[3], 0);
  TriRapideStochastique_dec(U, I, 0, 3);
  EXPECT_EQ(U[0], 4294967295u);
  EXPECT_EQ(U[3], 0u);
  EXPECT_EQ(I[3], 1);
  int S[4] = {5, -7, INT32_MIN, 0}, J[4] = {0, 1, 2, 3};
  TriRapideStochastique(S, J, 0, 3);
  EXPECT_EQ(S[0], INT32_MIN);
  EXPECT_EQ(S[1], -7);
  EXPECT_EQ(J[0], 2);
  EXPECT_EQ(J[1], 1);
}

// Skipping n draws leaves the generator where n calls of rand() leave it, for
// counts on both sides of the point where the skip stops calling rand() and
// of the skip's own blocks of draws; the next 40 draws read the whole table.
TEST(SkipRandomDraws, LeavesTheStateOfAsManyCalls) {
  for (int n : {0, 1, 63, 64, 65, 4095, 4096, 4097, 8223, 100000}) {
    srand(9);
    for (int i = 0; i < n; i++) rand();
    std::vector<int> expect(40);
    for (int &v : expect) v = rand();
    srand(9);
    SkipRandomDraws(n);
    std::vector<int> after(40);
    for (int &v : after) v = rand();
    EXPECT_EQ(after, expect) << n << " draws";
  }
}

}  // namespace
