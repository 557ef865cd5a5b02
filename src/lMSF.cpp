// Maximum spanning forest cuts of the pixel graph, rooted in the seeds.
//
// Kruskal: the edges are bucket-sorted by decreasing weight (equal weights by
// decreasing edge number) and joined in a union-find forest unless both trees
// already carry a label, which leaves one seed per tree; each pixel then takes
// the label of its tree's root. Cost O(M + max_weight) for the sort plus M
// near-constant union-find steps and two passes over the pixels. Memory: the
// received edge table (the sort's scratch, then the fathers), one int array of
// N for the ranks, the label image, which holds the tree labels, and one bit
// per pixel saying whether a root's tree is labelled (the forest phase tests
// it at both roots of every edge, in no useful order, and the bits stay in the
// cache).
//
// Prim: a red-black tree of the frontier edges (key 255 - weight, first in
// first out among equal keys) hands out the heaviest edge joining a labelled
// pixel to an unlabelled one, whose label then spreads. Cost O(M log M) with
// no allocation after the start.

#include "src/lMSF.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imagelib/hugeblock.hpp"
#include "imagelib/image.hpp"
#include "imagelib/indic.hpp"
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
// Large arrays lie on huge pages where the system grants them (fewer page
// faults when first touched, fewer translation misses in random access); every
// block is released with free.
void *checked_alloc(size_t n, size_t size, bool zeroed) {
  if (n == 0) n = 1;
  void *p = zeroed ? huge_block_zeroed(n, size) : huge_block(n * size);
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

// One bit per pixel, N / 8 bytes: small enough to stay in the cache where a
// byte or an int per pixel, read in no useful order, would not.
class PixelBits {
 public:
  explicit PixelBits(int n) : words_(size_t(n) / 64 + 1, 0) {}
  bool test(int i) const { return (words_[size_t(i) >> 6] >> (i & 63) & 1) != 0; }
  void set(int i) { words_[size_t(i) >> 6] |= uint64_t(1) << (i & 63); }

 private:
  std::vector<uint64_t> words_;
};

// Queues edge e, not queued yet, in L with key 255 - weight, through the key
// index X when there is one (the same tree either way).
void prim_enqueue(Rbt **L, RbtKeyIndex *X, int e, const uint32_t *weights, int *sizeL) {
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

// The edges of pixel p, just labelled, that lead to a pixel still unlabelled,
// in the order of neighbor_node_edge's directions; returns their number. None
// of them is queued yet, so their flags need not be read: an edge enters the
// queue when one of its ends is a seed (at the start) or when one of its ends
// gets labelled, and here neither end was labelled before this step (so
// neither is a seed). Queuing one of them changes nothing the next one is
// tested on (its other end's label), so they are the edges the queuing loop
// would take one by one.
int prim_fresh_edges(int p, int rs, int cs, int ds, const uint8_t *G, int fresh[6]) {
  // Offset from a pixel to its neighbour across the edge of each direction.
  const int step[6] = {1, rs, -1, -rs, -rs * cs, rs * cs};
  int around[6], n = 0;
  node_edges(p, rs, cs, ds, around);
  for (int k = 0; k < 6; k++) {
    // p is labelled now: the edge has exactly one unlabelled end when its
    // other end, the neighbour of p in that direction, is.
    if (around[k] != -1 && G[p + step[k]] == 0) fresh[n++] = around[k];
  }
  return n;
}

// The tree is far larger than the caches, and an insertion waits on its nodes
// one after another. Fetch, for all of p's fresh edges at once, the node each
// insertion starts from and then that node's parent and right child, so the
// waits overlap. Only hints: nothing is changed.
void prim_prefetch_places(const Rbt *L, const RbtKeyIndex *X, const int *fresh, int n,
                          const uint32_t *weights) {
  RbtElt *place[6];
  for (int i = 0; i < n; i++) {
    place[i] = RbtIndexedPlace(X, 255 - static_cast<int64_t>(weights[fresh[i]]));
    __builtin_prefetch(place[i]);
  }
  for (int i = 0; i < n; i++) {
    if (place[i] == L->nil) continue;
    __builtin_prefetch(place[i]->parent);
    __builtin_prefetch(place[i]->right);
  }
}

// Fetches what the step of edge u will read, while the current step queues its
// edges: u's flag, the labels of its ends and of the pixels a row away, and
// the flags and weights of the edges around both ends (one of them may be
// labelled and queue them). Only hints.
void prim_prefetch_step(int u, int rs, int cs, int ds, const uint8_t *G, const uint32_t *weights) {
  const int N = rs * cs * ds;
  int a, b;
  edge_end_pixels(u, rs, cs, ds, &a, &b);
  __builtin_prefetch(&Indics[u]);
  __builtin_prefetch(&G[a]);
  __builtin_prefetch(&G[b]);
  if (a >= rs) __builtin_prefetch(&G[a - rs]);
  if (b + rs < N) __builtin_prefetch(&G[b + rs]);
  const int ends[2] = {a, b};
  for (int end : ends) {
    int around[6];
    node_edges(end, rs, cs, ds, around);
    for (int e : around) {
      if (e == -1) continue;
      __builtin_prefetch(&Indics[e]);
      __builtin_prefetch(&weights[e]);
    }
  }
}

}  // namespace

// Kruskal's forest phase: joins the trees along the edges in the order of Es
// until one tree per seed is left. Mrk[r] is the label of the tree of root r
// (0 while unlabelled); two labelled trees are never joined. kept, when not
// null, receives the positions in Es of the joining edges, increasing; the
// count of joins is returned.
// The end pixels of each edge come from its number (the same pixels as the
// edge table's).
int kruskal_forest(const int *Es, int M, int joins, int rs, int cs, int ds, uint8_t *Mrk, int *Rnk,
                   int *Fth, int *kept) {
  // Whether a root's tree is labelled, Mrk[r] > 0, is also kept as one bit per
  // pixel, which stays in the cache where Mrk, read at both roots of every
  // edge, would not. The bit of every root equals Mrk[r] > 0 throughout: both
  // start from the seeds, and a join changes the label of one root only, the
  // new one, which takes the label of the tree that had one. An unlabelled
  // root's Mrk is 0 already, and a labelled root that stays the root keeps its
  // label, so Mrk is written only when the new root is the unlabelled one,
  // with the value it would get anyway. Non-roots' bits and labels are never
  // read again.
  const int N = rs * cs * ds;
  PixelBits labelled(N);
  for (int i = 0; i < N; i++)
    if (Mrk[i] > 0) labelled.set(i);

  // The sorted edges visit the pixels in no useful order, so each step waits on
  // memory. The end pixels of the edge kDist ahead are computed into a ring and
  // their fathers and ranks fetched (an end pixel is often a root); half as far
  // ahead, the fathers' own fathers and ranks (the roots, once paths are
  // short) are fetched as well.
  constexpr int kDist = 64, kHalf = kDist / 2, kMask = kDist - 1;
  int ends[kDist][2];
  auto look_ahead = [&](int j) {
    int *pq = ends[j & kMask];
    edge_end_pixels(Es[j], rs, cs, ds, &pq[0], &pq[1]);
    for (int k = 0; k < 2; k++) {
      __builtin_prefetch(&Fth[pq[k]]);
      __builtin_prefetch(&Rnk[pq[k]]);
    }
  };
  auto look_at_roots = [&](int j) {
    for (int k = 0; k < 2; k++) {
      const int f = Fth[ends[j & kMask][k]];
      __builtin_prefetch(&Fth[f]);
      __builtin_prefetch(&Rnk[f]);
    }
  };
  for (int j = 0; j < M && j < kDist; j++) look_ahead(j);
  for (int j = 0; j < M && j < kHalf; j++) look_at_roots(j);
  int nb_arete = 0;
  for (int j = 0; j < M && nb_arete < joins; j++) {
    const int a = ends[j & kMask][0], b = ends[j & kMask][1];
    if (j + kDist < M) look_ahead(j + kDist);
    if (j + kHalf < M) look_at_roots(j + kHalf);
    const int e1 = element_find(a, Fth);
    const int e2 = element_find(b, Fth);
    if (e1 == e2) continue;
    const bool l1 = labelled.test(e1), l2 = labelled.test(e2);
    if (l1 && l2) continue;
    const int root = element_link(e1, e2, Rnk, Fth);
    if (kept != nullptr) kept[nb_arete] = j;
    nb_arete++;
    // At most one of the two trees is labelled: the root takes its label, or
    // keeps 0 when neither is.
    const int from = l1 ? e1 : e2;
    if (l1 != l2 && root != from) {
      Mrk[root] = Mrk[from];
      labelled.set(root);
    }
  }
  return nb_arete;
}

xvimage *MSF_Kruskal(int **edges, uint32_t *weights, int max_weight, int *index_seeds,
                     uint8_t *index_labels, int size_seeds, int rs, int cs, int ds, int nb_labels) {
  const int N = rs * cs * ds;
  const int M = static_cast<int>(edge_count(rs, cs, ds));

  // The label image, zero-filled, holds the tree labels Mrk until it receives
  // the output bytes, in place.
  xvimage *out = new_label_image(rs, cs, ds);
  uint8_t *Mrk = static_cast<uint8_t *>(out->image_data);
  for (int i = 0; i < size_seeds; i++) Mrk[index_seeds[i]] = index_labels[i];

  // The edge table is ours to release and the forest reads the end pixels off
  // the edge numbers, so its two arrays of M ints, already in memory, hold the
  // sorted edge numbers and the fathers. The forest needs the order alone:
  // BucketSortOrder writes every entry of Es, the input position of each
  // sorted key, exactly as BucketSort does on a copy of the weights, and
  // leaves the weights as they are.
  int *Es = edges[1];
  BucketSortOrder(weights, Es, M, max_weight + 1);

  // The other array holds the fathers whenever it has room for them (every
  // grid of at least two rows and two columns).
  const bool own_fathers = M < N;
  int *Fth = own_fathers ? alloc_array<int>(N, false) : edges[0];
  for (int i = 0; i < N; i++) Fth[i] = i;
  int *Rnk = alloc_array<int>(N, true);
  kruskal_forest(Es, M, N - size_seeds, rs, cs, ds, Mrk, Rnk, Fth, nullptr);
  free(Rnk);

  // Each tree holds at most one seed (the seeds are distinct pixels and two
  // labelled trees are never joined), and its root carries that seed's label.
  // A tree is connected through the grid edges that built it, so spreading
  // the seed's label from the seed over the neighbouring pixels of its tree
  // reaches every pixel of the tree and no other: each pixel takes the label
  // of its root, 0 for a tree without a seed. The roots take their output
  // byte first; then every pixel copies its root's, which leaves the roots as
  // they are, and only the roots' entries are read.
  uint8_t table[256];
  label_table(nb_labels, table);
  for (int i = 0; i < N; i++)
    if (Fth[i] == i) Mrk[i] = table[Mrk[i]];
  for (int i = 0; i < N; i++) Mrk[i] = Mrk[element_find(i, Fth)];
  if (own_fathers) free(Fth);
  free_edges(edges);
  return out;
}

xvimage *MSF_Prim(int **edges, uint32_t *weights, int *index_seeds, uint8_t *index_labels,
                  int size_seeds, int rs, int cs, int ds, int nb_labels) {
  const int N = rs * cs * ds;
  const int M = static_cast<int>(edge_count(rs, cs, ds));
  // The end pixels of an edge are read off its number (the same pixels as the
  // table's), so the table is released at once.
  free_edges(edges);

  xvimage *out = new_label_image(rs, cs, ds);
  uint8_t *G = alloc_array<uint8_t>(N, true);
  for (int i = 0; i < size_seeds; i++) G[index_seeds[i]] = index_labels[i];

  IndicsInit(M);
  Rbt *L = CreeRbtVide(M);
  if (L == NULL) malloc_failed();
  RbtKeyIndex *X = prim_key_index(L, weights, M);
  int sizeL = 0;
  for (int i = 0; i < size_seeds; i++) {
    int around[6];  // the edges of a pixel in the six directions of neighbor_node_edge
    node_edges(index_seeds[i], rs, cs, ds, around);
    for (int e : around)
      if (e != -1 && !IndicsIsSet(e, 1)) prim_enqueue(&L, X, e, weights, &sizeL);
  }

  while (sizeL > 0) {
    int u;
    if (X != NULL) {
      u = RbtPopMinIndexed(L, X);
      if (X->min != L->nil) prim_prefetch_step(X->min->auxdata, rs, cs, ds, G, weights);
    } else {
      u = RbtPopMin(L);
    }
    sizeL--;
    int a, b;
    edge_end_pixels(u, rs, cs, ds, &a, &b);
    if ((G[a] == 0) != (G[b] == 0)) {
      int p = G[a] == 0 ? a : b;
      G[p] = G[a] | G[b];
      int fresh[6];
      const int n = prim_fresh_edges(p, rs, cs, ds, G, fresh);
      if (X != NULL) prim_prefetch_places(L, X, fresh, n, weights);
      for (int i = 0; i < n; i++) prim_enqueue(&L, X, fresh[i], weights, &sizeL);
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
  return out;
}
