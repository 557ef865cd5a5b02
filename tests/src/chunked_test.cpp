// Kruskal's seeded cut computed chunk by chunk, against the whole-image run of
// the program (its weight functions, then MSF_Kruskal); the widest-path
// identity the chunked reconstruction rests on; the grid's edge numbering; and
// the refusal of malformed frames and boxes.
#include "src/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chunked_fixture.hpp"
#include "src/codimage.hpp"

namespace {

using namespace chunked_fixture;

// The whole chunked run: labels of every pixel, assembled from the chunks.
std::vector<uint8_t> chunked_labels(const Picture &p, bool geod, std::array<int, 3> size) {
  // With geod set, there are two rounds of summaries. The first, on the plain weights, lets
  // chunk_global derive one width frame per chunk; the second is made with those frames. Without
  // geod the first round is skipped and null is passed instead of the widths.
  const Chunks ch(p, size);
  std::vector<std::string> widths;
  if (geod) widths = chunk_global(ch.summaries(nullptr), true);
  const std::vector<std::string> results =
      chunk_global(ch.summaries(geod ? &widths : nullptr), false);
  // The labels take the same width frames as the summaries behind these results, so both steps
  // work on the same weights.
  return ch.labels(p, results, geod ? &widths : nullptr);
}

// ---- The chunked cut equals the program's --------------------------------

struct CutCase {
  const char *name;
  int W, H, D;
  bool colour;
  Fill fill;
  int labels, random_seeds;
  // Each seed is x, y, z and then its label. Labels start at 1, since 0 in an output marks a pixel
  // that no seed reached.
  std::vector<Seed> fixed;
  // A size need not divide the image: boxes at the far sides are then smaller, so 23 x 17 in 5 x 4
  // boxes gives 5 x 5 chunks. The lists run from one pixel per chunk to, in many cases, the whole
  // image as a single chunk without any border.
  std::vector<std::array<int, 3>> chunkings;  // box sizes
};

// Colour: the program weighs maxi - d^2 with maxi the image's largest d^2,
// the chunks 3 * 255^2 - d^2. The references below take the program's maxi
// (color_standard_weights' return value as MSF_Kruskal's max_weight), so the
// colour cases, with and without the reconstruction, show both give the same
// labels; colour_few has a small maxi, far from 3 * 255^2.
// clang-format off
const std::vector<CutCase> kCuts = {
    {"grey_noise", 23, 17, 1, false, NOISE, 3, 5, {},
     {{5, 4, 1}, {1, 1, 1}, {2, 3, 1}, {7, 17, 1}, {23, 1, 1}, {1, 17, 1}, {3, 16, 1}, {23, 17, 1}}},
    {"colour_noise", 19, 13, 1, true, NOISE, 4, 6, {},
     {{4, 4, 1}, {1, 2, 1}, {6, 13, 1}, {19, 2, 1}, {5, 3, 1}, {19, 13, 1}}},
    {"colour_few", 14, 11, 1, true, FEW, 2, 4, {}, {{3, 3, 1}, {1, 1, 1}, {14, 2, 1}, {5, 11, 1}}},
    {"grey_3d_noise", 9, 7, 5, false, NOISE, 5, 7, {},
     {{3, 3, 2}, {1, 1, 1}, {2, 7, 5}, {9, 7, 1}, {4, 2, 3}, {9, 1, 1}, {1, 1, 5}, {9, 7, 5}}},
    {"flat", 12, 10, 1, false, FLAT, 2, 3, {},
     {{3, 3, 1}, {1, 1, 1}, {5, 2, 1}, {4, 10, 1}, {12, 10, 1}}},
    {"flat_3d", 6, 5, 4, false, FLAT, 3, 4, {}, {{2, 2, 2}, {1, 1, 1}, {3, 5, 1}, {6, 1, 4}}},
    {"grey_few", 20, 15, 1, false, FEW, 3, 4, {},
     {{4, 4, 1}, {1, 1, 1}, {3, 7, 1}, {20, 3, 1}, {6, 5, 1}}},
    {"grey_3d_few", 7, 11, 3, false, FEW, 4, 6, {}, {{3, 4, 2}, {2, 5, 2}, {1, 1, 1}, {7, 1, 3}}},
    {"serpentine", 31, 21, 1, false, SERPENT, 3, 0,
     {{0, 0, 0, 1}, {15, 10, 0, 1}, {30, 20, 0, 2}, {5, 1, 0, 3}, {28, 17, 0, 3}},
     {{4, 4, 1}, {3, 5, 1}, {8, 2, 1}, {1, 1, 1}, {2, 21, 1}, {31, 21, 1}}},
    {"blobs", 24, 18, 1, false, BLOBS, 3, 5, {},
     {{4, 4, 1}, {1, 1, 1}, {5, 7, 1}, {24, 2, 1}, {24, 18, 1}}},
    {"blobs_3d", 8, 9, 6, false, BLOBS, 3, 5, {}, {{3, 3, 3}, {1, 1, 1}, {2, 4, 5}, {8, 9, 1}}},
    {"line", 40, 1, 1, false, NOISE, 2, 3, {}, {{3, 1, 1}, {1, 1, 1}, {40, 1, 1}}},
    {"column", 1, 30, 1, false, FEW, 3, 4, {}, {{1, 4, 1}, {1, 1, 1}, {1, 30, 1}}},
    {"seeds_on_chunk_borders", 16, 12, 1, false, NOISE, 4, 0,
     {{3, 3, 0, 1}, {4, 4, 0, 2}, {4, 3, 0, 3}, {3, 4, 0, 4}, {0, 0, 0, 2}, {15, 11, 0, 1},
      {8, 0, 0, 3}, {7, 11, 0, 4}, {11, 6, 0, 2}},
     {{4, 4, 1}, {4, 3, 1}, {8, 6, 1}, {1, 1, 1}}},
    {"seeds_on_chunk_borders_3d", 9, 9, 6, false, NOISE, 5, 0,
     {{2, 2, 2, 1}, {3, 3, 3, 2}, {2, 3, 2, 3}, {2, 2, 4, 4}, {2, 4, 4, 5}, {0, 0, 0, 1},
      {8, 8, 5, 2}, {5, 6, 0, 3}},
     {{3, 3, 3}, {3, 3, 2}, {1, 3, 3}, {2, 2, 2}}},
};
// clang-format on

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class ChunkedCut : public ::testing::TestWithParam<CutCase> {};

// The reference is computed once per weight mode and compared with each chunking, so a failure
// points to the cutting into boxes or to the merge.
TEST_P(ChunkedCut, GivesTheProgramsLabelsForEveryChunking) {
  const CutCase &c = GetParam();
  const Picture p =
      make_picture(c.W, c.H, c.D, c.colour, c.fill, c.labels, c.random_seeds, c.fixed);
  for (bool geod : {false, true}) {
    const std::vector<uint8_t> expected = program_labels(p, geod);
    // ASSERT ends the test here, as a reference with unlabelled pixels would make the comparisons
    // below mean little.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), 0), 0);  // every pixel reached
    for (const auto &size : c.chunkings) {
      SCOPED_TRACE(std::string(geod ? "-g, " : "") + "chunks " + std::to_string(size[0]) + "x" +
                   std::to_string(size[1]) + "x" + std::to_string(size[2]));
      // All labels are compared, not a cost, so where weights tie the chunks must also settle on
      // the labels the program picks.
      EXPECT_EQ(chunked_labels(p, geod, size), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<CutCase> &i) {
                           // GoogleTest accepts only letters, digits and underscores in this name
                           // and needs it unique within the suite; new entries of kCuts must keep
                           // to that.
                           return std::string(i.param.name);
                         });

// ---- The reconstruction is min(w, max(b(p), b(q))) ------------------------

// Widest-path (max-min) values of the weights from the seeds, +inf at a seed:
// a Dijkstra-like search taking the widest reached pixel first.
std::vector<uint64_t> widest_from_seeds(const Picture &p, const std::vector<uint32_t> &w) {
  // Edge e of w joins lo[e] and hi[e], in the numbering of compute_edges. The weights must come in
  // that same order.
  const int M = int(edge_count(p.W, p.H, p.D));
  std::vector<int> lo(M), hi(M);
  int *edges[2] = {lo.data(), hi.data()};
  compute_edges(edges, p.W, p.H, p.D);
  std::vector<std::vector<std::pair<int, uint32_t>>> around(size_t(p.N()));
  for (int e = 0; e < M; e++) {
    // The grid is undirected, so each edge is listed at both of its ends.
    around[size_t(lo[e])].emplace_back(hi[e], w[size_t(e)]);
    around[size_t(hi[e])].emplace_back(lo[e], w[size_t(e)]);
  }
  // 0 stands for not reached. It is also the right value for a pixel whose best path crosses an
  // edge of weight 0, so such a pixel need not enter the queue.
  std::vector<uint64_t> b(size_t(p.N()), 0);
  std::priority_queue<std::pair<uint64_t, int>> queue;
  // The assignment inside emplace records the value and queues it in one step. The 64-bit maximum
  // lies above every 32-bit weight, so a seed is never improved on and does not limit the paths
  // leaving it.
  for (int s : seed_pixels(p))
    queue.emplace(b[size_t(s)] = std::numeric_limits<uint64_t>::max(), s);
  while (!queue.empty()) {
    // The pair is copied out, not bound by reference, because pop destroys the top element.
    const auto [v, u] = queue.top();
    queue.pop();
    // Entries are not updated in place: a pixel queued at 5 and later at 9 is in the queue twice.
    // The 9 comes out first, and the 5 is then below b and skipped.
    if (v < b[size_t(u)]) continue;
    for (const auto &[q, weight] : around[size_t(u)]) {
      // A path is as wide as its narrowest edge: from a seed over weights 7 and 12 the value goes
      // from the maximum to 7 and stays at 7.
      const uint64_t through = std::min<uint64_t>(v, weight);
      // The strict comparison keeps equal values from being queued again, which is what ends the
      // search on cycles.
      if (through > b[size_t(q)]) queue.emplace(b[size_t(q)] = through, q);
    }
  }
  return b;
}

// Worked values: an edge of weight 10 whose ends both have b = 6 is lowered to 6; one of weight 3
// between b = 6 and b = 8 keeps 3. An edge at a seed keeps its weight, since b is infinite there.
// When the cap does lower an edge, both ends have the same b, as either could otherwise be reached
// wider through the edge.
TEST(Reconstruction, IsTheEdgeWeightCappedByTheWidestPathToItsEnds) {
  struct Case {
    int W, H, D;
    bool colour;
    Fill fill;
    int seeds;
  };
  const std::vector<Case> cases = {{17, 13, 1, false, NOISE, 3}, {17, 13, 1, false, NOISE, 1},
                                   {15, 12, 1, false, FEW, 4},   {12, 10, 1, true, NOISE, 3},
                                   {12, 10, 1, true, FEW, 2},    {6, 5, 4, false, NOISE, 3},
                                   {6, 5, 4, false, FEW, 5},     {30, 1, 1, false, NOISE, 2}};
  for (const Case &c : cases) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + "x" + std::to_string(c.D) +
                   (c.colour ? " colour" : " grey") + " fill " + std::to_string(c.fill) + " seed " +
                   std::to_string(seed));
      // The seed count is passed twice, as the label count and as the number of random seeds.
      const Picture p = make_picture(c.W, c.H, c.D, c.colour, c.fill, c.seeds, c.seeds, {}, seed);
      int max_weight;
      const std::vector<uint32_t> w = program_weights(p, false, &max_weight);
      const std::vector<uint32_t> O = program_weights(p, true, &max_weight);
      // The widths come from the plain weights w, not from O; taken from O, the check would rest
      // on the values it is meant to test.
      const std::vector<uint64_t> b = widest_from_seeds(p, w);
      std::vector<uint32_t> expected(w.size());
      for_each_edge(p.W, p.H, p.D, [&](int e, int a, int q) {
        // The cast back to 32 bits loses nothing, even next to a seed, because the minimum is at
        // most w[e].
        expected[size_t(e)] =
            uint32_t(std::min<uint64_t>(w[size_t(e)], std::max(b[size_t(a)], b[size_t(q)])));
      });
      EXPECT_EQ(O, expected);
      EXPECT_NE(O, w) << "no edge flattened: the case tests nothing";
    }
  }
}

