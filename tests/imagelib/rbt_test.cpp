#include "imagelib/rbt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/alloc_failure.hpp"

namespace {

using ::testing::ExitedWithCode;

// Checks the search-tree order, the red-black properties, the parent links
// and the count; returns the black height of the subtree at x.
int check_subtree(Rbt *T, RbtElt *x, int *count) {
  if (x == T->nil) return 1;
  *count += 1;
  if (x->left != T->nil) {
    EXPECT_EQ(x->left->parent, x);
    EXPECT_LE(x->left->key, x->key);
  }
  if (x->right != T->nil) {
    EXPECT_EQ(x->right->parent, x);
    EXPECT_GE(x->right->key, x->key);
  }
  if (x->color == 1) {
    EXPECT_EQ(x->left->color, 0);
    EXPECT_EQ(x->right->color, 0);
  }
  int hl = check_subtree(T, x->left, count), hr = check_subtree(T, x->right, count);
  EXPECT_EQ(hl, hr);
  return hl + (x->color == 0);
}

// The node after x on the free list: the freed nodes are chained through
// `right`, the fresh ones (never handed out, beyond maxutil) follow each other
// in the block.
RbtElt *next_free(Rbt *T, RbtElt *x) {
  const long i = x - T->elts;
  if (i > T->maxutil) return i < T->max ? x + 1 : nullptr;
  return x->right;
}

int free_list_length(Rbt *T) {
  int n = 0;
  for (RbtElt *x = T->libre; x != nullptr; x = next_free(T, x)) n++;
  return n;
}

void check_tree(Rbt *T) {
  int count = 0;
  EXPECT_EQ(T->root->color, 0);
  EXPECT_EQ(T->nil->color, 0);
  if (T->root != T->nil) {
    EXPECT_EQ(T->root->parent, T->nil);
  }
  check_subtree(T, T->root, &count);
  EXPECT_EQ(count, T->util);
  EXPECT_EQ(free_list_length(T), T->max - T->util);
  EXPECT_GE(T->maxutil, T->util);
}

// A tree released at the end of the test.
struct RbtFixture : ::testing::Test {
  Rbt *T = nullptr;
  void make(int32_t n) {
    T = CreeRbtVide(n);
    ASSERT_NE(T, nullptr);
  }
  void TearDown() override { RbtTermine(T); }
  std::vector<TypRbtAuxData> drain() {
    std::vector<TypRbtAuxData> out;
    while (!RbtVide(T)) out.push_back(RbtPopMin(T));
    return out;
  }
};

bool all_zero(const RbtElt &x) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&x);
  return std::all_of(b, b + sizeof(RbtElt), [](unsigned char c) { return c == 0; });
}

// Creation lays out the sentinel and touches no node of the pool; the nodes
// are handed out in block order, and a freed one is taken again first.
TEST_F(RbtFixture, CreationLaysOutSentinelAndHandsOutThePoolInOrder) {
  make(3);
  EXPECT_EQ(T->max, 3);
  EXPECT_EQ(T->util, 0);
  EXPECT_EQ(T->maxutil, 0);
  EXPECT_EQ(T->nil, &T->elts[0]);
  EXPECT_EQ(T->root, T->nil);
  EXPECT_EQ(T->libre, &T->elts[1]);
  for (int i = 0; i <= 3; i++) EXPECT_TRUE(all_zero(T->elts[i])) << i;
  EXPECT_EQ(RbtVide(T), 1);
  EXPECT_EQ(free_list_length(T), 3);

  EXPECT_EQ(RbtInsert(&T, 2.0, 20), &T->elts[1]);
  EXPECT_EQ(T->libre, &T->elts[2]);
  EXPECT_TRUE(all_zero(T->elts[2]));
  EXPECT_EQ(RbtInsert(&T, 1.0, 10), &T->elts[2]);
  EXPECT_EQ(RbtInsert(&T, 3.0, 30), &T->elts[3]);
  EXPECT_EQ(T->libre, nullptr);
  EXPECT_EQ(RbtPopMin(T), 10);  // frees elts[2]
  EXPECT_EQ(T->libre, &T->elts[2]);
  EXPECT_EQ(RbtPopMin(T), 20);  // frees elts[1]
  EXPECT_EQ(free_list_length(T), 2);
  EXPECT_EQ(RbtInsert(&T, 0.0, 1), &T->elts[1]);
  EXPECT_EQ(RbtInsert(&T, 0.0, 2), &T->elts[2]);
  EXPECT_EQ(T->libre, nullptr);
  EXPECT_EQ(T->max, 3);
}

