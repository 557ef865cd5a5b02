// The pixel graph of an rs x cs x ds grid (4-connected in 2-D, 6-connected in
// 3-D) and what is computed on it: the numbering of its edges, the neighbour
// arithmetic between pixels and edges (constant time, no tables, no state),
// the edge weights of grey and colour images, and the region boundaries of a
// label image.
//
// Edge numbering: plane z owns the block of B = V + H + P numbers starting at
// z * B, with P = rs * cs pixels per plane, V = rs * (cs - 1) vertical edges
// (x, y)-(x, y + 1) numbered y * rs + x, then H = cs * (rs - 1) horizontal
// edges (x, y)-(x + 1, y) numbered V + y * (rs - 1) + x, then (except in the
// last plane) P depth edges (x, y, z)-(x, y, z + 1) numbered V + H + y * rs + x.
// All neighbour functions return -1 when there is no such pixel or edge.
#pragma once

#include <cstdint>

#include "imagelib/image.hpp"

// Number of edges of the rs x cs x ds grid.
inline int64_t edge_count(int rs, int cs, int ds) {
  return int64_t(ds) * rs * (cs - 1) + int64_t(ds) * cs * (rs - 1) + int64_t(ds - 1) * rs * cs;
}

// Calls visit(e, p, kind) for every edge e of the rs x cs x ds grid in number
// order, with p its smaller end pixel and kind the direction to the larger
// one: 0 towards x + 1, 1 towards y + 1, 2 towards z + 1. The end pixels come
// from the numbering itself, in runs of consecutive pixels, so a pass over all
// edges reads the pixels sequentially. Nothing happens when ds <= 0.
template <typename Visit>
inline void for_each_edge_kind(int rs, int cs, int ds, Visit visit) {
  const int P = rs * cs;
  int e = 0;
  for (int z = 0; z < ds; z++) {
    const int l = z * P;
    for (int q = l; q < l + P - rs; q++) visit(e++, q, 1);  // vertical, row by row
    for (int y = 0; y < cs; y++) {                          // horizontal, row by row
      const int row = l + y * rs;
      for (int q = row; q < row + rs - 1; q++) visit(e++, q, 0);
    }
    if (z < ds - 1)
      for (int q = l; q < l + P; q++) visit(e++, q, 2);  // depth
  }
}

// The step from an edge's smaller end pixel to its larger one, by its kind.
inline int edge_step(int kind, int rs, int cs) { return kind == 0 ? 1 : kind == 1 ? rs : rs * cs; }

// Calls visit(e, p, q) for every edge e in number order, with p its smaller
// and q its larger end pixel.
template <typename Visit>
inline void for_each_edge(int rs, int cs, int ds, Visit visit) {
  for_each_edge_kind(rs, cs, ds,
                     [&](int e, int p, int kind) { visit(e, p, p + edge_step(kind, rs, cs)); });
}

// Fills edges[0][e] (smaller end pixel) and edges[1][e] (larger end pixel) for
// every edge e in number order. Nothing happens when ds <= 0.
void compute_edges(int **edges, int rs, int cs, int ds);

// The edge incident to pixel i in direction k: 1 towards x + 1, 2 towards
// y + 1, 3 towards x - 1, 4 towards y - 1, 5 towards z - 1, 6 towards z + 1.
inline int neighbor_node_edge(int i, int k, int rs, int cs, int ds) {
  const int P = rs * cs;
  int z = 0, p = i;  // plane and position in the plane
  if (ds > 1) {
    z = i / P;
    p = i - z * P;
  }
  const int V = rs * (cs - 1);
  const int H = cs * (rs - 1);
  const int base = z * (V + H + P);
  switch (k) {
    case 1: {
      int y = p / rs;
      return p - y * rs == rs - 1 ? -1 : base + V + p - y;  // V + y * (rs - 1) + x
    }
    case 2:
      return p >= P - rs ? -1 : base + p;
    case 3: {
      int y = p / rs;
      return p == y * rs ? -1 : base + V + p - y - 1;
    }
    case 4:
      return p < rs ? -1 : base + p - rs;
    case 5:
      return z == 0 ? -1 : base - P + p;  // (z - 1) * B + V + H + p
    case 6:
      return z >= ds - 1 ? -1 : base + V + H + p;
    default:
      return -1;
  }
}

