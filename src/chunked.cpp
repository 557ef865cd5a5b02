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
// of T; every other edge of F is in it. The kept tree less its root paths
// falls into pieces, each hanging from the root by at most one root path
// (two would close a cycle through the root), whose label it takes: the
// labels of all terminals (0 for a piece no seed reaches). The summaries must
// tile the grid (below), so that every cross edge and every pixel is in the
// graph once.
//
// Pass B (chunk_labels). F again, less its root edges and the rejected
// edges: each piece is a part of T that no root edge crosses, so one label
// holds on it, and it holds a seed or a terminal (else it would be cut off
// from the root in T), which gives that label. F is computed again from the
// blocks, or read from the forest frame Pass A wrote (chunk_forest_labels):
// the same set of kept edges, and the pieces do not depend on their order.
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
// The octree (chunk_merge, chunk_split). A block is a box tiled by children,
// chunks or blocks; call F_B its forest as one chunk: Kruskal on its internal
// edges and its seeds' root edges. The merge gives F_B's summary from the
// children's: Kruskal in the same order on the children's compressed paths
// and the cross edges between children, then the block's terminals (the
// children's on the block's shared faces), pruning and splitting as in Pass A.
// Why this is F_B's compression: (1) an edge a child's forest rejects closes a
// cycle of heavier edges of that child, so F_B rejects it too, and F_B is the
// spanning forest of the union U of the children's forests and the inner
// cross edges; (2) a branch a child pruned holds no child terminal, so it lies
// on no cycle of U and holds no block terminal: it is in F_B and F_B's pruning
// takes it too; (3) the compressed graph has U's cycles, with the same
// lightest edges (Pass A), so it rejects a path iff F_B leaves out the path's
// lightest edge, and its kept edges are F_B's pruned forest with the
// children's chains contracted. Every node that Pass A on the block would
// keep as a path end is a node of the compressed graph: a block terminal is
// a child terminal, and a branch node of F_B's pruned forest has three
// branches that reach block terminals, so within its child each reaches a
// child terminal or the root, and it is a branch node of the child's pruned
// forest too. Pruning the kept graph of its branches without a block terminal
// and splitting it at block terminals and branch nodes thus gives the paths
// of Pass A on the block, keyed by the lightest of their compressed edges,
// which is the lightest of their pixel edges. A path from the root begins
// with a root edge, inside a child's root path, whose label it keeps. The
// merged summary is the block's summary as one chunk (but for the order of
// its paths), so merges compose: the argument asks of the children only that
// each summary is its own box's. Merging never grows: the block's terminals
// and cross edges are some of the children's, and each block path holds at
// least one kept edge, a child's path or an inner cross edge whose record it
// replaces.
//
// The down pass (chunk_split). A block's frame, from the global step or from
// its parent's split, holds the labels of the block's terminals and the keys
// of its paths that leave T. A block path's key is that of one of its edges,
// so exactly that edge leaves; an edge the block's Kruskal rejected leaves T
// too, and every other edge of every child's forest is in T. As in Pass B,
// the kept compressed edges less the rejected ones and the root paths fall
// into pieces of T that no root edge crosses, and each piece holds a root path
// (whose label it takes) or a block terminal (whose label the frame gives),
// else it would be cut off from the root. A child gets the labels of its
// terminals and the keys of its paths that leave T: exactly the frame the
// global step would give it on the chunks' summaries (the same sets, sorted).
// The global step is this down pass at the top: the grid is a block without
// terminals or cross edges out of it.
//
// Widths down. A widest path from a seed to a node v of the block either
// stays in the block or enters it for the last time through a cross edge
// into a block terminal t, and is then worth at most b(t), which is reached:
// b(v) is the widest path within the block from a root joined to its seeds by
// +inf and to its terminals by b(t). Within the block, each child's forest is
// a maximum spanning forest of the child's edges and its seeds' root edges,
// which keeps every widest value between its nodes; pruned branches lead to no
// other node; a path's bottleneck is its lightest weight; and an edge the
// block's Kruskal rejects closes a cycle of edges no lighter. So the kept
// compressed forest with the links to the terminals gives b at the children's
// terminals and at the far ends of the inner cross edges; at the far ends
// out of the block, the block's own cross edges, the frame gives it.
//
// Tiling. Boxes tile a box B iff their indicator functions sum to B's; the
// check compares signed counts of box corners (tile() below). The global step
// asks the summaries to tile the grid, a merge or a split their bounding box.
// Every other field of a summary is checked against its box (read_summary), so
// every cross edge ends at a terminal and every key names one edge.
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
// forest; 32-bit arrays of n and m. The global step, a merge and a split each
// hold one compressed graph, E compressed and cross edges (about the surface
// of the chunks or blocks it joins): node ids in one sorted array, the edges,
// Kruskal's union-find and the forest's adjacency in flat arrays, and sorts,
// O(E log E).

#include "src/chunked.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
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
constexpr uint32_t FOREST_MAGIC = 0x46434654;                   // "TFCF"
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
  void header(uint32_t magic) {
    u32(magic);
    u32(FORMAT_VERSION);
  }
  // One compressed path of a summary: its ends, its key, its label.
  template <class K>
  void path(int64_t a, int64_t b, const K &key, uint32_t label) {
    i64(a);
    i64(b);
    i64(key.e);
    u32(key.w);
    u32(label);
  }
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
  // The magic number and version; a frame of another kind is named as such.
  void header(uint32_t magic) {
    const uint32_t given = u32();
    if (given != magic) {
      const char *kind = given == SUMMARY_MAGIC  ? "a summary frame"
                         : given == RESULT_MAGIC ? "a result frame"
                         : given == WIDTH_MAGIC  ? "a width frame"
                         : given == FOREST_MAGIC ? "a forest frame"
                                                 : nullptr;
      throw ChunkError(kind ? std::string(what) + " expected, " + kind + " given"
                            : std::string(what) + " has a wrong magic number");
    }
    const uint32_t version = u32();
    if (version != FORMAT_VERSION)
      throw ChunkError(std::string(what) + " is of format version " + std::to_string(version) +
                       "; this program reads version " + std::to_string(FORMAT_VERSION));
  }
  void end() {
    if (at != bytes.size()) throw ChunkError(std::string(what) + " has bytes after its end");
  }
};

