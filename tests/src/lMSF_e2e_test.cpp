// End-to-end runs of the Kruskal (-a 1) and Prim (-a 3) cuts: the program
// reads small grey, grey 3-D and colour images with two-label or multi-label
// seeds, with and without geodesic reconstruction, and the written mask and
// overlay are compared byte for byte with cases worked out by hand.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/netpbm_files.hpp"
#include "support/run.hpp"

using testsupport::ascii_pgm;
using testsupport::file_exists;
using testsupport::is_time_line;
using testsupport::overlay_file;
using testsupport::pgm;
using testsupport::pgm3d;
using testsupport::ppm;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::tarnfell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

typedef std::vector<unsigned char> Bytes;

// Boundary colours of the two algorithms.
const Bytes kKruskalMark = {255, 0, 200};
const Bytes kPrimMark = {255, 150, 60};

Bytes grey(unsigned char v) { return {v, v, v}; }

// One run and what it must write.
struct Run {
  const char *name;
  std::vector<std::string> args;  // after the algorithm number; files in the run's folder
  std::map<std::string, std::string> inputs;
  std::string mask;     // expected "mask.pgm"
  std::string overlay;  // expected "overlay.ppm", empty when none may be written
};

// A 6 x 5 picture: columns 0-2 one region, columns 3-5 the other.
Bytes two_columns(const Bytes &left, const Bytes &right) {
  Bytes px;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++) {
      const Bytes &p = x < 3 ? left : right;
      px.insert(px.end(), p.begin(), p.end());
    }
  return px;
}

// Seeds at the top-left and bottom-right corners of the 6 x 5 picture.
Bytes corner_seeds(unsigned char first, unsigned char last, unsigned char none) {
  Bytes s(30, none);
  s[0] = first;
  s[29] = last;
  return s;
}

// The boundary of the border between columns 2 and 3 as the overlay paints it:
// both sides of the border, one more pixel on the left, never the outer rows.
const std::vector<std::string> kBorderRows = {
    "LLLRRR", "LLBBRR", "LBBBRR", "LBBBRR", "LLBBRR",
};

const std::vector<int> kTwoColumnMask = {0,   0,   0,   255, 255, 255, 0,   0,   0,   255,
                                         255, 255, 0,   0,   0,   255, 255, 255, 0,   0,
                                         0,   255, 255, 255, 0,   0,   0,   255, 255, 255};

std::vector<int> scaled(const std::vector<int> &mask, int label_of_0, int label_of_255) {
  std::vector<int> v;
  for (int m : mask) v.push_back(m == 0 ? label_of_0 : label_of_255);
  return v;
}

// Kruskal and Prim agree on every case but those that test their tie orders:
// each case lists the algorithm it runs.
struct Case {
  int algo;
  Run run;
};

