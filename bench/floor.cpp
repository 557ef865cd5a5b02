// The benchmark's floor: what a seeded Kruskal cut of the same input costs on
// this machine when every phase is one tight loop over the bytes and keys it
// needs and nothing else. It reads the image and the seeds (one read of each
// file), weighs the edges (grey: the key |a - b| of the weight 255 - |a - b|;
// colour: the key dr^2 + dg^2 + db^2 of the weight maxi - that sum), sorts the
// keys by counting, joins union-find trees in that order unless both already
// carry a label, and labels every pixel with its root's label. It is not part
// of the program: the benchmark prints its time beside tarnfell's as the limit
// the program's phases could reach.
//
//   floor -i IMAGE (-s SEEDS | -m SEEDS) [-o MASK]
//
// Prints the processor time of the phases, then "Computation time : T seconds
// elapsed" as tarnfell does. With -o it writes the label mask (outside the
// time), which equals tarnfell -a 1's mask: the edges come in the same order
// (decreasing weight, equal weights by decreasing edge number), the joins stop
// after the same count, and a tree's pixels get the label of its seeds, which
// is what tarnfell's propagation from the seeds gives.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

[[noreturn]] void die(const char *what, const char *name) {
  fprintf(stderr, "floor: %s %s\n", what, name);
  exit(1);
}

// A raw P5 (2-D or 3-D) or P6 file read whole: its size and where its pixels start.
struct Pnm {
  std::vector<uint8_t> bytes;
  const uint8_t *pixels = nullptr;
  int rs = 0, cs = 0, ds = 1;
  bool colour = false;
};

// The next line of the header, which starts at *pos; *pos moves past it.
const char *header_line(const std::vector<uint8_t> &b, size_t *pos, const char *name) {
  const size_t start = *pos;
  while (*pos < b.size() && b[*pos] != '\n') ++*pos;
  if (*pos >= b.size()) die("truncated header in", name);
  ++*pos;
  return reinterpret_cast<const char *>(&b[start]);
}

Pnm read_pnm(const char *name) {
  Pnm img;
  FILE *f = fopen(name, "rb");
  struct stat st;
  if (f == nullptr || fstat(fileno(f), &st) != 0) die("cannot read", name);
  img.bytes.resize(size_t(st.st_size) + 1);  // the extra byte ends the last header line
  if (fread(img.bytes.data(), 1, size_t(st.st_size), f) != size_t(st.st_size))
    die("cannot read", name);
  fclose(f);
  img.bytes.back() = 0;
  size_t pos = 0;
  const char *magic = header_line(img.bytes, &pos, name);
  if (strncmp(magic, "P5", 2) != 0 && strncmp(magic, "P6", 2) != 0)
    die("not a raw P5 or P6 file:", name);
  img.colour = magic[1] == '6';
  const char *line;
  while (*(line = header_line(img.bytes, &pos, name)) == '#') {
  }
  // The size line alone (sscanf would read on into the next line): "rs cs" or "rs cs ds".
  char size_line[64] = {0};
  for (size_t k = 0; k + 1 < sizeof size_line && line[k] != '\n'; k++) size_line[k] = line[k];
  const int fields = sscanf(size_line, "%d %d %d", &img.rs, &img.cs, &img.ds);
  if (fields < 2) die("no size line in", name);
  if (img.colour || fields != 3) img.ds = 1;
  header_line(img.bytes, &pos, name);  // the largest value, 255
  const size_t need = size_t(img.rs) * img.cs * img.ds * (img.colour ? 3 : 1);
  if (img.bytes.size() - 1 - pos < need) die("too few pixels in", name);
  img.pixels = &img.bytes[pos];
  return img;
}

