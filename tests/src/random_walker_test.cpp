#include "src/random_walker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "src/sort.hpp"
#include "support/alloc_failure.hpp"

namespace {

typedef std::vector<std::pair<int, int>> EdgeList;

// A plateau graph as the power watershed hands it over: vertex ids (any
// order), edges between ids, seeded ids in increasing local order with their
// values per label.
struct Plateau {
  std::vector<int> ids;
  EdgeList edges;
  std::vector<int> seeds;
  std::vector<std::vector<DBL_TYPE>> values;  // [label][seed]
  int nb_labels;
};

const int kIds = 32;  // vertex ids stay below this

struct WalkResult {
  bool ok;
  std::vector<std::vector<DBL_TYPE>> proba;  // [label][vertex id], -1 where unwritten
  EdgeList edges_after;                      // index_edges after the call
};

WalkResult walk(const Plateau &p) {
  const int M = static_cast<int>(p.edges.size());
  std::vector<int> first(M + 1), second(M + 1);
  for (int e = 0; e < M; e++) {
    first[e] = p.edges[e].first;
    second[e] = p.edges[e].second;
  }
  int *index_edges[2] = {first.data(), second.data()};
  std::vector<int> ids = p.ids, seeds = p.seeds;
  ids.push_back(0);
  seeds.push_back(0);
  std::vector<int> indic_vertex(kIds, 0);
  std::vector<std::vector<DBL_TYPE>> values = p.values;
  std::vector<DBL_TYPE *> value_ptrs;
  for (auto &v : values) value_ptrs.push_back(v.data());
  WalkResult r;
  r.proba.assign(p.nb_labels - 1, std::vector<DBL_TYPE>(kIds, -1));
  std::vector<DBL_TYPE *> proba_ptrs;
  for (auto &v : r.proba) proba_ptrs.push_back(v.data());
  r.ok = RandomWalker(index_edges, M, ids.data(), indic_vertex.data(),
                      static_cast<int>(p.ids.size()), seeds.data(), value_ptrs.data(),
                      static_cast<int>(p.seeds.size()), p.nb_labels, proba_ptrs.data());
  for (int e = 0; e < M; e++) r.edges_after.push_back({first[e], second[e]});
  return r;
}

struct WalkCase {
  const char *name;
  Plateau plateau;
  std::map<int, std::vector<double>> expected;  // vertex id -> value per label
};

TEST(RandomWalker, SolvesTheDirichletProblemOnThePlateau) {
  const std::vector<WalkCase> cases = {
      {"chain seed-u-v-seed, ids listed out of order",
       {{13, 11, 12, 10}, {{13, 11}, {11, 12}, {12, 10}}, {13, 10}, {{1, 0}}, 2},
       {{13, {1}}, {11, {2.0 / 3}}, {12, {1.0 / 3}}, {10, {0}}}},
      {"three edges between two unseeded vertices",
       {{1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 2}, {2, 3}, {3, 4}}, {1, 4}, {{1, 0}}, 2},
       {{2, {4.0 / 7}}, {3, {3.0 / 7}}}},
      {"neighbours all seeds: average weighted by edge count",
       {{5, 6, 7}, {{5, 6}, {6, 5}, {5, 6}, {6, 7}}, {5, 7}, {{1, 0}}, 2},
       {{6, {0.75}}}},
      {"intermediate seed values from an earlier walk",
       {{2, 3, 4}, {{2, 3}, {3, 4}}, {2, 4}, {{0.2f, 0.8f}}, 2},
       {{3, {0.5}}, {2, {0.2f}}, {4, {0.8f}}}},
      {"three labels: one system per label but the last",
       {{1, 2, 3, 4}, {{1, 4}, {2, 4}, {3, 4}}, {1, 2, 3}, {{1, 0, 0}, {0, 1, 0}}, 3},
       {{4, {1.0 / 3, 1.0 / 3}}, {1, {1, 0}}, {2, {0, 1}}, {3, {0, 0}}}},
      {"every vertex seeded: values written back unchanged",
       {{3, 9}, {}, {3, 9}, {{0.25f, 0.75f}}, 2},
       {{3, {0.25f}}, {9, {0.75f}}}},
      {"no vertex and no edge", {{}, {}, {}, {{}}, 2}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WalkResult r = walk(c.plateau);
    EXPECT_TRUE(r.ok);
    for (int l = 0; l < c.plateau.nb_labels - 1; l++) {
      for (int id = 0; id < kIds; id++) {
        auto it = c.expected.find(id);
        bool listed = std::count(c.plateau.ids.begin(), c.plateau.ids.end(), id) > 0;
        if (it != c.expected.end()) {
          EXPECT_NEAR(r.proba[l][id], it->second[l], 1e-6) << "vertex " << id << " label " << l;
        } else if (!listed) {
          EXPECT_EQ(r.proba[l][id], -1) << "vertex " << id << " is not on the plateau";
        }
      }
      // Seeds get back exactly the values they were given.
      for (size_t i = 0; i < c.plateau.seeds.size(); i++)
        EXPECT_EQ(r.proba[l][c.plateau.seeds[i]], c.plateau.values[l][i]);
    }
  }
}

TEST(RandomWalker, SingularSystemReportsFailureAndGivesTheEdgesBack) {
  // Vertices 3 and 4 form a part without any seed: the system is singular.
  Plateau p = {{1, 2, 3, 4}, {{1, 2}, {3, 4}, {4, 3}}, {1}, {{1}}, 2};
  WalkResult r = walk(p);
  EXPECT_FALSE(r.ok);
  for (int id = 0; id < kIds; id++) EXPECT_EQ(r.proba[0][id], -1) << "vertex " << id;
  // The caller joins the pairs instead, so they must name vertex ids again.
  EdgeList got = r.edges_after;
  for (auto &e : got)
    if (e.first > e.second) std::swap(e.first, e.second);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (EdgeList{{1, 2}, {3, 4}, {3, 4}}));
}

