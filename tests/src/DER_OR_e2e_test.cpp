// End-to-end runs of the power watershed (-a 2): the program reads small grey,
// grey 3-D and colour images with two-label or multi-label seeds, with and
// without -g, and the written "proba.pgm", mask and overlay are compared byte
// for byte with cases worked out by hand; the order of the three files is
// shown by making the later ones unwritable; the bundled sample picture checks
// the outputs' agreement on a real image.

#include <gtest/gtest.h>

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

const Bytes kRed = {255, 0, 0};  // the power watershed's boundary colour

Bytes grey(unsigned char v) { return {v, v, v}; }

// 6 x 5 pixels, one value left of the border between columns 2 and 3 and one
// right of it (each value one grey byte or an r, g, b triple).
Bytes halves(const Bytes &left, const Bytes &right) {
  Bytes px;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++)
      px.insert(px.end(), (x < 3 ? left : right).begin(), (x < 3 ? left : right).end());
  return px;
}

// 6 x 5 seeds: column 0 holds first, column 5 last, the rest none.
Bytes column_seeds(unsigned char first, unsigned char last, unsigned char none) {
  Bytes s(30, none);
  for (int y = 0; y < 5; y++) {
    s[y * 6] = first;
    s[y * 6 + 5] = last;
  }
  return s;
}

// 6 x 5 seeds: pixel 0 holds first, pixel 29 last.
Bytes corner_seeds(unsigned char first, unsigned char last, unsigned char none) {
  Bytes s(30, none);
  s[0] = first;
  s[29] = last;
  return s;
}

std::vector<int> rows_of(const std::vector<int> &row, int cs) {
  std::vector<int> v;
  for (int y = 0; y < cs; y++) v.insert(v.end(), row.begin(), row.end());
  return v;
}

// Labels 0 on columns 0-2 and 255 on columns 3-5 of 6 x 5, and the overlay's
// boundary of that border: both sides, one more pixel on the left, never the
// outer rows.
const std::vector<int> kHalvesMask = rows_of({0, 0, 0, 255, 255, 255}, 5);
const std::vector<std::string> kBorderRows = {"LLLRRR", "LLBBRR", "LBBBRR", "LBBBRR", "LLBBRR"};

// A flat 6 x 5 picture seeded on its left and right columns: every row is the
// walk on a chain of six, label 1 falling by 1/5 per column. In single
// precision 4/5 and 3/5 lie a little above, 255 - 255 p truncates to 50, 101,
// 152 and 203.
const std::vector<int> kFlatProba = rows_of({0, 50, 101, 152, 203, 255}, 5);

struct Case {
  const char *name;
  std::vector<std::string> args;  // after "-a 2"; files in the run's folder
  std::map<std::string, std::string> inputs;
  std::string proba, mask;
  std::string overlay;  // empty when none may be written
};

