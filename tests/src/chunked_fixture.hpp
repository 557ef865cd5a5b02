// Pictures, their chunkings and the program's labels, shared by the tests of
// the chunked cut (chunked_test.cpp, chunked_octree_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/chunked.hpp"
#include "src/codimage.hpp"
#include "src/lMSF.hpp"
#include "support/netpbm_files.hpp"
#include "support/run.hpp"

namespace chunked_fixture {

// An image and its seed image: seed values 1 .. L are the labels, 0 no seed.
struct Picture {
  int W, H, D;
  bool colour;
  std::vector<uint8_t> px;     // 1 or 3 bytes a pixel, C order (z, y, x)
  std::vector<uint8_t> seeds;  // 1 byte a pixel
  int N() const { return W * H * D; }
};

enum Fill { NOISE, FEW, FLAT, SERPENT, BLOBS };

// A seed at (x, y, z) with its label.
using Seed = std::array<int, 4>;

// The pixels: uniform noise; few distinct values (grey 60, 61, 200; colour
// channels 100 .. 102, a small largest d^2); one constant; a bright
// serpentine corridor between dark walls, open at alternate ends; bright
// squares on a dark ground (with the reconstruction, the squares without a
// seed become plateaus, which the tie order shares out).
inline Picture make_picture(int W, int H, int D, bool colour, Fill fill, int labels,
                            int random_seeds, const std::vector<Seed> &fixed, unsigned seed = 5) {
  Picture p{W, H, D, colour, {}, std::vector<uint8_t>(size_t(W) * H * D, 0)};
  std::mt19937 rng(seed);
  const int bytes = colour ? 3 : 1;
  for (int i = 0; i < p.N(); i++) {
    const int x = i % W, y = i / W % H, z = i / (W * H);
    for (int c = 0; c < bytes; c++) {
      uint8_t v = 100;
      if (fill == NOISE) v = uint8_t(rng() % 256);
      if (fill == FEW)
        v = colour ? uint8_t(100 + rng() % 3) : std::array<uint8_t, 3>{60, 61, 200}[rng() % 3];
      if (fill == SERPENT) {
        const bool wall = y % 2 == 1 && x != (y % 4 == 1 ? W - 1 : 0);
        v = uint8_t(wall ? rng() % 30 : 180 + rng() % 40);
      }
      if (fill == BLOBS)
        v = uint8_t((x / 3 + y / 3 + z / 3) % 3 == 0 ? 200 + rng() % 2 * 55 : rng() % 2 * 60);
      p.px.push_back(v);
    }
  }
  // Random seeds on distinct pixels, labels 1 .. labels in turn: more seeds
  // than labels give two seeds of one label.
  std::vector<int> order(size_t(p.N()));
  for (int i = 0; i < p.N(); i++) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i = 0; i < random_seeds; i++)
    p.seeds[size_t(order[size_t(i)])] = uint8_t(i % labels + 1);
  for (const Seed &s : fixed) p.seeds[size_t(s[0] + s[1] * W + s[2] * W * H)] = uint8_t(s[3]);
  return p;
}

inline std::vector<int> seed_pixels(const Picture &p) {
  std::vector<int> s;
  for (int i = 0; i < p.N(); i++)
    if (p.seeds[size_t(i)] != 0) s.push_back(i);
  return s;
}

// The program's weights, plain or reconstructed: the picture written to a
// file, which the weight function reads as the driver has it do; *max_weight
// receives what the driver hands to MSF_Kruskal (255, or the colour maxi).
inline std::vector<uint32_t> program_weights(const Picture &p, bool geod, int *max_weight) {
  testsupport::TempDir dir;
  std::string name = dir / (p.colour ? "image.ppm" : "image.pgm");
  testsupport::write_file(name, p.colour   ? testsupport::ppm(p.W, p.H, p.px)
                                : p.D == 1 ? testsupport::pgm(p.W, p.H, p.px)
                                           : testsupport::pgm3d(p.W, p.H, p.D, p.px));
  const int M = int(edge_count(p.W, p.H, p.D));
  std::vector<int> lo(M), hi(M);
  int *edges[2] = {lo.data(), hi.data()};
  compute_edges(edges, p.W, p.H, p.D);
  std::vector<int> seeds = seed_pixels(p);
  std::vector<uint32_t> w(M);
  *max_weight = 255;
  if (p.colour)
    *max_weight = color_standard_weights(name.data(), w.data(), edges, seeds.data(),
                                         int(seeds.size()), geod, false);
  else
    grey_weights(name.data(), w.data(), edges, seeds.data(), int(seeds.size()), geod, false);
  return w;
}

// The labels (seed values) of the program's Kruskal run (-a 1, with -g when geod).
inline std::vector<uint8_t> program_labels(const Picture &p, bool geod) {
  int max_weight;
  std::vector<uint32_t> w = program_weights(p, geod, &max_weight);
  const int M = int(edge_count(p.W, p.H, p.D));
  int **edges = static_cast<int **>(malloc(2 * sizeof(int *)));  // MSF_Kruskal frees it
  edges[0] = static_cast<int *>(malloc(sizeof(int) * size_t(M)));
  edges[1] = static_cast<int *>(malloc(sizeof(int) * size_t(M)));
  compute_edges(edges, p.W, p.H, p.D);
  std::vector<int> index = seed_pixels(p);
  std::vector<uint8_t> label;
  int nb = 0;
  for (int i : index) {
    label.push_back(p.seeds[size_t(i)]);
    nb = std::max(nb, int(p.seeds[size_t(i)]));
  }
  xvimage *out = MSF_Kruskal(edges, w.data(), max_weight, index.data(), label.data(),
                             int(index.size()), p.W, p.H, p.D, nb);
  uint8_t back[256] = {};  // the output byte (L - 1) * 255 / (nb - 1) back to L
  for (int L = 1; L <= nb; L++) back[nb > 1 ? (L - 1) * 255 / (nb - 1) : 0] = uint8_t(L);
  const uint8_t *o = static_cast<const uint8_t *>(out->image_data);
  std::vector<uint8_t> labels(size_t(p.N()));
  for (int i = 0; i < p.N(); i++) labels[size_t(i)] = back[o[i]];
  freeimage(out);
  return labels;
}