// A chain of n vertices (ids 0 .. n - 1) between a seed of value 1 at its
// first end and one of value 0 at its last, two labels.
struct Chain {
  std::vector<int> first, second, ids, indic, seeds;
  std::vector<DBL_TYPE> values, proba;
  int *edges[2];
  DBL_TYPE *values_p[1], *proba_p[1];
  explicit Chain(int n)
      : first(n), second(n), ids(n), indic(n), seeds{0, n - 1}, values{1, 0}, proba(n, -1) {
    for (int j = 0; j < n; j++) ids[j] = j;
    for (int e = 0; e + 1 < n; e++) {
      first[e] = e;
      second[e] = e + 1;
    }
    edges[0] = first.data();
    edges[1] = second.data();
    values_p[0] = values.data();
    proba_p[0] = proba.data();
  }
  bool walk() {
    const int n = static_cast<int>(ids.size());
    return RandomWalker(edges, n - 1, ids.data(), indic.data(), n, seeds.data(), values_p, 2, 2,
                        proba_p);
  }
};

// A system that cannot get memory is not a singular one: the process ends
// with the allocation message, where a singular system returns false and the
// caller joins the plateau instead.
TEST(RandomWalkerDeathTest, LackOfMemoryEndsTheProcess) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations cannot fail here";
  const int n = 300000;
  Chain solved(n);
  ASSERT_TRUE(solved.walk());
  EXPECT_NEAR(solved.proba[n / 2], 0.5, 1e-3);
  for (size_t headroom : {size_t(1) << 20, size_t(6) << 20, size_t(12) << 20}) {
    SCOPED_TRACE(headroom);
    Chain c(n);
    EXPECT_EXIT(
        {
          testsupport::cap_address_space(headroom);
          fprintf(stderr, "solved: %d\n", c.walk());
        },
        ::testing::ExitedWithCode(1), "^RandomWalker: malloc failed\n$");
  }
}

