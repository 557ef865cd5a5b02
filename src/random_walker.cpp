// Random walker on one plateau: the vertices are components of the pixel graph,
// the edges the plateau's edges between them, each of weight 1. For every label
// but the last, the unseeded probabilities x_U solve A x_U = -B x_S, with A the
// Laplacian restricted to the unseeded vertices and B their coupling to the
// seeds. The edge list is sorted once (two counting passes, linear) so that
// repeated edges fold into one entry per vertex pair; A and B are assembled
// once, A is factored once (CSparse sparse LU, AMD ordering of A + A') and each
// label costs one solve; a system of one or two unseeded vertices gets the
// same numbers by the same few operations, without CSparse.
#include "src/random_walker.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/sort.hpp"

namespace {

// Scratch of one RandomWalker call.
struct Walk {
  bool *seeded_vertex;  // N flags: local vertex is seeded
  int *indic_sparse;    // N ints: degree, then rank among unseeded or seeded vertices
  int *nb_same_edges;   // M ints: repeats following each sorted edge
  double *b;            // (nb_labels - 1) * (N - S): right-hand sides, then solutions
  cs *A;                // (N - S) x (N - S) compressed Laplacian of the unseeded vertices
  cs *B;                // (N - S) x S compressed coupling to the seeds
};

// A plateau whose system cannot get memory cannot be solved, and joining its
// components instead would end the run with another segmentation: it ends the
// process, as every other allocation failure of the segmentation does.
[[noreturn]] void out_of_memory() {
  fprintf(stderr, "RandomWalker: malloc failed\n");
  exit(1);
}

void release(Walk &w) {
  free(w.seeded_vertex);
  free(w.indic_sparse);
  free(w.nb_same_edges);
  free(w.b);
  cs_spfree(w.A);
  cs_spfree(w.B);
}

// Compressed copy of the triplet matrix T, which is released; null on failure.
cs *compress_and_free(cs *T) {
  cs *C = T ? cs_compress(T) : NULL;
  cs_spfree(T);
  return C;
}

// Appends the triplet entry (row, col, value) to T.
void add_entry(cs *T, CS_INT &rnz, int row, int col, double value) {
  T->i[rnz] = row;
  T->p[rnz] = col;
  T->x[rnz] = value;
  rnz++;
}

// Builds A and B from the renumbered, sorted edges; false when fill_A refuses
// the edges. Ends the process when CSparse cannot allocate them.
bool build_matrices(Walk &w, int **index_edges, int M, int N, int S) {
  const CS_INT n = N - S, nzmax = N + 2 * CS_INT(M);
  cs *A2 = cs_spalloc(n, n, nzmax, 1, 1);
  if (A2 == NULL) out_of_memory();
  if (!fill_A(A2, N, M, S, index_edges, w.seeded_vertex, w.indic_sparse, w.nb_same_edges)) {
    cs_spfree(A2);
    return false;
  }
  w.A = compress_and_free(A2);
  cs *B2 = cs_spalloc(n, S, nzmax, 1, 1);
  if (B2 != NULL)
    fill_B(B2, N, M, S, index_edges, w.seeded_vertex, w.indic_sparse, w.nb_same_edges);
  w.B = compress_and_free(B2);
  if (w.A == NULL || w.B == NULL) out_of_memory();
  return true;
}

// The LU factors of A, computed once for all labels: cs_lusol(1, A, b, 1e-7)
// is the AMD ordering and symbolic analysis (cs_sqr), the numeric
// factorisation (cs_lu), then the permuted triangular solves. A is the same
// matrix for every label, so factoring it once and doing the solves for each
// label's right-hand side gives every label the very numbers of its own
// cs_lusol call, and the factorisation fails exactly when the first of those
// calls would.
struct Factors {
  css *S;  // fill-reducing ordering of A + A' and symbolic analysis
  csn *N;  // L, U and the row pivots
};

// f.N is null when A is singular (a part of the plateau without a seed). The
// ordering fails only for lack of memory, the factorisation for lack of
// memory or of a pivot; malloc sets errno to ENOMEM when it fails (and free
// leaves errno alone), which tells the two apart. Lack of memory ends the
// process.
Factors factor(const cs *A) {
  Factors f = {cs_sqr(1, A, 0), NULL};
  if (f.S == NULL) out_of_memory();
  errno = 0;
  f.N = cs_lu(A, f.S, 1e-7);
  if (f.N == NULL && errno == ENOMEM) out_of_memory();
  return f;
}

void release(Factors &f) {
  cs_sfree(f.S);
  cs_nfree(f.N);
}

// Solves A x = -B X for one label's seed values into b (N - S entries), with
// x as workspace of as many entries. Ends the process when memory runs out.
void solve_label(const Walk &w, const Factors &f, const DBL_TYPE *values, int N, int S, double *b,
                 double *x) {
  cs *X = cs_spalloc(S, 1, S, 1, 1);
  if (X == NULL) out_of_memory();
  CS_INT nz = 0;
  for (int s = 0; s < S; s++) add_entry(X, nz, s, 0, values[s]);
  X->nz = nz;
  cs *X2 = compress_and_free(X);
  cs *b_tmp = X2 ? cs_multiply(w.B, X2) : NULL;
  if (b_tmp == NULL) out_of_memory();
  const CS_INT n = N - S;
  memset(b, 0, sizeof(double) * n);
  for (CS_INT t = 0; t < b_tmp->p[1]; t++) b[b_tmp->i[t]] = -b_tmp->x[t];
  cs_ipvec(f.N->pinv, b, x, n);
  cs_lsolve(f.N->L, x);
  cs_usolve(f.N->U, x);
  cs_ipvec(f.S->q, x, b, n);
  cs_spfree(X2);
  cs_spfree(b_tmp);
}

// Writes the solutions of every label and the seeds' own values into proba.
void write_back(const Walk &w, int *index, int N, int *index_seeds, DBL_TYPE **boundary_values,
                int S, int nb_labels, DBL_TYPE **proba) {
  for (int l = 0; l < nb_labels - 1; l++) {
    const double *x = w.b + size_t(l) * (N - S);
    int cpt = 0;
    for (int k = 0; k < N; k++) {
      if (w.seeded_vertex[k]) continue;
      // Rounding can leave a zero probability slightly negative, which would
      // read as unknown.
      const double v = x[cpt++];
      proba[l][index[k]] = v < 0 ? 0 : DBL_TYPE(v);
    }
    for (int i = 0; i < S; i++) proba[l][index[index_seeds[i]]] = boundary_values[l][i];
  }
}

// b = -(B X) for the seed values X, as solve_label gets it from cs_multiply
// when A has n <= 2 rows: the product of each row's first entry, in the order
// of B's columns, is assigned (X(s) times the entry), the others are added in
// that order, and a row without entries gets 0.
void minus_product(const cs *B, const DBL_TYPE *values, int S, int n, double *b) {
  double sum[2] = {0, 0};
  bool any[2] = {false, false};
  for (int s = 0; s < S; s++)
    for (CS_INT t = B->p[s]; t < B->p[s + 1]; t++) {
      const CS_INT i = B->i[t];
      const double term = double(values[s]) * B->x[t];
      sum[i] = any[i] ? sum[i] + term : term;
      any[i] = true;
    }
  for (int i = 0; i < n; i++) b[i] = any[i] ? -sum[i] : 0;
}

// The system of a plateau with one unseeded vertex, as build_matrices makes it:
// A = (d), d the number of edges at the vertex, and B one row, one entry per
// seed it has edges to. What the general path computes from them, for each
// label: b = -(B X) (minus_product); the LU factors of (d), which are L = (1)
// and U = (d) with the identity for both permutations; then x = (b / 1) / d.
// Here the same operations run on the same doubles in the same order, without
// the ordering, the factorisation and the product's allocations, which cost a
// one-vertex system most of its time, and one-vertex systems are most of the
// solved plateaus of a volume. False, as the factorisation fails, when d = 0.
bool solve_one_unknown(Walk &w, DBL_TYPE **values, int S, int nb_labels) {
  const double d = w.A->x[0];
  if (d == 0) return false;
  for (int l = 0; l < nb_labels - 1; l++) {
    double b;
    minus_product(w.B, values[l], S, 1, &b);
    // The division by L's 1 leaves every double as it is.
    w.b[l] = b / d;
  }
  return true;
}

// How a system of two unseeded vertices came out.
enum TwoSolve { TWO_SOLVED, TWO_SINGULAR, TWO_GENERAL };

// The system of a plateau with two unseeded vertices: A = (d0 c; c d1), c = 0
// or minus the number of edges between them, each column holding its
// diagonal entry first. The ordering of A + A' keeps both columns in place
// whether c is 0 or not, and the factorisation with threshold 1e-7 then does,
// column by column: in column 0, the largest magnitude a = max(|d0|, |c|)
// (the matrix is singular when a = 0), the diagonal d0 kept as pivot when
// |d0| >= 1e-7 a, U(0, 0) = d0 and L(1, 0) = c / d0; in column 1, x = A(:, 1)
// with x(0) /= L(0, 0) = 1 and x(1) -= L(1, 0) x(0), U(0, 1) = x(0) and
// the pivot U(1, 1) = x(1) (singular when 0), the only candidate. Each label's
// solve is b = -(B X), then L's forward and U's backward substitution in
// place, the permutations being the identity. Here those operations run on the
// same doubles in the same order. A matrix of another shape, or a pivot other
// than the diagonal, is left to the general path (TWO_GENERAL).
TwoSolve solve_two_unknowns(Walk &w, DBL_TYPE **values, int S, int nb_labels) {
  const cs *A = w.A;
  double diag[2] = {0, 0}, off[2] = {0, 0};
  int n_diag[2] = {0, 0}, n_off[2] = {0, 0};
  for (int j = 0; j < 2; j++)
    for (CS_INT p = A->p[j]; p < A->p[j + 1]; p++) {
      if (A->i[p] == j) {
        diag[j] = A->x[p];
        n_diag[j]++;
      } else {
        off[j] = A->x[p];
        n_off[j]++;
      }
    }
  if (n_diag[0] != 1 || n_diag[1] != 1 || n_off[0] != n_off[1] || n_off[0] > 1 || off[0] != off[1])
    return TWO_GENERAL;
  const bool coupled = n_off[0] == 1;
  const double c = off[0], d0 = diag[0];
  const double a = coupled && fabs(c) > fabs(d0) ? fabs(c) : fabs(d0);
  if (a <= 0) return TWO_SINGULAR;
  if (fabs(d0) < a * 1e-7) return TWO_GENERAL;
  const double l10 = coupled ? c / d0 : 0;
  // Column 1: x(0) = c / 1, which leaves c as it is.
  const double u01 = c, u11 = coupled ? diag[1] - l10 * u01 : diag[1];
  if (fabs(u11) <= 0) return TWO_SINGULAR;
  for (int l = 0; l < nb_labels - 1; l++) {
    double x[2];
    minus_product(w.B, values[l], S, 2, x);
    // Divisions by L's 1s are left out: they leave every double as it is.
    if (coupled) x[1] -= l10 * x[0];
    x[1] /= u11;
    if (coupled) x[0] -= u01 * x[1];
    x[0] /= d0;
    w.b[2 * size_t(l)] = x[0];
    w.b[2 * size_t(l) + 1] = x[1];
  }
  return TWO_SOLVED;
}

// Solves the built system of N - S >= 1 unseeded vertices for every label into
// w.b; false when A is singular.
bool solve_system(Walk &w, DBL_TYPE **values, int N, int S, int nb_labels) {
  if (N - S == 1) return solve_one_unknown(w, values, S, nb_labels);
  if (N - S == 2) {
    const TwoSolve r = solve_two_unknowns(w, values, S, nb_labels);
    if (r != TWO_GENERAL) return r == TWO_SOLVED;
  }
  Factors f = factor(w.A);
  const bool ok = f.N != NULL;
  if (ok) {
    double *x = static_cast<double *>(malloc(sizeof(double) * size_t(N - S)));
    if (x == NULL) out_of_memory();
    for (int l = 0; l < nb_labels - 1; l++)
      solve_label(w, f, values[l], N, S, w.b + size_t(l) * (N - S), x);
    free(x);
  }
  release(f);
  return ok;
}

}  // namespace

