// tarnfell-chunk's command line: reads the frames of one step, runs it, writes
// its frames. Every input is checked before it is used: a block must have the
// box's size exactly, a frame is read only up to what the step can need, and
// a malformed frame is refused with the reason (src/chunked checks them).

#include "src/chunk_command.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "argv/argv.hpp"
#include "src/chunked.hpp"

namespace {

// The largest summary or result frame read: far beyond any chunk's (a chunk's
// summary is a few records per pixel of its faces), small enough to refuse a
// garbage length before allocating it.
constexpr uint64_t FRAME_LIMIT = uint64_t(1) << 36;

// Thrown by fail and caught in chunk_command, which prints the message after the program's name
// and returns status 1.
struct Failure {
  std::string message;
};

// Being noreturn, it lets callers go straight on after a check: in numbers, a null text never
// reaches strtoll.
[[noreturn]] void fail(const std::string &message) { throw Failure{message}; }

// "A,B,C" into exactly n integers.
std::vector<int64_t> numbers(const char *text, int n, const char *option) {
  std::vector<int64_t> v;
  if (text == nullptr) fail(std::string("--") + option + " is missing");
  const char *at = text;
  for (;;) {
    // strtoll reports overflow only through errno, so errno is cleared before each call. It leaves
    // end at its start when it finds no digits, which refuses an empty field, as in "4,,5" or
    // "4,5,". Negative values parse; their range is left to the callers' checks.
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(at, &end, 10);
    if (end == at || errno != 0 || (*end != ',' && *end != '\0'))
      fail(std::string("--") + option + " " + text + ": expected " + std::to_string(n) +
           " integers separated by commas");
    v.push_back(value);
    if (*end == '\0') break;
    at = end + 1;
  }
  if (int(v.size()) != n)
    fail(std::string("--") + option + " " + text + ": expected " + std::to_string(n) +
         " integers separated by commas");
  return v;
}

// read_frame words its problem to follow "the ... frame", so the two parts join into one sentence,
// such as "the seed frame ended early".
std::string read_expected(FILE *in, uint64_t limit, const char *what) {
  std::string bytes;
  const std::string problem = read_frame(in, limit, &bytes);
  if (!problem.empty()) fail(std::string("the ") + what + " frame " + problem);
  return bytes;
}

// A block frame of exactly size bytes.
std::string read_block(FILE *in, size_t size, const char *what) {
  // With the wanted size as the limit, a longer frame is refused on its length alone, before its
  // bytes are allocated or read. The comparison below then catches the shorter ones.
  std::string bytes = read_expected(in, size, what);
  if (bytes.size() != size)
    fail(std::string("the ") + what + " frame holds " + std::to_string(bytes.size()) +
         " bytes; the box needs " + std::to_string(size));
  return bytes;
}

void write_all(FILE *out, const void *data, size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size)
    fail(std::string("standard output cannot be written: ") + std::strerror(errno));
}

void write_frame(FILE *out, const std::string &bytes) {
  unsigned char length[8];
  // Lowest byte first, whatever the host's byte order: a frame of 300 bytes starts 44, 1, then six
  // zeros. read_frame undoes this with the same shifts.
  for (int i = 0; i < 8; i++) length[i] = static_cast<unsigned char>(uint64_t(bytes.size()) >> (8 * i));
  write_all(out, length, 8);
  write_all(out, bytes.data(), bytes.size());
}

// Called once a step has read its last frame and before it computes, so surplus input is refused
// before any output. fgetc waits for a byte or the end of input, so the sender has to close its
// end for the step to go on.
void no_more_input(FILE *in) {
  if (std::fgetc(in) != EOF) fail("standard input holds more than the step's frames");
}

// Where the option table stores what it parses. The defaults mark an option as not given: a null
// string fails in numbers, and -1 fails the range checks on chunks and kind.
struct Words {
  char *grid = nullptr, *box = nullptr, *at = nullptr;
  bool colour = false, geodesic = false, widest = false, peak = false, forest = false;
  int chunks = -1, kind = -1;
};

