// Kruskal's seeded cut, chunk by chunk, equal to the whole-image run.
//
// What it computes. MSF_Kruskal takes the edges by decreasing weight, equal
// weights by decreasing edge number, and never joins two trees that both hold
// a seed. Add a virtual root joined to every seed by an edge heavier than all
// others: the seeds' trees are then one tree, "both hold a seed" is "same
// tree", and the run is Kruskal's algorithm on the grid plus the root under
// the strict total order (weight, edge number). Its spanning tree T is unique
// (each final tree of the run has exactly one seed, so how the union-find
// links or which root it picks does not matter), and a pixel's label is that
// of the seed on its path to the root in T.
//
// Order keys. An edge is heavier when its weight is larger, or equal with a
// larger number; the lightest of a set is the last in the order. The cycle
// rule holds: an edge is out of T iff some cycle has it as its lightest.
//
// Pass A (chunk_summary). Kruskal on the chunk's internal edges and its seeds'
// root edges gives a forest F. An edge it rejects closes a cycle of heavier
// edges, so it is out of T; T is then the spanning tree of the union of the
// forests and the cross edges (those between chunks). Terminals: the root and
// the pixels on the chunk's faces that have a neighbour chunk. A branch of F
// without a terminal lies on no cycle of that union, so it is in T: prune it.
// What remains is split at terminals and branch nodes (degree >= 3) into
// paths whose inner nodes have degree 2 in the union; every cycle through one
// edge of a path runs along all of it, so only the path's lightest edge can
// leave T, and exactly when the path, as one edge keyed by that lightest edge,
// leaves the spanning tree of the compressed graph (its cycles are those of
// the union, with the same lightest edges). A path that ends at the root also
// carries the label of the seed next to the root.
//
// Global step (chunk_global). Kruskal in the same order on the compressed
// edges and the cross edges. The lightest edge of every rejected path is out
// of T; every other edge of F is in it. Walking the kept tree from the root,
// a node reached through a root path takes its label, any other node its
// parent's: the labels of all terminals.
//
// Pass B (chunk_labels). F again, less its root edges and the rejected
// edges: each piece is a part of T that no root edge crosses, so one label
// holds on it, and it holds a seed or a terminal (else it would be cut off
// from the root in T), which gives that label.
//
// Reconstruction (-g). gageodilate_union_find gives edge e the best
// bottleneck min(w(e0), ..., w(ek)) over chains e0, ..., ek = e of edges that
// share end pixels, e0 at a seed. Let b(v) be the widest-path (max-min) value
// of the plain weights from the seeds to pixel v, +inf at a seed. Then
// O(e) = min(w(e), max(b(p), b(q))) for e = (p, q): (<=) for k = 0 e touches a
// seed; else e0 .. e(k-1) form a connected graph from a seed to an end u of
// e, so b(u) >= min w(ei), i < k. (>=) if an end u is a seed, the chain e
// alone gives w(e); else a widest path from a seed to u, edges f1 .. fm, and
// then e is a chain whose bottleneck is min(b(u), w(e)). b does not depend on
// any order. The widest path from the root is the path in T (a maximum
// spanning tree), so b(t) at the terminals is the minimum along the kept tree
// of the global step on the plain weights from the root. Inside a chunk, the
// last stretch of a widest path to v starts at a seed or at a terminal t it
// entered through a cross edge, so b(v) is the widest path from a root
// joined to the seeds by +inf and to the terminals by b(t), within the chunk.
// Then the reconstructed weights are segmented as above.
//
// Colour. The program weighs maxi - d^2, maxi the image's largest d^2; here
// 3 * 255^2 - d^2, the same weights plus the constant c = 3 * 255^2 - maxi.
// Kruskal compares weights only, so the order is the same; the bottlenecks,
// b and O are built of min and max, which commute with adding c, so the
// reconstructed weights are the program's plus c, in the same order too.
//
// Cost. Per chunk of n pixels and m edges: a counting sort of the weights (the
// edges, taken by plane, kind, row and column, come in increasing global
// number, so the stable counting sort walked backwards is the processing
// order), m near-constant union-find steps, and linear passes over the
// forest; 32-bit arrays of n and m. The global step sorts the compressed and
// cross edges, O(E log E) for E of them, about the chunks' surface.

#include "src/chunked.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "src/codimage.hpp"
#include "src/lMSF.hpp"
#include "src/sort.hpp"
#include "src/union_find.hpp"