bool RandomWalker(int **index_edges, int M, int *index, int *indic_vertex, int N, int *index_seeds,
                  DBL_TYPE **boundary_values, int numb_boundary, int nb_labels, DBL_TYPE **proba) {
  if (N == 0) return true;
  const int S = numb_boundary;
  const size_t unknowns = size_t(nb_labels - 1) * (N - S);
  Walk w = {static_cast<bool *>(calloc(N, sizeof(bool))),
            static_cast<int *>(calloc(N, sizeof(int))),
            static_cast<int *>(calloc(M > 0 ? M : 1, sizeof(int))),
            static_cast<double *>(malloc(sizeof(double) * (unknowns > 0 ? unknowns : 1))),
            NULL,
            NULL};
  if (!w.seeded_vertex || !w.indic_sparse || !w.nb_same_edges || !w.b) out_of_memory();

  for (int j = 0; j < N; j++) indic_vertex[index[j]] = j;
  for (int e = 0; e < M; e++) {
    int a = indic_vertex[index_edges[0][e]], c = indic_vertex[index_edges[1][e]];
    index_edges[0][e] = a < c ? a : c;
    index_edges[1][e] = a < c ? c : a;
    w.indic_sparse[a]++;
    w.indic_sparse[c]++;
  }
  TriEdges(index_edges, M, w.nb_same_edges);
  for (int i = 0; i < S; i++) {
    index_seeds[i] = indic_vertex[index_seeds[i]];
    w.seeded_vertex[index_seeds[i]] = true;
  }

  const bool ok = N == S || (build_matrices(w, index_edges, M, N, S) &&
                             solve_system(w, boundary_values, N, S, nb_labels));
  if (ok) {
    write_back(w, index, N, index_seeds, boundary_values, S, nb_labels, proba);
  } else {
    // The caller joins the listed pairs instead: give them back their vertex ids.
    for (int e = 0; e < M; e++) {
      index_edges[0][e] = index[index_edges[0][e]];
      index_edges[1][e] = index[index_edges[1][e]];
    }
  }
  release(w);
  return ok;
}

