// The output unit on real folders: where each kind of name leads and how it
// is written, which pairs of names are one file, and the temporary files
// from their making to their rename or removal, on success, on an exit
// during a write and on SIGTERM.

#include "src/output_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A run folder by its real path (the temporary directory may lie behind a
// link), holding a file, a folder, two hard links and several symlinks.
struct Folder {
  TempDir tmp;
  std::string path;
  Folder() {
    // A constructor returns nothing, so the fatal ASSERT macros cannot be used here; a failed
    // setup aborts instead of letting the tests run on half a folder.
    char real[PATH_MAX];
    if (realpath(tmp.path.c_str(), real) == nullptr) std::abort();
    // Targets are later compared as text with names built from this path, so it must hold no links
    // itself.
    path = real;
    write_file(at("file.pgm"), "earlier");
    mkdir(at("sub").c_str(), 0755);
    write_file(at("sub/inner.pgm"), "inner");
    write_file(at("one.pgm"), "linked");
    // The chain stops at the first call that fails. Relative link texts are resolved from the
    // folder that holds the link, so "sub/inner.pgm" starts at the run folder, while the link
    // placed inside sub uses an absolute name. dangling.pgm points to a file that is not there,
    // and loop.pgm points to itself, so following it never ends.
    bool ok = link(at("one.pgm").c_str(), at("two.pgm").c_str()) == 0 &&
              symlink("sub/inner.pgm", at("link.pgm").c_str()) == 0 &&
              symlink("link.pgm", at("chain.pgm").c_str()) == 0 &&
              symlink("sub/fresh.pgm", at("dangling.pgm").c_str()) == 0 &&
              symlink("loop.pgm", at("loop.pgm").c_str()) == 0 &&
              symlink(at("file.pgm").c_str(), at("sub/absolute.pgm").c_str()) == 0;
    if (!ok) std::abort();
  }
  // Plain joining, with no tidying: "sub/" keeps its slash and "sub/../new.pgm" its dots, so
  // plan_output receives them as the case wrote them.
  std::string at(const std::string &name) const { return path + "/" + name; }
  // The entries whose names start as the temporary files' do.
  std::vector<std::string> temporaries(const std::string &sub = "") const {
    std::vector<std::string> found;
    // The iterator does not descend into folders, so temporary files in sub are found only by a
    // second call with "sub".
    for (const auto &e : std::filesystem::directory_iterator(sub.empty() ? path : at(sub))) {
      const std::string name = e.path().filename().string();
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind(".tarnfell.", 0) == 0) found.push_back(name);
    }
    return found;
  }
};

// A mask output of the name, which is kept for as long as the tests run.
OutputFile mask(const std::string &name) {
  // The OutputFile keeps only a pointer to the characters. A deque leaves its elements in place
  // when it grows at the end, so earlier pointers stay valid; a vector could move its strings and
  // leave them dangling.
  static std::deque<std::string> names;
  names.push_back(name);
  OutputFile f;
  f.role = "mask";
  f.name = names.back().c_str();
  return f;
}

mode_t current_umask() {
  // The mask can be read only by setting it, so it is 0 for a moment and then put back. With a
  // mask of 022, a new file's expected mode is 0666 & ~022 = 0644.
  mode_t m = umask(0);
  umask(m);
  return m;
}

// One name and what planning must make of it. In rows with a refusal the fields after it are only
// fillers, since the test moves on before reading them.
struct PlanCase {
  const char *name;      // under the folder, or absolute when it starts with '/'
  const char *refusal;   // the reason after "mask NAME cannot be written: ", or "" for none
  OutputWay way;         // when accepted
  const char *target;    // where it lands, under the folder, when replaced
  bool exists, regular;  // when accepted
};