// The solution of each label, computed with its own cs_lusol call on the
// matrices of fill_A and fill_B, as float: what RandomWalker must write for the
// unseeded vertex of local number j (seeds first listed in p.ids order).
std::vector<std::vector<DBL_TYPE>> reference_solutions(const Plateau &p) {
  const int N = static_cast<int>(p.ids.size()), M = static_cast<int>(p.edges.size());
  const int S = static_cast<int>(p.seeds.size());
  std::map<int, int> local;
  for (int j = 0; j < N; j++) local[p.ids[j]] = j;
  std::vector<int> first(M + 1), second(M + 1), degree(N, 0), same(M + 1);
  for (int e = 0; e < M; e++) {
    int a = local[p.edges[e].first], c = local[p.edges[e].second];
    first[e] = std::min(a, c);
    second[e] = std::max(a, c);
    degree[a]++;
    degree[c]++;
  }
  int *index_edges[2] = {first.data(), second.data()};
  TriEdges(index_edges, M, same.data());
  std::vector<char> seeded(N, 0);
  for (int id : p.seeds) seeded[local[id]] = 1;
  bool *flags = reinterpret_cast<bool *>(seeded.data());
  cs *A = cs_spalloc(N - S, N - S, N + 2 * M, 1, 1);
  fill_A(A, N, M, S, index_edges, flags, degree.data(), same.data());
  cs *B = cs_spalloc(N - S, S, N + 2 * M, 1, 1);
  fill_B(B, N, M, S, index_edges, flags, degree.data(), same.data());
  cs *Ac = cs_compress(A), *Bc = cs_compress(B);
  std::vector<std::vector<DBL_TYPE>> out;
  for (int l = 0; l < p.nb_labels - 1; l++) {
    // b = -B x_S, in the order the seeds have among the listed vertices.
    std::vector<double> b(N - S, 0.0);
    for (CS_INT col = 0; col < S; col++)
      for (CS_INT t = Bc->p[col]; t < Bc->p[col + 1]; t++)
        b[Bc->i[t]] -= Bc->x[t] * p.values[l][col];
    EXPECT_EQ(cs_lusol(1, Ac, b.data(), 1e-7), 1);
    std::vector<DBL_TYPE> x;
    for (double v : b) x.push_back(v < 0 ? 0 : DBL_TYPE(v));
    out.push_back(x);
  }
  cs_spfree(A);
  cs_spfree(B);
  cs_spfree(Ac);
  cs_spfree(Bc);
  return out;
}

// With several labels the matrix is factored once and solved per label: every
// label must get exactly the numbers of its own factorisation and solve.
TEST(RandomWalker, EveryLabelGetsTheNumbersOfItsOwnSolve) {
  srand(11);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Plateau p;
    p.nb_labels = 2 + round % 4;
    const int N = 8 + rand() % 20;
    for (int j = 0; j < N; j++) p.ids.push_back((j * 7 + round) % kIds);
    // A spanning path keeps every vertex coupled to a seed, then random extras.
    for (int j = 1; j < N; j++) p.edges.push_back({p.ids[rand() % j], p.ids[j]});
    for (int e = 0; e < N; e++) p.edges.push_back({p.ids[rand() % N], p.ids[rand() % N]});
    EdgeList kept;
    for (auto e : p.edges)
      if (e.first != e.second) kept.push_back(e);
    p.edges = kept;
    for (int j = 0; j < N; j += 3) p.seeds.push_back(p.ids[j]);
    const int S = static_cast<int>(p.seeds.size());
    p.values.assign(p.nb_labels - 1, std::vector<DBL_TYPE>(S));
    for (auto &v : p.values)
      for (auto &x : v) x = DBL_TYPE(rand() % 1000) / 999;
    const auto expected = reference_solutions(p);
    WalkResult r = walk(p);
    ASSERT_TRUE(r.ok);
    for (int l = 0; l < p.nb_labels - 1; l++) {
      int u = 0;
      for (int j = 0; j < N; j++) {
        if (j % 3 == 0) continue;  // a seed
        EXPECT_EQ(r.proba[l][p.ids[j]], expected[l][u]) << "label " << l << " vertex " << j;
        u++;
      }
    }
  }
}

