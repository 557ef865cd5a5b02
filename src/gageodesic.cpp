// Geodesic reconstruction by dilation over the edges of the pixel graph. The
// edges are swept by decreasing mask value; each swept edge is joined to the
// trees of its already swept neighbours unless such a tree lies strictly higher
// and already reaches a marker above the edge's level, which saturates the
// edge. A final pass in edge order hands every edge the value of its root.
// Cost: one counting sort of M keys, two finds per edge (one per end
// pixel, which stands for the up to 3 or 5 edges around it), one linear pass;
// extra memory 8 bytes per slot of the grid's layout (about one per edge), 4
// per edge and 4 per pixel.
#include "src/gageodesic.hpp"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "imagelib/hugeblock.hpp"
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

// What the sweep keeps of an edge, in 8 bytes so that the records of a row
// share few cache lines: `up` and the edge's current value `o`. An edge not
// yet swept has up = NOT_SWEPT; no walk reaches it, since the trees hold swept
// edges only and the per-pixel table names only swept edges. A swept edge
// that is not a root has its father in up (>= 0). A root is its own father, so
// that field would repeat its own number; it holds its tree's level instead
// (the mask value of the tree's last joined edge), as ROOT_BASE - level (below
// NOT_SWEPT), which the linking step compares. A walk
// up the fathers thus stops at the same root as over a plain father array, and
// a root costs one cache line instead of three (father, mask, value).
struct SweptEdge {
  int up;
  uint32_t o;
};
constexpr int NOT_SWEPT = -1;
constexpr int ROOT_BASE = -2;

inline int as_root(uint32_t g) { return ROOT_BASE - int(g); }
inline uint32_t root_level(int up) { return uint32_t(ROOT_BASE - up); }

// A root that fails the joining test of a swept edge p (it lies strictly
// higher than p and its value exceeds p's level) fails it for every edge swept
// after p, whose level is at most p's, and is therefore never joined again: its
// tree and its value are final. The value field of an edge that is not a root
// is not read by the sweep or the resolve pass, so it can say that the edge is
// known to be in such a tree (IN_FINAL_TREE, above every value, which is at
// most max_weight <= INT_MAX). A later edge next to it is then saturated
// without walking to the root: the find would only re-link the path inside
// that tree, where every edge takes the root's value whatever its father.
constexpr uint32_t IN_FINAL_TREE = UINT32_MAX;

// The root of x's tree over the records: the same walk as element_find.
inline int root_of(int x, const SweptEdge *S) {
  while (S[x].up >= 0) x = S[x].up;
  return x;
}

// Sets the father of every edge on the path from x to its root r (r excluded)
// to `to`, and its value field to `mark` when mark is IN_FINAL_TREE.
inline void relink_path(int x, int r, int to, uint32_t mark, SweptEdge *S) {
  while (x != r) {
    const int next = S[x].up;
    S[x].up = to;
    if (mark == IN_FINAL_TREE) S[x].o = mark;
    x = next;
  }
}

// element_link_geod_dilate over the records, for an already swept edge n and
// the tree of the swept edge p, whose root is P, at p's level gp; returns the
// root of p's tree after the step. Which edge of a tree is its root does not
// matter to the result: the sweep reads a tree's level and value at its root,
// whichever edge that is, and the resolve pass gives every edge the value of
// its final root. element_link_geod_dilate makes p the root of every tree it
// joins, so each join hangs the former root under p, and a walk from an old
// edge climbs the chain of every root its tree has had since. Here the tree p
// joins keeps its root, which takes p's level (the level of the last edge
// joined, as p's record would hold it) and the larger value, and p's tree
// goes under it: the same trees with the same levels and values, where most
// walks take one step to a root that the sweep reads again and again. The
// path from n is re-linked straight to its root.
inline int link_swept(int n, int P, uint32_t gp, SweptEdge *S, uint32_t saturated) {
  SweptEdge &N = S[n];
  // A neighbour whose father is P has P, a root, for its root.
  if (N.up == P) return P;
  if (N.up >= 0 && N.o == IN_FINAL_TREE) {
    S[P].o = saturated;
    return P;
  }
  const int r = root_of(n, S);
  if (r == P) return P;
  SweptEdge &R = S[r], &T = S[P];
  if (root_level(R.up) == gp || R.o <= gp) {
    relink_path(n, r, r, 0, S);
    T.up = r;
    R.up = as_root(gp);
    if (T.o > R.o) R.o = T.o;
    return r;
  }
  T.o = saturated;
  relink_path(n, r, r, IN_FINAL_TREE, S);
  return P;
}

