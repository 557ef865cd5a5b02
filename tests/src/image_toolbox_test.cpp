// Boundaries of label images, scaled copies and the colour overlay.
#include "src/image_toolbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "src/codimage.hpp"
#include "support/alloc_failure.hpp"
#include "support/run.hpp"

namespace {

using testsupport::TempDir;

// A byte image of rs x cs owned by the test.
struct Image {
  // Owned by this object: the destructor frees it, and copying is deleted because two owners would
  // free the same image twice.
  xvimage *im;
  // px must hold no more than rs * cs values, because the copy runs to the end of px whatever the
  // size of the image.
  Image(int rs, int cs, const std::vector<uint8_t> &px) : im(allocimage(NULL, rs, cs, 1, DT_BYTE)) {
    std::copy(px.begin(), px.end(), bytes());
  }
  // Takes over an image handed back by boundary or mult_image_value, so the test frees it even
  // when an expectation fails.
  explicit Image(xvimage *owned) : im(owned) {}
  ~Image() { freeimage(im); }
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;
  uint8_t *bytes() const { return static_cast<uint8_t *>(im->image_data); }
  // Returns a copy, so a snapshot taken before a call can be compared with the image after it.
  std::vector<uint8_t> pixels() const {
    return std::vector<uint8_t>(bytes(), bytes() + im->row_size * im->col_size);
  }
};

// A label image of rs x cs whose pixels (x, y) hold label(x, y).
template <class F>
std::vector<uint8_t> labels(int rs, int cs, F label) {
  std::vector<uint8_t> px(rs * cs);
  // rs is the length of a row, so pixel (x, y) sits at y * rs + x; labels are narrowed to a byte
  // on storing.
  for (int y = 0; y < cs; y++)
    for (int x = 0; x < rs; x++) px[y * rs + x] = label(x, y);
  return px;
}

// Painted pixels, as 0/1 rows from y = 0.
std::vector<uint8_t> painted(int rs, const std::vector<std::vector<int>> &rows) {
  std::vector<uint8_t> px;
  for (const auto &row : rows) {
    // Catches a mistyped row in the table, which would otherwise shift all later pixels.
    EXPECT_EQ(int(row.size()), rs);
    for (int v : row) px.push_back(v ? 255 : 0);
  }
  return px;
}

TEST(Boundary, PaintsBothSidesOfABorderAndOneMoreBefore) {
  struct Case {
    const char *what;
    int rs, cs;
    std::function<int(int, int)> label;
    std::vector<std::vector<int>> rows;  // painted pixels, rows from y = 0
  };
  // The single odd pixel shows the reach in each direction: a difference at (3, 3) paints up to
  // two pixels to the left and above, (1, 3) and (3, 1), but one to the right and below, (4, 3)
  // and (3, 4). Row 0 and column 0 stay unpainted in all three pictures.
  const std::vector<Case> cases = {
      {"7x6, three left columns apart",
       7,
       6,
       [](int x, int) { return x < 3 ? 0 : 255; },
       {{0, 0, 0, 0, 0, 0, 0},
        {0, 0, 1, 1, 0, 0, 0},
        {0, 1, 1, 1, 0, 0, 0},
        {0, 1, 1, 1, 0, 0, 0},
        {0, 1, 1, 1, 0, 0, 0},
        {0, 0, 1, 1, 0, 0, 0}}},
      {"7x7, one pixel apart at (3, 3)",
       7,
       7,
       [](int x, int y) { return x == 3 && y == 3 ? 9 : 1; },
       {{0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 1, 0, 0, 0},
        {0, 0, 1, 1, 1, 0, 0},
        {0, 1, 1, 1, 1, 0, 0},
        {0, 0, 1, 1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0}}},
      {"6x7, three top rows apart",
       6,
       7,
       [](int, int y) { return y < 3 ? 0 : 255; },
       {{0, 0, 0, 0, 0, 0},
        {0, 0, 1, 1, 1, 0},
        {0, 1, 1, 1, 1, 1},
        {0, 1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0}}},
  };
  for (const Case &c : cases) {
    Image lab(c.rs, c.cs, labels(c.rs, c.cs, c.label));
    Image b(boundary(lab.im));
    EXPECT_EQ(b.im->row_size, c.rs);
    EXPECT_EQ(b.im->col_size, c.cs);
    EXPECT_EQ(b.im->depth_size, 1);
    // pixels() reads the data as bytes, so the comparison below has a meaning only for this type.
    EXPECT_EQ(b.im->data_storage_type, DT_BYTE);
    EXPECT_EQ(b.pixels(), painted(c.rs, c.rows)) << c.what;
  }
}

TEST(Boundary, NothingOnNarrowOrUniformImages) {
  std::mt19937 rng(5);
  struct Case {
    int rs, cs;
    bool random;
  };
  // The narrow grids get random labels, so that an empty result there comes from the size and not
  // from equal neighbours; the 9x9 grid is wide enough but has one label.
  for (Case c : std::vector<Case>{{3, 8, true}, {8, 3, true}, {1, 1, true}, {9, 9, false}}) {
    Image lab(c.rs, c.cs, labels(c.rs, c.cs, [&](int, int) { return c.random ? rng() % 2 : 4; }));
    Image b(boundary(lab.im));
    EXPECT_EQ(b.pixels(), std::vector<uint8_t>(c.rs * c.cs, 0)) << c.rs << "x" << c.cs;
  }
}

TEST(MultImageValue, ScalesTruncatesAndKeepsTheLowByte) {
  struct Case {
    double n;
    std::vector<uint8_t> expected;
  };
  // Half of 7 is 3.5 and gives 3, half of 255 is 127.5 and gives 127. Doubled, 200 becomes 400 =
  // 256 + 144 and leaves 144, and 255 becomes 510 and leaves 254.
  const std::vector<uint8_t> in = {0, 7, 200, 255};
  for (const Case &c : std::vector<Case>{{1.0, {0, 7, 200, 255}},
                                         {0.5, {0, 3, 100, 127}},
                                         {2.0, {0, 14, 144, 254}},
                                         {0.0, {0, 0, 0, 0}}}) {
    Image src(2, 2, in);
    Image out(mult_image_value(src.im, c.n));
    EXPECT_EQ(out.pixels(), c.expected) << "n = " << c.n;
    EXPECT_EQ(src.pixels(), in);
    // The result needs its own buffer: both wrappers free their image at the end of the pass.
    EXPECT_NE(out.im->image_data, src.im->image_data);
  }
}

// The rgb triples of a written overlay, after checking its header.
std::vector<uint8_t> read_overlay(const std::string &name, int rs, int cs) {
  std::string s = testsupport::read_file(name);
  std::string header = "P6\n##rgb\n" + std::to_string(rs) + " " + std::to_string(cs) + "\n255\n";
  EXPECT_EQ(s.substr(0, header.size()), header);
  EXPECT_EQ(s.size(), header.size() + 3 * rs * cs);
  // The min keeps the start iterator within a file shorter than its header; the caller then gets
  // an empty vector and fails on its size.
  return std::vector<uint8_t>(s.begin() + std::min(s.size(), header.size()), s.end());
}

struct OverlayTest : ::testing::Test {
  static constexpr int rs = 7, cs = 6;
  TempDir dir;
  std::string name = dir / "overlay.ppm";
  // Must stay above the planes: members are initialised in the order of declaration, and
  // random_plane() draws from this generator. The fixed seed gives the same planes in each test.
  std::mt19937 rng{17};
  Image lab{rs, cs, labels(rs, cs, [](int x, int) { return x < 3 ? 0 : 255; })};
  Image r{rs, cs, random_plane()}, g{rs, cs, random_plane()}, b{rs, cs, random_plane()};