TEST_F(RbtFixture, PopsSmallestKeyFirstAndEqualKeysInInsertionOrder) {
  struct Case {
    std::vector<std::pair<TypRbtKey, TypRbtAuxData>> inserted;
    std::vector<TypRbtAuxData> popped;
  };
  const std::vector<Case> cases = {
      {{{3, 30}, {1, 10}, {2, 20}}, {10, 20, 30}},
      {{{5.0, 1}, {5.0, 2}, {5.0, 3}}, {1, 2, 3}},
      {{{0.0, 1}, {-1.5, 2}, {0.25, 3}, {-1e300, 4}, {0.125, 5}}, {4, 2, 1, 5, 3}},
      {{{2, 1}, {1, 2}, {2, 3}, {1, 4}, {2, 5}, {1, 6}}, {2, 4, 6, 1, 3, 5}},
  };
  make(8);
  for (const Case &c : cases) {
    for (auto [k, d] : c.inserted) {
      RbtElt *x = RbtInsert(&T, k, d);
      EXPECT_EQ(x->key, k);
      EXPECT_EQ(x->auxdata, d);
    }
    check_tree(T);
    EXPECT_EQ(drain(), c.popped);
    EXPECT_EQ(RbtVide(T), 1);
  }
  EXPECT_EQ(T->max, 8);
}

TEST_F(RbtFixture, GrowsByDoublingAndKeepsEveryEntry) {
  make(2);
  Rbt *before = T;
  RbtInsert(&T, 2.0, 20);
  RbtInsert(&T, 1.0, 10);
  EXPECT_EQ(T, before);
  RbtInsert(&T, 3.0, 30);
  EXPECT_NE(T, before);
  EXPECT_EQ(T->max, 4);
  EXPECT_EQ(T->util, 3);
  EXPECT_EQ(T->maxutil, 3);
  check_tree(T);
  EXPECT_EQ(drain(), (std::vector<TypRbtAuxData>{10, 20, 30}));
}

void preorder(Rbt *T, RbtElt *x, std::vector<TypRbtAuxData> *out) {
  if (x == T->nil) return;
  out->push_back(x->auxdata);
  preorder(T, x->left, out);
  preorder(T, x->right, out);
}

// A growth re-inserts the held entries in pre-order, which then becomes the
// order of equal keys; later insertions come after them.
TEST_F(RbtFixture, GrowthReordersEqualKeysInPreOrder) {
  make(4);
  for (TypRbtAuxData d = 1; d <= 4; d++) RbtInsert(&T, 1.0, d);
  std::vector<TypRbtAuxData> shape;
  preorder(T, T->root, &shape);
  EXPECT_EQ(shape, (std::vector<TypRbtAuxData>{2, 1, 3, 4}));
  RbtInsert(&T, 1.0, 5);
  EXPECT_EQ(T->max, 8);
  EXPECT_EQ(drain(), (std::vector<TypRbtAuxData>{2, 1, 3, 4, 5}));
}

TEST_F(RbtFixture, CapacityZeroGrowsToOne) {
  make(0);
  EXPECT_EQ(T->libre, nullptr);
  RbtInsert(&T, 4.0, 40);
  EXPECT_EQ(T->max, 1);
  EXPECT_EQ(drain(), (std::vector<TypRbtAuxData>{40}));
}

TEST_F(RbtFixture, RemovedNodesReturnToThePool) {
  const int n = 64;
  make(n);
  Rbt *before = T;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < n; i++) RbtInsert(&T, (i * 37) % n, i);
    EXPECT_EQ(T->util, n);
    EXPECT_EQ(T->libre, nullptr);
    check_tree(T);
    for (int i = 0; i < n; i++) EXPECT_EQ(RbtPopMin(T), (i * 45) % n) << i;  // 37 * 45 = 1 mod 64
    EXPECT_EQ(T->util, 0);
    EXPECT_EQ(free_list_length(T), n);
  }
  EXPECT_EQ(T, before);
  EXPECT_EQ(T->maxutil, n);
}

