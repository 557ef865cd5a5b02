// Pixelwise inverse, maximum and minimum of images.

#include "imagelib/larith.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A 1-D image of the values, of type dt.
template <typename T>
xvimage *line_of(const std::vector<T> &values, int dt) {
  // The size of T must match the pixel size of dt, because the copy below counts its bytes with
  // sizeof(T).
  xvimage *im = allocimage(NULL, (int)values.size(), 1, 1, dt);
  memcpy(im->image_data, values.data(), values.size() * sizeof(T));
  return im;
}

template <typename T>
std::vector<T> values_of(const xvimage *im) {
  const T *p = (const T *)im->image_data;
  // The count leaves out bands, so for a multiband image only the first row_size * col_size *
  // depth_size values are returned.
  return std::vector<T>(p, p + (size_t)im->row_size * im->col_size * im->depth_size);
}

// linverse works in place, so the result is read from the image passed in.
template <typename T>
void expect_inverse(const std::vector<T> &in, const std::vector<T> &out, int dt) {
  xvimage *im = line_of(in, dt);
  EXPECT_EQ(linverse(im), 1);
  EXPECT_EQ(values_of<T>(im), out);
  freeimage(im);
}

TEST(Linverse, InvertsBytesIntsAndFloats) {
  // Bytes are subtracted from 255, not from the largest pixel: a lone 128 becomes 127, not 0.
  struct {
    std::vector<uint8_t> in, out;
  } bytes[] = {{{0, 10, 255}, {255, 245, 0}}, {{128}, {127}}};
  for (const auto &c : bytes) {
    expect_inverse(c.in, c.out, DT_BYTE);
  }
  // Each value is subtracted from the largest one: in the first case that is 7, so -5 gives 7 + 5
  // = 12 and 3 gives 4.
  struct {
    std::vector<int32_t> in, out;
  } ints[] = {
      {{-5, 3, 7}, {12, 4, 0}},
      {{-5, -2}, {5, 2}},  // the largest value counts from 0 up
      {{INT32_MAX, 0}, {0, INT32_MAX}},
      {{INT32_MIN}, {INT32_MIN}},  // 0 - INT32_MIN wraps around
  };
  for (const auto &c : ints) {
    expect_inverse(c.in, c.out, DT_INT32);
  }
  // Same rule as for integers, including the largest value counted from 0: a lone -1 gives 0 + 1 =
  // 1. The values are exact in binary, so comparing for equality is sound.
  struct {
    std::vector<float> in, out;
  } floats[] = {{{0.5f, 2.0f}, {1.5f, 0.0f}}, {{-1.0f}, {1.0f}}, {{0.25f, -0.5f}, {0.0f, 0.75f}}};
  for (const auto &c : floats) {
    expect_inverse(c.in, c.out, DT_FLOAT);
  }
}

TEST(Linverse, TouchesOnlyThePixelsOfTheFirstBand) {
  // Two pixels in each of two bands. Bytes 0 and 1 are the first band and become 255 - 1 and 255 -
  // 2; bytes 2 and 3 are the second and must keep their values.
  xvimage *im = allocmultimage(NULL, 2, 1, 1, 1, 2, DT_BYTE);
  uint8_t *p = (uint8_t *)im->image_data;
  p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 4;
  EXPECT_EQ(linverse(im), 1);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{254, 253, 3, 4}));
  freeimage(im);
}