std::vector<Case> cases() {
  const std::string grey_2col = pgm(6, 5, two_columns({20}, {220}));
  const std::string colour_2col = ppm(6, 5, two_columns({200, 30, 0}, {0, 30, 200}));
  const std::string seeds_2col = pgm(6, 5, corner_seeds(255, 0, 128));
  std::vector<Case> v;
  for (int algo : {1, 3}) {
    const Bytes mark = algo == 1 ? kKruskalMark : kPrimMark;
    v.push_back({algo,
                 {"GreyTwoLabels",
                  {"-i", "img.pgm", "-s", "seeds.pgm"},
                  {{"img.pgm", grey_2col}, {"seeds.pgm", seeds_2col}},
                  ascii_pgm(6, 5, 1, kTwoColumnMask),
                  overlay_file(kBorderRows, {{'L', grey(20)}, {'R', grey(220)}, {'B', mark}})}});
    v.push_back(
        {algo,
         {"ColourTwoLabelsReconstructed",
          {"-i", "img.ppm", "-s", "seeds.pgm", "-g"},
          {{"img.ppm", colour_2col}, {"seeds.pgm", seeds_2col}},
          ascii_pgm(6, 5, 1, kTwoColumnMask),
          overlay_file(kBorderRows, {{'L', {200, 30, 0}}, {'R', {0, 30, 200}}, {'B', mark}})}});
    // Labels 3 and 7 of seven: 2 * 255 / 6 = 85 and 255.
    v.push_back({algo,
                 {"GreyMultiLabelNonConsecutive",
                  {"-i", "img.pgm", "-m", "seeds.pgm"},
                  {{"img.pgm", grey_2col}, {"seeds.pgm", pgm(6, 5, corner_seeds(3, 7, 0))}},
                  ascii_pgm(6, 5, 1, scaled(kTwoColumnMask, 85, 255)),
                  overlay_file(kBorderRows, {{'L', grey(20)}, {'R', grey(220)}, {'B', mark}})}});
    // Grey 10, 10, 120, 120, 240, 240 with labels 2, 5, 9 of nine at pixels
    // 0, 2, 5: each pair of equal pixels is one region; 31, 127 and 255. Too
    // narrow for a boundary, the overlay is the picture itself.
    v.push_back(
        {algo,
         {"ThreeLabelsOnARow",
          {"-i", "img.pgm", "-m", "seeds.pgm"},
          {{"img.pgm", pgm(6, 1, {10, 10, 120, 120, 240, 240})},
           {"seeds.pgm", pgm(6, 1, {2, 0, 5, 0, 0, 9})}},
          ascii_pgm(6, 1, 1, {31, 31, 127, 127, 255, 255}),
          overlay_file({"aabbcc"}, {{'a', grey(10)}, {'b', grey(120)}, {'c', grey(240)}})}});
    // 2 x 2 x 2: weak depth edges (|10 - 240|) between two uniform planes.
    v.push_back({algo,
                 {"GreyVolume",
                  {"-i", "vol.pgm", "-s", "seeds.pgm"},
                  {{"vol.pgm", pgm3d(2, 2, 2, {10, 10, 10, 10, 240, 240, 240, 240})},
                   {"seeds.pgm", pgm3d(2, 2, 2, {255, 128, 128, 128, 128, 128, 128, 0})}},
                  ascii_pgm(2, 2, 2, {0, 0, 0, 0, 255, 255, 255, 255}),
                  ""}});
  }
  // Pairs of runs without and with -g, where the reconstruction flattens an
  // unseeded heavy edge and so changes the tie order of the algorithm.
  struct GeodPair {
    int algo;
    const char *plain, *geod;  // case names
    int rs, cs;
    Bytes image, seeds;
    std::vector<int> plain_mask, geod_mask;
    std::vector<std::string> rows;  // the overlay: the picture itself
    std::map<char, Bytes> legend;
  };
  const std::vector<GeodPair> pairs = {
      // 2 x 2 grey 255, 100 / 0, 155, seeds 1 at pixel 0 and 2 at pixel 2: edge 0
      // (0-2) weighs 0, edge 1 (1-3) 200, edges 2 (0-1) and 3 (2-3) 100. Plain,
      // Kruskal joins 1-3 first and edge 3 gives both to label 2. Reconstructed,
      // edge 1 falls to 100 and comes after edges 3 and 2: pixel 1 goes to label 1.
      {1,
       "PlainWeightTies",
       "ReconstructedWeightTies",
       2,
       2,
       {255, 100, 0, 155},
       {255, 128, 0, 128},
       {0, 255, 255, 255},
       {0, 0, 255, 255},
       {"ab", "cd"},
       {{'a', grey(255)}, {'b', grey(100)}, {'c', grey(0)}, {'d', grey(155)}}},
      // Row 0, 155, 155, 0 with seeds 1 and 2 at its ends: edges 100, 255, 100.
      // Plain, Prim crosses the heavy middle edge from the first seed.
      // Reconstructed, all three weigh 100 and the second seed's edge, queued
      // before the middle one, gives pixel 2 to label 2.
      {3,
       "PlainWeightTies",
       "ReconstructedWeightTies",
       4,
       1,
       {0, 155, 155, 0},
       {255, 128, 128, 0},
       {0, 0, 0, 255},
       {0, 0, 255, 255},
       {"abba"},
       {{'a', grey(0)}, {'b', grey(155)}}},
  };
  for (const GeodPair &g : pairs)
    for (bool geod : {false, true}) {
      std::vector<std::string> args = {"-i", "img.pgm", "-s", "seeds.pgm"};
      if (geod) args.push_back("-g");
      v.push_back(
          {g.algo,
           {geod ? g.geod : g.plain,
            args,
            {{"img.pgm", pgm(g.rs, g.cs, g.image)}, {"seeds.pgm", pgm(g.rs, g.cs, g.seeds)}},
            ascii_pgm(g.rs, g.cs, 1, geod ? g.geod_mask : g.plain_mask),
            overlay_file(g.rows, g.legend)}});
    }
  return v;
}

void PrintTo(const Case &c, std::ostream *os) { *os << "-a " << c.algo << " " << c.run.name; }

class Segmentations : public ::testing::TestWithParam<Case> {};

TEST_P(Segmentations, WriteTheMaskAndOverlayWorkedOutByHand) {
  const Case &c = GetParam();
  TempDir dir;
  for (const auto &f : c.run.inputs) write_file(dir / f.first, f.second);
  std::vector<std::string> args = {"-a", std::to_string(c.algo)};
  args.insert(args.end(), c.run.args.begin(), c.run.args.end());
  RunResult r = tarnfell(args, dir.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_time_line(r.out)) << r.out;
  EXPECT_EQ(read_file(dir / "mask.pgm"), c.run.mask);
  if (c.run.overlay.empty())
    EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
  else
    EXPECT_EQ(read_file(dir / "overlay.ppm"), c.run.overlay);
  EXPECT_FALSE(file_exists(dir / "proba.pgm"));
}

INSTANTIATE_TEST_SUITE_P(Lmsf, Segmentations, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.algo == 1 ? "Kruskal" : "Prim") +
                                  info.param.run.name;
                         });

TEST(OnePixel, ASingleSeededPixelIsSegmentedByBothAlgorithms) {
  for (const char *algo : {"1", "3"}) {
    SCOPED_TRACE(algo);
    TempDir dir;
    write_file(dir / "img.pgm", pgm(1, 1, {77}));
    write_file(dir / "seeds.pgm", pgm(1, 1, {0}));
    RunResult r = tarnfell({"-a", algo, "-i", "img.pgm", "-s", "seeds.pgm"}, dir.path.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "mask.pgm"), ascii_pgm(1, 1, 1, {255}));
    EXPECT_EQ(read_file(dir / "overlay.ppm"), overlay_file({"g"}, {{'g', grey(77)}}));
  }
}

}  // namespace