// The process's peak resident memory in bytes (VmHWM), or -1 when unknown.
long long peak_resident() {
  // The kernel gives the figure in kB, so 2048 becomes 2097152 bytes. Lines that do not match
  // leave kib at -1, which also covers a status file without the entry.
  FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  std::fclose(status);
  return kib < 0 ? -1 : kib * 1024;
}

// Options are checked first, then the frames are read in a fixed order, then the end of input is
// checked, and only then does the step compute and write. Usage and option errors return 1 with
// their text already on err; other failures are thrown to chunk_command. The peak flag goes back
// to the caller, which reports it after the final flush.
int run(int argc, char **argv, FILE *in, FILE *out, FILE *err, bool *peak) {
  const char *usage =
      "usage: tarnfell-chunk summary|widest|labels --grid W,H,D --box X0,Y0,Z0,X1,Y1,Z1 [--colour] "
      "[--geodesic] [--forest]\n       tarnfell-chunk global|split --grid W,H,D --chunks N [--widest]\n"
      "       tarnfell-chunk merge --grid W,H,D --chunks N\n"
      "       tarnfell-chunk edge --grid W,H,D --kind K --at X,Y,Z\n"
      "summary, widest: image and seed blocks [, width frame] in; a summary frame out\n"
      "       (summary --forest: then the box's forest frame too)\n"
      "global: the summaries of boxes that tile the grid in; a result (width) frame each out\n"
      "merge: the summaries of boxes that tile a block in; the block's summary out\n"
      "split: the summaries given to merge, then the block's result (width) frame in;\n"
      "       a result (width) frame each out\n"
      "labels: image and seed blocks, result frame [, width frame] in; the box's labels out\n"
      "       (labels --forest: the seed block, result frame and forest frame in)\n"
      "Frames are a little-endian 64-bit byte count, then the bytes. With --peak, a step that\n"
      "succeeds ends by writing 'peak N' on standard error: its peak resident memory in bytes.\n";
  if (argc < 2) {
    std::fputs(usage, err);
    return 1;
  }
  const std::string step = argv[1];
  Words w;
  argv_t table[] = {
      {0, "grid", ARGV_TYPE_STRING, &w.grid, " W,H,D", "the grid: columns, rows, planes"},
      {0, "box", ARGV_TYPE_STRING, &w.box, " X0,Y0,Z0,X1,Y1,Z1", "the chunk's box"},
      {0, "colour", ARGV_TYPE_FLAG, &w.colour, nullptr, "3 bytes a pixel"},
      {0, "geodesic", ARGV_TYPE_FLAG, &w.geodesic, nullptr, "the reconstructed weights"},
      {0, "chunks", ARGV_TYPE_INTEGER, &w.chunks, " N", "the number of summaries"},
      {0, "widest", ARGV_TYPE_FLAG, &w.widest, nullptr, "width frames"},
      {0, "kind", ARGV_TYPE_INTEGER, &w.kind, " K", "0: x + 1, 1: y + 1, 2: z + 1"},
      {0, "at", ARGV_TYPE_STRING, &w.at, " X,Y,Z", "the edge's first pixel"},
      {0, "peak", ARGV_TYPE_FLAG, &w.peak, nullptr, "report the peak resident memory"},
      {0, "forest", ARGV_TYPE_FLAG, &w.forest, nullptr, "the box's forest frame"},
      {ARGV_TABLE_END, nullptr, 0, nullptr, nullptr, nullptr}};
  std::snprintf(argv_program, ARGV_PROGRAM_SIZE, "tarnfell-chunk %s", step.c_str());
  // Non-interactive, so that a bad option comes back as a nonzero result, tested below, instead of
  // ending the process.
  argv_interactive = 0;
  argv_error_stream = err;
  argv_process_env_b = 0;
  argv_multi_accept_b = 0;
  // The step's own words; argv[1] stands as the program's name.
  if (argv_process_no_env(table, argc - 1, argv + 1) != 0) return 1;
  // The destructor cleans the table on every way out from here on, including a thrown Failure or
  // ChunkError.
  struct Cleanup {
    argv_t *t;
    ~Cleanup() { argv_cleanup(t); }
  } cleanup{table};
  *peak = w.peak;

  const std::vector<int64_t> grid = numbers(w.grid, 3, "grid");
  if (step == "edge") {
    const std::vector<int64_t> at = numbers(w.at, 3, "at");
    if (w.kind < 0 || w.kind > 2) fail("--kind must be 0, 1 or 2");
    ChunkBox whole{grid[0], grid[1], grid[2], 0, 0, 0, grid[0], grid[1], grid[2], false};
    const std::string problem = chunk_box_problem(whole);
    // The edge step holds no pixels, so a grid too large for one chunk is fine here. Of
    // chunk_box_problem's messages only the size one contains "chunk", so this test depends on
    // their wording: a 2000,2000,1000 grid passes, a 0,5,5 grid fails.
    if (!problem.empty() && problem.find("chunk") == std::string::npos) fail(problem);
    // For a 4,3,1 grid, kind 0 at 1,2,0 gives 8 + 2 * 3 + 1 = 15: the 8 edges towards y + 1 come
    // first, then 3 a row. At 3,2,0 there is no edge, and -1 is printed with status 0.
    const int64_t e = grid_edge_number(grid[0], grid[1], grid[2], w.kind, at[0], at[1], at[2]);
    if (std::fprintf(out, "%lld\n", static_cast<long long>(e)) < 0)
      fail(std::string("standard output cannot be written: ") + std::strerror(errno));
    return 0;
  }
  if (step == "global" || step == "merge" || step == "split") {
    if (w.chunks < 1) fail("--chunks must be at least 1");
    if (step == "merge" && w.widest)
      fail("merge takes summaries of either weights; --widest is for global and split");
    std::vector<std::string> summaries;
    for (int c = 0; c < w.chunks; c++) {
      summaries.push_back(read_expected(in, FRAME_LIMIT, "summary"));
      // Only the grid is compared here, to name the offending frame by its place, counted from 1.
      // The boxes, terminals and paths are checked when chunk_merge, chunk_global or chunk_split
      // reads the summaries.
      const std::array<int64_t, 3> of = chunk_summary_grid(summaries.back());
      if (!std::equal(of.begin(), of.end(), grid.begin()))
        fail("summary frame " + std::to_string(c + 1) + " is of a " + std::to_string(of[0]) + "," +
             std::to_string(of[1]) + "," + std::to_string(of[2]) + " grid, not --grid " + w.grid);
    }
    std::string block;
    if (step == "split")
      block = read_expected(in, FRAME_LIMIT, w.widest ? "block's width" : "block's result");
    no_more_input(in);
    if (step == "merge") {
      // Moved, not copied: the callee frees each frame once it has parsed it, so the raw and the
      // parsed summaries are not all held at once.
      write_frame(out, chunk_merge(std::move(summaries)));
    } else {
      // The frames are all built before the first is written, so summaries that do not tile or do
      // not fit leave the output empty. They come in the order of the summaries.
      const std::vector<std::string> frames = step == "global"
                                                  ? chunk_global(std::move(summaries), w.widest)
                                                  : chunk_split(std::move(summaries), block, w.widest);
      for (const std::string &f : frames) write_frame(out, f);
    }
    return 0;
  }
  if (step != "summary" && step != "widest" && step != "labels") {
    std::fputs(usage, err);
    return 1;
  }
  const std::vector<int64_t> b = numbers(w.box, 6, "box");
  const ChunkBox box{grid[0], grid[1], grid[2], b[0], b[1], b[2], b[3], b[4], b[5], w.colour};
  const std::string problem = chunk_box_problem(box);
  if (!problem.empty()) fail(problem);
  // The width frame that --geodesic reads is itself made from the summaries of this step, through
  // global --widest, so this step cannot ask for one.
  if (step == "widest" && w.geodesic) fail("widest takes the plain weights; --geodesic is for summary and labels");
  if (w.forest && step == "widest") fail("--forest is for summary and labels");
  // The forest frame stands in for the weights, so no image block is read. If the summary step ran
  // with --geodesic, its forest already reflects the reconstructed weights.
  if (w.forest && step == "labels") {
    if (w.geodesic) fail("labels --forest takes the forest of the weights as segmented; --geodesic is for summary");
    const std::string seeds = read_block(in, chunk_seed_bytes(box), "seed");
    const std::string result = read_expected(in, FRAME_LIMIT, "result");
    const std::string forest = read_expected(in, FRAME_LIMIT, "forest");
    no_more_input(in);
    const std::vector<uint8_t> labels = chunk_forest_labels(
        box, reinterpret_cast<const uint8_t *>(seeds.data()), result, forest);
    write_all(out, labels.data(), labels.size());
    return 0;
  }
  // Blocks reach one pixel past each upper side that has a neighbour. In a 10,10,1 grid, the box
  // 0,0,0,5,10,1 needs 6 * 10 = 60 seed bytes, and 60 image bytes or 180 with --colour.
  const std::string image = read_block(in, chunk_image_bytes(box), "image");
  const std::string seeds = read_block(in, chunk_seed_bytes(box), "seed");
  std::string result, width;
  if (step == "labels") result = read_expected(in, FRAME_LIMIT, "result");
  if (w.geodesic) width = read_expected(in, FRAME_LIMIT, "width");
  no_more_input(in);
  const auto *image_bytes = reinterpret_cast<const uint8_t *>(image.data());
  const auto *seed_bytes = reinterpret_cast<const uint8_t *>(seeds.data());
  // Null keeps the plain weights; otherwise the widths turn them into the reconstructed ones.
  const std::string *given = w.geodesic ? &width : nullptr;
  if (step == "labels") {
    const std::vector<uint8_t> labels = chunk_labels(box, image_bytes, seed_bytes, result, given);
    write_all(out, labels.data(), labels.size());
  } else if (w.forest) {
    std::string forest;
    write_frame(out, chunk_summary(box, image_bytes, seed_bytes, given, &forest));
    write_frame(out, forest);
  } else {
    // Serves both widest and a summary without --forest; for widest, given is null, as --geodesic
    // was refused above.
    write_frame(out, chunk_summary(box, image_bytes, seed_bytes, given));
  }
  return 0;
}

}  // namespace

