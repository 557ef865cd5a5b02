// The octree of the chunked cut: chunk summaries merged block by block, the
// global step on the top level, the blocks' frames split back down. The
// chunks' labels against the program's (MSF_Kruskal, with and without the
// reconstruction); every block's summary against chunk_summary of the block
// as one chunk, and every block's frames against chunk_labels of it; merged
// summaries never larger than their children; refusals of malformed merge
// and split inputs, in the library and through tarnfell-chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chunked_fixture.hpp"
#include "src/chunk_command.hpp"
#include "src/chunked.hpp"

namespace {

using namespace chunked_fixture;

// ---- The octree over a chunking ---------------------------------------------

// Level 0 holds the chunks; each level above groups the nodes of the one
// below 2 x 2 x 2 by their box index (fewer at the grid's far faces).
struct Octree {
  // Boxes of one level are stored x fastest, then y, then z, the order of the chunks themselves.
  // Each level's nodes can therefore be numbered by box index and grouped again for the next
  // level.
  std::vector<std::vector<ChunkBox>> box;                  // by level, node
  // The entry for level 0 is empty, so that children[l] and box[l] speak of the same level. The
  // order inside a node's list is the order in which its children go to chunk_merge and in which
  // chunk_split's parts are handed back.
  std::vector<std::vector<std::vector<size_t>>> children;  // by level, node: nodes one level down
  size_t top() const { return box.size() - 1; }
};

// `levels` levels at most (chunks included), fewer once a level has one node.
Octree octree_of(const Chunks &ch, size_t levels) {
  // Builds the levels bottom up from the boxes alone. A grid of 4 x 3 x 1 chunks gives 2 x 2 x 1
  // blocks above it, then a single block if `levels` allows a third level.
  Octree t;
  t.box.push_back(ch.box);
  t.children.emplace_back();
  std::array<int, 3> count = ch.count;
  // The count along an axis is halved and rounded up, so it shrinks until it is 1 and the loop
  // ends even for a very large `levels`. A chunking of one chunk adds no level, which leaves top()
  // at 0.
  while (t.box.size() < levels && t.box.back().size() > 1) {
    const std::array<int, 3> up = {(count[0] + 1) / 2, (count[1] + 1) / 2, (count[2] + 1) / 2};
    std::vector<ChunkBox> boxes;
    std::vector<std::vector<size_t>> kids;
    for (int bz = 0; bz < up[2]; bz++)
      for (int by = 0; by < up[1]; by++)
        for (int bx = 0; bx < up[0]; bx++) {
          // The upper bounds clip a block at the far faces. With 4 x 3 chunks, block 0 takes
          // chunks 0, 1, 4 and 5, while block 2 finds one row left and takes 8 and 9. The list is
          // never empty, because 2 * bx is below count[0] for every bx below up[0], and likewise
          // on the other axes.
          std::vector<size_t> k;
          for (int z = 2 * bz; z < std::min(2 * bz + 2, count[2]); z++)
            for (int y = 2 * by; y < std::min(2 * by + 2, count[1]); y++)
              for (int x = 2 * bx; x < std::min(2 * bx + 2, count[0]); x++)
                k.push_back(size_t(x + count[0] * (y + count[1] * z)));
          // The first child's box is the starting value, which also carries over the grid's size
          // and the colour flag. The loop then only widens the six bounds. The children fill the
          // resulting box without gaps, since they are neighbours in the chunk grid.
          ChunkBox b = t.box.back()[k.front()];
          for (size_t i : k) {
            const ChunkBox &c = t.box.back()[i];
            b.x0 = std::min(b.x0, c.x0), b.y0 = std::min(b.y0, c.y0), b.z0 = std::min(b.z0, c.z0);
            b.x1 = std::max(b.x1, c.x1), b.y1 = std::max(b.y1, c.y1), b.z1 = std::max(b.z1, c.z1);
          }
          boxes.push_back(b);
          kids.push_back(std::move(k));
        }
    t.box.push_back(std::move(boxes));
    t.children.push_back(std::move(kids));
    // The next round numbers its children by this level's counts, so this must follow the grouping
    // that still used the old ones.
    count = up;
  }
  return t;
}

// Copies the strings at the given indices, in the given order, so callers may alter or reorder the
// result without touching the level it came from.
std::vector<std::string> gather(const std::vector<std::string> &level,
                                const std::vector<size_t> &which) {
  std::vector<std::string> out;
  for (size_t i : which) out.push_back(level[i]);
  return out;
}

// One pass through the octree: the leaves' summaries merged up, the global
// step on the top level, its frames split down. Summaries and frames of
// every node, by level.
struct Pass {
  // Both are indexed [level][node] like Octree::box. The summaries are filled from level 0 upwards
  // and the frames from the top downwards.
  std::vector<std::vector<std::string>> summary, frame;
};

// `widest` chooses the kind of frame: widths when true, results (labels and rejected edges) when
// false. The leaves must be of the matching kind: summaries made without widths for the first,
// and, under the reconstruction, summaries made with the leaves' width frames for the second.
Pass through(const Octree &t, std::vector<std::string> leaves, bool widest) {
  Pass s;
  s.summary.push_back(std::move(leaves));
  // A level is merged from the summaries just below it, so the levels must go in rising order.
  // With a single level this loop and the one going down do nothing, and the frames come straight
  // from chunk_global.
  for (size_t l = 1; l <= t.top(); l++) {
    s.summary.emplace_back();
    for (const std::vector<size_t> &k : t.children[l])
      s.summary[l].push_back(chunk_merge(gather(s.summary[l - 1], k)));
  }
  s.frame.resize(t.box.size());
  s.frame[t.top()] = chunk_global(s.summary[t.top()], widest);
  // Splitting a block's frame needs its children's summaries, which is why the upward pass keeps
  // every level. The condition l >= 1 ends the loop before the unsigned index could wrap below 0.
  for (size_t l = t.top(); l >= 1; l--) {
    // The slots must exist beforehand because blocks do not fill them in sequence: in a grid 4
    // chunks wide, block 0 writes slots 0, 1, 4 and 5 before block 1 writes 2 and 3.
    s.frame[l - 1].resize(t.box[l - 1].size());
    for (size_t j = 0; j < t.children[l].size(); j++) {
      const std::vector<size_t> &k = t.children[l][j];
      const std::vector<std::string> parts =
          chunk_split(gather(s.summary[l - 1], k), s.frame[l][j], widest);
      EXPECT_EQ(parts.size(), k.size());
      // The second bound keeps a wrong number of parts a reported failure rather than a read past
      // the end.
      for (size_t i = 0; i < k.size() && i < parts.size(); i++) s.frame[l - 1][k[i]] = parts[i];
    }
  }
  return s;
}

// ---- The summary layout, for comparing summaries and altering frames --------

uint64_t u64_at(const std::string &s, size_t at) {
  // Reads eight bytes, lowest first. The cast to uint8_t keeps a byte of 128 or more from being
  // sign-extended over the higher ones, and at() throws std::out_of_range if the string is too
  // short.
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= uint64_t(uint8_t(s.at(at + size_t(i)))) << (8 * i);
  return v;
}

// The counterpart of u64_at. It overwrites and never extends, so the string must already reach at
// + 8.
void put_u64(std::string &s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; i++) s.at(at + size_t(i)) = char(v >> (8 * i));
}