TEST_F(RbtFixture, LookupsWalkTheInOrderSequence) {
  make(16);
  const std::vector<double> keys = {5, 3, 8, 3, 9, 1, 7, 5};
  for (size_t i = 0; i < keys.size(); i++) RbtInsert(&T, keys[i], (TypRbtAuxData)i);
  EXPECT_EQ(RbtMinLevel(T), 1.0);
  EXPECT_EQ(RbtMaxLevel(T), 9.0);
  EXPECT_EQ(RbtMaximum(T, T->root)->key, 9.0);
  std::vector<TypRbtAuxData> order;
  for (RbtElt *x = RbtMinimum(T, T->root); x != T->nil; x = RbtSuccessor(T, x))
    order.push_back(x->auxdata);
  EXPECT_EQ(order, (std::vector<TypRbtAuxData>{5, 1, 3, 0, 7, 6, 2, 4}));
  EXPECT_EQ(RbtSearch(T, 7.0)->auxdata, 6);
  EXPECT_EQ(RbtSearch(T, 4.0), T->nil);

  RbtDelete(T, RbtSearch(T, 8.0));
  RbtDelete(T, RbtSearch(T, 3.0));
  check_tree(T);
  EXPECT_EQ(T->util, 6);
  EXPECT_EQ(RbtSearch(T, 8.0), T->nil);
  std::vector<double> left;
  for (RbtElt *x = RbtMinimum(T, T->root); x != T->nil; x = RbtSuccessor(T, x))
    left.push_back(x->key);
  EXPECT_EQ(left, (std::vector<double>{1, 3, 5, 5, 7, 9}));

  testing::internal::CaptureStdout();
  RbtPrint(T);
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 6);
  EXPECT_NE(dump.find("\n" + std::string(4, ' ')), std::string::npos);
}

// 100 000 random insertions and removals against a multimap, which keeps equal
// keys in insertion order. With a capacity that never runs out, every pop
// must give the multimap's first entry exactly.
TEST_F(RbtFixture, MatchesMultimapWithoutGrowth) {
  make(100000);
  Rbt *before = T;
  std::multimap<double, TypRbtAuxData> ref;
  std::mt19937 gen(99);
  std::uniform_int_distribution<int> coin(0, 99), level(0, 40);
  for (int op = 0; op < 100000; op++) {
    if (ref.empty() || coin(gen) < 55) {
      double k = level(gen) * 0.5 - 5;
      RbtInsert(&T, k, op);
      ref.emplace(k, op);
    } else {
      ASSERT_EQ(RbtMinLevel(T), ref.begin()->first);
      ASSERT_EQ(RbtPopMin(T), ref.begin()->second) << "operation " << op;
      ref.erase(ref.begin());
    }
    ASSERT_EQ(T->util, (int32_t)ref.size());
    if (op % 5000 == 0) check_tree(T);
  }
  check_tree(T);
  EXPECT_EQ(T, before);
}

// From capacity 1 the tree grows many times; a growth may reorder equal keys
// already held, so each pop must give the smallest key and one of the
// payloads stored under it, and nothing may be lost or invented.
TEST_F(RbtFixture, MatchesMultimapAcrossGrowths) {
  make(1);
  std::map<double, std::multiset<TypRbtAuxData>> ref;
  size_t held = 0;
  int growths = 0;
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> coin(0, 99), level(0, 200);
  for (int op = 0; op < 100000; op++) {
    if (held == 0 || coin(gen) < 60) {
      double k = level(gen) / 4.0;
      int32_t max_before = T->max;
      RbtInsert(&T, k, op);
      if (T->max != max_before) {
        growths++;
        ASSERT_EQ(T->max, 2 * max_before);
        check_tree(T);
      }
      ref[k].insert(op);
      held++;
    } else {
      auto first = ref.begin();
      ASSERT_EQ(RbtMinLevel(T), first->first);
      TypRbtAuxData d = RbtPopMin(T);
      auto it = first->second.find(d);
      ASSERT_NE(it, first->second.end()) << "operation " << op;
      first->second.erase(it);
      if (first->second.empty()) ref.erase(first);
      held--;
    }
  }
  EXPECT_GE(growths, 10);
  check_tree(T);
  while (!RbtVide(T)) {
    auto first = ref.begin();
    ASSERT_EQ(first->second.erase(RbtPopMin(T)), 1u);
    if (first->second.empty()) ref.erase(first);
  }
  EXPECT_TRUE(ref.empty());
}

