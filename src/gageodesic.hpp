// Geodesic reconstruction by dilation of a marker under a mask, both defined
// on the edges of the pixel graph (two edges are neighbours when they share an
// end pixel). Every edge gets the best bottleneck value over the paths that
// join it to a marked edge. One sort of the M mask values, one sweep in
// decreasing mask order with a union-find forest over the edges (each edge
// linked to the trees of the edges sharing an end pixel with it: 6 in 2-D, 12
// in 3-D, reached through the last swept edge at each end pixel), one linear
// resolve pass.
#pragma once

#include <cstdint>

// Saturation value of the current reconstruction: the max_weight of the last
// call of gageodilate_union_find.
extern uint32_t MAX;

// O = reconstruction of the marker F (F <= G everywhere) under the mask G for
// the M edges of the rs x cs x ds grid (edges: its edge table, which the
// numbering makes unnecessary to read). max_weight is the largest value G can
// take, below INT_MAX. F is used as scratch and holds a sorted copy of G on
// return. quicksort true orders the edges with the bucket sort; false with a
// counting sort that then draws from rand() as many times as the randomized
// quick sort of the M keys would (M - 1), leaving the generator in the same
// state for the sorts that follow.
void gageodilate_union_find(uint32_t *F, uint32_t *G, uint32_t *O, int **edges, int32_t rs,
                            int32_t cs, int32_t ds, int max_weight, bool quicksort);

// Linking step of the sweep: joins the tree of the already swept edge n to the
// edge p being swept, or saturates p when n's tree lies higher and already
// reaches a marker above G[p].
void element_link_geod_dilate(int n, int p, int *Fth, uint32_t *G, uint32_t *O);
