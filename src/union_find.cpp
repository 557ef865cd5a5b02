// Disjoint-set forest in caller-owned arrays. element_find walks to the root
// and re-links the path to it in a second pass (amortised near-constant time,
// constant stack); element_link is union by rank in constant time.
#include "src/union_find.hpp"

int element_find(int x, int *Fth) {
  int r = x;
  while (Fth[r] != r) r = Fth[r];
  while (Fth[x] != r) {
    int next = Fth[x];
    Fth[x] = r;
    x = next;
  }
  return r;
}

int element_link(int x, int y, int *Rnk, int *Fth) {
  if (Rnk[x] > Rnk[y]) {
    Fth[y] = x;
    return x;
  }
  if (Rnk[x] == Rnk[y]) Rnk[y] += 1;
  Fth[x] = y;
  return y;
}