// Edges by increasing key, with the keys in F; Es[i] = the edge at position i.
// Within a run of equal keys the edges come by pixel (x fastest, then y, then
// z), each pixel's vertical, horizontal and depth edge in turn, rather than by
// edge number, where a plane's vertical edges all precede its horizontal ones:
// so the edges that the sweep takes one after another in a run tend to share
// end pixels, whose entries and last swept edges are then still in the cache.
// The result of the sweep does not depend on the order among equal keys.
// counts has top + 2 entries holding the number of keys of each value
// 0 .. top (top the largest key).
//
// The randomized quick sort that orders the keys otherwise partitions a run of
// two or more keys into two non-empty runs each time, and stops on runs of
// one: it partitions exactly M - 1 times for M keys, each time drawing one
// rand(). Advancing the generator by M - 1 draws here leaves it where the quick sort
// leaves it, so the power watershed's own quick sort, which draws after this,
// chooses the same pivots.
template <int K>
void counting_sort_edges(const uint32_t *G, uint32_t *F, int *Es, int M, int *counts,
                         uint32_t top, EdgeSlots<K> slots) {
  const int rs = slots.rs, cs = slots.cs, ds = slots.ds;
  int start = 0;
  for (uint32_t v = 0; v <= top; v++) {
    const int c = counts[v];
    counts[v] = start;
    start += c;
  }
  for (int z = 0; z < ds; z++)
    for (int y = 0; y < cs; y++)
      for (int x = 0; x < rs; x++) {
        int around[6];
        node_edges_at(x, y, z, rs, cs, ds, around);
        // towards y + 1, x + 1, z + 1: every edge once, at its smaller end
        const int p = (z * cs + y) * rs + x;
        const int e[3] = {around[1], around[0], around[5]}, kind[3] = {1, 0, 2};
        for (int i = 0; i < 3; i++)
          if (e[i] >= 0) Es[counts[G[e[i]]]++] = slots.of_edge_at(e[i], p, kind[i]);
      }
  // counts[v] is now the end of run v.
  int j = 0;
  for (uint32_t v = 0; v <= top; v++)
    for (const int end = counts[v]; j < end; j++) F[j] = v;
  SkipRandomDraws(int64_t(M) - 1);
}

void *alloc_or_exit(size_t bytes) {
  void *a = huge_block(bytes);
  if (a == NULL) {
    fprintf(stderr, "gageodilate_union_find : malloc failed\n");
    exit(1);
  }
  return a;
}

// How many edges ahead of the sweep the end pixels are computed and fetched
// (and of the resolve pass the fathers). With 16, the records of the last
// swept edges, fetched eight edges ahead, had often not arrived when a volume's
// sweep reached them; 32 took about 6 % off `-a 2` at 128 cubed, 64 no more.
constexpr int AHEAD = 32;

// Entry of the per-pixel table of the sweep before the first edge at the pixel
// is swept.
constexpr int NO_EDGE = -1;

