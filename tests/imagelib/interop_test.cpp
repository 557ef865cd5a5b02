// The image files of the library against real clients: files written by
// netpbm and ImageMagick are read with the right pixels, and the masks and
// overlays the library writes are read by them with the right sizes and pixels.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagelib/image.hpp"
#include "support/run.hpp"

namespace {

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::write_file;

// The package that provides each tool the tests run.
const char *package_of(const std::string &tool) {
  return tool == "convert" || tool == "identify" ? "imagemagick" : "netpbm";
}

// False, with a failure naming each one, when a tool is not installed.
bool tools_present(const std::vector<std::string> &tools) {
  // The loop goes on after a missing tool, so one run reports them all.
  bool all = true;
  for (const std::string &tool : tools) {
    RunResult r = testsupport::run("sh", {"-c", "command -v " + tool}, ".");
    if (r.status != 0) {
      ADD_FAILURE() << "tool not installed: " << tool << " (package " << package_of(tool) << ")";
      all = false;
    }
  }
  return all;
}

// Runs a tool in dir and returns its standard output; a failure of the tool
// fails the test.
std::string tool_output(const std::string &dir, const std::string &program,
                        const std::vector<std::string> &args) {
  RunResult r = testsupport::run(program, args, dir);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; the
  // caller still gets whatever output there was.
  EXPECT_EQ(r.status, 0) << program << " failed: " << r.err;
  return r.out;
}

// A plain (ASCII) PNM file: its magic, sizes, max value and samples.
struct Plain {
  std::string magic;
  int width = -1, height = -1, maxval = -1;
  std::vector<int> samples;
};

// Parses a plain PNM text; comments run from "#" to the end of the line.
Plain parse_plain(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  bool comment = false;
  for (char c : text) {
    if (comment) {
      comment = (c != '\n');
    } else if (c == '#') {
      comment = true;
    } else if (isspace((unsigned char)c)) {
      // The cast matters because isspace is undefined for negative values other than EOF, which a
      // signed char can hold. Runs of blanks add no empty words.
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // Keeps the last sample when the text does not end with white space.
  if (!word.empty()) words.push_back(word);
  Plain p;
  // A text too short for a header keeps the sizes at -1 and has no samples. The callers' checks
  // then fail instead of indexing past the words: in the reading test (size_t)-1 * -1 * 1 wraps to
  // 1, which differs from 0 samples.
  if (words.size() < 4) return p;
  p.magic = words[0];
  p.width = std::stoi(words[1]);
  p.height = std::stoi(words[2]);
  p.maxval = std::stoi(words[3]);
  for (size_t i = 4; i < words.size(); i++) p.samples.push_back(std::stoi(words[i]));
  return p;
}

// The file with a comment line put after its magic line.
std::string with_comment(const std::string &file) {
  // The header of a raw file is text too, so the same insertion serves both forms; the bytes after
  // the first newline are copied unchanged.
  size_t eol = file.find('\n');
  return file.substr(0, eol + 1) + "# comment added after the tool's magic line\n" +
         file.substr(eol + 1);
}

// Interleaves the planes pixel by pixel, so that r, g, b planes give R0 G0 B0 R1 and so on, the
// sample order of a PPM file; a single plane gives the grey samples. The planes must hold bytes
// and share the size of the first one.
std::vector<int> samples_of(const std::vector<xvimage *> &planes) {
  std::vector<int> s;
  size_t n = (size_t)planes[0]->row_size * planes[0]->col_size;
  for (size_t i = 0; i < n; i++)
    for (xvimage *p : planes) s.push_back(((uint8_t *)p->image_data)[i]);
  return s;
}

// One tool run. The steps of a source run in order in the same directory, which is how a later
// step can open an earlier output by its name.
struct Step {
  std::string out;  // file that receives the tool's standard output
  std::string program;
  std::vector<std::string> args;  // may name the outputs of earlier steps
};

// One input file to read back: how to make it, which reader takes it (colour) and the magic it
// must begin with.
struct Source {
  const char *what;
  std::vector<Step> steps;  // the last step's output is the file read
  bool colour;
  const char *magic;
  bool add_comment;  // the tool writes none: the test puts one in
};

std::vector<Source> sources() {
  const std::vector<std::string> plasma = {"-seed", "4", "-size", "9x5", "plasma:"};
  // ImageMagick applies settings such as the comment, seed and size to images read after them, so
  // they precede "plasma:"; the conversions and the output name come last. The lambda refers to
  // the local plasma and must not outlive this function.
  auto magick = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-comment", "written by ImageMagick"};
    args.insert(args.end(), plasma.begin(), plasma.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each channel is a ramp in another direction (left to right, top to bottom, diagonal), so
  // swapped planes or axes change the pixels. The last step joins the three files written before
  // it.
  const std::vector<Step> ramps = {{"r.pgm", "pgmramp", {"-lr", "9", "5"}},
                                   {"g.pgm", "pgmramp", {"-tb", "9", "5"}},
                                   {"b.pgm", "pgmramp", {"-diag", "9", "5"}},
                                   {"raw.ppm", "rgb3toppm", {"r.pgm", "g.pgm", "b.pgm"}}};
  std::vector<Step> plain_ramps = ramps;
  plain_ramps.push_back({"plain.ppm", "pnmtoplainpnm", {"raw.ppm"}});
  return {
      {"netpbm P5", {{"raw.pgm", "pgmramp", {"-diag", "9", "5"}}}, false, "P5", true},
      {"netpbm P2",
       {{"raw.pgm", "pgmramp", {"-ellip", "9", "5"}}, {"plain.pgm", "pnmtoplainpnm", {"raw.pgm"}}},
       false,
       "P2",
       true},
      {"netpbm P6", ramps, true, "P6", true},
      {"netpbm P3", plain_ramps, true, "P3", true},
      {"ImageMagick P5",
       {{"im.pgm", "convert", magick({"-colorspace", "Gray", "-depth", "8", "pgm:-"})}},
       false,
       "P5",
       false},
      {"ImageMagick P2 of 16 bits",
       {{"im.pgm", "convert", magick({"-colorspace", "Gray", "-compress", "none", "pgm:-"})}},
       false,
       "P2",
       false},
      {"ImageMagick P6",
       {{"im.ppm", "convert", magick({"-depth", "8", "ppm:-"})}},
       true,
       "P6",
       false},
      {"ImageMagick P3",
       {{"im.ppm", "convert", magick({"-depth", "8", "-compress", "none", "ppm:-"})}},
       true,
       "P3",
       false},
  };
}

// For each source, runs the steps, adds a comment line if needed, decodes the file with netpbm and
// compares that with the planes the library reads.
TEST(Interop, ReadsFilesWrittenByNetpbmAndImageMagick) {
  if (!tools_present({"pgmramp", "rgb3toppm", "pnmtoplainpnm", "convert"})) return;
  for (const Source &s : sources()) {
    SCOPED_TRACE(s.what);
    // A new directory for each source, since several of them use the same file names.
    TempDir dir;
    std::string file;
    for (const Step &step : s.steps) {
      // Overwritten at each step, so after the loop it holds the output of the last one.
      file = tool_output(dir.path.string(), step.program, step.args);
      write_file(dir / step.out, file);
    }
    if (s.add_comment) file = with_comment(file);
    // These two checks make sure the case is the one meant: the intended format, with a comment
    // line for the reader to skip.
    ASSERT_EQ(file.substr(0, 2), s.magic);
    ASSERT_NE(file.find("\n#"), std::string::npos) << "the file has no comment";
    write_file(dir / "input", file);
    // netpbm's own decoding is the reference.
    Plain ref = parse_plain(tool_output(dir.path.string(), "pnmtoplainpnm", {"input"}));
    // Checks the reference itself before relying on it: a 9 by 5 colour file must give 9 * 5 * 3 =
    // 135 samples.
    ASSERT_EQ(ref.samples.size(), (size_t)ref.width * ref.height * (s.colour ? 3 : 1));
    std::vector<xvimage *> planes;
    if (s.colour) {
      xvimage *r, *g, *b;
      ASSERT_EQ(readrgbimage((dir / "input").c_str(), &r, &g, &b), 1);
      planes = {r, g, b};
    } else {
      xvimage *im = readimage((dir / "input").c_str());
      ASSERT_NE(im, nullptr);
      planes = {im};
    }
    std::vector<int> expected = ref.samples;
    if (ref.maxval == 65535) {
      ASSERT_EQ(s.magic, std::string("P2")) << "only ASCII grey maps of 16 bits are scaled";
      // Dividing by 256 keeps the high byte of a 16-bit sample: 65535 gives 255 and 511 gives 1.
      for (int &v : expected) v /= 256;
    } else {
      ASSERT_EQ(ref.maxval, 255);
    }
    // Despite the names, row_size is the width (the length of a row) and col_size the height; the
    // 9 by 5 images would expose a swap.
    EXPECT_EQ(planes[0]->row_size, ref.width);
    EXPECT_EQ(planes[0]->col_size, ref.height);
    EXPECT_EQ(samples_of(planes), expected);
    for (xvimage *p : planes) freeimage(p);
  }
}

// One image to write; rs is its width and cs its height. pamfile is the part of that tool's report
// that must appear, searched for because the report holds more text around it.
struct Output {
  const char *what;
  int rs, cs;
  bool colour;
  double xdim;  // written as voxel-size comment lines by the raw writer when not 0
  const char *pamfile;
};

TEST(Interop, ClientsReadTheMasksAndOverlaysWritten) {
  if (!tools_present({"pamfile", "pnmtoplainpnm", "pnmtopng", "identify", "convert"})) return;
  // No argument of the write call selects ASCII or raw. The mask of 10 * 8 = 80 pixels is expected
  // as plain text, those of 217 and 600 pixels as raw, and the overlay as raw although it has only
  // 63 pixels.
  const Output outputs[] = {
      {"small mask, ASCII", 10, 8, false, 0.0, "PGM plain, 10 by 8  maxval 255"},
      {"mask, raw", 30, 20, false, 0.0, "PGM raw, 30 by 20  maxval 255"},
      {"mask with voxel sizes, raw", 31, 7, false, 1.0, "PGM raw, 31 by 7  maxval 255"},
      {"overlay", 9, 7, true, 0.0, "PPM raw, 9 by 7  maxval 255"},
  };
  for (const Output &o : outputs) {
    SCOPED_TRACE(o.what);
    TempDir dir;
    std::string cwd = dir.path.string(), name = o.colour ? "overlay.ppm" : "mask.pgm";
    std::vector<xvimage *> planes;
    for (int c = 0; c < (o.colour ? 3 : 1); c++) {
      xvimage *im = allocimage(NULL, o.rs, o.cs, 1, DT_BYTE);
      uint8_t *p = (uint8_t *)im->image_data;
      // The cast keeps the value modulo 256: pixel 7 of the first plane is 7 * 37 + 5 = 264,
      // stored as 8. As 37 is odd, a plane repeats no value within 256 pixels, and the offset of
      // 90 sets the planes apart, so shifted or swapped data shows.
      for (int i = 0; i < o.rs * o.cs; i++) p[i] = (uint8_t)(i * 37 + c * 90 + 5);
      im->xdim = im->ydim = o.xdim;
      planes.push_back(im);
    }
    if (o.colour)
      writergbimage(planes[0], planes[1], planes[2], (dir / name).c_str());
    else
      writeimage(planes[0], (dir / name).c_str());
    // Copied before the planes are freed, as the comparisons come after that.
    std::vector<int> expected = samples_of(planes);
    for (xvimage *p : planes) freeimage(p);

    EXPECT_NE(tool_output(cwd, "pamfile", {name}).find(o.pamfile), std::string::npos);
    std::string size = std::to_string(o.rs) + " " + std::to_string(o.cs);
    // The format string has no newline, so the output can be compared whole.
    EXPECT_EQ(tool_output(cwd, "identify", {"-format", "%w %h", name}), size);
    // The PNG gives a second route to the pixels, through a converter that has to decode the
    // written file first.
    write_file(dir / "out.png", tool_output(cwd, "pnmtopng", {name}));
    EXPECT_EQ(tool_output(cwd, "identify", {"-format", "%w %h", "out.png"}), size);

    std::string plain_format = o.colour ? "ppm:-" : "pgm:-";
    // Three decodings of the same pixels, all run while this array is built. For ImageMagick,
    // "-compress none" asks for the ASCII form, the only one parse_plain can read.
    const struct {
      const char *decoder;
      std::string text;
    } decoded[] = {
        {"pnmtoplainpnm", tool_output(cwd, "pnmtoplainpnm", {name})},
        {"convert", tool_output(cwd, "convert", {name, "-compress", "none", plain_format})},
        {"pnmtopng then convert",
         tool_output(cwd, "convert",
                     {"out.png", "-depth", "8", "-compress", "none", plain_format})},
    };
    for (const auto &d : decoded) {
      SCOPED_TRACE(d.decoder);
      Plain p = parse_plain(d.text);
      EXPECT_EQ(p.magic, o.colour ? "P3" : "P2");
      EXPECT_EQ(p.width, o.rs);
      EXPECT_EQ(p.height, o.cs);
      EXPECT_EQ(p.maxval, 255);
      // Comparing whole vectors covers the number of samples as well as their order and values.
      EXPECT_EQ(p.samples, expected);
    }
  }
}

}  // namespace