// The nodes handed out by insertions follow the free list as it would be
// chained at creation (elts[1] -> ... -> elts[max]) with every freed node
// pushed on its head: the node freed by a removal is the minimum itself, or,
// for a node with two children, its successor.
TEST_F(RbtFixture, HandOutOrderIsThatOfTheChainedFreeList) {
  const int n = 300;
  make(n);
  std::vector<RbtElt *> chain;  // the modelled list, head at the back
  for (int i = n; i >= 1; i--) chain.push_back(&T->elts[i]);
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> coin(0, 99), level(0, 30);
  for (int op = 0; op < 20000; op++) {
    const int insert_share = (op / 500) % 2 == 0 ? 70 : 35;
    if (T->util == 0 || (T->util < n && coin(gen) < insert_share)) {
      ASSERT_EQ(RbtInsert(&T, level(gen), op), chain.back()) << "operation " << op;
      chain.pop_back();
    } else if (coin(gen) < 80) {
      chain.push_back(RbtMinimum(T, T->root));
      RbtPopMin(T);
    } else {
      RbtElt *z = T->root;  // often a node with two children
      chain.push_back(z->left != T->nil && z->right != T->nil ? RbtSuccessor(T, z) : z);
      RbtDelete(T, z);
    }
    ASSERT_EQ(T->libre, chain.empty() ? nullptr : chain.back());
  }
  EXPECT_EQ(free_list_length(T), (int)chain.size());
  check_tree(T);
}

// Two trees are identical when their nodes sit at the same places of their
// blocks with the same links, keys, payloads and colours.
void expect_same_subtree(Rbt *A, RbtElt *a, Rbt *B, RbtElt *b) {
  ASSERT_EQ(a - A->elts, b - B->elts);
  if (a == A->nil) return;
  ASSERT_EQ(a->key, b->key);
  ASSERT_EQ(a->auxdata, b->auxdata);
  ASSERT_EQ(a->color, b->color);
  ASSERT_EQ(a->parent - A->elts, b->parent - B->elts);
  expect_same_subtree(A, a->left, B, b->left);
  expect_same_subtree(A, a->right, B, b->right);
}

void expect_same_tree(Rbt *A, Rbt *B) {
  ASSERT_EQ(A->max, B->max);
  ASSERT_EQ(A->util, B->util);
  ASSERT_EQ(A->maxutil, B->maxutil);
  ASSERT_EQ(A->libre == nullptr ? -1 : A->libre - A->elts,
            B->libre == nullptr ? -1 : B->libre - B->elts);
  expect_same_subtree(A, A->root, B, B->root);
}

// Keys drawn from [lo, hi]; with `repeat` percent chance the key is one of
// the last few drawn, which makes runs of equal keys.
struct IndexedCase {
  const char *name;
  int64_t lo, hi;
  int repeat;
  int32_t capacity;
};

class RbtIndexed : public ::testing::TestWithParam<IndexedCase> {};