// A box's grid and corners and its colour flag, as the frames give them.
std::array<int64_t, 10> geometry_of(const ChunkBox &b) {
  return {b.W, b.H, b.D, b.x0, b.y0, b.z0, b.x1, b.y1, b.z1, b.colour};
}

void write_geometry(Writer &out, const ChunkBox &b) {
  for (int64_t v : geometry_of(b)) out.i64(v);
}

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

// The width frame of a chunk or block (`fits` names it) of so many terminals
// and cross edges.
Widths read_widths(const std::string &frame, size_t terminals, size_t crosses, const char *fits) {
  Reader r{frame, "width frame"};
  r.header(WIDTH_MAGIC);
  Widths w;
  w.terminal.resize(r.count(4));
  for (uint32_t &v : w.terminal) v = r.u32();
  w.far.resize(r.count(4));
  for (uint32_t &v : w.far) v = r.u32();
  r.end();
  if (w.terminal.size() != terminals || w.far.size() != crosses)
    throw ChunkError(std::string("width frame does not fit the ") + fits);
  return w;
}

// Widest paths from a root, by Kruskal from the heaviest edge: when a tree
// joins the root's, each of its nodes has b = the joining weight. Each tree
// keeps its nodes in a circular list (next), so joining two lists is one swap
// and every node is visited once.
struct WidestFromRoot {
  int root;
  std::vector<int> Fth, Rnk, next;
  std::vector<uint32_t> b;  // 0 until a node reaches the root

  WidestFromRoot(size_t nodes, int root_node)
      : root(root_node), Fth(nodes), Rnk(nodes, 0), next(nodes), b(nodes, 0) {
    for (size_t v = 0; v < nodes; v++) Fth[v] = next[v] = int(v);
  }
  void join(int p, int q, uint32_t weight) {
    int rp = element_find(p, Fth.data()), rq = element_find(q, Fth.data());
    if (rp == rq) return;
    const int top = element_find(root, Fth.data());
    if (rq == top) std::swap(rp, rq);
    if (rp == top) {  // rq's tree reaches the root now
      int x = rq;
      do {
        b[size_t(x)] = weight;
        x = next[size_t(x)];
      } while (x != rq);
    } else {
      std::swap(next[size_t(rp)], next[size_t(rq)]);
    }
    element_link(rp, rq, Rnk.data(), Fth.data());
  }
};

// b of every pixel of the box: the widest path from a root joined to the seeds
// by INF and to the terminals by their b.
std::vector<uint32_t> local_widths(const Local &L, const std::vector<uint32_t> &plain,
                                   const SeedList &s, const std::vector<int> &term,
                                   const Widths &given) {
  const int root = L.n;
  WidestFromRoot widest(size_t(L.n) + 1, root);
  // Root edges, heaviest first: (weight, pixel).
  std::vector<std::pair<uint32_t, int>> roots;
  for (int p : s.pixel) roots.emplace_back(INF, p);
  for (size_t i = 0; i < term.size(); i++) roots.emplace_back(given.terminal[i], term[i]);
  std::sort(roots.begin(), roots.end(), [](const std::pair<uint32_t, int> &a,
                                           const std::pair<uint32_t, int> &c) {
    return a.first != c.first ? a.first > c.first : a.second < c.second;
  });
  std::vector<int> order(size_t(L.M));
  BucketSortOrder(plain.data(), order.data(), L.M, int(bucket_count(L)));
  size_t r = 0;
  for (int e : order) {
    const uint32_t weight = plain[size_t(e)];
    for (; r < roots.size() && roots[r].first >= weight; r++)
      widest.join(root, roots[r].second, roots[r].first);
    int p, q;
    edge_end_pixels(e, L.w, L.h, L.d, &p, &q);
    widest.join(p, q, weight);
  }
  for (; r < roots.size(); r++) widest.join(root, roots[r].second, roots[r].first);
  std::vector<uint32_t> b = std::move(widest.b);
  b.resize(size_t(L.n));  // the pixels' alone
  for (int p : s.pixel) b[size_t(p)] = INF;
  return b;
}

uint32_t reconstructed(uint32_t w, uint32_t bp, uint32_t bq) { return std::min(w, std::max(bp, bq)); }

// ---- What both passes compute from the blocks: the weights and the forest.

