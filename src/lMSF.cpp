// Maximum spanning forest cuts of the pixel graph, rooted in the seeds.
//
// Kruskal: the edges are bucket-sorted by decreasing weight (equal weights by
// decreasing edge number) and joined in a union-find forest unless both trees
// already carry a label, which leaves one seed per tree; each seed's label is
// then spread through its tree with a stack. Cost O(M + max_weight) for the
// sort plus M near-constant union-find steps and one pass over the pixels;
// three int arrays and three byte arrays of N, a stack of N and two int arrays
// of M (the labels are bytes, so the tree labels take a byte per pixel: the
// forest phase, which reads them in no useful order, stays in cache longer).
//
// Prim: a red-black tree of the frontier edges (key 255 - weight, first in
// first out among equal keys) hands out the heaviest edge joining a labelled
// pixel to an unlabelled one, whose label then spreads. Cost O(M log M) with
// no allocation after the start.

#include "src/lMSF.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imagelib/image.hpp"
#include "imagelib/indic.hpp"
#include "imagelib/lifo.hpp"
#include "imagelib/rbt.hpp"
#include "src/codimage.hpp"
#include "src/sort.hpp"
#include "src/union_find.hpp"

namespace {

[[noreturn]] void malloc_failed() {
  fprintf(stderr, "lMSF() : malloc failed\n");
  exit(1);
}

// n elements of `size` bytes, zero-filled when asked; a failure ends the
// process. An empty request still yields a block, so it never reads as a failure.
void *checked_alloc(size_t n, size_t size, bool zeroed) {
  if (n == 0) n = 1;
  void *p = zeroed ? calloc(n, size) : malloc(n * size);
  if (p == NULL) malloc_failed();
  return p;
}

template <typename T>
T *alloc_array(size_t n, bool zeroed) {
  return static_cast<T *>(checked_alloc(n, sizeof(T), zeroed));
}

void free_edges(int **edges) {
  free(edges[0]);
  free(edges[1]);
  free(edges);
}

// Byte stored for each label L = 0 .. 255: (L - 1) * 255 / (nb_labels - 1),
// truncated. Label 0 (a pixel that no seed reached) and every label of a
// one-label run give 0.
void label_table(int nb_labels, uint8_t table[256]) {
  table[0] = 0;
  for (int L = 1; L < 256; L++)
    table[L] = nb_labels > 1 ? static_cast<uint8_t>((L - 1) * 255 / (nb_labels - 1)) : 0;
}

// The label image of rs x cs x ds, empty; a failure ends the process.
xvimage *new_label_image(int rs, int cs, int ds) {
  xvimage *out = allocimage(NULL, rs, cs, ds, DT_BYTE);
  if (out == NULL) malloc_failed();
  return out;
}

// Kruskal's forest phase: joins the trees along the edges in the order of Es
// until one tree per seed is left. Mrk[r] is the label of the tree of root r
// (0 while unlabelled); two labelled trees are never joined.
void kruskal_forest(int **edges, const int *Es, int M, int joins, uint8_t *Mrk, int *Rnk,
                    int *Fth) {
  // The sorted edges visit the pixels in no useful order, so each step waits on
  // memory: fetch the end pixels of the edge kDist ahead, and their fathers for
  // the edge half as far ahead, while the current edge is examined.
  const int kDist = 64;
  const int *end0 = edges[0], *end1 = edges[1];
  int nb_arete = 0;
  for (int j = 0; j < M && nb_arete < joins; j++) {
    if (j + kDist < M) {
      __builtin_prefetch(&end0[Es[j + kDist]]);
      __builtin_prefetch(&end1[Es[j + kDist]]);
    }
    if (j + kDist / 2 < M) {
      const int ahead = Es[j + kDist / 2];
      __builtin_prefetch(&Fth[end0[ahead]]);
      __builtin_prefetch(&Fth[end1[ahead]]);
    }
    int e = Es[j];
    int e1 = element_find(end0[e], Fth);
    int e2 = element_find(end1[e], Fth);
    if (e1 == e2 || (Mrk[e1] > 0 && Mrk[e2] > 0)) continue;
    int root = element_link(e1, e2, Rnk, Fth);
    nb_arete++;
    if (Mrk[e1] > 0)
      Mrk[root] = Mrk[e1];
    else if (Mrk[e2] > 0)
      Mrk[root] = Mrk[e2];
  }
}

// Spreads the label of every seed, in list order, over the pixels of its tree
// (Map2 holds each pixel's root) through the grid, depth first with an explicit
// stack; seeds are never relabelled. Mrk is reused as the visited mark. The
// stack holds pixels, so it is sized for N: a one-pixel image has no edge but
// still one seed to push.
void kruskal_propagate(const int *index_seeds, const uint8_t *index_labels, int size_seeds, int rs,
                       int cs, int ds, const int *Map2, uint8_t *Map, uint8_t *Mrk) {
  const int P = rs * cs, N = P * ds;
  uint8_t *Fullseeds = alloc_array<uint8_t>(N, true);
  for (int i = 0; i < size_seeds; i++) {
    Fullseeds[index_seeds[i]] = 1;
    Map[index_seeds[i]] = index_labels[i];
  }
  memset(Mrk, 0, N);
  Lifo *LIFO = CreeLifoVide(N);
  if (LIFO == NULL) {
    fprintf(stderr, "lMSF() : CreeLifoVide failed\n");
    exit(1);
  }
  for (int i = 0; i < size_seeds; i++) {
    const int seed = index_seeds[i], tree = Map2[seed];
    LifoPush(LIFO, seed);
    while (!LifoVide(LIFO)) {
      const int p = LifoPop(LIFO);
      Mrk[p] = 1;
      // The neighbours of neighbor() for k = 1 .. 6, in that order, from the
      // coordinates of p taken once: x + 1, y + 1, x - 1, y - 1, z + 1, z - 1.
      const int z = p / P, y = (p - z * P) / rs, x = p - z * P - y * rs;
      const int around[6] = {x < rs - 1 ? p + 1 : -1, y < cs - 1 ? p + rs : -1, x > 0 ? p - 1 : -1,
                             y > 0 ? p - rs : -1,     z < ds - 1 ? p + P : -1,  z > 0 ? p - P : -1};
      for (int q : around) {
        if (q != -1 && Map2[q] == tree && Fullseeds[q] == 0 && Mrk[q] == 0) {
          LifoPush(LIFO, q);
          Map[q] = index_labels[i];
          Mrk[q] = 1;
        }
      }
    }
    LifoFlush(LIFO);
  }
  LifoTermine(LIFO);
  free(Fullseeds);
}

// Queues edge e in L with key 255 - weight unless it is queued already,
// through the key index X when there is one (the same tree either way).
void prim_enqueue(Rbt **L, RbtKeyIndex *X, int e, const uint32_t *weights, int *sizeL) {
  if (IndicsIsSet(e, 1)) return;
  const int64_t key = 255 - static_cast<int64_t>(weights[e]);
  if (X != NULL)
    RbtInsertIndexed(L, X, key, e);
  else
    RbtInsert(L, static_cast<TypRbtKey>(key), e);
  IndicsSet(e, 1);
  (*sizeL)++;
}

// The key index of L over every key an edge can have, 255 - weight for the
// weights present; null when the range is too wide to index (then L is used
// through the descent, to the same result).
RbtKeyIndex *prim_key_index(Rbt *L, const uint32_t *weights, int M) {
  uint32_t lo = UINT32_MAX, hi = 0;
  for (int e = 0; e < M; e++) {
    lo = weights[e] < lo ? weights[e] : lo;
    hi = weights[e] > hi ? weights[e] : hi;
  }
  if (M == 0) return NULL;
  return CreeRbtKeyIndex(L, 255 - static_cast<int64_t>(hi), 255 - static_cast<int64_t>(lo));
}

}  // namespace

