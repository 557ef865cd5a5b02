// Seeded segmentation by a maximum spanning forest of the weighted pixel graph,
// built two ways: Kruskal's (edges sorted by weight, union-find) and Prim's
// (priority queue of frontier edges). Both take ownership of the edge table and
// release it, leave the weights unchanged, and return a new byte image of
// labels: label L is stored as (L - 1) * 255 / (nb_labels - 1).
#pragma once

#include <cstdint>

#include "imagelib/image.hpp"

// Kruskal maximum spanning forest rooted in the seeds. weights[e] lies in
// 0 .. max_weight for the M edges of the rs x cs x ds grid. An allocation
// failure ends the process after a message.
xvimage *MSF_Kruskal(int **edges, uint32_t *weights, int max_weight, int *index_seeds,
                     uint8_t *index_labels, int size_seeds, int rs, int cs, int ds, int nb_labels);

// Kruskal's forest phase on the edges in the order of Es (M of them): joins
// trees until `joins` joins are made, never two trees whose roots are
// labelled (Mrk[r] > 0 at a root r; the new root takes the label). Fth (all
// i at the start) and Rnk (zero) are the union-find forest over the N pixels.
// kept, when not null, receives the positions in Es of the joining edges,
// increasing (room for joins).
// Returns the number of joins made.
int kruskal_forest(const int *Es, int M, int joins, int rs, int cs, int ds, uint8_t *Mrk, int *Rnk,
                   int *Fth, int *kept);

// Prim maximum spanning forest grown from the seeds; ties between edges of
// equal weight go to the edge queued first. An allocation failure ends the
// process after a message.
xvimage *MSF_Prim(int **edges, uint32_t *weights, int *index_seeds, uint8_t *index_labels,
                  int size_seeds, int rs, int cs, int ds, int nb_labels);
