// End-to-end table of outputs that cannot be written, or that must be written
// another way, run against the tarnfell binary. Each row lays out a run
// folder that holds earlier outputs, runs the power watershed (which writes
// all three outputs) and checks the exit status, the whole of standard
// error, and the folder afterwards, entry by entry: every file byte for byte
// and with its mode, every link, and no temporary file left. Only the files a
// row names may have changed, and they must hold the new outputs.
//
// Permissions mean nothing to root, so when the tests run as root every row
// runs as the unprivileged user nobody in a folder it owns.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/run_as_user.hpp"
#include "support/spawn.hpp"

using testsupport::cannot_run_as;
using testsupport::Entry;
using testsupport::file_exists;
using testsupport::is_time_line;
using testsupport::pgm;
using testsupport::Picture;
using testsupport::picture;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::tarnfell_as;
using testsupport::TempDir;
using testsupport::unprivileged_uid;
using testsupport::write_file;

namespace {

// A 6 x 5 image of a dark and a bright half, seeded in its first and last columns.
std::string image_file() {
  std::vector<unsigned char> px;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++) px.push_back(x < 3 ? 20 : 200);
  return pgm(6, 5, px);
}

std::string seeds_file() {
  std::vector<unsigned char> px;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 6; x++) px.push_back(x == 0 ? 255 : x == 5 ? 0 : 128);
  return pgm(6, 5, px);
}

const std::vector<std::string> kRun = {"-a", "2", "-i", "img.pgm", "-s", "seeds.pgm"};