xvimage *MSF_Kruskal(int **edges, uint32_t *weights, int max_weight, int *index_seeds,
                     uint8_t *index_labels, int size_seeds, int rs, int cs, int ds, int nb_labels) {
  const int N = rs * cs * ds;
  const int M = static_cast<int>(edge_count(rs, cs, ds));

  uint8_t *Mrk = alloc_array<uint8_t>(N, true);
  for (int i = 0; i < size_seeds; i++) Mrk[index_seeds[i]] = index_labels[i];
  int *Rnk = alloc_array<int>(N, true);
  int *Fth = alloc_array<int>(N, false);
  for (int i = 0; i < N; i++) Fth[i] = i;

  // BucketSort writes every entry of Es: the input position of each sorted key.
  int *Es = alloc_array<int>(M, false);
  uint32_t *sorted = alloc_array<uint32_t>(M, false);
  if (M > 0) memcpy(sorted, weights, sizeof(uint32_t) * M);
  BucketSort(sorted, Es, M, max_weight + 1);
  free(sorted);

  kruskal_forest(edges, Es, M, N - size_seeds, Mrk, Rnk, Fth);
  free(Es);
  free(Rnk);
  free_edges(edges);

  int *Map2 = alloc_array<int>(N, false);
  for (int i = 0; i < N; i++) Map2[i] = element_find(i, Fth);
  free(Fth);
  uint8_t *Map = alloc_array<uint8_t>(N, true);
  kruskal_propagate(index_seeds, index_labels, size_seeds, rs, cs, ds, Map2, Map, Mrk);
  free(Map2);
  free(Mrk);

  xvimage *out = new_label_image(rs, cs, ds);
  uint8_t *pix = static_cast<uint8_t *>(out->image_data);
  uint8_t table[256];
  label_table(nb_labels, table);
  for (int i = 0; i < N; i++) pix[i] = table[Map[i]];
  free(Map);
  return out;
}