// For a 2-D grid (ds is not used): the k-th edge, k = 1 .. 6, that shares an
// end pixel with edge i. For a vertical edge (x, y)-(x, y + 1): 1 the vertical
// edge above, 2 and 3 the horizontal edges to the left of its upper and lower
// pixel, 4 the vertical edge below, 5 and 6 the horizontal edges to the right
// of its lower and upper pixel. For a horizontal edge (x, y)-(x + 1, y): 1 and
// 2 the vertical edges above its right and left pixel, 3 the horizontal edge
// to the left, 4 and 5 the vertical edges below its left and right pixel, 6
// the horizontal edge to the right.
inline int neighbor_edge(int i, int k, int rs, int cs, int ds) {
  (void)ds;
  const int V = rs * (cs - 1);
  if (i < V) {
    const int y = i / rs, x = i - y * rs;
    switch (k) {
      case 1:
        return y == 0 ? -1 : i - rs;
      case 2:
        return x == 0 ? -1 : V + y * (rs - 1) + x - 1;
      case 3:
        return x == 0 ? -1 : V + (y + 1) * (rs - 1) + x - 1;
      case 4:
        return y + 1 == cs - 1 ? -1 : i + rs;
      case 5:
        return x == rs - 1 ? -1 : V + (y + 1) * (rs - 1) + x;
      case 6:
        return x == rs - 1 ? -1 : V + y * (rs - 1) + x;
      default:
        return -1;
    }
  }
  const int j = i - V;
  const int y = j / (rs - 1), x = j - y * (rs - 1);
  switch (k) {
    case 1:
      return y == 0 ? -1 : (y - 1) * rs + x + 1;
    case 2:
      return y == 0 ? -1 : (y - 1) * rs + x;
    case 3:
      return x == 0 ? -1 : i - 1;
    case 4:
      return y == cs - 1 ? -1 : y * rs + x;
    case 5:
      return y == cs - 1 ? -1 : y * rs + x + 1;
    case 6:
      return x == rs - 2 ? -1 : i + 1;
    default:
      return -1;
  }
}

// The k-th edge, k = 1 .. 12, that shares an end pixel with edge i, whose end
// pixels are node1 < node2: k = 1 .. 6 are the edges of node1 in the
// directions of neighbor_node_edge, k = 7 .. 12 those of node2 in directions
// k - 6; edge i itself gives -1. When ds = 1 this is neighbor_edge(i, k, ...).
inline int neighbor_edge_3D(int node1, int node2, int i, int k, int rs, int cs, int ds) {
  if (ds == 1) return neighbor_edge(i, k, rs, cs, 1);
  int n;
  if (k >= 1 && k <= 6)
    n = neighbor_node_edge(node1, k, rs, cs, ds);
  else if (k >= 7 && k <= 12)
    n = neighbor_node_edge(node2, k - 6, rs, cs, ds);
  else
    return -1;
  return n == i ? -1 : n;
}

// out[k - 1] = neighbor_node_edge(i, k, ...) for k = 1 .. 6, for the pixel i
// at column x, row y and plane z.
inline void node_edges_at(int x, int y, int z, int rs, int cs, int ds, int out[6]) {
  const int P = rs * cs, V = rs * (cs - 1), H = cs * (rs - 1);
  const int p = y * rs + x, base = z * (V + H + P);
  out[0] = x == rs - 1 ? -1 : base + V + p - y;
  out[1] = y == cs - 1 ? -1 : base + p;
  out[2] = x == 0 ? -1 : base + V + p - y - 1;
  out[3] = y == 0 ? -1 : base + p - rs;
  out[4] = z == 0 ? -1 : base - P + p;
  out[5] = z >= ds - 1 ? -1 : base + V + H + p;
}

// All at once, for the inner loops: out[k - 1] = neighbor_node_edge(i, k, ...)
// for k = 1 .. 6, from the coordinates of i taken once.
inline void node_edges(int i, int rs, int cs, int ds, int out[6]) {
  const int P = rs * cs;
  const int z = ds > 1 ? i / P : 0, p = i - z * P, y = p / rs;
  node_edges_at(p - y * rs, y, z, rs, cs, ds, out);
}