// ---- The grid's edge numbers ------------------------------------------------

TEST(GridEdgeNumber, IsTheEdgeTablesNumberOfEveryEdge) {
  // Sides of length 1 remove whole directions of edges, and 1 x 1 x 1 has no edge at all, so these
  // grids exercise the offsets between the directions.
  const std::vector<std::array<int, 3>> grids = {{5, 4, 1}, {3, 1, 1}, {1, 4, 1}, {1, 1, 1},
                                                 {4, 3, 2}, {3, 3, 3}, {1, 1, 4}, {2, 1, 3}};
  for (const auto &g : grids) {
    const int W = g[0], H = g[1], D = g[2], M = int(edge_count(W, H, D));
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H) + "x" + std::to_string(D));
    // One spare element keeps the arrays non-empty for the grid without edges.
    std::vector<int> lo(size_t(M) + 1), hi(size_t(M) + 1);
    int *edges[2] = {lo.data(), hi.data()};
    compute_edges(edges, W, H, D);
    std::vector<int> seen(size_t(M), 0);
    for (int z = 0; z < D; z++)
      for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
          for (int kind = 0; kind < 3; kind++) {
            // Kind 0 is the edge towards x + 1, kind 1 towards y + 1, kind 2 towards z + 1; step
            // is the matching distance between pixel indices.
            const int at[3] = {x, y, z}, size[3] = {W, H, D}, step[3] = {1, W, W * H};
            const int p = x + y * W + z * W * H;
            const int64_t e = grid_edge_number(W, H, D, kind, x, y, z);
            // The last pixel along an axis has no neighbour further on, so the number must be -1
            // and there is nothing to look up in the table.
            if (at[kind] == size[kind] - 1) {
              EXPECT_EQ(e, -1) << "pixel " << p << " kind " << kind;
              continue;
            }
            // These two are ASSERTs because e indexes lo, hi and seen just below.
            ASSERT_GE(e, 0);
            ASSERT_LT(e, M);
            EXPECT_EQ(lo[size_t(e)], p);
            EXPECT_EQ(hi[size_t(e)], p + step[kind]);
            seen[size_t(e)]++;
          }
    // Numbers within 0..M-1, with each seen exactly once, make the numbering one to one. For 5 x 4
    // x 1 that is 4 * 4 edges along x plus 5 * 3 along y, 31 in all.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), M) << "every edge numbered once";
    // Coordinates just outside the grid on either side, and a kind that does not exist, also give
    // -1.
    EXPECT_EQ(grid_edge_number(W, H, D, 0, W, 0, 0), -1);
    EXPECT_EQ(grid_edge_number(W, H, D, 1, 0, -1, 0), -1);
    EXPECT_EQ(grid_edge_number(W, H, D, 2, 0, 0, D), -1);
    EXPECT_EQ(grid_edge_number(W, H, D, 3, 0, 0, 0), -1);
  }
}

