// Union-find forest over the elements 0 .. n - 1, kept in caller-owned int
// arrays: Fth (father of each element, a root is its own father) and Rnk (rank
// of each root, zero-filled by the caller). Both operations sit in the inner
// loops of the segmentations and the reconstruction, so they are inline.
#pragma once

// Root of x's tree; every element on the path from x, x included, then has the
// root as its father. Iterative: any path length, constant stack. The path is
// walked twice: once to the root, once to re-link it. A root or a child of the
// root, the common cases once paths are compressed, has nothing to re-link and
// returns at once, without the loops' unpredictable exits.
inline int element_find(int x, int *Fth) {
  const int f = Fth[x];
  if (Fth[f] == f) return f;
  int r = f;
  while (Fth[r] != r) r = Fth[r];
  while (Fth[x] != r) {
    int next = Fth[x];
    Fth[x] = r;
    x = next;
  }
  return r;
}

// Joins the two different roots x and y by rank and returns the new root; on
// equal ranks y becomes the root and its rank grows by 1.
inline int element_link(int x, int y, int *Rnk, int *Fth) {
  if (Rnk[x] > Rnk[y]) {
    Fth[y] = x;
    return x;
  }
  if (Rnk[x] == Rnk[y]) Rnk[y] += 1;
  Fth[x] = y;
  return y;
}
