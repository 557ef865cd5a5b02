// End-to-end table of bad inputs run against the tarnfell binary. Each row
// names the files of a run folder, the words of the command line, and what
// the run must end with: the exit status and the whole of standard error.
// Every row also checks that nothing reached standard output, and that a
// mask.pgm present before the run is byte for byte unchanged; rows that fail
// before any output is written check that no file at all appeared in the run
// folder (no output, no temporary file), the others that only outputs did.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/run.hpp"
#include "support/usage.hpp"

using testsupport::file_exists;
using testsupport::pgm;
using testsupport::ppm;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::tarnfell;
using testsupport::TempDir;
using testsupport::usage_text;
using testsupport::write_file;

namespace {

const char kEarlierMask[] = "P2\n1 1\n255\n7\n";
const char kReadFailed[] = "der_or: readimage failed\n";
const char kSeeLine[] = "       Use the '--usage' argument for assistance.\n";

// A valid 3 x 2 grey image and two-label seeds for it; rows replace or add files.
const std::string kImage = pgm(3, 2, {10, 12, 200, 11, 13, 210});
const std::string kSeeds = pgm(3, 2, {255, 128, 0, 128, 128, 128});
const std::string kColour = ppm(3, 2, std::vector<unsigned char>(18, 90));

std::string bytes(size_t n, char c = '\x05') { return std::string(n, c); }

struct Row {
  const char *name;
  std::map<std::string, std::string> files;  // added to (or replacing) img.pgm and seeds.pgm
  std::vector<std::string> args;             // words after the program name
  int status;                                // exit status
  std::string err;                           // all of standard error
  bool writes_some_outputs = false;          // the run fails while writing its outputs
  std::vector<std::string> fifos = {};       // FIFOs made in the run folder, no writer
  const char *input = nullptr;               // standard input, /dev/null when null
  size_t input_size = 0;                     // its bytes (it may hold NUL bytes)
};

std::vector<std::string> grey(const char *algo, const char *image = "img.pgm",
                              const char *seeds = "seeds.pgm") {
  return {"-a", algo, "-i", image, "-s", seeds};
}

// The names in the run folder.
std::set<std::string> names_in(const TempDir &dir) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path))
    names.insert(entry.path().filename().string());
  return names;
}

// A reader's message as the driver passes it on.
std::string reader_failure(const std::string &line) { return line + kReadFailed; }