TEST(GridEdgeNumber, ReachesPast32BitsAtTheFarCornerOf2048Cubed) {
  // The values checked imply an order: plane by plane, and within a plane the y edges, then the x
  // edges, then the depth edges. For n = 2, B = 8 and M = 12: plane 0 has y edges 0-1, x edges 2-3
  // and depth edges 4-7; plane 1 has y edges 8-9 and x edges 10-11.
  const int64_t n = 2048, B = 3 * n * n - 2 * n;  // edges of a plane, its depth edges included
  const int64_t M = 3 * n * n * (n - 1);          // the grid's edges
  ASSERT_GT(M, int64_t(1) << 32);
  EXPECT_EQ(edge_count(int(n), int(n), int(n)), M);
  EXPECT_EQ(grid_edge_number(n, n, n, 0, n - 2, n - 1, n - 1), M - 1);  // the last edge
  // The last y edge: n - 1 full planes come before it, then the other n * (n - 1) - 1 y edges of
  // the last plane.
  EXPECT_EQ(grid_edge_number(n, n, n, 1, n - 1, n - 2, n - 1), (n - 1) * B + n * (n - 1) - 1);
  // The last depth edge closes the plane before the last, so its number is one below the first of
  // the last plane.
  EXPECT_EQ(grid_edge_number(n, n, n, 2, n - 1, n - 1, n - 2), (n - 1) * B - 1);
  EXPECT_EQ(grid_edge_number(n, n, n, 2, n - 1, n - 1, n - 1), -1);
  EXPECT_EQ(grid_edge_number(n, n, n, 0, n - 1, n - 1, n - 1), -1);
  EXPECT_EQ(grid_edge_number(n, n, n, 1, n - 1, n - 1, n - 1), -1);
}

