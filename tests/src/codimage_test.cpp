// Edge numbering, neighbourhood arithmetic, edge weights and boundaries of the
// pixel graph.
#include "src/codimage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/alloc_failure.hpp"
#include "support/run.hpp"

namespace {

using testsupport::TempDir;

// An edge table owned by the test.
struct EdgeTable {
  std::vector<int> lo, hi;  // smaller and larger end pixel of each edge
  int *rows[2];             // the int** view handed to the functions
  int M;                    // number of edges

  // The vectors get their final size before rows takes their addresses, because a later resize
  // could move the storage and leave rows dangling. A copy of the table would still point into the
  // original's vectors, so the helpers take it by reference.
  EdgeTable(int rs, int cs, int ds) : M(int(edge_count(rs, cs, ds))) {
    // The size is taken as at least zero so that the guard entry exists even when the grid has no
    // edges. The value -7 is no pixel number, so a stray write shows up as a change.
    lo.assign(std::max(M, 0) + 1, -7);  // one guard entry past the end
    hi.assign(std::max(M, 0) + 1, -7);
    rows[0] = lo.data();
    rows[1] = hi.data();
    compute_edges(rows, rs, cs, ds);
  }
  std::pair<int, int> operator[](int e) const { return {lo[e], hi[e]}; }
};

// The tables fix the order, not just the set: within a plane the edges between rows come first,
// then those along the rows, then the edges to the next plane. In 2x2x2, edges 0 and 1 join rows,
// 2 and 3 run along them, 4 to 7 lead to the second plane, and 8 to 11 repeat the pattern there.
TEST(ComputeEdges, NumbersTheGridsEdgesAsTheTablesShow) {
  struct Case {
    int rs, cs, ds;
    std::vector<std::pair<int, int>> edges;
  };
  const std::vector<Case> cases = {
      {3, 2, 1, {{0, 3}, {1, 4}, {2, 5}, {0, 1}, {1, 2}, {3, 4}, {4, 5}}},
      {4,
       3,
       1,
       {{0, 4},
        {1, 5},
        {2, 6},
        {3, 7},
        {4, 8},
        {5, 9},
        {6, 10},
        {7, 11},
        {0, 1},
        {1, 2},
        {2, 3},
        {4, 5},
        {5, 6},
        {6, 7},
        {8, 9},
        {9, 10},
        {10, 11}}},
      {2,
       2,
       2,
       {{0, 2},
        {1, 3},
        {0, 1},
        {2, 3},
        {0, 4},
        {1, 5},
        {2, 6},
        {3, 7},
        {4, 6},
        {5, 7},
        {4, 5},
        {6, 7}}},
      {1, 1, 1, {}},
      {4, 1, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {1, 3, 1, {{0, 1}, {1, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rs) + "x" + std::to_string(c.cs) + "x" + std::to_string(c.ds));
    EdgeTable t(c.rs, c.cs, c.ds);
    // The count must be asserted before the loop, since the loop uses t.M to index the expected
    // list. For 3x2 there are 3 edges between the rows and 2 along each of 2 rows, so 7.
    ASSERT_EQ(t.M, int(c.edges.size()));
    for (int e = 0; e < t.M; e++) EXPECT_EQ(t[e], c.edges[e]) << "edge " << e;
    EXPECT_EQ(t.lo[t.M], -7) << "wrote past the last edge";
  }
}

TEST(ComputeEdges, WritesNothingForAnEmptyDepth) {
  // Each row has room for a single entry, so even one edge written for depth 0 or -2 would
  // overwrite a -7.
  int lo = -7, hi = -7;
  int *rows[2] = {&lo, &hi};
  compute_edges(rows, 3, 3, 0);
  compute_edges(rows, 3, 3, -2);
  EXPECT_EQ(lo, -7);
  EXPECT_EQ(hi, -7);
}

// The grid sizes the brute-force checks below run over.
const std::vector<std::vector<int>> kGrids = {{1, 1, 1}, {5, 1, 1}, {1, 4, 1}, {3, 2, 1},
                                              {4, 3, 1}, {5, 4, 1}, {2, 2, 2}, {3, 4, 2},
                                              {4, 3, 5}, {1, 3, 3}, {3, 1, 3}, {1, 1, 4}};

// Pixel coordinates and the pixel of given coordinates (or -1 outside).
struct Grid {
  // An independent model of the grid that the expectations are built from, so they don't rest on
  // the arithmetic under test. In 4x3x5, pixel 17 has x = 1, y = 1 and z = 1, and at(1, 1, 1)
  // gives 1 + 4 + 12 = 17 again.
  int rs, cs, ds;
  int x(int i) const { return i % rs; }
  // Division and remainder group from the left, so this is the row counted over the whole volume,
  // reduced to the row inside its plane.
  int y(int i) const { return i / rs % cs; }
  int z(int i) const { return i / (rs * cs); }
  int at(int x, int y, int z) const {
    // Each coordinate is checked before the sum is formed. Without this, x = rs would give the
    // first pixel of the next row, a valid number but no neighbour.
    if (x < 0 || y < 0 || z < 0 || x >= rs || y >= cs || z >= ds) return -1;
    return x + y * rs + z * rs * cs;
  }
  int N() const { return rs * cs * ds; }
};

// The expected pairs come from stepping by +1 along each axis only. That yields each adjacent pair
// once, with the smaller pixel first, as the table must list it.
TEST(ComputeEdges, ListsEveryAdjacentPairOnceSmallerEndFirst) {
  for (const auto &g : kGrids) {
    Grid grid{g[0], g[1], g[2]};
    SCOPED_TRACE(std::to_string(grid.rs) + "x" + std::to_string(grid.cs) + "x" +
                 std::to_string(grid.ds));
    std::set<std::pair<int, int>> expected;
    for (int i = 0; i < grid.N(); i++) {
      for (int j : {grid.at(grid.x(i) + 1, grid.y(i), grid.z(i)),
                    grid.at(grid.x(i), grid.y(i) + 1, grid.z(i)),
                    grid.at(grid.x(i), grid.y(i), grid.z(i) + 1)})
        if (j != -1) expected.insert({i, j});
    }
    EdgeTable t(grid.rs, grid.cs, grid.ds);
    std::set<std::pair<int, int>> got;
    for (int e = 0; e < t.M; e++) {
      got.insert(t[e]);
      // Starting from -1, which is no pixel, makes an end that edge_end_pixels fails to set differ
      // from the table.
      int p = -1, q = -1;  // the same ends, read off the edge number alone
      edge_end_pixels(e, grid.rs, grid.cs, grid.ds, &p, &q);
      EXPECT_EQ(std::make_pair(p, q), t[e]) << "ends of edge " << e << " from its number";
    }
    // The set drops duplicates, so a repeated edge would go unnoticed in the comparison below if
    // the sizes were not compared first.
    EXPECT_EQ(int(got.size()), t.M) << "an edge is listed twice";
    EXPECT_EQ(got, expected);
  }
}

// In 4x3, pixel 5 has edge 12 to pixel 6, edge 5 to pixel 9, edge 11 to pixel 4 and edge 1 to
// pixel 1. The last two directions leave the plane, so they give -1 on a flat grid.
TEST(NeighborNodeEdge, GivesTheListedEdges) {
  struct Case {
    int rs, cs, ds, pixel;
    std::vector<int> expected;  // for k = 1, 2, ...
  };
  const std::vector<Case> cases = {
      {4, 3, 1, 5, {12, 5, 11, 1, -1, -1}},
      {2, 2, 2, 5, {-1, 9, 10, -1, 5, -1}},
      {2, 2, 2, 0, {2, 0, -1, -1, -1, 4}},
      {3, 2, 1, 0, {3, 0, -1, -1}},
  };
  for (const Case &c : cases) {
    // Directions count from 1, hence the k - 1 in the lookup. The length of the list decides how
    // many are tried, so the 3x2 case checks only the first four.
    for (int k = 1; k <= int(c.expected.size()); k++)
      EXPECT_EQ(neighbor_node_edge(c.pixel, k, c.rs, c.cs, c.ds), c.expected[k - 1])
          << c.rs << "x" << c.cs << "x" << c.ds << " pixel " << c.pixel << " k " << k;
  }
}

// This closes the loop between the two numberings: the edge that neighbor_node_edge computes is
// looked up in the table from compute_edges, and its ends must be the pixel and its neighbour.
TEST(NeighborNodeEdge, JoinsThePixelToItsNeighbourInEachDirection) {
  // Direction k leads to the pixel at these offsets (x, y, z).
  const int dirs[6][3] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (const auto &g : kGrids) {
    Grid grid{g[0], g[1], g[2]};
    EdgeTable t(grid.rs, grid.cs, grid.ds);
    for (int i = 0; i < grid.N(); i++) {
      for (int k = 1; k <= 6; k++) {
        const int *d = dirs[k - 1];
        int j = grid.at(grid.x(i) + d[0], grid.y(i) + d[1], grid.z(i) + d[2]);
        int e = neighbor_node_edge(i, k, grid.rs, grid.cs, grid.ds);
        SCOPED_TRACE(std::to_string(grid.rs) + "x" + std::to_string(grid.cs) + "x" +
                     std::to_string(grid.ds) + " pixel " + std::to_string(i) + " k " +
                     std::to_string(k));
        if (j == -1) {
          EXPECT_EQ(e, -1);
        } else {
          // The range is asserted before the lookup, because an edge number outside the table
          // would index past the vectors.
          ASSERT_GE(e, 0);
          ASSERT_LT(e, t.M);
          EXPECT_EQ(t[e], std::make_pair(std::min(i, j), std::max(i, j)));
        }
      }
    }
  }
}

// In 3x2, edge 1 joins pixels 1 and 4. Edges 3 and 4 meet it at pixel 1, edges 5 and 6 at pixel 4,
// and the other two directions are -1 because a column of two pixels has no further edge.
TEST(NeighborEdge, GivesTheListedEdgesIn2D) {
  struct Case {
    int rs, cs, edge;
    std::vector<int> expected;  // for k = 1 .. 6
  };
  const std::vector<Case> cases = {
      {3, 2, 1, {-1, 3, 5, -1, 6, 4}},    {3, 2, 5, {1, 0, -1, -1, -1, 6}},
      {4, 3, 5, {1, 11, 14, -1, 15, 12}}, {4, 3, 9, {-1, -1, 8, 1, 2, 10}},
      {4, 3, 13, {3, 2, 12, 6, 7, -1}},
  };
  for (const Case &c : cases) {
    for (int k = 1; k <= 6; k++)
      EXPECT_EQ(neighbor_edge(c.edge, k, c.rs, c.cs, 1), c.expected[k - 1])
          << c.rs << "x" << c.cs << " edge " << c.edge << " k " << k;
    // Directions 0 and 7 lie just outside the range 1 to 6 and must give -1, not an edge.
    EXPECT_EQ(neighbor_edge(c.edge, 0, c.rs, c.cs, 1), -1);
    EXPECT_EQ(neighbor_edge(c.edge, 7, c.rs, c.cs, 1), -1);
  }
}

// In 2x2x2, edge 4 joins pixels 0 and 4. Directions 1 to 6 go round pixel 0 and find edges 2 and
// 0; directions 7 to 12 go round pixel 4 and find 10 and 8. The places where the edge would meet
// itself, 6 and 11, give -1.
TEST(NeighborEdge3D, GivesTheListedEdges) {
  const std::vector<int> expected = {2, 0, -1, -1, -1, -1, 10, 8, -1, -1, -1, -1};
  for (int k = 1; k <= 12; k++) EXPECT_EQ(neighbor_edge_3D(0, 4, 4, k, 2, 2, 2), expected[k - 1]);
  EXPECT_EQ(neighbor_edge_3D(0, 4, 4, 0, 2, 2, 2), -1);
  EXPECT_EQ(neighbor_edge_3D(0, 4, 4, 13, 2, 2, 2), -1);
  // A flat grid takes the 2-D numbering of the six directions.
  for (int k = 1; k <= 6; k++)
    EXPECT_EQ(neighbor_edge_3D(1, 4, 1, k, 3, 2, 1), neighbor_edge(1, k, 3, 2, 1));
}

// The edges that share an end pixel with edge e, from the table.
std::set<int> touching(const EdgeTable &t, int e) {
  std::set<int> s;
  for (int f = 0; f < t.M; f++) {
    // The edge shares both ends with itself and would otherwise be counted as its own neighbour.
    if (f == e) continue;
    if (t.lo[f] == t.lo[e] || t.lo[f] == t.hi[e] || t.hi[f] == t.lo[e] || t.hi[f] == t.hi[e])
      s.insert(f);
  }
  return s;
}

TEST(NeighborEdge, EnumeratesEveryTouchingEdgeOnce) {
  for (const auto &g : kGrids) {
    const int rs = g[0], cs = g[1], ds = g[2];
    EdgeTable t(rs, cs, ds);
    // A flat grid has three other directions at each end of an edge, so 6 in all. With planes each
    // end is searched in all six directions, which makes 12, the edge's own place included.
    const int K = ds == 1 ? 6 : 12;
    for (int e = 0; e < t.M; e++) {
      SCOPED_TRACE(std::to_string(rs) + "x" + std::to_string(cs) + "x" + std::to_string(ds) +
                   " edge " + std::to_string(e));
      // A multiset keeps repeats. The first check below compares the distinct edges, and the
      // second compares the sizes, which differ if some edge was returned for two directions.
      std::multiset<int> got;
      for (int k = 1; k <= K; k++) {
        int n = ds == 1 ? neighbor_edge(e, k, rs, cs, ds)
                        : neighbor_edge_3D(t.lo[e], t.hi[e], e, k, rs, cs, ds);
        if (n != -1) got.insert(n);
      }
      std::set<int> expected = touching(t, e);
      EXPECT_EQ(std::set<int>(got.begin(), got.end()), expected);
      EXPECT_EQ(got.size(), expected.size()) << "an edge comes twice";
    }
  }
}

// The all-at-once forms of the inner loops give what the one-direction
// functions give, direction by direction.
TEST(NeighborsAtOnce, MatchTheOneDirectionFunctions) {
  for (const auto &g : kGrids) {
    const int rs = g[0], cs = g[1], ds = g[2];
    SCOPED_TRACE(std::to_string(rs) + "x" + std::to_string(cs) + "x" + std::to_string(ds));
    EdgeTable t(rs, cs, ds);
    for (int e = 0; e < t.M; e++) {
      // Twelve entries are the most edge_neighbors can fill. On a flat grid it returns 6, and only
      // those entries may be read.
      int out[12];
      const int K = edge_neighbors(t.lo[e], t.hi[e], e, rs, cs, ds, out);
      ASSERT_EQ(K, ds == 1 ? 6 : 12);
      for (int k = 1; k <= K; k++)
        EXPECT_EQ(out[k - 1], neighbor_edge_3D(t.lo[e], t.hi[e], e, k, rs, cs, ds))
            << "edge " << e << " direction " << k;
    }
    for (int i = 0; i < rs * cs * ds; i++) {
      // Unlike edge_neighbors, node_edges is held to six entries on flat grids too, where the two
      // directions across planes must be -1.
      int out[6];
      node_edges(i, rs, cs, ds, out);
      for (int k = 1; k <= 6; k++)
        EXPECT_EQ(out[k - 1], neighbor_node_edge(i, k, rs, cs, ds))
            << "pixel " << i << " direction " << k;
    }
  }
}

// Every layout of per-edge records, on every edge of grids of every shape up
// to 4 x 3 x 3 (rows, columns or planes of one pixel included): distinct slots
// within the count, the edge's number and the edge table's ends read back off
// its slot, and edge_neighbors' list in its order, where each -1 is a slot that
// holds no edge or the edge's own.
template <int K>
void check_layout(int rs, int cs, int ds) {
  // K picks the layout: 1 is run on grids of every depth, 2 on flat ones and 3 on those with
  // several planes. All get the same checks, so code using the records need not know which layout
  // it has.
  const EdgeSlots<K> slots(rs, cs, ds);
  const int M = static_cast<int>(edge_count(rs, cs, ds));
  // One spare entry keeps the end arrays non-empty for a grid without edges such as 1x1x1. In
  // slot_of, -1 marks an edge that each_edge has not yet visited.
  std::vector<int> first(M + 1), second(M + 1), slot_of(M, -1);
  int *edges[2] = {first.data(), second.data()};
  compute_edges(edges, rs, cs, ds);
  // This is the inverse of slot_of and is sized by slots, not edges, because a layout may leave
  // slots empty. Those keep their -1, which the neighbour check further down relies on.
  std::vector<int> edge_in(static_cast<size_t>(slots.count()), -1);
  int next = 0;
  slots.each_edge([&](int e, int x) {
    // The edges must come in rising number from 0 with none left out, so a pass over the slots can
    // run in step with an array held in edge order.
    ASSERT_EQ(e, next++);
    ASSERT_EQ(slots.of_edge(e), x);
    // The bounds come before the lookup in edge_in, since a failed assertion leaves the lambda
    // before a bad slot is used as an index.
    ASSERT_GE(x, 0);
    ASSERT_LT(x, slots.count());
    ASSERT_EQ(edge_in[x], -1) << "slot " << x << " given twice";
    edge_in[x] = e;
    slot_of[e] = x;
  });
  // A fatal failure inside the lambda ends only that call. This line also catches a visit that
  // stopped early, which would leave -1 in slot_of for the loop below to use.
  ASSERT_EQ(next, M);
  for (int e = 0; e < M; e++) {
    SCOPED_TRACE(testing::Message() << K << ": " << rs << "x" << cs << "x" << ds << " edge " << e);
    const int x = slot_of[e];
    ASSERT_EQ(slots.edge(x), e);
    // The value -2 is neither a pixel nor the -1 used for absence, so ends that were not written
    // cannot match the table.
    int p = -2, q = -2, expect[12], got[12];
    slots.ends(x, &p, &q);
    ASSERT_EQ(p, first[e]);
    ASSERT_EQ(q, second[e]);
    const int n = edge_neighbors(p, q, e, rs, cs, ds, expect);
    ASSERT_EQ(slots.neighbors(x, p, q, got), n);
    for (int k = 0; k < n; k++) {
      // Where edge_neighbors answers -1, neighbors still gives a slot within the count. An array
      // of count() records can therefore be indexed with each result directly, without a test for
      // absence.
      ASSERT_GE(got[k], 0) << k;
      ASSERT_LT(got[k], slots.count()) << k;
      // A missing neighbour may be shown by an empty slot or by the edge's own slot, so both are
      // accepted. A slot that holds some other edge would invent a neighbour.
      if (expect[k] == -1)
        ASSERT_TRUE(edge_in[got[k]] == -1 || got[k] == x) << k;
      else
        ASSERT_EQ(got[k], slot_of[expect[k]]) << k;
    }
  }
}

// The layout by pixel has K slots per pixel, up to three per edge on a thin
// grid: grids whose edge count fits an int but whose slots do not keep the
// numbering.
TEST(EdgeSlots, GridsTooLargeForTheLayoutByPixelKeepTheNumbering) {
  // A single plane selects layout 2 even without any edge, and several planes select 3. A grid of
  // 256 x 256 x 256 needs 3 x 16777216 = 50331648 slots, well within an int.
  EXPECT_EQ(edge_slot_layout(1, 1, 1), 2);
  EXPECT_EQ(edge_slot_layout(2048, 2048, 1), 2);
  EXPECT_EQ(edge_slot_layout(256, 256, 256), 3);
  EXPECT_EQ(edge_slot_layout(2, 2, 2), 3);
  // 1 x 1 x 800 M: 800 M - 1 edges, 2.4 G slots by pixel
  EXPECT_EQ(edge_slot_layout(1, 1, 800000000), 1);
  // The edge count alone still fits an int, which shows that it is the number of slots that forces
  // layout 1 here.
  EXPECT_LE(edge_count(1, 1, 800000000), INT32_MAX);
  // 1 x 1.1 G: 1.1 G - 1 edges, 2.2 G slots by pixel
  EXPECT_EQ(edge_slot_layout(1, 1100000000, 1), 1);
  // Just inside the limit: 2 x 1000000000 slots is below 2147483647, so the layout by pixel is
  // kept.
  EXPECT_EQ(edge_slot_layout(1, 1000000000, 1), 2);
}

TEST(EdgeSlots, EveryLayoutGivesTheEdgesAroundEachEdge) {
  // The loops cover 3 x 3 x 4 = 36 shapes. Sizes of one matter most, because there a whole axis
  // has no edges and its slots stay empty.
  for (int ds = 1; ds <= 3; ds++)
    for (int cs = 1; cs <= 3; cs++)
      for (int rs = 1; rs <= 4; rs++) {
        check_layout<1>(rs, cs, ds);
        if (ds == 1)
          check_layout<2>(rs, cs, ds);
        else
          check_layout<3>(rs, cs, ds);
      }
}

TEST(Neighbor, StepsOneAlongEachAxisWithoutWrapping) {
  // The last two directions are the other way round from neighbor_node_edge: here 5 goes to the
  // next plane and 6 to the previous one, while there 5 is the previous and 6 the next. A
  // direction number must not be passed from one function to the other across planes.
  const int dirs[6][3] = {{1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto &g : kGrids) {
    Grid grid{g[0], g[1], g[2]};
    for (int i = 0; i < grid.N(); i++) {
      for (int k = 1; k <= 6; k++) {
        const int *d = dirs[k - 1];
        EXPECT_EQ(neighbor(i, k, grid.rs, grid.cs, grid.ds),
                  grid.at(grid.x(i) + d[0], grid.y(i) + d[1], grid.z(i) + d[2]))
            << grid.rs << "x" << grid.cs << "x" << grid.ds << " pixel " << i << " k " << k;
      }
    }
  }
  // Last row of the first of two 3x2 planes: no step down into the next plane.
  EXPECT_EQ(neighbor(4, 2, 3, 2, 2), -1);
  // Pixel 7 is the middle of that row. Subtracting a row length of 3 would give 4, a pixel of the
  // first plane, so the row has to be checked within its own plane.
  EXPECT_EQ(neighbor(7, 4, 3, 2, 2), -1);  // first row of the second plane
  // Direction 5 adds a whole plane of 3 x 2 pixels: 4 + 6 = 10.
  EXPECT_EQ(neighbor(4, 5, 3, 2, 2), 10);
}

// ---- Edge weights --------------------------------------------------------

// Writes a raw grey image of rs x cs x ds (3-D size line when ds > 1).
std::string grey_file(const TempDir &dir, int rs, int cs, int ds,
                      const std::vector<unsigned char> &px) {
  // The name is fixed, so a second call with the same directory replaces the earlier image. Tests
  // that need two images at once must use two directories or write the files themselves.
  std::string name = dir / "grey.pgm";
  if (ds == 1) {
    testsupport::write_file(name, testsupport::pgm(rs, cs, px));
  } else {
    std::string s = "P5\n" + std::to_string(rs) + " " + std::to_string(cs) + " " +
                    std::to_string(ds) + "\n255\n";
    s.append(px.begin(), px.end());
    testsupport::write_file(name, s);
  }
  return name;
}

std::string colour_file(const TempDir &dir, int rs, int cs, const std::vector<unsigned char> &rgb) {
  std::string name = dir / "colour.ppm";
  testsupport::write_file(name, testsupport::ppm(rs, cs, rgb));
  return name;
}

std::vector<uint32_t> grey(const std::string &name, const EdgeTable &t, std::vector<int> seeds,
                           bool geod, bool quicksort = false) {
  // The extra last entry is a guard, checked after the call and then removed so that the result
  // has exactly one weight per edge and can be compared whole.
  std::vector<uint32_t> w(t.M + 1, 12345);
  EdgeTable &tt = const_cast<EdgeTable &>(t);
  grey_weights(const_cast<char *>(name.c_str()), w.data(), tt.rows, seeds.data(), int(seeds.size()),
               geod, quicksort);
  EXPECT_EQ(w[t.M], 12345u) << "wrote past the last edge";
  w.pop_back();
  return w;
}

std::vector<uint32_t> grey_PW(const std::string &name, const EdgeTable &t, std::vector<int> seeds,
                              std::vector<uint32_t> *plain) {
  std::vector<uint32_t> w(t.M, 12345);
  EdgeTable &tt = const_cast<EdgeTable &>(t);
  // The plain weights come back in an array the caller must free, while the reconstructed ones are
  // written to w. The copy into plain therefore has to precede the free.
  uint32_t *normal = grey_weights_PW(const_cast<char *>(name.c_str()), tt.rows, seeds.data(),
                                     int(seeds.size()), w.data(), false);
  plain->assign(normal, normal + t.M);
  free(normal);
  return w;
}

TEST(GreyWeights, Are255LessTheDifferenceOfTheEndPixels) {
  TempDir dir;
  std::mt19937 rng(7);
  for (const auto &g : kGrids) {
    const int rs = g[0], cs = g[1], ds = g[2];
    std::vector<unsigned char> px(rs * cs * ds);
    for (auto &v : px) v = rng() % 256;
    // Pixels 0 and 1 are adjacent in each grid of more than one pixel, so a large difference is
    // present whatever the random values are: 255 - 240 = 15.
    px[0] = 10;
    if (px.size() > 1) px[1] = 250;
    std::string name = grey_file(dir, rs, cs, ds, px);
    EdgeTable t(rs, cs, ds);
    std::vector<uint32_t> w = grey(name, t, {0}, false);
    for (int e = 0; e < t.M; e++)
      EXPECT_EQ(w[e], uint32_t(255 - std::abs(px[t.lo[e]] - px[t.hi[e]]))) << "edge " << e;
    std::vector<uint32_t> plain;
    grey_PW(name, t, {0}, &plain);
    // grey_weights without reconstruction and the array returned by grey_weights_PW must agree
    // edge for edge, whatever the seeds do to the reconstructed weights.
    EXPECT_EQ(plain, w) << "the power watershed's plain weights differ";
  }
  // 10 against 250, and two equal pixels.
  std::string name = grey_file(dir, 3, 1, 1, {10, 250, 250});
  EdgeTable t(3, 1, 1);
  EXPECT_EQ(grey(name, t, {}, false), (std::vector<uint32_t>{15, 255}));
}

// A 4x1 image whose edges weigh 100, 50 and 200.
const std::vector<unsigned char> kRow = {205, 50, 255, 200};

// Reconstruction lowers an edge to the best weight it can be reached with from the seeds, the
// lightest edge on the way being the limit. From pixel 0 the weights 100, 50, 200 become 100, 50,
// 50. Pixel 1 marks both of its edges and gives the same, seeds at both ends leave nothing to
// lower, and with no seed everything is 0.
TEST(GreyWeights, ReconstructOnlyWhenAsked) {
  TempDir dir;
  std::string name = grey_file(dir, 4, 1, 1, kRow);
  EdgeTable t(4, 1, 1);
  struct Case {
    std::vector<int> seeds;
    bool geod;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{0}, false, {100, 50, 200}}, {{3}, false, {100, 50, 200}},   {{}, false, {100, 50, 200}},
      {{0}, true, {100, 50, 50}},   {{3}, true, {50, 50, 200}},     {{}, true, {0, 0, 0}},
      {{1}, true, {100, 50, 50}},   {{0, 3}, true, {100, 50, 200}},
  };
  for (const Case &c : cases) {
    for (bool quicksort : {false, true}) {
      EXPECT_EQ(grey(name, t, c.seeds, c.geod, quicksort), c.expected)
          << "seeds " << c.seeds.size() << " geod " << c.geod << " quicksort " << quicksort;
    }
    // grey_weights_PW has no switch for reconstruction, so it is compared only with the cases that
    // ask for it. Its plain weights must stay 100, 50, 200 for each choice of seeds.
    if (c.geod) {
      std::vector<uint32_t> plain;
      EXPECT_EQ(grey_PW(name, t, c.seeds, &plain), c.expected);
      EXPECT_EQ(plain, (std::vector<uint32_t>{100, 50, 200}));
    }
  }
}

// A seed pixel marks the edge towards each of its neighbours: in a 3x3x3
// volume of 0 with the centre and one of its neighbours at 100, the edge
// between them weighs 255 against 155 for the centre's other edges, and keeps
// 255 after reconstruction only if the seed marked it. Likewise in 2-D, from
// the corner and from the middle of a 3x3 image.
TEST(GreyWeights, SeedMarksTheEdgeInEveryDirection) {
  TempDir dir;
  struct Case {
    int rs, cs, ds, seed;
    std::vector<int> dirs;
  };
  const std::vector<Case> cases = {
      {3, 3, 3, 13, {1, 2, 3, 4, 5, 6}}, {3, 3, 1, 4, {1, 2, 3, 4}}, {3, 3, 1, 0, {1, 2}}};
  for (const Case &c : cases) {
    for (int k : c.dirs) {
      SCOPED_TRACE("seed " + std::to_string(c.seed) + " direction " + std::to_string(k));
      EdgeTable t(c.rs, c.cs, c.ds);
      const int e = neighbor_node_edge(c.seed, k, c.rs, c.cs, c.ds);
      ASSERT_NE(e, -1);
      std::vector<unsigned char> px(c.rs * c.cs * c.ds, 0);
      // One of the two ends is the seed, so this edge joins equal pixels and weighs 255, while the
      // other edges of both ends weigh 255 - 100 = 155. Left unmarked, it could be reached only
      // through those and would fall to 155.
      px[t.lo[e]] = px[t.hi[e]] = 100;
      std::string name = grey_file(dir, c.rs, c.cs, c.ds, px);
      std::vector<uint32_t> plain = grey(name, t, {c.seed}, false);
      std::vector<uint32_t> w = grey(name, t, {c.seed}, true);
      EXPECT_EQ(w[e], 255u);
      for (int f = 0; f < t.M; f++) {
        // Reconstruction may lower a weight but not raise it, and the edges at the seed are its
        // starting points, so they keep their plain weight.
        EXPECT_LE(w[f], plain[f]) << "edge " << f;
        if (t.lo[f] == c.seed || t.hi[f] == c.seed) {
          EXPECT_EQ(w[f], plain[f]) << "edge " << f;
        }
      }
    }
  }
}

int colour(const std::string &name, const EdgeTable &t, std::vector<int> seeds, bool geod,
           std::vector<uint32_t> *w) {
  w->assign(t.M + 1, 12345);
  EdgeTable &tt = const_cast<EdgeTable &>(t);
  int maxi = color_standard_weights(const_cast<char *>(name.c_str()), w->data(), tt.rows,
                                    seeds.data(), int(seeds.size()), geod, false);
  EXPECT_EQ((*w)[t.M], 12345u) << "wrote past the last edge";
  w->pop_back();
  return maxi;
}

uint32_t colour_PW(const std::string &name, const EdgeTable &t, std::vector<int> seeds,
                   std::vector<uint32_t> *w, std::vector<uint32_t> *plain) {
  w->assign(t.M, 12345);
  // The preset 777 differs from the values the tests expect, so a call that leaves maxi unset does
  // not pass by accident.
  uint32_t maxi = 777;
  EdgeTable &tt = const_cast<EdgeTable &>(t);
  uint32_t *normal = color_standard_weights_PW(const_cast<char *>(name.c_str()), w->data(), tt.rows,
                                               seeds.data(), int(seeds.size()), &maxi, false);
  plain->assign(normal, normal + t.M);
  free(normal);
  return maxi;
}

// The first two pixels differ by 3 and 4, so the squared distance is 9 + 16 = 25 and the weights
// are 25 - 25 = 0 and 25 - 0 = 25. The power watershed's form takes the largest channel difference
// instead: 255 - 4 = 251 and 255 - 0 = 255.
TEST(ColourWeights, ThreeByOneImage) {
  TempDir dir;
  std::string name = colour_file(dir, 3, 1, {0, 0, 0, 3, 4, 0, 3, 4, 0});
  EdgeTable t(3, 1, 1);
  std::vector<uint32_t> w, plain;
  EXPECT_EQ(colour(name, t, {0}, false, &w), 25);
  EXPECT_EQ(w, (std::vector<uint32_t>{0, 25}));
  // Reconstructed from pixel 0 the heavier edge falls to the lighter one.
  EXPECT_EQ(colour(name, t, {0}, true, &w), 25);
  EXPECT_EQ(w, (std::vector<uint32_t>{0, 0}));
  // Pixel 2 marks the heavier edge, which therefore keeps 25. The returned maximum is 25 in all
  // three calls, since it is taken from the distances and not from the reconstructed weights.
  EXPECT_EQ(colour(name, t, {2}, true, &w), 25);
  EXPECT_EQ(w, (std::vector<uint32_t>{0, 25}));

  EXPECT_EQ(colour_PW(name, t, {0, 1, 2}, &w, &plain), 255u);
  EXPECT_EQ(plain, (std::vector<uint32_t>{251, 255}));
  EXPECT_EQ(w, (std::vector<uint32_t>{251, 255}));
  // With pixel 0 as the only seed, the second edge is reached through the first and falls from 255
  // to 251, while the plain weights are unchanged.
  EXPECT_EQ(colour_PW(name, t, {0}, &w, &plain), 255u);
  EXPECT_EQ(plain, (std::vector<uint32_t>{251, 255}));
  EXPECT_EQ(w, (std::vector<uint32_t>{251, 251}));
}

TEST(ColourWeights, FollowTheFormulasOnRandomPixels) {
  TempDir dir;
  std::mt19937 rng(11);
  const int rs = 9, cs = 7;
  std::vector<unsigned char> rgb(rs * cs * 3);
  for (auto &v : rgb) v = rng() % 256;
  rgb[0] = rgb[1] = rgb[2] = 0;  // pixels 0 and 1 as far apart as can be
  rgb[3] = rgb[4] = rgb[5] = 255;
  std::string name = colour_file(dir, rs, cs, rgb);
  EdgeTable t(rs, cs, 1);
  // Two distances are kept because the functions use different ones: the sum of squared channel
  // differences for color_standard_weights and the largest channel difference for
  // color_standard_weights_PW.
  std::vector<uint32_t> d2(t.M), dmax(t.M);
  for (int e = 0; e < t.M; e++) {
    uint32_t s = 0, m = 0;
    for (int c = 0; c < 3; c++) {
      uint32_t d = std::abs(rgb[3 * t.lo[e] + c] - rgb[3 * t.hi[e] + c]);
      s += d * d;
      m = std::max(m, d);
    }
    d2[e] = s;
    dmax[e] = m;
  }
  const uint32_t maxi = *std::max_element(d2.begin(), d2.end());
  // The black and white pixels set above make the maximum the largest possible, 195075, so the
  // test also covers weights that need more than 16 bits.
  ASSERT_EQ(maxi, 3u * 255 * 255);
  std::vector<uint32_t> w, plain;
  EXPECT_EQ(colour(name, t, {}, false, &w), int(maxi));
  for (int e = 0; e < t.M; e++) EXPECT_EQ(w[e], maxi - d2[e]) << "edge " << e;
  colour_PW(name, t, {}, &w, &plain);
  for (int e = 0; e < t.M; e++) EXPECT_EQ(plain[e], 255 - dmax[e]) << "edge " << e;
  EXPECT_EQ(w, std::vector<uint32_t>(t.M, 0)) << "no seed, nothing reconstructed";
}

TEST(ColourWeights, OnePixelImageHasNoEdges) {
  TempDir dir;
  std::string name = colour_file(dir, 1, 1, {9, 8, 7});
  EdgeTable t(1, 1, 1);
  std::vector<uint32_t> w, plain;
  // Without edges there is no distance to take a maximum of, and the result must be 0 with or
  // without reconstruction.
  EXPECT_EQ(colour(name, t, {0}, false, &w), 0);
  EXPECT_EQ(colour(name, t, {0}, true, &w), 0);
  EXPECT_EQ(colour_PW(name, t, {0}, &w, &plain), 0u);
}

TEST(WeightsDeathTest, UnreadableImageEndsWithStatus1) {
  TempDir dir;
  // The name is never written to, so the opening fails. Each call runs in a child process, which
  // lets one test check four calls that end the program.
  std::string missing = dir / "missing.pgm";
  char *name = const_cast<char *>(missing.c_str());
  EdgeTable t(2, 2, 1);
  std::vector<uint32_t> w(t.M);
  uint32_t maxi;
  int seed = 0;
  const char *msg = "der_or: readimage failed";
  EXPECT_EXIT(grey_weights(name, w.data(), t.rows, &seed, 1, false, false),
              ::testing::ExitedWithCode(1), msg);
  EXPECT_EXIT(grey_weights_PW(name, t.rows, &seed, 1, w.data(), false),
              ::testing::ExitedWithCode(1), msg);
  EXPECT_EXIT(color_standard_weights(name, w.data(), t.rows, &seed, 1, true, false),
              ::testing::ExitedWithCode(1), msg);
  EXPECT_EXIT(color_standard_weights_PW(name, w.data(), t.rows, &seed, 1, &maxi, false),
              ::testing::ExitedWithCode(1), msg);
}

// The working arrays of a 1000 x 1000 image (4 MB each) are refused when the
// address space is capped just above what the image needs.
TEST(WeightsDeathTest, AllocationFailureEndsWithStatus1) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations cannot fail here";
  TempDir dir;
  const int n = 1000;
  std::string grey_name = grey_file(dir, n, n, 1, std::vector<unsigned char>(n * n, 9));
  std::string colour_name = colour_file(dir, n, n, std::vector<unsigned char>(3 * n * n, 9));
  char *g = const_cast<char *>(grey_name.c_str()), *c = const_cast<char *>(colour_name.c_str());
  // The edge table and the weights are allocated before the cap is set, so the functions' own
  // arrays are what runs into it.
  EdgeTable t(n, n, 1);
  std::vector<uint32_t> w(t.M);
  uint32_t maxi;
  int seed = 0;
  struct Case {
    const char *what;
    std::function<void()> call;
    // Colour cases get more room because the image takes 3 bytes per pixel, 3 MB against 1 MB for
    // grey. Too small a value would make the reading fail first, with another message than the one
    // expected.
    size_t headroom;  // what the image and the reader need, not more
  };
  const std::vector<Case> cases = {
      {"grey_weights", [&] { grey_weights(g, w.data(), t.rows, &seed, 1, true, false); }, 3 << 20},
      {"grey_weights_PW", [&] { grey_weights_PW(g, t.rows, &seed, 1, w.data(), false); }, 3 << 20},
      {"color_standard_weights",
       [&] { color_standard_weights(c, w.data(), t.rows, &seed, 1, true, false); }, 8 << 20},
      {"color_standard_weights_PW",
       [&] { color_standard_weights_PW(c, w.data(), t.rows, &seed, 1, &maxi, false); }, 8 << 20},
  };
  for (const Case &k : cases) {
    // The cap is set inside the statement, so it binds only the child process, and the later cases
    // and tests keep their memory.
    EXPECT_EXIT(
        {
          testsupport::cap_address_space(k.headroom);
          k.call();
        },
        ::testing::ExitedWithCode(1), std::string(k.what) + " : malloc failed\n")
        << k.what;
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The weights' second reading of the image, checked against the driver's.

TEST(ImageShape, ComparesTypeAndEverySize) {
  const ImageShape base = {DT_BYTE, 3, 2, 1, 1, false};
  struct Case {
    const char *name;
    ImageShape other;
    bool same;
  };
  // Each entry differs from the base in one field, so a field left out of same_shape fails under
  // its own name. The swapped sizes have the same number of pixels and catch a comparison by total
  // size.
  const std::vector<Case> cases = {
      {"identical", base, true},
      {"other data type", {DT_INT32, 3, 2, 1, 1, false}, false},
      {"other columns", {DT_BYTE, 2, 2, 1, 1, false}, false},
      {"other rows", {DT_BYTE, 3, 3, 1, 1, false}, false},
      {"other planes", {DT_BYTE, 3, 2, 2, 1, false}, false},
      {"other bands", {DT_BYTE, 3, 2, 1, 2, false}, false},
      {"colour instead of grey", {DT_BYTE, 3, 2, 1, 1, true}, false},
      {"rows and columns swapped", {DT_BYTE, 2, 3, 1, 1, false}, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(same_shape(base, c.other), c.same) << c.name;
    // The comparison must not depend on which shape was recorded and which was read, so it is
    // tried both ways round.
    EXPECT_EQ(same_shape(c.other, base), c.same) << c.name;
  }
}

TEST(ImageShape, IsTakenFromTheImageRecord) {
  // Rows, columns and planes have different sizes, so two fields exchanged in image_shape would
  // show.
  xvimage *grey = allocmultimage(NULL, 4, 3, 2, 1, 2, DT_INT32);
  ASSERT_NE(grey, nullptr);
  const ImageShape g = image_shape(grey, false);
  EXPECT_TRUE(same_shape(g, ImageShape{DT_INT32, 4, 3, 2, 2, false}));
  freeimage(grey);
  xvimage *plane = allocimage(NULL, 5, 1, 1, DT_BYTE);
  ASSERT_NE(plane, nullptr);
  // The colour flag is not found in the image record but passed by the caller: this single byte
  // plane counts as colour because the argument says so.
  EXPECT_TRUE(same_shape(image_shape(plane, true), ImageShape{DT_BYTE, 5, 1, 1, 1, true}));
  freeimage(plane);
}

// Each weight function, on a 3 x 2 image recorded as read once, then found
// replaced by the time the function reads it again.
struct Reread {
  const char *what;
  bool colour;                                    // the function reads colour
  std::function<void(char *, EdgeTable &)> call;  // weighs the named image
};

std::vector<Reread> rereads() {
  // These are static because the returned lambdas use them after this function has ended. A 3 x 2
  // image has 7 edges, so 64 entries are ample.
  static std::vector<uint32_t> w(64);
  static int seed = 0;
  static uint32_t maxi;
  return {
      {"grey_weights", false,
       [](char *n, EdgeTable &t) { grey_weights(n, w.data(), t.rows, &seed, 1, true, false); }},
      {"grey_weights_PW", false,
       [](char *n, EdgeTable &t) { free(grey_weights_PW(n, t.rows, &seed, 1, w.data(), false)); }},
      {"color_standard_weights", true,
       [](char *n, EdgeTable &t) {
         color_standard_weights(n, w.data(), t.rows, &seed, 1, false, false);
       }},
      {"color_standard_weights_PW", true,
       [](char *n, EdgeTable &t) {
         // The two power watershed forms return an allocated array, which is freed here; the other
         // two only write into w.
         free(color_standard_weights_PW(n, w.data(), t.rows, &seed, 1, &maxi, false));
       }},
  };
}

// A uniform raw image of rs x cs pixels of value v, grey or colour.
std::string uniform(int rs, int cs, bool colour, unsigned char v) {
  return colour ? testsupport::ppm(rs, cs, std::vector<unsigned char>(3 * rs * cs, v))
                : testsupport::pgm(rs, cs, std::vector<unsigned char>(rs * cs, v));
}

TEST(WeightsDeathTest, ImageReplacedBetweenTheReadingsIsRefused) {
  struct Replacement {
    const char *name;
    bool for_colour;  // a colour reading knows no planes, bands or pixel types
    std::function<void(const std::string &, bool)> put;  // puts it under the name
  };
  auto sized = [](int rs, int cs) {
    return [=](const std::string &n, bool colour) {
      testsupport::write_file(n, uniform(rs, cs, colour, 1));
    };
  };
  auto bytes = [](std::string b) {
    return [=](const std::string &n, bool) { testsupport::write_file(n, b); };
  };
  // The byte counts match the headers, so the files are complete and only their shape differs: 3 x
  // 2 x 2 = 12 bytes for two planes or two bands, and 6 x 4 = 24 for int32 pixels.
  const std::vector<Replacement> replacements = {
      {"more columns", true, sized(4, 2)},
      {"fewer rows", true, sized(3, 1)},
      {"rows and columns swapped", true, sized(2, 3)},
      {"more planes", false, bytes("P5\n3 2 2\n255\n" + std::string(12, '\1'))},
      {"two bands", false, bytes("P5\n3 2 1 2\n255\n" + std::string(12, '\1'))},
      {"int32 pixels", false, bytes("P8\n3 2\n0\n" + std::string(24, '\0'))},
      // A FIFO without a writer would block the second opening.
      {"a FIFO", true,
       [](const std::string &n, bool) {
         // Status 98 differs from the expected 1, so a FIFO that could not be made fails the test
         // instead of looking like a refusal.
         if (mkfifo(n.c_str(), 0600) != 0) exit(98);
       }},
  };
  for (const Reread &r : rereads()) {
    for (const Replacement &k : replacements) {
      if (r.colour && !k.for_colour) continue;
      SCOPED_TRACE(std::string(r.what) + ", " + k.name);
      // A new directory for each pair leaves the name free, which mkfifo needs, since it fails on
      // an existing name.
      TempDir dir;
      const std::string name = dir / (r.colour ? "img.ppm" : "img.pgm");
      EdgeTable t(3, 2, 1);
      // The order matters: the shape is recorded, the replacement is put in place, then the
      // weights are computed. All of it happens in the child, so the record does not reach other
      // tests. Should the call return, exit(0) gives a status that fails the expectation.
      EXPECT_EXIT(
          {
            expect_image(name.c_str(), ImageShape{DT_BYTE, 3, 2, 1, 1, r.colour});
            k.put(name, r.colour);
            r.call(const_cast<char *>(name.c_str()), t);
            exit(0);
          },
          ::testing::ExitedWithCode(1), "^der_or: image " + name + " changed while it was read\n$");
    }
  }
}

// The same shape read again, or an image of another name than the recorded
// one, is weighed as usual.
TEST(WeightsDeathTest, UnchangedImageAndOtherNamesAreWeighed) {
  // This is the counterpart of the refusals above: a check that rejected too much would pass that
  // test but fail here.
  for (const Reread &r : rereads()) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string name = dir / (r.colour ? "img.ppm" : "img.pgm");
    const std::string other = dir / (r.colour ? "other.ppm" : "other.pgm");
    testsupport::write_file(name, uniform(3, 2, r.colour, 7));
    testsupport::write_file(other, uniform(3, 2, r.colour, 7));
    EdgeTable t(3, 2, 1);
    // The second record is of 9 x 9 pixels, which the 3 x 2 image would fail if shapes were
    // compared without regard to the name. The anchored pattern also requires that nothing but the
    // final word is printed on standard error.
    EXPECT_EXIT(
        {
          expect_image(name.c_str(), ImageShape{DT_BYTE, 3, 2, 1, 1, r.colour});
          r.call(const_cast<char *>(name.c_str()), t);
          expect_image(other.c_str(), ImageShape{DT_BYTE, 9, 9, 1, 1, r.colour});
          r.call(const_cast<char *>(name.c_str()), t);
          fprintf(stderr, "weighed\n");
          exit(0);
        },
        ::testing::ExitedWithCode(0), "^weighed\n$");
  }
}

}  // namespace