xvimage *MSF_Prim(int **edges, uint32_t *weights, int *index_seeds, uint8_t *index_labels,
                  int size_seeds, int rs, int cs, int ds, int nb_labels) {
  const int N = rs * cs * ds;
  const int M = static_cast<int>(edge_count(rs, cs, ds));

  xvimage *out = new_label_image(rs, cs, ds);
  uint8_t *G = alloc_array<uint8_t>(N, true);
  for (int i = 0; i < size_seeds; i++) G[index_seeds[i]] = index_labels[i];

  IndicsInit(M);
  Rbt *L = CreeRbtVide(M);
  if (L == NULL) malloc_failed();
  RbtKeyIndex *X = prim_key_index(L, weights, M);
  // Offset from a pixel to its neighbour across the edge of each direction of
  // neighbor_node_edge.
  const int step[6] = {1, rs, -1, -rs, -rs * cs, rs * cs};
  int sizeL = 0;
  int around[6];  // the edges of a pixel in the six directions of neighbor_node_edge
  for (int i = 0; i < size_seeds; i++) {
    node_edges(index_seeds[i], rs, cs, ds, around);
    for (int e : around)
      if (e != -1) prim_enqueue(&L, X, e, weights, &sizeL);
  }

  while (sizeL > 0) {
    int u = X != NULL ? RbtPopMinIndexed(L, X) : RbtPopMin(L);
    sizeL--;
    int a = edges[0][u], b = edges[1][u];
    if ((G[a] == 0) != (G[b] == 0)) {
      int p = G[a] == 0 ? a : b;
      G[p] = G[a] | G[b];
      node_edges(p, rs, cs, ds, around);
      for (int k = 0; k < 6; k++) {
        // p is labelled now: the edge has exactly one unlabelled end when its
        // other end, the neighbour of p in that direction, is.
        if (around[k] != -1 && G[p + step[k]] == 0) prim_enqueue(&L, X, around[k], weights, &sizeL);
      }
    }
    IndicsUnSet(u, 1);
  }

  uint8_t *pix = static_cast<uint8_t *>(out->image_data);
  uint8_t table[256];
  label_table(nb_labels, table);
  for (int i = 0; i < N; i++) pix[i] = table[G[i]];

  IndicsTermine();
  free(G);
  RbtKeyIndexTermine(X);
  RbtTermine(L);
  free_edges(edges);
  return out;
}
