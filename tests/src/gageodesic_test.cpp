// Geodesic reconstruction of edge weights, against hand-worked cases and a
// naive fixed-point reconstruction on random grids.
#include "src/gageodesic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "src/codimage.hpp"
#include "src/sort.hpp"
#include "support/alloc_failure.hpp"

namespace {

struct Grid {
  int rs, cs, ds;
  int M() const { return int(edge_count(rs, cs, ds)); }
};

// Runs the reconstruction of marker F under mask G on the grid; returns O and
// leaves in *F_after what the function left in F.
std::vector<uint32_t> reconstruct(Grid g, std::vector<uint32_t> F, std::vector<uint32_t> G,
                                  int max_weight, bool quicksort,
                                  std::vector<uint32_t> *F_after = nullptr) {
  const int M = g.M();
  std::vector<int> lo(M), hi(M);
  int *edges[2] = {lo.data(), hi.data()};
  compute_edges(edges, g.rs, g.cs, g.ds);
  std::vector<uint32_t> O(M, 4242);
  gageodilate_union_find(F.data(), G.data(), O.data(), edges, g.rs, g.cs, g.ds, max_weight,
                         quicksort);
  if (F_after) *F_after = F;
  return O;
}

// Reconstruction by repeated dilation until nothing changes: every edge takes
// the largest of its marker and, capped by its own mask value, the values of
// the edges that share an end pixel with it.
std::vector<uint32_t> naive(Grid g, const std::vector<uint32_t> &F,
                            const std::vector<uint32_t> &G) {
  const int M = g.M();
  std::vector<int> lo(M), hi(M);
  int *edges[2] = {lo.data(), hi.data()};
  compute_edges(edges, g.rs, g.cs, g.ds);
  std::vector<std::vector<int>> at(g.rs * g.cs * g.ds);  // edges of each pixel
  for (int e = 0; e < M; e++) {
    at[lo[e]].push_back(e);
    at[hi[e]].push_back(e);
  }
  std::vector<uint32_t> O = F;
  for (bool changed = true; changed;) {
    changed = false;
    for (int e = 0; e < M; e++) {
      for (int end : {lo[e], hi[e]}) {
        for (int n : at[end]) {
          uint32_t v = std::min(O[n], G[e]);
          if (v > O[e]) {
            O[e] = v;
            changed = true;
          }
        }
      }
    }
  }
  return O;
}

TEST(Gageodilate, FourByOneRow) {
  const std::vector<uint32_t> G = {100, 50, 200};
  struct Case {
    std::vector<uint32_t> marker, expected;
  };
  const std::vector<Case> cases = {
      {{100, 0, 0}, {100, 50, 50}},     {{0, 0, 200}, {50, 50, 200}}, {{0, 0, 0}, {0, 0, 0}},
      {{100, 50, 200}, {100, 50, 200}}, {{0, 50, 0}, {50, 50, 50}},   {{60, 0, 0}, {60, 50, 50}},
      {{0, 0, 120}, {50, 50, 120}},
  };
  for (const Case &c : cases) {
    for (bool quicksort : {false, true}) {
      EXPECT_EQ(reconstruct({4, 1, 1}, c.marker, G, 255, quicksort), c.expected)
          << "marker " << c.marker[0] << " " << c.marker[1] << " " << c.marker[2] << " quicksort "
          << quicksort;
    }
  }
}

TEST(Gageodilate, LeavesTheSortedMaskInTheMarkerArray) {
  std::vector<uint32_t> F_after;
  reconstruct({4, 1, 1}, {0, 0, 200}, {100, 50, 200}, 255, false, &F_after);
  EXPECT_EQ(F_after, (std::vector<uint32_t>{50, 100, 200}));
  reconstruct({4, 1, 1}, {0, 0, 200}, {100, 50, 200}, 255, true, &F_after);
  EXPECT_EQ(F_after, (std::vector<uint32_t>{50, 100, 200}));
}

TEST(Gageodilate, MatchesNaiveReconstructionOnRandomGrids) {
  std::mt19937 rng(3);
  // The larger grids grow trees that merge many times over, with long
  // chains of joins behind their roots.
  const std::vector<Grid> grids = {{6, 5, 1}, {1, 9, 1}, {9, 1, 1}, {4, 4, 3},
                                   {3, 2, 4}, {24, 20, 1}, {10, 8, 6}};
  for (const Grid &g : grids) {
    const int M = g.M();
    for (int trial = 0; trial < 40; trial++) {
      // Few levels make plateaus; markers are either sparse seeds (marker =
      // mask) or random values below the mask.
      const uint32_t levels = trial % 2 ? 4 : 256;
      const int max_weight = int(trial % 3 ? levels - 1 : 70000);
      std::vector<uint32_t> G(M), F(M, 0);
      for (auto &v : G) v = rng() % levels;
      for (int e = 0; e < M; e++) {
        if (trial % 4 < 2)
          F[e] = rng() % 5 == 0 ? G[e] : 0;
        else
          F[e] = rng() % (G[e] + 1);
      }
      std::vector<uint32_t> expected = naive(g, F, G);
      for (bool quicksort : {false, true}) {
        SCOPED_TRACE(std::to_string(g.rs) + "x" + std::to_string(g.cs) + "x" +
                     std::to_string(g.ds) + " trial " + std::to_string(trial) + " quicksort " +
                     std::to_string(quicksort));
        EXPECT_EQ(reconstruct(g, F, G, max_weight, quicksort), expected);
        EXPECT_EQ(MAX, uint32_t(max_weight));
      }
    }
  }
}

TEST(Gageodilate, LeavesTheRandomStateOfTheQuickSort) {
  // The power watershed's quick sort draws after the reconstruction, so the
  // reconstruction must leave rand() where a quick sort of its keys would.
  struct Case {
    Grid g;
    uint32_t levels;  // 1: all keys equal
  };
  const std::vector<Case> cases = {
      {{1, 1, 1}, 256}, {{2, 1, 1}, 256}, {{3, 1, 1}, 256},     {{3, 1, 1}, 1},
      {{7, 5, 1}, 1},   {{7, 5, 1}, 3},   {{40, 30, 1}, 2},     {{40, 30, 1}, 256},
      {{6, 5, 4}, 4},   {{6, 5, 4}, 256}, {{50, 40, 1}, 70000},
  };
  std::mt19937 rng(11);
  for (const Case &c : cases) {
    const int M = c.g.M();
    std::vector<uint32_t> G(M), F(M, 0);
    for (auto &v : G) v = rng() % c.levels;
    for (int e = 0; e < M; e += 3) F[e] = G[e];
    for (unsigned seed : {1u, 77u}) {
      srand(seed);
      std::vector<uint32_t> keys = G;
      std::vector<int> index(M);
      if (M > 0) TriRapideStochastique_inc(keys.data(), index.data(), 0, M - 1);
      const int after_quick_sort = rand();
      srand(seed);
      std::vector<uint32_t> F_after;
      reconstruct(c.g, F, G, int(std::max(c.levels, 256u)) - 1, false, &F_after);
      EXPECT_EQ(rand(), after_quick_sort)
          << c.g.rs << "x" << c.g.cs << "x" << c.g.ds << " levels " << c.levels;
      EXPECT_EQ(F_after, keys);  // the sorted keys
    }
  }
}

TEST(Gageodilate, SameResultWithEitherSortOnPlateaus) {
  // Large plateaus in 2-D and 3-D: the order of equal keys differs between the
  // two sorts, the result must not.
  std::mt19937 rng(5);
  for (const Grid &g : {Grid{30, 20, 1}, Grid{9, 8, 7}}) {
    const int M = g.M();
    std::vector<uint32_t> G(M), F(M, 0);
    for (auto &v : G) v = 250 + rng() % 6;
    for (int e = 0; e < M; e++)
      if (rng() % 50 == 0) F[e] = G[e];
    const std::vector<uint32_t> expected = naive(g, F, G);
    EXPECT_EQ(reconstruct(g, F, G, 255, false), expected);
    EXPECT_EQ(reconstruct(g, F, G, 255, true), expected);
  }
}

TEST(Gageodilate, SaturatedTopLevelTakesItsOwnMask) {
  // Mask values equal to max_weight are the saturation value itself: a row of
  // 255s seeded at one end, below a lower edge, keeps 255 on its plateau.
  std::vector<uint32_t> G = {255, 255, 10, 255, 255};
  EXPECT_EQ(reconstruct({6, 1, 1}, {255, 0, 0, 0, 0}, G, 255, false),
            (std::vector<uint32_t>{255, 255, 10, 10, 10}));
  EXPECT_EQ(reconstruct({6, 1, 1}, {0, 0, 0, 0, 255}, G, 255, true),
            (std::vector<uint32_t>{10, 10, 10, 255, 255}));
}

TEST(Gageodilate, NoEdgesOnlySetsTheBound) {
  MAX = 1;
  gageodilate_union_find(nullptr, nullptr, nullptr, nullptr, 1, 1, 1, 77, false);
  EXPECT_EQ(MAX, 77u);
}

TEST(ElementLinkGeodDilate, JoinsOrSaturates) {
  // Edges 0 (n's root r) and 1 (the swept edge p); MAX is 255.
  struct Case {
    uint32_t Gr, Gp, Or, Op;
    bool joined;
    uint32_t Op_after;
  };
  const std::vector<Case> cases = {
      {90, 90, 80, 10, true, 80},      // same level
      {90, 90, 255, 10, true, 255},    // same level, saturated tree
      {120, 90, 90, 10, true, 90},     // higher tree, marker at p's level
      {120, 90, 60, 70, true, 70},     // p keeps its larger value
      {120, 90, 100, 10, false, 255},  // higher tree reaching above p: saturate
      {120, 90, 255, 10, false, 255},
  };
  MAX = 255;
  for (const Case &c : cases) {
    std::vector<int> Fth = {0, 1};
    std::vector<uint32_t> G = {c.Gr, c.Gp}, O = {c.Or, c.Op};
    element_link_geod_dilate(0, 1, Fth.data(), G.data(), O.data());
    EXPECT_EQ(Fth[0], c.joined ? 1 : 0) << c.Gr << " " << c.Gp << " " << c.Or << " " << c.Op;
    EXPECT_EQ(O[1], c.Op_after) << c.Gr << " " << c.Gp << " " << c.Or << " " << c.Op;
    EXPECT_EQ(O[0], c.Or);
  }
  // n already in p's tree (its root is p): nothing changes.
  std::vector<int> Fth = {1, 1};
  std::vector<uint32_t> G = {200, 90}, O = {200, 10};
  element_link_geod_dilate(0, 1, Fth.data(), G.data(), O.data());
  EXPECT_EQ(O[1], 10u);
  EXPECT_EQ(Fth, (std::vector<int>{1, 1}));
}

TEST(GageodilateDeathTest, AllocationFailureEndsWithStatus1) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations cannot fail here";
  const Grid g{1000, 1000, 1};  // about 2 million edges: 2 MB of marks, 8 MB per int array
  const int M = g.M();
  std::vector<int> lo(M), hi(M);
  int *edges[2] = {lo.data(), hi.data()};
  std::vector<uint32_t> F(M, 0), G(M, 1), O(M);
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(1 << 20);
        gageodilate_union_find(F.data(), G.data(), O.data(), edges, g.rs, g.cs, g.ds, 255, false);
      },
      ::testing::ExitedWithCode(1), "gageodilate_union_find : malloc failed\n");
}

}  // namespace