TEST(PlanOutput, WhereEachNameLeadsAndHowItIsWritten) {
  // A name that does not exist yet still counts as regular. one.pgm shares its file with two.pgm:
  // a rename would put a new file under one name and leave the old bytes under the other, so it is
  // expected to be written directly, as is the device.
  const PlanCase cases[] = {
      {"file.pgm", "", OUTPUT_REPLACE, "file.pgm", true, true},
      {"new.pgm", "", OUTPUT_REPLACE, "new.pgm", false, true},
      {"sub/../new.pgm", "", OUTPUT_REPLACE, "new.pgm", false, true},
      {"link.pgm", "", OUTPUT_REPLACE, "sub/inner.pgm", true, true},
      {"chain.pgm", "", OUTPUT_REPLACE, "sub/inner.pgm", true, true},
      {"dangling.pgm", "", OUTPUT_REPLACE, "sub/fresh.pgm", false, true},
      {"sub/absolute.pgm", "", OUTPUT_REPLACE, "file.pgm", true, true},
      {"one.pgm", "", OUTPUT_DIRECT, "", true, true},
      {"/dev/null", "", OUTPUT_DIRECT, "", true, false},
      {"sub", "it is a folder", OUTPUT_DIRECT, "", false, false},
      {"sub/", "it is a folder", OUTPUT_DIRECT, "", false, false},
      {"new/", "it names a folder", OUTPUT_DIRECT, "", false, false},
      {"absent/new.pgm", "its folder does not exist", OUTPUT_DIRECT, "", false, false},
      {"file.pgm/new.pgm", "a part of its folder is not a folder", OUTPUT_DIRECT, "", false, false},
      {"loop.pgm", "too many levels of symbolic links", OUTPUT_DIRECT, "", false, false},
  };
  Folder d;
  for (const PlanCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name[0] == '/' ? c.name : d.at(c.name);
    OutputFile f = mask(name);
    const std::string refusal = plan_output(&f);
    if (c.refusal[0] != '\0') {
      EXPECT_EQ(refusal, "mask " + name + " cannot be written: " + c.refusal);
      continue;
    }
    ASSERT_EQ(refusal, "");
    EXPECT_EQ(f.way, c.way);
    EXPECT_EQ(f.exists, c.exists);
    EXPECT_EQ(f.regular, c.regular);
    // A direct output has no target to compare, so target and folder are checked only for replaced
    // ones.
    if (c.way == OUTPUT_REPLACE) {
      EXPECT_EQ(f.target, d.at(c.target));
      // The added slash makes the folder end at a whole path component: "/t/sub" matches
      // "/t/sub/inner.pgm", but "/t/su" does not.
      EXPECT_EQ(f.folder + "/", d.at(c.target).substr(0, f.folder.size() + 1));
    }
  }
}

TEST(PlanOutput, EmptyAndOverlongNamesAreRefused) {
  Folder d;
  // One character more than a single path component may have.
  const std::string long_base = d.at(std::string(NAME_MAX + 1, 'n'));
  // Here each component is short and the whole is too long: four characters are added at a time
  // until the length reaches PATH_MAX, a limit that also counts the closing null.
  std::string deep = d.path;
  while (deep.size() < PATH_MAX) deep += "/sub";
  for (const std::string &name : {long_base, deep + "/m.pgm"}) {
    OutputFile f = mask(name);
    EXPECT_EQ(plan_output(&f), "mask " + name + " cannot be written: its name is too long");
  }
  OutputFile f = mask("");
  // The two spaces are right: the empty name stands between them.
  EXPECT_EQ(plan_output(&f), "mask  cannot be written: its name is empty");
}

TEST(PlanOutput, ModeOfTheFileReplacedOrOfANewFile) {
  Folder d;
  // Set with chmod because the mode given when a file is created is cut by the umask. 0640 also
  // differs from the 0644 a new file gets under the common mask 022, so the two cases cannot be
  // confused.
  chmod(d.at("file.pgm").c_str(), 0640);
  OutputFile existing = mask(d.at("file.pgm")), fresh = mask(d.at("new.pgm"));
  ASSERT_EQ(plan_output(&existing), "");
  ASSERT_EQ(plan_output(&fresh), "");
  EXPECT_EQ(existing.mode, 0640u);
  EXPECT_EQ(fresh.mode, 0666u & ~current_umask());
}

struct PairCase {
  const char *first, *second;  // mask and overlay names under the folder (or absolute)
  bool same;                   // refused as one file
};

TEST(CheckOutputs, TwoNamesOfOneRegularFileAreRefused) {
  // Neither paths nor file identity alone could settle these rows: new.pgm has no file yet to
  // compare, while one.pgm and two.pgm are different paths to one file. /dev/null may be named
  // twice because it is not a regular file.
  const PairCase cases[] = {
      {"new.pgm", "new.pgm", true},
      {"new.pgm", "sub/../new.pgm", true},
      {"file.pgm", "./file.pgm", true},
      {"sub/inner.pgm", "link.pgm", true},
      {"chain.pgm", "link.pgm", true},
      {"one.pgm", "two.pgm", true},
      {"dangling.pgm", "sub/fresh.pgm", true},
      {"sub/absolute.pgm", "file.pgm", true},
      {"file.pgm", "new.pgm", false},
      {"one.pgm", "file.pgm", false},
      {"/dev/null", "/dev/null", false},
  };
  Folder d;
  for (const PairCase &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    auto full = [&d](const char *n) { return n[0] == '/' ? std::string(n) : d.at(n); };
    OutputFile files[2] = {mask(full(c.first)), mask(full(c.second))};
    // mask() gives both the same role; the message names both outputs, so the second needs its
    // own.
    files[1].role = "overlay";
    const std::string want =
        c.same ? "overlay " + full(c.second) + " is the same file as the mask " + full(c.first)
               : "";
    EXPECT_EQ(check_outputs(files, 2), want);
  }
}