// Offsets of a summary's parts: magic and version (8), geometry (80), then
// the counted terminals (8 each), paths and cross edges (32 each).
struct Layout {
  // A part's records begin 8 bytes after its count, which the three accessors below add. They do
  // not check the index against the count.
  size_t terms, paths, cross;  // offsets of the counts
  uint64_t nterms, npaths, ncross;
  size_t term(size_t i) const { return terms + 8 + 8 * i; }
  size_t path(size_t i) const { return paths + 8 + 32 * i; }
  size_t edge(size_t i) const { return cross + 8 + 32 * i; }
};

// Each offset depends on the counts before it, so the summary must be well formed. With 8
// terminals and 5 paths, the path count lies at 88 + 8 + 64 = 160 and the cross edge count at 160
// + 8 + 160 = 328. The final check catches bytes left over or absent.
Layout layout(const std::string &s) {
  Layout l;
  l.terms = 88;
  l.nterms = u64_at(s, l.terms);
  l.paths = l.terms + 8 + 8 * l.nterms;
  l.npaths = u64_at(s, l.paths);
  l.cross = l.paths + 8 + 32 * l.npaths;
  l.ncross = u64_at(s, l.cross);
  EXPECT_EQ(s.size(), l.cross + 8 + 32 * l.ncross);
  return l;
}

// The summary with its path records in byte order: two summaries of one box
// may list their paths in different orders, nothing else.
std::string paths_sorted(const std::string &s) {
  // The records are compared as raw bytes, which is no numeric order but is the same for both
  // summaries, and that is enough. The terminals and the cross edges are left in place, so a
  // difference in their order still fails the comparison.
  const Layout l = layout(s);
  std::vector<std::string> records;
  for (size_t i = 0; i < l.npaths; i++) records.push_back(s.substr(l.path(i), 32));
  std::sort(records.begin(), records.end());
  std::string out = s.substr(0, l.path(0));
  for (const std::string &r : records) out += r;
  return out + s.substr(l.cross);
}

// ---- Labels through the octree equal the program's --------------------------

struct Chunking {
  std::array<int, 3> size;
  // Two levels stop at one layer of blocks, so chunk_global gets several blocks; with ALL the
  // merging goes on until it gets a single one.
  size_t levels;  // of the octree, chunks included
};