// All at once: out[k - 1] = neighbor_edge_3D(node1, node2, i, k, ...) for the
// 6 (2-D, where it is neighbor_edge) or 12 (3-D) directions, whose number it
// returns; the coordinates are taken once.
inline int edge_neighbors(int node1, int node2, int i, int rs, int cs, int ds, int out[12]) {
  if (ds > 1) {
    node_edges(node1, rs, cs, ds, out);
    node_edges(node2, rs, cs, ds, out + 6);
    for (int k = 0; k < 12; k++)
      if (out[k] == i) out[k] = -1;
    return 12;
  }
  const int V = rs * (cs - 1);
  if (i < V) {
    const int y = i / rs, x = i - y * rs;
    const int left = V + y * (rs - 1) + x - 1;  // horizontal edge left of (x, y)
    out[0] = y == 0 ? -1 : i - rs;
    out[1] = x == 0 ? -1 : left;
    out[2] = x == 0 ? -1 : left + rs - 1;
    out[3] = y + 1 == cs - 1 ? -1 : i + rs;
    out[4] = x == rs - 1 ? -1 : left + rs;
    out[5] = x == rs - 1 ? -1 : left + 1;
    return 6;
  }
  const int j = i - V, y = j / (rs - 1), x = j - y * (rs - 1);
  out[0] = y == 0 ? -1 : (y - 1) * rs + x + 1;
  out[1] = y == 0 ? -1 : (y - 1) * rs + x;
  out[2] = x == 0 ? -1 : i - 1;
  out[3] = y == cs - 1 ? -1 : y * rs + x;
  out[4] = y == cs - 1 ? -1 : y * rs + x + 1;
  out[5] = x == rs - 2 ? -1 : i + 1;
  return 6;
}

// The neighbouring pixel of pixel i in direction k: 1 x + 1, 2 y + 1, 3 x - 1,
// 4 y - 1, 5 z + 1, 6 z - 1 (the plane directions are the reverse of
// neighbor_node_edge's).
inline int neighbor(int i, int k, int rs, int cs, int ds) {
  const int P = rs * cs;
  switch (k) {
    case 1:
      return i % rs == rs - 1 ? -1 : i + 1;
    case 2:
      return i % P >= P - rs ? -1 : i + rs;
    case 3:
      return i % rs == 0 ? -1 : i - 1;
    case 4:
      return i % P < rs ? -1 : i - rs;
    case 5:
      return i >= (ds - 1) * P ? -1 : i + P;
    case 6:
      return i < P ? -1 : i - P;
    default:
      return -1;
  }
}

// What one reading of an image file saw: its pixel type and every size.
struct ImageShape {
  int data_type;       // DT_* code; DT_BYTE for the planes of a colour image
  int rs, cs, ds, nb;  // columns, rows, planes, bands (1 and 1 for colour)
  bool color;          // read as three colour planes
};

// The shape of a grey image, or of the planes of a colour image (its red one).
ImageShape image_shape(const xvimage *image, bool color);

// True when both readings saw the same pixel type and the same sizes.
bool same_shape(const ImageShape &first, const ImageShape &second);

// The weight functions read the image again by its name after the driver has
// read it, sized the edge table and allocated the weights from that first
// reading. The driver records here what it read. A weight function whose
// reading of that same name finds another shape, or finds no regular file
// there any more (a FIFO put in its place would block the open), ends the
// process with "der_or: image NAME changed while it was read" and status 1
// before it touches the arrays. Other names, or no record, are not compared.
void expect_image(const char *name, const ImageShape &shape);

// Edge weights, larger for more alike pixels. Each function reads the image
// named image_name itself (ending the process with status 1 when it cannot)
// and fills weights[0 .. M - 1] for the edge table edges of that image's grid.
// Reconstruction (gageodilate_union_find) starts from the plain weights of the
// edges incident to the size_seeds pixels listed in seeds.

// Grey image, 2-D or 3-D: 255 - |g(p) - g(q)|, reconstructed when geod is true.
void grey_weights(char *image_name, uint32_t *weights, int **edges, int *seeds, int size_seeds,
                  bool geod, bool quicksort);

// Colour image, 2-D: maxi - (dr^2 + dg^2 + db^2) with maxi the largest squared
// distance over the edges (0 when there are none), reconstructed when geod is
// true. Returns maxi.
int color_standard_weights(char *image_name, uint32_t *weights, int **edges, int *seeds,
                           int size_seeds, bool geod, bool quicksort);

// Grey image for the power watershed: weights receives the reconstructed
// weights; returns a new malloc'ed array of the plain ones (caller frees it).
uint32_t *grey_weights_PW(char *image_name, int **edges, int *seeds, int size_seeds,
                          uint32_t *weights, bool quicksort);