  std::vector<uint8_t> random_plane() {
    std::vector<uint8_t> px(rs * cs);
    for (auto &v : px) v = rng() % 256;
    return px;
  }
  std::vector<uint8_t> on_boundary() {
    // The expected mask comes from boundary itself, which has its own hand-drawn cases, so the
    // overlay tests check how mask and planes are combined.
    Image bnd(boundary(lab.im));
    return bnd.pixels();
  }
};

TEST_F(OverlayTest, PaintsTheBoundaryInTheAlgorithmsColour) {
  struct Case {
    int algo;
    uint8_t colour[3];
  };
  const std::vector<uint8_t> bnd = on_boundary();
  // Taken before the first call, these serve both as expected colours and as proof that no call
  // paints into its input planes.
  const std::vector<uint8_t> r0 = r.pixels(), g0 = g.pixels(), b0 = b.pixels();
  for (const Case &c :
       std::vector<Case>{{1, {255, 0, 200}}, {2, {255, 0, 0}}, {3, {255, 150, 60}}}) {
    for (bool color : {true, false}) {
      SCOPED_TRACE("algo " + std::to_string(c.algo) + (color ? " colour" : " grey"));
      overlay(c.algo, r.im, g.im, b.im, lab.im, color, const_cast<char *>(name.c_str()));
      std::vector<uint8_t> rgb = read_overlay(name, rs, cs);
      // Fatal, because the loop below indexes rgb up to 3 * rs * cs.
      ASSERT_EQ(rgb.size(), size_t(3 * rs * cs));
      for (int i = 0; i < rs * cs; i++) {
        // Without colour the red plane fills all three channels, although different g and b planes
        // are passed; boundary pixels keep the full mark colour in both modes.
        std::vector<uint8_t> want = {r0[i], color ? g0[i] : r0[i], color ? b0[i] : r0[i]};
        if (bnd[i]) want = {c.colour[0], c.colour[1], c.colour[2]};
        EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3), want)
            << "pixel " << i;
      }
      EXPECT_EQ(r.pixels(), r0);
      EXPECT_EQ(g.pixels(), g0);
      EXPECT_EQ(b.pixels(), b0);
      EXPECT_EQ(lab.pixels(), labels(rs, cs, [](int x, int) { return x < 3 ? 0 : 255; }));
    }
  }
}

