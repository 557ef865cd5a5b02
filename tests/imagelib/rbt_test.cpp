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

int free_list_length(Rbt *T) {
  int n = 0;
  for (RbtElt *x = T->libre; x != nullptr; x = x->right) n++;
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

TEST_F(RbtFixture, CreationLaysOutSentinelAndFreeList) {
  make(3);
  EXPECT_EQ(T->max, 3);
  EXPECT_EQ(T->util, 0);
  EXPECT_EQ(T->maxutil, 0);
  EXPECT_EQ(T->nil, &T->elts[0]);
  EXPECT_EQ(T->root, T->nil);
  EXPECT_EQ(T->libre, &T->elts[1]);
  EXPECT_EQ(T->elts[1].right, &T->elts[2]);
  EXPECT_EQ(T->elts[2].right, &T->elts[3]);
  EXPECT_EQ(T->elts[3].right, nullptr);
  EXPECT_EQ(RbtVide(T), 1);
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
