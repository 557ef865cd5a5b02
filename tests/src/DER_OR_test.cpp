#include "src/DER_OR.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagelib/image.hpp"
#include "src/codimage.hpp"
#include "src/union_find.hpp"
#include "support/alloc_failure.hpp"

namespace {

typedef std::vector<int> Bytes;  // pixel values, compared as ints for readable failures

struct Seed {
  int pixel;
  uint8_t label;
};

struct Segmentation {
  Bytes mask, proba;
  std::string out;  // what the call printed on standard output
};

// Runs PowerWatershed_q2 on an rs x cs x ds grid with the given plateau weights
// (all 100 when empty) and normal weights (the same array when empty).
Segmentation segment(int rs, int cs, int ds, std::vector<uint32_t> weights,
                     std::vector<uint32_t> normal, const std::vector<Seed> &seeds, int nb_labels,
                     bool quicksort) {
  const int N = rs * cs * ds, M = static_cast<int>(edge_count(rs, cs, ds));
  int **edges = static_cast<int **>(malloc(2 * sizeof(int *)));
  edges[0] = static_cast<int *>(malloc(sizeof(int) * (M + 1)));
  edges[1] = static_cast<int *>(malloc(sizeof(int) * (M + 1)));
  compute_edges(edges, rs, cs, ds);
  if (weights.empty()) weights.assign(M, 100);
  EXPECT_EQ(static_cast<int>(weights.size()), M);
  const std::vector<uint32_t> weights_before = weights, normal_before = normal;
  uint32_t *normal_weights = normal.empty() ? weights.data() : normal.data();
  std::vector<int> index_seeds;
  std::vector<uint8_t> index_labels;
  for (const Seed &s : seeds) {
    index_seeds.push_back(s.pixel);
    index_labels.push_back(s.label);
  }
  index_seeds.push_back(0);
  index_labels.push_back(0);

  xvimage *img_proba = allocimage(NULL, rs, cs, ds, DT_BYTE);
  memset(img_proba->image_data, 77, N);
  testing::internal::CaptureStdout();
  xvimage *mask = PowerWatershed_q2(edges, weights.data(), normal_weights, 255, index_seeds.data(),
                                    index_labels.data(), static_cast<int>(seeds.size()), rs, cs, ds,
                                    nb_labels, quicksort, img_proba);
  fflush(stdout);
  Segmentation r;
  r.out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(weights, weights_before);
  EXPECT_EQ(normal, normal_before);
  EXPECT_EQ(mask->row_size, rs);
  EXPECT_EQ(mask->col_size, cs);
  EXPECT_EQ(mask->depth_size, ds);
  EXPECT_EQ(mask->data_storage_type, DT_BYTE);
  const uint8_t *m = static_cast<uint8_t *>(mask->image_data);
  const uint8_t *p = static_cast<uint8_t *>(img_proba->image_data);
  r.mask.assign(m, m + N);
  r.proba.assign(p, p + N);
  freeimage(mask);
  freeimage(img_proba);
  return r;
}

struct PWCase {
  const char *name;
  int rs, cs, ds;
  std::vector<uint32_t> weights, normal;
  std::vector<Seed> seeds;
  int nb_labels;
  Bytes mask, proba;
};

// The probability image holds 255 - 255 p truncated: single-precision 2/3 is a
// little above 2/3, so it gives 84 and 1/3 gives 169; 3/5 gives 101, 2/5 152.
// clang-format off
const std::vector<PWCase> kCases = {
    {"chain seed-u-v-seed", 4, 1, 1, {}, {}, {{0, 1}, {3, 2}}, 2,
     {0, 0, 255, 255}, {0, 84, 169, 255}},
    {"a pixel at exactly 0.5 goes to label 1", 3, 1, 1, {}, {}, {{0, 1}, {2, 2}}, 2,
     {0, 0, 255}, {0, 127, 255}},
    {"2-D square with opposite seeds", 2, 2, 1, {}, {}, {{0, 1}, {3, 2}}, 2,
     {0, 0, 0, 255}, {0, 127, 127, 255}},
    {"3-D cube with opposite seeds", 2, 2, 2, {}, {}, {{0, 1}, {7, 2}}, 2,
     {0, 0, 0, 255, 0, 255, 255, 255}, {0, 101, 101, 152, 101, 152, 152, 255}},
    {"three labels give 0, 127 and 255; ties to the lowest label", 5, 1, 1, {}, {},
     {{0, 1}, {2, 2}, {4, 3}}, 3,
     {0, 0, 127, 127, 255}, {0, 127, 255, 255, 255}},
    {"a plateau of unknown pixels is joined, then reached by the heavier seed edge", 4, 1, 1,
     {60, 200, 50}, {}, {{0, 1}, {3, 2}}, 2,
     {0, 0, 0, 255}, {0, 0, 0, 255}},
    {"two seeds of one label: joined, no linear system", 4, 1, 1, {}, {}, {{0, 1}, {3, 1}}, 2,
     {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"a lighter plateau joins the neighbours of a solved component", 5, 1, 1,
     {100, 100, 50, 50}, {}, {{0, 1}, {2, 2}}, 2,
     {0, 0, 255, 255, 255}, {0, 127, 255, 255, 255}},
    {"a heavier normal weight joins its edge before the walk", 4, 1, 1,
     {}, {100, 200, 100}, {{0, 1}, {3, 2}}, 2,
     {0, 0, 0, 255}, {0, 127, 127, 255}},
    {"a single edge between seeds of different labels", 2, 1, 1, {}, {}, {{0, 1}, {1, 2}}, 2,
     {0, 255}, {0, 255}},
    {"every pixel seeded, the last listing of a pixel wins", 3, 1, 1, {}, {},
     {{0, 2}, {1, 2}, {1, 1}, {2, 2}}, 2,
     {255, 0, 255}, {255, 0, 255}},
    {"no seed: the last label and 254 everywhere", 3, 2, 1, {}, {}, {}, 2,
     {255, 255, 255, 255, 255, 255}, {254, 254, 254, 254, 254, 254}},
    {"1 x 1 seeded image", 1, 1, 1, {}, {}, {{0, 1}}, 2, {0}, {0}},
    {"1 x 1 image without seed", 1, 1, 1, {}, {}, {}, 2, {255}, {254}},
};
// clang-format on

class PowerWatershed : public testing::TestWithParam<bool> {};

TEST_P(PowerWatershed, SegmentsTheCases) {
  const bool quicksort = GetParam();
  for (const PWCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Segmentation r =
        segment(c.rs, c.cs, c.ds, c.weights, c.normal, c.seeds, c.nb_labels, quicksort);
    EXPECT_EQ(r.mask, c.mask);
    EXPECT_EQ(r.proba, c.proba);
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(BothSorts, PowerWatershed, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "BucketSort" : "QuickSort");
                         });

// Only the order and the equality of weights matter: weights of more than 16
// bits, the same ones scaled and shifted, give the very same segmentation on
// grids with plateaus of every size (weights of two values, normal weights of
// their own), from the same random state.
TEST(PowerWatershedWideWeights, SegmentAsTheirOrderSays) {
  struct Grid {
    int rs, cs, ds, nb_labels;
  };
  for (const Grid &g : {Grid{12, 9, 1, 2}, Grid{7, 6, 5, 2}, Grid{15, 11, 1, 4}}) {
    SCOPED_TRACE(testing::Message() << g.rs << "x" << g.cs << "x" << g.ds);
    const int N = g.rs * g.cs * g.ds, M = static_cast<int>(edge_count(g.rs, g.cs, g.ds));
    std::vector<uint32_t> weights(M), normal(M), wide(M), wide_normal(M);
    srand(11);
    for (int e = 0; e < M; e++) {
      weights[e] = 100 + (rand() % 5 == 0);
      normal[e] = weights[e] + (rand() % 6 == 0);
      wide[e] = weights[e] * 70001u + 3;
      wide_normal[e] = normal[e] * 70001u + 3;
    }
    std::vector<Seed> seeds;
    for (int l = 1; l <= g.nb_labels; l++) seeds.push_back({(l * 7919) % N, uint8_t(l)});
    srand(5);
    const Segmentation narrow =
        segment(g.rs, g.cs, g.ds, weights, normal, seeds, g.nb_labels, false);
    srand(5);
    const Segmentation scaled =
        segment(g.rs, g.cs, g.ds, wide, wide_normal, seeds, g.nb_labels, false);
    EXPECT_EQ(scaled.mask, narrow.mask);
    EXPECT_EQ(scaled.proba, narrow.proba);
    EXPECT_EQ(scaled.out, narrow.out);
    // Not a trivial segmentation: more than one label, and random walks.
    EXPECT_NE(std::count(narrow.mask.begin(), narrow.mask.end(), narrow.mask[0]), N);
    if (g.nb_labels == 2) {
      EXPECT_TRUE(std::any_of(narrow.proba.begin(), narrow.proba.end(),
                              [](int v) { return v > 0 && v < 255; }));
    }
  }
}

// A plateau above 999999 vertices is joined without a walk, after the notice,
// and still leaves every pixel with a label. (One flat row of a million
// pixels; the sort makes no difference here, so the driver's is used.)
TEST(PowerWatershedBigPlateau, IsJoinedAfterTheNotice) {
  const int rs = 1000000;
  Segmentation r = segment(rs, 1, 1, {}, {}, {{0, 1}, {rs - 1, 2}}, 2, false);
  EXPECT_EQ(
      r.out,
      "Plateau of a big size (1000000 vertices,999999 edges) the RW is not performed on it\n");
  EXPECT_EQ(r.mask.front(), 0);
  EXPECT_EQ(r.mask.back(), 255);
  for (int j = 0; j < rs; j++) {
    ASSERT_TRUE(r.mask[j] == 0 || r.mask[j] == 255) << "pixel " << j;
    ASSERT_EQ(r.proba[j], r.mask[j]) << "pixel " << j << " is not fully of one label";
  }
}

// Seeds of one label make no walk, whatever the plateau's size: no notice.
TEST(PowerWatershedBigPlateau, WithOneLabelIsJoinedSilently) {
  const int rs = 1000000;
  Segmentation r = segment(rs, 1, 1, {}, {}, {{0, 1}, {rs - 1, 1}}, 2, false);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.mask, Bytes(rs, 0));
  EXPECT_EQ(r.proba, Bytes(rs, 0));
}

// Pixels 0 and 1 carry the values of seeds of labels 1 and 2 among three,
// pixels 2 and 3 are unknown; all four are roots.
class MergeNode : public testing::Test {
 protected:
  int Rnk[4] = {0, 0, 0, 0}, Fth[4] = {0, 1, 2, 3};
  DBL_TYPE p0[4] = {1, 0, -1, -1}, p1[4] = {0, 1, -1, -1};
  DBL_TYPE *proba[2] = {p0, p1};
  void merge(int a, int b) { merge_node(a, b, Rnk, Fth, proba, 3); }
  int root(int v) { return element_find(v, Fth); }
};

TEST_F(MergeNode, UnknownSideTakesEveryValueOfTheKnownSide) {
  merge(2, 1);
  EXPECT_EQ(root(2), root(1));
  EXPECT_EQ(proba[0][root(2)], 0);
  EXPECT_EQ(proba[1][root(2)], 1);
  EXPECT_EQ(proba[0][1], 0);  // the known side keeps its values
  EXPECT_EQ(proba[1][1], 1);
}

TEST_F(MergeNode, TwoKnownComponentsStayApart) {
  merge(0, 1);
  EXPECT_NE(root(0), root(1));
  EXPECT_EQ(proba[0][0], 1);
  EXPECT_EQ(proba[0][1], 0);
}

TEST_F(MergeNode, TwoUnknownComponentsJoinAndStayUnknown) {
  merge(2, 3);
  EXPECT_EQ(root(2), root(3));
  EXPECT_LT(proba[0][root(2)], 0);
  merge(3, 0);  // the joined component then takes label 1 as a whole
  EXPECT_EQ(root(2), root(0));
  EXPECT_EQ(proba[0][root(2)], 1);
  EXPECT_EQ(proba[1][root(2)], 0);
}

// Runs memory_allocation_PW with little address space left (death tests only).
void allocate_with_little_memory(int N, int M) {
  testsupport::cap_address_space(64 << 20);
  Lifo *LIFO, *LCP;
  bool *indic_E, *indic_P;
  int *indic_VP, *Rnk, *Fth, *local_seeds, *LCVP, *Es, *NEs;
  memory_allocation_PW(&LIFO, &LCP, &indic_E, &indic_P, &indic_VP, &Rnk, &Fth, &local_seeds, &LCVP,
                       &Es, &NEs, N, M);
}

// Allocation failures of the working storage end the run with status 1 and
// name the array that could not be had.
TEST(MemoryAllocationPWDeathTest, FailedAllocationEndsWithItsMessage) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations cannot fail here";
  struct Failure {
    int N, M;
    const char *message;
  };
  const std::vector<Failure> failures = {
      {16, 1 << 30, "memory_allocation_PW : CreeLifoVide failed"},
      {1 << 30, 16, "memory_allocation_PW: calloc indic_VP failed"},
  };
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.message);
    EXPECT_EXIT(allocate_with_little_memory(f.N, f.M), testing::ExitedWithCode(1), f.message);
  }
}

}  // namespace
