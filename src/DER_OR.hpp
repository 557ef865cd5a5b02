// Power watershed with exponent q = 2: a sweep over the edges from the heaviest
// to the lightest weight that takes each plateau (connected set of edges of one
// weight) as a whole, joining unknown components through it or, where it meets
// components of differing probabilities, solving a random walker on it.
#pragma once

#include <cstdint>

#include "imagelib/lifo.hpp"
#include "src/codimage.hpp"
#include "src/random_walker.hpp"

struct xvimage;

// Segments the rs x cs x ds pixel graph from the seeds (seeds[i] of label
// labels[i], 1 .. nb_labels). Takes ownership of the edge table and frees it.
// Plateaus follow weights; normal_weights orders the edges inside a plateau.
// quicksort true selects the bucket sort (max_weight + 1 buckets), false the
// randomized quicksort. Writes the probability image of label 1 into img_proba
// and returns a new byte image of labels, (L - 1) * 255 / (nb_labels - 1).
// Ends the process (status 1) when its working storage cannot be allocated.
xvimage *PowerWatershed_q2(int **edges, uint32_t *weights, uint32_t *normal_weights, int max_weight,
                           int *seeds, uint8_t *labels, int size_seeds, int rs, int cs, int ds,
                           int nb_labels, bool quicksort, xvimage *img_proba);

// Allocates the sweep's working storage for N pixels and M edges: two stacks of
// M slots, indic_E and indic_P (M zeroed bytes), indic_VP and Rnk (N zeroed
// ints), Fth, local_seeds and LCVP (N ints), Es and NEs (M ints). Ends the
// process (status 1) after a message when an allocation fails.
void memory_allocation_PW(Lifo **LIFO, Lifo **LCP, bool **indic_E, bool **indic_P, int **indic_VP,
                          int **Rnk, int **Fth, int **local_seeds, int **LCVP, int **Es, int **NEs,
                          int N, int M);

// Joins the components of pixels e1 and e2 unless they are one already or both
// are known; the unknown side takes the known side's probabilities.
void merge_node(int e1, int e2, int *Rnk, int *Fth, DBL_TYPE **proba, int nb_labels);

// The layout of the sweep's edge states: by pixel rather than by edge number.
// Pixel p's edges towards x + 1, y + 1 and, in 3-D, z + 1 (kinds 0, 1, 2) have
// the K consecutive slots from pad + K p (K = 2 in 2-D, 3 in 3-D). The edges
// around both end pixels of an edge are then those of the end pixels
// themselves and of the pixels one row and one plane before them: two to five
// cache lines, where the numbering spreads them over up to ten (vertical,
// horizontal and depth edges lie in separate blocks of each plane, and a depth
// edge's neighbours in two planes). Slots without an edge (past the grid's far
// borders) and the pad of K * (rs or P) slots before pixel 0's (the row or
// plane before the first one) hold no edge, so the neighbour lists need no
// border tests: their entries for absent edges name such slots. The slots are
// ints: the layout serves grids whose slot count, slots_needed, fits one.
template <int K>
struct EdgeSlots {
  int rs, cs, ds;  // grid size
  int pad;         // slots before pixel 0's

  static int64_t pad_for(int rs, int cs) { return int64_t(K) * (K == 3 ? int64_t(rs) * cs : rs); }
  static int64_t slots_needed(int rs, int cs, int ds) {
    return pad_for(rs, cs) + int64_t(K) * rs * cs * ds;
  }

  EdgeSlots(int rs_, int cs_, int ds_) : rs(rs_), cs(cs_), ds(ds_), pad(int(pad_for(rs_, cs_))) {}

  int64_t count() const { return slots_needed(rs, cs, ds); }

  int of_pixel(int p, int kind) const { return pad + K * p + kind; }

  // Calls visit(e, slot) for every edge e in number order.
  template <typename Visit>
  void each_edge(Visit visit) const {
    for_each_edge_kind(rs, cs, ds, [&](int e, int p, int kind) { visit(e, of_pixel(p, kind)); });
  }

  // The end pixels of the edge in slot x, *p the smaller.
  void ends(int x, int *p, int *q) const {
    const int u = x - pad, pixel = u / K, kind = u - K * pixel;
    *p = pixel;
    *q = pixel + (kind == 0 ? 1 : kind == 1 ? rs : rs * cs);
  }

  // The number of the edge in slot x.
  int edge(int x) const {
    const int u = x - pad, pixel = u / K, kind = u - K * pixel;
    const int P = rs * cs, V = rs * (cs - 1), H = cs * (rs - 1);
    const int z = K == 3 ? pixel / P : 0, r = pixel - z * P, base = z * (V + H + P);
    if (kind == 1) return base + r;
    if (kind == 0) return base + V + r - r / rs;
    return base + V + H + r;
  }

  // The slots of the edges that edge_neighbors lists for the edge in slot x,
  // whose end pixels are p < q, in its order; where it has -1, a slot holding
  // no edge or x itself. Returns their count, 6 in 2-D, 12 in 3-D.
  int neighbors(int x, int p, int q, int out[12]) const {
    if (K == 3) {
      const int P = rs * cs;
      for (const int v : {p, q}) {
        const int b = pad + K * v;
        *out++ = b;               // towards x + 1
        *out++ = b + 1;           // towards y + 1
        *out++ = b - K;           // towards x - 1
        *out++ = b - K * rs + 1;  // towards y - 1
        *out++ = b - K * P + 2;   // towards z - 1
        *out++ = b + 2;           // towards z + 1
      }
      return 12;
    }
    const int bp = pad + K * p, bq = pad + K * q;
    const bool vertical = x - bp == 1;
    const int n[2][6] = {{bq - K * rs + 1, bp - K * rs + 1, bp - K, bp + 1, bq + 1, bq},
                         {bp - K * rs + 1, bp - K, bq - K, bq + 1, bq, bp}};
    for (int k = 0; k < 6; k++) out[k] = n[vertical][k];
    return 6;
  }
};

// The numbering itself, for grids too large for the layout by pixel: the slot
// of an edge is its number, and slot M, which holds no edge, stands for the
// absent neighbours.
template <>
struct EdgeSlots<1> {
  int rs, cs, ds, M;

  EdgeSlots(int rs_, int cs_, int ds_)
      : rs(rs_), cs(cs_), ds(ds_), M(int(edge_count(rs_, cs_, ds_))) {}

  int64_t count() const { return int64_t(M) + 1; }

  template <typename Visit>
  void each_edge(Visit visit) const {
    for (int e = 0; e < M; e++) visit(e, e);
  }

  void ends(int x, int *p, int *q) const { edge_end_pixels(x, rs, cs, ds, p, q); }

  int edge(int x) const { return x; }

  int neighbors(int x, int p, int q, int out[12]) const {
    const int n = edge_neighbors(p, q, x, rs, cs, ds, out);
    for (int k = 0; k < n; k++)
      if (out[k] == -1) out[k] = M;
    return n;
  }
};

// The layout PowerWatershed_q2 keeps the edge states of the rs x cs x ds grid
// in: EdgeSlots<3> for a 3-D grid, EdgeSlots<2> for a 2-D one, EdgeSlots<1>
// where their slots would not fit an int.
int edge_state_layout(int rs, int cs, int ds);
