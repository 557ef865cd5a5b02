// Image records, the readers and the writers of the PGM/PPM family.

#include "imagelib/image.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Bytes per element of each type code, by code: 0, 1, 2, 4, 5 and 9 are types.
size_t element_bytes(int dt) {
  // Codes without a type have the entry 0, and the array ends at code 9. dt must lie within 0 to
  // 9; the index is not checked.
  static const size_t sizes[10] = {1, 1, 2, 0, 4, 4, 0, 0, 0, 8};
  return sizes[dt];
}

// The cast on the first factor carries the whole product in size_t, so it does not wrap at the
// range of int. A 4 x 3 x 2 image with 2 times and 3 bands of doubles takes 144 * 8 = 1152 bytes.
size_t buffer_bytes(const xvimage *im) {
  return (size_t)im->row_size * im->col_size * im->depth_size * im->time_size * im->num_data_bands *
         element_bytes(im->data_storage_type);
}

// The whole pixel buffer as bytes.
std::string pixels_of(const xvimage *im) {
  // The length is passed along so that zero bytes in the buffer do not end the string.
  return std::string((const char *)im->image_data, buffer_bytes(im));
}

template <typename T>
std::string bytes_of(const std::vector<T> &values) {
  return std::string((const char *)values.data(), values.size() * sizeof(T));
}

// A new image of the given shape holding `pixels` (raw bytes, at most the
// buffer's size) and voxel sizes.
xvimage *image_of(int rs, int cs, int ds, int nb, int dt, const std::string &pixels,
                  double xdim = 0.0, double ydim = 0.0, double zdim = 0.0) {
  // Allocation leaves the buffer zero-filled, so pixels may be shorter than the buffer or empty
  // and the rest stays 0. The time size is fixed at 1. A refused shape gives NULL, and a good
  // image is the caller's to release with freeimage.
  xvimage *im = allocmultimage(NULL, rs, cs, ds, 1, nb, dt);
  if (im == NULL) return NULL;
  memcpy(im->image_data, pixels.data(), std::min(pixels.size(), buffer_bytes(im)));
  im->xdim = xdim;
  im->ydim = ydim;
  im->zdim = zdim;
  return im;
}

// Number of open file descriptors of this process.
int open_fds() {
  // The directory iterator itself holds a descriptor while it counts, so the number is one too
  // high. That is the same in each call, and the tests compare two such counts with each other.
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    n++;
  return n;
}

// ------------------------------------------------------------- records

TEST(AllocImage, RefusesBadDataTypesBeforeAllocating) {
  // 3, 6, 7 and 8 are gaps between the valid codes; 10, -1 and 100 lie outside their range. Each
  // allocator must put its own name in the message. A capture has to be read with
  // GetCapturedStderr before the next one starts, because googletest allows one at a time.
  for (int dt : {3, 6, 7, 8, 10, -1, 100}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocimage(NULL, 4, 3, 1, dt), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "allocimage : bad data type " + std::to_string(dt) + "\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocmultimage("n", 4, 3, 1, 2, 2, dt), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "allocmultimage : bad data type " + std::to_string(dt) + "\n");
  }
}

TEST(AllocImage, NewImagesAreZeroFilledWithTheirSizes) {
  for (int dt : {DT_CODE0, DT_BYTE, DT_UINT16, DT_INT32, DT_FLOAT, DT_DOUBLE}) {
    SCOPED_TRACE(dt);
    xvimage *single = allocimage(NULL, 4, 3, 2, dt);
    xvimage *multi = allocmultimage(NULL, 4, 3, 2, 2, 3, dt);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(multi, nullptr);
    for (xvimage *im : {single, multi}) {
      EXPECT_EQ(im->name, nullptr);
      EXPECT_EQ(im->row_size, 4);
      EXPECT_EQ(im->col_size, 3);
      EXPECT_EQ(im->depth_size, 2);
      EXPECT_EQ(im->data_storage_type, dt);
      EXPECT_EQ(im->xdim, 0.0);
      EXPECT_EQ(im->ydim, 0.0);
      EXPECT_EQ(im->zdim, 0.0);
      EXPECT_EQ(pixels_of(im), std::string(buffer_bytes(im), '\0'));
    }
    EXPECT_EQ(single->time_size, 1);
    EXPECT_EQ(single->num_data_bands, 1);
    EXPECT_EQ(multi->time_size, 2);
    EXPECT_EQ(multi->num_data_bands, 3);
    EXPECT_EQ(buffer_bytes(multi), 4 * 3 * 2 * 2 * 3 * element_bytes(dt));
    freeimage(single);
    freeimage(multi);
  }
}

TEST(AllocImage, KeepsItsOwnCopyOfTheName) {
  // An array and not a pointer to a literal, as the test changes the caller's text afterwards. If
  // the record shared it, its name would then read "xbc".
  char name[] = "abc";
  xvimage *im = allocimage(name, 2, 2, 1, DT_BYTE);
  ASSERT_NE(im, nullptr);
  name[0] = 'x';
  EXPECT_STREQ(im->name, "abc");
  EXPECT_NE(im->name, name);
  freeimage(im);
}

TEST(AllocImage, RefusesSizesOutsideTheModel) {
  // The limit is on bytes and applies to the product of all five sizes. 46341 * 46341 = 2147488281
  // is just above the largest int, 2147483647. 2^29 elements would fit, but at 4 bytes each they
  // make 2^31. 2 * 2 * 2 * 2 * 2^28 is 2^32, which would wrap to 0 in 32 bits. Negative sizes are
  // refused with the same message.
  struct Case {
    int rs, cs, ds, ts, nb, dt;
  } cases[] = {
      {-1, 3, 1, 1, 1, DT_BYTE},
      {3, 2, -4, 1, 1, DT_BYTE},
      {3, 2, 1, 1, -2, DT_DOUBLE},
      {65536, 65536, 1, 1, 1, DT_BYTE},
      {46341, 46341, 1, 1, 1, DT_BYTE},
      {1 << 29, 1, 1, 1, 1, DT_INT32},
      {1 << 20, 1, 1, 1 << 9, 1, DT_DOUBLE},
      {2, 2, 2, 2, 1 << 28, DT_BYTE},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(allocmultimage(NULL, c.rs, c.cs, c.ds, c.ts, c.nb, c.dt), nullptr);
    char expected[128];
    snprintf(expected, sizeof expected, "allocmultimage : bad image size %d %d %d %d %d\n", c.rs,
             c.cs, c.ds, c.ts, c.nb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  }
  // An empty image is in the model.
  xvimage *empty = allocimage(NULL, 0, 3, 1, DT_BYTE);
  // Zero columns mean zero bytes of pixels, yet image_data must not be null, so code that takes a
  // null buffer for a failed allocation still works with an empty image.
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty->image_data, nullptr);
  freeimage(empty);
}

