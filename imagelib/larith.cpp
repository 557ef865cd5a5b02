// Pixelwise inverse, maximum and minimum, in place on the first rs*cs*ds
// elements of byte, int32 and float images. Each is one pass over the pixels
// (two for the inverse of int32 and float images, which first finds the largest).

#include "imagelib/larith.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

size_t pixel_count(const xvimage *im) {
  return (size_t)im->row_size * im->col_size * im->depth_size;
}

// vmax - v; int32 values wrap around instead of overflowing.
int32_t difference(int32_t vmax, int32_t v) { return (int32_t)((uint32_t)vmax - (uint32_t)v); }
float difference(float vmax, float v) { return vmax - v; }

// Every value v becomes vmax - v, vmax the largest of 0 and all the values.
template <typename T>
void inverse_from_max(T *p, size_t n) {
  T vmax = 0;
  for (size_t i = 0; i < n; i++)
    if (p[i] > vmax) vmax = p[i];
  for (size_t i = 0; i < n; i++) p[i] = difference(vmax, p[i]);
}

// a[i] keeps its value where it is >= b[i] (for lmax) or <= b[i] (for lmin),
// else takes b[i]; an unordered float comparison takes b[i].
template <typename T>
void pixel_max(T *a, const T *b, size_t n) {
  for (size_t i = 0; i < n; i++) a[i] = a[i] >= b[i] ? a[i] : b[i];
}

template <typename T>
void pixel_min(T *a, const T *b, size_t n) {
  for (size_t i = 0; i < n; i++) a[i] = b[i] >= a[i] ? a[i] : b[i];
}

// Ends the process when the sizes differ; 0 after a message when the types
// are not a handled pair; else 1 with image1 = max or min of the two.
int32_t combine(const char *who, bool take_max, xvimage *image1, xvimage *image2) {
  if (image2->row_size != image1->row_size || image2->col_size != image1->col_size ||
      image2->depth_size != image1->depth_size) {
    fprintf(stderr, "%s: incompatible image sizes\n", who);
    exit(1);
  }
  int32_t dt = image1->data_storage_type;
  size_t n = pixel_count(image1);
  void *a = image1->image_data, *b = image2->image_data;
  if (dt != image2->data_storage_type) dt = -1;
  switch (dt) {
    case DT_BYTE:
      take_max ? pixel_max((uint8_t *)a, (uint8_t *)b, n)
               : pixel_min((uint8_t *)a, (uint8_t *)b, n);
      return 1;
    case DT_INT32:
      take_max ? pixel_max((int32_t *)a, (int32_t *)b, n)
               : pixel_min((int32_t *)a, (int32_t *)b, n);
      return 1;
    case DT_FLOAT:
      take_max ? pixel_max((float *)a, (float *)b, n) : pixel_min((float *)a, (float *)b, n);
      return 1;
    default:
      fprintf(stderr, "%s: bad image type(s)\n", who);
      return 0;
  }
}

}  // namespace

int32_t linverse(xvimage *image) {
  size_t n = pixel_count(image);
  switch (image->data_storage_type) {
    case DT_BYTE: {
      uint8_t *p = (uint8_t *)image->image_data;
      for (size_t i = 0; i < n; i++) p[i] = 255 - p[i];
      return 1;
    }
    case DT_INT32:
      inverse_from_max((int32_t *)image->image_data, n);
      return 1;
    case DT_FLOAT:
      inverse_from_max((float *)image->image_data, n);
      return 1;
    default:
      fprintf(stderr, "%s: bad image type\n", "linverse");
      return 0;
  }
}

int32_t lmax(xvimage *image1, xvimage *image2) { return combine("lmax", true, image1, image2); }

int32_t lmin(xvimage *image1, xvimage *image2) { return combine("lmin", false, image1, image2); }
