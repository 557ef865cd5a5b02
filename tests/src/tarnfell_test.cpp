// End-to-end tests of the driver: the command line, the seed rules, the
// image-kind rule, the refusals of bad inputs and the files a run writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagelib/image.hpp"
#include "support/run.hpp"
#include "support/usage.hpp"

using testsupport::file_exists;
using testsupport::is_time_line;
using testsupport::pgm;
using testsupport::ppm;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::usage_text;
using testsupport::tarnfell;
using testsupport::write_file;

namespace {

// The pixels of a byte image written by the program, read back.
std::vector<int> pixels_of(const std::string &name) {
  // A NULL from readimage becomes an empty vector, which equals none of the masks expected below,
  // so an unreadable mask fails the comparison instead of crashing the test.
  xvimage *im = readimage(const_cast<char *>(name.c_str()));
  std::vector<int> v;
  if (im == NULL) return v;
  const unsigned char *p = static_cast<const unsigned char *>(im->image_data);
  int n = im->row_size * im->col_size * im->depth_size;
  // The bytes are copied out and widened to int before freeimage runs, because p points into the
  // image's own data.
  v.assign(p, p + n);
  freeimage(im);
  return v;
}

// A 3-D grey image of rs x cs x ds in the raw form with a size line of three numbers.
std::string pgm3d(int rs, int cs, int ds, const std::vector<unsigned char> &pixels) {
  // pixels needs rs * cs * ds values, plane after plane: for 2 x 2 x 2 the first four values are
  // one plane and the last four the next.
  std::string s = "P5\n" + std::to_string(rs) + " " + std::to_string(cs) + " " +
                  std::to_string(ds) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

}  // namespace

// The first five cases each leave out at least one of -a, an input image and a seed file. The
// other four name all three but give -a a value outside 1 to 3, with 0 and 4 just past each end.
TEST(DriverUsage, MissingOrBadOptionsPrintTheUsageAndReadNoFile) {
  // None of the named files exists: reading any of them would add a message.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-i", "img.pgm", "-s", "seeds.pgm"},
      {"-a", "1", "-s", "seeds.pgm"},
      {"-a", "1", "-i", "img.pgm"},
      {"-a", "1", "-g", "-o", "out.pgm"},
      {"-a", "0", "-i", "img.pgm", "-s", "seeds.pgm"},
      {"-a", "4", "-i", "img.pgm", "-s", "seeds.pgm"},
      {"-a", "x", "-i", "img.pgm", "-m", "seeds.pgm"},
      {"-a", "-7", "-i", "img.pgm", "-m", "seeds.pgm"},
  };
  TempDir dir;
  for (const auto &args : cases) {
    RunResult r = tarnfell(args, dir.path.string());
    std::string joined;
    for (const auto &a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_text());
    EXPECT_EQ(r.out, "");
  }
}

// An option list of just -x also lacks everything the driver requires, so getting this text and
// not the usage shows that option parsing stops the run before the driver checks what is missing.
TEST(DriverUsage, UnknownShortOptionIsReportedByTheArgumentLibrary) {
  TempDir dir;
  RunResult r = tarnfell({"-x"}, dir.path.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarnfell: usage problem, unknown short option '-x'.\n"
            "       Use the '--usage' argument for assistance.\n");
}

// Every pixel of these small images is a seed, so the mask shows how each
// seed value was classified, whatever the weights.
TEST(DriverSeeds, SeedValuesAreClassifiedByTheRuleOfTheMode) {
  // With -s, seeds up to 99 give mask 255 and seeds from 156 give 0, and a file with only the
  // upper kind is accepted. With -m, label L of highest label M gives (L - 1) * 255 / (M - 1),
  // rounded down: 2 of 3 gives 255 / 2 = 127, and 3 of 7 gives 2 * 255 / 6 = 85.
  struct Case {
    const char *name;
    const char *mode;
    std::vector<unsigned char> seeds;
    std::vector<int> mask;
  } cases[] = {
      {"two-label bounds", "-s", {99, 156, 0, 255}, {255, 0, 255, 0}},
      {"two-label only label 1", "-s", {200, 200, 156, 255}, {0, 0, 0, 0}},
      {"multi-label scaling", "-m", {1, 2, 3, 3}, {0, 127, 255, 255}},
      {"multi-label non-consecutive", "-m", {3, 7, 7, 3}, {85, 255, 255, 85}},
  };
  for (const Case &c : cases) {
    for (const char *algo : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(c.name) + " -a " + algo);
      // Each run gets its own folder, so a mask left by the previous algorithm or case can't be
      // taken for this one's result.
      TempDir dir;
      write_file(dir / "img.pgm", pgm(4, 1, {10, 20, 200, 210}));
      write_file(dir / "seeds.pgm", pgm(4, 1, c.seeds));
      RunResult r = tarnfell({"-a", algo, "-i", "img.pgm", c.mode, "seeds.pgm"}, dir.path.string());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(pixels_of(dir / "mask.pgm"), c.mask);
    }
  }
}