TEST(CopyImage, DuplicatesPixelsAndNameButNotVoxelSizes) {
  for (int dt : {DT_BYTE, DT_INT32, DT_FLOAT, DT_DOUBLE}) {
    SCOPED_TRACE(dt);
    xvimage *f = allocmultimage("source", 2, 2, 1, 2, 3, dt);
    ASSERT_NE(f, nullptr);
    unsigned char *p = (unsigned char *)f->image_data;
    // Byte i becomes i * 7 + 1 modulo 256. As 7 is odd, no value comes twice within 256 bytes, and
    // the largest buffer here has 24 * 8 = 192, so a byte copied to the wrong place is seen.
    for (size_t i = 0; i < buffer_bytes(f); i++) p[i] = (unsigned char)(i * 7 + 1);
    // Set to 1 so that the zeros expected in the copy show that voxel sizes are left behind. A
    // caller that needs them has to carry them over itself.
    f->xdim = f->ydim = f->zdim = 1.0;
    xvimage *copy = copyimage(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->row_size, 2);
    EXPECT_EQ(copy->col_size, 2);
    EXPECT_EQ(copy->depth_size, 1);
    EXPECT_EQ(copy->time_size, 2);
    EXPECT_EQ(copy->num_data_bands, 3);
    EXPECT_EQ(copy->data_storage_type, dt);
    EXPECT_EQ(pixels_of(copy), pixels_of(f));
    EXPECT_NE(copy->image_data, f->image_data);
    EXPECT_STREQ(copy->name, "source");
    EXPECT_NE(copy->name, f->name);
    EXPECT_EQ(copy->xdim, 0.0);
    EXPECT_EQ(copy->ydim, 0.0);
    EXPECT_EQ(copy->zdim, 0.0);
    freeimage(copy);
    freeimage(f);
  }
  xvimage *unnamed = allocimage(NULL, 2, 2, 1, DT_DOUBLE);
  xvimage *copy = copyimage(unnamed);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->name, nullptr);
  EXPECT_EQ(buffer_bytes(copy), 32u);
  freeimage(copy);
  freeimage(unnamed);
}

TEST(CopyImage, RefusesTypesItCannotCopy) {
  struct Case {
    int dt;
    const char *message;
  } cases[] = {
      {DT_UINT16, "copyimage : bad data type 2\n"},
      {DT_CODE0, "copyimage : bad data type 0\n"},
      {3, "allocmultimage : bad data type 3\ncopyimage : allocimage failed\n"},
  };
  for (const Case &c : cases) {
    xvimage *f = allocimage("f", 2, 2, 1, DT_BYTE);
    // The code is overwritten after a good allocation, which gives a record whose type the
    // allocator itself may refuse. Codes 0 and 2 can be allocated but not copied, so one message
    // results; code 3 fails in allocmultimage first and gives two.
    f->data_storage_type = c.dt;
    testing::internal::CaptureStderr();
    EXPECT_EQ(copyimage(f), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    freeimage(f);
  }
}

// ------------------------------------------------------------- readers

struct ReaderTest : testing::Test {
  TempDir dir;
  // Each call writes the same file name, so a case replaces the file of the case before it.
  std::string put(const std::string &bytes) {
    std::string name = dir / "in.pgm";
    write_file(name, bytes);
    return name;
  }
};

struct GreyCase {
  const char *what;
  std::string file;
  int rs, cs, ds, nb, dt;
  double xdim, ydim, zdim;
  std::string pixels;
};

std::vector<GreyCase> grey_cases() {
  // The byte images need 4 * 3 * 2 = 24 bytes; the int32 image has 4 * 3 * 2 * 3 = 72 values of 4
  // bytes, 288 in all. The ramp from 0 to 23 includes 10 and 13, so a reader that treated a raw
  // body as lines of text would be noticed.
  std::string b24(24, 'q'), b288(288, '\x5a');
  for (int i = 0; i < 24; i++) b24[i] = (char)i;
  // Voxel sizes are 1 when the header does not give them. In ASCII byte bodies 300 is 0x12c and
  // keeps 0x2c, and -1 keeps 0xff; with the maximum 65535 the values are scaled down, 511 to 1 and
  // 255 to 0. For int32, 4294967295 has the same 32 bits as -1. Expected bytes that contain a zero
  // are built with an explicit length, since a bare literal would stop there.
  return {
      {"one-line header", "P5 3 2 255\nabcdef", 3, 2, 1, 1, DT_BYTE, 1, 1, 1, "abcdef"},
      {"comment and #xdim", "P5\n# made here\n#xdim 0.5\n3 2\n255\nabcdef", 3, 2, 1, 1, DT_BYTE,
       0.5, 1, 1, "abcdef"},
      {"later voxel line wins, bad number ignored, blank-led line is a comment",
       "P5\n#xdim 2\n#xdim 3\n#ydim nope\n#zdim 0.25\n\n 9 9\n3 2\n255\nabcdef", 3, 2, 1, 1,
       DT_BYTE, 3, 1, 0.25, "abcdef"},
      {"size line of three", "P5\n4 3 2\n255\n" + b24, 4, 3, 2, 1, DT_BYTE, 1, 1, 1, b24},
      {"size line of four", "P8\n4 3 2 3\n255\n" + b288, 4, 3, 2, 3, DT_INT32, 1, 1, 1, b288},
      {"P7 reads like P5", "P7\n2 2 2\n255\n" + b24.substr(0, 8), 2, 2, 2, 1, DT_BYTE, 1, 1, 1,
       b24.substr(0, 8)},
      {"raw max value ignored", "P5\n2 1\n1\n\xff\x80", 2, 1, 1, 1, DT_BYTE, 1, 1, 1, "\xff\x80"},
      {"header line longer than the buffer",
       "P5\n#" + std::string(15000, 'x') + "\n#xdim 7\n3 2\n255\nabcdef", 3, 2, 1, 1, DT_BYTE, 7, 1,
       1, "abcdef"},
      {"raw float", "P9\n2 1\n0\n" + bytes_of<float>({0.5f, -3e7f}), 2, 1, 1, 1, DT_FLOAT, 1, 1, 1,
       bytes_of<float>({0.5f, -3e7f})},
      {"raw double", "PC\n1 1 2\n0\n" + bytes_of<double>({0.1, -1e300}), 1, 1, 2, 1, DT_DOUBLE, 1,
       1, 1, bytes_of<double>({0.1, -1e300})},
      {"ASCII bytes keep their low 8 bits", "P2\n5 1\n255\n0 255 300 -1\n+7", 5, 1, 1, 1, DT_BYTE,
       1, 1, 1, std::string("\x00\xff\x2c\xff\x07", 5)},
      {"ASCII 16-bit bytes are scaled down", "P2 3 1 65535\n65535 511\n255", 3, 1, 1, 1, DT_BYTE, 1,
       1, 1, std::string("\xff\x01\x00", 3)},
      {"ASCII int32", "PB\n3 1\n0\n-7 2147483647\n4294967295\n", 3, 1, 1, 1, DT_INT32, 1, 1, 1,
       bytes_of<int32_t>({-7, 2147483647, -1})},
      {"ASCII float", "PA\n3 1\n1\n0.5 -2.25\t1e3\n", 3, 1, 1, 1, DT_FLOAT, 1, 1, 1,
       bytes_of<float>({0.5f, -2.25f, 1000.0f})},
      {"ASCII double", "PD\n#zdim 2\n2 1 1\n1\n\n\n  0.1\n\n-3 ", 2, 1, 1, 1, DT_DOUBLE, 1, 1, 2,
       bytes_of<double>({0.1, -3.0})},
  };
}

TEST_F(ReaderTest, ReadsEveryGreyHeaderAndBody) {
  for (const GreyCase &c : grey_cases()) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    xvimage *im = readimage(put(c.file).c_str());
    // Nothing may be printed for an accepted file, however odd its header. The capture is closed
    // before the ASSERT, which could otherwise leave the test with stderr still captured.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(im->name, nullptr);
    EXPECT_EQ(im->row_size, c.rs);
    EXPECT_EQ(im->col_size, c.cs);
    EXPECT_EQ(im->depth_size, c.ds);
    EXPECT_EQ(im->time_size, 1);
    EXPECT_EQ(im->num_data_bands, c.nb);
    EXPECT_EQ(im->data_storage_type, c.dt);
    EXPECT_EQ(im->xdim, c.xdim);
    EXPECT_EQ(im->ydim, c.ydim);
    EXPECT_EQ(im->zdim, c.zdim);
    EXPECT_EQ(pixels_of(im), c.pixels);
    freeimage(im);
  }
}

