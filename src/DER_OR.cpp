// Power watershed with q = 2. The edges are sorted by decreasing weight and
// swept from the heaviest; the first edge not yet taken opens a plateau, the
// connected set of edges of its weight, found with an explicit stack. Where the
// plateau's components carry one set of probabilities (or none), they are
// joined in a union-find forest and the unknown ones take the known values;
// where they differ, a random walker on the plateau's components gives the
// unknown ones their probabilities. Finally every pixel takes its root's
// values, the most probable label gives the mask, label 1's probability the
// probability image. Cost: one sort of the M edges, then per plateau time
// proportional to its size (marks are cleared through the plateau's own lists)
// plus a sparse LU solve where seeds of different values meet.
#include "src/DER_OR.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/image.hpp"
#include "src/codimage.hpp"
#include "src/sort.hpp"
#include "src/union_find.hpp"

namespace {

// Plateaus with more vertices than this are joined instead of solved.
const int RW_MAX_VERTICES = 999999;

// State of one PowerWatershed_q2 call.
struct Sweep {
  int **edges;                // caller's edge table: 2 arrays of M end pixels
  uint32_t *weights;          // M plateau weights
  uint32_t *normal_weights;   // M weights ordering the edges inside a plateau
  int max_weight;             // largest weight; max_weight + 1 buckets
  int rs, cs, ds;             // image size
  int N, M;                   // pixel and edge counts
  int nb_labels;              // number of labels, at least 2
  int nb_neighbor_edges;      // 6 in 2-D, 12 in 3-D
  bool quicksort;             // true: bucket sort, false: randomized quicksort
  Lifo *LIFO;                 // M slots: traversal stack of the current plateau
  Lifo *LCP;                  // M slots: every edge of the current plateau
  bool *indic_E;              // M flags: edge already taken by a plateau
  bool *indic_P;              // M flags: edge in the current plateau
  int *indic_VP;              // N: pixel listed in LCVP, or local number in a walk
  int *Rnk, *Fth;             // N each: union-find rank and father
  int *local_seeds;           // N: seeded vertices handed to the random walker
  int *LCVP;                  // N: vertices of the current plateau
  int *Es;                    // M: edges by decreasing weight
  int *NEs;                   // M: plateau edges touching an unknown component
  int *edgesLCP[2];           // 2 x M: end pairs of the recorded plateau edges
  DBL_TYPE **proba;           // nb_labels - 1 arrays of N; negative means unknown
  DBL_TYPE **local_labels;    // nb_labels - 1 arrays of seed values for a walk
  uint32_t *sorted_weights;   // M sort keys
  int nb_vertices, nb_edges;  // entries in use in LCVP and in NEs / edgesLCP
};

// The message fmt (with who for %s) on standard error, then status 1.
[[noreturn]] void die(const char *fmt, const char *who) {
  fprintf(stderr, fmt, who);
  exit(1);
}

// n elements of size bytes, zero-filled when asked, or null. An empty request
// still yields a block, so that it never reads as a failure.
void *alloc(size_t n, size_t size, bool zeroed) {
  if (n == 0) n = 1;
  return zeroed ? calloc(n, size) : malloc(n * size);
}

template <typename T>
T *alloc_or_die(size_t n, bool zeroed, const char *fmt, const char *who) {
  T *p = static_cast<T *>(alloc(n, sizeof(T), zeroed));
  if (p == NULL) die(fmt, who);
  return p;
}

// nb_labels - 1 arrays of n floats behind one pointer array.
DBL_TYPE **alloc_per_label(int nb_labels, size_t n, const char *fmt) {
  DBL_TYPE **a = alloc_or_die<DBL_TYPE *>(nb_labels - 1, false, fmt, "PowerWatershed_q2");
  for (int k = 0; k < nb_labels - 1; k++)
    a[k] = alloc_or_die<DBL_TYPE>(n, false, fmt, "PowerWatershed_q2");
  return a;
}

void free_per_label(DBL_TYPE **a, int nb_labels) {
  for (int k = 0; k < nb_labels - 1; k++) free(a[k]);
  free(a);
}

bool unknown(const Sweep &s, int root) { return s.proba[0][root] < 0; }

// Lists vertex v in LCVP unless the current plateau already lists it.
void list_vertex(Sweep &s, int v) {
  if (s.indic_VP[v] == 0) {
    s.indic_VP[v] = 1;
    s.LCVP[s.nb_vertices++] = v;
  }
}

void clear_listed_vertices(Sweep &s) {
  for (int j = 0; j < s.nb_vertices; j++) s.indic_VP[s.LCVP[j]] = 0;
}

// Sorts keys[0..n-1] decreasingly with the sweep's sort, permuting
// order[0..n-1] along. The bucket sort goes through edgesLCP, which holds
// nothing of use while a sort runs.
void sort_dec(const Sweep &s, uint32_t *keys, int *order, int n) {
  if (!s.quicksort) {
    TriRapideStochastique_dec(keys, order, 0, n - 1);
    return;
  }
  int *from = s.edgesLCP[0], *sorted = s.edgesLCP[1];
  BucketSort(keys, from, n, s.max_weight + 1);
  for (int j = 0; j < n; j++) sorted[j] = order[from[j]];
  memcpy(order, sorted, sizeof(int) * n);
}

// Steps through the edges reachable from e_max with its weight, recording in
// edgesLCP / NEs every edge that touches an unknown component and in LCVP
// its end pixels.
void traverse_plateau(Sweep &s, int e_max) {
  LifoPush(s.LIFO, e_max);
  LifoPush(s.LCP, e_max);
  s.indic_P[e_max] = s.indic_E[e_max] = true;
  const uint32_t wmax = s.weights[e_max];
  s.nb_vertices = s.nb_edges = 0;
  while (!LifoVide(s.LIFO)) {
    const int x = LifoPop(s.LIFO);
    const int e1 = s.edges[0][x], e2 = s.edges[1][x];
    if (unknown(s, element_find(e1, s.Fth)) || unknown(s, element_find(e2, s.Fth))) {
      list_vertex(s, e1);
      list_vertex(s, e2);
      s.edgesLCP[0][s.nb_edges] = e1;
      s.edgesLCP[1][s.nb_edges] = e2;
      s.NEs[s.nb_edges++] = x;
    }
    int around[12];
    edge_neighbors(e1, e2, x, s.rs, s.cs, s.ds, around);
    for (int k = 1; k <= s.nb_neighbor_edges; k++) {
      const int y = around[k - 1];
      if (y != -1 && !s.indic_P[y] && s.weights[y] == wmax) {
        s.indic_P[y] = s.indic_E[y] = true;
        LifoPush(s.LIFO, y);
        LifoPush(s.LCP, y);
      }
    }
  }
  clear_listed_vertices(s);
  for (int j = 0; j < s.LCP->Sp; j++) s.indic_P[s.LCP->Pts[j]] = false;
}

// True when some label's known values on the plateau differ by more than 1e-6.
bool different_seeds(const Sweep &s) {
  for (int k = 0; k < s.nb_labels - 1; k++) {
    double val = -0.5;
    int p = 0;
    for (int j = 0; j < s.nb_vertices; j++) {
      const double v = s.proba[k][element_find(s.LCVP[j], s.Fth)];
      if (v >= 0 && (v - val > 1e-6 || val - v > 1e-6)) {
        p++;
        val = v;
      }
    }
    if (p > 1) return true;
  }
  return false;
}

void merge_pairs(Sweep &s, int n) {
  for (int j = 0; j < n; j++)
    merge_node(s.edgesLCP[0][j], s.edgesLCP[1][j], s.Rnk, s.Fth, s.proba, s.nb_labels);
}

// Builds the graph of the plateau's components in edgesLCP / LCVP: edges whose
// normal weight differs from wmax are joined at once, the others link two
// different roots of which one at least is unknown. Returns the edge count.
int component_graph(Sweep &s, uint32_t wmax) {
  for (int j = 0; j < s.nb_edges; j++) s.sorted_weights[j] = s.normal_weights[s.NEs[j]];
  sort_dec(s, s.sorted_weights, s.NEs, s.nb_edges);
  int Nnb_edges = 0;
  s.nb_vertices = 0;
  for (int j = 0; j < s.nb_edges; j++) {
    const int Ne_max = s.NEs[j], e1 = s.edges[0][Ne_max], e2 = s.edges[1][Ne_max];
    if (s.normal_weights[Ne_max] != wmax) {
      merge_node(e1, e2, s.Rnk, s.Fth, s.proba, s.nb_labels);
      continue;
    }
    const int re1 = element_find(e1, s.Fth), re2 = element_find(e2, s.Fth);
    if (re1 != re2 && (unknown(s, re1) || unknown(s, re2))) {
      list_vertex(s, re1);
      list_vertex(s, re2);
      s.edgesLCP[0][Nnb_edges] = re1;
      s.edgesLCP[1][Nnb_edges] = re2;
      Nnb_edges++;
    }
  }
  return Nnb_edges;
}

// Gathers the known vertices of LCVP, in list order, and their values; returns
// their count.
int collect_seeds(Sweep &s) {
  int n = 0;
  for (int j = 0; j < s.nb_vertices; j++) {
    const int xr = s.LCVP[j];
    if (unknown(s, xr)) continue;
    for (int k = 0; k < s.nb_labels - 1; k++) s.local_labels[k][n] = s.proba[k][xr];
    s.local_seeds[n++] = xr;
  }
  return n;
}

// Gives the unknown components of a plateau with differing seeds their
// probabilities by a random walk, or joins them when the plateau is too large.
void random_walker_path(Sweep &s, uint32_t wmax) {
  const int Nnb_edges = component_graph(s, wmax);
  bool solved = false;
  if (s.nb_vertices <= RW_MAX_VERTICES) {
    const int numb_boundary = collect_seeds(s);
    solved = RandomWalker(s.edgesLCP, Nnb_edges, s.LCVP, s.indic_VP, s.nb_vertices, s.local_seeds,
                          s.local_labels, numb_boundary, s.nb_labels, s.proba);
  }
  if (!solved) {
    printf("Plateau of a big size (%d vertices,%d edges) the RW is not performed on it\n",
           s.nb_vertices, Nnb_edges);
    merge_pairs(s, Nnb_edges);
  }
  clear_listed_vertices(s);
}

// Most plateaus of a natural image are a few edges, and the sorted order
// opens them far apart in memory: the marks, weights and end pixels of the
// edges a few places ahead in Es, then their pixels' fathers, are fetched
// while the current plateau is resolved.
inline void prefetch_ahead(const Sweep &s, int cpt_aretes) {
  const int kDist = 16;
  if (cpt_aretes + kDist < s.M) {
    const int e = s.Es[cpt_aretes + kDist];
    __builtin_prefetch(&s.indic_E[e]);
    __builtin_prefetch(&s.weights[e]);
    __builtin_prefetch(&s.edges[0][e]);
    __builtin_prefetch(&s.edges[1][e]);
  }
  if (cpt_aretes + kDist / 2 < s.M) {
    const int e = s.Es[cpt_aretes + kDist / 2];
    __builtin_prefetch(&s.Fth[s.edges[0][e]]);
    __builtin_prefetch(&s.Fth[s.edges[1][e]]);
  }
}

void sweep(Sweep &s) {
  for (int cpt_aretes = 0; cpt_aretes < s.M; cpt_aretes++) {
    prefetch_ahead(s, cpt_aretes);
    const int e_max = s.Es[cpt_aretes];
    if (s.indic_E[e_max]) continue;
    traverse_plateau(s, e_max);
    if (s.nb_edges > 0) {
      if (different_seeds(s))
        random_walker_path(s, s.weights[e_max]);
      else
        merge_pairs(s, s.nb_edges);
    }
    LifoFlush(s.LCP);
  }
}

// Fills the mask (most probable label, ties to the lowest) and the probability
// image of label 1 from the per-pixel values.
void write_results(const Sweep &s, uint8_t *mask, uint8_t *img) {
  for (int j = 0; j < s.N; j++) {
    double maxi = 0, val = 1;
    int argmax = 0;
    for (int k = 0; k < s.nb_labels - 1; k++) {
      if (s.proba[k][j] > maxi) {
        maxi = s.proba[k][j];
        argmax = k;
      }
      val -= s.proba[k][j];
    }
    if (val > maxi) argmax = s.nb_labels - 1;
    mask[j] = uint8_t(argmax * 255 / (s.nb_labels - 1));
    img[j] = uint8_t(int(255 - 255 * double(s.proba[0][j])));
  }
}

void release(Sweep &s) {
  LifoTermine(s.LCP);
  LifoTermine(s.LIFO);
  free(s.edges[0]);
  free(s.edges[1]);
  free(s.edges);
  free(s.edgesLCP[0]);
  free(s.edgesLCP[1]);
  free(s.Rnk);
  free(s.local_seeds);
  free_per_label(s.local_labels, s.nb_labels);
  free(s.LCVP);
  free(s.Es);
  free(s.NEs);
  free(s.indic_E);
  free(s.indic_VP);
  free(s.indic_P);
  free(s.Fth);
  free_per_label(s.proba, s.nb_labels);
  free(s.sorted_weights);
}

}  // namespace

