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
