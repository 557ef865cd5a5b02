// Runs of every algorithm, with and without -g, on small grey, colour and 3-D
// images under an address-space limit (RLIMIT_AS, set in the child before it
// starts the program) raised step by step from the least the program needs to
// start up to more than the run needs. Every step must end either in success
// with the outputs of an unlimited run, byte for byte (the plateau notices on
// standard output included), or in status 1 with a message on standard error:
// never another result with status 0, never a signal.
//
// AddressSanitizer reserves terabytes of address space for its shadow memory,
// so a limit cannot be set on a sanitized program: the test is skipped there.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/alloc_failure.hpp"
#include "support/run.hpp"
#include "support/run_as_user.hpp"
#include "support/spawn.hpp"

using testsupport::is_time_line;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// What a run left: how it ended and the files it wrote.
struct Outcome {
  bool exited = false;  // ended by exit, not by a signal
  int status = -1;      // exit status, or the signal number
  std::string out, err, proba, mask, overlay;
};

// Runs the program in a fresh folder holding `inputs`, with the address space
// limited to `limit` bytes (0: no limit).
Outcome run_limited(const std::vector<std::pair<std::string, std::string>> &inputs,
                    const std::vector<std::string> &args, uint64_t limit) {
  TempDir dir, io;
  for (const auto &f : inputs) write_file(dir / f.first, f.second);
  int wstatus = 0;
  waitpid(testsupport::spawn_tarnfell(args, dir.path.string(), io.path.string(), limit), &wstatus,
          0);
  Outcome o;
  int signal = 0;
  const testsupport::RunResult r = testsupport::spawned_result(wstatus, io.path.string(), &signal);
  o.exited = signal == 0;
  o.status = o.exited ? r.status : signal;
  o.out = r.out;
  o.err = r.err;
  o.proba = read_file(dir / "proba.pgm");
  o.mask = read_file(dir / "mask.pgm");
  o.overlay = read_file(dir / "overlay.ppm");
  return o;
}

// Standard output without its last line when that is the timing line, whose
// number changes from run to run.
std::string without_time(const std::string &out) {
  const size_t cut = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  if (!is_time_line(out.substr(start))) return out + "<no timing line>";
  return out.substr(0, start);
}

// A volume of three planes: the 2-D body of a P5 file three times.
std::string volume_of(const std::string &pgm, int rs, int cs) {
  const std::string body = pgm.substr(pgm.size() - size_t(rs) * cs);
  return "P5\n" + std::to_string(rs) + " " + std::to_string(cs) + " 3\n255\n" + body + body + body;
}

// A uniform grey image with label 1 down its first column and label 2 down
// its last: one plateau of every pixel, solved by one random walk.
std::vector<std::pair<std::string, std::string>> flat(int n) {
  std::string seeds;
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) seeds += char(x == 0 ? 255 : x == n - 1 ? 0 : 128);
  return {{"img.pgm", testsupport::pgm(n, n, std::vector<unsigned char>(size_t(n) * n, 90))},
          {"seeds.pgm", "P5\n" + std::to_string(n) + " " + std::to_string(n) + "\n255\n" + seeds}};
}

// The least limit at which the program starts at all (the loader maps its
// libraries first; below that it cannot report anything itself).
uint64_t startup_limit() {
  uint64_t lo = 1 << 20, hi = uint64_t(1) << 32;  // fails at lo, works at hi
  while (hi - lo > (64 << 10)) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const Outcome o = run_limited({}, {"--version"}, mid);
    (o.exited && o.status == 0 ? hi : lo) = mid;
  }
  return hi;
}

struct Input {
  const char *name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> image_and_seeds;  // the -i, -s or -m words
  const char *only_algo = nullptr;           // the one algorithm it is for, or null
};