// Completes a random plateau: an edge between two seeds where there are two,
// the edges in random order, and seed values of exactly 0 or 1 a quarter of
// the time.
void finish_random_plateau(Plateau &p) {
  if (p.seeds.size() > 1) p.edges.push_back({p.seeds[1], p.seeds[0]});
  for (size_t e = p.edges.size(); e > 1; e--) std::swap(p.edges[e - 1], p.edges[rand() % e]);
  p.values.assign(p.nb_labels - 1, std::vector<DBL_TYPE>(p.seeds.size()));
  for (auto &v : p.values)
    for (auto &x : v) x = rand() % 4 == 0 ? DBL_TYPE(rand() % 2) : DBL_TYPE(rand() % 1000) / 999;
}

// A plateau with one unseeded vertex, which has a shorter way to its value,
// must still get the numbers of the sparse solve: repeated edges to a seed,
// edges between seeds, seeds it has no edge to, any place of the unseeded
// vertex among the listed ones, seed values of exactly 0 and 1, and 2 to 5
// labels. Without any edge its system is singular, and it is joined instead.
TEST(RandomWalker, OneUnseededVertexGetsTheNumbersOfTheSolve) {
  srand(5);
  for (int round = 0; round < 200; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Plateau p;
    p.nb_labels = 2 + round % 4;
    const int N = 2 + rand() % 7, at = rand() % N;
    for (int j = 0; j < N; j++) p.ids.push_back((j * 5 + round) % kIds);
    const int u = p.ids[at];
    for (int j = 0; j < N; j++)
      if (j != at) p.seeds.push_back(p.ids[j]);
    for (int seed : p.seeds)
      for (int m = rand() % 4; m > 0; m--)
        p.edges.push_back(rand() % 2 ? std::make_pair(u, seed) : std::make_pair(seed, u));
    if (p.edges.empty()) p.edges.push_back({p.seeds[0], u});
    finish_random_plateau(p);
    const auto expected = reference_solutions(p);
    WalkResult r = walk(p);
    ASSERT_TRUE(r.ok);
    for (int l = 0; l < p.nb_labels - 1; l++) {
      EXPECT_EQ(r.proba[l][u], expected[l][0]) << "label " << l;
      for (size_t i = 0; i < p.seeds.size(); i++)
        EXPECT_EQ(r.proba[l][p.seeds[i]], p.values[l][i]);
    }
  }
  Plateau lone = {{1, 2, 3}, {{1, 2}}, {1, 2}, {{1, 0}}, 2};
  WalkResult r = walk(lone);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.proba[0][3], -1);
  EXPECT_EQ(r.edges_after, (EdgeList{{1, 2}}));
}