namespace {

constexpr uint32_t INF = std::numeric_limits<uint32_t>::max();  // a root edge's weight, b at a seed
constexpr uint32_t SUMMARY_MAGIC = 0x53434654;                  // "TFCS"
constexpr uint32_t RESULT_MAGIC = 0x52434654;                   // "TFCR"
constexpr uint32_t WIDTH_MAGIC = 0x42434654;                    // "TFCB"
constexpr uint32_t FORMAT_VERSION = 1;
constexpr int64_t ROOT_ID = -1;  // the virtual root's id in the frames
constexpr uint32_t COLOUR_TOP = 3 * 255 * 255;

// ---- Frames: little-endian fields appended to, and read from, a string.

struct Writer {
  std::string bytes;
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) bytes.push_back(char(v >> (8 * i)));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back(char(v >> (8 * i)));
  }
  void i64(int64_t v) { u64(uint64_t(v)); }
};

struct Reader {
  const std::string &bytes;
  const char *what;  // the frame's name, for the messages
  size_t at = 0;

  void need(size_t n) {
    if (bytes.size() - at < n) throw ChunkError(std::string(what) + " is too short");
  }
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(uint8_t(bytes[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  int64_t i64() { return int64_t(u64()); }
  // A count of records of `size` bytes each that the rest of the frame holds.
  size_t count(size_t size) {
    const uint64_t n = u64();
    if (n > (bytes.size() - at) / size) throw ChunkError(std::string(what) + " is too short");
    return size_t(n);
  }
  void header(uint32_t magic) {
    if (u32() != magic || u32() != FORMAT_VERSION)
      throw ChunkError(std::string(what) + " has a wrong magic number or version");
  }
  void end() {
    if (at != bytes.size()) throw ChunkError(std::string(what) + " has bytes after its end");
  }
};

// ---- The chunk as a grid of its own.

struct Local {
  ChunkBox box;
  int w, h, d;     // box sizes
  int ex, ey, ez;  // extended box sizes
  int n;           // pixels of the box
  int M;           // internal edges (the box's grid, numbered as codimage does)
};

Local local_of(const ChunkBox &box) {
  const std::string problem = chunk_box_problem(box);
  if (!problem.empty()) throw ChunkError(problem);
  Local L;
  L.box = box;
  L.w = int(box.x1 - box.x0), L.h = int(box.y1 - box.y0), L.d = int(box.z1 - box.z0);
  L.ex = L.w + (box.x1 < box.W), L.ey = L.h + (box.y1 < box.H), L.ez = L.d + (box.z1 < box.D);
  L.n = L.w * L.h * L.d;
  L.M = int(edge_count(L.w, L.h, L.d));
  return L;
}

int64_t global_id(const Local &L, int p) {
  const int z = p / (L.w * L.h), r = p - z * L.w * L.h, y = r / L.w, x = r - y * L.w;
  return (L.box.x0 + x) + (L.box.y0 + y) * L.box.W + (L.box.z0 + z) * L.box.W * L.box.H;
}

int64_t global_edge(const Local &L, int e) {
  int p;
  const int kind = edge_origin(e, L.w, L.h, L.d, &p);
  const int z = p / (L.w * L.h), r = p - z * L.w * L.h, y = r / L.w, x = r - y * L.w;
  return grid_edge_number(L.box.W, L.box.H, L.box.D, kind, L.box.x0 + x, L.box.y0 + y,
                          L.box.z0 + z);
}

// The index in the extended block of the box's pixel (x, y, z).
int ext_index(const Local &L, int x, int y, int z) { return x + y * L.ex + z * L.ex * L.ey; }

// Reads pixel values off a block (1 or 3 bytes per pixel) and weighs pairs.
struct Pixels {
  const uint8_t *block;
  bool colour;
  uint32_t weight(int a, int b) const {  // a, b: extended indices
    if (!colour) {
      const int g = block[a] - block[b];
      return uint32_t(255 - (g < 0 ? -g : g));
    }
    uint32_t d = 0;
    for (int c = 0; c < 3; c++) {
      const int v = block[3 * a + c] - block[3 * b + c];
      d += uint32_t(v * v);
    }
    return COLOUR_TOP - d;
  }
};

uint32_t bucket_count(const Local &L) { return L.box.colour ? COLOUR_TOP + 1 : 256; }

// The extended index of every pixel of the box, in pixel order.
std::vector<int> box_ext_indices(const Local &L) {
  std::vector<int> ext(size_t(L.n));
  int p = 0;
  for (int z = 0; z < L.d; z++)
    for (int y = 0; y < L.h; y++)
      for (int x = 0; x < L.w; x++) ext[size_t(p++)] = ext_index(L, x, y, z);
  return ext;
}

// Plain weights of the internal edges, by local edge number.
std::vector<uint32_t> internal_weights(const Local &L, const Pixels &px,
                                       const std::vector<int> &ext) {
  std::vector<uint32_t> w(size_t(L.M));
  for_each_edge(L.w, L.h, L.d,
                [&](int e, int p, int q) { w[size_t(e)] = px.weight(ext[size_t(p)], ext[size_t(q)]); });
  return w;
}

// An edge from the box to its upper slab (a neighbour chunk's pixel).
struct Cross {
  int p;     // local pixel in the box
  int slab;  // extended index of the other end
  int kind;  // 0 towards x + 1, 1 towards y + 1, 2 towards z + 1
};

// The chunk's cross edges: the faces x + 1, y + 1, z + 1 that have a
// neighbour, each in pixel order.
std::vector<Cross> cross_edges(const Local &L) {
  std::vector<Cross> c;
  const bool up[3] = {L.box.x1 < L.box.W, L.box.y1 < L.box.H, L.box.z1 < L.box.D};
  for (int kind = 0; kind < 3; kind++) {
    if (!up[kind]) continue;
    for (int z = 0; z < L.d; z++)
      for (int y = 0; y < L.h; y++)
        for (int x = 0; x < L.w; x++) {
          const int at[3] = {x, y, z}, size[3] = {L.w, L.h, L.d};
          if (at[kind] != size[kind] - 1) continue;
          const int p = x + y * L.w + z * L.w * L.h;
          c.push_back(Cross{p, ext_index(L, x + (kind == 0), y + (kind == 1), z + (kind == 2)),
                            kind});
        }
  }
  return c;
}

int64_t cross_number(const Local &L, const Cross &c) {
  const int z = c.p / (L.w * L.h), r = c.p - z * L.w * L.h, y = r / L.w, x = r - y * L.w;
  return grid_edge_number(L.box.W, L.box.H, L.box.D, c.kind, L.box.x0 + x, L.box.y0 + y,
                          L.box.z0 + z);
}

int64_t cross_far_id(const Local &L, const Cross &c) {
  const int64_t step[3] = {1, L.box.W, L.box.W * L.box.H};
  return global_id(L, c.p) + step[c.kind];
}

// The terminals other than the root: pixels on a face with a neighbour
// chunk, in pixel order.
std::vector<int> terminals(const Local &L) {
  const ChunkBox &b = L.box;
  std::vector<int> t;
  int p = 0;
  for (int z = 0; z < L.d; z++)
    for (int y = 0; y < L.h; y++)
      for (int x = 0; x < L.w; x++, p++) {
        const bool face = (x == 0 && b.x0 > 0) || (x == L.w - 1 && b.x1 < b.W) ||
                          (y == 0 && b.y0 > 0) || (y == L.h - 1 && b.y1 < b.H) ||
                          (z == 0 && b.z0 > 0) || (z == L.d - 1 && b.z1 < b.D);
        if (face) t.push_back(p);
      }
  return t;
}

// The seeds of the box: local pixel and label.
struct SeedList {
  std::vector<int> pixel;
  std::vector<uint8_t> label;
};

SeedList box_seeds(const Local &L, const uint8_t *seeds, const std::vector<int> &ext) {
  SeedList s;
  for (int p = 0; p < L.n; p++) {
    const uint8_t v = seeds[ext[size_t(p)]];
    if (v == 0) continue;
    s.pixel.push_back(p);
    s.label.push_back(v);
  }
  return s;
}

// ---- The width frame: b at the terminals, then at the far ends of the cross edges.

struct Widths {
  std::vector<uint32_t> terminal;  // by terminal, in terminal order
  std::vector<uint32_t> far;       // by cross edge, in cross edge order
};

Widths read_widths(const std::string &frame, size_t terminals, size_t crosses) {
  Reader r{frame, "width frame"};
  r.header(WIDTH_MAGIC);
  Widths w;
  w.terminal.resize(r.count(4));
  for (uint32_t &v : w.terminal) v = r.u32();
  w.far.resize(r.count(4));
  for (uint32_t &v : w.far) v = r.u32();
  r.end();
  if (w.terminal.size() != terminals || w.far.size() != crosses)
    throw ChunkError("width frame does not fit the chunk");
  return w;
}

// b of every pixel of the box: the widest path from a root joined to the seeds
// by INF and to the terminals by their b. Kruskal from the heaviest: when a
// tree joins the root's, each of its pixels has b = the joining weight. Each
// tree keeps its pixels in a circular list (next), so joining two lists is
// one swap and every pixel is visited once.
std::vector<uint32_t> local_widths(const Local &L, const std::vector<uint32_t> &plain,
                                   const SeedList &s, const std::vector<int> &term,
                                   const Widths &given) {
  const int root = L.n;
  std::vector<int> Fth(size_t(L.n) + 1), Rnk(size_t(L.n) + 1, 0), next(size_t(L.n) + 1);
  for (int i = 0; i <= L.n; i++) Fth[size_t(i)] = next[size_t(i)] = i;
  std::vector<uint32_t> b(size_t(L.n), 0);
  // Root edges, heaviest first: (weight, pixel).
  std::vector<std::pair<uint32_t, int>> roots;
  for (int p : s.pixel) roots.emplace_back(INF, p);
  for (size_t i = 0; i < term.size(); i++) roots.emplace_back(given.terminal[i], term[i]);
  std::sort(roots.begin(), roots.end(), [](const std::pair<uint32_t, int> &a,
                                           const std::pair<uint32_t, int> &c) {
    return a.first != c.first ? a.first > c.first : a.second < c.second;
  });
  auto join = [&](int a, int c, uint32_t weight) {
    int ra = element_find(a, Fth.data()), rc = element_find(c, Fth.data());
    if (ra == rc) return;
    const int top = element_find(root, Fth.data());
    if (rc == top) std::swap(ra, rc);
    if (ra == top) {  // rc's tree reaches the root now
      int x = rc;
      do {
        b[size_t(x)] = weight;
        x = next[size_t(x)];
      } while (x != rc);
    } else {
      std::swap(next[size_t(ra)], next[size_t(rc)]);
    }
    element_link(ra, rc, Rnk.data(), Fth.data());
  };
  std::vector<int> order(size_t(L.M));
  BucketSortOrder(plain.data(), order.data(), L.M, int(bucket_count(L)));
  size_t r = 0;
  for (int e : order) {
    const uint32_t weight = plain[size_t(e)];
    for (; r < roots.size() && roots[r].first >= weight; r++)
      join(root, roots[r].second, roots[r].first);
    int p, q;
    edge_end_pixels(e, L.w, L.h, L.d, &p, &q);
    join(p, q, weight);
  }
  for (; r < roots.size(); r++) join(root, roots[r].second, roots[r].first);
  for (int p : s.pixel) b[size_t(p)] = INF;
  return b;
}

uint32_t reconstructed(uint32_t w, uint32_t bp, uint32_t bq) { return std::min(w, std::max(bp, bq)); }

// ---- What both passes compute from the blocks: the weights and the forest.

struct ChunkGraph {
  Local L;
  std::vector<int> ext;             // extended index of each box pixel
  std::vector<uint32_t> weights;    // internal edges, as segmented
  std::vector<Cross> cross;         // cross edges
  std::vector<uint32_t> cross_w;    // their weights, as segmented
  std::vector<int> term;            // terminals (box pixels)
  SeedList seeds;
};

ChunkGraph chunk_graph(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                       const std::string *width) {
  ChunkGraph g;
  g.L = local_of(box);
  const Local &L = g.L;
  g.ext = box_ext_indices(L);
  const Pixels px{image, box.colour};
  g.weights = internal_weights(L, px, g.ext);
  g.cross = cross_edges(L);
  g.term = terminals(L);
  g.seeds = box_seeds(L, seeds, g.ext);
  for (const Cross &c : g.cross) g.cross_w.push_back(px.weight(g.ext[size_t(c.p)], c.slab));
  if (width != nullptr) {
    const Widths given = read_widths(*width, g.term.size(), g.cross.size());
    const std::vector<uint32_t> b = local_widths(L, g.weights, g.seeds, g.term, given);
    for_each_edge(L.w, L.h, L.d, [&](int e, int p, int q) {
      g.weights[size_t(e)] = reconstructed(g.weights[size_t(e)], b[size_t(p)], b[size_t(q)]);
    });
    for (size_t i = 0; i < g.cross.size(); i++)
      g.cross_w[i] = reconstructed(g.cross_w[i], b[size_t(g.cross[i].p)], given.far[i]);
  }
  return g;
}

// Kruskal's forest of the box with the root (node n) joined to its seeds: the
// internal edges it keeps, in processing order. The program's own forest
// phase computes it: with the seeds' trees labelled and two labelled trees
// never joined, it rejects exactly the edges whose ends are already joined
// through the root, so it keeps the same edges in the same order.
std::vector<int> local_forest(const ChunkGraph &g) {
  const Local &L = g.L;
  std::vector<int> Fth(size_t(L.n)), Rnk(size_t(L.n), 0);
  for (int i = 0; i < L.n; i++) Fth[size_t(i)] = i;
  std::vector<uint8_t> Mrk(size_t(L.n), 0);
  for (int p : g.seeds.pixel) Mrk[size_t(p)] = 1;
  std::vector<int> order(size_t(L.M));
  BucketSortOrder(g.weights.data(), order.data(), L.M, int(bucket_count(L)));
  const int joins = L.n - int(g.seeds.pixel.size());  // then every pixel is in a tree
  std::vector<int> kept(size_t(std::max(joins, 0)));
  const int made = kruskal_forest(order.data(), L.M, joins, L.w, L.h, L.d, Mrk.data(), Rnk.data(),
                                  Fth.data(), kept.data());
  kept.resize(size_t(made));
  return kept;
}

// ---- Pass A: the forest's compressed paths.

// The forest as adjacency lists over the nodes 0 .. n (n the root). A link
// is an internal edge number, or -1 - s for the root edge of seed s; beside
// each link, the node at its other end.
struct Adjacency {
  std::vector<int> first;  // n + 2: links of node v are at first[v] .. first[v + 1] - 1
  std::vector<int> link;
  std::vector<int> other;
};

Adjacency adjacency(const Local &L, const std::vector<int> &kept, const SeedList &s) {
  Adjacency a;
  a.first.assign(size_t(L.n) + 2, 0);
  const size_t links = kept.size() + s.pixel.size();
  std::vector<int> ends(2 * links), ids(links);
  size_t i = 0;
  for (int l : kept) {
    edge_end_pixels(l, L.w, L.h, L.d, &ends[2 * i], &ends[2 * i + 1]);
    ids[i++] = l;
  }
  for (int p : s.pixel) {
    ends[2 * i] = p;
    ends[2 * i + 1] = L.n;
    ids[i++] = -1 - p;
  }
  for (int v : ends) a.first[size_t(v) + 1]++;
  for (size_t v = 1; v < a.first.size(); v++) a.first[v] += a.first[v - 1];
  a.link.resize(size_t(a.first.back()));
  a.other.resize(a.link.size());
  std::vector<int> fill(a.first.begin(), a.first.end() - 1);
  for (size_t k = 0; k < links; k++) {
    const int p = ends[2 * k], q = ends[2 * k + 1];
    const size_t at_p = size_t(fill[size_t(p)]++), at_q = size_t(fill[size_t(q)]++);
    a.link[at_p] = a.link[at_q] = ids[k];
    a.other[at_p] = q;
    a.other[at_q] = p;
  }
  return a;
}

// An order key: weight, then global edge number (-1 for a root edge).
struct Key {
  uint32_t w;
  int64_t e;
};
bool lighter(const Key &a, const Key &b) { return a.w != b.w ? a.w < b.w : a.e < b.e; }

// One compressed path of a summary.
struct Path {
  int64_t a, b;    // end nodes' ids (ROOT_ID for the root)
  Key key;         // its lightest edge
  uint32_t label;  // for a path from the root: the label of the seed next to it
};

std::vector<Path> compressed_paths(const ChunkGraph &g, const std::vector<int> &kept) {
  const Local &L = g.L;
  const int root = L.n;
  const Adjacency adj = adjacency(L, kept, g.seeds);
  std::vector<uint8_t> terminal(size_t(L.n) + 1, 0), alive(size_t(L.n) + 1, 1);
  std::vector<uint8_t> seed_label(size_t(L.n), 0);
  for (size_t i = 0; i < g.seeds.pixel.size(); i++)
    seed_label[size_t(g.seeds.pixel[i])] = g.seeds.label[i];
  terminal[size_t(root)] = 1;
  for (int t : g.term) terminal[size_t(t)] = 1;
  // Prune the branches without a terminal, leaf by leaf.
  std::vector<int> degree(size_t(L.n) + 1), leaves;
  for (int v = 0; v <= L.n; v++) {
    degree[size_t(v)] = adj.first[size_t(v) + 1] - adj.first[size_t(v)];
    if (!terminal[size_t(v)] && degree[size_t(v)] <= 1) leaves.push_back(v);
  }
  while (!leaves.empty()) {
    const int v = leaves.back();
    leaves.pop_back();
    alive[size_t(v)] = 0;
    for (int k = adj.first[size_t(v)]; k < adj.first[size_t(v) + 1]; k++) {
      const int u = adj.other[size_t(k)];
      if (!alive[size_t(u)]) continue;
      if (--degree[size_t(u)] == 1 && !terminal[size_t(u)]) leaves.push_back(u);
    }
  }
  auto key_node = [&](int v) {
    return alive[size_t(v)] && (terminal[size_t(v)] || degree[size_t(v)] >= 3);
  };
  auto key_of = [&](int l) {
    return l < 0 ? Key{INF, -1} : Key{g.weights[size_t(l)], global_edge(L, l)};
  };
  auto id_of = [&](int v) { return v == root ? ROOT_ID : global_id(L, v); };
  std::vector<Path> paths;
  for (int u = 0; u <= L.n; u++) {
    if (!key_node(u)) continue;
    for (int k = adj.first[size_t(u)]; k < adj.first[size_t(u) + 1]; k++) {
      int l = adj.link[size_t(k)], prev = u, v = adj.other[size_t(k)];
      if (!alive[size_t(v)]) continue;
      Key lightest = key_of(l);
      uint32_t label = l < 0 ? seed_label[size_t(-1 - l)] : 0;
      while (!key_node(v)) {  // an inner node: exactly one other live link
        for (int j = adj.first[size_t(v)]; j < adj.first[size_t(v) + 1]; j++) {
          const int w = adj.other[size_t(j)];
          if (w == prev || !alive[size_t(w)]) continue;
          l = adj.link[size_t(j)];
          prev = v;
          v = w;
          break;
        }
        if (lighter(key_of(l), lightest)) lightest = key_of(l);
        if (l < 0) label = seed_label[size_t(-1 - l)];
      }
      if (u < v) paths.push_back(Path{id_of(u), id_of(v), lightest, label});
    }
  }
  return paths;
}

}  // namespace

std::string chunk_box_problem(const ChunkBox &b) {
  if (b.W < 1 || b.H < 1 || b.D < 1) return "the grid must have at least one pixel on each axis";
  if (b.W > (int64_t(1) << 40) || b.H > (int64_t(1) << 40) || b.D > (int64_t(1) << 40) ||
      double(b.W) * double(b.H) * double(b.D) * 3 > double(int64_t(1) << 62))
    return "the grid is too large";
  if (b.colour && b.D != 1) return "a colour image must be 2-D (one plane)";
  if (b.x0 < 0 || b.y0 < 0 || b.z0 < 0 || b.x1 > b.W || b.y1 > b.H || b.z1 > b.D ||
      b.x0 >= b.x1 || b.y0 >= b.y1 || b.z0 >= b.z1)
    return "the box is empty or leaves the grid";
  const double ext = double(b.x1 - b.x0 + 1) * double(b.y1 - b.y0 + 1) * double(b.z1 - b.z0 + 1);
  if (ext * (b.colour ? 3 : 1) >= double(INT32_MAX) || ext * 3 >= double(INT32_MAX))
    return "the box is too large for a chunk (2^31 bytes or edges)";
  return "";
}

size_t chunk_seed_bytes(const ChunkBox &box) {
  const Local L = local_of(box);
  return size_t(L.ex) * size_t(L.ey) * size_t(L.ez);
}

size_t chunk_image_bytes(const ChunkBox &box) {
  return chunk_seed_bytes(box) * (box.colour ? 3 : 1);
}

int64_t grid_edge_number(int64_t W, int64_t H, int64_t D, int kind, int64_t x, int64_t y,
                         int64_t z) {
  if (x < 0 || y < 0 || z < 0 || x >= W || y >= H || z >= D) return -1;
  const int64_t V = W * (H - 1), Hz = H * (W - 1), P = W * H, base = z * (V + Hz + P);
  switch (kind) {
    case 0:
      return x == W - 1 ? -1 : base + V + y * (W - 1) + x;
    case 1:
      return y == H - 1 ? -1 : base + y * W + x;
    case 2:
      return z == D - 1 ? -1 : base + V + Hz + y * W + x;
    default:
      return -1;
  }
}

std::string chunk_summary(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                          const std::string *width) {
  const ChunkGraph g = chunk_graph(box, image, seeds, width);
  const std::vector<Path> paths = compressed_paths(g, local_forest(g));
  Writer out;
  out.u32(SUMMARY_MAGIC);
  out.u32(FORMAT_VERSION);
  const int64_t geometry[10] = {box.W, box.H, box.D, box.x0, box.y0, box.z0,
                                box.x1, box.y1, box.z1, box.colour};
  for (int64_t v : geometry) out.i64(v);
  out.u64(g.term.size());
  for (int t : g.term) out.i64(global_id(g.L, t));
  out.u64(paths.size());
  for (const Path &p : paths) {
    out.i64(p.a);
    out.i64(p.b);
    out.i64(p.key.e);
    out.u32(p.key.w);
    out.u32(p.label);
  }
  out.u64(g.cross.size());
  for (size_t i = 0; i < g.cross.size(); i++) {
    out.i64(global_id(g.L, g.cross[i].p));
    out.i64(cross_far_id(g.L, g.cross[i]));
    out.i64(cross_number(g.L, g.cross[i]));
    out.u32(g.cross_w[i]);
    out.u32(0);
  }
  return out.bytes;
}

namespace {

// ---- The global step.

// An edge of the global graph: a compressed path (chunk >= 0) or a cross edge.
struct GlobalEdge {
  Key key;
  int a, b;        // nodes
  int chunk;       // the chunk of a path; -1 for a cross edge
  uint32_t label;  // a root path's label
  size_t seq;      // input position, to order the root paths among themselves
};

struct GlobalGraph {
  std::unordered_map<int64_t, int> node;   // id -> node (the root is node 0)
  std::vector<std::vector<int>> terminal;  // per chunk: its terminals' nodes
  std::vector<std::vector<int>> far;       // per chunk: its cross edges' far nodes
  std::vector<GlobalEdge> edges;
};

// Reads the summaries into the graph; every cross edge must join terminals.
GlobalGraph global_graph(const std::vector<std::string> &summaries) {
  GlobalGraph g;
  g.node[ROOT_ID] = 0;
  g.terminal.resize(summaries.size());
  g.far.resize(summaries.size());
  int64_t grid[3] = {0, 0, 0};
  std::vector<std::pair<int64_t, int64_t>> cross_ends;
  std::vector<size_t> cross_chunk;
  for (size_t c = 0; c < summaries.size(); c++) {
    Reader r{summaries[c], "summary frame"};
    r.header(SUMMARY_MAGIC);
    int64_t geometry[10];
    for (int64_t &v : geometry) v = r.i64();
    if (c == 0) std::copy(geometry, geometry + 3, grid);
    if (!std::equal(grid, grid + 3, geometry))
      throw ChunkError("summary frames of different grids");
    const size_t nterm = r.count(8);
    for (size_t i = 0; i < nterm; i++) {
      const int64_t id = r.i64();
      const int v = int(g.node.size());
      if (!g.node.emplace(id, v).second) throw ChunkError("summary frames of overlapping chunks");
      g.terminal[c].push_back(v);
    }
    const size_t npaths = r.count(32);
    for (size_t i = 0; i < npaths; i++) {
      int64_t ends[2] = {r.i64(), r.i64()};
      int nodes[2];
      for (int k = 0; k < 2; k++)
        nodes[k] = g.node.emplace(ends[k], int(g.node.size())).first->second;
      const int64_t e = r.i64();
      const uint32_t w = r.u32(), label = r.u32();
      g.edges.push_back(GlobalEdge{Key{w, e}, nodes[0], nodes[1], int(c), label, g.edges.size()});
    }
    const size_t ncross = r.count(32);
    for (size_t i = 0; i < ncross; i++) {
      const int64_t p = r.i64(), q = r.i64(), e = r.i64();
      const uint32_t w = r.u32();
      r.u32();
      cross_ends.emplace_back(p, q);
      cross_chunk.push_back(c);
      g.edges.push_back(GlobalEdge{Key{w, e}, -1, -1, -1, 0, g.edges.size()});
    }
    r.end();
  }
  // The cross edges' ends, now that every chunk has declared its terminals.
  size_t k = 0;
  for (GlobalEdge &e : g.edges) {
    if (e.chunk >= 0) continue;
    const auto p = g.node.find(cross_ends[k].first), q = g.node.find(cross_ends[k].second);
    if (p == g.node.end() || q == g.node.end())
      throw ChunkError("summary frames do not cover the grid");
    e.a = p->second;
    e.b = q->second;
    g.far[cross_chunk[k]].push_back(q->second);
    k++;
  }
  return g;
}

}  // namespace

std::vector<std::string> chunk_global(const std::vector<std::string> &summaries, bool widest) {
  GlobalGraph g = global_graph(summaries);
  std::sort(g.edges.begin(), g.edges.end(), [](const GlobalEdge &x, const GlobalEdge &y) {
    if (x.key.w != y.key.w || x.key.e != y.key.e) return lighter(y.key, x.key);
    return x.seq < y.seq;
  });
  const int nodes = int(g.node.size());
  const size_t count = g.node.size();
  std::vector<int> Fth(count), Rnk(count, 0);
  for (int v = 0; v < nodes; v++) Fth[size_t(v)] = v;
  std::vector<std::vector<int64_t>> rejected(summaries.size());
  std::vector<std::vector<std::pair<int, size_t>>> tree(count);  // (node, edge)
  for (size_t i = 0; i < g.edges.size(); i++) {
    const GlobalEdge &e = g.edges[i];
    const int ra = element_find(e.a, Fth.data()), rb = element_find(e.b, Fth.data());
    if (ra == rb) {
      if (e.chunk >= 0) rejected[size_t(e.chunk)].push_back(e.key.e);
      continue;
    }
    element_link(ra, rb, Rnk.data(), Fth.data());
    tree[size_t(e.a)].emplace_back(e.b, i);
    tree[size_t(e.b)].emplace_back(e.a, i);
  }
  // Labels and widths from the root down the kept tree; nodes out of its
  // reach (no seed anywhere) keep 0.
  std::vector<uint32_t> label(count, 0), b(count, 0);
  std::vector<uint8_t> seen(count, 0);
  std::vector<int> stack = {0};
  seen[0] = 1;
  b[0] = INF;
  while (!stack.empty()) {
    const int u = stack.back();
    stack.pop_back();
    for (const auto &[v, i] : tree[size_t(u)]) {
      if (seen[size_t(v)]) continue;
      seen[size_t(v)] = 1;
      label[size_t(v)] = u == 0 ? g.edges[i].label : label[size_t(u)];
      b[size_t(v)] = std::min(b[size_t(u)], g.edges[i].key.w);
      stack.push_back(v);
    }
  }
  std::vector<std::string> frames;
  for (size_t c = 0; c < summaries.size(); c++) {
    Writer out;
    out.u32(widest ? WIDTH_MAGIC : RESULT_MAGIC);
    out.u32(FORMAT_VERSION);
    if (widest) {
      out.u64(g.terminal[c].size());
      for (int v : g.terminal[c]) out.u32(b[size_t(v)]);
      out.u64(g.far[c].size());
      for (int v : g.far[c]) out.u32(b[size_t(v)]);
    } else {
      out.u64(g.terminal[c].size());
      for (int v : g.terminal[c]) out.u32(label[size_t(v)]);
      std::sort(rejected[c].begin(), rejected[c].end());
      out.u64(rejected[c].size());
      for (int64_t e : rejected[c]) out.i64(e);
    }
    frames.push_back(std::move(out.bytes));
  }
  return frames;
}

std::vector<uint8_t> chunk_labels(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                                  const std::string &result, const std::string *width) {
  const ChunkGraph g = chunk_graph(box, image, seeds, width);
  const Local &L = g.L;
  Reader r{result, "result frame"};
  r.header(RESULT_MAGIC);
  std::vector<uint32_t> term_label(r.count(4));
  for (uint32_t &v : term_label) v = r.u32();
  std::vector<int64_t> rejected(r.count(8));
  for (int64_t &e : rejected) e = r.i64();
  r.end();
  if (term_label.size() != g.term.size()) throw ChunkError("result frame does not fit the chunk");
  // The pieces: the kept internal edges less the rejected ones.
  std::vector<int> Fth(size_t(L.n)), Rnk(size_t(L.n), 0);
  for (int i = 0; i < L.n; i++) Fth[size_t(i)] = i;
  for (int e : local_forest(g)) {
    if (std::binary_search(rejected.begin(), rejected.end(), global_edge(L, e))) continue;
    int p, q;
    edge_end_pixels(e, L.w, L.h, L.d, &p, &q);
    element_link(element_find(p, Fth.data()), element_find(q, Fth.data()), Rnk.data(), Fth.data());
  }
  std::vector<uint32_t> piece(size_t(L.n), 0);
  auto give = [&](int p, uint32_t v) {
    uint32_t &at = piece[size_t(element_find(p, Fth.data()))];
    if (at != 0 && at != v) throw ChunkError("result frame does not fit the chunk's blocks");
    at = v;
  };
  for (size_t i = 0; i < g.seeds.pixel.size(); i++) give(g.seeds.pixel[i], g.seeds.label[i]);
  for (size_t i = 0; i < g.term.size(); i++)
    if (term_label[i] != 0) give(g.term[i], term_label[i]);
  std::vector<uint8_t> out(size_t(L.n));
  for (int p = 0; p < L.n; p++) out[size_t(p)] = uint8_t(piece[size_t(element_find(p, Fth.data()))]);
  return out;
}