// Colour image for the power watershed: 255 minus the largest channel
// difference. weights receives the reconstructed weights, *maxi 255 (0 when
// there are no edges); returns a new malloc'ed array of the plain weights.
uint32_t *color_standard_weights_PW(char *image_name, uint32_t *weights, int **edges, int *seeds,
                                    int size_seeds, uint32_t *maxi, bool quicksort);

// A new byte image (caller owns it) of the boundaries of the 2-D label image:
// 255 on and around every pixel whose 4 neighbours do not all share its label,
// 0 elsewhere. Pixels within two of the border are never tested.
xvimage *boundary(xvimage *image);

// A new byte image (caller owns it) of image's rs x cs pixels, each times n,
// truncated toward zero and reduced to its low 8 bits.
xvimage *mult_image_value(xvimage *image, double n);

// The smaller end pixel *p of edge e read off its number, without the edge
// table; returns the edge's kind, the direction to its larger end pixel: 0
// towards x + 1, 1 towards y + 1, 2 towards z + 1. The plane z = e / B comes
// first (for ds > 1), then the kind from the offset in the plane's block:
// below V vertical, below V + H horizontal (row y = offset / (rs - 1), one
// pixel per row further than the offset, since each row of rs pixels has
// rs - 1 such edges), else depth.
inline int edge_origin(int e, int rs, int cs, int ds, int *p) {
  const int P = rs * cs, V = rs * (cs - 1), H = cs * (rs - 1);
  int z = 0, r = e;
  if (ds > 1) {
    z = e / (V + H + P);
    r = e - z * (V + H + P);
  }
  const int first = z * P;  // first pixel of the plane
  if (r < V) {
    *p = first + r;
    return 1;
  }
  if (r < V + H) {
    const int j = r - V;
    *p = first + j + j / (rs - 1);
    return 0;
  }
  *p = first + r - V - H;
  return 2;
}

// The end pixels of edge e read off its number: *p the smaller, *q the
// larger, as compute_edges stores them in edges[0][e] and edges[1][e].
inline void edge_end_pixels(int e, int rs, int cs, int ds, int *p, int *q) {
  const int kind = edge_origin(e, rs, cs, ds, p);
  *q = *p + edge_step(kind, rs, cs);
}

// A layout of per-edge records by pixel rather than by edge number.
// Pixel p's edges towards x + 1, y + 1 and, in 3-D, z + 1 (kinds 0, 1, 2) have
// the K consecutive slots from pad + K p (K = 2 in 2-D, 3 in 3-D). The edges
// around both end pixels of an edge are then those of the end pixels
// themselves and of the pixels one row and one plane before them: two to five
// cache lines, where the numbering spreads them over up to ten (vertical,
// horizontal and depth edges lie in separate blocks of each plane, and a depth
// edge's neighbours in two planes). Slots without an edge (past the grid's far
// borders) and the pad of K * (rs or P) slots before pixel 0's (the row or
// plane before the first one) hold no edge, so the neighbour lists need no
// border tests: their entries for absent edges name such slots. The slots are
// ints: the layout serves grids whose slot count, slots_needed, fits one.
template <int K>
struct EdgeSlots {
  int rs, cs, ds;  // grid size
  int pad;         // slots before pixel 0's

  static int64_t pad_for(int rs, int cs) { return int64_t(K) * (K == 3 ? int64_t(rs) * cs : rs); }
  static int64_t slots_needed(int rs, int cs, int ds) {
    return pad_for(rs, cs) + int64_t(K) * rs * cs * ds;
  }

  EdgeSlots(int rs_, int cs_, int ds_) : rs(rs_), cs(cs_), ds(ds_), pad(int(pad_for(rs_, cs_))) {}

  int64_t count() const { return slots_needed(rs, cs, ds); }

  int of_pixel(int p, int kind) const { return pad + K * p + kind; }

  // The slot of edge e, pixel p's edge of the kind.
  int of_edge_at(int /*e*/, int p, int kind) const { return of_pixel(p, kind); }

  // The slot of edge e.
  int of_edge(int e) const {
    int p;
    const int kind = edge_origin(e, rs, cs, ds, &p);
    return of_pixel(p, kind);
  }