TEST_F(OverlayTest, UniformLabelsGiveTheInputImage) {
  // One label everywhere has no border, so no pixel is painted.
  Image uniform(rs, cs, std::vector<uint8_t>(rs * cs, 255));
  overlay(1, r.im, g.im, b.im, uniform.im, true, const_cast<char *>(name.c_str()));
  std::vector<uint8_t> rgb = read_overlay(name, rs, cs), want;
  for (int i = 0; i < rs * cs; i++)
    want.insert(want.end(), {r.bytes()[i], g.bytes()[i], b.bytes()[i]});
  EXPECT_EQ(rgb, want);
}

TEST_F(OverlayTest, OtherAlgorithmsWriteNothing) {
  for (int algo : {0, 4, -1}) {
    overlay(algo, r.im, g.im, b.im, lab.im, true, const_cast<char *>(name.c_str()));
    // The folder is new for each test, so even an empty file created by the call would show here.
    EXPECT_FALSE(testsupport::file_exists(name)) << "algo " << algo;
  }
}

TEST_F(OverlayTest, LabelImageOfAnotherSizeEndsTheProcess) {
  // One column narrower than the planes. The call ends its process, so it runs in the child of the
  // death test.
  Image small(rs - 1, cs, std::vector<uint8_t>((rs - 1) * cs, 0));
  EXPECT_EXIT(overlay(2, r.im, g.im, b.im, small.im, false, const_cast<char *>(name.c_str())),
              ::testing::ExitedWithCode(1), "lmax: incompatible image sizes");
}