// ---- Malformed frames and boxes are refused ---------------------------------

// The frames of a 7 x 5 grey image cut into 3 x 2 boxes (9 chunks): plain
// summaries, width frames, summaries of the reconstructed weights, results.
struct Frames {
  // Members are initialised in the order they are declared, and each one here uses those above it,
  // so the order must be kept.
  Picture p = make_picture(7, 5, 1, false, NOISE, 2, 3, {});
  Chunks ch{p, {3, 2, 1}};
  std::vector<std::string> plain = ch.summaries(nullptr);
  std::vector<std::string> widths = chunk_global(plain, true);
  std::vector<std::string> summaries = ch.summaries(&widths);
  std::vector<std::string> results = chunk_global(summaries, false);

  // The helpers drop what the calls return, since the tests using them look at whether a call
  // throws.
  void global(const std::vector<std::string> &s) const { chunk_global(s, false); }
  void summary(size_t c, const std::string &width) const {
    chunk_summary(ch.box[c], ch.image[c].data(), ch.seeds[c].data(), &width);
  }
  void labels(size_t c, const std::string &result, const std::string *width) const {
    chunk_labels(ch.box[c], ch.image[c].data(), ch.seeds[c].data(), result, width);
  }
  // The forest frame is an extra output of chunk_summary, written through its last argument and
  // made here with the chunk's width frame.
  std::string forest(size_t c) const {
    std::string f;
    chunk_summary(ch.box[c], ch.image[c].data(), ch.seeds[c].data(), &widths[c], &f);
    return f;
  }
  void forest_labels(size_t c, const std::string &result, const std::string &frame) const {
    chunk_forest_labels(ch.box[c], ch.seeds[c].data(), result, frame);
  }
};