  // Calls visit(e, slot) for every edge e in number order.
  template <typename Visit>
  void each_edge(Visit visit) const {
    for_each_edge_kind(rs, cs, ds, [&](int e, int p, int kind) { visit(e, of_pixel(p, kind)); });
  }

  // The end pixels of the edge in slot x, *p the smaller.
  void ends(int x, int *p, int *q) const {
    const int u = x - pad, pixel = u / K, kind = u - K * pixel;
    *p = pixel;
    *q = pixel + edge_step(kind, rs, cs);
  }

  // The number of the edge in slot x.
  int edge(int x) const {
    const int u = x - pad, pixel = u / K, kind = u - K * pixel;
    const int P = rs * cs, V = rs * (cs - 1), H = cs * (rs - 1);
    const int z = K == 3 ? pixel / P : 0, r = pixel - z * P, base = z * (V + H + P);
    if (kind == 1) return base + r;
    if (kind == 0) return base + V + r - r / rs;
    return base + V + H + r;
  }

  // The slots of the edges that edge_neighbors lists for the edge in slot x,
  // whose end pixels are p < q, in its order; where it has -1, a slot holding
  // no edge or x itself. Returns their count, 6 in 2-D, 12 in 3-D.
  int neighbors(int x, int p, int q, int out[12]) const {
    if (K == 3) {
      const int P = rs * cs;
      const int ends[2] = {p, q};
      for (const int v : ends) {
        const int b = pad + K * v;
        *out++ = b;               // towards x + 1
        *out++ = b + 1;           // towards y + 1
        *out++ = b - K;           // towards x - 1
        *out++ = b - K * rs + 1;  // towards y - 1
        *out++ = b - K * P + 2;   // towards z - 1
        *out++ = b + 2;           // towards z + 1
      }
      return 12;
    }
    const int bp = pad + K * p, bq = pad + K * q;
    const bool vertical = x - bp == 1;
    const int n[2][6] = {{bq - K * rs + 1, bp - K * rs + 1, bp - K, bp + 1, bq + 1, bq},
                         {bp - K * rs + 1, bp - K, bq - K, bq + 1, bq, bp}};
    for (int k = 0; k < 6; k++) out[k] = n[vertical][k];
    return 6;
  }
};

// The numbering itself, for grids too large for a layout by pixel: the slot
// of an edge is its number, and slot M, which holds no edge, stands for the
// absent neighbours.
template <>
struct EdgeSlots<1> {
  int rs, cs, ds, M;

  EdgeSlots(int rs_, int cs_, int ds_)
      : rs(rs_), cs(cs_), ds(ds_), M(int(edge_count(rs_, cs_, ds_))) {}

  int64_t count() const { return int64_t(M) + 1; }

  int of_edge_at(int e, int /*p*/, int /*kind*/) const { return e; }
  int of_edge(int e) const { return e; }

  template <typename Visit>
  void each_edge(Visit visit) const {
    for (int e = 0; e < M; e++) visit(e, e);
  }

  void ends(int x, int *p, int *q) const { edge_end_pixels(x, rs, cs, ds, p, q); }

  int edge(int x) const { return x; }

  int neighbors(int x, int p, int q, int out[12]) const {
    const int n = edge_neighbors(p, q, x, rs, cs, ds, out);
    for (int k = 0; k < n; k++)
      if (out[k] == -1) out[k] = M;
    return n;
  }
};

// The layout for per-edge records of the rs x cs x ds grid: EdgeSlots<3> for
// a 3-D grid, EdgeSlots<2> for a 2-D one, EdgeSlots<1> where their slots would
// not fit an int; returns K.
inline int edge_slot_layout(int rs, int cs, int ds) {
  if (ds > 1) return EdgeSlots<3>::slots_needed(rs, cs, ds) <= INT32_MAX ? 3 : 1;
  return EdgeSlots<2>::slots_needed(rs, cs, ds) <= INT32_MAX ? 2 : 1;
}

// run(slots) with the grid's layout, for code written once over the layouts.
template <typename Run>
inline void with_edge_slots(int rs, int cs, int ds, Run run) {
  switch (edge_slot_layout(rs, cs, ds)) {
    case 3:
      run(EdgeSlots<3>(rs, cs, ds));
      break;
    case 2:
      run(EdgeSlots<2>(rs, cs, ds));
      break;
    default:
      run(EdgeSlots<1>(rs, cs, ds));
  }
}