// The reconstruction with its records in the slots of the grid's layout:
// the records of the edges around a pixel, which the sweep reads one after
// another, lie a few lines apart rather than in the separate blocks of the
// numbering. The trees, the sweep order and the values are the same; only
// the records' places differ, and Es, the fathers and at[] hold slots.
template <int K>
void reconstruct(uint32_t *F, uint32_t *G, uint32_t *O, int M, EdgeSlots<K> slots, int max_weight,
                 bool quicksort) {
  const int rs = slots.rs, cs = slots.cs, ds = slots.ds;
  SweptEdge *S =
      static_cast<SweptEdge *>(alloc_or_exit(sizeof(SweptEdge) * size_t(slots.count())));
  int *Es = static_cast<int *>(alloc_or_exit(sizeof(int) * size_t(M)));

  // The marker moves to the records' values; the mask is read again only as
  // sort keys, and the sorted keys give each swept edge its level. Slots
  // without an edge are never read.
  uint32_t top = 0;
  slots.each_edge([&](int e, int x) {
    S[x].up = NOT_SWEPT;
    S[x].o = F[e];
    if (G[e] > top) top = G[e];
  });
  if (quicksort) {
    for (int e = 0; e < M; e++) F[e] = G[e];
    BucketSortCroiss(F, Es, M, max_weight + 1);
    for (int j = 0; j < M; j++) Es[j] = slots.of_edge(Es[j]);
  } else {
    int *counts = static_cast<int *>(calloc(size_t(top) + 2, sizeof(int)));
    if (counts == NULL) {
      fprintf(stderr, "gageodilate_union_find : malloc failed\n");
      exit(1);
    }
    for (int e = 0; e < M; e++) counts[G[e]]++;
    counting_sort_edges(G, F, Es, M, counts, top, slots);
    free(counts);
  }

  // Sweep by decreasing mask value. The edges sharing an end pixel w with the
  // swept edge p are not visited one by one: at[w] holds the last swept edge q
  // at w. When q was swept, every edge swept before it at w was tested: joined
  // to q's tree, or found in a tree that failed the test, which saturated q.
  // Since then no edge at w has been swept, q's tree has kept those edges
  // (under whatever root it has now), and a saturated value stays at the root
  // of every tree it is joined into. So linking p to q alone makes the change
  // that linking p to every swept edge at w makes: the same roots are joined
  // to p, and p is saturated whenever one of those edges lies in a final tree,
  // since then q's root is either final itself or holds the saturation value,
  // which a join hands to p. The order of the links does not matter: p's tree
  // ends as the union of the joined trees, at p's level, with the largest
  // joined value, or the saturation value once any tree fails. End pixels and
  // their entries are fetched AHEAD edges before the sweep reaches them, the
  // records of the last edges halfway; which records are fetched changes
  // nothing but the timing.
  const int N = rs * cs * ds;
  int *at = static_cast<int *>(alloc_or_exit(sizeof(int) * size_t(N)));
  for (int w = 0; w < N; w++) at[w] = NO_EDGE;
  int ring[AHEAD][2];
  auto prepare = [&](int k) {
    int *uv = ring[k % AHEAD];
    const int p = Es[k];
    slots.ends(p, &uv[0], &uv[1]);
    __builtin_prefetch(&S[p]);
    __builtin_prefetch(&at[uv[0]]);
    __builtin_prefetch(&at[uv[1]]);
  };
  auto fetch_last = [&](int k) {
    const int *uv = ring[k % AHEAD];
    for (int i = 0; i < 2; i++) {
      const int q = at[uv[i]];
      if (q != NO_EDGE) __builtin_prefetch(&S[q]);
    }
  };
  for (int k = M - 1; k >= 0 && k >= M - AHEAD; k--) prepare(k);
  for (int k = M - 1; k >= 0; k--) {
    const int p = Es[k];
    const int *uv = ring[k % AHEAD];
    // p is its own father from the start; it is never its own neighbour, so
    // marking it swept before its neighbours are linked changes nothing. Its
    // level is F[k], the sorted mask.
    const uint32_t gp = F[k];
    S[p].up = as_root(gp);
    int root = p;  // of p's tree
    for (int i = 0; i < 2; i++) {
      const int q = at[uv[i]];
      if (q != NO_EDGE) root = link_swept(q, root, gp, S, MAX);
      at[uv[i]] = p;
    }
    if (k >= AHEAD) prepare(k - AHEAD);
    if (k >= AHEAD / 2) fetch_last(k - AHEAD / 2);
  }
  free(at);
  free(Es);

  // Every edge takes its final root's value: the root's own value, or its
  // level when the tree is saturated. The walks read the fathers only, so the
  // paths they re-link straight to the root change no value, and the edges
  // may come in any order: in number order, where O is written in order and
  // the records are read in runs. Each edge's father is fetched AHEAD edges
  // before its walk.
  auto resolve = [&](int e, int x) {
    const int r = root_of(x, S);
    relink_path(x, r, r, 0, S);
    const SweptEdge &R = S[r];
    O[e] = R.o == MAX ? root_level(R.up) : R.o;
  };
  int waiting[AHEAD][2];  // edge, slot
  int seen = 0;
  slots.each_edge([&](int e, int x) {
    const int up = S[x].up;
    if (up >= 0) __builtin_prefetch(&S[up]);
    int *w = waiting[seen % AHEAD];
    if (seen >= AHEAD) resolve(w[0], w[1]);
    w[0] = e;
    w[1] = x;
    seen++;
  });
  for (int i = seen > AHEAD ? seen - AHEAD : 0; i < seen; i++)
    resolve(waiting[i % AHEAD][0], waiting[i % AHEAD][1]);

  free(S);
}

}  // namespace

void gageodilate_union_find(uint32_t *F, uint32_t *G, uint32_t *O, int **edges, int32_t rs,
                            int32_t cs, int32_t ds, int max_weight, bool quicksort) {
  (void)edges;  // the end pixels follow from the edge numbers
  MAX = uint32_t(max_weight);
  const int M = int(edge_count(rs, cs, ds));
  if (M <= 0) return;
  with_edge_slots(rs, cs, ds,
                  [&](auto slots) { reconstruct(F, G, O, M, slots, max_weight, quicksort); });
}
