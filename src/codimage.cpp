// Edge table, edge weights and region boundaries of the pixel graph. The
// weights take one pass over the M edges (their end pixels follow from the
// numbering, so the pixels are read in runs), one pass over the seeds for the
// reconstruction marker, and, when
// asked, one geodesic reconstruction (O(M log M)). The boundary image takes one
// pass over the pixels.
#include "src/codimage.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/gageodesic.hpp"

void compute_edges(int **edges, int rs, int cs, int ds) {
  int *e0 = edges[0], *e1 = edges[1];
  for_each_edge(rs, cs, ds, [=](int e, int p, int q) {
    e0[e] = p;
    e1[e] = q;
  });
}

namespace {

// A uint32 array of M entries (zero-filled when zero is set); ends the process
// with status 1 when memory runs out.
uint32_t *alloc_weights(int M, bool zero, const char *caller) {
  size_t n = M > 0 ? size_t(M) : 1;
  void *a = zero ? calloc(n, sizeof(uint32_t)) : malloc(n * sizeof(uint32_t));
  if (a == NULL) {
    fprintf(stderr, "%s : malloc failed\n", caller);
    exit(1);
  }
  return static_cast<uint32_t *>(a);
}

// The driver's reading of the image, against which the weight functions'
// own reading is checked. One process segments one image: a single record.
struct Expected {
  char *name;  // malloc'ed copy; null while nothing is recorded
  ImageShape shape;
};
Expected expected = {NULL, ImageShape{}};

bool expects(const char *image_name) {
  return expected.name != NULL && strcmp(expected.name, image_name) == 0;
}

[[noreturn]] void changed(const char *image_name) {
  fprintf(stderr, "der_or: image %s changed while it was read\n", image_name);
  exit(1);
}

bool is_regular_file(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Before the second opening: a name replaced by a FIFO would block the open.
void check_still_regular(const char *image_name) {
  if (expects(image_name) && !is_regular_file(image_name)) changed(image_name);
}

// After the second reading, before its pixels are used for the arrays sized
// from the first one.
template <typename Release>
void check_same_shape(const char *image_name, const ImageShape &got, Release release) {
  if (!expects(image_name) || same_shape(expected.shape, got)) return;
  release();
  changed(image_name);
}

xvimage *read_grey(char *image_name) {
  check_still_regular(image_name);
  xvimage *image = readimage(image_name);
  if (image == NULL) {
    fprintf(stderr, "der_or: readimage failed\n");
    exit(1);
  }
  check_same_shape(image_name, image_shape(image, false), [=] { freeimage(image); });
  return image;
}

// The three byte planes of a colour image.
struct Planes {
  xvimage *r, *g, *b;  // red, green, blue, each rs x cs x 1
};

void free_planes(Planes c) {
  freeimage(c.r);
  freeimage(c.g);
  freeimage(c.b);
}

Planes read_colour(char *image_name) {
  check_still_regular(image_name);
  Planes c = {NULL, NULL, NULL};
  if (readrgbimage(image_name, &c.r, &c.g, &c.b) == 0) {
    fprintf(stderr, "der_or: readimage failed\n");
    exit(1);
  }
  check_same_shape(image_name, image_shape(c.r, true), [=] { free_planes(c); });
  return c;
}

int edges_of(const xvimage *image) {
  return int(edge_count(image->row_size, image->col_size, image->depth_size));
}

// w[e] = 255 - |g(p) - g(q)| for the edges of the image's grid.
void plain_grey_weights(const xvimage *image, uint32_t *w) {
  const uint8_t *g = static_cast<const uint8_t *>(image->image_data);
  for_each_edge(image->row_size, image->col_size, image->depth_size, [=](int e, int p, int q) {
    int a = g[p], b = g[q];
    w[e] = uint32_t(255 - (a > b ? a - b : b - a));
  });
}

inline uint32_t absdiff(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

// w[e] = dr^2 + dg^2 + db^2 for the edges of the 2-D grid of the planes;
// returns the largest (0 if none).
uint32_t squared_colour_distances(Planes c, uint32_t *w) {
  const uint8_t *r = static_cast<const uint8_t *>(c.r->image_data);
  const uint8_t *g = static_cast<const uint8_t *>(c.g->image_data);
  const uint8_t *b = static_cast<const uint8_t *>(c.b->image_data);
  uint32_t maxi = 0;
  for_each_edge(c.r->row_size, c.r->col_size, 1, [&](int e, int p, int q) {
    uint32_t dr = absdiff(r[p], r[q]), dg = absdiff(g[p], g[q]), db = absdiff(b[p], b[q]);
    uint32_t d = dr * dr + dg * dg + db * db;
    w[e] = d;
    if (d > maxi) maxi = d;
  });
  return maxi;
}

// w[e] = 255 minus the largest channel difference, for the edges of the 2-D
// grid of the planes.
void min_channel_weights(Planes c, uint32_t *w) {
  const uint8_t *r = static_cast<const uint8_t *>(c.r->image_data);
  const uint8_t *g = static_cast<const uint8_t *>(c.g->image_data);
  const uint8_t *b = static_cast<const uint8_t *>(c.b->image_data);
  for_each_edge(c.r->row_size, c.r->col_size, 1, [=](int e, int p, int q) {
    uint32_t d = absdiff(r[p], r[q]);
    uint32_t dg = absdiff(g[p], g[q]), db = absdiff(b[p], b[q]);
    if (dg > d) d = dg;
    if (db > d) d = db;
    w[e] = 255 - d;
  });
}

// Reconstructs the plain weights into weights from the seeds: the marker holds
// the plain weight of every edge incident to a seed pixel, 0 elsewhere.
void reconstruct_from_seeds(uint32_t *plain, uint32_t *weights, int **edges, int *seeds,
                            int size_seeds, int rs, int cs, int ds, int max_weight, bool quicksort,
                            const char *caller) {
  const int M = int(edge_count(rs, cs, ds));
  uint32_t *seeds_function = alloc_weights(M, true, caller);
  const int numvoisins = ds > 1 ? 6 : 4;
  for (int j = 0; j < size_seeds; j++) {
    for (int k = 1; k <= numvoisins; k++) {
      int n = neighbor_node_edge(seeds[j], k, rs, cs, ds);
      if (n != -1) seeds_function[n] = plain[n];
    }
  }
  gageodilate_union_find(seeds_function, plain, weights, edges, rs, cs, ds, max_weight, quicksort);
  free(seeds_function);
}

}  // namespace

ImageShape image_shape(const xvimage *image, bool color) {
  return ImageShape{image->data_storage_type,
                    image->row_size,
                    image->col_size,
                    color ? 1 : image->depth_size,
                    color ? 1 : image->num_data_bands,
                    color};
}

bool same_shape(const ImageShape &first, const ImageShape &second) {
  return first.data_type == second.data_type && first.rs == second.rs && first.cs == second.cs &&
         first.ds == second.ds && first.nb == second.nb && first.color == second.color;
}

void expect_image(const char *name, const ImageShape &shape) {
  char *copy = static_cast<char *>(malloc(strlen(name) + 1));
  if (copy == NULL) {
    fprintf(stderr, "expect_image : malloc failed\n");
    exit(1);
  }
  strcpy(copy, name);
  free(expected.name);
  expected = Expected{copy, shape};
}

void grey_weights(char *image_name, uint32_t *weights, int **edges, int *seeds, int size_seeds,
                  bool geod, bool quicksort) {
  xvimage *image = read_grey(image_name);
  const int M = edges_of(image);
  if (!geod) {
    plain_grey_weights(image, weights);
  } else {
    uint32_t *weights_tmp = alloc_weights(M, false, "grey_weights");
    plain_grey_weights(image, weights_tmp);
    reconstruct_from_seeds(weights_tmp, weights, edges, seeds, size_seeds, image->row_size,
                           image->col_size, image->depth_size, 255, quicksort, "grey_weights");
    free(weights_tmp);
  }
  freeimage(image);
}

uint32_t *grey_weights_PW(char *image_name, int **edges, int *seeds, int size_seeds,
                          uint32_t *weights, bool quicksort) {
  xvimage *image = read_grey(image_name);
  const int M = edges_of(image);
  uint32_t *normal_weights = alloc_weights(M, false, "grey_weights_PW");
  plain_grey_weights(image, normal_weights);
  reconstruct_from_seeds(normal_weights, weights, edges, seeds, size_seeds, image->row_size,
                         image->col_size, image->depth_size, 255, quicksort, "grey_weights_PW");
  freeimage(image);
  return normal_weights;
}

int color_standard_weights(char *image_name, uint32_t *weights, int **edges, int *seeds,
                           int size_seeds, bool geod, bool quicksort) {
  Planes c = read_colour(image_name);
  const int rs = c.r->row_size, cs = c.r->col_size;
  const int M = int(edge_count(rs, cs, 1));
  const uint32_t maxi = squared_colour_distances(c, weights);
  if (!geod) {
    for (int e = 0; e < M; e++) weights[e] = maxi - weights[e];
  } else {
    uint32_t *weights_tmp = alloc_weights(M, false, "color_standard_weights");
    for (int e = 0; e < M; e++) weights_tmp[e] = maxi - weights[e];
    reconstruct_from_seeds(weights_tmp, weights, edges, seeds, size_seeds, rs, cs, 1, int(maxi),
                           quicksort, "color_standard_weights");
    free(weights_tmp);
  }
  free_planes(c);
  return int(maxi);
}

uint32_t *color_standard_weights_PW(char *image_name, uint32_t *weights, int **edges, int *seeds,
                                    int size_seeds, uint32_t *maxi, bool quicksort) {
  *maxi = 0;
  Planes c = read_colour(image_name);
  const int rs = c.r->row_size, cs = c.r->col_size;
  const int M = int(edge_count(rs, cs, 1));
  uint32_t *normal_weights = alloc_weights(M, false, "color_standard_weights_PW");
  min_channel_weights(c, weights);
  if (M > 0) *maxi = 255;
  for (int e = 0; e < M; e++) normal_weights[e] = weights[e];
  reconstruct_from_seeds(normal_weights, weights, edges, seeds, size_seeds, rs, cs, 1, int(*maxi),
                         quicksort, "color_standard_weights_PW");
  free_planes(c);
  return normal_weights;
}

namespace {

// A new rs x cs x 1 byte image; ends the process with status 1 when it cannot
// be had.
xvimage *alloc_byte_image(int rs, int cs, const char *caller) {
  xvimage *image = allocimage(NULL, rs, cs, 1, DT_BYTE);
  if (image == NULL) {
    fprintf(stderr, "%s : allocimage failed\n", caller);
    exit(1);
  }
  return image;
}

}  // namespace

xvimage *boundary(xvimage *image) {
  const int rs = image->row_size, cs = image->col_size;
  const uint8_t *img = static_cast<const uint8_t *>(image->image_data);
  xvimage *result = alloc_byte_image(rs, cs, "boundary");
  uint8_t *res = static_cast<uint8_t *>(result->image_data);
  // Column by column, top to bottom: a uniform pixel clears itself after a
  // neighbour to its left or above has painted it.
  for (int x = 2; x <= rs - 2; x++) {
    for (int y = 2; y <= cs - 2; y++) {
      const int q = y * rs + x;
      const uint8_t v = img[q];
      if (img[q - 1] == v && img[q + 1] == v && img[q - rs] == v && img[q + rs] == v) {
        res[q] = 0;
      } else {
        res[q] = res[q + 1] = res[q - 1] = res[q - rs] = res[q + rs] = 255;
      }
    }
  }
  return result;
}

xvimage *mult_image_value(xvimage *image, double n) {
  const int N = image->row_size * image->col_size;
  const uint8_t *in = static_cast<const uint8_t *>(image->image_data);
  xvimage *result = alloc_byte_image(image->row_size, image->col_size, "mult_image_value");
  uint8_t *out = static_cast<uint8_t *>(result->image_data);
  for (int i = 0; i < N; i++) out[i] = uint8_t(static_cast<long long>(n * in[i]));
  return result;
}
