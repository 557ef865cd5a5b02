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

#include "imagelib/hugeblock.hpp"
#include "imagelib/image.hpp"
#include "src/codimage.hpp"
#include "src/sort.hpp"
#include "src/union_find.hpp"

namespace {

// Plateaus with more vertices than this are joined instead of solved.
const int RW_MAX_VERTICES = 999999;

// State of one PowerWatershed_q2 call.
struct Sweep {
  uint32_t *weights;          // M plateau weights
  uint32_t *normal_weights;   // M weights ordering the edges inside a plateau
  int max_weight;             // largest weight; max_weight + 1 buckets
  int rs, cs, ds;             // image size
  int N, M;                   // pixel and edge counts
  int nb_labels;              // number of labels, at least 2
  bool quicksort;             // true: bucket sort, false: randomized quicksort
  Lifo *LIFO;                 // M slots: traversal stack of the current plateau
  int *indic_VP;              // N: local numbers of a walk's vertices
  uint64_t *listed_bits;      // N bits: the vertex is listed in LCVP for this plateau
  int *Rnk, *Fth;             // N each: union-find rank and father
  int *local_seeds;           // N: seeded vertices handed to the random walker
  int *LCVP;                  // N: vertices of the current plateau
  int *Es;                    // M: slots of the edges by decreasing weight
  int *NEs;                   // M: plateau edges touching an unknown component (slots,
                              // edge numbers once a walk is to be solved)
  int *edgesLCP[2];           // 2 x M: end pairs of the recorded plateau edges
  DBL_TYPE **proba;           // nb_labels - 1 arrays of N; negative means unknown
  uint64_t *known_bits;       // N bits: the pixel's component is known to be known
  DBL_TYPE **local_labels;    // nb_labels - 1 arrays of seed values for a walk
  uint32_t *sorted_weights;   // M sort keys
  int nb_vertices, nb_edges;  // entries in use in LCVP and in NEs / edgesLCP
};

// The message fmt (with who for %s) on standard error, then status 1.
[[noreturn]] void die(const char *fmt, const char *who) {
  fprintf(stderr, fmt, who);
  exit(1);
}

// How an array is read and written: AT_RANDOM for those indexed by pixel or
// edge in the sweep's order (the forest, the probabilities, the edge states),
// IN_ORDER for lists filled from the front and read through (the sorted edges
// and weights, the plateau's vertices and edges).
enum Access { AT_RANDOM, IN_ORDER };

// n elements of size bytes, zero-filled when asked, or null. An empty request
// still yields a block, so that it never reads as a failure. Arrays read at
// random come on huge pages, which spare the sweep most of its translation
// misses. Lists stay on ordinary pages: in-order access gains nothing from
// huge ones, a list is often used only in part, and a huge page is cleared
// whole at its first touch. Released with free either way.
void *alloc(size_t n, size_t size, bool zeroed, Access access = AT_RANDOM) {
  if (n == 0) n = 1;
  if (n > SIZE_MAX / size) return NULL;
  if (access == IN_ORDER) return zeroed ? calloc(n, size) : malloc(n * size);
  return zeroed ? huge_block_zeroed(n, size) : huge_block(n * size);
}

template <typename T>
T *alloc_or_die(size_t n, bool zeroed, const char *fmt, const char *who,
                Access access = AT_RANDOM) {
  T *p = static_cast<T *>(alloc(n, sizeof(T), zeroed, access));
  if (p == NULL) die(fmt, who);
  return p;
}

// n zeroed flags from calloc, whose pages stay untouched until written (the
// sweep itself keeps its edge marks in its edge state).
bool *flags_or_die(size_t n, const char *fmt, const char *who) {
  bool *p = static_cast<bool *>(calloc(n ? n : 1, sizeof(bool)));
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

bool bit_set(const uint64_t *bits, int v) { return bits[v >> 6] >> (v & 63) & 1; }
void set_bit(uint64_t *bits, int v) { bits[v >> 6] |= uint64_t(1) << (v & 63); }

// The known bits (an array small enough to stay in the cache) stand for the
// sign of proba[0]: at every root the bit says whether the root's component is
// known, and a pixel's bit, once set, says that its component is known. Being
// known is for good: known values are never cleared, two known components are
// never joined, and an unknown one joined to a known one takes its values at
// both former roots. So the bits are set where the sweep makes values known
// (at the seeds, at both former roots of such a join, at every vertex of a
// solved random walk), and at a pixel once its root is found known.
void mark_known(Sweep &s, int v) { set_bit(s.known_bits, v); }

// True when the component of pixel v carries probabilities: its own bit, or
// its root's, without reading the values. Skipping the forest walk when the
// pixel's bit is set only skips its path compression, which changes no root.
bool known_pixel(Sweep &s, int v) {
  if (bit_set(s.known_bits, v)) return true;
  if (!bit_set(s.known_bits, element_find(v, s.Fth))) return false;
  mark_known(s, v);
  return true;
}

// merge_node's work. True when one side's values went to the other side, whose
// two former roots are then *r1 and *r2.
bool merge_roots(int e1, int e2, int *Rnk, int *Fth, DBL_TYPE **proba, int nb_labels, int *r1,
                 int *r2) {
  const int re1 = element_find(e1, Fth), re2 = element_find(e2, Fth);
  if (re1 == re2) return false;
  const bool known1 = proba[0][re1] >= 0, known2 = proba[0][re2] >= 0;
  if (known1 && known2) return false;
  element_link(re1, re2, Rnk, Fth);
  if (known1 == known2) return false;
  const int from = known1 ? re1 : re2, to = known1 ? re2 : re1;
  for (int k = 0; k < nb_labels - 1; k++) proba[k][to] = proba[k][from];
  *r1 = re1;
  *r2 = re2;
  return true;
}

// merge_node, keeping the known bits.
void merge_in_sweep(Sweep &s, int e1, int e2) {
  int r1, r2;
  if (merge_roots(e1, e2, s.Rnk, s.Fth, s.proba, s.nb_labels, &r1, &r2)) {
    mark_known(s, r1);
    mark_known(s, r2);
  }
}

// Lists vertex v in LCVP unless the current plateau already lists it.
// The marks are bits rather than the entries of indic_VP, so that they stay in
// the cache; the random walker writes its local numbers into indic_VP at every
// listed vertex before it reads any, so indic_VP needs no clearing.
void list_vertex(Sweep &s, int v) {
  if (!bit_set(s.listed_bits, v)) {
    set_bit(s.listed_bits, v);
    s.LCVP[s.nb_vertices++] = v;
  }
}

void clear_listed_vertices(Sweep &s) {
  for (int j = 0; j < s.nb_vertices; j++) {
    const int v = s.LCVP[j];
    s.listed_bits[v >> 6] &= ~(uint64_t(1) << (v & 63));
  }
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

// The edge state of the sweep, one word per edge in the edge's slot of the
// grid's layout (EdgeSlots; slots without an edge hold TAKEN from the start):
// the code of the edge's weight while no plateau has taken it, TAKEN once one
// has. The codes are the
// weights themselves in 16 bits when every weight is below 65535 (the weights
// of every image are), otherwise the ranks of the distinct weights in 32 bits
// (fewer than M, so TAKEN stays free): two edges have equal codes exactly when
// they have equal weights.
//
// One word replaces the plateau weight, the mark of the edges already taken
// and the mark of the current plateau's edges, which the traversal would test
// as "not in the current plateau and of the plateau's weight". That test is
// the same as "not taken and of the plateau's weight": an edge y of weight
// wmax next to an edge x of the current plateau cannot belong to an earlier
// plateau, since that plateau, once traversed, would hold every edge of its
// weight next to y, x among them, and x would have been taken before. So the
// traversal reads one word per neighbouring edge, and the plateau's marks need
// no clearing.
template <typename Code, int K>
struct EdgeState {
  static const Code TAKEN = Code(~Code(0));
  Code *code;          // slots.count() states, by slot
  EdgeSlots<K> slots;  // where each edge's state is
};

// Steps through the edges reachable from e_max with its weight, recording in
// edgesLCP / NEs every edge that touches an unknown component and in LCVP
// its end pixels. The stack and NEs hold slots; the end pixels and
// neighbouring edges come from the slot. Slots without an edge are taken, as
// is x itself once pushed, so testing every listed slot pushes exactly the
// neighbouring edges of the plateau's weight not yet taken, in list order.
template <typename Code, int K>
void traverse_plateau(Sweep &s, EdgeState<Code, K> st, int e_max) {
  const Code wcode = st.code[e_max];
  st.code[e_max] = EdgeState<Code, K>::TAKEN;
  LifoPush(s.LIFO, e_max);
  s.nb_vertices = s.nb_edges = 0;
  while (!LifoVide(s.LIFO)) {
    const int x = LifoPop(s.LIFO);
    int e1, e2, around[12];
    st.slots.ends(x, &e1, &e2);
    const int n = st.slots.neighbors(x, e1, e2, around);
    if (!known_pixel(s, e1) || !known_pixel(s, e2)) {
      list_vertex(s, e1);
      list_vertex(s, e2);
      s.edgesLCP[0][s.nb_edges] = e1;
      s.edgesLCP[1][s.nb_edges] = e2;
      s.NEs[s.nb_edges++] = x;
    }
    for (int k = 0; k < n; k++) {
      const int y = around[k];
      if (st.code[y] == wcode) {
        st.code[y] = EdgeState<Code, K>::TAKEN;
        LifoPush(s.LIFO, y);
      }
    }
  }
  clear_listed_vertices(s);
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
  for (int j = 0; j < n; j++) merge_in_sweep(s, s.edgesLCP[0][j], s.edgesLCP[1][j]);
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
    const int Ne_max = s.NEs[j];
    int e1, e2;
    edge_end_pixels(Ne_max, s.rs, s.cs, s.ds, &e1, &e2);
    if (s.normal_weights[Ne_max] != wmax) {
      merge_in_sweep(s, e1, e2);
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
  if (solved)
    for (int j = 0; j < s.nb_vertices; j++)
      if (!unknown(s, s.LCVP[j])) mark_known(s, s.LCVP[j]);
  if (!solved) {
    printf("Plateau of a big size (%d vertices,%d edges) the RW is not performed on it\n",
           s.nb_vertices, Nnb_edges);
    merge_pairs(s, Nnb_edges);
  }
  clear_listed_vertices(s);
}

// Most plateaus of a natural image are a few edges, and the sorted order
// opens them far apart in memory: the states of the edges a few places ahead
// in Es, then the known bits, fathers and values of their end pixels and the
// states of their neighbouring edges, are fetched while the current plateau
// is resolved.
template <typename Code, int K>
inline void prefetch_ahead(const Sweep &s, EdgeState<Code, K> st, int cpt_aretes) {
  const int kDist = 16;
  if (cpt_aretes + kDist < s.M) __builtin_prefetch(&st.code[s.Es[cpt_aretes + kDist]]);
  if (cpt_aretes + kDist / 2 < s.M) {
    const int e = s.Es[cpt_aretes + kDist / 2];
    if (st.code[e] == EdgeState<Code, K>::TAKEN) return;
    int e1, e2, around[12];
    st.slots.ends(e, &e1, &e2);
    const int n = st.slots.neighbors(e, e1, e2, around);
    __builtin_prefetch(&s.Fth[e1]);
    __builtin_prefetch(&s.Fth[e2]);
    __builtin_prefetch(&s.proba[0][e1]);
    __builtin_prefetch(&s.proba[0][e2]);
    for (int k = 0; k < n; k++) __builtin_prefetch(&st.code[around[k]]);
  }
}

// Es holds the slots of the edges in the sorted order. The component graph of
// a walk reads the normal weights and end pixels by edge number, so the
// plateau's recorded slots become edge numbers before it is built.
template <typename Code, int K>
void sweep(Sweep &s, EdgeState<Code, K> st) {
  for (int cpt_aretes = 0; cpt_aretes < s.M; cpt_aretes++) {
    prefetch_ahead(s, st, cpt_aretes);
    const int e_max = s.Es[cpt_aretes];
    if (st.code[e_max] == EdgeState<Code, K>::TAKEN) continue;
    traverse_plateau(s, st, e_max);
    if (s.nb_edges > 0) {
      if (different_seeds(s)) {
        for (int j = 0; j < s.nb_edges; j++) s.NEs[j] = st.slots.edge(s.NEs[j]);
        random_walker_path(s, s.weights[st.slots.edge(e_max)]);
      } else {
        merge_pairs(s, s.nb_edges);
      }
    }
  }
}

// Sweeps with the edge state that fill(code) writes into states all taken.
template <typename Code, int K, typename Fill>
void sweep_with_codes(Sweep &s, EdgeSlots<K> slots, Fill fill) {
  const size_t n = size_t(slots.count());
  EdgeState<Code, K> st = {
      alloc_or_die<Code>(n, false, "%s: malloc edge states failed\n", "PowerWatershed_q2"), slots};
  memset(st.code, 0xFF, n * sizeof(Code));  // TAKEN
  fill(st.code);
  sweep(s, st);
  free(st.code);
}

// Sweeps with 16-bit weight codes when every weight is below 65535, with the
// ranks of the distinct weights otherwise (Es and sorted_weights hold the
// sorted order).
template <int K>
void sweep_all(Sweep &s, EdgeSlots<K> slots) {
  uint32_t top = 0;
  for (int e = 0; e < s.M; e++) top = s.weights[e] > top ? s.weights[e] : top;
  if (top < 0xFFFF) {
    sweep_with_codes<uint16_t>(s, slots, [&](uint16_t *code) {
      slots.each_edge([&](int e, int x) { code[x] = uint16_t(s.weights[e]); });
    });
    return;
  }
  sweep_with_codes<uint32_t>(s, slots, [&](uint32_t *code) {
    uint32_t rank = 0;
    for (int j = 0; j < s.M; j++) {
      if (j > 0 && s.sorted_weights[j] != s.sorted_weights[j - 1]) rank++;
      code[s.Es[j]] = rank;
    }
  });
}

// Sorts the edges' slots by decreasing weight into Es (the sort moves the
// entries of Es along with the keys whatever they hold, so it makes the same
// moves as on edge numbers), releases the edge table, and sweeps.
template <int K>
void sort_and_sweep(Sweep &s, int **edges, EdgeSlots<K> slots) {
  slots.each_edge([&](int e, int x) {
    s.sorted_weights[e] = s.weights[e];
    s.Es[e] = x;
  });
  sort_dec(s, s.sorted_weights, s.Es, s.M);
  // The end pixels are read off the slots and edge numbers from here on.
  free(edges[0]);
  free(edges[1]);
  free(edges);
  sweep_all(s, slots);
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
  LifoTermine(s.LIFO);
  free(s.edgesLCP[0]);
  free(s.edgesLCP[1]);
  free(s.Rnk);
  free(s.local_seeds);
  free_per_label(s.local_labels, s.nb_labels);
  free(s.LCVP);
  free(s.Es);
  free(s.NEs);
  free(s.indic_VP);
  free(s.Fth);
  free_per_label(s.proba, s.nb_labels);
  free(s.known_bits);
  free(s.listed_bits);
  free(s.sorted_weights);
}

}  // namespace

void memory_allocation_PW(Lifo **LIFO, Lifo **LCP, bool **indic_E, bool **indic_P, int **indic_VP,
                          int **Rnk, int **Fth, int **local_seeds, int **LCVP, int **Es, int **NEs,
                          int N, int M) {
  const char *who = "memory_allocation_PW";
  if ((*LIFO = CreeLifoVide(M)) == NULL) die("%s : CreeLifoVide failed\n", who);
  if ((*LCP = CreeLifoVide(M)) == NULL) die("%s : CreeLifoVide failed\n", who);
  *indic_E = flags_or_die(M, "%s: calloc indic_E failed\n", who);
  *indic_P = flags_or_die(M, "%s: calloc indic_P failed\n", who);
  *indic_VP = alloc_or_die<int>(N, true, "%s: calloc indic_VP failed\n", who);
  *Rnk = alloc_or_die<int>(N, true, "%s: malloc Rnk failed\n", who);
  *Fth = alloc_or_die<int>(N, false, "%s: malloc Fth failed\n", who);
  *local_seeds = alloc_or_die<int>(N, false, "%s: malloc local_seeds failed\n", who, IN_ORDER);
  *LCVP = alloc_or_die<int>(N, false, "%s: malloc LCVP failed\n", who, IN_ORDER);
  *Es = alloc_or_die<int>(M, false, "%s: malloc Es failed\n", who, IN_ORDER);
  *NEs = alloc_or_die<int>(M, false, "%s: malloc NEs failed\n", who, IN_ORDER);
}

void merge_node(int e1, int e2, int *Rnk, int *Fth, DBL_TYPE **proba, int nb_labels) {
  int r1, r2;
  merge_roots(e1, e2, Rnk, Fth, proba, nb_labels, &r1, &r2);
}

xvimage *PowerWatershed_q2(int **edges, uint32_t *weights, uint32_t *normal_weights, int max_weight,
                           int *seeds, uint8_t *labels, int size_seeds, int rs, int cs, int ds,
                           int nb_labels, bool quicksort, xvimage *img_proba) {
  assert(nb_labels >= 2);  // the driver refuses seed images with fewer labels
  const char *who = "PowerWatershed_q2";
  Sweep s = {};
  s.weights = weights;
  s.normal_weights = normal_weights;
  s.max_weight = max_weight;
  s.rs = rs;
  s.cs = cs;
  s.ds = ds;
  s.N = rs * cs * ds;
  s.M = int(edge_count(rs, cs, ds));
  s.nb_labels = nb_labels;
  s.quicksort = quicksort;
  Lifo *LCP;
  bool *indic_E, *indic_P;
  memory_allocation_PW(&s.LIFO, &LCP, &indic_E, &indic_P, &s.indic_VP, &s.Rnk, &s.Fth,
                       &s.local_seeds, &s.LCVP, &s.Es, &s.NEs, s.N, s.M);
  // The edge state of the sweep stands for both edge marks, which makes the
  // list of the plateau's edges that served to clear them useless too.
  LifoTermine(LCP);
  free(indic_E);
  free(indic_P);

  s.proba = alloc_per_label(nb_labels, s.N, "%s: malloc proba failed\n");
  s.known_bits =
      alloc_or_die<uint64_t>(size_t(s.N) / 64 + 1, true, "%s: malloc proba failed\n", who);
  s.listed_bits =
      alloc_or_die<uint64_t>(size_t(s.N) / 64 + 1, true, "%s: malloc LCVP failed\n", who);
  for (int k = 0; k < nb_labels - 1; k++)
    for (int v = 0; v < s.N; v++) s.proba[k][v] = -1;
  for (int i = 0; i < 2; i++)
    s.edgesLCP[i] = alloc_or_die<int>(s.M, false, "%s: malloc edgesLCP failed\n", who, IN_ORDER);
  for (int i = 0; i < size_seeds; i++) {
    for (int k = 0; k < nb_labels - 1; k++) s.proba[k][seeds[i]] = labels[i] == k + 1 ? 1 : 0;
    mark_known(s, seeds[i]);
  }
  for (int v = 0; v < s.N; v++) s.Fth[v] = v;
  // A random walk never sees more seeds than vertices, nor more vertices than
  // the largest plateau it accepts.
  const int max_walk = s.N < RW_MAX_VERTICES ? s.N : RW_MAX_VERTICES;
  s.local_labels = alloc_per_label(nb_labels, max_walk, "%s: malloc local_labels failed\n");
  s.sorted_weights =
      alloc_or_die<uint32_t>(s.M, false, "%s: malloc sorted_weights failed\n", who, IN_ORDER);

  with_edge_slots(rs, cs, ds, [&](auto slots) { sort_and_sweep(s, edges, slots); });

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
