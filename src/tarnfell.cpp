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
// algorithms can trust what they receive; so is every output, which is then
// written all or nothing (src/output_files).

#include "src/tarnfell.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "argv/argv.hpp"
#include "imagelib/hugeblock.hpp"
#include "imagelib/image.hpp"
#include "src/DER_OR.hpp"
#include "src/codimage.hpp"
#include "src/image_toolbox.hpp"
#include "src/lMSF.hpp"
#include "src/output_files.hpp"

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

// Everything a run owns, so that a refusal releases it all in one place.
struct Run {
  argv_t *table;     // the option table, whose strings the argument library copied
  xvimage *seeds;    // the seed image, until the seed lists are drawn from it
  xvimage *image_r;  // the grey image, or the red plane of a colour image
  xvimage *image_v;  // the green plane (colour only)
  xvimage *image_b;  // the blue plane (colour only)
  Seeds s;           // the seed lists
};

void release(Run &run) {
  if (run.seeds) freeimage(run.seeds);
  if (run.image_r) freeimage(run.image_r);
  if (run.image_v) freeimage(run.image_v);
  if (run.image_b) freeimage(run.image_b);
  free(run.s.index_seeds);
  free(run.s.index_labels);
  run = Run{run.table, NULL, NULL, NULL, NULL, Seeds{}};
}

Run *current_run = NULL;  // released by fail(), so a refusal leaves nothing behind

// One line "der_or: ..." on standard error, then status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("der_or: ", stderr);
  vfprintf(stderr, format, ap);
  fputc('\n', stderr);
  va_end(ap);
  if (current_run) {
    release(*current_run);
    argv_cleanup(current_run->table);
  }
  exit(1);
}