TEST(MemoryLadder, EveryLimitGivesTheUndisturbedResultOrStatus1WithAMessage) {
  if (!testsupport::allocation_failure_testable())
    GTEST_SKIP() << "an address-space limit cannot be set under the sanitizers or valgrind";
  const std::string data = std::string(TARNFELL_SOURCE_DIR) + "/data/";
  const std::string grey = read_file(data + "sample.pgm"),
                    seeds = read_file(data + "sample_seeds.pgm");
  const std::vector<Input> inputs = {
      {"grey 2-D", {{"img.pgm", grey}, {"seeds.pgm", seeds}}, {"-i", "img.pgm", "-s", "seeds.pgm"}},
      {"colour, multi-label",
       {{"img.ppm", read_file(data + "sample.ppm")},
        {"seeds.pgm", read_file(data + "sample_mseeds.pgm")}},
       {"-i", "img.ppm", "-m", "seeds.pgm"}},
      {"grey 3-D",
       {{"img.pgm", volume_of(grey, 128, 96)}, {"seeds.pgm", volume_of(seeds, 128, 96)}},
       {"-i", "img.pgm", "-s", "seeds.pgm"}},
      // Where the random walker's system is the largest block of the run.
      {"one flat plateau", flat(100), {"-i", "img.pgm", "-s", "seeds.pgm"}, "2"},
  };
  ASSERT_FALSE(grey.empty());
  const uint64_t start = startup_limit();
  for (const Input &in : inputs) {
    for (const char *algo : {"1", "2", "3"}) {
      if (in.only_algo != nullptr && strcmp(algo, in.only_algo) != 0) continue;
      for (bool geod : {false, true}) {
        std::vector<std::string> args = {"-a", algo};
        if (geod) args.push_back("-g");
        args.insert(args.end(), in.image_and_seeds.begin(), in.image_and_seeds.end());
        const std::string what = std::string(in.name) + ", -a " + algo + (geod ? " -g" : "");
        SCOPED_TRACE(what);
        const Outcome ref = run_limited(in.files, args, 0);
        ASSERT_TRUE(ref.exited && ref.status == 0) << ref.err;
        int failures = 0;
        // Checks one step; true when it succeeded.
        auto step = [&](uint64_t limit) {
          SCOPED_TRACE(testing::Message() << "limit " << limit << " bytes");
          const Outcome o = run_limited(in.files, args, limit);
          EXPECT_TRUE(o.exited) << "ended by signal " << o.status << "; " << o.err;
          if (o.exited && o.status == 0) {
            EXPECT_TRUE(without_time(o.out) == without_time(ref.out)) << o.out;
            EXPECT_TRUE(o.mask == ref.mask) << "mask differs";
            EXPECT_TRUE(o.proba == ref.proba) << "probability image differs";
            EXPECT_TRUE(o.overlay == ref.overlay) << "overlay differs";
            EXPECT_EQ(o.err, "");
            return true;
          }
          failures++;
          EXPECT_EQ(o.status, 1) << o.err;
          EXPECT_TRUE(o.err.size() > 1 && o.err.back() == '\n') << "no message: '" << o.err << "'";
          return false;
        };
        // Up by a quarter MiB from the start until the run succeeds, then once
        // more with room to spare.
        const uint64_t kStep = 256 << 10, kMost = uint64_t(256) << 20;
        uint64_t limit = start;
        while (!step(limit) && limit < kMost) limit += kStep;
        EXPECT_LT(limit, kMost) << "no limit up to 256 MiB let the run succeed";
        EXPECT_TRUE(step(limit + limit / 4));
        EXPECT_GT(failures, 0) << "no step was short of memory";
        if (HasFailure()) return;  // one case's report is enough
      }
    }
  }
}

// The sweep: every mode (grey 2-D, colour 2-D, grey 3-D; each algorithm,
// with and without -g) under every limit from the least with which the
// program gets through its command line up to past its peak, a quarter MiB
// apart (finer than a MiB: some allocations fail in a window narrower than
// one). The run's folder holds earlier outputs: a step that fails must leave
// it exactly as it was (no temporary file either) and say so in one line, or
// in the readers' documented lines followed by the driver's, or in the
// spanning forest's two; a step that succeeds must write the files of an
// unlimited run. The steps of a mode run a few at a time.