TEST(DriverSeeds, UnseededPixelsBetweenSeedValuesFollowTheirNeighbours) {
  // 100 and 155 are no seeds; 0, 3, 7 under -m give labels 3 and 7 of 7.
  TempDir dir;
  // The middle pixel differs from the left one by 2 and from the right one by 188, so each
  // algorithm has to give it the left label.
  write_file(dir / "img.pgm", pgm(3, 1, {10, 12, 200}));
  write_file(dir / "two.pgm", pgm(3, 1, {255, 100, 0}));
  write_file(dir / "two155.pgm", pgm(3, 1, {255, 155, 0}));
  write_file(dir / "multi.pgm", pgm(3, 1, {3, 0, 7}));
  for (const char *algo : {"1", "2", "3"}) {
    SCOPED_TRACE(algo);
    for (const char *seeds : {"two.pgm", "two155.pgm"}) {
      // The runs share one folder and both two-label seed files expect the same mask, so the
      // status is asserted first: after a failed run, mask.pgm could still hold the previous
      // result.
      ASSERT_EQ(tarnfell({"-a", algo, "-i", "img.pgm", "-s", seeds}, dir.path.string()).status, 0);
      EXPECT_EQ(pixels_of(dir / "mask.pgm"), (std::vector<int>{0, 0, 255}));
    }
    ASSERT_EQ(tarnfell({"-a", algo, "-i", "img.pgm", "-m", "multi.pgm"}, dir.path.string()).status,
              0);
    EXPECT_EQ(pixels_of(dir / "mask.pgm"), (std::vector<int>{85, 85, 255}));
  }
}

TEST(DriverSeeds, TwoLabelSeedsWinOverMultiLabelSeeds) {
  TempDir dir;
  write_file(dir / "img.pgm", pgm(2, 1, {10, 200}));
  write_file(dir / "two.pgm", pgm(2, 1, {255, 0}));
  // Used as multi-label seeds, 2 and 1 would give the mask 255, 0, the reverse of what two.pgm
  // gives, so the mask tells which file was used.
  write_file(dir / "multi.pgm", pgm(2, 1, {2, 1}));
  RunResult r = tarnfell({"-a", "1", "-i", "img.pgm", "-m", "multi.pgm", "-s", "two.pgm"},
                         dir.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pixels_of(dir / "mask.pgm"), (std::vector<int>{0, 255}));
  // A missing -m file is never opened when -s is given.
  r = tarnfell({"-a", "1", "-i", "img.pgm", "-m", "absent.pgm", "-s", "two.pgm"},
               dir.path.string());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(DriverImageKind, TheLastThreeCharactersDecideGreyOrColour) {
  // The name counts as grey only when it ends in lower-case pgm. No dot is needed, as apgm shows,
  // while a.pgm.bak ends in bak and counts as colour, as does pg, which is shorter than three
  // characters.
  struct Case {
    const char *name;
    bool grey;
  } cases[] = {{"a.pgm", true},  {"apgm", true},       {"a.ppm", false},
               {"a.PGM", false}, {"a.pgm.bak", false}, {"pg", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "seeds.pgm", pgm(2, 1, {255, 0}));
    // A grey file under a colour name fails to read, and the other way round.
    write_file(dir / c.name, c.grey ? pgm(2, 1, {10, 200}) : ppm(2, 1, {10, 10, 10, 200, 0, 0}));
    RunResult r = tarnfell({"-a", "1", "-i", c.name, "-s", "seeds.pgm"}, dir.path.string());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_exists(dir / "overlay.ppm"));
    // The same name now holds the other format, so only the contents have changed between the run
    // that succeeds and the one that fails.
    write_file(dir / c.name, c.grey ? ppm(2, 1, {10, 10, 10, 200, 0, 0}) : pgm(2, 1, {10, 200}));
    r = tarnfell({"-a", "1", "-i", c.name, "-s", "seeds.pgm"}, dir.path.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("der_or: readimage failed\n"), std::string::npos) << r.err;
  }
}