TEST(CheckOutputs, TheFirstRefusalOfAnOutputComesFirst) {
  Folder d;
  // Outputs 0 and 2 clash, but output 1 cannot be written at all; the clash must not hide that
  // refusal.
  OutputFile files[3] = {mask(d.at("x.pgm")), mask(d.at("absent/y.pgm")), mask(d.at("x.pgm"))};
  EXPECT_EQ(check_outputs(files, 3),
            "mask " + d.at("absent/y.pgm") + " cannot be written: its folder does not exist");
}

// Plans and begins f and writes text to its stream, as a writer would; the
// name the writer's messages give.
std::string begin(OutputFile *f, const std::string &text = "", FILE **stream = nullptr) {
  std::string why;
  EXPECT_EQ(plan_output(f), "");
  const char *name = nullptr;
  FILE *fd = begin_output(f, &name, &why);
  EXPECT_NE(fd, nullptr) << why;
  if (fd == nullptr) return "";
  EXPECT_EQ(fputs(text.c_str(), fd) >= 0 && fflush(fd) == 0, true);
  if (stream != nullptr) *stream = fd;
  return name;
}

TEST(OutputLifecycle, TemporaryFilesAreRenamedOverTheirTargetsAtTheCommit) {
  Folder d;
  chmod(d.at("file.pgm").c_str(), 0444);
  OutputFile files[3] = {mask(d.at("file.pgm")), mask(d.at("link.pgm")), mask(d.at("new.pgm"))};
  std::vector<std::string> names;
  for (OutputFile &f : files) {
    names.push_back(begin(&f, std::string("new ") + f.name));
    end_output();
  }
  // Written beside their targets, under names of their own; nothing replaced yet.
  EXPECT_EQ(d.temporaries().size(), 2u);
  EXPECT_EQ(d.temporaries("sub").size(), 1u);
  EXPECT_EQ(names[1].substr(0, d.at("sub/").size()), d.at("sub/"));
  EXPECT_EQ(read_file(d.at("file.pgm")), "earlier");
  EXPECT_FALSE(file_exists(d.at("new.pgm")));

  ASSERT_EQ(commit_outputs(files, 3), "");
  EXPECT_EQ(read_file(d.at("file.pgm")), "new " + d.at("file.pgm"));
  EXPECT_EQ(read_file(d.at("sub/inner.pgm")), "new " + d.at("link.pgm"));
  EXPECT_EQ(read_file(d.at("new.pgm")), "new " + d.at("new.pgm"));
  EXPECT_TRUE(std::filesystem::is_symlink(d.at("link.pgm")));
  struct stat st;
  ASSERT_EQ(stat(d.at("file.pgm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(stat(d.at("new.pgm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~current_umask());
  EXPECT_TRUE(d.temporaries().empty());
  EXPECT_TRUE(d.temporaries("sub").empty());
}

TEST(OutputLifecycle, DirectOutputsAreWrittenUnderTheirOwnName) {
  Folder d;
  OutputFile files[2] = {mask(d.at("two.pgm")), mask("/dev/null")};
  for (OutputFile &f : files) {
    EXPECT_EQ(begin(&f, "new"), f.name);
    EXPECT_EQ(end_output(), "");
  }
  EXPECT_EQ(commit_outputs(files, 2), "");
  EXPECT_TRUE(d.temporaries().empty());
  EXPECT_EQ(read_file(d.at("one.pgm")), "new");  // every link sees the new contents
}

TEST(OutputLifecycle, DiscardRemovesEveryTemporaryFileAndKeepsTheTargets) {
  Folder d;
  OutputFile files[2] = {mask(d.at("file.pgm")), mask(d.at("link.pgm"))};
  for (OutputFile &f : files) {
    begin(&f, "new");
    end_output();
  }
  discard_outputs();
  EXPECT_TRUE(d.temporaries().empty());
  EXPECT_TRUE(d.temporaries("sub").empty());
  EXPECT_EQ(read_file(d.at("file.pgm")), "earlier");
  EXPECT_EQ(read_file(d.at("sub/inner.pgm")), "inner");
}

TEST(OutputLifecycle, AFolderGoneBeforeTheWriteIsReported) {
  Folder d;
  mkdir(d.at("gone").c_str(), 0755);
  OutputFile f = mask(d.at("gone/m.pgm"));
  ASSERT_EQ(plan_output(&f), "");
  rmdir(d.at("gone").c_str());
  std::string why;
  const char *name = nullptr;
  EXPECT_EQ(begin_output(&f, &name, &why), nullptr);
  EXPECT_EQ(why, "mask " + d.at("gone/m.pgm") + " cannot be written: no temporary file in " +
                     d.at("gone") + ": no such file or directory");
}

TEST(OutputLifecycle, AFailedRenameIsReportedAndTheTemporaryFileCanBeDiscarded) {
  Folder d;
  OutputFile f = mask(d.at("new.pgm"));
  begin(&f, "new");
  end_output();
  mkdir(d.at("new.pgm").c_str(), 0755);  // a folder took the name meanwhile
  mkdir(d.at("new.pgm/keep").c_str(), 0755);
  EXPECT_EQ(commit_outputs(&f, 1),
            "mask " + d.at("new.pgm") + " cannot be written: is a directory");
  discard_outputs();
  EXPECT_TRUE(d.temporaries().empty());
}

// Writes the first output whole and begins the second, then exits as a
// writer's own failure ends the process.
void exit_while_writing(const std::string &first, const std::string &second) {
  OutputFile files[2] = {mask(first), mask(second)};
  begin(&files[0], "new");
  end_output();
  begin(&files[1], "half");
  exit(1);
}

TEST(OutputLifecycleDeathTest, AnExitDuringAWriteRemovesTheTemporaryFilesAndSaysSo) {
  Folder d;
  const std::string name = d.at("file.pgm");
  // The block runs in a child process on the same real folder, so the parent can inspect what is
  // left. The anchors allow one line only: the second output is named, and the first, already
  // ended, is removed without a word.
  EXPECT_EXIT(exit_while_writing(d.at("link.pgm"), name), testing::ExitedWithCode(1),
              "^der_or: mask " + name + " could not be written\n$");
  EXPECT_TRUE(d.temporaries().empty());
  EXPECT_TRUE(d.temporaries("sub").empty());
  EXPECT_EQ(read_file(name), "earlier");
  EXPECT_EQ(read_file(d.at("sub/inner.pgm")), "inner");
}

TEST(OutputLifecycleDeathTest, AnExitBetweenTheWritesRemovesThemSilently) {
  Folder d;
  EXPECT_EXIT(
      {
        OutputFile f = mask(d.at("file.pgm"));
        begin(&f, "new");
        end_output();
        exit(1);
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_TRUE(d.temporaries().empty());
  EXPECT_EQ(read_file(d.at("file.pgm")), "earlier");
}

TEST(OutputLifecycleDeathTest, EachHandledSignalRemovesTheTemporaryFilesAndEndsTheProcess) {
  // SIGQUIT would leave a core file by default.
  rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Folder d;
    EXPECT_EXIT(
        {
          OutputFile f = mask(d.at("new.pgm"));
          begin(&f, "half");
          raise(sig);
        },
        testing::KilledBySignal(sig), "");
    EXPECT_TRUE(d.temporaries().empty());
    EXPECT_FALSE(file_exists(d.at("new.pgm")));
  }
}

TEST(OutputLifecycleDeathTest, AHandledSignalThatWasIgnoredStaysIgnored) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    SCOPED_TRACE(sig);
    Folder d;
    EXPECT_EXIT(
        {
          signal(sig, SIG_IGN);
          OutputFile f = mask(d.at("new.pgm"));
          begin(&f, "new");
          end_output();
          raise(sig);
          exit(commit_outputs(&f, 1).empty() ? 3 : 4);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_file(d.at("new.pgm")), "new");
    EXPECT_TRUE(d.temporaries().empty());
  }
}

// A write to a pipe without a reader fails as a write (EPIPE) instead of
// ending the process, once the outputs are guarded.
TEST(OutputLifecycleDeathTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
  Folder d;
  EXPECT_EXIT(
      {
        OutputFile f = mask(d.at("new.pgm"));
        if (!check_outputs(&f, 1).empty()) exit(5);
        int fds[2];
        if (pipe(fds) != 0) exit(6);
        close(fds[0]);
        exit(write(fds[1], "x", 1) < 0 && errno == EPIPE ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

// Another user's file, put at the temporary name while the writer runs (in a
// folder that others can write): the write goes to the file that was made,
// the commit refuses, neither that file nor the target is replaced, and what
// holds the name then is not removed.
struct SwapCase {
  const char *what;
  const char *kind;  // what takes the temporary name: "symlink", "file" or "hard link"
};

TEST(OutputLifecycle, ATemporaryNameSwappedBeforeTheCommitIsRefusedAndLeftAlone) {
  const SwapCase cases[] = {
      {"a symbolic link to a victim file", "symlink"},
      {"another regular file", "file"},
      {"a hard link of a victim file", "hard link"},
  };
  for (const SwapCase &c : cases) {
    SCOPED_TRACE(c.what);
    Folder d;
    const std::string victim = d.at("victim.pgm");
    write_file(victim, "victim");
    OutputFile files[2] = {mask(d.at("new.pgm")), mask(d.at("file.pgm"))};
    files[1].role = "overlay";
    FILE *stream = nullptr;
    begin(&files[0], "first");
    EXPECT_EQ(end_output(), "");
    const std::string tmp = begin(&files[1], "", &stream);
    ASSERT_NE(stream, nullptr);
    // The swap: the file made is moved away and the name taken.
    ASSERT_EQ(rename(tmp.c_str(), d.at("moved").c_str()), 0);
    const std::string kind = c.kind;
    if (kind == "symlink")
      ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    else if (kind == "hard link")
      ASSERT_EQ(link(victim.c_str(), tmp.c_str()), 0);
    else
      write_file(tmp, "planted");
    fputs(std::string(20000, 'x').c_str(), stream);  // more than the stream buffers
    EXPECT_EQ(end_output(), "");

    EXPECT_EQ(commit_outputs(files, 2), "overlay " + d.at("file.pgm") +
                                            " cannot be written: its temporary file " + tmp +
                                            " was replaced");
    discard_outputs();
    EXPECT_EQ(read_file(victim), "victim");
    EXPECT_EQ(read_file(d.at("file.pgm")), "earlier");
    EXPECT_FALSE(file_exists(d.at("new.pgm")));  // nothing is renamed once one name is refused
    EXPECT_EQ(read_file(d.at("moved")), std::string(20000, 'x'));
    struct stat st;
    ASSERT_EQ(lstat(tmp.c_str(), &st), 0) << "what holds the name was removed";
    EXPECT_EQ(S_ISLNK(st.st_mode), kind == "symlink");
    if (kind == "file") {
      EXPECT_EQ(read_file(tmp), "planted");
    }
    // The first output's own temporary file is gone.
    EXPECT_EQ(d.temporaries().size(), 1u);
  }
}

TEST(OutputLifecycleDeathTest, AnExitRemovesNoFileSwappedInAtATemporaryName) {
  Folder d;
  const std::string victim = d.at("victim.pgm");
  write_file(victim, "victim");
  std::string tmp;
  EXPECT_EXIT(
      {
        OutputFile f = mask(d.at("file.pgm"));
        const std::string name = begin(&f, "half");
        unlink(name.c_str());
        if (link(victim.c_str(), name.c_str()) != 0) exit(5);
        write_file(d.at("tmpname"), name);
        exit(1);
      },
      testing::ExitedWithCode(1), "^der_or: mask .* could not be written\n$");
  tmp = read_file(d.at("tmpname"));
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(file_exists(tmp)) << "the hard link of another file was removed";
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_EQ(read_file(d.at("file.pgm")), "earlier");
}

TEST(PlanOutput, SpecialFilesAreWrittenUnderTheNameAsGivenWhateverTheirLinks) {
  Folder d;
  ASSERT_EQ(mkfifo(d.at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", d.at("to-fifo").c_str()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe's /proc link reads "pipe:[N]", which names no file.
  const std::string pipe_name = "/proc/self/fd/" + std::to_string(fds[1]);
  for (const std::string &name :
       {d.at("fifo"), d.at("to-fifo"), pipe_name, std::string("/dev/null")}) {
    SCOPED_TRACE(name);
    OutputFile f = mask(name);
    ASSERT_EQ(plan_output(&f), "");
    EXPECT_EQ(f.way, OUTPUT_DIRECT);
    EXPECT_FALSE(f.regular);
  }
  OutputFile files[2] = {mask(pipe_name), mask(pipe_name)};
  EXPECT_EQ(check_outputs(files, 2), "");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
