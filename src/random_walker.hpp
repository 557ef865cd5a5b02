// Random walker on one plateau of the power watershed: for each label but the
// last, the probabilities of the unseeded vertices of a small multigraph solve
// the combinatorial Dirichlet problem L_U x = -B x_S (every edge of weight 1,
// repeated edges folded into one coupling). The matrices are assembled once per
// call in CSparse triplet form, factored once (sparse LU) and solved per label.
#pragma once

#include <suitesparse/cs.h>

// Probabilities are stored in single precision; a negative value means unknown.
typedef float DBL_TYPE;

// Solves the nb_labels - 1 systems on the plateau graph of N vertices (vertex
// ids index[0..N-1]) and M edges (index_edges[0][e], index_edges[1][e]), whose
// seeded vertices index_seeds[0..numb_boundary-1] (in increasing local order)
// hold boundary_values[l][i]. Writes proba[l][index[j]] for every j and l.
// index_edges and index_seeds are rewritten to local numbers; indic_vertex
// holds the local numbers at the listed vertex ids afterwards. Returns true
// when the probabilities were written; false, with proba untouched and
// index_edges holding vertex ids again, when the system is singular (a part
// of the plateau holds no seed). Lack of memory ends the process with
// "RandomWalker: malloc failed" and status 1.
bool RandomWalker(int **index_edges, int M, int *index, int *indic_vertex, int N, int *index_seeds,
                  DBL_TYPE **boundary_values, int numb_boundary, int nb_labels, DBL_TYPE **proba);

// Orders the M edges by (first end, second end) and sets nb_same_edges[k] to
// the number of positions after k that hold the same pair as k.
void TriEdges(int **index_edges, int M, int *nb_same_edges);

// Fills triplet matrix A with the Laplacian of the unseeded vertices (degrees
// in indic_sparse on entry) and leaves in indic_sparse the rank of every vertex
// among the unseeded or among the seeded ones. Returns true.
bool fill_A(cs *A, int N, int M, int numb_boundary, int **index_edges, bool *seeded_vertex,
            int *indic_sparse, int *nb_same_edges);

// Fills triplet matrix B with minus the coupling between unseeded (rows) and
// seeded (columns) vertices; runs after fill_A, whose ranks it reads.
void fill_B(cs *B, int N, int M, int numb_boundary, int **index_edges, bool *seeded_vertex,
            int *indic_sparse, int *nb_same_edges);