// A 300 x 200 colour picture of a bright cell on a darker, noisy background,
// and its two-label seeds: a stroke inside the cell, a frame around it.
std::vector<std::pair<std::string, std::string>> colour_cell() {
  const int W = 300, H = 200;
  std::vector<unsigned char> rgb, marks;
  uint32_t noise = 12345;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      const double dx = (x - 150) / 90.0, dy = (y - 100) / 60.0;
      const bool inside = dx * dx + dy * dy < 1.0;
      for (int c = 0; c < 3; c++) {
        noise = noise * 1103515245u + 12345u;
        const int base = inside ? 150 + 30 * c : 60 - 10 * c;
        rgb.push_back(static_cast<unsigned char>(base + (noise >> 16) % 24 + x / 20));
      }
      const bool frame = x < 3 || y < 3 || x >= W - 3 || y >= H - 3;
      const bool stroke = y == 100 && x > 120 && x < 180;
      marks.push_back(frame ? 0 : stroke ? 255 : 128);
    }
  return {{"img.ppm", testsupport::ppm(W, H, rgb)}, {"seeds.pgm", testsupport::pgm(W, H, marks)}};
}

const char *const kOutputNames[] = {"proba.pgm", "mask.pgm", "overlay.ppm"};

// One run of a sweep, started in a folder of its own and not yet waited for.
struct Step {
  uint64_t limit = 0;
  std::unique_ptr<TempDir> dir, io;
  testsupport::Picture before;  // the folder as the run found it
  pid_t pid = -1;
};

Step start_step(const std::vector<std::pair<std::string, std::string>> &inputs,
                const std::vector<std::string> &args, uint64_t limit) {
  Step s;
  s.limit = limit;
  s.dir = std::make_unique<TempDir>();
  s.io = std::make_unique<TempDir>();
  for (const auto &f : inputs) write_file(*s.dir / f.first, f.second);
  for (const char *name : kOutputNames) write_file(*s.dir / name, std::string("earlier ") + name);
  s.before = testsupport::picture(s.dir->path.string());
  s.pid = testsupport::spawn_tarnfell(args, s.dir->path.string(), s.io->path.string(), limit);
  return s;
}

// Whether err reports a lack of memory as a refused run does: one line, or
// the lines of an image reader followed by the driver's, or the red-black
// tree's line followed by the spanning forest's.
bool is_memory_report(const std::string &err) {
  if (err.empty() || err.back() != '\n') return false;
  if (err.find('\n') == err.size() - 1) return true;
  const std::string reader_end = "der_or: readimage failed\n";
  if (err.size() > reader_end.size() &&
      err.compare(err.size() - reader_end.size(), reader_end.size(), reader_end) == 0)
    return err.rfind("allocmultimage : ", 0) == 0 || err.rfind("allocimage : ", 0) == 0 ||
           err.rfind("readimage : ", 0) == 0 || err.rfind("readrgbimage : ", 0) == 0;
  return err == "CreeRbtVide() : malloc failed\nlMSF() : malloc failed\n";
}

// Waits for the step and checks it against the unlimited run; true when it succeeded.
bool finish_step(Step &s, const Outcome &ref) {
  SCOPED_TRACE(testing::Message() << "limit " << s.limit << " bytes");
  int wstatus = 0, signal = 0;
  waitpid(s.pid, &wstatus, 0);
  const testsupport::RunResult r =
      testsupport::spawned_result(wstatus, s.io->path.string(), &signal);
  EXPECT_EQ(signal, 0) << "ended by a signal; " << r.err;
  if (signal == 0 && r.status == 0) {
    EXPECT_TRUE(without_time(r.out) == without_time(ref.out)) << r.out;
    EXPECT_TRUE(read_file(*s.dir / "mask.pgm") == ref.mask) << "mask differs";
    if (!ref.proba.empty()) {
      EXPECT_TRUE(read_file(*s.dir / "proba.pgm") == ref.proba) << "probability image differs";
    }
    if (!ref.overlay.empty()) {
      EXPECT_TRUE(read_file(*s.dir / "overlay.ppm") == ref.overlay) << "overlay differs";
    }
    EXPECT_EQ(r.err, "");
    return true;
  }
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(is_memory_report(r.err)) << "not a report of one line: '" << r.err << "'";
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(testsupport::picture(s.dir->path.string()) == s.before)
      << "the folder changed (an earlier output or a temporary file)";
  return false;
}