// The three outputs of the run in a clean folder: what a row's changed files hold.
const std::map<char, std::string> &new_outputs() {
  static const std::map<char, std::string> outputs = [] {
    TempDir dir;
    write_file(dir / "img.pgm", image_file());
    write_file(dir / "seeds.pgm", seeds_file());
    RunResult r = testsupport::tarnfell(kRun, dir.path.string());
    if (r.status != 0) ADD_FAILURE() << "the base run fails: " << r.err;
    return std::map<char, std::string>{{'p', read_file(dir / "proba.pgm")},
                                       {'m', read_file(dir / "mask.pgm")},
                                       {'o', read_file(dir / "overlay.ppm")}};
  }();
  return outputs;
}

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes each entry of the picture owned by uid, so that a run as uid meets
// the permissions the row set and not the test's own.
void give_to(int uid, const std::string &dir) {
  if (uid < 0) return;
  if (lchown(dir.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << dir;
  for (const auto &e : picture(dir)) {
    const std::string path = dir + "/" + e.first;
    if (lchown(path.c_str(), uid, uid) != 0) ADD_FAILURE() << "chown " << path;
  }
}

// Gives the owner write permission on every folder again, so that the
// folder can be removed by a test that is not root.
void make_removable(const std::string &dir) {
  chmod(dir.c_str(), 0755);
  for (const auto &e : picture(dir))
    if (e.second.kind == 'd') chmod((dir + "/" + e.first).c_str(), 0755);
}

// Lines naming every entry in which two pictures differ.
std::string differences(const Picture &want, const Picture &got) {
  std::set<std::string> names;
  for (const auto &e : want) names.insert(e.first);
  for (const auto &e : got) names.insert(e.first);
  std::string lines;
  for (const std::string &n : names) {
    auto w = want.find(n), g = got.find(n);
    if (w == want.end())
      lines += "  unexpected entry " + n + "\n";
    else if (g == got.end())
      lines += "  missing entry " + n + "\n";
    else if (!(w->second == g->second))
      lines += "  entry " + n + " differs (" + std::to_string(g->second.data.size()) +
               " bytes, mode " + std::to_string(g->second.mode) + ")\n";
  }
  return lines;
}

void run_command(const std::string &dir, const std::string &command) {
  const std::string line = "cd " + testsupport::shell_quote(dir) + " && " + command;
  if (std::system(line.c_str()) != 0) ADD_FAILURE() << "set-up failed: " << command;
}

struct Row {
  const char *name;
  std::string lay_out;             // shell commands run in the folder first
  std::vector<std::string> names;  // -o and -v words after the run's words
  int status;                      // exit status
  std::string err;                 // all of standard error
  // Entries that end as the new probability image (p), mask (m) or overlay (o).
  std::map<std::string, char> becomes = {};
  bool permissions = false;  // meaningful only for an unprivileged user
  bool needs_dev_full = false;
};

const std::map<std::string, char> kAllNew = {
    {"proba.pgm", 'p'}, {"mask.pgm", 'm'}, {"overlay.ppm", 'o'}};

std::map<std::string, char> all_new_but(const std::string &mask_entry) {
  return {{"proba.pgm", 'p'}, {mask_entry, 'm'}, {"overlay.ppm", 'o'}};
}

const std::string kLongName(300, 'n');

std::vector<Row> rows() {
  return {
      {"default names", "", {}, 0, "", kAllNew},

      // Refused before anything is computed.
      {"missing folder",
       "",
       {"-o", "nofolder/m.pgm"},
       1,
       "der_or: mask nofolder/m.pgm cannot be written: its folder does not exist\n"},
      {"name of a folder",
       "mkdir sub",
       {"-o", "sub"},
       1,
       "der_or: mask sub cannot be written: it is a folder\n"},
      {"name ending in a slash",
       "",
       {"-v", "fresh/"},
       1,
       "der_or: overlay fresh/ cannot be written: it names a folder\n"},
      {"name too long",
       "",
       {"-o", kLongName},
       1,
       "der_or: mask " + kLongName + " cannot be written: its name is too long\n"},
      {"file as a folder on the path",
       "",
       {"-o", "img.pgm/m.pgm"},
       1,
       "der_or: mask img.pgm/m.pgm cannot be written: a part of its folder is not a folder\n"},
      {"new file in a read-only folder",
       "mkdir ro && chmod 555 ro",
       {"-o", "ro/m.pgm"},
       1,
       "der_or: mask ro/m.pgm cannot be written: its folder is not writable: permission denied\n",
       {},
       true},
      {"read-only file in a read-only folder",
       "mkdir ro && echo earlier >ro/m.pgm && chmod 444 ro/m.pgm && chmod 555 ro",
       {"-o", "ro/m.pgm"},
       1,
       "der_or: mask ro/m.pgm cannot be written: it can be neither replaced nor written: "
       "permission denied\n",
       {},
       true},
      {"symlink loop",
       "ln -s loop.pgm loop.pgm",
       {"-o", "loop.pgm"},
       1,
       "der_or: mask loop.pgm cannot be written: too many levels of symbolic links\n"},
      {"dangling symlink into a missing folder",
       "ln -s nofolder/m.pgm link.pgm",
       {"-o", "link.pgm"},
       1,
       "der_or: mask link.pgm cannot be written: its folder does not exist\n"},

      // Two outputs that are one file.
      {"mask and overlay of one new name",
       "",
       {"-o", "x", "-v", "x"},
       1,
       "der_or: overlay x is the same file as the mask x\n"},
      {"mask named proba.pgm",
       "",
       {"-o", "proba.pgm"},
       1,
       "der_or: mask proba.pgm is the same file as the probability image proba.pgm\n"},
      {"overlay named proba.pgm by another path",
       "",
       {"-v", "./proba.pgm"},
       1,
       "der_or: overlay ./proba.pgm is the same file as the probability image proba.pgm\n"},
      {"one new name spelled two ways",
       "mkdir sub",
       {"-o", "fresh.pgm", "-v", "sub/../fresh.pgm"},
       1,
       "der_or: overlay sub/../fresh.pgm is the same file as the mask fresh.pgm\n"},
      {"the mask and a symlink to it",
       "ln -s mask.pgm alias.pgm",
       {"-v", "alias.pgm"},
       1,
       "der_or: overlay alias.pgm is the same file as the mask mask.pgm\n"},
      {"two hard links of one file",
       "ln mask.pgm twin.pgm",
       {"-v", "twin.pgm"},
       1,
       "der_or: overlay twin.pgm is the same file as the mask mask.pgm\n"},

      // A write that fails after the checks: the writer's line, then the driver's.
      {"overlay that cannot be written after the mask could",
       "",
       {"-v", "/dev/full"},
       1,
       "writergbimage: cannot write file: /dev/full\n"
       "der_or: overlay /dev/full could not be written\n",
       {},
       false,
       true},
      {"mask that cannot be written after the probability image could",
       "",
       {"-o", "/dev/full"},
       1,
       "writeascimage: cannot write file: /dev/full\n"
       "der_or: mask /dev/full could not be written\n",
       {},
       false,
       true},

      // Outputs written another way, successfully.
      {"special file named twice",
       "",
       {"-o", "/dev/null", "-v", "/dev/null"},
       0,
       "",
       {{"proba.pgm", 'p'}}},
      {"hard-linked file written in place",
       "ln mask.pgm twin.pgm",
       {},
       0,
       "",
       {{"proba.pgm", 'p'}, {"mask.pgm", 'm'}, {"twin.pgm", 'm'}, {"overlay.ppm", 'o'}}},
      {"writable file in a read-only folder written in place",
       "mkdir ro && echo earlier >ro/m.pgm && chmod 555 ro",
       {"-o", "ro/m.pgm"},
       0,
       "",
       all_new_but("ro/m.pgm"),
       true},
      {"read-only file in a writable folder replaced, mode kept",
       "chmod 444 mask.pgm",
       {},
       0,
       "",
       kAllNew,
       true},
      {"symlink: its target replaced, the link kept",
       "mkdir sub && echo earlier >sub/labels.pgm && ln -s sub/labels.pgm link.pgm",
       {"-o", "link.pgm"},
       0,
       "",
       all_new_but("sub/labels.pgm")},
      {"dangling symlink: its target made",
       "mkdir sub && ln -s ../sub/fresh.pgm sub/link.pgm",
       {"-o", "sub/link.pgm"},
       0,
       "",
       all_new_but("sub/fresh.pgm")},
      {"mask replacing the image", "", {"-o", "img.pgm"}, 0, "", all_new_but("img.pgm")},
  };
}

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class OutputFaults : public testing::TestWithParam<Row> {};

TEST_P(OutputFaults, StatusMessageAndTheFolderAfterwards) {
  const Row &row = GetParam();
  if (row.needs_dev_full && !file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  const std::string d = dir.path.string();
  int uid = unprivileged_uid();
  chmod(d.c_str(), 0755);
  give_to(uid, d);
  const std::string why = cannot_run_as(uid, d);
  if (!why.empty()) {
    if (row.permissions) GTEST_SKIP() << "permission case, but " << why;
    uid = -1;  // the other rows mean the same for root
  }
  write_file(dir / "img.pgm", image_file());
  write_file(dir / "seeds.pgm", seeds_file());
  write_file(dir / "proba.pgm", "earlier proba\n");
  write_file(dir / "mask.pgm", "earlier mask\n");
  write_file(dir / "overlay.ppm", "earlier overlay\n");
  if (!row.lay_out.empty()) run_command(d, row.lay_out);
  give_to(uid, d);
  const Picture before = picture(d);

  std::vector<std::string> args = kRun;
  args.insert(args.end(), row.names.begin(), row.names.end());
  RunResult r = tarnfell_as(uid, args, d);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.err, row.err);
  if (row.status == 0)
    EXPECT_TRUE(is_time_line(r.out)) << r.out;
  else
    EXPECT_EQ(r.out, "");

  Picture want = before;
  for (const auto &b : row.becomes) {
    auto it = want.find(b.first);
    if (it == want.end()) it = want.emplace(b.first, Entry{'f', new_file_mode(), ""}).first;
    it->second.data = new_outputs().at(b.second);
  }
  const Picture got = picture(d);
  EXPECT_TRUE(want == got) << differences(want, got);
  make_removable(d);
}

std::string row_name(const testing::TestParamInfo<Row> &info) {
  std::string s;
  for (const char *c = info.param.name; *c; c++) s += isalnum((unsigned char)*c) ? *c : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFaults, testing::ValuesIn(rows()), row_name);

// The raw writer's line for a short write or a failed flush of a temporary
// file in disk/, then the driver's line.
bool is_failed_raw_write(const std::string &err, const std::string &last) {
  const size_t end = err.find('\n');
  if (end == std::string::npos || err.substr(end + 1) != last) return false;
  const std::string line = err.substr(0, end), head = "writerawimage: ";
  if (line.rfind(head, 0) != 0) return false;
  const std::string rest = line.substr(head.size());
  const std::string only = "only ", items = " items written", cannot = "cannot write file: ";
  if (rest.rfind(only, 0) == 0 && rest.size() > only.size() + items.size() &&
      rest.compare(rest.size() - items.size(), items.size(), items) == 0)
    return rest.find_first_not_of("0123456789", only.size()) == rest.size() - items.size();
  const size_t tmp = rest.rfind("/disk/.tarnfell.");
  return rest.rfind(cannot, 0) == 0 && tmp != std::string::npos &&
         rest.size() == tmp + std::string("/disk/.tarnfell.").size() + 6;
}

// A full disk: a small file system of its own, filled up, holding the earlier
// mask that the run is to replace. Needs root to mount it.
TEST(OutputFaultsDisk, AFullDiskLeavesTheEarlierFilesAndNoTemporaryFile) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir dir;
  const std::string d = dir.path.string(), disk = dir / "disk";
  mkdir(disk.c_str(), 0755);
  if (mount("tarnfell-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  // 60 x 60 pixels: a raw mask of 3 611 bytes, more than the disk has left.
  write_file(dir / "img.pgm", pgm(60, 60, std::vector<unsigned char>(3600, 50)));
  std::vector<unsigned char> seeds(3600, 128);
  seeds[0] = 255;
  seeds[3599] = 0;
  write_file(dir / "seeds.pgm", pgm(60, 60, seeds));
  write_file(dir / "proba.pgm", "earlier proba\n");
  write_file(dir / "overlay.ppm", "earlier overlay\n");
  write_file(dir / "disk/m.pgm", "earlier mask\n");
  {
    std::ofstream fill(dir / "disk/filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  const Picture before = picture(d);

  RunResult r =
      tarnfell_as(-1, {"-a", "2", "-i", "img.pgm", "-s", "seeds.pgm", "-o", "disk/m.pgm"}, d);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_failed_raw_write(r.err, "der_or: mask disk/m.pgm could not be written\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  const Picture got = picture(d);
  EXPECT_TRUE(before == got) << differences(before, got);
}

// A signal while the outputs are written: a large image, so that each of the
// three temporary files lives long enough to be seen, and the signal sent
// once the given number of them has appeared. Wherever it lands, the folder
// must end with every earlier output or every new one, never a mixture, and
// with no temporary file, and the run must end by that signal.
struct Interruption {
  int signal;     // sent to the run
  size_t moment;  // once this many temporary files have been seen
};

void PrintTo(const Interruption &i, std::ostream *os) {
  *os << strsignal(i.signal) << " at temporary file " << i.moment;
}

class OutputInterrupted : public testing::TestWithParam<Interruption> {};

const int kSide = 2000;

// A 2000 x 2000 image of fine diagonal ramps, seeded at its left and right edges.
const std::string &large_file(bool seeds) {
  static const std::string image = [] {
    std::vector<unsigned char> px(kSide * kSide);
    for (int y = 0; y < kSide; y++)
      for (int x = 0; x < kSide; x++) px[y * kSide + x] = ((x * 7 + y * 13) / 5 + x * y % 3) % 256;
    return pgm(kSide, kSide, px);
  }();
  static const std::string marks = [] {
    std::vector<unsigned char> px(kSide * kSide, 128);
    for (int y = 0; y < kSide; y++)
      for (int x = 0; x < 20; x++) {
        px[y * kSide + x] = 255;
        px[y * kSide + kSide - 1 - x] = 0;
      }
    return pgm(kSide, kSide, px);
  }();
  return seeds ? marks : image;
}

const char *const kOutputs[] = {"proba.pgm", "mask.pgm", "overlay.ppm"};

std::vector<std::string> temporary_files(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).rfind(".tarnfell.", 0) == 0) names.push_back(e->d_name);
  closedir(d);
  return names;
}

void lay_out_large_run(const TempDir &dir) {
  write_file(dir / "img.pgm", large_file(false));
  write_file(dir / "seeds.pgm", large_file(true));
}

const std::vector<std::string> &large_outputs() {
  static const std::vector<std::string> outputs = [] {
    TempDir dir;
    lay_out_large_run(dir);
    RunResult r = testsupport::tarnfell(kRun, dir.path.string());
    if (r.status != 0) ADD_FAILURE() << "the large run fails: " << r.err;
    std::vector<std::string> files;
    for (const char *name : kOutputs) files.push_back(read_file(dir / name));
    return files;
  }();
  return outputs;
}

TEST_P(OutputInterrupted, EveryEarlierOutputOrEveryNewOneAndNoTemporaryFile) {
  const size_t moment = GetParam().moment;
  const int sig = GetParam().signal;
  const std::vector<std::string> &fresh = large_outputs();
  TempDir dir, io;
  lay_out_large_run(dir);
  std::vector<std::string> earlier;
  for (const char *name : kOutputs) {
    earlier.push_back(std::string("earlier ") + name + "\n");
    write_file(dir / name, earlier.back());
  }

  const pid_t pid = testsupport::spawn_tarnfell(kRun, dir.path.string(), io.path.string());
  ASSERT_GT(pid, 0);
  std::set<std::string> seen;
  bool sent = false;
  int wstatus = 0;
  while (waitpid(pid, &wstatus, sent ? 0 : WNOHANG) == 0) {
    for (const std::string &name : temporary_files(dir.path.string())) seen.insert(name);
    if (seen.size() >= moment) {
      kill(pid, sig);
      sent = true;
    }
    sched_yield();
  }
  int signal = 0;
  RunResult r = testsupport::spawned_result(wstatus, io.path.string(), &signal);
  RecordProperty("temporary_files_seen", static_cast<int>(seen.size()));
  RecordProperty("ended_by_signal", signal);

  EXPECT_EQ(r.err, "");
  if (signal == 0) {  // it ended before the signal could reach it
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(is_time_line(r.out)) << r.out;
  } else {
    EXPECT_EQ(signal, sig);
  }
  EXPECT_EQ(temporary_files(dir.path.string()), std::vector<std::string>{});
  std::vector<std::string> now;
  for (const char *name : kOutputs) now.push_back(read_file(dir / name));
  EXPECT_TRUE(now == earlier || now == fresh)
      << "sizes after the run: " << now[0].size() << ", " << now[1].size() << ", " << now[2].size();
  if (signal == 0) {
    EXPECT_TRUE(now == fresh);
  }
}

std::string interruption_name(const testing::TestParamInfo<Interruption> &info) {
  const std::map<int, std::string> names = {
      {SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGQUIT, "QUIT"}, {SIGTERM, "TERM"}};
  return names.at(info.param.signal) + "_at_" + std::to_string(info.param.moment);
}

INSTANTIATE_TEST_SUITE_P(AtTheNthTemporaryFile, OutputInterrupted,
                         testing::Values(Interruption{SIGTERM, 1}, Interruption{SIGTERM, 2},
                                         Interruption{SIGTERM, 3}, Interruption{SIGHUP, 2},
                                         Interruption{SIGQUIT, 2}, Interruption{SIGINT, 2}),
                         interruption_name);

// Writes that fail because of where they go, not of the disk: past the
// file-size limit (RLIMIT_FSIZE) and into a FIFO whose reader leaves early.
// Either fails as a write: status 1, the writer's line and the driver's, the
// earlier outputs kept and no temporary file left; never SIGXFSZ or SIGPIPE.

// A 300 x 300 image of two halves: a raw probability image and mask of
// 90 015 bytes each, an overlay of 270 020.
const int kMid = 300;

void lay_out_mid_run(const TempDir &dir) {
  std::vector<unsigned char> px, marks;
  for (int y = 0; y < kMid; y++)
    for (int x = 0; x < kMid; x++) {
      px.push_back(x < kMid / 2 ? 30 : 220);
      marks.push_back(x == 0 ? 255 : x == kMid - 1 ? 0 : 128);
    }
  write_file(dir / "img.pgm", pgm(kMid, kMid, px));
  write_file(dir / "seeds.pgm", pgm(kMid, kMid, marks));
  for (const char *name : kOutputs) write_file(dir / name, std::string("earlier ") + name + "\n");
}

// Whether err is the raw writers' line for a failed write (any count, any
// name), followed by the driver's line `last`.
bool is_failed_write(const std::string &err, const std::string &who, const std::string &last) {
  const size_t end = err.find('\n');
  if (end == std::string::npos || err.substr(end + 1) != last) return false;
  const std::string line = err.substr(0, end);
  return line.rfind(who + ": only ", 0) == 0 || line.rfind(who + ": cannot write file: ", 0) == 0;
}

TEST(OutputWriteFailures, AWritePastTheFileSizeLimitFailsAsAWrite) {
  TempDir dir, io;
  lay_out_mid_run(dir);
  const Picture before = picture(dir.path.string());
  // The probability image and the mask fit; the overlay does not.
  const pid_t pid =
      testsupport::spawn_tarnfell(kRun, dir.path.string(), io.path.string(), 0, 200000);
  ASSERT_GT(pid, 0);
  int wstatus = 0, signal = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  const RunResult r = testsupport::spawned_result(wstatus, io.path.string(), &signal);
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      is_failed_write(r.err, "writergbimage", "der_or: overlay overlay.ppm could not be written\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  const Picture got = picture(dir.path.string());
  EXPECT_TRUE(before == got) << differences(before, got);
}

TEST(OutputWriteFailures, AFifoWhoseReaderLeavesEarlyFailsAsAWrite) {
  TempDir dir, io;
  lay_out_mid_run(dir);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Picture before = picture(dir.path.string());
  std::vector<std::string> args = kRun;
  args.insert(args.end(), {"-o", "fifo"});
  // Opened before the program opens it, so that its open does not wait, and
  // closed on exec, so that the program holds no reader of its own; read until
  // the first bytes of the mask arrive, then closed.
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const pid_t pid = testsupport::spawn_tarnfell(args, dir.path.string(), io.path.string());
  ASSERT_GT(pid, 0);
  // Until then poll sees no writer, or a writer that has not written yet.
  std::string got;
  int wstatus = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < 16 && !ended && std::chrono::steady_clock::now() < deadline) {
    char buf[16];
    const ssize_t n = read(reader, buf, sizeof buf - got.size());
    if (n > 0)
      got.append(buf, n);
    else
      usleep(1000);
    ended = waitpid(pid, &wstatus, WNOHANG) == pid;
  }
  close(reader);
  if (!ended && got.size() < 16) kill(pid, SIGKILL);  // it never wrote: do not hang
  EXPECT_EQ(got.substr(0, 15), "P5\n300 300\n255\n");
  if (!ended) waitpid(pid, &wstatus, 0);
  int signal = 0;
  const RunResult r = testsupport::spawned_result(wstatus, io.path.string(), &signal);
  EXPECT_EQ(signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_failed_write(r.err, "writerawimage", "der_or: mask fifo could not be written\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  const Picture now = picture(dir.path.string());
  EXPECT_TRUE(before == now) << differences(before, now);
}

// Standard output a pipe, named as the mask by /dev/stdout: written
// directly, so the pipe carries the mask of a run into a file and then the
// timing line; and a refusal of another output still comes before anything
// is computed or written.
// The run with standard output into a pipe, read whole, or closed before the
// run starts when `closed`.
RunResult run_into_pipe(const std::vector<std::string> &args, const std::string &cwd,
                        bool closed = false) {
  int fds[2];
  if (pipe(fds) != 0) return RunResult{};
  if (closed) close(fds[0]);
  TempDir io;
  const std::string err = io / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || !freopen(err.c_str(), "w", stderr) || chdir(cwd.c_str()) != 0) _exit(97);
    dup2(null, 0);
    dup2(fds[1], 1);
    if (!closed) close(fds[0]);
    close(fds[1]);
    std::vector<char *> argv = {const_cast<char *>(TARNFELL_BIN)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARNFELL_BIN, argv.data());
    _exit(98);
  }
  close(fds[1]);
  RunResult r;
  char buf[65536];
  if (!closed) {
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    close(fds[0]);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.err = read_file(err);
  return r;
}

TEST(OutputSpecialFiles, StandardOutputAPipeTakesTheMaskNamedAsDevStdout) {
  TempDir dir, ref;
  lay_out_mid_run(dir);
  lay_out_mid_run(ref);
  ASSERT_EQ(testsupport::tarnfell(kRun, ref.path.string()).status, 0);
  const std::string mask = read_file(ref / "mask.pgm");

  std::vector<std::string> args = kRun;
  args.insert(args.end(), {"-o", "/dev/stdout"});
  const RunResult r = run_into_pipe(args, dir.path.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_GT(r.out.size(), mask.size());
  EXPECT_TRUE(r.out.compare(0, mask.size(), mask) == 0) << "the pipe does not start with the mask";
  EXPECT_TRUE(is_time_line(r.out.substr(mask.size())));
  EXPECT_EQ(read_file(dir / "mask.pgm"), "earlier mask.pgm\n");
  EXPECT_EQ(read_file(dir / "proba.pgm"), read_file(ref / "proba.pgm"));
  EXPECT_EQ(read_file(dir / "overlay.ppm"), read_file(ref / "overlay.ppm"));

  // Refused at the check, so nothing reaches the pipe and no earlier file changes.
  const Picture before = picture(dir.path.string());
  args.insert(args.end(), {"-v", "nofolder/o.ppm"});
  const RunResult refused = run_into_pipe(args, dir.path.string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "der_or: overlay nofolder/o.ppm cannot be written: its folder does not exist\n");
  EXPECT_EQ(refused.out, "");
  const Picture after = picture(dir.path.string());
  EXPECT_TRUE(before == after) << differences(before, after);
}

// A closed standard output fails the run when the timing line cannot be
// written, where SIGPIPE used to end it; the outputs are already in place.
TEST(OutputSpecialFiles, AClosedStandardOutputEndsWithStatus1AfterTheOutputs) {
  TempDir dir, ref;
  lay_out_mid_run(dir);
  lay_out_mid_run(ref);
  ASSERT_EQ(testsupport::tarnfell(kRun, ref.path.string()).status, 0);
  const RunResult r = run_into_pipe(kRun, dir.path.string(), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "der_or: standard output cannot be written: broken pipe\n");
  for (const char *name : kOutputs) EXPECT_EQ(read_file(dir / name), read_file(ref / name)) << name;
}

}  // namespace