std::vector<Row> rows() {
  return {
      // Malformed headers.
      {"empty seed file",
       {{"seeds.pgm", ""}},
       grey("1"),
       1,
       reader_failure("readimage: fgets returned without reading\n")},
      {"magic without P",
       {{"img.pgm", "Q5\n3 2\n255\n" + bytes(6)}},
       grey("2"),
       1,
       reader_failure("readimage : invalid image format\n")},
      {"size line of one number",
       {{"img.pgm", "P5\n3\n255\n" + bytes(6)}},
       grey("3"),
       1,
       reader_failure("readimage : invalid image format\n")},
      {"header ends before the size line",
       {{"seeds.pgm", "P5\n# only a comment\n"}},
       grey("1"),
       1,
       reader_failure("readimage: fgets returned without reading\n")},
      {"no max-value line",
       {{"img.pgm", "P5\n3 2"}},
       grey("2"),
       1,
       reader_failure("readimage: fgets returned without reading\n")},
      {"colour size line of one number",
       {{"img.ppm", "P6\n3\n255\n" + bytes(18)}},
       grey("3", "img.ppm"),
       1,
       reader_failure("readrgbimage : invalid image format\n")},

      // Unknown magic letters, and letters of the other reader.
      {"letter 1",
       {{"img.pgm", "P1\n3 2\n1\n" + bytes(6)}},
       grey("1"),
       1,
       reader_failure("readimage : invalid image format : P1\n")},
      {"letter 4",
       {{"seeds.pgm", "P4\n3 2\n1\n" + bytes(6)}},
       grey("2"),
       1,
       reader_failure("readimage : invalid image format : P4\n")},
      {"letter E",
       {{"img.pgm", "PE\n3 2\n255\n" + bytes(6)}},
       grey("3"),
       1,
       reader_failure("readimage : invalid image format : PE\n")},
      {"colour file as grey image",
       {{"img.pgm", kColour}},
       grey("1"),
       1,
       reader_failure("readimage : invalid image format : P6\n")},
      {"colour file as seeds",
       {{"seeds.pgm", kColour}},
       grey("2"),
       1,
       reader_failure("readimage : invalid image format : P6\n")},
      {"grey file as colour image",
       {{"img.ppm", kImage}},
       grey("3", "img.ppm"),
       1,
       reader_failure("readrgbimage : invalid image format\n")},

      // Zero, negative and overflowing sizes.
      {"zero columns",
       {{"img.pgm", "P5\n0 2\n255\n"}},
       grey("1"),
       1,
       reader_failure("readimage : image size not positive: 0 2 1 1\n")},
      {"negative rows",
       {{"seeds.pgm", "P5 3 -2 255\n" + bytes(6)}},
       grey("2"),
       1,
       reader_failure("readimage : image size not positive: 3 -2 1 1\n")},
      {"zero planes",
       {{"img.pgm", "P5\n3 2 0\n255\n"}},
       grey("3"),
       1,
       reader_failure("readimage : image size not positive: 3 2 0 1\n")},
      {"element count beyond int32",
       {{"img.pgm", "P5\n65536 32768\n255\n"}},
       grey("1"),
       1,
       reader_failure("readimage : image too large: 65536 32768 1 1\n")},
      {"byte count beyond int32",
       {{"seeds.pgm", "P8\n32768 32768\n0\n"}},
       grey("2"),
       1,
       reader_failure("readimage : image too large: 32768 32768 1 1\n")},
      {"size product wrapping to a small number",
       {{"img.pgm", "P5\n65536 65536 1 1\n255\n"}},
       grey("3"),
       1,
       reader_failure("readimage : image too large: 65536 65536 1 1\n")},
      // A number of more digits than 64 bits hold (found by the readimage fuzzer).
      {"size of 45 digits",
       {{"img.pgm", "P5\n" + std::string(45, '8') + " 2\n255\n"}},
       grey("1"),
       1,
       reader_failure("readimage : image too large: 4611686018427387904 2 1 1\n")},
      {"colour zero rows",
       {{"img.ppm", "P6\n3 0\n255\n"}},
       grey("2", "img.ppm"),
       1,
       reader_failure("readrgbimage : image size not positive: 3 0 1 1\n")},
      // A header of 19 bytes that claims 2 GB of pixels must not make the reader
      // take that memory before it finds the body missing (found by the
      // readrgbimage fuzzer: it zero-filled a buffer of the claimed size first).
      {"colour header claiming 715 M pixels",
       {{"img.ppm", "P6 32768 21845 255\n"}},
       grey("1", "img.ppm"),
       1,
       reader_failure("readrgbimage : fread failed : 2147450880 asked ; 0 read\n")},
      {"colour byte count beyond int32",
       {{"img.ppm", "P6 40000 20000 255\n"}},
       grey("3", "img.ppm"),
       1,
       reader_failure("readrgbimage : image too large: 40000 20000 1 1\n")},

      // Bodies shorter than their header, and ASCII values that are not numbers.
      {"short raw grey body",
       {{"img.pgm", "P5\n3 2\n255\n" + bytes(5)}},
       grey("1"),
       1,
       reader_failure("readimage : fread failed : 6 asked ; 5 read\n")},
      {"short raw 3-D body",
       {{"img.pgm", "P7\n3 2 2\n255\n" + bytes(11)}},
       grey("2"),
       1,
       reader_failure("readimage : fread failed : 12 asked ; 11 read\n")},
      {"short raw colour body",
       {{"img.ppm", "P6\n3 2\n255\n" + bytes(17)}},
       grey("3", "img.ppm"),
       1,
       reader_failure("readrgbimage : fread failed : 18 asked ; 17 read\n")},
      {"short ASCII grey body",
       {{"seeds.pgm", "P2\n3 2\n255\n255 0 0\n0 0\n"}},
       grey("1"),
       1,
       reader_failure("readimage : body too short : 6 values asked ; 5 read\n")},
      {"short ASCII colour body",
       {{"img.ppm", "P3\n3 2\n255\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"}},
       grey("2", "img.ppm"),
       1,
       reader_failure("readrgbimage : body too short : 18 values asked ; 17 read\n")},
      {"word in ASCII grey body",
       {{"img.pgm", "P2\n3 2\n255\n1 2 x 4 5 6\n"}},
       grey("3"),
       1,
       reader_failure("readimage : not a number in body at value 3\n")},
      {"number glued to text in ASCII grey body",
       {{"img.pgm", "P2\n3 2\n255\n1 2 3 4 5 6x\n"}},
       grey("1"),
       1,
       reader_failure("readimage : not a number in body at value 6\n")},
      {"word in ASCII colour body",
       {{"img.ppm", "P3 3 2 255\n1 2 3 4 five 6\n"}},
       grey("2", "img.ppm"),
       1,
       reader_failure("readrgbimage : not a number in body at value 5\n")},
      {"word in ASCII float body",
       {{"img.pgm", "PA\n3 2\n0\n0.5 - 1 2 3 4\n"}},
       grey("3"),
       1,
       reader_failure("readimage : not a number in body at value 2\n")},

      // The max value of an ASCII byte image.
      {"ndgmax 1000",
       {{"img.pgm", "P2\n3 2\n1000\n1 2 3 4 5 6\n"}},
       grey("1"),
       1,
       reader_failure("readimage : wrong ndgmax = 1000\n")},
      {"ndgmax 0 on the magic line",
       {{"seeds.pgm", "P2 3 2 0\n1 2 3 4 5 6\n"}},
       grey("2"),
       1,
       reader_failure("readimage : wrong ndgmax = 0\n")},
      {"ndgmax 256",
       {{"img.pgm", "P2\n3 2\n256\n1 2 3 4 5 6\n"}},
       grey("3"),
       1,
       reader_failure("readimage : wrong ndgmax = 256\n")},

      // Seed and image that do not describe the same grid.
      {"seeds of other sizes",
       {{"seeds.pgm", pgm(2, 3, {255, 0, 0, 0, 0, 0})}},
       grey("1"),
       1,
       "der_or: seed image seeds.pgm is 2x3x1 but image img.pgm is 3x2x1\n"},
      {"2-D seeds for a 3-D image",
       {{"vol.pgm", "P5\n3 2 2\n255\n" + bytes(12)}},
       grey("2", "vol.pgm"),
       1,
       "der_or: seed image seeds.pgm is 3x2x1 but image vol.pgm is 3x2x2\n"},
      {"3-D seeds for a colour image",
       {{"img.ppm", kColour}, {"seeds.pgm", "P5\n3 2 2\n255\n" + bytes(12, '\xff')}},
       grey("3", "img.ppm"),
       1,
       "der_or: seed image seeds.pgm is 3x2x2 but image img.ppm is 3x2x1\n"},

      // Images and seed images that do not hold bytes.
      {"int32 seeds",
       {{"seeds.pgm", "PB\n3 2\n0\n255 0 0 0 0 0\n"}},
       grey("1"),
       1,
       "der_or: seed image seeds.pgm is not a byte image (data type 4)\n"},
      {"double seeds",
       {{"seeds.pgm", "PC\n3 2\n0\n" + bytes(48, '\0')}},
       grey("2"),
       1,
       "der_or: seed image seeds.pgm is not a byte image (data type 9)\n"},
      {"float image",
       {{"img.pgm", "P9\n3 2\n0\n" + bytes(24, '\0')}},
       grey("3"),
       1,
       "der_or: image img.pgm is not a byte image (data type 5)\n"},
      {"int32 bands as image",
       {{"img.pgm", "P8\n3 2 1 2\n0\n" + bytes(48, '\0')}},
       grey("1"),
       1,
       "der_or: image img.pgm is not a byte image (data type 4)\n"},

      // Seed images without a usable seed.
      {"no two-label seed",
       {{"seeds.pgm", pgm(3, 2, {100, 128, 155, 128, 128, 128})}},
       grey("2"),
       1,
       "der_or: seed image seeds.pgm holds no seed\n"},
      {"no multi-label seed",
       {{"seeds.pgm", pgm(3, 2, std::vector<unsigned char>(6, 0))}},
       {"-a", "3", "-i", "img.pgm", "-m", "seeds.pgm"},
       1,
       "der_or: seed image seeds.pgm holds no seed\n"},
      {"one multi-label label",
       {{"seeds.pgm", pgm(3, 2, {9, 0, 9, 0, 0, 9})}},
       {"-a", "1", "-i", "img.pgm", "-m", "seeds.pgm"},
       1,
       "der_or: seed image seeds.pgm holds fewer than two labels (multi-label seeds need at "
       "least two)\n"},

      // Unknown algorithm numbers: the usage text, before any file is read.
      {"algorithm 0", {}, grey("0", "absent.pgm"), 1, usage_text()},
      {"algorithm 4", {}, grey("4"), 1, usage_text()},
      {"algorithm -2", {}, grey("-2"), 1, usage_text()},
      {"algorithm 99999999999", {}, grey("99999999999"), 1, usage_text()},
      {"algorithm x", {}, grey("x"), 1, usage_text()},

      // Missing files.
      {"missing seeds",
       {},
       grey("1", "img.pgm", "absent.pgm"),
       1,
       reader_failure("readimage: file not found: absent.pgm\n")},
      {"missing grey image",
       {},
       grey("2", "absent.pgm"),
       1,
       reader_failure("readimage: file not found: absent.pgm\n")},
      {"missing colour image",
       {},
       grey("3", "absent.ppm"),
       1,
       reader_failure("readrgbimage: file not found: absent.ppm\n")},

      // Inputs that are not regular files are refused at once: the image is
      // read twice by name, and opening a FIFO without a writer would block.
      {"folder as image", {}, grey("1", "."), 1, "der_or: image . is not a regular file\n"},
      {"folder as seeds",
       {},
       grey("2", "img.pgm", "."),
       1,
       "der_or: seed image . is not a regular file\n"},
      {"FIFO as grey image",
       {},
       grey("2", "fifo.pgm"),
       1,
       "der_or: image fifo.pgm is not a regular file\n",
       false,
       {"fifo.pgm"}},
      {"FIFO as colour image",
       {},
       grey("1", "fifo.ppm"),
       1,
       "der_or: image fifo.ppm is not a regular file\n",
       false,
       {"fifo.ppm"}},
      {"FIFO as seeds",
       {},
       grey("3", "img.pgm", "fifo.pgm"),
       1,
       "der_or: seed image fifo.pgm is not a regular file\n",
       false,
       {"fifo.pgm"}},
      {"character device as image",
       {},
       grey("1", "/dev/zero"),
       1,
       "der_or: image /dev/zero is not a regular file\n"},
      {"character device as seeds",
       {},
       grey("2", "img.pgm", "/dev/null"),
       1,
       "der_or: seed image /dev/null is not a regular file\n"},
      // Standard input is /dev/null in these runs.
      {"standard input as image",
       {},
       grey("3", "/dev/stdin"),
       1,
       "der_or: image /dev/stdin is not a regular file\n"},

      // Outputs that cannot be written are refused before anything is written.
      {"mask in a missing folder",
       {},
       {"-a", "1", "-i", "img.pgm", "-s", "seeds.pgm", "-o", "nofolder/m.pgm"},
       1,
       "der_or: mask nofolder/m.pgm cannot be written: its folder does not exist\n"},
      {"mask named by a folder",
       {},
       {"-a", "2", "-i", "img.pgm", "-s", "seeds.pgm", "-o", "."},
       1,
       "der_or: mask . cannot be written: it is a folder\n"},
      {"overlay in a missing folder",
       {},
       {"-a", "3", "-i", "img.pgm", "-s", "seeds.pgm", "-o", "m.pgm", "-v", "nofolder/o.ppm"},
       1,
       "der_or: overlay nofolder/o.ppm cannot be written: its folder does not exist\n"},

      // Argument files and command-line errors.
      {"self-naming argument file",
       {{"self", "--argv-file=self\n"}},
       {"--argv-file=self"},
       1,
       "tarnfell: argument files nested deeper than 64 levels at: self\n"},
      {"argument files naming each other",
       {{"ping", "-g\n--argv-file\npong\n"}, {"pong", "--argv-file=ping\n"}},
       {"-a", "1", "--argv-file=ping"},
       1,
       "tarnfell: argument files nested deeper than 64 levels at: ping\n",
       true},
      {"argument file /dev/zero",
       {},
       {"--argv-file=/dev/zero"},
       1,
       "tarnfell: argument file /dev/zero holds a NUL byte\n"},
      {"argument file of more than 1 MiB",
       {{"big", std::string(1 << 20, '\n') + "-g\n"}},
       {"-a", "1", "--argv-file=big"},
       1,
       "tarnfell: argument file big holds more than 1048576 bytes\n"},
      {"NUL byte in words from standard input",
       {},
       {"--argv-file=-", "-i", "img.pgm"},
       1,
       "tarnfell: argument file - holds a NUL byte\n",
       false,
       {},
       "-a\n1\n-s\0seeds.pgm\n",
       18},
      {"missing argument file",
       {},
       {"--argv-file", "absent"},
       1,
       "tarnfell: could not load command-line arguments from: absent\n"},
      {"unknown short option",
       {},
       {"-a", "1", "-x", "-i", "img.pgm", "-s", "seeds.pgm"},
       1,
       std::string("tarnfell: usage problem, unknown short option '-x'.\n") + kSeeLine},
      {"option without its value",
       {},
       {"-i", "img.pgm", "-s", "seeds.pgm", "-a"},
       1,
       std::string("tarnfell: usage problem, 1 more option-argument must be specified\n") +
           kSeeLine},
      {"unknown long option",
       {},
       {"--algo=1", "-i", "img.pgm", "-s", "seeds.pgm"},
       1,
       std::string("tarnfell: usage problem, unknown long option '--algo'.\n") + kSeeLine},
      {"empty short option",
       {},
       {"-", "-a", "1", "-i", "img.pgm", "-s", "seeds.pgm"},
       1,
       std::string("tarnfell: usage problem, empty short-option prefix '-'\n") + kSeeLine},
      {"unwanted word",
       {},
       {"-a", "1", "-i", "img.pgm", "-s", "seeds.pgm", "extra"},
       1,
       std::string("tarnfell: usage problem, 1 unwanted additional argument\n") + kSeeLine},
  };
}