// The least limit at which the program gets through its command line to the
// driver: a run on missing files that ends in the driver's refusal. (Short
// of it, the argument library reports that it has no memory for the queue of
// option values.)
uint64_t parse_limit() {
  const std::vector<std::string> args = {"-a", "1", "-i", "none.pgm", "-s", "none.pgm"};
  const std::string refusal = "der_or: readimage failed\n";
  uint64_t lo = 1 << 20, hi = uint64_t(1) << 32;  // fails at lo, works at hi
  while (hi - lo > (64 << 10)) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const Outcome o = run_limited({}, args, mid);
    const bool reached = o.exited && o.status == 1 && o.err.size() > refusal.size() &&
                         o.err.compare(o.err.size() - refusal.size(), refusal.size(), refusal) == 0;
    (reached ? hi : lo) = mid;
  }
  return hi;
}

TEST(MemorySweep, EveryQuarterMebibyteUpToThePeakOfEveryModeSucceedsOrChangesNothing) {
  if (!testsupport::allocation_failure_testable())
    GTEST_SKIP() << "an address-space limit cannot be set under the sanitizers or valgrind";
  const std::string data = std::string(TARNFELL_SOURCE_DIR) + "/data/";
  const std::string grey = read_file(data + "sample.pgm"),
                    seeds = read_file(data + "sample_seeds.pgm");
  ASSERT_FALSE(grey.empty());
  const std::vector<Input> inputs = {
      {"grey 2-D", {{"img.pgm", grey}, {"seeds.pgm", seeds}}, {"-i", "img.pgm", "-s", "seeds.pgm"}},
      {"colour 2-D, 300 x 200", colour_cell(), {"-i", "img.ppm", "-s", "seeds.pgm"}},
      {"grey 3-D",
       {{"img.pgm", volume_of(grey, 128, 96)}, {"seeds.pgm", volume_of(seeds, 128, 96)}},
       {"-i", "img.pgm", "-s", "seeds.pgm"}},
  };
  const uint64_t kStep = 256 << 10, kMost = uint64_t(256) << 20;
  const int kParallel = 4;     // steps at a time
  const int kPastThePeak = 3;  // successes to see before the sweep of a mode ends
  const uint64_t start = parse_limit();
  const auto began = std::chrono::steady_clock::now();
  int steps = 0;
  for (const Input &in : inputs) {
    for (const char *algo : {"1", "2", "3"}) {
      for (bool geod : {false, true}) {
        std::vector<std::string> args = {"-a", algo};
        if (geod) args.push_back("-g");
        args.insert(args.end(), in.image_and_seeds.begin(), in.image_and_seeds.end());
        SCOPED_TRACE(std::string(in.name) + ", -a " + algo + (geod ? " -g" : ""));
        const Outcome ref = run_limited(in.files, args, 0);
        ASSERT_TRUE(ref.exited && ref.status == 0) << ref.err;
        int failures = 0, successes = 0;
        for (uint64_t limit = start; successes < kPastThePeak && limit < kMost;) {
          std::vector<Step> batch;
          for (int i = 0; i < kParallel; i++, limit += kStep)
            batch.push_back(start_step(in.files, args, limit));
          for (Step &s : batch) (finish_step(s, ref) ? successes : failures)++;
          steps += kParallel;
        }
        EXPECT_GE(successes, kPastThePeak) << "no limit up to 256 MiB let the run succeed";
        EXPECT_GT(failures, 0) << "no step was short of memory";
        if (HasFailure()) return;  // one mode's report is enough
      }
    }
  }
  RecordProperty("steps", steps);
  RecordProperty("milliseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
}

}  // namespace