struct FailCase {
  const char *what;
  std::string file;
  std::string message;
};

std::vector<FailCase> grey_failures() {
  // Short raw bodies are counted in whole elements: 5 bytes of int32 give 1 of 2. Values in ASCII
  // bodies are numbered from 1. The size limit follows the bytes: 32768 * 16384 is 2^29 floats, or
  // 2^31 bytes. A size beyond 64 bits is reported as 4611686018427387904, which is 2^62. Sizes are
  // judged before the body, so the files with bad sizes need no pixels.
  return {
      {"empty file", "", "readimage: fgets returned without reading\n"},
      {"no P", "Q5\n3 2\n255\nabcdef", "readimage : invalid image format\n"},
      {"colour letter 6", "P6\n1 1\n255\nabc", "readimage : invalid image format : P6\n"},
      {"colour letter 3", "P3\n1 1\n255\n1 2 3", "readimage : invalid image format : P3\n"},
      {"letter 1", "P1\n1 1\n1", "readimage : invalid image format : P1\n"},
      {"letter 4", "P4\n1 1\n", "readimage : invalid image format : P4\n"},
      {"letter E", "PE\n1 1\n", "readimage : invalid image format : PE\n"},
      {"no size line", "P5\n# only a comment\n", "readimage: fgets returned without reading\n"},
      {"no max-value line", "P5\n3 2\n", "readimage: fgets returned without reading\n"},
      {"size line of one", "P5\n3\n255\nabc", "readimage : invalid image format\n"},
      {"wrong ndgmax", "P2\n1 1\n1000\n5", "readimage : wrong ndgmax = 1000\n"},
      {"missing ndgmax", "P2\n1 1\nx\n5", "readimage : wrong ndgmax = 0\n"},
      {"16-bit raw bytes", "P5\n2 1\n65535\nabcd",
       "readimage : wrong ndgmax = 65535 : samples of more than one byte are not read\n"},
      {"16-bit 3-D raw bytes", "P7 1 1 256\nab",
       "readimage : wrong ndgmax = 256 : samples of more than one byte are not read\n"},
      {"raw byte body one short", "P5\n3 2\n255\nabcde",
       "readimage : fread failed : 6 asked ; 5 read\n"},
      {"raw int32 body short", "P8\n2 1\n0\nabcde",
       "readimage : fread failed : 2 asked ; 1 read\n"},
      {"raw double body empty", "PC 2 2 0\n", "readimage : fread failed : 4 asked ; 0 read\n"},
      {"zero columns", "P5\n0 2\n255\n", "readimage : image size not positive: 0 2 1 1\n"},
      {"negative rows", "P5 3 -2 255\n", "readimage : image size not positive: 3 -2 1 1\n"},
      {"zero bands", "P8\n1 1 1 0\n0\n", "readimage : image size not positive: 1 1 1 0\n"},
      {"element count too large", "P5\n65536 65536\n255\n",
       "readimage : image too large: 65536 65536 1 1\n"},
      {"byte count too large", "P9\n32768 16384\n0\n",
       "readimage : image too large: 32768 16384 1 1\n"},
      {"planes times bands too large", "PC\n1 1 65536 32768\n0\n",
       "readimage : image too large: 1 1 65536 32768\n"},
      {"size beyond 64 bits", "P5\n3 99999999999999999999999\n255\n",
       "readimage : image too large: 3 4611686018427387904 1 1\n"},
      {"ASCII byte body short", "P2\n3 1\n255\n1 2\n",
       "readimage : body too short : 3 values asked ; 2 read\n"},
      {"ASCII byte non-number", "P2\n3 1\n255\n1 x 2\n",
       "readimage : not a number in body at value 2\n"},
      {"ASCII byte with a fraction", "P2\n2 1\n255\n1.5 2\n",
       "readimage : not a number in body at value 1\n"},
      {"ASCII int32 trailing letters", "PB\n2 1\n0\n3 12abc\n",
       "readimage : not a number in body at value 2\n"},
      {"ASCII int32 beyond 64 bits", "PB\n1 1\n0\n99999999999999999999\n",
       "readimage : not a number in body at value 1\n"},
      {"ASCII int32 sign alone", "PB\n1 1\n0\n- 3\n",
       "readimage : not a number in body at value 1\n"},
      {"ASCII float short", "PA\n2 2\n1\n0.5 1 2\n",
       "readimage : body too short : 4 values asked ; 3 read\n"},
      {"ASCII float bad number", "PA\n2 1\n1\n0.5 1.2.3\n",
       "readimage : not a number in body at value 2\n"},
      {"ASCII double empty body", "PD\n1 1\n1\n",
       "readimage : body too short : 1 values asked ; 0 read\n"},
      {"ASCII double word", "PD\n1 1\n1\nabc\n", "readimage : not a number in body at value 1\n"},
  };
}