// One picture with the chunkings it is cut by. Where random_seeds is 0, the seeds come from
// `fixed` alone, each given as x, y, z and label.
struct OctreeCase {
  const char *name;
  int W, H, D;
  bool colour;
  Fill fill;
  int labels, random_seeds;
  std::vector<Seed> fixed;
  std::vector<Chunking> chunkings;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in place of a dump
// of the object's bytes.
void PrintTo(const OctreeCase &c, std::ostream *os) { *os << c.name; }

// Far above what these grids need: 20 chunks along an axis go 20, 10, 5, 3, 2, 1, which is 6
// levels.
constexpr size_t ALL = 99;  // levels up to a single block: the whole grid

// clang-format off
const std::vector<OctreeCase> kOctreeCuts = {
    {"grey_noise", 23, 17, 1, false, NOISE, 3, 5, {},
     {{{3, 2, 1}, 2}, {{3, 2, 1}, 3}, {{1, 1, 1}, 3}, {{2, 3, 1}, ALL}, {{5, 17, 1}, 2}}},
    {"grey_few", 20, 15, 1, false, FEW, 3, 4, {},
     {{{2, 2, 1}, 3}, {{1, 1, 1}, 2}, {{3, 4, 1}, ALL}, {{20, 1, 1}, 3}}},
    {"colour_noise", 19, 13, 1, true, NOISE, 4, 6, {},
     {{{3, 3, 1}, 3}, {{1, 2, 1}, 2}, {{2, 2, 1}, ALL}}},
    {"colour_few", 14, 11, 1, true, FEW, 2, 4, {}, {{{2, 2, 1}, 3}, {{1, 1, 1}, ALL}}},
    {"grey_3d_noise", 9, 7, 5, false, NOISE, 5, 7, {},
     {{{2, 2, 2}, 2}, {{1, 1, 1}, 3}, {{2, 3, 1}, ALL}}},
    {"grey_3d_few", 7, 11, 3, false, FEW, 4, 6, {}, {{{2, 2, 1}, 3}, {{1, 2, 1}, ALL}}},
    {"flat_3d", 6, 5, 4, false, FLAT, 3, 4, {}, {{{1, 1, 1}, 3}, {{2, 2, 2}, ALL}}},
    {"blobs", 24, 18, 1, false, BLOBS, 3, 5, {}, {{{2, 2, 1}, 3}, {{3, 3, 1}, ALL}}},
    {"blobs_3d", 8, 9, 6, false, BLOBS, 3, 5, {}, {{{2, 2, 2}, 3}, {{1, 3, 2}, ALL}}},
    {"serpentine", 31, 21, 1, false, SERPENT, 3, 0,
     {{0, 0, 0, 1}, {15, 10, 0, 1}, {30, 20, 0, 2}, {5, 1, 0, 3}, {28, 17, 0, 3}},
     {{{2, 2, 1}, 3}, {{4, 3, 1}, ALL}}},
    {"seeds_on_block_faces", 16, 12, 1, false, NOISE, 4, 0,
     {{3, 3, 0, 1}, {4, 4, 0, 2}, {4, 3, 0, 3}, {3, 4, 0, 4}, {0, 0, 0, 2}, {15, 11, 0, 1},
      {8, 0, 0, 3}, {7, 11, 0, 4}, {7, 7, 0, 2}, {8, 8, 0, 1}},
     {{{2, 2, 1}, 3}, {{1, 1, 1}, ALL}}},
};
// clang-format on

class OctreeCut : public ::testing::TestWithParam<OctreeCase> {};

// The expected labels come from MSF_Kruskal on the whole picture. Without the reconstruction one
// pass gives the results. With it, a first pass over plain summaries gives each node its width
// frame, and a second pass starts from leaf summaries made with those widths.
TEST_P(OctreeCut, GivesTheFlatFramesAndEveryBlockItsOwnSummaryAndLabels) {
  const OctreeCase &c = GetParam();
  const Picture p =
      make_picture(c.W, c.H, c.D, c.colour, c.fill, c.labels, c.random_seeds, c.fixed);
  for (bool geod : {false, true}) {
    const std::vector<uint8_t> expected = program_labels(p, geod);
    // program_labels leaves 0 for an output byte that belongs to no label, so a 0 here would mean
    // that the reference itself is unusable.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), 0), 0);  // every pixel reached
    for (const Chunking &k : c.chunkings) {
      SCOPED_TRACE(std::string(geod ? "-g, " : "") + "chunks " + std::to_string(k.size[0]) + "x" +
                   std::to_string(k.size[1]) + "x" + std::to_string(k.size[2]) + ", levels " +
                   std::to_string(k.levels));
      const Chunks ch(p, k.size);
      const Octree t = octree_of(ch, k.levels);
      ASSERT_GE(t.top(), 1u) << "no block: the case tests nothing";
      // Declared outside the branch because leaf_widths points into it and is used until the end
      // of the iteration.
      Pass widths;
      const std::vector<std::string> *leaf_widths = nullptr;
      if (geod) {
        const std::vector<std::string> plain = ch.summaries(nullptr);
        widths = through(t, plain, true);
        // The frames that come down the tree must equal, byte for byte, those of one global step
        // over all the chunks at once.
        EXPECT_EQ(widths.frame[0], chunk_global(plain, true));
        leaf_widths = &widths.frame[0];
      }
      const std::vector<std::string> leaves = ch.summaries(leaf_widths);
      const Pass results = through(t, leaves, false);
      EXPECT_EQ(results.frame[0], chunk_global(leaves, false));
      // Chunks::labels also rebuilds each chunk's labels from its forest frame and expects the
      // same, so this line tests both ways to the labels.
      EXPECT_EQ(ch.labels(p, results.frame[0], leaf_widths), expected);
      // Every block, as one chunk of its own.
      for (size_t l = 1; l <= t.top(); l++)
        for (size_t j = 0; j < t.box[l].size(); j++) {
          // These checks find the level at which a merge or split goes wrong, which the leaves'
          // labels alone would not show.
          SCOPED_TRACE("level " + std::to_string(l) + " block " + std::to_string(j));
          const ChunkBox &b = t.box[l][j];
          const Blocks blocks = blocks_of(p, b);
          const uint8_t *image = blocks.image.data(), *seeds = blocks.seeds.data();
          // A block read as one chunk needs the width frame of that block, which is the one the
          // first pass handed down to this node, not those of its leaves.
          const std::string *width = geod ? &widths.frame[l][j] : nullptr;
          // Sorted on both sides, since merging may list the same paths in another order than
          // summarising the block's pixels directly.
          EXPECT_EQ(paths_sorted(results.summary[l][j]),
                    paths_sorted(chunk_summary(b, image, seeds, width)));
          if (geod) {
            EXPECT_EQ(paths_sorted(widths.summary[l][j]),
                      paths_sorted(chunk_summary(b, image, seeds, nullptr)));
          }
          // Here the block's own frame is used before it is split, on the block's pixels, so an
          // error in a split further down cannot hide or cause a failure.
          EXPECT_EQ(chunk_labels(b, image, seeds, results.frame[l][j], width),
                    box_part(p, b, expected));
        }
    }
  }
}

// The case names serve as test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OctreeCut, ::testing::ValuesIn(kOctreeCuts),
                         [](const ::testing::TestParamInfo<OctreeCase> &i) {
                           return std::string(i.param.name);
                         });

// A block's summary is the same however its children are listed.
TEST(Merge, DoesNotDependOnTheChildrensOrder) {
  // 4 x 5 x 2 chunks, so the blocks have 8 children, or 4 in the last row. The few grey values
  // give many equal weights, where a dependence on the order would show most easily.
  const Picture p = make_picture(12, 10, 3, false, FEW, 3, 5, {});
  const Chunks ch(p, {3, 2, 2});
  const std::vector<std::string> s = ch.summaries(nullptr);
  const Octree t = octree_of(ch, 2);
  for (const std::vector<size_t> &k : t.children[1]) {
    // The children are tried reversed and then with the two halves of that list exchanged: 0 to 7
    // becomes 7 6 5 4 3 2 1 0, then 3 2 1 0 7 6 5 4. The comparison is of plain bytes, without
    // paths_sorted, so the order of the paths must not change either.
    std::vector<size_t> turned(k.rbegin(), k.rend());
    EXPECT_EQ(chunk_merge(gather(s, turned)), chunk_merge(gather(s, k)));
    std::rotate(turned.begin(), turned.begin() + turned.size() / 2, turned.end());
    EXPECT_EQ(chunk_merge(gather(s, turned)), chunk_merge(gather(s, k)));
  }
}