std::vector<Case> cases() {
  const std::string seeds_columns = pgm(6, 5, column_seeds(255, 0, 128));
  // Row 0, 155, 155, 0 seeded at its ends: plain weights 100, 255, 100, all
  // reconstructed to 100, one plateau. Without -g the heavy middle edge joins
  // its pixels before the walk, which then gives them 1/2; with -g the three
  // edges enter the walk as a chain: 2/3 and 1/3.
  const std::string row = pgm(4, 1, {0, 155, 155, 0}), row_seeds = pgm(4, 1, {255, 128, 128, 0});
  const std::string row_overlay = overlay_file({"abba"}, {{'a', grey(0)}, {'b', grey(155)}});
  // 2 x 2 x 2 flat volume seeded at opposite corners: the neighbours of the
  // label-1 seed get 3/5, those of the other seed 2/5.
  const std::string cube = pgm3d(2, 2, 2, Bytes(8, 50));
  const std::string cube_seeds = pgm3d(2, 2, 2, {255, 128, 128, 128, 128, 128, 128, 0});
  const std::string cube_proba = ascii_pgm(2, 2, 2, {0, 101, 101, 152, 101, 152, 152, 255});
  const std::string cube_mask = ascii_pgm(2, 2, 2, {0, 0, 0, 255, 0, 255, 255, 255});
  const Bytes orange = {200, 30, 0}, blue = {0, 30, 200}, olive = {90, 60, 30};
  return {
      {"GreyFlatWalk",
       {"-i", "img.pgm", "-s", "seeds.pgm"},
       {{"img.pgm", pgm(6, 5, Bytes(30, 100))}, {"seeds.pgm", seeds_columns}},
       ascii_pgm(6, 5, 1, kFlatProba),
       ascii_pgm(6, 5, 1, kHalvesMask),
       overlay_file(kBorderRows, {{'L', grey(100)}, {'R', grey(100)}, {'B', kRed}})},
      {"GreyRowPlainNormalWeights",
       {"-i", "img.pgm", "-s", "seeds.pgm"},
       {{"img.pgm", row}, {"seeds.pgm", row_seeds}},
       ascii_pgm(4, 1, 1, {0, 127, 127, 255}),
       ascii_pgm(4, 1, 1, {0, 0, 0, 255}),
       row_overlay},
      {"GreyRowReconstructedNormalWeights",
       {"-i", "img.pgm", "-s", "seeds.pgm", "-g"},
       {{"img.pgm", row}, {"seeds.pgm", row_seeds}},
       ascii_pgm(4, 1, 1, {0, 84, 169, 255}),
       ascii_pgm(4, 1, 1, {0, 0, 255, 255}),
       row_overlay},
      // Labels 1, 2, 3 on a flat row: halves between them, ties to the lower.
      {"GreyThreeLabels",
       {"-i", "img.pgm", "-m", "seeds.pgm"},
       {{"img.pgm", pgm(5, 1, Bytes(5, 70))}, {"seeds.pgm", pgm(5, 1, {1, 0, 2, 0, 3})}},
       ascii_pgm(5, 1, 1, {0, 127, 255, 255, 255}),
       ascii_pgm(5, 1, 1, {0, 0, 127, 127, 255}),
       overlay_file({"ggggg"}, {{'g', grey(70)}})},
      {"GreyVolume",
       {"-i", "vol.pgm", "-s", "seeds.pgm"},
       {{"vol.pgm", cube}, {"seeds.pgm", cube_seeds}},
       cube_proba,
       cube_mask,
       ""},
      {"GreyVolumeReconstructed",
       {"-i", "vol.pgm", "-s", "seeds.pgm", "-g"},
       {{"vol.pgm", cube}, {"seeds.pgm", cube_seeds}},
       cube_proba,
       cube_mask,
       ""},
      // Channel differences of 200 across the border: plain weights 255 inside
      // each half and 55 across; each half is joined to its own seed.
      {"ColourHalvesReconstructed",
       {"-i", "img.ppm", "-s", "seeds.pgm", "-g"},
       {{"img.ppm", ppm(6, 5, halves(orange, blue))},
        {"seeds.pgm", pgm(6, 5, corner_seeds(255, 0, 128))}},
       ascii_pgm(6, 5, 1, rows_of({0, 0, 0, 255, 255, 255}, 5)),
       ascii_pgm(6, 5, 1, kHalvesMask),
       overlay_file(kBorderRows, {{'L', orange}, {'R', blue}, {'B', kRed}})},
      {"ColourFlatWalkMultiLabel",
       {"-i", "img.ppm", "-m", "seeds.pgm"},
       {{"img.ppm", ppm(6, 5, halves(olive, olive))},
        {"seeds.pgm", pgm(6, 5, column_seeds(1, 2, 0))}},
       ascii_pgm(6, 5, 1, kFlatProba),
       ascii_pgm(6, 5, 1, kHalvesMask),
       overlay_file(kBorderRows, {{'L', olive}, {'R', olive}, {'B', kRed}})},
  };
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class PowerWatershedRun : public testing::TestWithParam<Case> {};

TEST_P(PowerWatershedRun, WritesProbabilityMaskAndOverlayWorkedOutByHand) {
  const Case &c = GetParam();
  TempDir dir;
  for (const auto &f : c.inputs) write_file(dir / f.first, f.second);
  std::vector<std::string> args = {"-a", "2"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = tarnfell(args, dir.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_time_line(r.out)) << r.out;
  EXPECT_EQ(read_file(dir / "proba.pgm"), c.proba);
  EXPECT_EQ(read_file(dir / "mask.pgm"), c.mask);
  if (c.overlay.empty())
    EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
  else
    EXPECT_EQ(read_file(dir / "overlay.ppm"), c.overlay);
}

INSTANTIATE_TEST_SUITE_P(Pw, PowerWatershedRun, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

// The flat grey case, whose three outputs are known.
class OutputOrder : public testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    write_file(dir / "img.pgm", pgm(6, 5, Bytes(30, 100)));
    write_file(dir / "seeds.pgm", pgm(6, 5, column_seeds(255, 0, 128)));
  }
  RunResult run(const std::vector<std::string> &names) {
    std::vector<std::string> args = {"-a", "2", "-i", "img.pgm", "-s", "seeds.pgm"};
    args.insert(args.end(), names.begin(), names.end());
    return tarnfell(args, dir.path.string());
  }
  const std::string proba = ascii_pgm(6, 5, 1, kFlatProba);
  const std::string mask = ascii_pgm(6, 5, 1, kHalvesMask);
};

// An output that cannot be written is refused before the first one is: no
// probability image, no mask, no time.
TEST_F(OutputOrder, AMaskThatCannotBeWrittenKeepsTheProbabilityImageFromBeingWritten) {
  RunResult r = run({"-o", "missing/mask.pgm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "der_or: mask missing/mask.pgm cannot be written: its folder does not exist\n");
  EXPECT_FALSE(file_exists(dir / "proba.pgm"));
  EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
  EXPECT_EQ(r.out, "");
}

TEST_F(OutputOrder, AnOverlayThatCannotBeWrittenKeepsTheOthersFromBeingWritten) {
  RunResult r = run({"-v", "missing/overlay.ppm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "der_or: overlay missing/overlay.ppm cannot be written: its folder does not exist\n");
  EXPECT_FALSE(file_exists(dir / "proba.pgm"));
  EXPECT_FALSE(file_exists(dir / "mask.pgm"));
  EXPECT_EQ(r.out, "");
}

TEST_F(OutputOrder, NamedMaskAndOverlayLeaveTheProbabilityNameAlone) {
  RunResult r = run({"-o", "labels.pgm", "-v", "view.ppm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_time_line(r.out)) << r.out;
  EXPECT_EQ(read_file(dir / "proba.pgm"), proba);
  EXPECT_EQ(read_file(dir / "labels.pgm"), mask);
  EXPECT_TRUE(file_exists(dir / "view.ppm"));
  EXPECT_FALSE(file_exists(dir / "mask.pgm"));
  EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
}

// The bundled 128 x 96 sample: a bright cell seeded inside and framed outside.
struct Sample {
  const char *name;
  std::vector<std::string> args;
  const char *image, *seeds;
  int channels;  // 1 grey, 3 colour
  bool mult;     // multi-label seeds (labels 1, 2, 3) or two-label seeds
};

class SampleRun : public testing::TestWithParam<Sample> {};

// The raw body at the end of a file of n bytes of pixels.
std::string body(const std::string &file, size_t n) { return file.substr(file.size() - n); }

TEST_P(SampleRun, OutputsAgreeWithEachOtherTheSeedsAndThePicture) {
  const Sample &s = GetParam();
  const int N = 128 * 96;
  TempDir dir;
  std::vector<std::string> args = {"-a",
                                   "2",
                                   "-i",
                                   std::string(TARNFELL_SOURCE_DIR "/data/") + s.image,
                                   s.mult ? "-m" : "-s",
                                   std::string(TARNFELL_SOURCE_DIR "/data/") + s.seeds};
  args.insert(args.end(), s.args.begin(), s.args.end());
  RunResult r = tarnfell(args, dir.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_time_line(r.out)) << r.out;

  const std::string proba = read_file(dir / "proba.pgm"), mask = read_file(dir / "mask.pgm");
  const std::string view = read_file(dir / "overlay.ppm");
  ASSERT_EQ(proba.substr(0, proba.size() - N), "P5\n128 96\n255\n");
  ASSERT_EQ(mask.substr(0, mask.size() - N), "P5\n128 96\n255\n");
  ASSERT_EQ(view.substr(0, view.size() - 3 * N), "P6\n##rgb\n128 96\n255\n");
  const std::string p = body(proba, N), m = body(mask, N), v = body(view, 3 * N);
  const std::string seeds = body(read_file(std::string(TARNFELL_SOURCE_DIR "/data/") + s.seeds), N);
  const std::string picture =
      body(read_file(std::string(TARNFELL_SOURCE_DIR "/data/") + s.image), s.channels * N);
  int red = 0;
  for (int j = 0; j < N; j++) {
    const int mj = (unsigned char)m[j], pj = (unsigned char)p[j], sj = (unsigned char)seeds[j];
    // The seeds keep their labels; label 1's seeds have probability 1.
    const int label = s.mult ? sj : sj > 155 ? 1 : sj <= 99 ? 2 : 0;
    const int labels = s.mult ? 3 : 2;
    if (label > 0) {
      ASSERT_EQ(mj, (label - 1) * 255 / (labels - 1)) << "seed pixel " << j;
      ASSERT_EQ(pj, label == 1 ? 0 : 255) << "seed pixel " << j;
    }
    // Every pixel is reached (no 254). With two labels the mask follows the
    // probability of label 1: at least 1/2 for label 1, at most 1/2 for 2.
    ASSERT_NE(pj, 254) << "pixel " << j;
    if (!s.mult) {
      ASSERT_TRUE(mj == 0 ? pj <= 127 : pj >= 127) << "pixel " << j;
    }
    // The overlay is the picture, or red on the boundaries.
    const Bytes px(v.begin() + 3 * j, v.begin() + 3 * j + 3);
    Bytes in(3, (unsigned char)picture[j]);
    if (s.channels == 3) in.assign(picture.begin() + 3 * j, picture.begin() + 3 * j + 3);
    if (px == kRed && in != kRed)
      red++;
    else
      ASSERT_EQ(px, in) << "overlay pixel " << j;
  }
  EXPECT_GT(red, 100);  // the cell's outline is painted
}

INSTANTIATE_TEST_SUITE_P(
    Pw, SampleRun,
    testing::Values(
        Sample{"GreyTwoLabels", {}, "sample.pgm", "sample_seeds.pgm", 1, false},
        Sample{"GreyTwoLabelsReconstructed", {"-g"}, "sample.pgm", "sample_seeds.pgm", 1, false},
        Sample{"ColourThreeLabels", {}, "sample.ppm", "sample_mseeds.pgm", 3, true}),
    [](const testing::TestParamInfo<Sample> &info) { return std::string(info.param.name); });

}  // namespace
