// Overlay of a segmentation: the boundary image of the labels is painted over
// copies of the input planes in the colour of the algorithm, and the three
// planes are written as one raw colour file. One pass over the pixels beside
// the boundary computation.
#include "src/image_toolbox.hpp"

#include <cstdio>
#include <cstdlib>

#include "imagelib/larith.hpp"
#include "src/codimage.hpp"

namespace {

// Green and blue of the boundary colour of each algorithm; red is always 255.
struct BoundaryColour {
  uint8_t g, b;  // green and blue components
};

xvimage *checked_copy(xvimage *image) {
  xvimage *copy = copyimage(image);
  if (copy == NULL) {
    fprintf(stderr, "overlay : copyimage failed\n");
    exit(1);
  }
  return copy;
}

// The three planes of the overlay, owned by the caller; false for an algo
// without a boundary colour.
bool paint(int algo, xvimage *image_r, xvimage *image_v, xvimage *image_b, xvimage *output,
           bool color, xvimage *planes[3]) {
  static const BoundaryColour colours[] = {{0, 200}, {0, 0}, {150, 60}};
  if (algo < 1 || algo > 3) return false;
  const BoundaryColour c = colours[algo - 1];

  xvimage *bnd = boundary(output);
  // Red: the boundary at 255 over the input's red (or grey) plane; lmax also
  // refuses a label image whose size differs from the input's.
  xvimage *red = mult_image_value(bnd, 1.0);
  lmax(red, image_r);
  xvimage *green = checked_copy(color ? image_v : image_r);
  xvimage *blue = checked_copy(color ? image_b : image_r);

  const int N = image_r->row_size * image_r->col_size;
  const uint8_t *on = static_cast<const uint8_t *>(bnd->image_data);
  uint8_t *g = static_cast<uint8_t *>(green->image_data);
  uint8_t *b = static_cast<uint8_t *>(blue->image_data);
  for (int i = 0; i < N; i++) {
    if (on[i] == 255) {
      g[i] = c.g;
      b[i] = c.b;
    }
  }
  freeimage(bnd);
  planes[0] = red;
  planes[1] = green;
  planes[2] = blue;
  return true;
}

void release(xvimage *planes[3]) {
  for (int c = 0; c < 3; c++) freeimage(planes[c]);
}

}  // namespace

void overlay(int algo, xvimage *image_r, xvimage *image_v, xvimage *image_b, xvimage *output,
             bool color, char *name) {
  xvimage *planes[3];
  if (!paint(algo, image_r, image_v, image_b, output, color, planes)) return;
  writergbimage(planes[0], planes[1], planes[2], name);
  release(planes);
}

void foverlay(int algo, xvimage *image_r, xvimage *image_v, xvimage *image_b, xvimage *output,
              bool color, FILE *fd, const char *name) {
  xvimage *planes[3];
  if (!paint(algo, image_r, image_v, image_b, output, color, planes)) return;
  fwritergbimage(planes[0], planes[1], planes[2], fd, name);
  release(planes);
}