// ---- Merging never grows ------------------------------------------------------

TEST(Merge, GivesNoMoreBytesThanItsChildren) {
  struct Case {
    int W, H, D;
    bool colour;
    Fill fill;
    std::array<int, 3> size;
  };
  // One-pixel chunks, where cross edges are most of a summary, and larger ones.
  const std::vector<Case> cases = {
      {9, 7, 1, false, NOISE, {1, 1, 1}}, {9, 7, 1, false, FLAT, {1, 1, 1}},
      {8, 6, 1, true, NOISE, {1, 1, 1}},  {5, 4, 3, false, FEW, {1, 1, 1}},
      {5, 4, 3, false, FLAT, {1, 1, 1}},  {17, 13, 1, false, BLOBS, {3, 2, 1}},
      {7, 9, 5, false, NOISE, {2, 2, 2}}, {20, 3, 1, false, FEW, {1, 3, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + "x" + std::to_string(c.D) +
                 " fill " + std::to_string(c.fill));
    const Picture p = make_picture(c.W, c.H, c.D, c.colour, c.fill, 3, 4, {});
    const Chunks ch(p, c.size);
    // Merging up to the whole grid checks the bound at every level, including the top block, which
    // has no neighbour left to be joined to.
    const Octree t = octree_of(ch, ALL);
    const std::vector<std::string> plain = ch.summaries(nullptr);
    const Pass widths = through(t, plain, true);
    // Both passes are checked, the one over plain summaries and the one over summaries made with
    // widths. The second needs the leaf frames of the first, so `widths` has to be complete before
    // the list is built.
    for (const Pass &s : {widths, through(t, ch.summaries(&widths.frame[0]), false)})
      for (size_t l = 1; l <= t.top(); l++)
        for (size_t j = 0; j < t.box[l].size(); j++) {
          // The sum covers whole summaries, headers included. If it holds at each block, no level
          // of the tree has more bytes in total than the level below it.
          size_t children = 0;
          for (size_t i : t.children[l][j]) children += s.summary[l - 1][i].size();
          EXPECT_LE(s.summary[l][j].size(), children) << "level " << l << " block " << j;
        }
  }
}

// ---- Malformed merge and split inputs -----------------------------------------

// A 7 x 5 grey image in 2 x 2 chunks (4 x 3 of them) under blocks of up to
// 2 x 2 chunks: block 0 holds chunks 0, 1, 4, 5.
struct Tree {
  // The members are initialised in the order of their declaration and each uses earlier ones:
  // picture, chunks, tree, plain summaries, widths, summaries with widths, results. Moving one up
  // would read a member not yet built.
  Picture p = make_picture(7, 5, 1, false, NOISE, 2, 3, {});
  Chunks ch{p, {2, 2, 1}};
  // Two levels give four blocks: chunks 0 1 4 5, chunks 2 3 6 7, chunks 8 9 and chunks 10 11. The
  // last two hold fewer because the grid has three rows of chunks.
  Octree t = octree_of(ch, 2);
  std::vector<std::string> plain = ch.summaries(nullptr);
  Pass widths = through(t, plain, true);
  std::vector<std::string> summaries = ch.summaries(&widths.frame[0]);
  Pass results = through(t, summaries, false);

  // These are the summaries made with widths, which belong with the result frames. Tests of width
  // frames gather from `plain` instead.
  std::vector<std::string> kids(size_t j) const { return gather(summaries, t.children[1][j]); }
  const std::string &block(size_t j) const { return results.summary[1][j]; }
  const std::string &frame(size_t j) const { return results.frame[1][j]; }
};

// A result frame of so many terminal labels and these rejected edges.
std::string result_frame(const std::vector<uint32_t> &labels,
                         const std::vector<int64_t> &rejected) {
  // With 3 labels and 2 rejected edges, the labels fill bytes 16 to 27, the second count starts at
  // 28 without padding, and the frame ends at 52. Nothing is checked here, so that refused frames
  // can be built too.
  std::string s = "TFCR";
  // The length is given explicitly because the text holds zero bytes, at the first of which a
  // plain C string would end.
  s += std::string("\1\0\0\0", 4);
  s += std::string(8, '\0');
  put_u64(s, 8, labels.size());
  for (uint32_t v : labels)
    for (int i = 0; i < 4; i++) s.push_back(char(v >> (8 * i)));
  const size_t at = s.size();
  s += std::string(8 + 8 * rejected.size(), '\0');
  put_u64(s, at, rejected.size());
  // The conversion keeps the bits, so -1 is written as eight bytes of 255 and reads back as -1.
  for (size_t i = 0; i < rejected.size(); i++) put_u64(s, at + 8 + 8 * i, uint64_t(rejected[i]));
  return s;
}

std::vector<uint32_t> frame_labels(const std::string &result) {
  // The vector starts at zero, which the |= below relies on.
  std::vector<uint32_t> v(size_t(u64_at(result, 8)));
  for (size_t i = 0; i < v.size(); i++)
    for (int b = 0; b < 4; b++)
      v[i] |= uint32_t(uint8_t(result.at(16 + 4 * i + size_t(b)))) << (8 * b);
  return v;
}

std::vector<int64_t> frame_rejected(const std::string &result) {
  // The second count follows the labels directly, so its place depends on how many there are.
  const size_t at = 16 + 4 * size_t(u64_at(result, 8));
  std::vector<int64_t> v(size_t(u64_at(result, at)));
  for (size_t i = 0; i < v.size(); i++) v[i] = int64_t(u64_at(result, at + 8 + 8 * i));
  return v;
}

// Works on its own copy, so one good frame can serve for many altered ones.
std::string altered(std::string s, size_t at, char to) {
  s.at(at) = to;
  return s;
}

std::string with_u64(std::string s, size_t at, uint64_t v) {
  put_u64(s, at, v);
  return s;
}

TEST(MalformedOctreeInput, ThrowsChunkError) {
  // Starts from inputs that are accepted and changes one thing in each case, so that a refusal can
  // be traced to that change. The asserts first make sure that the picture offers what the changes
  // need, such as two keyed paths.
  const Tree f;
  ASSERT_EQ(f.t.children[1].size(), 4u);
  ASSERT_EQ(f.t.children[1][0], (std::vector<size_t>{0, 1, 4, 5}));
  const std::vector<std::string> kids = f.kids(0);
  // Replaces one child in a fresh copy of block 0's four summaries.
  auto with = [&](size_t i, std::string frame) {
    std::vector<std::string> k = kids;
    k[i] = std::move(frame);
    return k;
  };
  const std::string &S = kids[3];  // chunk 5, inside the grid: terminals on all four faces
  const Layout L = layout(S);
  ASSERT_GE(L.npaths, 2u);
  // Two paths keyed by grid edges, for a key named twice.
  std::vector<size_t> keyed;
  // The field at offset 16 of a path is its key, and a negative one names no grid edge.
  for (size_t i = 0; i < L.npaths; i++)
    if (int64_t(u64_at(S, L.path(i) + 16)) >= 0) keyed.push_back(i);
  ASSERT_GE(keyed.size(), 2u);
  // Starts at the count, meaning none found. The second end, at offset 8, is negative where a path
  // has no second pixel.
  size_t inner = L.npaths;  // a path between two pixels
  for (size_t i = 0; i < L.npaths && inner == L.npaths; i++)
    if (int64_t(u64_at(S, L.path(i) + 8)) >= 0) inner = i;
  ASSERT_LT(inner, L.npaths);
  // Chunk 2, of block 1: inside neither chunk 5's box nor block 0.
  const int64_t elsewhere = int64_t(u64_at(f.summaries[2], layout(f.summaries[2]).term(0)));
  // Eight pixels across still give 4 x 3 chunks, so chunk 5 has the same box in both pictures and
  // its summary differs in the grid it names.
  const Picture wider = make_picture(8, 5, 1, false, NOISE, 2, 3, {});
  const std::vector<std::string> other_grid = Chunks(wider, {2, 2, 1}).summaries(nullptr);

  const std::string &R = f.frame(0);
  const std::vector<uint32_t> labels = frame_labels(R);
  ASSERT_EQ(labels.size(), layout(f.block(0)).nterms);
  // A child's path that block 0's own Kruskal rejects: in the child's frame,
  // not in the block's.
  int64_t dropped = -1;
  // Any such edge will do. The binary search relies on the rejected edges of a frame being in
  // increasing order, a rule the table below tests as well.
  for (size_t i = 0; i < 4 && dropped < 0; i++)
    for (int64_t e : frame_rejected(f.results.frame[0][f.t.children[1][0][i]])) {
      const std::vector<int64_t> up = frame_rejected(R);
      if (!std::binary_search(up.begin(), up.end(), e)) dropped = e;
    }
  ASSERT_GE(dropped, 0) << "block 0 rejects no path: pick another picture";
  // If both frames had the same length, the case that swaps them would no longer test a frame that
  // cannot fit.
  ASSERT_NE(f.frame(1).size(), R.size());
  const std::vector<std::string> plain_kids = gather(f.plain, f.t.children[1][0]);
  const std::string &B = f.widths.frame[1][0];
  const std::vector<std::string> top = f.results.summary[1];

  using Call = std::function<void()>;
  // The three helpers capture their arguments by value, so each entry of the table owns its
  // altered input and nothing runs before the loop at the end.
  auto merge = [](std::vector<std::string> k) { return Call([k] { chunk_merge(k); }); };
  auto split = [](std::vector<std::string> k, std::string frame, bool widest) {
    return Call([k, frame, widest] { chunk_split(k, frame, widest); });
  };
  auto global = [](std::vector<std::string> s) { return Call([s] { chunk_global(s, false); }); };
  // Some entries need their numbers. Chunk 5 spans 2 to 4 on x; bytes 32 and 56 hold these bounds,
  // which become 3 and 5. A path count of 2^60 times 32 bytes is 2^65, which wraps to 0 in 64
  // bits, so a size check by plain multiplication would be fooled. The shortened cross edge list
  // drops its last record along with the count, so the length agrees and the content must give it
  // away.
  const std::vector<std::pair<const char *, Call>> cases = {
      {"merge of nothing", merge({})},
      {"child cut short", merge(with(3, S.substr(0, S.size() - 1)))},
      {"child with a trailing byte", merge(with(3, S + '\0'))},
      {"child's version", merge(with(3, altered(S, 4, 2)))},
      {"result frame as a child", merge(with(3, f.results.frame[0][5]))},
      {"width frame as a child", merge(with(3, f.widths.frame[0][5]))},
      {"child twice", merge({kids[0], kids[1], kids[2], kids[3], kids[3]})},
      {"three children of four", merge({kids[0], kids[1], kids[2]})},
      {"children without the block's first corner", merge({kids[1], kids[2], kids[3]})},
      {"children with a gap", merge({f.summaries[0], f.summaries[2]})},
      {"child of another grid", merge(with(3, other_grid[5]))},
      {"child of a colour grid", merge(with(3, altered(S, 80, 1)))},
      {"child with a bad colour flag", merge(with(3, altered(S, 80, 2)))},
      {"child's box moved", merge(with(3, with_u64(S, 8 + 24, 3)))},
      {"child's box grown", merge(with(3, with_u64(S, 8 + 48, 5)))},
      {"terminal moved inside", merge(with(3, with_u64(S, L.term(0), u64_at(S, L.term(0)) + 1)))},
      {"terminal count", merge(with(3, with_u64(S, L.terms, L.nterms - 1)))},
      {"huge path count", merge(with(3, with_u64(S, L.paths, uint64_t(1) << 60)))},
      {"path end elsewhere", merge(with(3, with_u64(S, L.path(inner), uint64_t(elsewhere))))},
      {"path to itself", merge(with(3, with_u64(S, L.path(inner), u64_at(S, L.path(inner) + 8))))},
      {"path from the root reversed", merge(with(3, with_u64(S, L.path(inner), uint64_t(-1))))},
      {"key named twice",
       merge(with(3, with_u64(S, L.path(keyed[1]) + 16, u64_at(S, L.path(keyed[0]) + 16))))},
      {"key outside the box", merge(with(3, with_u64(S, L.path(keyed[0]) + 16, 0)))},
      {"key past the grid", merge(with(3, with_u64(S, L.path(keyed[0]) + 16, 1000000)))},
      {"label on an inner path", merge(with(3, altered(S, L.path(inner) + 28, 1)))},
      {"cross edge's far end",
       merge(with(3, with_u64(S, L.edge(0) + 8, u64_at(S, L.edge(0) + 8) + 1)))},
      {"cross edge's number",
       merge(with(3, with_u64(S, L.edge(0) + 16, u64_at(S, L.edge(1) + 16))))},
      {"cross edges swapped", merge(with(3, S.substr(0, L.edge(0)) + S.substr(L.edge(1), 32) +
                                                S.substr(L.edge(0), 32) + S.substr(L.edge(2))))},
      {"cross edge's spare field", merge(with(3, altered(S, L.edge(0) + 28, 1)))},
      {"cross edge count",
       merge(with(3, with_u64(S, L.cross, L.ncross - 1).substr(0, S.size() - 32)))},
      {"block frame cut short", split(kids, R.substr(0, R.size() - 1), false)},
      {"block frame with a trailing byte", split(kids, R + '\0', false)},
      {"width frame for results", split(kids, B, false)},
      {"result frame for widths", split(plain_kids, R, true)},
      {"summary for a block frame", split(kids, f.block(0), false)},
      {"frame of another block", split(kids, f.frame(1), false)},
      {"width frame of another block", split(plain_kids, f.widths.frame[1][1], true)},
      {"frame of the block for fewer children", split({kids[0], kids[1]}, R, false)},
      {"children twice", split({kids[0], kids[0], kids[1], kids[2], kids[3]}, R, false)},
      {"label above 255",
       split(kids, result_frame(std::vector<uint32_t>(labels.size(), 256), {}), false)},
      {"labels against the seeds' own",
       split(kids, result_frame(std::vector<uint32_t>(labels.size(), 77), {}), false)},
      {"rejected edge of no block path", split(kids, result_frame(labels, {dropped}), false)},
      {"rejected edge past the grid", split(kids, result_frame(labels, {1000000}), false)},
      {"rejected edges decreasing", split(kids, result_frame(labels, {9, 4}), false)},
      {"rejected edge twice", split(kids, result_frame(labels, {4, 4}), false)},
      {"rejected root edge", split(kids, result_frame(labels, {-1}), false)},
      {"global without a block", global({top[0], top[1], top[2]})},
      {"global with a block twice", global({top[0], top[1], top[2], top[3], top[3]})},
      {"global with a block and its chunk",
       global({top[0], top[1], top[2], top[3], f.summaries[0]})},
      {"global of one block", global({top[0]})},
  };
  // A different exception type fails the check just as a call that returns does.
  for (const auto &[name, call] : cases) EXPECT_THROW(call(), ChunkError) << name;
  // The inputs unaltered go through.
  EXPECT_NO_THROW(chunk_split(kids, R, false));
  EXPECT_NO_THROW(chunk_split(plain_kids, B, true));
  // A frame rebuilt by result_frame from the block's own values is accepted, so the refusals of
  // hand-built frames above come from their values and not from how they are put together.
  EXPECT_NO_THROW(chunk_split(kids, result_frame(labels, frame_rejected(R)), false));
}

// A chunk's result frame rejects only edges of its own forest.
TEST(MalformedOctreeInput, LabelsRefuseARejectedEdgeOutsideTheChunksForest) {
  const Tree f;
  // A chunk in the grid's corner and one with neighbours on all four sides.
  for (size_t c : {size_t(0), size_t(5)}) {
    const std::vector<uint32_t> labels = frame_labels(f.results.frame[0][c]);
    std::vector<int64_t> rejected = frame_rejected(f.results.frame[0][c]);
    // Appended last, the number keeps the list increasing, so the order rule is met and the edge
    // itself has to be the ground for refusal. A 7 x 5 grid has 6 * 5 + 7 * 4 = 58 edges.
    rejected.push_back(1000000);  // after every edge of the grid
    auto labels_of = [&](const std::string &result) {
      chunk_labels(f.ch.box[c], f.ch.image[c].data(), f.ch.seeds[c].data(), result,
                   &f.widths.frame[0][c]);
    };
    // The same frame without the added edge must pass, or the refusals after it would prove
    // nothing.
    EXPECT_NO_THROW(labels_of(result_frame(labels, frame_rejected(f.results.frame[0][c]))));
    EXPECT_THROW(labels_of(result_frame(labels, rejected)), ChunkError) << c;
    // 300 does not fit in the byte that holds a pixel's label.
    EXPECT_THROW(labels_of(result_frame(std::vector<uint32_t>(labels.size(), 300), {})),
                 ChunkError);
    std::string forest;
    // Called for the forest frame alone, from which labels can be made without the image. That
    // second way has to refuse the same edge.
    chunk_summary(f.ch.box[c], f.ch.image[c].data(), f.ch.seeds[c].data(), &f.widths.frame[0][c],
                  &forest);
    EXPECT_THROW(chunk_forest_labels(f.ch.box[c], f.ch.seeds[c].data(), result_frame(labels, rejected),
                                     forest),
                 ChunkError)
        << c;
  }
}

// Every strict prefix of a merged summary or of a block's frame is refused;
// single altered bytes of the merge's and split's inputs are refused or give
// frames, never anything else.
TEST(MalformedOctreeInput, EveryTruncationThrowsAndNoAlteredByteCrashes) {
  const Tree f;
  const std::vector<std::string> &top = f.results.summary[1];
  for (size_t j = 0; j < top.size(); j++) {
    // Every length from 0 to one byte short is tried, so the cuts fall inside each field and also
    // exactly between parts.
    for (size_t n = 0; n < top[j].size(); n++) {
      std::vector<std::string> s = top;
      s[j].resize(n);
      EXPECT_THROW(chunk_global(s, false), ChunkError) << "block " << j << " cut to " << n;
    }
    for (size_t n = 0; n < f.frame(j).size(); n++)
      EXPECT_THROW(chunk_split(f.kids(j), f.frame(j).substr(0, n), false), ChunkError)
          << "frame " << j << " cut to " << n;
    const std::string &B = f.widths.frame[1][j];
    // A width frame is split against the plain summaries it was computed from, otherwise the
    // refusal could have another cause than the cut.
    for (size_t n = 0; n < B.size(); n++)
      EXPECT_THROW(chunk_split(gather(f.plain, f.t.children[1][j]), B.substr(0, n), true),
                   ChunkError)
          << "width frame " << j << " cut to " << n;
  }
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(17);
  // Lets a ChunkError count as a proper refusal. Any other exception passes through and fails the
  // EXPECT_NO_THROW around the call.
  auto refused_or_done = [](const std::function<void()> &call) {
    try {
      call();
    } catch (const ChunkError &) {
    }
  };
  // The remainder of i by 4 picks the kind of round: 0 alters a child and 1 the block's frame for
  // results, 2 a child and 3 the frame for widths. Each gets 100 rounds.
  for (int i = 0; i < 400; i++) {
    const size_t j = rng() % 4;
    std::vector<std::string> kids = f.kids(j);
    std::string frame = i % 4 < 2 ? f.frame(j) : f.widths.frame[1][j];
    const bool widest = i % 4 >= 2;
    if (widest) kids = gather(f.plain, f.t.children[1][j]);
    // The byte is combined by exclusive or with a value from 1 to 255, never 0, so it really
    // changes.
    std::string *target = i % 2 == 0 ? &kids[rng() % kids.size()] : &frame;
    (*target)[rng() % target->size()] ^= char(1 + rng() % 255);
    // An altered child may be refused by the merge already, and then the split is not reached. In
    // the rounds that alter the frame the children are intact, so the split does see it.
    EXPECT_NO_THROW(refused_or_done([&] {
      chunk_merge(kids);
      chunk_split(kids, frame, widest);
    }));
  }
}

// ---- tarnfell-chunk merge and split --------------------------------------------

std::string framed(const std::vector<std::string> &frames) {
  // Each frame is preceded by its length in 8 bytes, lowest first: "abc" becomes 3, seven zero
  // bytes and the text, 11 bytes in all. Since nothing surrounds the list, two framed lists can
  // simply be joined.
  std::string s;
  for (const std::string &f : frames) {
    std::string length(8, '\0');
    put_u64(length, 0, f.size());
    s += length + f;
  }
  return s;
}

struct Ran {
  int status;
  std::string out, err;
};

std::string contents(FILE *f) {
  std::string s;
  // The file was left at its end by the writer. Rewinding also makes the change from writing to
  // reading valid on the same stream.
  std::rewind(f);
  // The int keeps a byte of 255 apart from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
  return s;
}

Ran run_command(std::vector<std::string> words, const std::string &input) {
  // The program name takes the place of argv[0]. It must go in before the pointers are taken, as
  // they point into these strings and the insertion moves them.
  words.insert(words.begin(), "tarnfell-chunk");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  // Ends the array with a null pointer, as main's argv does; it is not counted in the number
  // passed on.
  argv.push_back(nullptr);
  FILE *in = std::tmpfile(), *out = std::tmpfile(), *err = std::tmpfile();
  EXPECT_TRUE(in && out && err);
  if (!in || !out || !err) return Ran{-1, "", ""};
  std::fwrite(input.data(), 1, input.size(), in);
  // Without this the command would start reading at the end of its input.
  std::rewind(in);
  Ran r;
  r.status = chunk_command(int(words.size()), argv.data(), in, out, err);
  r.out = contents(out);
  r.err = contents(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return r;
}

TEST(ChunkCommand, MergesAndSplitsAsTheLibrary) {
  const Tree f;
  // The step reads exactly as many summaries as --chunks says, here the four of block 0. For a
  // split, the block's frame follows them.
  const std::vector<std::string> grid = {"--grid", "7,5,1", "--chunks", "4"};
  auto words = [&](const char *step, bool widest) {
    std::vector<std::string> w = {step};
    w.insert(w.end(), grid.begin(), grid.end());
    if (widest) w.push_back("--widest");
    return w;
  };
  // The expected output is the library's result for the same block, framed, so the command may add
  // nothing of its own.
  const Ran merged = run_command(words("merge", false), framed(f.kids(0)));
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.out, framed({f.block(0)}));
  const Ran split = run_command(words("split", false), framed(f.kids(0)) + framed({f.frame(0)}));
  EXPECT_EQ(split.status, 0) << split.err;
  EXPECT_EQ(split.out, framed(gather(f.results.frame[0], f.t.children[1][0])));
  const std::vector<std::string> plain = gather(f.plain, f.t.children[1][0]);
  // The --widest split takes the plain summaries, as the library does.
  const Ran widths =
      run_command(words("split", true), framed(plain) + framed({f.widths.frame[1][0]}));
  EXPECT_EQ(widths.status, 0) << widths.err;
  EXPECT_EQ(widths.out, framed(gather(f.widths.frame[0], f.t.children[1][0])));
}

TEST(ChunkCommand, WritesTheForestAndLabelsFromItAsTheLibrary) {
  const Tree f;
  const size_t c = 5;
  const ChunkBox &b = f.ch.box[c];
  // Gives "2,2,0,4,4,1" for chunk 5: the first corner, then the corner just past the box.
  const std::string box = std::to_string(b.x0) + "," + std::to_string(b.y0) + ",0," +
                          std::to_string(b.x1) + "," + std::to_string(b.y1) + ",1";
  const std::string image(f.ch.image[c].begin(), f.ch.image[c].end());
  const std::string seeds(f.ch.seeds[c].begin(), f.ch.seeds[c].end());
  const std::string &width = f.widths.frame[0][c], &result = f.results.frame[0][c];
  std::string forest;
  const std::string summary =
      chunk_summary(b, f.ch.image[c].data(), f.ch.seeds[c].data(), &width, &forest);
  const std::vector<std::string> where = {"--grid", "7,5,1", "--box", box};
  auto words = [&](std::vector<std::string> w) {
    // The options go after the step's name, which has to stay the first word.
    w.insert(w.begin() + 1, where.begin(), where.end());
    return w;
  };
  // With --geodesic the width frame follows the image and the seeds. With --forest the output
  // holds a second frame, the forest.
  const Ran made = run_command(words({"summary", "--geodesic", "--forest"}), framed({image, seeds, width}));
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, framed({summary, forest}));
  // The labels are made from the seeds, the result and the forest; no image is given.
  const Ran labelled = run_command(words({"labels", "--forest"}), framed({seeds, result, forest}));
  EXPECT_EQ(labelled.status, 0) << labelled.err;
  const std::vector<uint8_t> want =
      chunk_labels(b, f.ch.image[c].data(), f.ch.seeds[c].data(), result, &width);
  // The labels are written as bare bytes, one a pixel, with no length in front.
  EXPECT_EQ(labelled.out, std::string(want.begin(), want.end()));
  const std::vector<std::pair<std::vector<std::string>, const char *>> refused = {
      {words({"widest", "--forest"}), "--forest is for summary and labels"},
      {words({"labels", "--forest", "--geodesic"}), "--geodesic is for summary"},
  };
  for (const auto &[w, says] : refused) {
    const Ran r = run_command(w, framed({image, seeds}));
    EXPECT_EQ(r.status, 1) << says;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  // The summary is a well-formed frame of the wrong kind, so the message must name both kinds.
  const Ran other = run_command(words({"labels", "--forest"}), framed({seeds, result, summary}));
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("forest frame expected, a summary frame given"), std::string::npos)
      << other.err;
}