// The blocks of a box: the picture's image and seeds over the extended box
// (one more pixel towards x + 1, y + 1, z + 1 where the grid goes on).
struct Blocks {
  std::vector<uint8_t> image, seeds;
};

inline ChunkBox box_of(const Picture &p, int x0, int y0, int z0, int x1, int y1, int z1) {
  return ChunkBox{p.W, p.H, p.D, x0, y0, z0, x1, y1, z1, p.colour};
}

inline Blocks blocks_of(const Picture &p, const ChunkBox &b) {
  Blocks out;
  const int bytes = p.colour ? 3 : 1;
  for (int64_t z = b.z0; z < std::min<int64_t>(b.z1 + 1, p.D); z++)
    for (int64_t y = b.y0; y < std::min<int64_t>(b.y1 + 1, p.H); y++)
      for (int64_t x = b.x0; x < std::min<int64_t>(b.x1 + 1, p.W); x++) {
        const size_t i = size_t(x + y * p.W + z * p.W * p.H);
        out.image.insert(out.image.end(), &p.px[bytes * i], &p.px[bytes * i] + bytes);
        out.seeds.push_back(p.seeds[i]);
      }
  EXPECT_EQ(out.image.size(), chunk_image_bytes(b));
  EXPECT_EQ(out.seeds.size(), chunk_seed_bytes(b));
  return out;
}

// The box's part of labels of the whole grid, C order.
inline std::vector<uint8_t> box_part(const Picture &p, const ChunkBox &b,
                                     const std::vector<uint8_t> &whole) {
  std::vector<uint8_t> part;
  for (int64_t z = b.z0; z < b.z1; z++)
    for (int64_t y = b.y0; y < b.y1; y++)
      for (int64_t x = b.x0; x < b.x1; x++)
        part.push_back(whole[size_t(x + y * p.W + z * p.W * p.H)]);
  return part;
}

// The picture cut into boxes of size[0] x size[1] x size[2] (the last ones on
// each axis shorter), in chunk order (z, y, x), with each chunk's blocks;
// count[k] boxes along axis k.
struct Chunks {
  std::vector<ChunkBox> box;
  std::vector<std::vector<uint8_t>> image, seeds;
  std::array<int, 3> count;

  Chunks(const Picture &p, std::array<int, 3> size)
      : count{(p.W + size[0] - 1) / size[0], (p.H + size[1] - 1) / size[1],
              (p.D + size[2] - 1) / size[2]} {
    for (int z0 = 0; z0 < p.D; z0 += size[2])
      for (int y0 = 0; y0 < p.H; y0 += size[1])
        for (int x0 = 0; x0 < p.W; x0 += size[0]) {
          const ChunkBox b = box_of(p, x0, y0, z0, std::min(x0 + size[0], p.W),
                                    std::min(y0 + size[1], p.H), std::min(z0 + size[2], p.D));
          Blocks k = blocks_of(p, b);
          box.push_back(b);
          image.push_back(std::move(k.image));
          seeds.push_back(std::move(k.seeds));
        }
  }
  std::vector<std::string> summaries(const std::vector<std::string> *widths) const {
    std::vector<std::string> s;
    for (size_t c = 0; c < box.size(); c++)
      s.push_back(chunk_summary(box[c], image[c].data(), seeds[c].data(),
                                widths ? &(*widths)[c] : nullptr));
    return s;
  }
  // The labels of every pixel from each chunk's result (and width) frame;
  // the labels from the chunk's forest frame must be the same.
  std::vector<uint8_t> labels(const Picture &p, const std::vector<std::string> &results,
                              const std::vector<std::string> *widths) const {
    std::vector<uint8_t> out(size_t(p.N()), 0);
    for (size_t c = 0; c < box.size(); c++) {
      const ChunkBox &b = box[c];
      const std::string *width = widths ? &(*widths)[c] : nullptr;
      const std::vector<uint8_t> l =
          chunk_labels(b, image[c].data(), seeds[c].data(), results[c], width);
      std::string forest;
      EXPECT_EQ(chunk_summary(b, image[c].data(), seeds[c].data(), width, &forest),
                chunk_summary(b, image[c].data(), seeds[c].data(), width));
      EXPECT_EQ(chunk_forest_labels(b, seeds[c].data(), results[c], forest), l) << "chunk " << c;
      EXPECT_EQ(l.size(), size_t((b.x1 - b.x0) * (b.y1 - b.y0) * (b.z1 - b.z0)));
      size_t k = 0;
      for (int64_t z = b.z0; z < b.z1; z++)
        for (int64_t y = b.y0; y < b.y1; y++)
          for (int64_t x = b.x0; x < b.x1 && k < l.size(); x++)
            out[size_t(x + y * p.W + z * p.W * p.H)] = l[k++];
    }
    return out;
  }
};

}  // namespace chunked_fixture