// Walks the edges in decreasing number order, with the edge's smaller end
// pixel p and its kind (0: to p + rs, 1: to p + 1, 2: to p + rs * cs). The
// numbering is tarnfell's: per plane, the edges to the next row, row by row,
// then the edges to the next column, row by row, then (but in the last plane)
// the edges to the next plane.
template <typename Visit>
void edges_backwards(int rs, int cs, int ds, Visit visit) {
  const int P = rs * cs;
  for (int z = ds - 1; z >= 0; z--) {
    const int l = z * P;
    if (z < ds - 1)
      for (int p = l + P - 1; p >= l; p--) visit(p, 2);
    for (int y = cs - 1; y >= 0; y--)
      for (int p = l + y * rs + rs - 2; p >= l + y * rs; p--) visit(p, 1);
    for (int p = l + P - rs - 1; p >= l; p--) visit(p, 0);
  }
}

// The union-find forest is one int per pixel: a non-negative entry is the
// pixel's father, a negative one marks a root and holds -1 - (label << 6 |
// rank), so a find and the test of both trees' labels touch one array.
inline int find_root(int x, int *uf) {
  for (;;) {
    const int f = uf[x];
    if (f < 0) return x;
    const int g = uf[f];
    if (g < 0) return f;
    uf[x] = g;  // path halving: written only when the father is no root
    x = g;
  }
}

inline int root_label(int entry) { return (-1 - entry) >> 6; }

