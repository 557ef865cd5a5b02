// Kruskal's seeded cut of a large image computed chunk by chunk, with the
// labels of the whole-image run, ties included: a pass over each chunk that
// summarises its forest (chunk_summary), one global step over the summaries
// (chunk_global), and a pass over each chunk that labels it (chunk_labels).
// With the geodesic reconstruction, a first summary of the plain weights and a
// global step give each chunk the widest-path values it needs.
//
// When the summaries are too many for one step, an octree stands between:
// chunk_merge turns the summaries of the boxes that tile a block into the
// block's summary, level by level; the global step runs on the top level, and
// chunk_split turns a block's frame back into its children's, down to the
// chunks, which get the very frames the global step would give them.
//
// Chunks are boxes of the grid; a chunk's blocks cover its extended box, the
// box plus one pixel towards x + 1, y + 1 and z + 1 wherever the grid goes on.
// Frames (summaries, results, widths) are byte strings of this unit's own
// versioned format. A malformed input throws ChunkError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A refused input: a frame that is not what it should be, a bad geometry.
struct ChunkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A chunk of the grid: the box [x0, x1) x [y0, y1) x [z0, z1) of a W x H x D grid.
struct ChunkBox {
  int64_t W, H, D;     // grid: columns, rows, planes (1 for 2-D)
  int64_t x0, y0, z0;  // first pixel of the box
  int64_t x1, y1, z1;  // one past its last pixel
  bool colour;         // 3 bytes per pixel (then D = 1)
};

// What is wrong with the box, or "" when it can be computed (a box inside the
// grid, whose extended box has fewer than 2^31 bytes and edges).
std::string chunk_box_problem(const ChunkBox &box);

// Bytes of the image block (1 or 3 per pixel of the extended box) and of the
// seed block (1 per pixel).
size_t chunk_image_bytes(const ChunkBox &box);
size_t chunk_seed_bytes(const ChunkBox &box);

// The number of the grid's edge from pixel (x, y, z) towards x + 1 (kind 0),
// y + 1 (kind 1) or z + 1 (kind 2), as the program numbers the whole grid;
// -1 when the grid has no such edge.
int64_t grid_edge_number(int64_t W, int64_t H, int64_t D, int kind, int64_t x, int64_t y,
                         int64_t z);

// The summary frame of a chunk. image and seeds are its blocks (seed values
// 1 .. 255 are labels, 0 no seed); width is null for the plain weights, else
// the chunk's width frame from chunk_global, and the summary is then of the
// reconstructed weights. With forest, also the chunk's forest frame: the
// internal edges its Kruskal keeps, one bit an edge, for chunk_forest_labels.
std::string chunk_summary(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                          const std::string *width, std::string *forest = nullptr);

// The global step over summaries whose boxes tile the grid (chunks or
// blocks, in any order): one result frame per summary, or with widest one
// width frame per summary, in the same order.
//
// This step, chunk_merge and chunk_split take their summaries by value and
// let each go once it is read: the largest of them hold the top of the
// octree, and a summary read is about the size of its frame.
std::vector<std::string> chunk_global(std::vector<std::string> summaries, bool widest);

// The summary of a block from its children's: summaries (of chunks or of
// blocks) of one grid whose boxes tile the block's box, in any order. It is
// the summary chunk_summary would give the block as one chunk, but for the
// order of its paths.
std::string chunk_merge(std::vector<std::string> children);

// The children's frames from the block's: children as given to chunk_merge,
// block_frame the block's result frame (or with widest its width frame, and
// the children's summaries then of the plain weights). One frame per child,
// in the children's order.
std::vector<std::string> chunk_split(std::vector<std::string> children,
                                     const std::string &block_frame, bool widest);

// The grid (W, H, D) of a summary frame, read from its head.
std::array<int64_t, 3> chunk_summary_grid(const std::string &summary);

// The labels (seed values) of the chunk's own box, C order (z, y, x), from its
// blocks, its result frame and, for the reconstructed weights, its width frame.
std::vector<uint8_t> chunk_labels(const ChunkBox &box, const uint8_t *image, const uint8_t *seeds,
                                  const std::string &result, const std::string *width);

// The same labels from the chunk's forest frame (chunk_summary's) instead of
// its image: the forest is not computed again.
std::vector<uint8_t> chunk_forest_labels(const ChunkBox &box, const uint8_t *seeds,
                                         const std::string &result, const std::string &forest);