struct ChunkGraph {
  Local L;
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
  const std::vector<int> ext = box_ext_indices(L);  // extended index of each box pixel
  const Pixels px{image, box.colour};
  g.weights = internal_weights(L, px, ext);
  g.cross = cross_edges(L);
  g.term = terminals(L);
  g.seeds = box_seeds(L, seeds, ext);
  for (const Cross &c : g.cross) g.cross_w.push_back(px.weight(ext[size_t(c.p)], c.slab));
  if (width != nullptr) {
    const Widths given = read_widths(*width, g.term.size(), g.cross.size(), "chunk");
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
// internal edges it keeps, in processing order, and their weights. The
// program's own forest phase computes it: with the seeds' trees labelled and
// two labelled trees never joined, it rejects exactly the edges whose ends are
// already joined through the root, so it keeps the same edges in the same
// order.
struct Forest {
  std::vector<int> kept;
  std::vector<uint32_t> weight;
};

// The weights go once they are sorted (the largest arrays but the order): a
// kept edge's weight is then read off its place in the order, which holds the
// weights' buckets one after another, the heaviest first.
Forest local_forest(ChunkGraph &g) {
  const Local &L = g.L;
  const int buckets = int(bucket_count(L));
  std::vector<int> order(size_t(L.M)), count(size_t(buckets), 0);
  for (uint32_t w : g.weights) count[w]++;
  BucketSortOrder(g.weights.data(), order.data(), L.M, buckets);
  std::vector<uint32_t>().swap(g.weights);
  std::vector<int> Fth(size_t(L.n)), Rnk(size_t(L.n), 0);
  for (int i = 0; i < L.n; i++) Fth[size_t(i)] = i;
  std::vector<uint8_t> Mrk(size_t(L.n), 0);
  for (int p : g.seeds.pixel) Mrk[size_t(p)] = 1;
  const int joins = L.n - int(g.seeds.pixel.size());  // then every pixel is in a tree
  Forest f;
  f.kept.resize(size_t(std::max(joins, 0)));
  const int made = kruskal_forest(order.data(), L.M, joins, L.w, L.h, L.d, Mrk.data(), Rnk.data(),
                                  Fth.data(), f.kept.data());
  f.kept.resize(size_t(made));
  f.weight.resize(f.kept.size());
  // The positions come increasing: one walk down the buckets.
  int v = buckets - 1, end = count[size_t(v)];
  for (size_t k = 0; k < f.kept.size(); k++) {
    const int j = f.kept[k];
    while (j >= end) end += count[size_t(--v)];
    f.weight[k] = uint32_t(v);
    f.kept[k] = order[size_t(j)];
  }
  return f;
}

// ---- Pass A: the forest's compressed paths.

// The forest as adjacency lists over the nodes 0 .. n (n the root). A link
// is the position of an edge in the list of kept edges, or -1 - p for the
// root edge of the seed at pixel p; beside each link, the node at its other
// end. The end pixels are computed twice (to count, then to fill) rather than
// kept: the lists are the largest arrays of the pass.
struct Adjacency {
  std::vector<int> first;  // n + 2: links of node v are at first[v] .. first[v + 1] - 1
  std::vector<int> link;
  std::vector<int> other;
};

Adjacency adjacency(const Local &L, const std::vector<int> &kept, const SeedList &s) {
  Adjacency a;
  a.first.assign(size_t(L.n) + 2, 0);
  for (int e : kept) {
    int p, q;
    edge_end_pixels(e, L.w, L.h, L.d, &p, &q);
    a.first[size_t(p) + 1]++;
    a.first[size_t(q) + 1]++;
  }
  for (int p : s.pixel) {
    a.first[size_t(p) + 1]++;
    a.first[size_t(L.n) + 1]++;
  }
  for (size_t v = 1; v < a.first.size(); v++) a.first[v] += a.first[v - 1];
  a.link.resize(size_t(a.first.back()));
  a.other.resize(a.link.size());
  std::vector<int> fill(a.first.begin(), a.first.end() - 1);
  auto put = [&](int p, int q, int l) {
    const size_t at_p = size_t(fill[size_t(p)]++), at_q = size_t(fill[size_t(q)]++);
    a.link[at_p] = a.link[at_q] = l;
    a.other[at_p] = q;
    a.other[at_q] = p;
  };
  for (size_t k = 0; k < kept.size(); k++) {
    int p, q;
    edge_end_pixels(kept[k], L.w, L.h, L.d, &p, &q);
    put(p, q, int(k));
  }
  for (int p : s.pixel) put(p, L.n, -1 - p);
  return a;
}

// An order key: weight, then global edge number (-1 for a root edge).
// Packed: the records that carry one are the largest arrays of a merge.
struct __attribute__((packed)) Key {
  uint32_t w;
  int64_t e;
};
static_assert(sizeof(Key) == 12, "a key is 12 bytes");
bool lighter(const Key &a, const Key &b) { return a.w != b.w ? a.w < b.w : a.e < b.e; }

// One compressed path of a summary.
struct Path {
  int64_t a, b;    // end nodes' ids (ROOT_ID for the root)
  Key key;         // its lightest edge
  uint32_t label;  // for a path from the root: the label of the seed next to it
};

// The compressed paths of the forest of kept edges (kept_w: their weights).
std::vector<Path> compressed_paths(const ChunkGraph &g, const std::vector<int> &kept,
                                   const std::vector<uint32_t> &kept_w) {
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
    return l < 0 ? Key{INF, -1} : Key{kept_w[size_t(l)], global_edge(L, kept[size_t(l)])};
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

namespace {

// What is wrong with the grid or the box, its size aside: a block of the
// octree may be larger than any chunk.
std::string block_problem(const ChunkBox &b) {
  if (b.W < 1 || b.H < 1 || b.D < 1) return "the grid must have at least one pixel on each axis";
  if (b.W > (int64_t(1) << 40) || b.H > (int64_t(1) << 40) || b.D > (int64_t(1) << 40) ||
      double(b.W) * double(b.H) * double(b.D) * 3 > double(int64_t(1) << 62))
    return "the grid is too large";
  if (b.colour && b.D != 1) return "a colour image must be 2-D (one plane)";
  if (b.x0 < 0 || b.y0 < 0 || b.z0 < 0 || b.x1 > b.W || b.y1 > b.H || b.z1 > b.D ||
      b.x0 >= b.x1 || b.y0 >= b.y1 || b.z0 >= b.z1)
    return "the box is empty or leaves the grid";
  return "";
}

}  // namespace

std::string chunk_box_problem(const ChunkBox &b) {
  const std::string problem = block_problem(b);
  if (!problem.empty()) return problem;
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

// The forest frame: the box's geometry, the number of internal edges, then
// one bit an edge (edge e at bit e % 8 of byte e / 8), set for a kept edge.
std::string forest_frame(const Local &L, const std::vector<int> &kept) {
  Writer out;
  const size_t bytes = (size_t(L.M) + 7) / 8;
  out.bytes.reserve(8 + 80 + 8 + bytes);
  out.header(FOREST_MAGIC);
  write_geometry(out, L.box);
  out.u64(uint64_t(L.M));
  std::vector<uint8_t> bits(bytes, 0);
  for (int e : kept) bits[size_t(e) / 8] |= uint8_t(1u << (e % 8));
  out.bytes.append(bits.begin(), bits.end());
  return out.bytes;
}

std::string chunk_summary(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                          const std::string *width, std::string *forest) {
  ChunkGraph g = chunk_graph(box, image, seeds, width);
  const Forest f = local_forest(g);
  if (forest != nullptr) *forest = forest_frame(g.L, f.kept);
  const std::vector<Path> paths = compressed_paths(g, f.kept, f.weight);
  Writer out;
  out.header(SUMMARY_MAGIC);
  write_geometry(out, box);
  out.u64(g.term.size());
  for (int t : g.term) out.i64(global_id(g.L, t));
  out.u64(paths.size());
  for (const Path &p : paths) out.path(p.a, p.b, p.key, p.label);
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

// ---- Summaries read back, for the octree and the global step.
//
// A summary, chunk_summary's or chunk_merge's: the grid and the box; the
// terminals, increasing; the compressed paths (ends, key, label); the cross
// edges, by kind, then near end. Every field is checked against the box, so a
// frame that reads is one a chunk or a block of the grid could have.

struct Voxel {
  int64_t x, y, z;
};

Voxel voxel_of(const ChunkBox &g, int64_t id) {
  return Voxel{id % g.W, id / g.W % g.H, id / (g.W * g.H)};
}

bool inside(const ChunkBox &b, const Voxel &v) {
  return v.x >= b.x0 && v.x < b.x1 && v.y >= b.y0 && v.y < b.y1 && v.z >= b.z0 && v.z < b.z1;
}

bool pixel_in(const ChunkBox &b, int64_t id) {
  return id >= 0 && id < b.W * b.H * b.D && inside(b, voxel_of(b, id));
}

// A pixel of the box on one of its faces that has a neighbour: a terminal.
bool on_shared_face(const ChunkBox &b, const Voxel &v) {
  return (v.x == b.x0 && b.x0 > 0) || (v.x == b.x1 - 1 && b.x1 < b.W) ||
         (v.y == b.y0 && b.y0 > 0) || (v.y == b.y1 - 1 && b.y1 < b.H) ||
         (v.z == b.z0 && b.z0 > 0) || (v.z == b.z1 - 1 && b.z1 < b.D);
}

// The box's terminals (the root aside): its pixels less those of the box
// shrunk by one at each face that has a neighbour.
int64_t shared_face_pixels(const ChunkBox &b) {
  const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0, d = b.z1 - b.z0;
  const int64_t iw = std::max<int64_t>(0, w - (b.x0 > 0) - (b.x1 < b.W));
  const int64_t ih = std::max<int64_t>(0, h - (b.y0 > 0) - (b.y1 < b.H));
  const int64_t id = std::max<int64_t>(0, d - (b.z0 > 0) - (b.z1 < b.D));
  return w * h * d - iw * ih * id;
}

// The box's cross edges: one a pixel of each upper face that has a neighbour.
int64_t upper_face_edges(const ChunkBox &b) {
  const int64_t w = b.x1 - b.x0, h = b.y1 - b.y0, d = b.z1 - b.z0;
  return (b.x1 < b.W ? h * d : 0) + (b.y1 < b.H ? w * d : 0) + (b.z1 < b.D ? w * h : 0);
}

// The grid's edge number e (grid_edge_number's inverse): its kind and first
// pixel; false when the grid has no edge e.
bool edge_at(const ChunkBox &g, int64_t e, int *kind, Voxel *v) {
  if (e < 0) return false;
  const int64_t V = g.W * (g.H - 1), Hz = g.H * (g.W - 1), plane = V + Hz + g.W * g.H;
  v->z = e / plane;
  int64_t r = e % plane;
  if (v->z >= g.D) return false;
  if (r < V) {
    *kind = 1, v->y = r / g.W, v->x = r % g.W;
  } else if (r < V + Hz) {  // then W > 1
    r -= V;
    *kind = 0, v->y = r / (g.W - 1), v->x = r % (g.W - 1);
  } else {
    r -= V + Hz;
    *kind = 2, v->y = r / g.W, v->x = r % g.W;
    if (v->z == g.D - 1) return false;
  }
  return true;
}

// An edge of the grid with both ends in the box.
bool edge_in(const ChunkBox &b, int64_t e) {
  int kind;
  Voxel v;
  if (!edge_at(b, e, &kind, &v) || !inside(b, v)) return false;
  (kind == 0 ? v.x : kind == 1 ? v.y : v.z)++;
  return inside(b, v);
}

struct SummaryPath {
  int64_t a, b;  // ends; b is ROOT_ID for a path from the root
  Key key;
  uint32_t label;
};
static_assert(sizeof(SummaryPath) == 32, "a path is read into as many bytes as its record");

struct SummaryCross {
  int64_t p, q;  // near end (in the box), far end (in an upper neighbour)
  Key key;
  int kind;
};
static_assert(sizeof(SummaryCross) == 32, "a cross edge is read into as many bytes as its record");

struct Summary {
  ChunkBox box;
  std::vector<int64_t> term;  // increasing
  std::vector<SummaryPath> paths;
  std::vector<SummaryCross> cross;  // by kind, then near end
};

Summary read_summary(const std::string &frame) {
  Reader r{frame, "summary frame"};
  r.header(SUMMARY_MAGIC);
  int64_t geometry[10];
  for (int64_t &v : geometry) v = r.i64();
  if (geometry[9] != 0 && geometry[9] != 1)
    throw ChunkError("summary frame has a colour flag other than 0 and 1");
  Summary s;
  s.box = ChunkBox{geometry[0], geometry[1], geometry[2], geometry[3], geometry[4],
                   geometry[5], geometry[6], geometry[7], geometry[8], geometry[9] == 1};
  const ChunkBox &b = s.box;
  const std::string problem = block_problem(b);
  if (!problem.empty()) throw ChunkError("summary frame's box: " + problem);

  s.term.resize(r.count(8));
  const char *faces = "summary frame's terminals are not the pixels of its box's shared faces";
  if (int64_t(s.term.size()) != shared_face_pixels(b)) throw ChunkError(faces);
  for (size_t i = 0; i < s.term.size(); i++) {
    const int64_t t = s.term[i] = r.i64();
    if (!pixel_in(b, t) || !on_shared_face(b, voxel_of(b, t)) || (i > 0 && t <= s.term[i - 1]))
      throw ChunkError(faces);
  }

  s.paths.resize(r.count(32));
  for (SummaryPath &p : s.paths) {
    p.a = r.i64();
    p.b = r.i64();
    p.key.e = r.i64();
    p.key.w = r.u32();
    p.label = r.u32();
    const bool from_root = p.b == ROOT_ID;
    if (!pixel_in(b, p.a) || (!from_root && !pixel_in(b, p.b)) || p.a == p.b)
      throw ChunkError("summary frame has a path whose ends are not two nodes of its box");
    const bool edge =
        p.key.e == -1 ? from_root && p.key.w == INF : p.key.w != INF && edge_in(b, p.key.e);
    if (!edge) throw ChunkError("summary frame has a path whose key is no edge of its box");
    if (from_root ? p.label == 0 || p.label > 255 : p.label != 0)
      throw ChunkError("summary frame has a path with a label other than its seed's");
  }

  s.cross.resize(r.count(32));
  const char *upper = "summary frame's cross edges are not the edges out of its box's upper faces";
  if (int64_t(s.cross.size()) != upper_face_edges(b)) throw ChunkError(upper);
  for (size_t i = 0; i < s.cross.size(); i++) {
    SummaryCross &c = s.cross[i];
    c.p = r.i64();
    c.q = r.i64();
    c.key.e = r.i64();
    c.key.w = r.u32();
    const uint32_t spare = r.u32();
    Voxel v;
    const int64_t step[3] = {1, b.W, b.W * b.H};
    if (!edge_at(b, c.key.e, &c.kind, &v) || !inside(b, v) ||
        c.p != v.x + v.y * b.W + v.z * b.W * b.H || c.q != c.p + step[c.kind] || pixel_in(b, c.q) ||
        c.key.w == INF || spare != 0 ||
        (i > 0 && (c.kind < s.cross[i - 1].kind ||
                   (c.kind == s.cross[i - 1].kind && c.p <= s.cross[i - 1].p))))
      throw ChunkError(upper);
  }
  r.end();
  return s;
}

// Whether the boxes tile `outer`: each of its pixels in exactly one box and
// no pixel outside it. The indicator of [x0, x1) is s(x - x0) - s(x - x1), s
// the unit step at 0, so a box's indicator is the signed sum of the steps at
// its 8 corners (a factor -1 for each upper coordinate). Steps at distinct
// points are linearly independent (at a minimal point of a combination only
// that point's step is nonzero), so the boxes' indicators sum to outer's iff
// the signed counts of corners agree at every point: 8 corners a box, sorted.
bool tile(const std::vector<Summary> &parts, const ChunkBox &outer) {
  struct Corner {
    int64_t x, y, z;
    int sign;
  };
  std::vector<Corner> corners;
  corners.reserve(8 * (parts.size() + 1));
  auto add = [&](const ChunkBox &b, int sign) {
    for (int k = 0; k < 8; k++)
      corners.push_back(Corner{k & 1 ? b.x1 : b.x0, k & 2 ? b.y1 : b.y0, k & 4 ? b.z1 : b.z0,
                               ((k & 1) ^ (k >> 1 & 1) ^ (k >> 2 & 1)) ? -sign : sign});
  };
  for (const Summary &s : parts) add(s.box, 1);
  add(outer, -1);
  std::sort(corners.begin(), corners.end(), [](const Corner &a, const Corner &b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
  });
  for (size_t i = 0; i < corners.size();) {
    int64_t sum = 0;
    size_t j = i;
    for (; j < corners.size() && corners[j].x == corners[i].x && corners[j].y == corners[i].y &&
           corners[j].z == corners[i].z;
         j++)
      sum += corners[j].sign;
    if (sum != 0) return false;
    i = j;
  }
  return true;
}

// ---- A block: the union of its children's compressed graphs.

// An edge of a block's graph: a child's compressed path, or a cross edge
// between two of its children.
struct BlockEdge {
  Key key;
  int a, b;        // nodes
  uint32_t child;  // whose path or cross edge it is
  uint32_t index;  // its place among that child's paths or cross edges
  uint8_t label;   // a root path's label
  bool path;
};
static_assert(sizeof(BlockEdge) == 32, "a block's edge is as large as a path's record");

// The children's paths are let go once they are the block's edges.
struct Block {
  ChunkBox box;
  std::vector<Summary> child;
  std::vector<int64_t> id;                             // nodes' ids, increasing: node 0 the root
  std::vector<BlockEdge> edge;                         // heaviest first
  std::vector<uint8_t> kept;                           // by edge: in the block's forest
  std::vector<int> terminal;                           // the block's terminals, increasing
  std::vector<std::pair<uint32_t, uint32_t>> leaving;  // the block's cross edges: (child, index)
  std::vector<std::vector<int64_t>> far;  // by child and cross edge: the far end's node inside
                                          // the block, or -1 - its place in leaving

  int node(int64_t v) const {  // -1 when it is none
    const auto at = std::lower_bound(id.begin(), id.end(), v);
    return at != id.end() && *at == v ? int(at - id.begin()) : -1;
  }
};

// Reads the children, letting each frame go once read, and runs Kruskal over
// their paths and the cross edges between them. The children must tile a
// box; with whole_grid, the grid.
Block read_block(std::vector<std::string> &frames, bool whole_grid) {
  if (frames.empty()) throw ChunkError("no summary frames");
  Block g;
  g.child.reserve(frames.size());
  for (std::string &f : frames) {
    g.child.push_back(read_summary(f));
    std::string().swap(f);
  }
  ChunkBox &box = g.box;
  box = g.child[0].box;
  for (const Summary &s : g.child) {
    const ChunkBox &b = s.box;
    if (b.W != box.W || b.H != box.H || b.D != box.D || b.colour != box.colour)
      throw ChunkError("summary frames of different grids");
    box.x0 = std::min(box.x0, b.x0), box.y0 = std::min(box.y0, b.y0);
    box.z0 = std::min(box.z0, b.z0), box.x1 = std::max(box.x1, b.x1);
    box.y1 = std::max(box.y1, b.y1), box.z1 = std::max(box.z1, b.z1);
  }
  if (whole_grid) {
    box.x0 = box.y0 = box.z0 = 0;
    box.x1 = box.W, box.y1 = box.H, box.z1 = box.D;
  }
  if (!tile(g.child, box))
    throw ChunkError(whole_grid
                         ? "summary frames do not tile the grid (boxes overlap or miss parts)"
                         : "summary frames do not tile a box (boxes overlap or leave gaps)");

  size_t ids = 1, edges = 0;
  for (const Summary &s : g.child) ids += s.term.size() + 2 * s.paths.size();
  g.id.reserve(ids);
  g.id.push_back(ROOT_ID);
  for (const Summary &s : g.child) {
    g.id.insert(g.id.end(), s.term.begin(), s.term.end());
    for (const SummaryPath &p : s.paths) g.id.push_back(p.a), g.id.push_back(p.b);
    edges += s.paths.size() + s.cross.size();
  }
  std::sort(g.id.begin(), g.id.end());
  g.id.erase(std::unique(g.id.begin(), g.id.end()), g.id.end());
  g.id.shrink_to_fit();
  if (g.id.size() >= size_t(INT32_MAX) || edges >= size_t(UINT32_MAX))
    throw ChunkError("summary frames too large for one step");

  g.edge.reserve(edges);
  g.far.resize(g.child.size());
  for (uint32_t c = 0; c < g.child.size(); c++) {
    Summary &s = g.child[c];
    for (uint32_t i = 0; i < s.paths.size(); i++) {
      const SummaryPath &p = s.paths[i];
      g.edge.push_back(BlockEdge{p.key, g.node(p.a), g.node(p.b), c, i, uint8_t(p.label), true});
    }
    std::vector<SummaryPath>().swap(s.paths);
    g.far[c].resize(s.cross.size());
    for (uint32_t i = 0; i < s.cross.size(); i++) {
      const SummaryCross &x = s.cross[i];
      if (!inside(box, voxel_of(box, x.q))) {
        g.far[c][i] = -1;
        g.leaving.emplace_back(c, i);
        continue;
      }
      const int a = g.node(x.p), b = g.node(x.q);
      if (a < 0 || b < 0)
        throw ChunkError("summary frames have a cross edge that joins no terminals");
      g.far[c][i] = b;
      g.edge.push_back(BlockEdge{x.key, a, b, c, i, 0, false});
    }
  }
  // The block's cross edges as a summary lists them: by kind, then near end.
  std::sort(g.leaving.begin(), g.leaving.end(), [&](const auto &u, const auto &v) {
    const SummaryCross &x = g.child[u.first].cross[u.second], &y = g.child[v.first].cross[v.second];
    return x.kind != y.kind ? x.kind < y.kind : x.p < y.p;
  });
  for (size_t k = 0; k < g.leaving.size(); k++)
    g.far[g.leaving[k].first][g.leaving[k].second] = -1 - int64_t(k);

  // Kruskal's order; the root edges (the only equal keys) by input order.
  std::sort(g.edge.begin(), g.edge.end(), [](const BlockEdge &x, const BlockEdge &y) {
    if (x.key.w != y.key.w || x.key.e != y.key.e) return lighter(y.key, x.key);
    return x.child != y.child ? x.child < y.child : x.index < y.index;
  });
  {
    std::vector<int64_t> numbers;
    numbers.reserve(g.edge.size());
    for (const BlockEdge &e : g.edge)
      if (e.key.e >= 0) numbers.push_back(e.key.e);
    std::sort(numbers.begin(), numbers.end());
    const auto twice = std::adjacent_find(numbers.begin(), numbers.end());
    if (twice != numbers.end())
      throw ChunkError("summary frames name the edge " + std::to_string(*twice) + " twice");
  }

  const int n = int(g.id.size());
  std::vector<int> Fth(static_cast<size_t>(n)), Rnk(static_cast<size_t>(n), 0);
  for (int v = 0; v < n; v++) Fth[size_t(v)] = v;
  g.kept.assign(g.edge.size(), 0);
  for (size_t i = 0; i < g.edge.size(); i++) {
    const int ra = element_find(g.edge[i].a, Fth.data()),
              rb = element_find(g.edge[i].b, Fth.data());
    if (ra == rb) {
      // Root edges come first and reach distinct pixels: never a cycle.
      if (g.edge[i].key.e < 0) throw ChunkError("summary frames join a pixel to the root twice");
      continue;
    }
    element_link(ra, rb, Rnk.data(), Fth.data());
    g.kept[i] = 1;
  }

  for (const Summary &s : g.child)
    for (int64_t t : s.term)
      if (on_shared_face(box, voxel_of(box, t))) g.terminal.push_back(g.node(t));
  std::sort(g.terminal.begin(), g.terminal.end());
  return g;
}

// The block's compressed paths, as chunk_summary's from its pixels: the kept
// forest pruned of the branches without a block terminal (the root is one),
// split at terminals and branch nodes, each path keyed by its lightest edge.
// A path from the root begins with a child's root path and takes its label.
// Ends are (smaller id, larger id), or (pixel, root); paths in that order.
std::vector<SummaryPath> block_paths(const Block &g) {
  const size_t n = g.id.size();
  std::vector<int> first(n + 1, 0);
  for (size_t i = 0; i < g.edge.size(); i++)
    if (g.kept[i]) first[size_t(g.edge[i].a) + 1]++, first[size_t(g.edge[i].b) + 1]++;
  for (size_t v = 1; v <= n; v++) first[v] += first[v - 1];
  std::vector<uint32_t> link(static_cast<size_t>(first[n]));
  std::vector<int> fill(first.begin(), first.end() - 1);
  for (uint32_t i = 0; i < g.edge.size(); i++)
    if (g.kept[i]) {
      link[size_t(fill[size_t(g.edge[i].a)]++)] = i;
      link[size_t(fill[size_t(g.edge[i].b)]++)] = i;
    }
  auto other = [&](uint32_t i, int v) { return g.edge[i].a == v ? g.edge[i].b : g.edge[i].a; };

  std::vector<uint8_t> terminal(n, 0), alive(n, 1);
  terminal[0] = 1;
  for (int t : g.terminal) terminal[size_t(t)] = 1;
  std::vector<int> degree(n), leaves;
  for (size_t v = 0; v < n; v++) {
    degree[v] = first[v + 1] - first[v];
    if (!terminal[v] && degree[v] <= 1) leaves.push_back(int(v));
  }
  while (!leaves.empty()) {
    const int v = leaves.back();
    leaves.pop_back();
    alive[size_t(v)] = 0;
    for (int k = first[size_t(v)]; k < first[size_t(v) + 1]; k++) {
      const int u = other(link[size_t(k)], v);
      if (alive[size_t(u)] && --degree[size_t(u)] == 1 && !terminal[size_t(u)]) leaves.push_back(u);
    }
  }
  auto key_node = [&](int v) {
    return alive[size_t(v)] && (terminal[size_t(v)] || degree[size_t(v)] >= 3);
  };

  std::vector<SummaryPath> paths;
  for (int u = 0; u < int(n); u++) {
    if (!key_node(u)) continue;
    for (int k = first[size_t(u)]; k < first[size_t(u) + 1]; k++) {
      uint32_t i = link[size_t(k)];
      int v = other(i, u);
      if (!alive[size_t(v)]) continue;
      Key lightest = g.edge[i].key;
      uint32_t label = u == 0 ? g.edge[i].label : 0;
      while (!key_node(v)) {  // an inner node: exactly one other live link
        for (int j = first[size_t(v)]; j < first[size_t(v) + 1]; j++) {
          const uint32_t l = link[size_t(j)];
          if (l == i || !alive[size_t(other(l, v))]) continue;
          i = l;
          break;
        }
        v = other(i, v);
        if (lighter(g.edge[i].key, lightest)) lightest = g.edge[i].key;
      }
      if (u < v)
        paths.push_back(u == 0 ? SummaryPath{g.id[size_t(v)], ROOT_ID, lightest, label}
                               : SummaryPath{g.id[size_t(u)], g.id[size_t(v)], lightest, label});
    }
  }
  std::sort(paths.begin(), paths.end(), [](const SummaryPath &x, const SummaryPath &y) {
    return x.a != y.a ? x.a < y.a : x.b < y.b;
  });
  return paths;
}

void write_summary_header(Writer &out, const ChunkBox &b) {
  out.header(SUMMARY_MAGIC);
  write_geometry(out, b);
}

// ---- Result frames: the labels of the terminals, the rejected path keys.

struct Results {
  std::vector<uint32_t> label;    // by terminal
  std::vector<int64_t> rejected;  // increasing edge numbers
};

// The result frame of a chunk or block (`fits` names it) of so many terminals.
Results read_results(const std::string &frame, size_t terminals, const char *fits) {
  Reader r{frame, "result frame"};
  r.header(RESULT_MAGIC);
  Results f;
  f.label.resize(r.count(4));
  for (uint32_t &v : f.label)
    if ((v = r.u32()) > 255) throw ChunkError("result frame gives a label above 255");
  f.rejected.resize(r.count(8));
  for (size_t i = 0; i < f.rejected.size(); i++)
    if ((f.rejected[i] = r.i64()) < 0 || (i > 0 && f.rejected[i] <= f.rejected[i - 1]))
      throw ChunkError("result frame's rejected edges are not increasing edge numbers");
  r.end();
  if (f.label.size() != terminals)
    throw ChunkError(std::string("result frame does not fit the ") + fits);
  return f;
}

// The children's result frames from the block's: the block's forest less the
// rejected keys (this block's Kruskal's and the frame's), in pieces that no
// root path crosses; a piece takes the label of its root path or of its block
// terminals.
std::vector<std::string> block_results(const Block &g, const Results &f) {
  const size_t n = g.id.size();
  std::vector<uint8_t> out(g.edge.size());
  for (size_t i = 0; i < out.size(); i++) out[i] = !g.kept[i];
  if (!f.rejected.empty()) {
    std::vector<int64_t> keys;
    for (const SummaryPath &p : block_paths(g))
      if (p.key.e >= 0) keys.push_back(p.key.e);
    std::sort(keys.begin(), keys.end());
    for (int64_t e : f.rejected) {
      if (!std::binary_search(keys.begin(), keys.end(), e))
        throw ChunkError("result frame rejects the edge " + std::to_string(e) +
                         ", which keys no path of the block");
    }
    // Each rejected key is a path's, so the edge of that number (edge
    // numbers are distinct in a block) is among the block's edges.
    for (size_t i = 0; i < out.size(); i++) {
      const int64_t e = g.edge[i].key.e;
      if (e >= 0 && std::binary_search(f.rejected.begin(), f.rejected.end(), e)) out[i] = 1;
    }
  }
  std::vector<std::vector<int64_t>> rejected(g.child.size());
  for (size_t i = 0; i < out.size(); i++)
    if (out[i] && g.edge[i].path) rejected[g.edge[i].child].push_back(g.edge[i].key.e);

  std::vector<int> Fth(n), Rnk(n, 0);
  for (size_t v = 0; v < n; v++) Fth[v] = int(v);
  for (size_t i = 0; i < out.size(); i++) {
    const BlockEdge &e = g.edge[i];
    if (out[i] || e.a == 0 || e.b == 0) continue;
    element_link(element_find(e.a, Fth.data()), element_find(e.b, Fth.data()), Rnk.data(),
                 Fth.data());
  }
  std::vector<uint32_t> piece(n, 0);
  auto give = [&](int v, uint32_t label) {
    uint32_t &at = piece[size_t(element_find(v, Fth.data()))];
    if (at != 0 && at != label) throw ChunkError("result frame does not fit the block's summaries");
    at = label;
  };
  for (size_t i = 0; i < out.size(); i++) {
    const BlockEdge &e = g.edge[i];
    if (!out[i] && (e.a == 0 || e.b == 0)) give(e.a == 0 ? e.b : e.a, e.label);
  }
  for (size_t t = 0; t < g.terminal.size(); t++)
    if (f.label[t] != 0) give(g.terminal[t], f.label[t]);

  std::vector<std::string> frames;
  for (size_t c = 0; c < g.child.size(); c++) {
    Writer w;
    w.header(RESULT_MAGIC);
    w.u64(g.child[c].term.size());
    for (int64_t t : g.child[c].term) w.u32(piece[size_t(element_find(g.node(t), Fth.data()))]);
    std::sort(rejected[c].begin(), rejected[c].end());
    w.u64(rejected[c].size());
    for (int64_t e : rejected[c]) w.i64(e);
    frames.push_back(std::move(w.bytes));
  }
  return frames;
}

// The children's width frames from the block's: b of every node, the widest
// path from a root joined to the block's terminals by their b, over the kept
// forest (every rejected edge closes a cycle of edges no lighter, so it
// widens no path). Kruskal from the heaviest, as local_widths.
std::vector<std::string> block_widths(const Block &g, const Widths &f) {
  WidestFromRoot widest(g.id.size(), 0);
  std::vector<uint32_t> &b = widest.b;
  b[0] = INF;
  std::vector<std::pair<uint32_t, int>> roots;  // (b, terminal), heaviest first
  for (size_t t = 0; t < g.terminal.size(); t++) roots.emplace_back(f.terminal[t], g.terminal[t]);
  std::sort(roots.begin(), roots.end(),
            [](const auto &x, const auto &y) { return x.first > y.first; });
  size_t r = 0;
  for (size_t i = 0; i < g.edge.size(); i++) {
    if (!g.kept[i]) continue;
    for (; r < roots.size() && roots[r].first >= g.edge[i].key.w; r++)
      widest.join(0, roots[r].second, roots[r].first);
    widest.join(g.edge[i].a, g.edge[i].b, g.edge[i].key.w);
  }
  for (; r < roots.size(); r++) widest.join(0, roots[r].second, roots[r].first);

  std::vector<std::string> frames;
  for (size_t c = 0; c < g.child.size(); c++) {
    Writer w;
    w.header(WIDTH_MAGIC);
    w.u64(g.child[c].term.size());
    for (int64_t t : g.child[c].term) w.u32(b[size_t(g.node(t))]);
    w.u64(g.far[c].size());
    for (int64_t v : g.far[c]) w.u32(v >= 0 ? b[size_t(v)] : f.far[size_t(-1 - v)]);
    frames.push_back(std::move(w.bytes));
  }
  return frames;
}

}  // namespace

std::array<int64_t, 3> chunk_summary_grid(const std::string &summary) {
  Reader r{summary, "summary frame"};
  r.header(SUMMARY_MAGIC);
  std::array<int64_t, 3> grid;
  for (int64_t &v : grid) v = r.i64();
  return grid;
}

std::string chunk_merge(std::vector<std::string> children) {
  const Block g = read_block(children, false);
  const std::vector<SummaryPath> paths = block_paths(g);
  Writer out;
  out.bytes.reserve(8 + 80 + 8 * (3 + g.terminal.size()) + 32 * (paths.size() + g.leaving.size()));
  write_summary_header(out, g.box);
  out.u64(g.terminal.size());
  for (int t : g.terminal) out.i64(g.id[size_t(t)]);
  out.u64(paths.size());
  for (const SummaryPath &p : paths) out.path(p.a, p.b, p.key, p.label);
  out.u64(g.leaving.size());
  for (const auto &[c, i] : g.leaving) {
    const SummaryCross &x = g.child[c].cross[i];
    out.i64(x.p);
    out.i64(x.q);
    out.i64(x.key.e);
    out.u32(x.key.w);
    out.u32(0);
  }
  return out.bytes;
}

std::vector<std::string> chunk_split(std::vector<std::string> children,
                                     const std::string &block_frame, bool widest) {
  const Block g = read_block(children, false);
  if (widest)
    return block_widths(g, read_widths(block_frame, g.terminal.size(), g.leaving.size(), "block"));
  return block_results(g, read_results(block_frame, g.terminal.size(), "block"));
}

// The grid is the block with neither terminals nor cross edges out of it.
std::vector<std::string> chunk_global(std::vector<std::string> summaries, bool widest) {
  const Block g = read_block(summaries, true);
  return widest ? block_widths(g, Widths{}) : block_results(g, Results{});
}

namespace {

// The labels of the box from its forest's kept internal edges (in any order)
// and its result frame.
std::vector<uint8_t> forest_labels(const Local &L, const SeedList &seeds, const std::vector<int> &term,
                                   const Results &f, const std::vector<int> &kept) {
  // The pieces: the kept internal edges less the rejected ones, each of
  // which must be one of them.
  std::vector<int> Fth(size_t(L.n)), Rnk(size_t(L.n), 0);
  for (int i = 0; i < L.n; i++) Fth[size_t(i)] = i;
  size_t named = 0;
  for (int e : kept) {
    if (std::binary_search(f.rejected.begin(), f.rejected.end(), global_edge(L, e))) {
      named++;
      continue;
    }
    int p, q;
    edge_end_pixels(e, L.w, L.h, L.d, &p, &q);
    element_link(element_find(p, Fth.data()), element_find(q, Fth.data()), Rnk.data(), Fth.data());
  }
  if (named != f.rejected.size())
    throw ChunkError("result frame rejects an edge that is not in the chunk's forest");
  std::vector<uint32_t> piece(size_t(L.n), 0);
  auto give = [&](int p, uint32_t v) {
    uint32_t &at = piece[size_t(element_find(p, Fth.data()))];
    if (at != 0 && at != v) throw ChunkError("result frame does not fit the chunk's blocks");
    at = v;
  };
  for (size_t i = 0; i < seeds.pixel.size(); i++) give(seeds.pixel[i], seeds.label[i]);
  for (size_t i = 0; i < term.size(); i++)
    if (f.label[i] != 0) give(term[i], f.label[i]);
  std::vector<uint8_t> out(size_t(L.n));
  for (int p = 0; p < L.n; p++) out[size_t(p)] = uint8_t(piece[size_t(element_find(p, Fth.data()))]);
  return out;
}

// The kept edges of a forest frame, which must be the box's.
std::vector<int> read_forest(const std::string &frame, const Local &L) {
  Reader r{frame, "forest frame"};
  r.header(FOREST_MAGIC);
  for (int64_t v : geometry_of(L.box))
    if (r.i64() != v) throw ChunkError("forest frame is of another box");
  if (r.u64() != uint64_t(L.M)) throw ChunkError("forest frame does not hold a bit for each edge of its box");
  const size_t bytes = (size_t(L.M) + 7) / 8;
  r.need(bytes);
  const auto *bit = reinterpret_cast<const uint8_t *>(frame.data() + r.at);
  r.at += bytes;
  r.end();
  if (L.M % 8 != 0 && (bit[bytes - 1] >> (L.M % 8)) != 0)
    throw ChunkError("forest frame sets a bit beyond its box's edges");
  std::vector<int> kept;
  for (size_t i = 0; i < bytes; i++)
    for (unsigned v = bit[i]; v != 0; v &= v - 1) kept.push_back(int(8 * i) + __builtin_ctz(v));
  // A forest of the box's pixels (the root's edges aside) has fewer edges than pixels.
  if (kept.size() >= size_t(std::max(L.n, 1)))
    throw ChunkError("forest frame keeps more edges than a forest of its box can");
  return kept;
}

}  // namespace

std::vector<uint8_t> chunk_labels(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                                  const std::string &result, const std::string *width) {
  ChunkGraph g = chunk_graph(box, image, seeds, width);
  const Results f = read_results(result, g.term.size(), "chunk");
  const std::vector<int> kept = local_forest(g).kept;
  return forest_labels(g.L, g.seeds, g.term, f, kept);
}

std::vector<uint8_t> chunk_forest_labels(const ChunkBox &box, const uint8_t *seeds,
                                         const std::string &result, const std::string &forest) {
  const Local L = local_of(box);
  const std::vector<int> term = terminals(L);
  const Results f = read_results(result, term.size(), "chunk");
  const SeedList s = box_seeds(L, seeds, box_ext_indices(L));
  return forest_labels(L, s, term, f, read_forest(forest, L));
}