// An offset past the end throws std::out_of_range through at(), which is not a ChunkError, so a
// wrong offset in a case fails the test and does not pass as a refusal.
std::string altered(std::string s, size_t at, char to) {
  s.at(at) = to;
  return s;
}

TEST(MalformedInput, ThrowsChunkError) {
  const Frames f;
  ASSERT_EQ(f.ch.box.size(), 9u);
  // Replaces one summary in a copy of the good set, so a refusal can be put down to that frame.
  auto with = [&](size_t c, std::string frame) {
    std::vector<std::string> s = f.summaries;
    s[c] = std::move(frame);
    return s;
  };
  const std::string &S = f.summaries[4], &R = f.results[4], &B = f.widths[4];
  const std::string F = f.forest(4);
  ASSERT_EQ(F.size(), 96u + 1u);
  // The unaltered frame must pass, or the forest refusals below would prove nothing.
  EXPECT_NO_THROW(f.forest_labels(4, R, F));
  // A named string, because labels takes the width frame by pointer.
  const std::string cut = B.substr(0, 12);
  // Chunk 4 is in the middle, chunk 0 at a corner: they have different terminals.
  const uint8_t pixel[8] = {};
  const ChunkBox good = f.ch.box[0];
  auto box = [&](std::function<void(ChunkBox &)> change) {
    ChunkBox b = good;
    change(b);
    return b;
  };
  // The upper bounds are exclusive, so x1 == x0 is an empty box and y1 == H would still fit. The
  // box with W = 2^41 is itself small; there it is the grid that is out of range.
  const std::vector<ChunkBox> bad_boxes = {
      box([](ChunkBox &b) { b.W = 0; }),
      box([](ChunkBox &b) { b.x1 = b.x0; }),
      box([](ChunkBox &b) { b.y1 = b.H + 1; }),
      box([](ChunkBox &b) { b.x0 = -1; }),
      box([](ChunkBox &b) { b.z0 = 1, b.z1 = 2; }),
      box([](ChunkBox &b) { b.colour = true, b.D = 2; }),
      box([](ChunkBox &b) { b.W = int64_t(1) << 41, b.x1 = 2; }),
      {2048, 2048, 2048, 0, 0, 0, 2048, 2048, 2048, false},  // 2^33 bytes in one chunk
  };
  // Counts are little-endian 64-bit numbers, at byte 88 of summaries and forests and at byte 8 of
  // results and widths, so offset + 7 is the top byte. In the forest cases, edge count 8 still
  // fits one byte and must be caught against the box's 7; 0x80 sets an eighth bit; 0x7f takes all
  // 7 edges, though a forest on 6 pixels has at most 5. Chunk 3 is also 3 x 2, so its forest
  // differs by position, not by size.
  const std::vector<std::pair<const char *, std::function<void()>>> cases = {
      {"summary cut short", [&] { f.global(with(4, S.substr(0, S.size() - 1))); }},
      {"summary empty", [&] { f.global(with(4, "")); }},
      {"summary magic", [&] { f.global(with(4, altered(S, 0, char(S[0] ^ 1)))); }},
      {"summary version", [&] { f.global(with(4, altered(S, 4, 2))); }},
      {"summary trailing byte", [&] { f.global(with(4, S + '\0')); }},
      {"summary huge count", [&] { f.global(with(4, altered(S, 88 + 7, 0x7f))); }},
      {"summary of another grid", [&] { f.global(with(4, altered(S, 8, char(S[8] + 1)))); }},
      {"summary twice", [&] { f.global(with(4, f.summaries[3])); }},
      {"summary missing",
       [&] { f.global(std::vector<std::string>(f.summaries.begin(), f.summaries.end() - 1)); }},
      {"result frame as summary", [&] { f.global(with(4, R)); }},
      {"result cut short", [&] { f.labels(4, R.substr(0, R.size() - 1), &f.widths[4]); }},
      {"result magic", [&] { f.labels(4, B, &f.widths[4]); }},
      {"result version", [&] { f.labels(4, altered(R, 4, 7), &f.widths[4]); }},
      {"result trailing byte", [&] { f.labels(4, R + 'x', &f.widths[4]); }},
      {"result huge count", [&] { f.labels(4, altered(R, 8 + 7, char(0x80)), &f.widths[4]); }},
      {"result of another chunk", [&] { f.labels(4, f.results[0], &f.widths[4]); }},
      {"width cut short", [&] { f.summary(4, B.substr(0, B.size() - 1)); }},
      {"width magic", [&] { f.summary(4, R); }},
      {"width trailing byte", [&] { f.summary(4, B + '\0'); }},
      {"width huge count", [&] { f.summary(4, altered(B, 8 + 7, 0x40)); }},
      {"width of another chunk", [&] { f.summary(4, f.widths[0]); }},
      {"width of another chunk, labels", [&] { f.labels(4, R, &f.widths[0]); }},
      {"width cut short, labels", [&] { f.labels(4, R, &cut); }},
      // Forest frames: the head is 96 bytes, then one bit an edge (box 4 is 3 x 2: 7 edges).
      {"forest cut short", [&] { f.forest_labels(4, R, F.substr(0, F.size() - 1)); }},
      {"forest trailing byte", [&] { f.forest_labels(4, R, F + '\0'); }},
      {"forest magic", [&] { f.forest_labels(4, R, altered(F, 0, 'X')); }},
      {"forest a summary", [&] { f.forest_labels(4, R, S); }},
      {"forest of another chunk", [&] { f.forest_labels(4, R, f.forest(3)); }},
      {"forest edge count", [&] { f.forest_labels(4, R, altered(F, 88, 8)); }},
      {"forest bit beyond the edges", [&] { f.forest_labels(4, R, altered(F, 96, char(0x80))); }},
      {"forest with every edge", [&] { f.forest_labels(4, R, altered(F, 96, 0x7f)); }},
      {"forest with another chunk's result", [&] { f.forest_labels(4, f.results[0], F); }},
  };
  // Any other exception type fails the case, so a huge count has to be refused before it leads to
  // a failed allocation.
  for (const auto &[name, call] : cases) EXPECT_THROW(call(), ChunkError) << name;
  for (const ChunkBox &b : bad_boxes) {
    EXPECT_NE(chunk_box_problem(b), "");
    EXPECT_THROW(chunk_seed_bytes(b), ChunkError);
    EXPECT_THROW(chunk_image_bytes(b), ChunkError);
    // The pixel array has 8 bytes, far fewer than the largest box covers, so the refusal has to
    // come before the image or the seeds are read.
    EXPECT_THROW(chunk_summary(b, pixel, pixel, nullptr), ChunkError);
    EXPECT_THROW(chunk_labels(b, pixel, pixel, R, nullptr), ChunkError);
  }
  // The box most of the bad ones are altered from is valid, so each of those is refused for its
  // change.
  EXPECT_EQ(chunk_box_problem(good), "");
}