// Two unseeded vertices take a shorter way too, with the same numbers as the
// sparse solve: with and without (repeated) edges between them, the second
// without an edge to a seed, and the singular systems, which are joined
// instead: the two joined to each other alone (with or without a seed beside
// them), or one of them without any edge.
TEST(RandomWalker, TwoUnseededVerticesGetTheNumbersOfTheSolve) {
  srand(9);
  for (int round = 0; round < 300; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    Plateau p;
    p.nb_labels = 2 + round % 4;
    const int N = 3 + rand() % 7;
    int at[2] = {rand() % N, rand() % (N - 1)};
    if (at[1] >= at[0]) at[1]++;
    for (int j = 0; j < N; j++) p.ids.push_back((j * 7 + round) % kIds);
    const int u[2] = {p.ids[at[0]], p.ids[at[1]]};
    for (int j = 0; j < N; j++)
      if (j != at[0] && j != at[1]) p.seeds.push_back(p.ids[j]);
    // Edges to seeds (none from u[1] when it is lonely) and between the two;
    // then u[0] reaches a seed and u[1] a seed or u[0], so the system is
    // regular.
    const bool lonely = rand() % 3 == 0;
    int to_seeds[2] = {0, 0};
    for (int k = 0; k < 2; k++)
      for (int seed : p.seeds)
        for (int m = k == 1 && lonely ? 0 : rand() % 3; m > 0; m--, to_seeds[k]++)
          p.edges.push_back(rand() % 2 ? std::make_pair(u[k], seed) : std::make_pair(seed, u[k]));
    const int between = rand() % 4;
    for (int m = between; m > 0; m--)
      p.edges.push_back(rand() % 2 ? std::make_pair(u[0], u[1]) : std::make_pair(u[1], u[0]));
    if (to_seeds[0] == 0) p.edges.push_back({u[0], p.seeds[0]});
    if (to_seeds[1] == 0 && between == 0)
      p.edges.push_back(lonely ? std::make_pair(u[1], u[0]) : std::make_pair(p.seeds[0], u[1]));
    finish_random_plateau(p);
    const auto expected = reference_solutions(p);
    WalkResult r = walk(p);
    ASSERT_TRUE(r.ok);
    const int first = at[0] < at[1] ? 0 : 1;  // the unseeded vertex listed first
    for (int l = 0; l < p.nb_labels - 1; l++) {
      EXPECT_EQ(r.proba[l][u[first]], expected[l][0]) << "label " << l;
      EXPECT_EQ(r.proba[l][u[1 - first]], expected[l][1]) << "label " << l;
      for (size_t i = 0; i < p.seeds.size(); i++)
        EXPECT_EQ(r.proba[l][p.seeds[i]], p.values[l][i]);
    }
  }
  struct Singular {
    const char *what;
    Plateau plateau;
  };
  const Singular singular[] = {
      {"two vertices joined to each other alone", {{4, 5}, {{5, 4}, {4, 5}}, {}, {}, 2}},
      {"joined to each other alone, beside a seed", {{3, 4, 5}, {{4, 5}}, {3}, {{1}}, 2}},
      {"the second without an edge", {{3, 4, 5}, {{3, 4}}, {3}, {{1}}, 2}},
      {"the first without an edge", {{3, 4, 5}, {{5, 3}}, {3}, {{0}}, 3}},
  };
  for (const Singular &c : singular) {
    SCOPED_TRACE(c.what);
    Plateau p = c.plateau;
    p.values.resize(p.nb_labels - 1, std::vector<DBL_TYPE>(p.seeds.size(), 0));
    WalkResult r = walk(p);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.proba[0][4], -1);
    // The edges come back with their ids, in the walk's own order.
    auto pairs = [](EdgeList l) {
      for (auto &e : l)
        if (e.first > e.second) std::swap(e.first, e.second);
      std::sort(l.begin(), l.end());
      return l;
    };
    EXPECT_EQ(pairs(r.edges_after), pairs(p.edges));
  }
}