TEST(Linverse, RefusesOtherTypesAndLeavesThemUnchanged) {
  for (int dt : {DT_DOUBLE, DT_UINT16, DT_CODE0}) {
    xvimage *im = allocimage(NULL, 2, 1, 1, dt);
    // A nonzero marker, looked at again after the refusal to see that the first byte was not
    // written.
    memset(im->image_data, 3, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(linverse(im), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "linverse: bad image type\n");
    EXPECT_EQ(((uint8_t *)im->image_data)[0], 3);
    freeimage(im);
  }
}

TEST(LmaxLmin, TakeTheLargerOrSmallerPixel) {
  {
    std::vector<uint8_t> a = {0, 255, 7}, b = {9, 3, 7};
    // lmax and lmin store their result in the first image, so z is a second copy of a for the lmin
    // call; y serves both and must come out unchanged.
    xvimage *x = line_of(a, DT_BYTE), *y = line_of(b, DT_BYTE), *z = line_of(a, DT_BYTE);
    EXPECT_EQ(lmax(x, y), 1);
    EXPECT_EQ(values_of<uint8_t>(x), (std::vector<uint8_t>{9, 255, 7}));
    EXPECT_EQ(lmin(z, y), 1);
    EXPECT_EQ(values_of<uint8_t>(z), (std::vector<uint8_t>{0, 3, 7}));
    EXPECT_EQ(values_of<uint8_t>(y), b);
    freeimage(x), freeimage(y), freeimage(z);
  }
  {
    std::vector<int32_t> a = {-3, 5, INT32_MIN}, b = {-4, 6, INT32_MAX};
    xvimage *x = line_of(a, DT_INT32), *y = line_of(b, DT_INT32), *z = line_of(a, DT_INT32);
    EXPECT_EQ(lmax(x, y), 1);
    EXPECT_EQ(values_of<int32_t>(x), (std::vector<int32_t>{-3, 6, INT32_MAX}));
    EXPECT_EQ(lmin(z, y), 1);
    EXPECT_EQ(values_of<int32_t>(z), (std::vector<int32_t>{-4, 5, INT32_MIN}));
    freeimage(x), freeimage(y), freeimage(z);
  }
  {
    // An unordered comparison takes the second image's value in both.
    std::vector<float> a = {-0.5f, 2.0f, NAN, 1.0f}, b = {0.25f, 1.5f, 3.0f, NAN};
    // At index 2 the first image holds NaN and both calls give 3; at index 3 the second holds NaN
    // and both give NaN. The results are checked one by one because NaN never equals itself, which
    // would make a vector comparison fail.
    xvimage *x = line_of(a, DT_FLOAT), *y = line_of(b, DT_FLOAT), *z = line_of(a, DT_FLOAT);
    EXPECT_EQ(lmax(x, y), 1);
    std::vector<float> mx = values_of<float>(x);
    EXPECT_EQ(mx[0], 0.25f);
    EXPECT_EQ(mx[1], 2.0f);
    EXPECT_EQ(mx[2], 3.0f);
    EXPECT_TRUE(std::isnan(mx[3]));
    EXPECT_EQ(lmin(z, y), 1);
    std::vector<float> mn = values_of<float>(z);
    EXPECT_EQ(mn[0], -0.5f);
    EXPECT_EQ(mn[1], 1.5f);
    EXPECT_EQ(mn[2], 3.0f);
    EXPECT_TRUE(std::isnan(mn[3]));
    freeimage(x), freeimage(y), freeimage(z);
  }
}

TEST(LmaxLmin, RefuseTypePairsTheyDoNotHandle) {
  // Covers both reasons for a refusal: two types that differ, and two equal types that are not
  // handled.
  struct {
    int dt1, dt2;
  } pairs[] = {
      {DT_BYTE, DT_INT32}, {DT_FLOAT, DT_BYTE}, {DT_DOUBLE, DT_DOUBLE}, {DT_UINT16, DT_UINT16}};
  for (const auto &p : pairs) {
    xvimage *a = allocimage(NULL, 2, 2, 1, p.dt1), *b = allocimage(NULL, 2, 2, 1, p.dt2);
    // Four bytes fill a 2 by 2 byte image and only the start of wider types, which is enough as
    // just the first byte is checked. With 1 against 9, a maximum taken anyway would change that
    // byte.
    memset(a->image_data, 1, 4);
    memset(b->image_data, 9, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lmax(a, b), 0);
    EXPECT_EQ(lmin(a, b), 0);
    // One capture spans both calls, so the messages must appear in call order.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lmax: bad image type(s)\nlmin: bad image type(s)\n");
    EXPECT_EQ(((uint8_t *)a->image_data)[0], 1);
    freeimage(a), freeimage(b);
  }
}

TEST(LmaxLminDeathTest, SizesThatDifferEndTheProcess) {
  // Each entry differs from the 4 by 4 by 1 image in a single dimension, so every one of the three
  // comparisons is needed to pass.
  struct {
    int rs, cs, ds;
  } others[] = {{4, 5, 1}, {5, 4, 1}, {4, 4, 2}};
  // Shared by all the cases: the calls that exit run in child processes, and this process keeps
  // its images and must free them.
  xvimage *a = allocimage(NULL, 4, 4, 1, DT_BYTE);
  for (const auto &o : others) {
    xvimage *b = allocimage(NULL, o.rs, o.cs, o.ds, DT_BYTE);
    EXPECT_EXIT(lmin(a, b), testing::ExitedWithCode(1), "^lmin: incompatible image sizes\n$");
    EXPECT_EXIT(lmax(a, b), testing::ExitedWithCode(1), "^lmax: incompatible image sizes\n$");
    freeimage(b);
  }
  // Sizes are checked before types.
  xvimage *c = allocimage(NULL, 4, 5, 1, DT_DOUBLE);
  // This image has both a wrong size and a type that is refused, so the message shows which check
  // comes first.
  EXPECT_EXIT(lmax(a, c), testing::ExitedWithCode(1), "^lmax: incompatible image sizes\n$");
  freeimage(c);
  freeimage(a);
}

}  // namespace