// A set of summaries without the chunk at the origin: no other chunk's cross
// edge reaches it, yet the boxes do not tile the grid.
TEST(MalformedInput, SummariesWithoutTheFirstChunkThrow) {
  const Frames f;
  EXPECT_THROW(f.global(std::vector<std::string>(f.summaries.begin() + 1, f.summaries.end())),
               ChunkError);
  // The width pass has to notice the gap too, not just the pass that gives results.
  EXPECT_THROW(chunk_global(std::vector<std::string>(f.plain.begin() + 1, f.plain.end()), true),
               ChunkError);
}

// Every strict prefix of a frame is refused; single altered bytes are refused
// or give frames, never anything else.
TEST(MalformedInput, EveryTruncationThrowsAndNoAlteredByteCrashes) {
  const Frames f;
  for (size_t c = 0; c < f.ch.box.size(); c++) {
    // Lengths run from 0 to one byte short of the whole; the other summaries stay intact.
    for (size_t n = 0; n < f.summaries[c].size(); n++) {
      std::vector<std::string> s = f.summaries;
      s[c].resize(n);
      EXPECT_THROW(f.global(s), ChunkError) << "summary " << c << " cut to " << n;
    }
    for (size_t n = 0; n < f.results[c].size(); n++)
      EXPECT_THROW(f.labels(c, f.results[c].substr(0, n), &f.widths[c]), ChunkError)
          << "result " << c << " cut to " << n;
    for (size_t n = 0; n < f.widths[c].size(); n++)
      EXPECT_THROW(f.summary(c, f.widths[c].substr(0, n)), ChunkError)
          << "width " << c << " cut to " << n;
  }
  // The fixed seed, with the plain % in place of a library distribution, gives the same
  // alterations on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Swallows ChunkError alone; anything else passes through to the EXPECT_NO_THROW below.
  auto refused_or_done = [](const std::function<void()> &call) {
    try {
      call();
    } catch (const ChunkError &) {
    }
  };
  for (int i = 0; i < 300; i++) {
    const size_t c = rng() % f.ch.box.size();
    std::vector<std::string> s = f.summaries, r = f.results, w = f.widths;
    // Rounds take turns altering a summary, a result or a width frame, 100 each. The XOR mask is 1
    // to 255, never 0, so the byte does change.
    std::string *frame = i % 3 == 0 ? &s[c] : i % 3 == 1 ? &r[c] : &w[c];
    (*frame)[rng() % frame->size()] ^= char(1 + rng() % 255);
    EXPECT_NO_THROW(refused_or_done([&] {
      // If the altered summary is refused, the round ends here. If it is accepted, the results it
      // led to go on to every chunk below, where they may still be refused.
      if (i % 3 == 0) r = chunk_global(s, false);
      for (size_t k = 0; k < f.ch.box.size(); k++) {
        // Each call has its own guard, so a refusal in one chunk does not keep the calls after it
        // from running.
        refused_or_done([&] { f.summary(k, w[k]); });
        refused_or_done([&] { f.labels(k, r[k], &w[k]); });
      }
    }));
  }
}

}  // namespace