// Images of 2000 x 2000 (4 MB each), for the address space capped a little
// above what the process holds.
struct OverlayDeathTest : ::testing::Test {
  static constexpr int n = 2000;
  TempDir dir;
  std::string name = dir / "overlay.ppm";
  Image grey{n, n, std::vector<uint8_t>(n *n, 7)}, lab{n, n, std::vector<uint8_t>(n *n, 1)};
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations cannot fail here";
  }
};

// Refused when the cap is just above what the process holds.
TEST_F(OverlayDeathTest, AllocationFailureEndsWithStatus1) {
  struct Case {
    const char *what;
    std::function<void()> call;
    // Bytes allowed above what the process holds. With 1 MB not even one 4 MB plane fits; with 9
    // MB two fit but a third does not, so overlay gets past its boundary image and fails while
    // copying planes.
    size_t headroom;
    const char *message;
  };
  const std::vector<Case> cases = {
      {"boundary", [&] { boundary(lab.im); }, 1 << 20, "boundary : allocimage failed\n"},
      {"mult_image_value", [&] { mult_image_value(lab.im, 1.0); }, 1 << 20,
       "mult_image_value : allocimage failed\n"},
      {"overlay", [&] { overlay(1, grey.im, NULL, NULL, lab.im, false, &name[0]); }, 9 << 20,
       "overlay : copyimage failed\n"},
  };
  for (const Case &c : cases) {
    // The cap is set inside the statement, which runs in a child process, so the next case starts
    // without it.
    EXPECT_EXIT(
        {
          testsupport::cap_address_space(c.headroom);
          c.call();
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.what;
  }
}

// The overlay on a stream: the bytes of the overlay by name, the stream
// flushed and left open at their end; nothing for an algorithm without a colour.
TEST_F(OverlayTest, OnAStreamWritesTheSameBytesAndLeavesItOpen) {
  const std::string streamed = dir / "streamed.ppm";
  for (int algo : {1, 2, 3, 0}) {
    SCOPED_TRACE("algo " + std::to_string(algo));
    // The old content must be gone after the overlay by name, or the comparison below fails.
    testsupport::write_file(name, "earlier");
    overlay(algo, r.im, g.im, b.im, lab.im, true, const_cast<char *>(name.c_str()));
    FILE *fd = fopen(streamed.c_str(), "wb");
    ASSERT_NE(fd, nullptr);
    foverlay(algo, r.im, g.im, b.im, lab.im, true, fd, "any name");
    // Read before fclose, so bytes still waiting in the stream's buffer would be missing. For 7 x
    // 6 the size is 126 + 17 = 143.
    EXPECT_EQ(testsupport::read_file(streamed).size(),
              algo == 0 ? 0u : 3u * rs * cs + 17)  // "P6\n##rgb\n7 6\n255\n"
        << "not flushed";
    fputs("END", fd);
    fclose(fd);
    // For algorithm 0 nothing is expected on the stream, while the named file may still hold the
    // earlier text, so it is not read.
    const std::string by_name = algo == 0 ? "" : testsupport::read_file(name);
    EXPECT_EQ(testsupport::read_file(streamed), by_name + "END");
  }
}

// Writing takes no block of the whole colour image: an address space that
// holds the four planes of 2000 x 2000 and little more is enough.
TEST_F(OverlayDeathTest, WritingNeedsNoMemoryBeyondThePlanes) {
  // The four planes take 16 MB of the 18 MB; a 12 MB block for the interleaved colours would not
  // fit as well. The explicit exit is needed because a death test fails when its statement
  // returns.
  EXPECT_EXIT(
      {
        testsupport::cap_address_space(18 << 20);
        overlay(1, grey.im, NULL, NULL, lab.im, false, &name[0]);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The child wrote into the folder of the parent's fixture, so the parent can check that the file
  // is complete: 12000023 bytes.
  EXPECT_EQ(testsupport::read_file(name).size(), 3u * n * n + 23);  // "P6\n##rgb\n2000 2000\n255\n"
}

}  // namespace