TEST(BadInput, EveryRowIsRefusedCleanlyAndLeavesTheMaskAlone) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "img.pgm", kImage);
    write_file(dir / "seeds.pgm", kSeeds);
    write_file(dir / "mask.pgm", kEarlierMask);
    for (const auto &f : row.files) write_file(dir / f.first, f.second);
    for (const std::string &f : row.fifos) ASSERT_EQ(mkfifo((dir / f).c_str(), 0600), 0) << f;
    const std::set<std::string> before = names_in(dir);

    const std::string input(row.input ? row.input : "", row.input_size);
    RunResult r = tarnfell(row.args, dir.path.string(), {}, row.input ? &input : nullptr);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "mask.pgm"), kEarlierMask);
    std::set<std::string> after = names_in(dir);
    if (row.writes_some_outputs)
      for (const char *output : {"proba.pgm", "overlay.ppm", "m.pgm"}) after.erase(output);
    EXPECT_EQ(after, before) << "files left in the run folder";
  }
}

// The same image and seeds are accepted once the fault is removed, so the
// rows above fail for the fault they name and not for a broken set-up.
TEST(BadInput, TheBaseFilesOfTheTableSegment) {
  for (const char *algo : {"1", "2", "3"}) {
    SCOPED_TRACE(algo);
    TempDir dir;
    write_file(dir / "img.pgm", kImage);
    write_file(dir / "img.ppm", kColour);
    write_file(dir / "seeds.pgm", kSeeds);
    for (const char *image : {"img.pgm", "img.ppm"}) {
      RunResult r = tarnfell(grey(algo, image), dir.path.string());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(read_file(dir / "mask.pgm"), "");
    }
  }
}

}  // namespace

namespace {

// Standard input that is a regular file is one: read twice, from its start
// each time, it segments as the file named directly does.
TEST(BadInput, StandardInputFromAFileIsReadAsThatFile) {
  for (const char *algo : {"1", "2", "3"}) {
    SCOPED_TRACE(algo);
    TempDir named, piped;
    for (const TempDir *dir : {&named, &piped}) {
      write_file(*dir / "img.ppm", kColour);
      write_file(*dir / "seeds.pgm", kSeeds);
    }
    RunResult a = tarnfell(grey(algo, "img.ppm"), named.path.string());
    RunResult b = tarnfell(grey(algo, "/dev/stdin"), piped.path.string(), {}, &kColour);
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    for (const char *output : {"mask.pgm", "overlay.ppm", "proba.pgm"})
      EXPECT_EQ(read_file(piped / output), read_file(named / output)) << output;
  }
}

}  // namespace