TEST(DriverOutputs, DefaultNamesNamedOutputsAndTheTimingLine) {
  TempDir dir;
  write_file(dir / "img.pgm", pgm(3, 2, {10, 10, 200, 10, 10, 200}));
  // 128 lies between the two seed ranges, so only the first pixel (255) and the third (0) are
  // seeds. The jump from 10 to 200 then puts the right-hand column alone in the 255 part of the
  // mask.
  write_file(dir / "seeds.pgm", pgm(3, 2, {255, 128, 0, 128, 128, 128}));
  RunResult r = tarnfell({"-a", "3", "-i", "img.pgm", "-s", "seeds.pgm"}, dir.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_time_line(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(pixels_of(dir / "mask.pgm"), (std::vector<int>{0, 0, 255, 0, 0, 255}));
  EXPECT_TRUE(file_exists(dir / "overlay.ppm"));
  // Algorithm 3 leaves no proba.pgm, while the run with algorithm 2 further down does.
  EXPECT_FALSE(file_exists(dir / "proba.pgm"));

  // A second folder is needed because the first already holds mask.pgm and overlay.ppm, whose
  // absence is checked after the run with named outputs.
  TempDir named;
  write_file(named / "img.pgm", read_file(dir / "img.pgm"));
  write_file(named / "seeds.pgm", read_file(dir / "seeds.pgm"));
  r = tarnfell({"-a", "2", "-i", "img.pgm", "-s", "seeds.pgm", "-o", "m", "-v", "o.x"},
               named.path.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_time_line(r.out)) << r.out;
  EXPECT_EQ(pixels_of(named / "m"), (std::vector<int>{0, 0, 255, 0, 0, 255}));
  EXPECT_TRUE(file_exists(named / "o.x"));
  // proba.pgm keeps its fixed name even when -o and -v rename the mask and the overlay.
  EXPECT_TRUE(file_exists(named / "proba.pgm"));
  EXPECT_FALSE(file_exists(named / "mask.pgm"));
  EXPECT_FALSE(file_exists(named / "overlay.ppm"));
}

TEST(DriverOutputs, VolumesGetAMaskButNoOverlay) {
  TempDir dir;
  write_file(dir / "vol.pgm", pgm3d(2, 2, 2, {10, 10, 10, 10, 200, 200, 200, 200}));
  // Only the first and the last pixel of the volume are seeds. They lie in different planes, and
  // the grey step of 190 falls between the planes, so each plane takes the label of its own seed.
  write_file(dir / "seeds.pgm", pgm3d(2, 2, 2, {255, 128, 128, 128, 128, 128, 128, 0}));
  for (const char *algo : {"1", "2", "3"}) {
    SCOPED_TRACE(algo);
    RunResult r = tarnfell({"-a", algo, "-i", "vol.pgm", "-s", "seeds.pgm"}, dir.path.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pixels_of(dir / "mask.pgm"), (std::vector<int>{0, 0, 0, 0, 255, 255, 255, 255}));
    EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
  }
}

// Inputs the driver refuses before anything is computed: one line naming the
// file and the problem, status 1, and a mask from an earlier run left as it was.
TEST(DriverRefusals, BadInputsAreRefusedAndNothingIsWritten) {
  // The transposed case has 6 pixels on both sides and the volume case 8, so comparing pixel
  // counts would let them through; each dimension has to match. The int32 seeds hold 1 and 2,
  // which would be good labels in a byte image, so their type alone causes the refusal. 100 and
  // 155 are the two ends of the range that -s treats as unseeded.
  struct Case {
    const char *name;
    // These strings hold whole files, zero bytes included. That is why the int32 case passes the
    // length 8: without it the string would end at the first zero byte.
    std::string image_name, image, seeds;
    const char *mode;
    std::string message;
  } cases[] = {
      {"transposed sizes", "img.pgm", pgm(3, 2, {1, 2, 3, 4, 5, 6}), pgm(2, 3, {255, 0, 0, 0, 0, 0}),
       "-s", "der_or: seed image seeds.pgm is 2x3x1 but image img.pgm is 3x2x1\n"},
      {"2-D seeds for a volume", "vol.pgm", pgm3d(2, 2, 2, std::vector<unsigned char>(8, 9)),
       pgm(2, 4, {255, 0, 0, 0, 0, 0, 0, 0}), "-s",
       "der_or: seed image seeds.pgm is 2x4x1 but image vol.pgm is 2x2x2\n"},
      {"colour image of another size", "img.ppm", ppm(1, 2, {1, 2, 3, 4, 5, 6}),
       pgm(2, 1, {255, 0}), "-s", "der_or: seed image seeds.pgm is 2x1x1 but image img.ppm is 1x2x1\n"},
      {"int32 seeds", "img.pgm", pgm(1, 2, {1, 2}),
       std::string("P8\n1 2\n0\n") + std::string("\x01\0\0\0\x02\0\0\0", 8), "-m",
       "der_or: seed image seeds.pgm is not a byte image (data type 4)\n"},
      {"float image", "img.pgm", std::string("PA\n1 2\n1\n0.5 0.25\n"), pgm(1, 2, {255, 0}), "-s",
       "der_or: image img.pgm is not a byte image (data type 5)\n"},
      {"no seed", "img.pgm", pgm(2, 1, {1, 2}), pgm(2, 1, {100, 155}), "-s",
       "der_or: seed image seeds.pgm holds no seed\n"},
      {"no multi-label seed", "img.pgm", pgm(2, 1, {1, 2}), pgm(2, 1, {0, 0}), "-m",
       "der_or: seed image seeds.pgm holds no seed\n"},
      {"one label", "img.pgm", pgm(2, 1, {1, 2}), pgm(2, 1, {4, 4}), "-m",
       "der_or: seed image seeds.pgm holds fewer than two labels (multi-label seeds need at least "
       "two)\n"},
  };
  for (const Case &c : cases) {
    for (const char *algo : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(c.name) + " -a " + algo);
      TempDir dir;
      write_file(dir / c.image_name, c.image);
      write_file(dir / "seeds.pgm", c.seeds);
      // This text is not an image, and it must survive byte for byte, so a driver that opened its
      // output for writing before checking the inputs would fail here.
      write_file(dir / "mask.pgm", "earlier mask");
      RunResult r =
          tarnfell({"-a", algo, "-i", c.image_name, c.mode, "seeds.pgm"}, dir.path.string());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(dir / "mask.pgm"), "earlier mask");
      EXPECT_FALSE(file_exists(dir / "overlay.ppm"));
      // Algorithm 2 writes proba.pgm in a successful run, so this check matters most for that pass
      // of the loop.
      EXPECT_FALSE(file_exists(dir / "proba.pgm"));
    }
  }
}