std::string read_frame(FILE *in, uint64_t limit, std::string *bytes) {
  unsigned char length[8];
  if (std::fread(length, 1, 8, in) != 8) return "ended early";
  uint64_t n = 0;
  // Widened before the shift: an unsigned char would promote to int, too narrow for shifts up to
  // 56.
  for (int i = 0; i < 8; i++) n |= uint64_t(length[i]) << (8 * i);
  if (n > limit)
    return "of " + std::to_string(n) + " bytes is longer than the " + std::to_string(limit) +
           " bytes it may take";
  // Reached only for a length within the limit, so a garbage count cannot cause a huge allocation.
  // An empty frame is valid and skips the read.
  bytes->resize(size_t(n));
  if (n != 0 && std::fread(&(*bytes)[0], 1, size_t(n), in) != n) return "ended early";
  return "";
}

int chunk_command(int argc, char **argv, FILE *in, FILE *out, FILE *err) {
  try {
    bool peak = false;
    const int status = run(argc, argv, in, out, err, &peak);
    // Buffered output may fail only when flushed, so success is not reported before this. It stays
    // inside the try so that fail is caught below.
    if (status == 0 && std::fflush(out) != 0)
      fail(std::string("standard output cannot be written: ") + std::strerror(errno));
    if (status == 0 && peak) std::fprintf(err, "peak %lld\n", peak_resident());
    return status;
  } catch (const Failure &f) {
    std::fprintf(err, "tarnfell-chunk: %s\n", f.message.c_str());
  } catch (const ChunkError &e) {
    std::fprintf(err, "tarnfell-chunk: %s\n", e.what());
  } catch (const std::bad_alloc &) {
    std::fprintf(err, "tarnfell-chunk: out of memory\n");
  } catch (const std::length_error &) {
    // A size beyond what a string or vector can hold throws this instead of bad_alloc, and is
    // reported the same way.
    std::fprintf(err, "tarnfell-chunk: out of memory\n");
  }
  return 1;
}