TEST(TriEdges, OrdersByBothEndsAndCountsRepeats) {
  std::vector<int> first = {2, 0, 1, 0, 1, 0, 1}, second = {3, 1, 2, 1, 3, 1, 2};
  int *index_edges[2] = {first.data(), second.data()};
  std::vector<int> same(7, -1);
  TriEdges(index_edges, 7, same.data());
  EXPECT_EQ(first, (std::vector<int>{0, 0, 0, 1, 1, 1, 2}));
  EXPECT_EQ(second, (std::vector<int>{1, 1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(same, (std::vector<int>{2, 1, 0, 1, 0, 0, 0}));
}

// The edge order, the repeat counts and the generator's state afterwards are
// those of the quicksort by first end followed by the quicksort of every run
// of equal first ends by second end: lists with many repeats, with distinct
// ends, with one edge, none, and ends far beyond the edge count.
TEST(TriEdges, RepeatsTheQuicksortsAndTheirDraws) {
  struct List {
    int M, range;
  };
  for (const List &l :
       {List{5000, 40}, List{3000, 6000}, List{1, 3}, List{0, 1}, List{200, 1 << 30}}) {
    SCOPED_TRACE(testing::Message() << l.M << " edges, ends below " << l.range);
    std::vector<int> first(l.M), second(l.M);
    srand(3 + l.M);
    for (int e = 0; e < l.M; e++) {
      first[e] = rand() % l.range;
      second[e] = rand() % l.range;
      if (first[e] > second[e]) std::swap(first[e], second[e]);
    }
    std::vector<int> ref_first = first, ref_second = second;
    srand(77);
    TriRapideStochastique(ref_first.data(), ref_second.data(), 0, l.M - 1);
    for (int i = 0; i < l.M;) {
      int j = i;
      while (j + 1 < l.M && ref_first[j + 1] == ref_first[i]) j++;
      if (j > i) TriRapideStochastique(&ref_second[i], &ref_first[i], 0, j - i);
      i = j + 1;
    }
    const int next_draw = rand();

    srand(77);
    int *index_edges[2] = {first.data(), second.data()};
    std::vector<int> same(l.M + 1, -1);
    TriEdges(index_edges, l.M, same.data());
    EXPECT_EQ(rand(), next_draw);
    EXPECT_EQ(first, ref_first);
    EXPECT_EQ(second, ref_second);
    for (int k = 0; k < l.M; k++) {
      int repeats = 0;
      while (k + repeats + 1 < l.M && first[k + repeats + 1] == first[k] &&
             second[k + repeats + 1] == second[k])
        repeats++;
      ASSERT_EQ(same[k], repeats) << "position " << k;
    }
  }
}

// Dense copy of a triplet matrix, entries with the same position summed.
std::vector<std::vector<double>> dense(const cs *T) {
  std::vector<std::vector<double>> d(T->m, std::vector<double>(T->n, 0));
  for (CS_INT t = 0; t < T->nz; t++) d[T->i[t]][T->p[t]] += T->x[t];
  return d;
}

TEST(FillMatrices, FoldRepeatedEdgesIntoOneEntryPerPair) {
  // Local vertices 0 and 3 seeded, 1 and 2 unseeded; 1-2 three times, 1-3 twice.
  std::vector<int> first = {0, 1, 2, 1, 1, 2, 1}, second = {1, 2, 3, 2, 3, 1, 3};
  for (size_t e = 0; e < first.size(); e++)
    if (first[e] > second[e]) std::swap(first[e], second[e]);
  const int N = 4, M = 7, S = 2;
  int *index_edges[2] = {first.data(), second.data()};
  std::vector<int> same(M), indic_sparse(N, 0);
  for (int e = 0; e < M; e++) {
    indic_sparse[first[e]]++;
    indic_sparse[second[e]]++;
  }
  TriEdges(index_edges, M, same.data());
  bool seeded[N] = {true, false, false, true};

  cs *A = cs_spalloc(N - S, N - S, N + 2 * M, 1, 1);
  ASSERT_TRUE(fill_A(A, N, M, S, index_edges, seeded, indic_sparse.data(), same.data()));
  EXPECT_EQ(A->nz, 4);  // two degrees and one folded pair in each direction
  EXPECT_EQ(dense(A), (std::vector<std::vector<double>>{{6, -3}, {-3, 4}}));
  EXPECT_EQ(indic_sparse, (std::vector<int>{0, 0, 1, 1}));  // ranks among seeded / unseeded

  cs *B = cs_spalloc(N - S, S, N + 2 * M, 1, 1);
  fill_B(B, N, M, S, index_edges, seeded, indic_sparse.data(), same.data());
  EXPECT_EQ(B->nz, 3);
  EXPECT_EQ(dense(B), (std::vector<std::vector<double>>{{-1, -2}, {0, -1}}));
  cs_spfree(A);
  cs_spfree(B);
}

}  // namespace