// A block of at least one byte. Large ones (the per-edge arrays above all,
// filled once and then read in sorted, not sequential, order) lie on huge
// pages where the system grants them. Every block is released with free, here
// or by the algorithm that receives it.
void *checked_malloc(size_t bytes) {
  void *p = huge_block(bytes);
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

// Reads the seed image and the input image (grey or colour by its name); the
// graph is sized from the first, the weights from the second, so both must
// describe the same grid of byte pixels. Both are regular files: the image is
// read twice by name, and a FIFO or a device would block or change between
// the readings (stat, unlike open, does not wait for a FIFO's writer). What
// this reading saw is recorded for the check of the weights' second reading.
void read_inputs(Run &run, const char *seeds_name, const char *image_name, bool color) {
  // A name that cannot be examined is left to the reader, whose message says why.
  struct stat st;
  if (stat(seeds_name, &st) == 0 && !S_ISREG(st.st_mode))
    fail("seed image %s is not a regular file", seeds_name);
  if (stat(image_name, &st) == 0 && !S_ISREG(st.st_mode))
    fail("image %s is not a regular file", image_name);
  run.seeds = readimage(seeds_name);
  if (run.seeds == NULL) fail("readimage failed");
  if (!color) {
    run.image_r = readimage(image_name);
  } else if (readrgbimage(image_name, &run.image_r, &run.image_v, &run.image_b) == 0) {
    run.image_r = run.image_v = run.image_b = NULL;
  }
  if (run.image_r == NULL) fail("readimage failed");

  const xvimage *seeds = run.seeds, *image = run.image_r;
  if (seeds->data_storage_type != DT_BYTE)
    fail("seed image %s is not a byte image (data type %d)", seeds_name, seeds->data_storage_type);
  if (!color && image->data_storage_type != DT_BYTE)
    fail("image %s is not a byte image (data type %d)", image_name, image->data_storage_type);
  int ds = color ? 1 : image->depth_size;
  if (seeds->row_size != image->row_size || seeds->col_size != image->col_size ||
      seeds->depth_size != ds)
    fail("seed image %s is %dx%dx%d but image %s is %dx%dx%d", seeds_name, seeds->row_size,
         seeds->col_size, seeds->depth_size, image_name, image->row_size, image->col_size, ds);
  expect_image(image_name, image_shape(image, color));
}

// The outputs of a run, in the order they are written.
struct Outputs {
  OutputFile files[3];
  int count;
  OutputFile *proba;  // with the power watershed, else null
  OutputFile *mask;
  OutputFile *overlay;  // for 2-D images, else null
};

Outputs outputs_of(const Options &o, int ds) {
  Outputs out{};
  auto add = [&out](const char *role, const char *name) {
    OutputFile *f = &out.files[out.count++];
    f->role = role;
    f->name = name;
    return f;
  };
  if (o.algo == 2) out.proba = add("probability image", "proba.pgm");
  out.mask = add("mask", o.output_name ? o.output_name : "mask.pgm");
  if (ds == 1) out.overlay = add("overlay", o.overlay_name ? o.overlay_name : "overlay.ppm");
  return out;
}

// The stream the writer of f is to write (a temporary file, or f itself),
// with the name its messages give in *name.
FILE *start_output(OutputFile *f, const char **name) {
  std::string why;
  FILE *stream = begin_output(f, name, &why);
  if (stream == NULL) fail("%s", why.c_str());
  return stream;
}

void finish_output() {
  const std::string why = end_output();
  if (!why.empty()) fail("%s", why.c_str());
}

// Writes a single-band image as the output f.
void write_output(xvimage *image, OutputFile *f) {
  const char *name;
  FILE *stream = start_output(f, &name);
  fwriteimage(image, stream, name);
  finish_output();
}

// A C++ allocation that cannot be met ends the run as every other lack of
// memory does, in one line and status 1, with the temporary files removed;
// no exception ever passes through the C code or a destructor.
void out_of_memory() { fail("out of memory"); }

// Draws the seed lists from the seed image, which is released, and refuses
// seeds that cannot segment anything.
void draw_seeds(Run &run, const char *seeds_name, int N, bool mult) {
  run.s = seed_lists(run.seeds, N, mult);
  freeimage(run.seeds);
  run.seeds = NULL;
  if (run.s.size_seeds == 0) fail("seed image %s holds no seed", seeds_name);
  if (mult && run.s.distinct_labels < 2)
    fail("seed image %s holds fewer than two labels (multi-label seeds need at least two)",
         seeds_name);
}

// Weighs the edges for the algorithm and runs it; the edge table passes to the
// algorithm, which releases it. For the power watershed the probability image
// is written here, at once, as the output proba.
xvimage *segment(Run &run, int algo, const char *image_name, int rs, int cs, int ds, int M,
                 bool geod, bool color, OutputFile *proba) {
  const bool quicksort = false;
  char *name = const_cast<char *>(image_name);
  Seeds &s = run.s;
  int **edges = static_cast<int **>(checked_malloc(2 * sizeof(int *)));
  edges[0] = static_cast<int *>(checked_malloc(sizeof(int) * M));
  edges[1] = static_cast<int *>(checked_malloc(sizeof(int) * M));
  // The table is not filled: every unit that receives it reads the end pixels
  // of an edge off its number (edge_end_pixels gives the pixels compute_edges
  // would store), and Kruskal only uses the two arrays as scratch that it
  // writes before reading. Left unwritten, the 8 bytes per edge are never
  // touched by Prim and the power watershed, which only release them.

  uint32_t *weights = static_cast<uint32_t *>(checked_malloc(sizeof(uint32_t) * M));
  xvimage *output = NULL;
  if (algo == 1 || algo == 3) {
    int max_weight = 255;
    if (color)
      max_weight = color_standard_weights(name, weights, edges, s.index_seeds, s.size_seeds, geod,
                                          quicksort);
    else
      grey_weights(name, weights, edges, s.index_seeds, s.size_seeds, geod, quicksort);
    if (algo == 1)
      output = MSF_Kruskal(edges, weights, max_weight, s.index_seeds, s.index_labels, s.size_seeds,
                           rs, cs, ds, s.nb_labels);
    else
      output = MSF_Prim(edges, weights, s.index_seeds, s.index_labels, s.size_seeds, rs, cs, ds,
                        s.nb_labels);
  } else {
    uint32_t max_weight = 255;
    uint32_t *normal_weights;
    if (color)
      normal_weights = color_standard_weights_PW(name, weights, edges, s.index_seeds, s.size_seeds,
                                                 &max_weight, quicksort);
    else
      normal_weights =
          grey_weights_PW(name, edges, s.index_seeds, s.size_seeds, weights, quicksort);
    xvimage *img_proba = allocimage(NULL, rs, cs, ds, DT_BYTE);
    if (img_proba == NULL) fail("cannot allocate the probability image");
    output = PowerWatershed_q2(edges, weights, geod ? weights : normal_weights, max_weight,
                               s.index_seeds, s.index_labels, s.size_seeds, rs, cs, ds, s.nb_labels,
                               quicksort, img_proba);
    if (output != NULL) write_output(img_proba, proba);
    freeimage(img_proba);
    free(normal_weights);
  }
  free(weights);
  return output;
}

int run_main(int argc, char **argv) {
  Options o;
  argv_t table[OPTION_TABLE_SIZE];
  option_table(&o, table);
  argv_process(table, argc, argv);

  bool mult = false;
  if (o.seeds_name == NULL) {
    o.seeds_name = o.multi_seeds_name;
    mult = true;
  }
  if (o.algo == -1 || o.image_name == NULL || o.seeds_name == NULL) usage(argv[0]);
  if (o.algo < 1 || o.algo > 3) usage(argv[0]);

  Run run = {table, NULL, NULL, NULL, NULL, Seeds{}};
  current_run = &run;
  const bool color = !is_grey_name(o.image_name);
  clock_t t1 = clock();

  read_inputs(run, o.seeds_name, o.image_name, color);
  const int rs = run.seeds->row_size, cs = run.seeds->col_size;
  const int ds = color ? 1 : run.image_r->depth_size;
  // The readers keep every image within a signed 32-bit element count; the
  // edge count, about three times the pixel count in 3-D, must fit as well.
  const int64_t M64 = edge_count(rs, cs, ds);
  if (M64 > INT32_MAX) fail("image %s is too large: %lld edges", o.image_name, (long long)M64);
  draw_seeds(run, o.seeds_name, rs * cs * ds, mult);
  Outputs out = outputs_of(o, ds);
  std::string refusal = check_outputs(out.files, out.count);
  if (!refusal.empty()) fail("%s", refusal.c_str());

  xvimage *output =
      segment(run, o.algo, o.image_name, rs, cs, ds, int(M64), o.geod, color, out.proba);
  clock_t t2 = clock();
  if (output == NULL) fail("the segmentation gave no result");

  free(run.s.index_seeds);
  free(run.s.index_labels);
  run.s = Seeds{};
  write_output(output, out.mask);
  if (out.overlay) {
    const char *name;
    FILE *stream = start_output(out.overlay, &name);
    foverlay(o.algo, run.image_r, run.image_v, run.image_b, output, color, stream, name);
    finish_output();
  }
  freeimage(output);
  release(run);
  refusal = commit_outputs(out.files, out.count);
  if (!refusal.empty()) fail("%s", refusal.c_str());
  current_run = NULL;
  argv_cleanup(table);
  printf("Computation time : %.6lf seconds elapsed\n",
         static_cast<double>(t2 - t1) / CLOCKS_PER_SEC);
  // A closed pipe or a full disk on standard output fails the run too, now
  // that SIGPIPE does not end it.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    std::string why = strerror(errno);
    why[0] = static_cast<char>(tolower(static_cast<unsigned char>(why[0])));
    fprintf(stderr, "der_or: standard output cannot be written: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::set_new_handler(out_of_memory);
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc &) {
    // What operator new does not send to the handler (an array of a size
    // that cannot be met).
    fail("out of memory");
  }
}