TEST(DriverRefusals, UnreadableFilesEndWithTheReadFailure) {
  TempDir dir;
  write_file(dir / "img.pgm", pgm(2, 1, {1, 2}));
  write_file(dir / "seeds.pgm", pgm(2, 1, {255, 0}));
  for (auto args : std::vector<std::vector<std::string>>{
           {"-a", "1", "-i", "img.pgm", "-s", "absent.pgm"},
           {"-a", "2", "-i", "absent.pgm", "-s", "seeds.pgm"},
           {"-a", "3", "-i", "absent.ppm", "-m", "seeds.pgm"}}) {
    RunResult r = tarnfell(args, dir.path.string());
    EXPECT_EQ(r.status, 1);
    // The text stops at "absent.p" so that it matches both absent.pgm and absent.ppm.
    EXPECT_NE(r.err.find("file not found: absent.p"), std::string::npos) << r.err;
    const std::string last = "der_or: readimage failed\n";
    // The size test comes first because the subtraction would wrap around for a shorter string and
    // compare would then throw. Being strict, it also requires some text ahead of the driver's
    // closing line.
    EXPECT_TRUE(r.err.size() > last.size() &&
                r.err.compare(r.err.size() - last.size(), last.size(), last) == 0)
        << r.err;
    EXPECT_FALSE(file_exists(dir / "mask.pgm"));
  }
}