TEST(ChunkCommand, ReportsItsPeakMemoryOnlyWhenAskedAndOnlyOnSuccess) {
  const Tree f;
  const std::vector<std::string> merge = {"merge", "--grid", "7,5,1", "--chunks", "4"};
  const Ran quiet = run_command(merge, framed(f.kids(0)));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  std::vector<std::string> asked = merge;
  asked.push_back("--peak");
  const Ran told = run_command(asked, framed(f.kids(0)));
  EXPECT_EQ(told.status, 0);
  // The report goes to the error stream, and the frames on the output must not change because of
  // it.
  EXPECT_EQ(told.out, quiet.out);
  long long bytes = 0;
  char rest = 0;
  // sscanf returns 1 only if the number was read and nothing but white space follows; any further
  // text would fill `rest` and give 2.
  ASSERT_EQ(std::sscanf(told.err.c_str(), "peak %lld\n%c", &bytes, &rest), 1) << told.err;
  EXPECT_GT(bytes, 1 << 20);  // a process holds at least its libraries
  // The stray byte makes the run fail after --peak was accepted, and the report must then be
  // absent.
  const Ran failed = run_command(asked, framed(f.kids(0)) + "x");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.find("peak"), std::string::npos) << failed.err;
}

TEST(ChunkCommand, RefusesBadMergeAndSplitInputsWithOneLine) {
  const Tree f;
  // Framed once and reused: the cases for a split append the block's frame, a foreign one or an
  // extra byte to the same children.
  const std::string kids = framed(f.kids(0)), frame = framed({f.frame(0)});
  struct Case {
    std::vector<std::string> words;
    std::string input;
    const char *says;  // a part of the line
  };
  // The four framed children are met with counts of 5, where the input ends early, and of 3, where
  // a frame is left over. Chunks 0 and 2 leave the place of chunk 1 open between them, so they
  // tile no box.
  const std::vector<Case> cases = {
      {{"merge", "--grid", "7,5,1", "--chunks", "0"}, kids, "--chunks must be at least 1"},
      {{"merge", "--grid", "7,5,1", "--chunks", "4", "--widest"}, kids, "--widest"},
      {{"merge", "--grid", "8,5,1", "--chunks", "4"}, kids, "not --grid 8,5,1"},
      {{"merge", "--grid", "7,5", "--chunks", "4"}, kids, "expected 3 integers"},
      {{"merge", "--grid", "7,5,1", "--chunks", "5"}, kids, "ended early"},
      {{"merge", "--grid", "7,5,1", "--chunks", "3"}, kids, "more than the step's frames"},
      {{"merge", "--grid", "7,5,1", "--chunks", "2"},
       framed({f.summaries[0], f.summaries[2]}),
       "do not tile a box"},
      {{"merge", "--grid", "7,5,1", "--chunks", "1"},
       framed({f.frame(0)}),
       "summary frame expected, a result frame given"},
      {{"split", "--grid", "7,5,1", "--chunks", "4"}, kids, "ended early"},
      {{"split", "--grid", "7,5,1", "--chunks", "4"},
       kids + framed({f.frame(1)}),
       "does not fit the block"},
      {{"split", "--grid", "7,5,1", "--chunks", "4", "--widest"},
       kids + frame,
       "width frame expected, a result frame given"},
      {{"split", "--grid", "7,5,1", "--chunks", "4"},
       kids + frame + "x",
       "more than the step's frames"},
      {{"global", "--grid", "7,5,1", "--chunks", "3"},
       framed({f.block(0), f.block(1), f.block(2)}),
       "do not tile the grid"},
  };
  for (const Case &c : cases) {
    const Ran r = run_command(c.words, c.input);
    // The command as typed, to tell the cases apart when one fails.
    std::string line = c.words[0];
    for (size_t i = 1; i < c.words.size(); i++) line += " " + c.words[i];
    EXPECT_EQ(r.status, 1) << line;
    // A refused input must leave no partial frame for the next step to read.
    EXPECT_EQ(r.out, "") << line;
    // Searching backwards from position 0 can match there alone, so this tests that the message
    // begins with the program's name.
    EXPECT_EQ(r.err.rfind("tarnfell-chunk", 0), 0u) << line << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << line << ": " << r.err;
  }
}

}  // namespace
