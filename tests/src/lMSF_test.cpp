// Tests of the maximum spanning forest cuts: hand-made grids and weights,
// the tie orders of both algorithms, the label scaling, the handling of the
// caller's arrays, allocation failures, and a comparison on random grids with
// plain reference versions of both algorithms.

#include "src/lMSF.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "imagelib/image.hpp"
#include "src/codimage.hpp"
#include "support/alloc_failure.hpp"

namespace {

enum Algo { KRUSKAL, PRIM };

struct Seed {
  int pixel;
  int label;
};

// One segmentation problem: the grid, its edge weights and the seeds.
struct Problem {
  int rs, cs, ds;
  std::vector<uint32_t> weights;  // one per edge, in edge number order
  std::vector<Seed> seeds;        // in increasing pixel order
  int nb_labels;
  int max_weight = 255;  // Kruskal's bucket range
};

// A malloc'ed edge table of the grid, as the algorithms expect to receive and release.
int **new_edges(int rs, int cs, int ds) {
  int M = static_cast<int>(edge_count(rs, cs, ds));
  int **edges = static_cast<int **>(malloc(2 * sizeof(int *)));
  edges[0] = static_cast<int *>(malloc(sizeof(int) * std::max(M, 1)));
  edges[1] = static_cast<int *>(malloc(sizeof(int) * std::max(M, 1)));
  compute_edges(edges, rs, cs, ds);
  return edges;
}

// Runs one algorithm and returns the bytes of the label image.
std::vector<int> segment(Algo algo, Problem pb) {
  std::vector<int> index_seeds;
  std::vector<uint8_t> index_labels;
  for (const Seed &s : pb.seeds) {
    index_seeds.push_back(s.pixel);
    index_labels.push_back(static_cast<uint8_t>(s.label));
  }
  int **edges = new_edges(pb.rs, pb.cs, pb.ds);
  int size_seeds = static_cast<int>(pb.seeds.size());
  xvimage *out =
      algo == KRUSKAL
          ? MSF_Kruskal(edges, pb.weights.data(), pb.max_weight, index_seeds.data(),
                        index_labels.data(), size_seeds, pb.rs, pb.cs, pb.ds, pb.nb_labels)
          : MSF_Prim(edges, pb.weights.data(), index_seeds.data(), index_labels.data(), size_seeds,
                     pb.rs, pb.cs, pb.ds, pb.nb_labels);
  EXPECT_EQ(out->row_size, pb.rs);
  EXPECT_EQ(out->col_size, pb.cs);
  EXPECT_EQ(out->depth_size, pb.ds);
  EXPECT_EQ(out->data_storage_type, DT_BYTE);
  EXPECT_EQ(out->name, nullptr);
  const uint8_t *p = static_cast<const uint8_t *>(out->image_data);
  std::vector<int> v(p, p + pb.rs * pb.cs * pb.ds);
  freeimage(out);
  return v;
}

struct Case {
  const char *name;
  Problem pb;
  std::vector<int> kruskal;  // expected label image of MSF_Kruskal
  std::vector<int> prim;     // expected label image of MSF_Prim
};

// 4 x 1: edges 0, 1, 2 join pixels 0-1, 1-2, 2-3. 3 x 1: edges 0, 1 join 0-1, 1-2.
// 3 x 3: edges 0..5 vertical (p - p+3), 6..11 horizontal (row by row).
// 2 x 2 x 2: 0-1 vertical, 2-3 horizontal, 4-7 depth, 8-9 vertical, 10-11 horizontal.
const std::vector<Case> kCases = {
    {"CutAtTheWeakestEdgeOfARow",
     {4, 1, 1, {200, 10, 200}, {{0, 1}, {3, 2}}, 2},
     {0, 0, 255, 255},
     {0, 0, 255, 255}},
    {"KruskalTakesTheHigherEdgeNumberFirstPrimTheEdgeQueuedFirst",
     {3, 1, 1, {100, 100}, {{0, 1}, {2, 2}}, 2},
     {0, 255, 255},
     {0, 0, 255}},
    {"TiesFollowEdgeAndQueueOrderNotLabels",
     {3, 1, 1, {100, 100}, {{0, 2}, {2, 1}}, 2},
     {255, 0, 0},
     {255, 255, 0}},
    // The edge 0-1 joins two trees of label 2: using it would spend the only
    // join left and leave pixel 2 without a label.
    {"TwoTreesOfTheSameLabelAreNeverJoined",
     {4, 1, 1, {255, 10, 5}, {{0, 2}, {1, 2}, {3, 1}}, 2},
     {255, 255, 255, 0},
     {255, 255, 255, 0}},
    {"OnePixelOneSeed", {1, 1, 1, {}, {{0, 2}}, 2}, {255}, {255}},
    {"EverySeedAPixel", {2, 1, 1, {7}, {{0, 1}, {1, 2}}, 2}, {0, 255}, {0, 255}},
    // Colour weights above 255: the edge of 300 is the heavier one.
    {"WeightsAboveTheGreyRange",
     {3, 1, 1, {300, 200}, {{0, 1}, {2, 2}}, 2, 300},
     {0, 0, 255},
     {0, 0, 255}},
    // Weak horizontal edges 6, 8, 10 between the first two columns: the seed at
    // pixel 2 takes the second and third columns.
    {"GridSplitAlongTheWeakColumn",
     {3, 3, 1, {250, 250, 250, 250, 250, 250, 1, 240, 1, 240, 1, 240}, {{0, 1}, {2, 2}}, 2},
     {0, 255, 255, 0, 255, 255, 0, 255, 255},
     {0, 255, 255, 0, 255, 255, 0, 255, 255}},
    // Weak depth edges: each plane keeps the label of its own seed.
    {"VolumeSplitBetweenPlanes",
     {2, 2, 2, {90, 90, 90, 90, 3, 3, 3, 3, 90, 90, 90, 90}, {{0, 1}, {7, 2}}, 2},
     {0, 0, 0, 0, 255, 255, 255, 255},
     {0, 0, 0, 0, 255, 255, 255, 255}},
    // Strong depth edges, then edge 2 (0-1) and 10 (4-5) at 9, the rest at 3.
    // Kruskal takes edge 11 (6-7) first among the 3s and gives pixels 2 and 6
    // to the seed at 3; Prim queues edge 0 (0-2) first and gives them to pixel 0.
    {"VolumeTiesAcrossPlanes",
     {2, 2, 2, {3, 3, 9, 3, 90, 90, 90, 90, 3, 3, 9, 3}, {{0, 1}, {3, 2}}, 2},
     {0, 0, 255, 255, 0, 0, 255, 255},
     {0, 0, 0, 255, 0, 0, 0, 255}},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HandCases : public ::testing::TestWithParam<Case> {};

TEST_P(HandCases, KruskalAndPrimLabelEveryPixelAsWorkedOut) {
  const Case &c = GetParam();
  EXPECT_EQ(segment(KRUSKAL, c.pb), c.kruskal);
  EXPECT_EQ(segment(PRIM, c.pb), c.prim);
}

INSTANTIATE_TEST_SUITE_P(Lmsf, HandCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

TEST(LabelScaling, LabelsSpreadOverTheByteRangeWithTruncation) {
  const std::vector<std::vector<int>> expected = {
      {0, 255}, {0, 127, 255}, {0, 85, 170, 255}, {0, 63, 127, 191, 255}};
  for (int nb = 2; nb <= 5; nb++) {
    Problem pb{nb, 1, 1, std::vector<uint32_t>(nb - 1, 50), {}, nb};
    for (int L = 1; L <= nb; L++) pb.seeds.push_back({L - 1, L});
    SCOPED_TRACE(nb);
    EXPECT_EQ(segment(KRUSKAL, pb), expected[nb - 2]);
    EXPECT_EQ(segment(PRIM, pb), expected[nb - 2]);
  }
}

TEST(LabelScaling, ThreeLabelsSpreadOverAGrid) {
  // 3 x 2: a strong left column, a strong right column, a weak middle one.
  // Vertical edges 0, 1, 2; horizontal 3, 4 (row 0) and 5, 6 (row 1).
  Problem pb{3, 2, 1, {200, 50, 200, 20, 30, 20, 30}, {{0, 1}, {2, 3}, {4, 2}}, 3};
  const std::vector<int> expected = {0, 127, 255, 0, 127, 255};
  EXPECT_EQ(segment(KRUSKAL, pb), expected);
  EXPECT_EQ(segment(PRIM, pb), expected);
}

TEST(CallerArrays, WeightsAreLeftUnchanged) {
  Problem pb{3, 3, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, {{0, 1}, {8, 2}}, 2, 9};
  const std::vector<uint32_t> before = pb.weights;
  for (Algo a : {KRUSKAL, PRIM}) {
    segment(a, pb);
    EXPECT_EQ(pb.weights, before);
  }
}

// Reference versions of the two algorithms, written plainly from their
// definitions: Kruskal with a flood from each seed through its tree, Prim with
// a standard priority queue ordered by weight and then by queueing order.
std::vector<int> reference_labels(Algo algo, const Problem &pb) {
  const int N = pb.rs * pb.cs * pb.ds;
  const int M = static_cast<int>(pb.weights.size());
  int **edges = new_edges(pb.rs, pb.cs, pb.ds);
  std::vector<int> label(N, 0);
  for (const Seed &s : pb.seeds) label[s.pixel] = s.label;
  if (algo == KRUSKAL) {
    std::vector<int> order(M), root(N), rootlab = label;
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return pb.weights[a] != pb.weights[b] ? pb.weights[a] > pb.weights[b] : a > b;
    });
    std::iota(root.begin(), root.end(), 0);
    auto find = [&](int x) {
      while (root[x] != x) x = root[x];
      return x;
    };
    for (int e : order) {
      int a = find(edges[0][e]), b = find(edges[1][e]);
      if (a == b || (rootlab[a] && rootlab[b])) continue;
      root[a] = b;
      rootlab[b] = std::max(rootlab[a], rootlab[b]);
    }
    for (const Seed &s : pb.seeds) {
      std::vector<int> stack = {s.pixel};
      while (!stack.empty()) {
        int p = stack.back();
        stack.pop_back();
        for (int k = 1; k <= 6; k++) {
          int y = neighbor(p, k, pb.rs, pb.cs, pb.ds);
          if (y != -1 && find(y) == find(s.pixel) && label[y] == 0) {
            label[y] = s.label;
            stack.push_back(y);
          }
        }
      }
    }
  } else {
    // (weight, -queueing number, edge): the top is the heaviest, queued first.
    std::priority_queue<std::tuple<uint32_t, long, int>> q;
    std::vector<bool> queued(M, false);
    long count = 0;
    auto push_edges = [&](int p) {
      for (int k = 1; k <= 6; k++) {
        int e = neighbor_node_edge(p, k, pb.rs, pb.cs, pb.ds);
        if (e != -1 && !queued[e]) {
          q.emplace(pb.weights[e], -count++, e);
          queued[e] = true;
        }
      }
    };
    for (const Seed &s : pb.seeds) push_edges(s.pixel);
    while (!q.empty()) {
      int u = std::get<2>(q.top());
      q.pop();
      int a = edges[0][u], b = edges[1][u];
      if ((label[a] == 0) != (label[b] == 0)) {
        int p = label[a] == 0 ? a : b;
        label[p] = label[a] + label[b];
        for (int k = 1; k <= 6; k++) {
          int e = neighbor_node_edge(p, k, pb.rs, pb.cs, pb.ds);
          if (e != -1 && !queued[e] && (label[edges[0][e]] == 0) != (label[edges[1][e]] == 0)) {
            q.emplace(pb.weights[e], -count++, e);
            queued[e] = true;
          }
        }
      }
      queued[u] = false;
    }
  }
  free(edges[0]);
  free(edges[1]);
  free(edges);
  for (int &l : label) l = (l - 1) * 255 / (pb.nb_labels - 1);
  return label;
}

// Random grids, 2-D and 3-D, with distinct seeds of up to four labels; a small
// weight range gives many ties, a large one almost none. Sides up to max_side
// and depths up to max_depth; each pixel is a seed with chance 1 / seed_odds.
Problem random_problem(std::mt19937 &gen, uint32_t max_weight, int max_side = 6, int max_depth = 3,
                       int seed_odds = 4) {
  std::uniform_int_distribution<int> side(1, max_side), depth(1, max_depth);
  Problem pb{side(gen), side(gen), depth(gen), {}, {}, 0, static_cast<int>(max_weight)};
  const int N = pb.rs * pb.cs * pb.ds;
  pb.weights.resize(edge_count(pb.rs, pb.cs, pb.ds));
  std::uniform_int_distribution<uint32_t> w(0, max_weight);
  for (uint32_t &x : pb.weights) x = w(gen);
  pb.nb_labels = std::uniform_int_distribution<int>(2, 4)(gen);
  std::uniform_int_distribution<int> lab(1, pb.nb_labels), coin(0, seed_odds - 1);
  for (int p = 0; p < N; p++)
    if (coin(gen) == 0 || (p == N - 1 && pb.seeds.empty())) pb.seeds.push_back({p, lab(gen)});
  return pb;
}

TEST(RandomGrids, BothAlgorithmsMatchTheirReferenceVersions) {
  std::mt19937 gen(12345);
  for (uint32_t max_weight : {3u, 255u, 2000u}) {
    for (int round = 0; round < 200; round++) {
      Problem pb = random_problem(gen, max_weight);
      SCOPED_TRACE(testing::Message() << pb.rs << "x" << pb.cs << "x" << pb.ds << " max "
                                      << max_weight << " round " << round);
      ASSERT_EQ(segment(KRUSKAL, pb), reference_labels(KRUSKAL, pb));
      ASSERT_EQ(segment(PRIM, pb), reference_labels(PRIM, pb));
    }
  }
}

// Grids of thousands of edges with few seeds: long sweeps through the sorted
// edges, trees of many pixels, and paths through the forest longer than one step.
TEST(RandomGrids, LargerGridsWithFewSeedsMatchTheReference) {
  std::mt19937 gen(2024);
  for (uint32_t max_weight : {2u, 255u, 195075u}) {
    for (int round = 0; round < 20; round++) {
      Problem pb = random_problem(gen, max_weight, 40, 4, 150);
      SCOPED_TRACE(testing::Message() << pb.rs << "x" << pb.cs << "x" << pb.ds << " max "
                                      << max_weight << " round " << round);
      ASSERT_EQ(segment(KRUSKAL, pb), reference_labels(KRUSKAL, pb));
    }
  }
}

// Weights spread wider than the tree's key index can cover take the plain
// insertion path; heavy colour-range weights (negative keys) take the indexed
// one. Both must match the reference.
TEST(RandomGrids, PrimMatchesItsReferenceOnWideAndColourWeights) {
  std::mt19937 gen(4242);
  for (uint32_t max_weight : {3u * 255u * 255u, 1u << 30, UINT32_MAX}) {
    for (int round = 0; round < 100; round++) {
      Problem pb = random_problem(gen, max_weight);
      SCOPED_TRACE(testing::Message() << "max " << max_weight << " round " << round);
      ASSERT_EQ(segment(PRIM, pb), reference_labels(PRIM, pb));
    }
  }
}

TEST(RandomGrids, DistinctWeightsGiveTheSameForestToBothAlgorithms) {
  std::mt19937 gen(777);
  for (int round = 0; round < 200; round++) {
    Problem pb = random_problem(gen, 0);
    std::iota(pb.weights.begin(), pb.weights.end(), 0u);
    std::shuffle(pb.weights.begin(), pb.weights.end(), gen);
    pb.max_weight = std::max<int>(static_cast<int>(pb.weights.size()) - 1, 0);
    SCOPED_TRACE(round);
    ASSERT_EQ(segment(KRUSKAL, pb), segment(PRIM, pb));
  }
}

// Allocation failures: the address space is capped just above what the
// process holds, so the first working array of a 4-megapixel run cannot be had.
void run_with_capped_memory(Algo algo) {
  const int rs = 2048, cs = 2048;
  std::vector<uint32_t> weights(edge_count(rs, cs, 1), 1);
  std::vector<int> index_seeds = {0, 1};
  std::vector<uint8_t> index_labels = {1, 2};
  int **edges = new_edges(rs, cs, 1);
  testsupport::cap_address_space(1 << 20);
  if (algo == KRUSKAL)
    MSF_Kruskal(edges, weights.data(), 255, index_seeds.data(), index_labels.data(), 2, rs, cs, 1,
                2);
  else
    MSF_Prim(edges, weights.data(), index_seeds.data(), index_labels.data(), 2, rs, cs, 1, 2);
  exit(0);
}

TEST(AllocationFailureDeathTest, ReportedAndEndsWithStatusOne) {
  if (!testsupport::allocation_failure_testable())
    GTEST_SKIP() << "the memory checker owns the address space";
  EXPECT_EXIT(run_with_capped_memory(KRUSKAL), ::testing::ExitedWithCode(1),
              "lMSF\\(\\) : malloc failed\n");
  EXPECT_EXIT(run_with_capped_memory(PRIM), ::testing::ExitedWithCode(1),
              "lMSF\\(\\) : malloc failed\n");
}

}  // namespace