double seconds(clock_t a, clock_t b) { return double(b - a) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char **argv) {
  const char *image_name = nullptr, *seeds_name = nullptr, *mask_name = nullptr;
  bool mult = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-i") == 0)
      image_name = argv[i + 1];
    else if (strcmp(argv[i], "-s") == 0 || strcmp(argv[i], "-m") == 0) {
      seeds_name = argv[i + 1];
      mult = argv[i][1] == 'm';
    } else if (strcmp(argv[i], "-o") == 0)
      mask_name = argv[i + 1];
  }
  if (image_name == nullptr || seeds_name == nullptr) {
    fprintf(stderr, "usage: floor -i IMAGE (-s SEEDS | -m SEEDS) [-o MASK]\n");
    return 2;
  }

  const clock_t t0 = clock();
  const Pnm image = read_pnm(image_name);
  const Pnm seeds = read_pnm(seeds_name);
  const int rs = image.rs, cs = image.cs, ds = image.ds, P = rs * cs, N = P * ds;
  if (seeds.colour || seeds.rs != rs || seeds.cs != cs || seeds.ds != ds)
    die("seeds do not fit", seeds_name);
  // Seed labels per pixel: two-label rule above 155 -> 1, at most 99 -> 2;
  // multi-label rule every non-zero value.
  std::vector<uint8_t> mrk(N);
  int size_seeds = 0, nb_labels = mult ? 0 : 2;
  for (int i = 0; i < N; i++) {
    const int v = seeds.pixels[i];
    const int label = mult ? v : (v > 155 ? 1 : (v <= 99 ? 2 : 0));
    mrk[i] = uint8_t(label);
    size_seeds += label != 0;
    if (label > nb_labels) nb_labels = label;
  }
  const clock_t t1 = clock();

  // Keys in decreasing edge number order, so the counting sort below walks
  // the edges the same way and keeps equal keys in that order.
  const int64_t M64 =
      int64_t(ds) * rs * (cs - 1) + int64_t(ds) * cs * (rs - 1) + int64_t(ds - 1) * P;
  const int M = int(M64);
  std::vector<uint32_t> key(M);
  uint32_t maxkey = 0;
  {
    const int step[3] = {rs, 1, P};
    int j = 0;
    const uint8_t *g = image.pixels;
    if (!image.colour) {
      edges_backwards(rs, cs, ds, [&](int p, int kind) {
        const int a = g[p], b = g[p + step[kind]];
        key[j++] = uint32_t(a > b ? a - b : b - a);
      });
      maxkey = 255;
    } else {
      edges_backwards(rs, cs, 1, [&](int p, int kind) {
        const uint8_t *a = g + 3 * p, *b = g + 3 * (p + step[kind]);
        const int dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
        const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
        key[j++] = d;
        if (d > maxkey) maxkey = d;
      });
    }
  }
  const clock_t t2 = clock();

  // Counting sort by increasing key (decreasing weight); inside a key the
  // backward order of the walk, that is decreasing edge number, stays. The
  // sorted entries are the edges' smaller end pixel and kind, p << 2 | kind,
  // from a second walk rather than from a stored table.
  std::vector<uint32_t> order(M);
  {
    std::vector<int> start(size_t(maxkey) + 1, 0);
    for (int j = 0; j < M; j++) start[key[j]]++;
    int sum = 0;
    for (uint32_t k = 0; k <= maxkey; k++) {
      const int c = start[k];
      start[k] = sum;
      sum += c;
    }
    int j = 0;
    edges_backwards(rs, cs, ds, [&](int p, int kind) {
      order[start[key[j++]]++] = uint32_t(p) << 2 | uint32_t(kind);
    });
  }
  std::vector<uint32_t>().swap(key);
  const clock_t t3 = clock();

  // Union-find in sorted order; two labelled trees never join, and the joins
  // stop after N - size_seeds, as the program's forest does.
  std::vector<int> forest(N);
  for (int i = 0; i < N; i++) forest[i] = -1 - (int(mrk[i]) << 6);
  std::vector<uint8_t>().swap(mrk);
  {
    const int step[4] = {rs, 1, P, 0};
    int *uf = forest.data();
    // The sorted edges visit the pixels in no useful order: the end pixels'
    // entries are fetched far ahead, their fathers' (mostly the roots) half as far.
    const int joins = N - size_seeds, far = 64, near = 32;
    int done = 0;
    for (int j = 0; j < M && done < joins; j++) {
      if (j + far < M) {
        const uint32_t c = order[j + far];
        __builtin_prefetch(&uf[c >> 2]);
        __builtin_prefetch(&uf[(c >> 2) + step[c & 3]]);
      }
      if (j + near < M) {
        const uint32_t c = order[j + near];
        const int f1 = uf[c >> 2], f2 = uf[(c >> 2) + step[c & 3]];
        if (f1 >= 0) __builtin_prefetch(&uf[f1]);
        if (f2 >= 0) __builtin_prefetch(&uf[f2]);
      }
      const uint32_t c = order[j];
      const int p = int(c >> 2);
      const int r1 = find_root(p, uf), r2 = find_root(p + step[c & 3], uf);
      if (r1 == r2) continue;
      const int v1 = -1 - uf[r1], v2 = -1 - uf[r2];
      if ((v1 >> 6) != 0 && (v2 >> 6) != 0) continue;
      const int label = (v1 | v2) >> 6;  // at most one of them is non-zero
      const int rank1 = v1 & 63, rank2 = v2 & 63;
      if (rank1 > rank2) {
        uf[r2] = r1;
        uf[r1] = -1 - (label << 6 | rank1);
      } else {
        uf[r1] = r2;
        uf[r2] = -1 - (label << 6 | (rank2 + (rank1 == rank2)));
      }
      done++;
    }
  }
  const clock_t t4 = clock();

  // Labelling: every pixel takes its root's label, stored as tarnfell stores it.
  uint8_t table[256];
  table[0] = 0;
  for (int L = 1; L < 256; L++)
    table[L] = nb_labels > 1 ? uint8_t((L - 1) * 255 / (nb_labels - 1)) : 0;
  std::vector<uint8_t> mask(N);
  int *uf = forest.data();
  for (int i = 0; i < N; i++) mask[i] = table[root_label(uf[find_root(i, uf)])];
  const clock_t t5 = clock();

  printf("Phases : read %.6f, weights %.6f, sort %.6f, forest %.6f, labels %.6f seconds\n",
         seconds(t0, t1), seconds(t1, t2), seconds(t2, t3), seconds(t3, t4), seconds(t4, t5));
  if (mask_name != nullptr) {
    FILE *out = fopen(mask_name, "wb");
    if (out == nullptr) die("cannot write", mask_name);
    if (ds > 1)
      fprintf(out, "P5\n%d %d %d\n255\n", rs, cs, ds);
    else
      fprintf(out, "P5\n%d %d\n255\n", rs, cs);
    if (fwrite(mask.data(), 1, size_t(N), out) != size_t(N)) die("cannot write", mask_name);
    fclose(out);
  }
  printf("Computation time : %.6lf seconds elapsed\n", seconds(t0, t5));
  return 0;
}