TEST_F(ReaderTest, RefusesMalformedGreyFilesAndClosesThem) {
  // Taken before the first read. A reader that returned early without closing its file would raise
  // the count by one for each such case.
  int fds = open_fds();
  for (const FailCase &c : grey_failures()) {
    SCOPED_TRACE(c.what);
    std::string name = put(c.file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readimage(name.c_str()), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(open_fds(), fds);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(readimage((dir / "absent.pgm").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "readimage: file not found: " + (dir / "absent.pgm") + "\n");
}

struct ColourCase {
  const char *what;
  std::string file;
  int rs, cs;
  std::string r, g, b;
};

// Interleaved samples are split into one plane per colour: 1 2 3 4 5 6 gives r = 1 4, g = 2 5 and
// b = 3 6. ASCII values keep their low 8 bits, so 300 becomes 0x2c. The third size 9 is ignored,
// and the voxel sizes stay 0, not 1 as with readimage.
TEST_F(ReaderTest, ReadsColourFilesIntoThreePlanes) {
  ColourCase cases[] = {
      {"raw with ##rgb comment", "P6\n##rgb\n2 1\n255\n\x01\x02\x03\x04\x05\x06", 2, 1, "\x01\x04",
       "\x02\x05", "\x03\x06"},
      {"one-line header", "P6 1 2 255\nabcdef", 1, 2, "ad", "be", "cf"},
      {"raw max value ignored, voxel lines are comments", "P6\n#xdim 5\n1 1\n7\nxyz", 1, 1, "x",
       "y", "z"},
      {"ASCII with extra size numbers", "P3\n# c\n2 1 9\n255\n1 2 3\n300 5 -1\n", 2, 1, "\x01\x2c",
       "\x02\x05", "\x03\xff"},
  };
  for (const ColourCase &c : cases) {
    SCOPED_TRACE(c.what);
    xvimage *r = NULL, *g = NULL, *b = NULL;
    testing::internal::CaptureStderr();
    ASSERT_EQ(readrgbimage(put(c.file).c_str(), &r, &g, &b), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (xvimage *im : {r, g, b}) {
      EXPECT_EQ(im->row_size, c.rs);
      EXPECT_EQ(im->col_size, c.cs);
      EXPECT_EQ(im->depth_size, 1);
      EXPECT_EQ(im->data_storage_type, DT_BYTE);
      EXPECT_EQ(im->name, nullptr);
      EXPECT_EQ(im->xdim, 0.0);
    }
    EXPECT_EQ(pixels_of(r), c.r);
    EXPECT_EQ(pixels_of(g), c.g);
    EXPECT_EQ(pixels_of(b), c.b);
    freeimage(r);
    freeimage(g);
    freeimage(b);
  }
}

TEST_F(ReaderTest, RefusesMalformedColourFilesAndHandsNothingOver) {
  // The size limit counts all three samples of a pixel: 30000 * 30000 = 900000000 is below the
  // largest int, three times that is above it. An ASCII maximum of 1023 is refused here, whereas
  // readimage accepts 65535 for ASCII grey files and scales the values down.
  FailCase cases[] = {
      {"empty file", "", "readrgbimage: fgets returned without reading\n"},
      {"grey letter", "P5\n1 1\n255\na", "readrgbimage : invalid image format\n"},
      {"no P", "p6\n1 1\n255\nabc", "readrgbimage : invalid image format\n"},
      {"no size line", "P6\n# c\n", "readrgbimage: fgets returned without reading\n"},
      {"size line of one", "P6\n2\n255\nabcdef", "readrgbimage : invalid image format\n"},
      {"16-bit raw colour", "P6\n1 1\n65535\nabcdef",
       "readrgbimage : wrong ndgmax = 65535 : samples of more than one byte are not read\n"},
      {"16-bit ASCII colour", "P3\n1 1\n1023\n1000 2 3\n",
       "readrgbimage : wrong ndgmax = 1023 : samples of more than one byte are not read\n"},
      {"no max-value line", "P6\n2 1\n", "readrgbimage: fgets returned without reading\n"},
      {"raw body one short", "P6\n2 1\n255\nabcde",
       "readrgbimage : fread failed : 6 asked ; 5 read\n"},
      {"raw body one short, many pixels", "P6\n300 300\n255\n" + std::string(269999, 'x'),
       "readrgbimage : fread failed : 270000 asked ; 269999 read\n"},
      {"ASCII body short", "P3\n2 1\n255\n1 2 3 4 5\n",
       "readrgbimage : body too short : 6 values asked ; 5 read\n"},
      {"ASCII non-number", "P3\n1 1\n255\n1 two 3\n",
       "readrgbimage : not a number in body at value 2\n"},
      {"zero columns", "P6\n0 1\n255\n", "readrgbimage : image size not positive: 0 1 1 1\n"},
      {"three samples too many bytes", "P6 30000 30000 255\n",
       "readrgbimage : image too large: 30000 30000 1 1\n"},
  };
  int fds = open_fds();
  for (const FailCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = put(c.file);
    // The three pointers start at a dummy record, so finding them null afterwards proves that
    // readrgbimage itself cleared them on failure. A caller can rely on them even without having
    // set them first.
    xvimage dummy{}, *r = &dummy, *g = &dummy, *b = &dummy;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readrgbimage(name.c_str(), &r, &g, &b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(open_fds(), fds);
  }
  xvimage *r, *g, *b;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readrgbimage((dir / "absent.ppm").c_str(), &r, &g, &b), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "readrgbimage: file not found: " + (dir / "absent.ppm") + "\n");
}

// ------------------------------------------------------------- writers

typedef void (*Writer)(xvimage *, const char *);

struct WriteCase {
  const char *what;
  Writer writer;
  int rs, cs, ds, nb, dt;
  std::string pixels;
  double xdim, ydim, zdim;
  std::string expected;
};

std::vector<WriteCase> write_cases() {
  std::string sevens(6, 7), b52(52, 'k'), b26(26, 'z'), b32(32, 'w');
  std::string u16 = bytes_of<uint16_t>({1, 0x1234});
  std::string i32 = bytes_of<int32_t>({-5, 7});
  std::string f32 = bytes_of<float>({0.5f, -2.25f});
  std::string f64 = bytes_of<double>({1e20, 0.125});
  // writeimage picks the form: raw as soon as a size reaches 26, there is more than one band or
  // the type is uint16, otherwise ASCII. Voxel lines depend on xdim alone, so ydim 3 with xdim 0
  // writes none; raw 2-D files leave out zdim, and ASCII 2-D files have no voxel lines. Aligned
  // ASCII bytes take three places and a space, and an empty line comes before each plane.
  return {
      {"small byte image goes ASCII", writeimage, 3, 2, 1, 1, DT_BYTE, sevens, 0, 0, 0,
       "P2\n3 2\n255\n\n\n  7   7   7 \n  7   7   7 \n"},
      {"26 columns go raw", writeimage, 26, 2, 1, 1, DT_BYTE, b52, 0, 0, 0,
       "P5\n26 2\n255\n" + b52},
      {"26 planes go raw", writeimage, 1, 1, 26, 1, DT_BYTE, b26, 0, 0, 0,
       "P5\n1 1 26\n255\n" + b26},
      {"bands go raw", writeimage, 4, 4, 1, 2, DT_BYTE, b32, 0, 0, 0, "P5\n4 4 1 2\n255\n" + b32},
      {"uint16 goes raw", writeimage, 2, 1, 1, 1, DT_UINT16, u16, 0, 0, 0,
       "P5\n2 1\n65535\n" + u16},
      {"raw 2-D voxel sizes", writerawimage, 2, 1, 1, 1, DT_BYTE, "\x01\x02", 1, 1, 1,
       "P5\n#xdim 1\n#ydim 1\n2 1\n255\n\x01\x02"},
      {"ASCII 2-D has no voxel sizes", writeascimage, 2, 1, 1, 1, DT_BYTE, "\x01\x02", 1, 1, 1,
       "P2\n2 1\n255\n\n\n  1   2 \n"},
      {"raw 3-D voxel sizes, xdim decides", writerawimage, 1, 1, 2, 1, DT_BYTE, "ab", 0.5, 0, 2,
       "P5\n#xdim 0.5\n#ydim 0\n#zdim 2\n1 1 2\n255\nab"},
      {"raw 3-D without xdim", writerawimage, 1, 1, 2, 1, DT_BYTE, "ab", 0, 3, 3,
       "P5\n1 1 2\n255\nab"},
      {"raw 3-D with bands", writerawimage, 1, 1, 2, 2, DT_BYTE, "abcd", 0, 0, 0,
       "P5\n1 1 2 2\n255\nabcd"},
      {"ASCII 3-D", writeimage, 2, 1, 2, 1, DT_BYTE, "\x01\x02\x03\x04", 1, 2, 3,
       "P2\n#xdim 1\n#ydim 2\n#zdim 3\n2 1 2\n255\n\n\n  1   2 \n\n  3   4 \n"},
      {"raw int32", writerawimage, 2, 1, 1, 1, DT_INT32, i32, 0, 0, 0,
       "P8\n2 1\n4294967295\n" + i32},
      {"raw float", writerawimage, 2, 1, 1, 1, DT_FLOAT, f32, 0, 0, 0, "P9\n2 1\n0\n" + f32},
      {"raw double", writerawimage, 2, 1, 1, 1, DT_DOUBLE, f64, 0, 0, 0, "PC\n2 1\n0\n" + f64},
      {"ASCII int32", writeimage, 2, 1, 1, 1, DT_INT32, i32, 0, 0, 0,
       "PB\n2 1\n4294967295\n\n\n-5 7 \n"},
      {"ASCII float", writeimage, 2, 1, 1, 1, DT_FLOAT, f32, 0, 0, 0,
       "PA\n2 1\n1\n\n\n     0.5    -2.25 \n"},
      {"ASCII double", writeimage, 1, 2, 1, 1, DT_DOUBLE, f64, 0, 0, 0,
       "PD\n1 2\n1\n\n\n   1e+20 \n   0.125 \n"},
      {"ASCII bytes of 8000 pixels are aligned", writeascimage, 8000, 1, 1, 1, DT_BYTE, "", 0, 0, 0,
       "P2\n8000 1\n255\n\n\n" +
           [] {
             // 8000 pixels is the last count written in the aligned form of 4 characters per byte
             // value. One pixel more, in the next case, switches to the bare value and a space.
             std::string s;
             for (int i = 0; i < 8000; i++) s += "  0 ";
             return s;
           }() +
           "\n"},
      {"ASCII bytes of more pixels are not", writeascimage, 8001, 1, 1, 1, DT_BYTE, "", 0, 0, 0,
       "P2\n8001 1\n255\n\n\n" +
           [] {
             std::string s;
             for (int i = 0; i < 8001; i++) s += "0 ";
             return s;
           }() +
           "\n"},
      {"ASCII writer leaves an unknown type empty", writeascimage, 2, 1, 1, 1, DT_UINT16, u16, 0, 0,
       0, ""},
  };
}

TEST(Writers, WriteTheExactBytesOfEachFormat) {
  TempDir dir;
  for (const WriteCase &c : write_cases()) {
    SCOPED_TRACE(c.what);
    std::string name = dir / "out.pgm";
    write_file(name, std::string(100000, 'J'));  // an older, longer file is replaced
    xvimage *im = image_of(c.rs, c.cs, c.ds, c.nb, c.dt, c.pixels, c.xdim, c.ydim, c.zdim);
    ASSERT_NE(im, nullptr);
    c.writer(im, name.c_str());
    EXPECT_EQ(read_file(name), c.expected);
    freeimage(im);
  }
}

typedef void (*StreamWriter)(xvimage *, FILE *, const char *);

// Pairs each writer by name with its stream form by comparing function pointers. Whatever is
// neither writeimage nor writerawimage is taken for writeascimage, so a further writer in
// write_cases needs its own line here.
StreamWriter stream_form(Writer w) {
  if (w == writeimage) return fwriteimage;
  if (w == writerawimage) return fwriterawimage;
  return fwriteascimage;
}

// Each stream writer writes what its writer by name writes, from where the
// stream stands, and leaves the stream flushed and open.
TEST(Writers, StreamWritersWriteTheSameBytesAndLeaveTheStreamOpen) {
  TempDir dir;
  for (const WriteCase &c : write_cases()) {
    SCOPED_TRACE(c.what);
    std::string name = dir / "out.pgm";
    xvimage *im = image_of(c.rs, c.cs, c.ds, c.nb, c.dt, c.pixels, c.xdim, c.ydim, c.zdim);
    ASSERT_NE(im, nullptr);
    FILE *fd = fopen(name.c_str(), "wb");
    ASSERT_NE(fd, nullptr);
    fputs("BEFORE", fd);
    stream_form(c.writer)(im, fd, "another name");
    // The file is read by name while fd is still open, so bytes left in fd's buffer would be
    // missing here.
    EXPECT_EQ(read_file(name), "BEFORE" + c.expected) << "not flushed";
    // This text arrives only if the writer left the stream open, and the final content shows that
    // the position was at the end of the image.
    fputs("AFTER", fd);
    EXPECT_EQ(fclose(fd), 0);
    EXPECT_EQ(read_file(name), "BEFORE" + c.expected + "AFTER");
    freeimage(im);
  }
}

TEST(Writers, TheColourStreamWriterInterleavesAcrossItsBuffer) {
  // More pixels than one pass of the writer's buffer takes, in three planes
  // that differ everywhere.
  const int rs = 5000, cs = 3, n = rs * cs;
  std::string r, g, b, want = "P6\n##rgb\n5000 3\n255\n";
  // The periods 251, 241 and 239 are different primes, so the three planes drift against each
  // other, and pixels taken from a wrong offset or plane give other bytes. The 15000 pixels make a
  // body of 45000 bytes.
  for (int i = 0; i < n; i++) {
    r += char(i % 251);
    g += char(i % 241 + 1);
    b += char(i % 239 + 2);
    want += {r.back(), g.back(), b.back()};
  }
  xvimage *red = image_of(rs, cs, 1, 1, DT_BYTE, r), *green = image_of(rs, cs, 1, 1, DT_BYTE, g),
          *blue = image_of(rs, cs, 1, 1, DT_BYTE, b);
  TempDir dir;
  const std::string name = dir / "o.ppm";
  writergbimage(red, green, blue, name.c_str());
  // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both strings of
  // about 45000 bytes.
  EXPECT_TRUE(read_file(name) == want);
  freeimage(red);
  freeimage(green);
  freeimage(blue);
}

TEST(Writers, LargeImagesOfMorePlanesUseTheShortByteFormat) {
  TempDir dir;
  // The sizes are all below 26, so writeimage stays with ASCII and the number of pixels decides
  // the rest: 25 * 25 * 25 = 15625 is above 8000 and gives the short form, 10 * 10 * 10 = 1000 the
  // aligned one.
  xvimage *big = image_of(25, 25, 25, 1, DT_BYTE, "");
  xvimage *small = image_of(10, 10, 10, 1, DT_BYTE, "");
  writeimage(big, (dir / "big.pgm").c_str());
  writeimage(small, (dir / "small.pgm").c_str());
  std::string b = read_file(dir / "big.pgm"), s = read_file(dir / "small.pgm");
  std::string big_start = "P2\n25 25 25\n255\n\n\n0 0 0 ";
  std::string small_start = "P2\n10 10 10\n255\n\n\n  0   0   0 ";
  EXPECT_EQ(b.substr(0, big_start.size()), big_start);
  EXPECT_EQ(b.find("  0"), std::string::npos);
  // 16 bytes for the three header lines, 2 per pixel, one newline for each of the 25 * 25 rows,
  // one for each of the 25 planes, and the empty line after the header. The small image has the
  // same sum with 4 bytes per pixel.
  EXPECT_EQ(b.size(), 16 + 15625 * 2 + 25 * 25 + 25 + 1);
  EXPECT_EQ(s.substr(0, small_start.size()), small_start);
  EXPECT_EQ(s.size(), 16 + 1000 * 4 + 10 * 10 + 10 + 1);
  freeimage(big);
  freeimage(small);
}

TEST(Writers, ColourWriterInterleavesTheFirstPixelsOfThreePlanes) {
  TempDir dir;
  xvimage *r = image_of(2, 1, 1, 1, DT_BYTE, "AB");
  xvimage *g = image_of(2, 1, 1, 1, DT_BYTE, "ab");
  xvimage *b = image_of(2, 1, 2, 1, DT_BYTE, "0123");  // planes beyond the first are not taken
  std::string name = dir / "o.ppm";
  write_file(name, std::string(500, 'J'));
  writergbimage(r, g, b, name.c_str());
  EXPECT_EQ(read_file(name), "P6\n##rgb\n2 1\n255\nAa0Bb1");
  freeimage(r);
  freeimage(g);
  freeimage(b);
}

// A folder that the child of a death test shares with its parent, whether the
// child is forked or started anew (which builds a fixture of its own).
struct WriterDeathTest : testing::Test {
  std::filesystem::path folder;
  WriterDeathTest() {
    // Parent and child must arrive at the same path, so both use the parent's process id. A child
    // started anew runs this constructor again, and getppid leads it back to the parent's folder,
    // which create_directories accepts as already there.
    pid_t parent = testing::internal::InDeathTestChild() ? getppid() : getpid();
    folder = std::filesystem::temp_directory_path() /
             ("tarnfell-imagelib-death-" + std::to_string(parent));
    std::filesystem::create_directories(folder);
  }
  // The child must leave the folder alone, as the parent reads files from it after the child has
  // ended. The error_code form of remove_all reports a failure instead of throwing, which would
  // end the process in a destructor.
  ~WriterDeathTest() override {
    std::error_code ec;
    if (!testing::internal::InDeathTestChild()) std::filesystem::remove_all(folder, ec);
  }
  std::string operator/(const std::string &name) const { return (folder / name).string(); }
};

TEST_F(WriterDeathTest, WritersThatCannotCreateTheirFileEndTheProcess) {
  // The directory does not exist, so the file cannot be created. small has sizes below 26 and
  // large has 30 columns, so the two calls of writeimage end in the ASCII and the raw writer, and
  // the message carries that writer's name, not writeimage.
  std::string name = *this / "no-such-dir/out.pgm";
  xvimage *small = image_of(2, 2, 1, 1, DT_BYTE, "");
  xvimage *large = image_of(30, 2, 1, 1, DT_BYTE, "");
  EXPECT_EXIT(writerawimage(small, name.c_str()), testing::ExitedWithCode(1),
              "^writerawimage: cannot open file: " + name + "\n$");
  EXPECT_EXIT(writeascimage(small, name.c_str()), testing::ExitedWithCode(1),
              "^writeascimage: cannot open file: " + name + "\n$");
  EXPECT_EXIT(writeimage(small, name.c_str()), testing::ExitedWithCode(1),
              "^writeascimage: cannot open file: ");
  EXPECT_EXIT(writeimage(large, name.c_str()), testing::ExitedWithCode(1),
              "^writerawimage: cannot open file: ");
  EXPECT_EXIT(writergbimage(small, small, small, name.c_str()), testing::ExitedWithCode(1),
              "^writergbimage: cannot open file: " + name + "\n$");
  freeimage(small);
  freeimage(large);
}

// A stream writer's messages give the name it was handed, whatever the
// stream is open on.
TEST_F(WriterDeathTest, StreamWritersReportTheNameTheyAreGiven) {
  if (!testsupport::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  xvimage *small = image_of(2, 2, 1, 1, DT_BYTE, "abcd");
  xvimage *large = image_of(30, 2, 1, 1, DT_BYTE, "");
  // /dev/full can be opened but refuses the data. These images fit in the stream's buffer, so the
  // error is met when the writer flushes, and the message must then give the name passed in, not
  // the device.
  const struct {
    std::function<void(FILE *)> write;
    const char *message;
  } cases[] = {
      {[&](FILE *fd) { fwriteimage(large, fd, "given.pgm"); },
       "^writerawimage: cannot write file: given.pgm\n$"},
      {[&](FILE *fd) { fwriteimage(small, fd, "given.pgm"); },
       "^writeascimage: cannot write file: given.pgm\n$"},
      {[&](FILE *fd) { fwritergbimage(small, small, small, fd, "given.ppm"); },
       "^writergbimage: cannot write file: given.ppm\n$"},
  };
  for (const auto &c : cases) {
    // The child opens the stream itself. Status 5 stands for a failed open and 0 for a writer that
    // returned; neither is the expected 1, so both fail the test and can be told apart.
    EXPECT_EXIT(
        {
          FILE *fd = fopen("/dev/full", "wb");
          if (fd == nullptr) exit(5);
          c.write(fd);
          exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
  freeimage(small);
  freeimage(large);
}

TEST_F(WriterDeathTest, RawWriterRefusesTypesWithoutAFormat) {
  std::string name = *this / "code0.pgm";
  xvimage *im = image_of(2, 2, 1, 1, DT_CODE0, "");
  EXPECT_EXIT(writerawimage(im, name.c_str()), testing::ExitedWithCode(1),
              "^writerawimage : bad datatype : 0\n$");
  // The type is refused after the file has been created but before a byte is written, so an empty
  // file remains. The child created it, and the parent sees it through the shared folder.
  EXPECT_TRUE(testsupport::file_exists(name));
  EXPECT_EQ(read_file(name), "");
  freeimage(im);
}

TEST_F(WriterDeathTest, ColourWriterRefusesPlanesOfDifferentSizes) {
  std::string name = *this / "o.ppm";
  // tall differs in col_size and wide in row_size, and the odd plane is tried in each of the three
  // positions. The file is left empty, so the sizes are compared after it is opened but before the
  // header is written.
  xvimage *a = image_of(4, 4, 1, 1, DT_BYTE, "");
  xvimage *tall = image_of(4, 5, 1, 1, DT_BYTE, "");
  xvimage *wide = image_of(5, 4, 1, 1, DT_BYTE, "");
  EXPECT_EXIT(writergbimage(a, a, tall, name.c_str()), testing::ExitedWithCode(1),
              "^writergbimage: incompatible image sizes\n$");
  EXPECT_EQ(read_file(name), "");
  EXPECT_EXIT(writergbimage(a, wide, a, name.c_str()), testing::ExitedWithCode(1),
              "^writergbimage: incompatible image sizes\n$");
  EXPECT_EXIT(writergbimage(tall, a, a, name.c_str()), testing::ExitedWithCode(1),
              "^writergbimage: incompatible image sizes\n$");
  freeimage(a);
  freeimage(tall);
  freeimage(wide);
}

TEST_F(WriterDeathTest, WritersEndTheProcessWhenTheDiskIsFull) {
  if (!testsupport::file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // The few bytes of small fit in the stream's buffer, so the error shows when the buffer is
  // flushed. The 1048576 bytes of large do not, so fwrite itself comes up short and the raw writer
  // reports how many items went through. That number depends on buffering, hence the open pattern
  // [0-9]+.
  xvimage *small = image_of(3, 2, 1, 1, DT_BYTE, "");
  xvimage *large = image_of(1024, 1024, 1, 1, DT_BYTE, "");
  EXPECT_EXIT(writerawimage(large, "/dev/full"), testing::ExitedWithCode(1),
              "^writerawimage: only [0-9]+ items written\n$");
  EXPECT_EXIT(writerawimage(small, "/dev/full"), testing::ExitedWithCode(1),
              "^writerawimage: cannot write file: /dev/full\n$");
  EXPECT_EXIT(writeascimage(small, "/dev/full"), testing::ExitedWithCode(1),
              "^writeascimage: cannot write file: /dev/full\n$");
  EXPECT_EXIT(writergbimage(small, small, small, "/dev/full"), testing::ExitedWithCode(1),
              "^writergbimage: cannot write file: /dev/full\n$");
  freeimage(small);
  freeimage(large);
}

// ------------------------------------------------------------- round trips

// Pixel values of each type that the ASCII formats carry exactly.
std::string sample_pixels(int dt, size_t n) {
  std::vector<uint8_t> b;
  std::vector<int32_t> i;
  std::vector<float> f;
  std::vector<double> d;
  for (size_t k = 0; k < n; k++) {
    b.push_back((uint8_t)(k * 37 + 11));
    // The two ends of the int32 range come first. From k = 2 on the values follow k * 7919 -
    // 40000, starting at -24162 and turning positive at k = 6, so both signs occur.
    i.push_back(k == 0 ? INT32_MIN : k == 1 ? INT32_MAX : (int32_t)(k * 7919) - 40000);
    // Multiples of 0.25 here and of 0.375 below are exact in binary and need few decimal digits,
    // so the text of the ASCII formats brings back the same bits: k = 1 gives -2.75 and 7.125.
    f.push_back((float)k * 0.25f - 3.0f);
    d.push_back((double)k * -0.375 + 7.5);
  }
  switch (dt) {
    case DT_BYTE:
      return bytes_of(b);
    case DT_INT32:
      return bytes_of(i);
    case DT_FLOAT:
      return bytes_of(f);
    default:
      return bytes_of(d);
  }
}

struct Shape {
  int rs, cs, ds, nb;
};

struct RoundTrip : testing::TestWithParam<int> {};

TEST_P(RoundTrip, WritersAndReaderAgreeForEveryShape) {
  int dt = GetParam();
  TempDir dir;
  // A plain 2-D image, one with planes, one with planes and bands, and one of 30 columns.
  // writeimage writes the first two as ASCII and the other two raw, so the "choice" writer covers
  // both forms.
  const Shape shapes[] = {{5, 4, 1, 1}, {3, 2, 4, 1}, {3, 2, 2, 3}, {30, 2, 1, 1}};
  const struct {
    const char *name;
    Writer writer;
    // Marks the writer that has no raw form to fall back on. writeimage is false here because it
    // turns to raw for images with bands and so needs no exception.
    bool ascii;
  } writers[] = {
      {"raw", writerawimage, false}, {"ascii", writeascimage, true}, {"choice", writeimage, false}};
  for (const Shape &s : shapes) {
    for (const auto &w : writers) {
      if (w.ascii && s.nb > 1) continue;  // the ASCII form has no bands
      SCOPED_TRACE(std::string(w.name) + " " + std::to_string(s.rs) + "x" + std::to_string(s.cs) +
                   "x" + std::to_string(s.ds) + "x" + std::to_string(s.nb));
      size_t n = (size_t)s.rs * s.cs * s.ds * s.nb;
      // The three voxel sizes differ from each other and from 1, so a default or a mix-up of axes
      // is told from a value read back.
      xvimage *im = image_of(s.rs, s.cs, s.ds, s.nb, dt, sample_pixels(dt, n), 0.5, 2, 4);
      std::string name = dir / "rt.pgm";
      w.writer(im, name.c_str());
      xvimage *back = readimage(name.c_str());
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->row_size, s.rs);
      EXPECT_EQ(back->col_size, s.cs);
      EXPECT_EQ(back->depth_size, s.ds);
      EXPECT_EQ(back->num_data_bands, s.nb);
      EXPECT_EQ(back->data_storage_type, dt);
      EXPECT_EQ(pixels_of(back), pixels_of(im));
      // ASCII 2-D files carry no voxel sizes, raw 2-D files no zdim.
      bool ascii = strchr("2ABD", read_file(name)[1]) != NULL;
      // Voxel sizes survive when the image has planes or the file is raw; otherwise the reader's
      // default of 1 comes back. The form is taken from the letter in the file, since writeimage
      // may have chosen either.
      bool dims = s.ds > 1 || !ascii;
      EXPECT_EQ(back->xdim, dims ? 0.5 : 1.0);
      EXPECT_EQ(back->ydim, dims ? 2.0 : 1.0);
      EXPECT_EQ(back->zdim, s.ds > 1 ? 4.0 : 1.0);
      freeimage(im);
      freeimage(back);
    }
  }
}

// DT_UINT16 and DT_CODE0 are absent because they do not come back: uint16 is written raw with the
// maximum 65535, which readimage refuses, and the raw writer has no format for code 0.
INSTANTIATE_TEST_SUITE_P(EveryType, RoundTrip,
                         testing::Values(DT_BYTE, DT_INT32, DT_FLOAT, DT_DOUBLE));

// A small image, and one whose body is read in several pieces.
TEST(RoundTrip, ColourWriterAndReaderAgree) {
  TempDir dir;
  for (auto [rs, cs] : {std::pair<int, int>{7, 5}, {301, 250}}) {
    SCOPED_TRACE(std::to_string(rs) + "x" + std::to_string(cs));
    std::string planes[3];
    // i * 13 alone repeats every 256 pixels, so i / 251 is added to make distant parts of the body
    // differ, and c * 101 keeps the planes apart at the same pixel. With 301 * 250 * 3 = 225750
    // bytes, a piece stored at a wrong offset then changes the result.
    for (int c = 0; c < 3; c++)
      for (int i = 0; i < rs * cs; i++) planes[c] += (char)(i * 13 + c * 101 + i / 251);
    xvimage *r = image_of(rs, cs, 1, 1, DT_BYTE, planes[0]);
    xvimage *g = image_of(rs, cs, 1, 1, DT_BYTE, planes[1]);
    xvimage *b = image_of(rs, cs, 1, 1, DT_BYTE, planes[2]);
    std::string name = dir / "rt.ppm";
    writergbimage(r, g, b, name.c_str());
    xvimage *back[3];
    ASSERT_EQ(readrgbimage(name.c_str(), &back[0], &back[1], &back[2]), 1);
    for (int c = 0; c < 3; c++) {
      EXPECT_EQ(back[c]->row_size, rs);
      EXPECT_EQ(back[c]->col_size, cs);
      EXPECT_EQ(pixels_of(back[c]), planes[c]);
      freeimage(back[c]);
    }
    freeimage(r);
    freeimage(g);
    freeimage(b);
  }
}

}  // namespace
