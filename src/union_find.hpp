// Union-find forest over the elements 0 .. n - 1, kept in caller-owned int
// arrays: Fth (father of each element, a root is its own father) and Rnk (rank
// of each root, zero-filled by the caller).
#pragma once

// Root of x's tree; every element on the path from x, x included, then has the
// root as its father. Iterative: any path length, constant stack.
int element_find(int x, int *Fth);

// Joins the two different roots x and y by rank and returns the new root; on
// equal ranks y becomes the root and its rank grows by 1.
int element_link(int x, int y, int *Rnk, int *Fth);
