/*
 * Checks element_find and element_link, which keep disjoint sets in plain int arrays owned by the
 * caller: Fth holds parents, with a root as its own parent, and Rnk holds ranks. Small forests
 * with known results come first, then a very long chain, then random unions compared with a simple
 * labelling. Linking takes two different roots, so the random test finds both and skips equal
 * ones.
 */
#include "src/union_find.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

namespace {

std::vector<int> identity(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(ElementFind, RootIsItsOwnAnswerAndNothingChanges) {
  std::vector<int> Fth = {0, 0, 2, 2};
  EXPECT_EQ(element_find(2, Fth.data()), 2);
  EXPECT_EQ(element_find(0, Fth.data()), 0);
  EXPECT_EQ(Fth, (std::vector<int>{0, 0, 2, 2}));
}

TEST(ElementFind, CompressesThePathFromXOnly) {
  // 0 -> 1 -> 2 -> 3, and 4 -> 2 on a side branch.
  std::vector<int> Fth = {1, 2, 3, 3, 2};
  EXPECT_EQ(element_find(0, Fth.data()), 3);
  // Elements 0, 1 and 2 now point straight at root 3, while 4 keeps its parent 2 because it was
  // not on the path walked.
  EXPECT_EQ(Fth, (std::vector<int>{3, 3, 3, 3, 2}));
  EXPECT_EQ(element_find(4, Fth.data()), 3);
  EXPECT_EQ(Fth[4], 3);
}

// A find that recursed once per link would need about a million stack frames here.
TEST(ElementFind, ResolvesAChainOfOneMillion) {
  const int n = 1000000;
  std::vector<int> Fth(n);
  for (int i = 0; i < n - 1; i++) Fth[i] = i + 1;
  Fth[n - 1] = n - 1;
  EXPECT_EQ(element_find(0, Fth.data()), n - 1);
  for (int i = 0; i < n; i++) ASSERT_EQ(Fth[i], n - 1) << "element " << i;
}

// The tie between 3 and 5 raises the rank of 5 to 1. The later links meet rank 0 roots, so 5 wins
// in either argument position and its rank stays 1.
TEST(ElementLink, HigherRankWinsAndTheSecondRootWinsTies) {
  std::vector<int> Fth = identity(8), Rnk(8, 0);
  EXPECT_EQ(element_link(3, 5, Rnk.data(), Fth.data()), 5);
  EXPECT_EQ(Fth[3], 5);
  EXPECT_EQ(Rnk[5], 1);
  EXPECT_EQ(element_link(5, 7, Rnk.data(), Fth.data()), 5);
  EXPECT_EQ(Fth[7], 5);
  EXPECT_EQ(Rnk[5], 1);
  EXPECT_EQ(element_link(2, 5, Rnk.data(), Fth.data()), 5);
  EXPECT_EQ(Fth[2], 5);
  EXPECT_EQ(Rnk[5], 1);
  EXPECT_EQ(Rnk[2], 0);
  EXPECT_EQ(Rnk[7], 0);
  EXPECT_EQ(Fth[5], 5);
}

// Random unions over n elements, checked against a naive labelling that
// relabels a whole class on every merge.
TEST(UnionFind, AgreesWithNaiveLabelling) {
  const int n = 2000;
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> pick(0, n - 1);
  std::vector<int> Fth = identity(n), Rnk(n, 0), label = identity(n), size(n, 1);
  for (int step = 0; step < 3 * n; step++) {
    int a = pick(gen), b = pick(gen);
    int ra = element_find(a, Fth.data()), rb = element_find(b, Fth.data());
    ASSERT_EQ(ra == rb, label[a] == label[b]) << "step " << step;
    if (ra == rb) continue;
    int r = element_link(ra, rb, Rnk.data(), Fth.data());
    ASSERT_TRUE(r == ra || r == rb);
    ASSERT_EQ(Fth[r], r);
    size[r] = size[ra] + size[rb];
    // A tree of rank k holds at least 2^k elements.
    ASSERT_GE(size[r], 1 << Rnk[r]);
    // The old label is saved first because the loop overwrites label[b] itself, after which later
    // members of that class would no longer match.
    int old = label[b];
    for (int &l : label)
      if (l == old) l = label[a];
  }
  // Every class has exactly one root, shared by all its elements.
  std::vector<int> root_of_label(n, -1);
  for (int x = 0; x < n; x++) {
    int r = element_find(x, Fth.data());
    ASSERT_EQ(Fth[x], r);
    if (root_of_label[label[x]] < 0) root_of_label[label[x]] = r;
    ASSERT_EQ(root_of_label[label[x]], r) << "element " << x;
    ASSERT_EQ(label[r], label[x]);
  }
}

}  // namespace
