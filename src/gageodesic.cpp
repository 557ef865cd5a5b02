// Geodesic reconstruction by dilation over the edges of the pixel graph. The
// edges are swept by decreasing mask value; each swept edge is joined to the
// trees of its already swept neighbours unless such a tree lies strictly higher
// and already reaches a marker above the edge's level, which saturates the
// edge. A final pass in increasing mask order hands every edge the value of its
// root. Cost: one sort of M keys, at most 6 (2-D) or 12 (3-D) finds per edge,
// one linear pass; extra memory M bytes and two int arrays of M.
#include "src/gageodesic.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/codimage.hpp"
#include "src/sort.hpp"
#include "src/union_find.hpp"

uint32_t MAX;

void element_link_geod_dilate(int n, int p, int *Fth, uint32_t *G, uint32_t *O) {
  const int r = element_find(n, Fth);
  if (r == p) return;  // already joined through an earlier direction
  if (G[r] == G[p] || O[r] <= G[p]) {
    Fth[r] = p;
    if (O[r] > O[p]) O[p] = O[r];
  } else {
    O[p] = MAX;
  }
}

namespace {

// Links the swept edge p to every already swept neighbour, in the order of
// the neighbour directions.
inline void link_swept_neighbours(int p, int **edges, int rs, int cs, int ds, const uint8_t *Mrk,
                                  int *Fth, uint32_t *G, uint32_t *O) {
  int around[12];
  // Only the 3-D neighbours need the end pixels.
  const int node1 = ds > 1 ? edges[0][p] : 0, node2 = ds > 1 ? edges[1][p] : 0;
  const int count = edge_neighbors(node1, node2, p, rs, cs, ds, around);
  for (int d = 0; d < count; d++) {
    const int n = around[d];
    if (n != -1 && Mrk[n]) element_link_geod_dilate(n, p, Fth, G, O);
  }
}

// The quick sort leaves edges of equal weight in random order, which scatters
// the sweep's accesses over the whole image. Listing each run of equal keys by
// increasing edge number keeps them local; the result does not depend on the
// order within a run. F holds the sorted keys; skipped when they span more
// values than there are edges.
void list_ties_by_number(const uint32_t *F, const uint32_t *G, int *Es, int M) {
  if (F[M - 1] > uint32_t(M)) return;
  std::vector<int> next(size_t(F[M - 1]) + 1, 0);  // next position of each key
  for (int i = M - 1; i >= 0; i--) next[F[i]] = i;
  for (int e = 0; e < M; e++) Es[next[G[e]]++] = e;
}

}  // namespace

void gageodilate_union_find(uint32_t *F, uint32_t *G, uint32_t *O, int **edges, int32_t rs,
                            int32_t cs, int32_t ds, int max_weight, bool quicksort) {
  MAX = uint32_t(max_weight);
  const int M = int(edge_count(rs, cs, ds));
  if (M <= 0) return;
  uint8_t *Mrk = static_cast<uint8_t *>(calloc(M, 1));
  int *Fth = static_cast<int *>(malloc(sizeof(int) * M));
  int *Es = static_cast<int *>(malloc(sizeof(int) * M));
  if (Mrk == NULL || Fth == NULL || Es == NULL) {
    fprintf(stderr, "gageodilate_union_find : malloc failed\n");
    exit(1);
  }

  for (int i = 0; i < M; i++) {
    Fth[i] = i;
    O[i] = F[i];
    F[i] = G[i];
    Es[i] = i;
  }
  if (quicksort) {
    BucketSortCroiss(F, Es, M, max_weight + 1);
  } else {
    TriRapideStochastique_inc(F, Es, 0, M - 1);
    list_ties_by_number(F, G, Es, M);
  }

  for (int k = M - 1; k >= 0; k--) {
    const int p = Es[k];
    link_swept_neighbours(p, edges, rs, cs, ds, Mrk, Fth, G, O);
    Mrk[p] = 1;
  }

  // Fathers are swept after their children, so increasing order resolves
  // every father before its children.
  for (int i = 0; i < M; i++) {
    const int e = Es[i];
    if (Fth[e] != e)
      O[e] = O[Fth[e]];
    else if (O[e] == MAX)
      O[e] = G[e];
  }

  free(Es);
  free(Mrk);
  free(Fth);
}