namespace {

// Stable counting sort of the pairs (key[i], other[i]), i < M, by key, whose
// values lie in 0 .. K - 1, into (key_out, other_out); count holds K + 1 ints.
void counting_pass(const int *key, const int *other, int M, int K, int *count, int *key_out,
                   int *other_out) {
  memset(count, 0, sizeof(int) * (size_t(K) + 1));
  for (int i = 0; i < M; i++) count[key[i] + 1]++;
  for (int v = 0; v < K; v++) count[v + 1] += count[v];
  for (int i = 0; i < M; i++) {
    const int at = count[key[i]]++;
    key_out[at] = key[i];
    other_out[at] = other[i];
  }
}

// The edges in increasing order of (first end, second end) by two counting
// passes (second end, then first end, stably). The order so reached is the
// only one: the quicksorts by first end and then by second end within each
// run of equal first ends reach it too, whatever their pivots, since equal
// pairs cannot be told apart. Those sorts draw one pivot per partition, and a
// quicksort of n keys partitions exactly n - 1 times (every partition splits
// a run of two or more in two), so they draw (M - 1) + the sum of (L - 1) over
// the runs of L equal first ends; the generator is advanced by as many draws.
// False, with nothing changed, when an end is negative or the ends range far
// beyond the edge count (no plateau graph does that) or memory is short.
bool sort_edges_by_counting(int *first, int *second, int M) {
  int hi = 0;
  for (int i = 0; i < M; i++) {
    if (first[i] < 0 || second[i] < 0) return false;
    hi = first[i] > hi ? first[i] : hi;
    hi = second[i] > hi ? second[i] : hi;
  }
  if (hi > 2 * M + 64) return false;
  const int K = hi + 1;
  int *scratch = static_cast<int *>(malloc(sizeof(int) * (2 * size_t(M) + K + 1)));
  if (scratch == NULL) return false;
  int *f = scratch, *s = scratch + M, *count = scratch + 2 * size_t(M);
  counting_pass(second, first, M, K, count, s, f);
  counting_pass(f, s, M, K, count, first, second);
  free(scratch);
  int64_t runs = 0;
  for (int i = 0; i < M; i++) runs += i == 0 || first[i] != first[i - 1];
  SkipRandomDraws(int64_t(M - 1) + (M - runs));
  return true;
}

}  // namespace