void memory_allocation_PW(Lifo **LIFO, Lifo **LCP, bool **indic_E, bool **indic_P, int **indic_VP,
                          int **Rnk, int **Fth, int **local_seeds, int **LCVP, int **Es, int **NEs,
                          int N, int M) {
  const char *who = "memory_allocation_PW";
  if ((*LIFO = CreeLifoVide(M)) == NULL) die("%s : CreeLifoVide failed\n", who);
  if ((*LCP = CreeLifoVide(M)) == NULL) die("%s : CreeLifoVide failed\n", who);
  *indic_E = alloc_or_die<bool>(M, true, "%s: calloc indic_E failed\n", who);
  *indic_P = alloc_or_die<bool>(M, true, "%s: calloc indic_P failed\n", who);
  *indic_VP = alloc_or_die<int>(N, true, "%s: calloc indic_VP failed\n", who);
  *Rnk = alloc_or_die<int>(N, true, "%s: malloc Rnk failed\n", who);
  *Fth = alloc_or_die<int>(N, false, "%s: malloc Fth failed\n", who);
  *local_seeds = alloc_or_die<int>(N, false, "%s: malloc local_seeds failed\n", who);
  *LCVP = alloc_or_die<int>(N, false, "%s: malloc LCVP failed\n", who);
  *Es = alloc_or_die<int>(M, false, "%s: malloc Es failed\n", who);
  *NEs = alloc_or_die<int>(M, false, "%s: malloc NEs failed\n", who);
}

