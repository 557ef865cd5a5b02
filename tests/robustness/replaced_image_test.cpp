// The image is read twice by name: once by the driver, once more by the
// weight function. These runs replace the file for real between the two
// readings: an inotify watch sees the driver close the image after its first
// reading, and at once another file, of other sizes, is renamed over the
// name. A second watch on that other file tells whether the program opened it
// (the swap landed between the readings: the run must be refused with one
// line and status 1, nothing written) or not (the swap came after the second
// opening: the run must give the outputs of the original image). Each case is
// tried a bounded number of times until a swap lands between the readings.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/spawn.hpp"

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::tarnfell;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A grey (or colour) image of rs x cs x ds with small plateaus, deterministic.
std::string image(int rs, int cs, int ds, bool colour) {
  std::string s = std::string(colour ? "P6" : "P5") + "\n" + std::to_string(rs) + " " +
                  std::to_string(cs) + (ds > 1 ? " " + std::to_string(ds) : "") + "\n255\n";
  for (int z = 0; z < ds; z++)
    for (int y = 0; y < cs; y++)
      for (int x = 0; x < rs; x++) {
        const int v = (x / 8 * 37 + y / 8 * 91 + z * 53) % 256;
        s += char(v);
        if (colour) {
          s += char((v * 3) % 256);
          s += char(255 - v);
        }
      }
  return s;
}

// Seeds of label 1 in the first column, label 2 in the last, none elsewhere.
std::string seeds(int rs, int cs, int ds) {
  std::string s = "P5\n" + std::to_string(rs) + " " + std::to_string(cs) +
                  (ds > 1 ? " " + std::to_string(ds) : "") + "\n255\n";
  for (int z = 0; z < ds; z++)
    for (int y = 0; y < cs; y++)
      for (int x = 0; x < rs; x++) s += char(x == 0 ? 255 : x == rs - 1 ? 0 : 128);
  return s;
}

std::set<std::string> names_in(const TempDir &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path))
    names.insert(entry.path().filename().string());
  return names;
}

// What one run with a swap gave.
struct SwapRun {
  RunResult result;
  bool swapped = false;       // the other file was renamed over the image
  bool other_opened = false;  // the program opened it: the swap landed between the readings
};

// Runs tarnfell in dir with args; once it has closed `name` (its first
// reading), renames `other` over it.
SwapRun run_with_swap(const TempDir &dir, const std::vector<std::string> &args,
                      const std::string &name, const std::string &other) {
  SwapRun s;
  TempDir io;
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return s;
  const int w_image = inotify_add_watch(in, (dir / name).c_str(), IN_CLOSE_NOWRITE);
  const int w_other = inotify_add_watch(in, (dir / other).c_str(), IN_OPEN);
  if (w_image < 0 || w_other < 0) {
    close(in);
    return s;
  }
  const pid_t pid = testsupport::spawn_tarnfell(args, dir.path.string(), io.path.string());
  int status = 0;
  bool done = false;
  while (true) {
    pollfd p = {in, POLLIN, 0};
    poll(&p, 1, done ? 0 : 5);
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0) {
      for (char *at = buf; at < buf + n;) {
        const inotify_event *ev = reinterpret_cast<const inotify_event *>(at);
        if (ev->wd == w_image && (ev->mask & IN_CLOSE_NOWRITE) && !s.swapped)
          s.swapped = rename((dir / other).c_str(), (dir / name).c_str()) == 0;
        if (ev->wd == w_other && (ev->mask & IN_OPEN)) s.other_opened = true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
    if (done) break;
    done = waitpid(pid, &status, WNOHANG) == pid;  // one more pass drains the events
  }
  close(in);
  s.result = testsupport::spawned_result(status, io.path.string());
  return s;
}

struct Case {
  const char *name;
  const char *algo;
  bool colour;
  int rs, cs, ds;                    // the image read first
  int other_rs, other_cs, other_ds;  // the one renamed over it
};

const char kEarlierMask[] = "P2\n1 1\n255\n7\n";

TEST(ReplacedImage, SwapBetweenTheReadingsIsRefusedAndLaterOnesChangeNothing) {
  const std::vector<Case> cases = {
      {"-a 1 grey, rows and columns swapped", "1", false, 2048, 1024, 1, 1024, 2048, 1},
      {"-a 2 grey, larger", "2", false, 2048, 1024, 1, 2304, 1024, 1},
      {"-a 3 grey, smaller", "3", false, 2048, 1024, 1, 1024, 1024, 1},
      {"-a 1 colour, larger", "1", true, 1536, 1024, 1, 1536, 1280, 1},
      {"-a 2 colour, rows and columns swapped", "2", true, 1536, 1024, 1, 1024, 1536, 1},
      {"-a 2 3-D, fewer planes", "2", false, 128, 128, 96, 128, 128, 64},
  };
  const int kAttempts = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.colour ? "img.ppm" : "img.pgm";
    const std::string other = c.colour ? "other.ppm" : "other.pgm";
    const std::string original = image(c.rs, c.cs, c.ds, c.colour);
    const std::string replacement = image(c.other_rs, c.other_cs, c.other_ds, c.colour);
    const std::vector<std::string> args = {"-a", c.algo, "-i", name, "-s", "seeds.pgm"};
    bool landed = false;
    for (int attempt = 0; attempt < kAttempts && !landed; attempt++) {
      SCOPED_TRACE(attempt);
      TempDir dir;
      write_file(dir / name, original);
      write_file(dir / other, replacement);
      write_file(dir / "seeds.pgm", seeds(c.rs, c.cs, c.ds));
      write_file(dir / "mask.pgm", kEarlierMask);
      const std::set<std::string> before = names_in(dir);
      SwapRun s = run_with_swap(dir, args, name, other);
      ASSERT_TRUE(s.swapped) << "no swap: " << s.result.err;
      landed = s.other_opened;
      if (landed) {
        EXPECT_EQ(s.result.status, 1);
        EXPECT_EQ(s.result.err, "der_or: image " + name + " changed while it was read\n");
        EXPECT_EQ(s.result.out, "");
        EXPECT_TRUE(read_file(dir / "mask.pgm") == kEarlierMask) << "mask.pgm changed";
        std::set<std::string> after = names_in(dir);
        EXPECT_EQ(after.count(other), 0u);
        after.insert(other);  // renamed over the image
        EXPECT_EQ(after, before) << "files left in the run folder";
        continue;
      }
      // Too late: the program weighed the original image, as an undisturbed run.
      TempDir ref;
      write_file(ref / name, original);
      write_file(ref / "seeds.pgm", seeds(c.rs, c.cs, c.ds));
      RunResult r = tarnfell(args, ref.path.string());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(s.result.status, 0) << s.result.err;
      EXPECT_EQ(s.result.err, "");
      for (const char *output : {"mask.pgm", "proba.pgm", "overlay.ppm"})
        EXPECT_TRUE(read_file(dir / output) == read_file(ref / output)) << output << " differs";
    }
    EXPECT_TRUE(landed) << "no swap landed between the readings in " << kAttempts << " runs";
  }
}

}  // namespace