void TriEdges(int **index_edges, int M, int *nb_same_edges) {
  int *first = index_edges[0], *second = index_edges[1];
  if (M > 1 && !sort_edges_by_counting(first, second, M)) {
    TriRapideStochastique(first, second, 0, M - 1);
    for (int i = 0; i < M;) {
      int j = i;
      while (j + 1 < M && first[j + 1] == first[i]) j++;
      if (j > i) TriRapideStochastique(&second[i], &first[i], 0, j - i);
      i = j + 1;
    }
  }
  for (int k = M - 1; k >= 0; k--)
    nb_same_edges[k] = k + 1 < M && first[k + 1] == first[k] && second[k + 1] == second[k]
                           ? nb_same_edges[k + 1] + 1
                           : 0;
}

bool fill_A(cs *A, int N, int M, int numb_boundary, int **index_edges, bool *seeded_vertex,
            int *indic_sparse, int *nb_same_edges) {
  CS_INT rnz = 0;
  for (int k = 0; k < N; k++)
    if (!seeded_vertex[k]) add_entry(A, rnz, rnz, rnz, indic_sparse[k]);
  int rnzs = 0, rnzu = 0;
  for (int k = 0; k < N; k++) indic_sparse[k] = seeded_vertex[k] ? rnzs++ : rnzu++;
  for (int k = 0; k < M;) {
    const int u = index_edges[0][k], v = index_edges[1][k];
    if (seeded_vertex[u] || seeded_vertex[v]) {
      k++;
      continue;
    }
    const double value = -(nb_same_edges[k] + 1);
    add_entry(A, rnz, indic_sparse[u], indic_sparse[v], value);
    add_entry(A, rnz, indic_sparse[v], indic_sparse[u], value);
    k += nb_same_edges[k] + 1;
  }
  A->nz = rnz;
  A->m = A->n = N - numb_boundary;
  return true;
}

void fill_B(cs *B, int N, int M, int numb_boundary, int **index_edges, bool *seeded_vertex,
            int *indic_sparse, int *nb_same_edges) {
  CS_INT rnz = 0;
  for (int k = 0; k < M;) {
    const int u = index_edges[0][k], v = index_edges[1][k];
    // An edge between two seeds couples no unknown and is left out.
    if (seeded_vertex[u] == seeded_vertex[v]) {
      k++;
      continue;
    }
    const int seed = seeded_vertex[u] ? u : v, free_end = seeded_vertex[u] ? v : u;
    add_entry(B, rnz, indic_sparse[free_end], indic_sparse[seed], -(nb_same_edges[k] + 1));
    k += nb_same_edges[k] + 1;
  }
  B->nz = rnz;
  B->m = N - numb_boundary;
  B->n = numb_boundary;
}