// Every insertion through the index and every pop of the indexed minimum
// leaves the same tree as the descent and the walk to the minimum, and the
// pops give the same payloads.
TEST_P(RbtIndexed, SameTreeAsTheDescentAfterEveryStep) {
  const IndexedCase &c = GetParam();
  Rbt *A = CreeRbtVide(c.capacity), *B = CreeRbtVide(c.capacity);
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  RbtKeyIndex *X = CreeRbtKeyIndex(B, c.lo, c.hi);
  ASSERT_NE(X, nullptr);
  std::mt19937_64 gen(c.lo * 31 + c.hi);
  std::uniform_int_distribution<int64_t> key(c.lo, c.hi);
  std::uniform_int_distribution<int> coin(0, 99), pick(0, 3);
  std::vector<int64_t> recent(4, c.lo);
  int growths = 0;
  for (int op = 0; op < 6000; op++) {
    const int insert_share = (op / 400) % 2 == 0 ? 75 : 30;
    if (A->util == 0 || coin(gen) < insert_share) {
      int64_t k = coin(gen) < c.repeat ? recent[pick(gen)] : key(gen);
      recent[op % 4] = k;
      const int32_t max_before = A->max;
      RbtElt *a = RbtInsert(&A, (TypRbtKey)k, op);
      RbtElt *b = RbtInsertIndexed(&B, X, k, op);
      ASSERT_EQ(a - A->elts, b - B->elts) << "operation " << op;
      growths += A->max != max_before;
    } else {
      ASSERT_EQ(RbtPopMinIndexed(B, X), RbtPopMin(A)) << "operation " << op;
    }
    ASSERT_EQ(X->min, RbtMinimum(B, B->root)) << "operation " << op;
    expect_same_tree(A, B);
    if (HasFatalFailure()) {
      FAIL() << "operation " << op;
    }
  }
  if (c.capacity < 64) {
    EXPECT_GT(growths, 3);
  }
  check_tree(B);
  while (!RbtVide(A)) {
    ASSERT_EQ(RbtPopMinIndexed(B, X), RbtPopMin(A));
  }
  EXPECT_EQ(RbtVide(B), 1);
  EXPECT_EQ(X->min, B->nil);
  RbtKeyIndexTermine(X);
  RbtTermine(A);
  RbtTermine(B);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RbtIndexed,
    ::testing::Values(IndexedCase{"GreyRange", 0, 255, 30, 8000},
                      IndexedCase{"ColourRange", 255 - 3 * 255 * 255, 255, 30, 8000},
                      IndexedCase{"FewKeysGrowingFromOne", -2, 3, 10, 1},
                      IndexedCase{"ColourRangeGrowingFromOne", 255 - 3 * 255 * 255, 255, 40, 1},
                      IndexedCase{"WideRangeFarApart", -(int64_t(1) << 23), (int64_t(1) << 23) - 1,
                                  20, 8000}),
    [](const testing::TestParamInfo<IndexedCase> &info) { return std::string(info.param.name); });

// An index made over a tree that already holds entries starts from them; one
// whose range is empty, too large or misses an entry is refused.
TEST_F(RbtFixture, KeyIndexOfAFilledTreeAndRefusedRanges) {
  make(16);
  for (int k : {4, 2, 4, 9, 2, 4}) RbtInsert(&T, k, k * 10);
  EXPECT_EQ(CreeRbtKeyIndex(T, 3, 9), nullptr);  // key 2 outside
  EXPECT_EQ(CreeRbtKeyIndex(T, 2, 8), nullptr);  // key 9 outside
  EXPECT_EQ(CreeRbtKeyIndex(T, 5, 4), nullptr);  // empty range
  EXPECT_EQ(CreeRbtKeyIndex(T, 0, RBT_INDEX_MAX_KEYS), nullptr);
  RbtInsert(&T, 2.5, 25);
  EXPECT_EQ(CreeRbtKeyIndex(T, 0, 9), nullptr);  // not an integer
  RbtDelete(T, RbtSearch(T, 2.5));
  RbtKeyIndex *X = CreeRbtKeyIndex(T, 0, RBT_INDEX_MAX_KEYS - 1);
  ASSERT_NE(X, nullptr);
  EXPECT_EQ(X->min, RbtMinimum(T, T->root));
  RbtInsertIndexed(&T, X, 4, 41);
  RbtInsertIndexed(&T, X, 0, 1);
  EXPECT_EQ(X->min->auxdata, 1);
  std::vector<TypRbtAuxData> out;
  while (!RbtVide(T)) out.push_back(RbtPopMinIndexed(T, X));
  EXPECT_EQ(out, (std::vector<TypRbtAuxData>{1, 20, 20, 40, 40, 40, 41, 90}));
  RbtKeyIndexTermine(X);
}

TEST(RbtFailure, CreationReportsAndReturnsNull) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocator aborts instead";
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(64 << 20);
        exit(CreeRbtVide(1 << 24) == nullptr ? 3 : 4);
      },
      ExitedWithCode(3), "^CreeRbtVide\\(\\) : malloc failed\n$");
}

TEST(RbtFailure, AGrowthThatCannotBeAllocatedEndsTheProcess) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocator aborts instead";
  EXPECT_EXIT(
      {
        Rbt *T = CreeRbtVide(1 << 18);
        for (int i = 0; i < (1 << 18); i++) RbtInsert(&T, i, i);
        testsupport::cap_address_space(8 << 20);
        RbtInsert(&T, 0, 0);
      },
      ExitedWithCode(1), "^CreeRbtVide\\(\\) : malloc failed\n$");
}

}  // namespace