void merge_node(int e1, int e2, int *Rnk, int *Fth, DBL_TYPE **proba, int nb_labels) {
  const int re1 = element_find(e1, Fth), re2 = element_find(e2, Fth);
  if (re1 == re2) return;
  const bool known1 = proba[0][re1] >= 0, known2 = proba[0][re2] >= 0;
  if (known1 && known2) return;
  element_link(re1, re2, Rnk, Fth);
  if (known1 == known2) return;
  const int from = known1 ? re1 : re2, to = known1 ? re2 : re1;
  for (int k = 0; k < nb_labels - 1; k++) proba[k][to] = proba[k][from];
}

xvimage *PowerWatershed_q2(int **edges, uint32_t *weights, uint32_t *normal_weights, int max_weight,
                           int *seeds, uint8_t *labels, int size_seeds, int rs, int cs, int ds,
                           int nb_labels, bool quicksort, xvimage *img_proba) {
  assert(nb_labels >= 2);  // the driver refuses seed images with fewer labels
  const char *who = "PowerWatershed_q2";
  Sweep s = {};
  s.edges = edges;
  s.weights = weights;
  s.normal_weights = normal_weights;
  s.max_weight = max_weight;
  s.rs = rs;
  s.cs = cs;
  s.ds = ds;
  s.N = rs * cs * ds;
  s.M = int(edge_count(rs, cs, ds));
  s.nb_labels = nb_labels;
  s.nb_neighbor_edges = ds == 1 ? 6 : 12;
  s.quicksort = quicksort;
  memory_allocation_PW(&s.LIFO, &s.LCP, &s.indic_E, &s.indic_P, &s.indic_VP, &s.Rnk, &s.Fth,
                       &s.local_seeds, &s.LCVP, &s.Es, &s.NEs, s.N, s.M);

  s.proba = alloc_per_label(nb_labels, s.N, "%s: malloc proba failed\n");
  for (int k = 0; k < nb_labels - 1; k++)
    for (int v = 0; v < s.N; v++) s.proba[k][v] = -1;
  for (int i = 0; i < 2; i++)
    s.edgesLCP[i] = alloc_or_die<int>(s.M, false, "%s: malloc edgesLCP failed\n", who);
  for (int i = 0; i < size_seeds; i++)
    for (int k = 0; k < nb_labels - 1; k++) s.proba[k][seeds[i]] = labels[i] == k + 1 ? 1 : 0;
  for (int v = 0; v < s.N; v++) s.Fth[v] = v;
  // A random walk never sees more seeds than vertices, nor more vertices than
  // the largest plateau it accepts.
  const int max_walk = s.N < RW_MAX_VERTICES ? s.N : RW_MAX_VERTICES;
  s.local_labels = alloc_per_label(nb_labels, max_walk, "%s: malloc local_labels failed\n");
  s.sorted_weights = alloc_or_die<uint32_t>(s.M, false, "%s: malloc sorted_weights failed\n", who);

  for (int e = 0; e < s.M; e++) {
    s.sorted_weights[e] = weights[e];
    s.Es[e] = e;
  }
  sort_dec(s, s.sorted_weights, s.Es, s.M);
  sweep(s);

  for (int j = 0; j < s.N; j++) {
    const int xr = element_find(j, s.Fth);
    for (int k = 0; k < nb_labels - 1; k++) s.proba[k][j] = s.proba[k][xr];
  }
  xvimage *temp = allocimage(NULL, rs, cs, ds, DT_BYTE);
  if (temp == NULL) die("%s: allocimage failed\n", who);
  write_results(s, static_cast<uint8_t *>(temp->image_data),
                static_cast<uint8_t *>(img_proba->image_data));
  release(s);
  return temp;
}
