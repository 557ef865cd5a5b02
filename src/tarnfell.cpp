// tarnfell: seeded segmentation of a grey (2-D or 3-D) or colour (2-D) image.
//
// One run reads the options, a seed image and an input image, turns the seed
// image into seed lists, builds the 4- or 6-connected pixel graph, weighs its
// edges, labels every pixel with one of three algorithms (Kruskal maximum
// spanning forest, power watershed q = 2, Prim maximum spanning forest) and
// writes the label mask, for the power watershed the probability map, and for
// 2-D images an overlay of the region boundaries.
//
// Every input is checked here, before anything is computed or written, so the
// algorithms can trust what they receive.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "argv/argv.hpp"
#include "imagelib/image.hpp"
#include "src/DER_OR.hpp"
#include "src/codimage.hpp"
#include "src/image_toolbox.hpp"
#include "src/lMSF.hpp"

namespace {

// Seed lists drawn from the seed image.
struct Seeds {
  int32_t *index_seeds;   // pixel indices of the seeds, increasing (N allocated)
  uint8_t *index_labels;  // label of each seed, 1 .. nb_labels (N allocated)
  int size_seeds;         // number of seeds
  int32_t nb_labels;      // number of labels
  int distinct_labels;    // number of different labels met
};

[[noreturn]] void usage(const char *program) {
  fprintf(stderr,
          "usage: %s -a algo -i image(.pgm or .ppm) <-s seeds_2_labels.pgm | -m seeds_m_labels.pgm "
          "> \n",
          program);
  fprintf(stderr, "options : [-g geod] [-o output mask name] [-v image overlay name]\n");
  fprintf(stderr, "algo : 1 : Kruskal \n");
  fprintf(stderr, "       2 : PW q=2 \n");
  fprintf(stderr, "       3 : Prim \n");
  fprintf(stderr, "seeds[MULT].pgm  (see the README for more precision) \n");
  fprintf(stderr, "geod : 1 : geodesic reconstruction \n");
  fprintf(stderr, "       0 : no reconstruction \n");
  exit(1);
}

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("der_or: ", stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

void *checked_malloc(size_t bytes) {
  void *p = malloc(bytes ? bytes : 1);
  if (p == NULL) fail("malloc failed (%zu bytes)", bytes);
  return p;
}

// A name whose last three characters are "pgm" is a grey image; anything else,
// a name shorter than three characters included, is read as colour.
bool is_grey_name(const char *name) {
  size_t n = strlen(name);
  return n >= 3 && strcmp(name + n - 3, "pgm") == 0;
}

// Two-label rule: above 155 is label 1, at most 99 is label 2, between is no
// seed. Multi-label rule: every non-zero value is its own label.
Seeds seed_lists(const xvimage *seed_image, int N, bool mult) {
  Seeds s;
  s.index_seeds = static_cast<int32_t *>(checked_malloc(sizeof(int32_t) * N));
  s.index_labels = static_cast<uint8_t *>(checked_malloc(N));
  s.size_seeds = 0;
  s.nb_labels = mult ? 0 : 2;
  bool met[256] = {false};
  const uint8_t *v = static_cast<const uint8_t *>(seed_image->image_data);
  for (int j = 0; j < N; j++) {
    int label = 0;
    if (mult)
      label = v[j];
    else if (v[j] > 155)
      label = 1;
    else if (v[j] <= 99)
      label = 2;
    if (label == 0) continue;
    s.index_seeds[s.size_seeds] = j;
    s.index_labels[s.size_seeds] = static_cast<uint8_t>(label);
    s.size_seeds++;
    met[label] = true;
    if (mult && label > s.nb_labels) s.nb_labels = label;
  }
  s.distinct_labels = 0;
  for (bool m : met) s.distinct_labels += m;
  return s;
}

// The graph is sized from the seed image, the weights from the input image:
// both must describe the same grid of byte pixels.
void check_inputs(const char *seeds_name, const xvimage *seed_image, const char *image_name,
                  const xvimage *image, bool color) {
  if (seed_image->data_storage_type != DT_BYTE)
    fail("seed image %s is not a byte image (data type %d)", seeds_name,
         seed_image->data_storage_type);
  if (!color && image->data_storage_type != DT_BYTE)
    fail("image %s is not a byte image (data type %d)", image_name, image->data_storage_type);
  int ds = color ? 1 : image->depth_size;
  if (seed_image->row_size != image->row_size || seed_image->col_size != image->col_size ||
      seed_image->depth_size != ds)
    fail("seed image %s is %dx%dx%d but image %s is %dx%dx%d", seeds_name, seed_image->row_size,
         seed_image->col_size, seed_image->depth_size, image_name, image->row_size,
         image->col_size, ds);
}

void check_seeds(const char *seeds_name, const Seeds &s, bool mult) {
  if (s.size_seeds == 0) fail("seed image %s holds no seed", seeds_name);
  if (mult && s.distinct_labels < 2)
    fail("seed image %s holds fewer than two labels (multi-label seeds need at least two)",
         seeds_name);
}

}  // namespace

int main(int argc, char **argv) {
  int algo = -1;
  char *image_name = NULL;
  char *seeds_name = NULL;
  char *multi_seeds_name = NULL;
  bool geod = false;
  char *output_name = NULL;
  char *overlay_name = NULL;

  argv_t table[] = {
      {'a', NULL, ARGV_TYPE_INTEGER, &algo, (char *)" 1|2|3",
       (char *)"algo: Kruskal(1) PW q=2(2) Prim(3)"},
      {'i', NULL, ARGV_TYPE_STRING, &image_name, (char *)" *.pgm |*.ppm", (char *)"image_name"},
      {'s', NULL, ARGV_TYPE_STRING, &seeds_name, (char *)" *.pgm",
       (char *)"seed_name (see README)"},
      {'m', NULL, ARGV_TYPE_STRING, &multi_seeds_name, (char *)" *.pgm",
       (char *)"multi_seed_name (see README)"},
      {'g', NULL, ARGV_TYPE_FLAG, &geod, (char *)" 0|1",
       (char *)"geod: reconstruction of the weights(1)"},
      {'o', NULL, ARGV_TYPE_STRING, &output_name, (char *)" *.pgm", (char *)"output mask name"},
      {'v', NULL, ARGV_TYPE_STRING, &overlay_name, (char *)" *.ppm",
       (char *)"output overlay name"},
      {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};

  argv_process(table, argc, argv);

  bool mult = false;
  if (seeds_name == NULL) {
    seeds_name = multi_seeds_name;
    mult = true;
  }
  if (algo == -1 || image_name == NULL || seeds_name == NULL) usage(argv[0]);
  if (algo < 1 || algo > 3) usage(argv[0]);

  bool quicksort = false;
  clock_t t1 = clock();

  xvimage *seed_image = readimage(seeds_name);
  if (seed_image == NULL) {
    fprintf(stderr, "der_or: readimage failed\n");
    exit(1);
  }
  int rs = seed_image->row_size;
  int cs = seed_image->col_size;

  xvimage *image_r = NULL, *image_v = NULL, *image_b = NULL;
  bool color = !is_grey_name(image_name);
  if (!color) {
    image_r = readimage(image_name);
  } else if (readrgbimage(image_name, &image_r, &image_v, &image_b) == 0) {
    image_r = NULL;
  }
  if (image_r == NULL) {
    fprintf(stderr, "der_or: readimage failed\n");
    exit(1);
  }
  int ds = color ? 1 : image_r->depth_size;
  check_inputs(seeds_name, seed_image, image_name, image_r, color);

  // The readers keep every image within a signed 32-bit element count; the
  // edge count, about three times the pixel count in 3-D, must fit as well.
  int64_t M64 = int64_t(ds) * rs * (cs - 1) + int64_t(ds) * cs * (rs - 1) + int64_t(ds - 1) * rs * cs;
  if (M64 > INT32_MAX) fail("image %s is too large: %lld edges", image_name, (long long)M64);
  int N = rs * cs * ds;
  int M = static_cast<int>(M64);
  Seeds s = seed_lists(seed_image, N, mult);
  freeimage(seed_image);
  check_seeds(seeds_name, s, mult);

  int **edges = static_cast<int **>(checked_malloc(2 * sizeof(int *)));
  edges[0] = static_cast<int *>(checked_malloc(sizeof(int) * M));
  edges[1] = static_cast<int *>(checked_malloc(sizeof(int) * M));
  compute_edges(edges, rs, cs, ds);

  uint32_t *weights = static_cast<uint32_t *>(checked_malloc(sizeof(uint32_t) * M));
  xvimage *output = NULL;
  if (algo == 1 || algo == 3) {
    int max_weight = 255;
    if (color)
      max_weight = color_standard_weights(image_name, weights, edges, s.index_seeds, s.size_seeds,
                                          geod, quicksort);
    else
      grey_weights(image_name, weights, edges, s.index_seeds, s.size_seeds, geod, quicksort);
    if (algo == 1)
      output = MSF_Kruskal(edges, weights, max_weight, s.index_seeds, s.index_labels,
                           s.size_seeds, rs, cs, ds, s.nb_labels);
    else
      output = MSF_Prim(edges, weights, s.index_seeds, s.index_labels, s.size_seeds, rs, cs, ds,
                        s.nb_labels);
  } else {
    uint32_t max_weight = 255;
    uint32_t *normal_weights;
    if (color)
      normal_weights = color_standard_weights_PW(image_name, weights, edges, s.index_seeds,
                                                 s.size_seeds, &max_weight, quicksort);
    else
      normal_weights =
          grey_weights_PW(image_name, edges, s.index_seeds, s.size_seeds, weights, quicksort);
    xvimage *img_proba = allocimage(NULL, rs, cs, ds, DT_BYTE);
    if (img_proba == NULL) fail("cannot allocate the probability image");
    output = PowerWatershed_q2(edges, weights, geod ? weights : normal_weights, max_weight,
                               s.index_seeds, s.index_labels, s.size_seeds, rs, cs, ds,
                               s.nb_labels, quicksort, img_proba);
    if (output != NULL) writeimage(img_proba, (char *)"proba.pgm");
    freeimage(img_proba);
    free(normal_weights);
  }
  free(weights);

  clock_t t2 = clock();
  if (output == NULL) fail("the segmentation gave no result");

  free(s.index_seeds);
  free(s.index_labels);
  writeimage(output, output_name ? output_name : (char *)"mask.pgm");
  if (ds == 1)
    overlay(algo, image_r, image_v, image_b, output, color,
            overlay_name ? overlay_name : (char *)"overlay.ppm");

  freeimage(image_r);
  if (color) {
    freeimage(image_v);
    freeimage(image_b);
  }
  freeimage(output);
  argv_cleanup(table);
  printf("Computation time : %.6lf seconds elapsed\n",
         static_cast<double>(t2 - t1) / CLOCKS_PER_SEC);
  return 0;
}
