// The displays of the argument library: long, short, all and see usage,
// the value display, the text form of every type with its escapes and cuts,
// type information and the version text; and this program's own usage and
// value display, as the built binary prints them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv/argv_fixture.hpp"
#include "src/tarnfell.hpp"
#include "support/run.hpp"

using argvtest::ArgvTest;
using argvtest::exactly;

namespace {

// The texts this program's table must give.
const std::string LONG_USAGE =
    "Usage: tarnfell\n"
    "  [-a  1|2|3]                                algo: Kruskal(1) PW q=2(2) Prim(3)\n"
    "  [-i  *.pgm |*.ppm]                         image_name\n"
    "  [-s  *.pgm]                                seed_name (see README)\n"
    "  [-m  *.pgm]                                multi_seed_name (see README)\n"
    "  [-g]                                       geod: reconstruction of the weight\n"
    "  [-o  *.pgm]                                output mask name\n"
    "  [-v  *.ppm]                                output overlay name\n";
// The letters of argument-less flags come first, so -g precedes -a although the table lists it
// later; the rest keep the table's order. The double spaces come from labels that begin with a
// space of their own. The break falls inside -o: " [-o" ends the line at exactly 79 columns, and
// the label moves on behind a seven-space indent plus its own space.
const std::string SHORT_USAGE =
    "Usage: tarnfell [-g] [-a  1|2|3] [-i  *.pgm |*.ppm] [-s  *.pgm] [-m  *.pgm] [-o\n"
    "        *.pgm] [-v  *.ppm]\n";
// One line per table entry: the option in 21 columns, the type name in 24, then the value. The -1,
// the nulls and the false are the defaults of Options, so a changed default must be changed here
// too.
const std::string DISPLAY =
    "[-a  1|2|3]          integer                 -1\n"
    "[-i  *.pgm |*.ppm]   string                  (null)\n"
    "[-s  *.pgm]          string                  (null)\n"
    "[-m  *.pgm]          string                  (null)\n"
    "[-g]                 flag                    false (0)\n"
    "[-o  *.pgm]          string                  (null)\n"
    "[-v  *.ppm]          string                  (null)\n";
// Follows the long usage when all usage is asked for; the leading newline makes the blank line
// between the two parts.
const std::string ALL_LINES =
    "\n"
    "  Use '--usage' for default usage information.\n"
    "  Use '--usage-short' for short usage information.\n"
    "  Use '--usage-long' for long usage information.\n"
    "  Use '--usage-all' for all usage information.\n"
    "  Use '--help' to display the help message.\n"
    "  Use '--version' to display the version message.\n"
    "  Use '--argv-display' to display the options and their values.\n";

// This program's option table, with its variables.
class DriverTable : public ArgvTest {
 protected:
  // The table's entries point into this object, so a parse writes here. Both are members of the
  // fixture, which the test framework builds anew for each test, so values stored by one test do
  // not reach the next.
  Options options;
  argv_t table[OPTION_TABLE_SIZE];

  // The program name is written by hand because argv_usage prints argv_program after "Usage: " and
  // several tests call it with no parse before it.
  void SetUp() override {
    ArgvTest::SetUp();
    option_table(&options, table);
    strcpy(argv_program, "tarnfell");
  }
  // Strings stored by a parse are released through the table, so this must run while the options
  // and the table still exist.
  void TearDown() override {
    argv_cleanup(table);
    ArgvTest::TearDown();
  }
};

TEST_F(DriverTable, UsageKindsOfThisProgram) {
  struct Case {
    int kind;
    std::string text;
  };
  // The long and the short text are complete in themselves, while the full kind is the long text
  // with the list of built-in options appended.
  const std::vector<Case> cases = {
      {ARGV_SHOW_LONG, LONG_USAGE},
      {ARGV_SHOW_SHORT, SHORT_USAGE},
      {ARGV_SHOW_ALL, LONG_USAGE + ALL_LINES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(argv_usage(table, c.kind), 0);
    EXPECT_EQ(take(), c.text);
  }
}

// Kinds other than short, long and all print the kind in argv_usage_type.
TEST_F(DriverTable, OtherKindsFollowTheUsageSetting) {
  struct Case {
    int usage_type;
    std::string text;
  };
  // The remark differs by setting: "for assistance" stands alone, "for more assistance" follows a
  // short usage. The value 3 names no kind of display and prints nothing, just as ARGV_SHOW_NONE
  // does.
  const std::vector<Case> cases = {
      {ARGV_SHOW_SEE, "       Use the '--usage' argument for assistance.\n"},
      {ARGV_SHOW_SHORT_REMARK,
       SHORT_USAGE + "       Use the '--usage' argument for more assistance.\n"},
      {ARGV_SHOW_NONE, ""},
      {3, ""},
      {ARGV_SHOW_LONG, LONG_USAGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.usage_type);
    argv_usage_type = c.usage_type;
    // Even ARGV_SHOW_NONE as the requested kind does not silence the call: with argv_usage_type at
    // long it prints the long usage. Silence comes from the setting, not from the argument.
    for (int which : {ARGV_SHOW_NONE, ARGV_SHOW_SEE, ARGV_SHOW_SHORT_REMARK, 3}) {
      EXPECT_EQ(argv_usage(table, which), 0);
      EXPECT_EQ(take(), c.text);
    }
  }
}

// A null stream drops the text but leaves the results alone: the usage call still succeeds with 0
// and the unknown option still fails the parse with -1.
TEST_F(DriverTable, NullStreamPrintsNothing) {
  argv_error_stream = nullptr;
  EXPECT_EQ(argv_usage(table, ARGV_SHOW_LONG), 0);
  EXPECT_EQ(parse(table, {"-x"}), -1);
}

using DriverTableDeathTest = DriverTable;

TEST_F(DriverTableDeathTest, InformationalOptionsPrintAndEndWithZero) {
  struct Case {
    std::string word, text;
  };
  // Built-in options may be shortened. "--u" begins all the usage options yet resolves to the
  // plain --usage, whereas "--usage-l" fits just --usage-long. "-?" is the short spelling of the
  // request for help.
  const std::vector<Case> cases = {
      {"--usage", LONG_USAGE},
      {"--help", LONG_USAGE},
      {"--u", LONG_USAGE},
      {"-?", LONG_USAGE},
      {"--usage-short", SHORT_USAGE},
      {"--usage-l", LONG_USAGE},
      {"--usage-all", LONG_USAGE + ALL_LINES},
      {"--argv-display", DISPLAY},
      {"--version", "tarnfell: no version information is available.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    // The statement runs in a child process, so its changes to the globals do not reach later
    // cases. argv_interactive makes the parse end the process instead of returning, and the stream
    // must be stderr because that is what EXPECT_EXIT compares.
    EXPECT_EXIT(
        {
          argv_interactive = 1;
          argv_error_stream = stderr;
          parse(table, {c.word});
        },
        ::testing::ExitedWithCode(0), exactly(c.text));
  }
  // A set version string replaces the "no version information" sentence; the program name and a
  // colon stay in front of it. "--vers" is again a shortened built-in option.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        argv_version_string = "1.2 (winter)";
        parse(table, {"--vers"});
      },
      ::testing::ExitedWithCode(0), exactly("tarnfell: 1.2 (winter)\n"));
  // Without a stream the request still ends the process with status 0, so the exit does not depend
  // on anything having been printed.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = nullptr;
        parse(table, {"--usage"});
      },
      ::testing::ExitedWithCode(0), exactly(""));
}

// The value display shows what the words before it stored.
TEST_F(DriverTableDeathTest, ValueDisplayShowsCurrentValues) {
  // In "-ga" the g is a flag and takes no word, so "2" goes to a. The display option comes last
  // because it prints what has been stored by then and ends the process. The tab in the file name
  // is shown as a backslash and a t, which keeps the line on its columns.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"-ga", "2", "-i", "a\tb.pgm", "--argv-display"});
      },
      ::testing::ExitedWithCode(0),
      exactly("[-a  1|2|3]          integer                 2\n"
              "[-i  *.pgm |*.ppm]   string                  a\\tb.pgm\n"
              "[-s  *.pgm]          string                  (null)\n"
              "[-m  *.pgm]          string                  (null)\n"
              "[-g]                 flag                    true (! 0)\n"
              "[-o  *.pgm]          string                  (null)\n"
              "[-v  *.ppm]          string                  (null)\n"));
}

// ---------------------------------------------------------------------------
// Layout of other tables

class UsageLayout : public ArgvTest {
 protected:
  // Shared targets for the entries of many tables. The usage texts show labels and not values, so
  // several entries may point at the same variable there; the value display does read them.
  int n = 0;
  char *s = nullptr;
  // With a one-letter name the first usage line starts as "Usage: p". Tests that examine wrapping
  // overwrite the name with a longer one to bring the line near its limit.
  void SetUp() override {
    ArgvTest::SetUp();
    strcpy(argv_program, "p");
  }
  // Appends the end entry, without which the library would run past the table. The vector is taken
  // by value, so the caller's table stays without an end entry and can be passed again for another
  // kind.
  std::string usage(std::vector<argv_t> t, int kind) {
    t.push_back({ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL});
    argv_usage(t.data(), kind);
    return take();
  }
};

TEST_F(UsageLayout, LongUsageCells) {
  // The entries keep bare pointers into these strings, so they must outlive the calls that use the
  // table.
  const std::string name50(50, 'q'), comment60(60, 'c');
  const std::vector<argv_t> t = {
      {'x', "extra", ARGV_TYPE_INTEGER, &n, " n", "c"},
      {0, "size", ARGV_TYPE_LONG_SIZE, &n, "bytes", "how big"},
      {0, "verbose", ARGV_TYPE_INT_FLAG, &n, NULL, NULL},
      {ARGV_MAND, NULL, ARGV_TYPE_STRING, &s, "file", "input"},
      {ARGV_OR, NULL, 0, NULL, NULL, NULL},
      {ARGV_MAYBE, NULL, ARGV_TYPE_STRING, &s, NULL, NULL},
      {'l', NULL, ARGV_TYPE_STRING, &s, "abcdefghijklmnopqrstuvwxyz", NULL},
      {'y', NULL, ARGV_TYPE_FLAG_ARG, &n, "ignored", NULL},
      {'q', name50.c_str(), ARGV_TYPE_INT_FLAG, &n, NULL, NULL},
      {'c', NULL, ARGV_TYPE_INTEGER, &n, NULL, comment60.c_str()},
  };
  EXPECT_EQ(usage(t, ARGV_SHOW_LONG),
            "Usage: p\n"
            "  [-x  n]           or --extra               c\n"
            "  [--size bytes]                             how big\n"
            "  [--verbose]\n"
            "  file                                       input\n"
            "  [??]              \n"
            "  [-l abcdefghijklm]\n"
            "  [-y yes|no]       \n"
            "  [-q]              or --" +
                name50.substr(0, 19) +
                "\n"
                "  [-c ??]                                    " +
                std::string(34, 'c') + "\n");
}

TEST_F(UsageLayout, ShortUsagePieces) {
  const std::vector<argv_t> t = {
      {'f', NULL, ARGV_TYPE_FLAG_ARG, &n, NULL, NULL},
      {'n', NULL, ARGV_TYPE_INTEGER, &n, NULL, NULL},
      {0, "long-only", ARGV_TYPE_INTEGER, &n, NULL, NULL},
      {0, "quiet", ARGV_TYPE_INT_FLAG, &n, NULL, NULL},
      {ARGV_MAND, NULL, ARGV_TYPE_STRING, &s, "in", NULL},
      {ARGV_MAYBE, NULL, ARGV_TYPE_STRING, &s, "out", NULL},
      {'v', NULL, ARGV_TYPE_INCREMENT, &n, NULL, NULL},
      {'w', NULL, ARGV_TYPE_NEG_FLAG, &n, NULL, NULL},
  };
  // The v and w entries stand last in the table but are gathered into the leading group, since
  // neither takes an argument. Entries with just a long name are left out of the short form. An
  // optional positional gets brackets, a mandatory one does not.
  EXPECT_EQ(usage(t, ARGV_SHOW_SHORT), "Usage: p [-vw] [-f yes|no] [-n ??] in [out]\n");
}

TEST_F(UsageLayout, ShortUsageWraps) {
  std::string letters;
  std::vector<argv_t> flags;
  // The three ranges give 62 different flag letters, more than one line can hold beside the
  // program name.
  for (char c = 'a'; c <= 'z'; c++) letters += c;
  for (char c = 'A'; c <= 'Z'; c++) letters += c;
  for (char c = '0'; c <= '9'; c++) letters += c;
  for (char c : letters) flags.push_back({c, NULL, ARGV_TYPE_INT_FLAG, &n, NULL, NULL});

  // the letter group closes before column 79 and reopens on the next line
  strcpy(argv_program, std::string(20, 'p').c_str());
  // The name ends at column 27 and " [-" at 30, so 48 letters reach 78 and the closing bracket
  // takes column 79. The remaining 14 letters open a new group behind the seven-space indent.
  EXPECT_EQ(usage(flags, ARGV_SHOW_SHORT), "Usage: " + std::string(20, 'p') + " [-" +
                                               letters.substr(0, 48) + "]\n       [-" +
                                               letters.substr(48) + "]\n");

  // the opening of the group and positional pieces drop their space on a wrap
  const std::string name70(70, 'p');
  strcpy(argv_program, name70.c_str());
  struct Case {
    argv_t entry;
    std::string text;
  };
  // "Usage: " and the name fill 77 columns. Even the shortest piece, a space and "in", would reach
  // 80, so all three move to the next line, where the indent replaces the separating space.
  const std::vector<Case> cases = {
      {{'g', NULL, ARGV_TYPE_FLAG, &n, NULL, NULL}, "Usage: " + name70 + "\n       [-g]\n"},
      {{ARGV_MAND, NULL, ARGV_TYPE_STRING, &s, "in", NULL}, "Usage: " + name70 + "\n       in\n"},
      {{ARGV_MAYBE, NULL, ARGV_TYPE_STRING, &s, "out", NULL},
       "Usage: " + name70 + "\n       [out]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(usage({c.entry}, ARGV_SHOW_SHORT), c.text);
  }
  // an option may be split between its letter and its label
  const std::string name68(68, 'p');
  strcpy(argv_program, name68.c_str());
  // Here 75 columns are taken and " [-n" ends at exactly 79, so the letter stays and the label
  // wraps. The eighth space on the second line is the label's own leading one.
  EXPECT_EQ(usage({{'n', NULL, ARGV_TYPE_INTEGER, &n, " n", NULL}}, ARGV_SHOW_SHORT),
            "Usage: " + name68 + " [-n\n        n]\n");
  // an option letter itself wraps when " [-x" would pass column 79
  const std::string name69(69, 'p');
  strcpy(argv_program, name69.c_str());
  // One more character in the name puts the end of " [-n" at 80, so the whole option moves. This
  // label has no leading space, hence the single space before it.
  EXPECT_EQ(usage({{'n', NULL, ARGV_TYPE_INTEGER, &n, "n", NULL}}, ARGV_SHOW_SHORT),
            "Usage: " + name69 + "\n       [-n n]\n");
}

TEST_F(UsageLayout, SeparatorsAreSkippedByEveryDisplay) {
  const std::vector<argv_t> t = {
      {'a', NULL, ARGV_TYPE_INT_FLAG, &n, NULL, NULL},
      {ARGV_XOR, NULL, 0, NULL, NULL, NULL},
      {'b', NULL, ARGV_TYPE_INT_FLAG, &n, NULL, NULL},
  };
  // "  [-a]" takes 6 columns, so 14 spaces fill the cell of 20 that the long usage keeps even when
  // neither a long name nor a comment follows.
  const std::string pad(14, ' ');
  EXPECT_EQ(usage(t, ARGV_SHOW_LONG), "Usage: p\n  [-a]" + pad + "\n  [-b]" + pad + "\n");
  EXPECT_EQ(usage(t, ARGV_SHOW_SHORT), "Usage: p [-ab]\n");
}

using UsageLayoutDeathTest = UsageLayout;

TEST_F(UsageLayoutDeathTest, ValueDisplayOfArraysAndLongNames) {
  // An entry with the array bit points at a list and not at a plain variable. The lists start
  // empty and grow as the option is used; the first and third are not used below, so the display
  // meets empty ones.
  argv_list_t none = {0, nullptr};
  argv_list_t some = {0, nullptr};
  argv_list_t odd = {0, nullptr};
  argv_t t[] = {{0, "count", ARGV_TYPE_INTEGER, &n, NULL, NULL},
                {ARGV_MAND, NULL, ARGV_TYPE_STRING, &s, "file", NULL},
                {'e', NULL, ARGV_TYPE_INTEGER | ARGV_ARRAY_BIT, &none, NULL, NULL},
                {'m', NULL, ARGV_TYPE_HEXADECIMAL | ARGV_ARRAY_BIT, &some, "mask", NULL},
                {'u', NULL, 40 | ARGV_ARRAY_BIT, &odd, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  // The two uses of -m add to one list, shown with a comma between values. Zero is printed bare,
  // while 1f is read as hexadecimal and shown with its decimal value 31. Type 40 has no name, so
  // its type column stays blank and the complaint takes the place of the value; the complaint
  // brings its own newline, which leaves an empty line at the end.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(t, {"x.pgm", "-m", "0", "-m=1f", "--count=3", "--argv-display"});
      },
      ::testing::ExitedWithCode(0),
      exactly("--count              integer                 3\n"
              "file                 string                  x.pgm\n"
              "[-e ??]              integer array           no entries\n"
              "[-m mask]            hexadecimal array       0,0x1f (31)\n"
              "[-u ??]                                      argv.cpp: illegal variable type 40\n"
              "\n"));
}

// ---------------------------------------------------------------------------
// Text forms of values

struct ValueCase {
  // A plain number and not a checked type, so the table can also hold a code that the library does
  // not know.
  unsigned int type;
  long value;  // stored as the type
  // The expected text; its length is also the expected return value.
  const char *text;
};

TEST(ArgvValueString, EveryTypeHasItsTextForm) {
  // Prefixes and suffixes appear where they say something. A size gets a unit if it divides
  // evenly: 2048 is 2k, but 1536 and 3145729 stay plain. Zero has no prefix. The integer flag 256
  // has a zero low byte, so it reads as true just when the whole int is examined. The values
  // beyond 32 bits need a 64-bit long.
  const std::vector<ValueCase> cases = {
      {ARGV_TYPE_FLAG, 1, "true (! 0)"},
      {ARGV_TYPE_NEG_FLAG, 0, "false (0)"},
      {ARGV_TYPE_FLAG_ARG, 2, "true (! 0)"},
      {ARGV_TYPE_INT_FLAG, 0, "false (0)"},
      {ARGV_TYPE_INT_NEG_FLAG, 256, "true (! 0)"},
      {ARGV_TYPE_INT_FLAG_ARG, -1, "true (! 0)"},
      {ARGV_TYPE_CHARACTER, 'x', "x"},
      {ARGV_TYPE_CHARACTER, '\t', "\\t"},
      {ARGV_TYPE_SHORT_INT, -2, "-2"},
      {ARGV_TYPE_USHORT_INT, 65535, "65535"},
      {ARGV_TYPE_INTEGER, -7, "-7"},
      {ARGV_TYPE_UINTEGER, 4294967295L, "4294967295"},
      {ARGV_TYPE_LONG_INT, -123456789012L, "-123456789012"},
      {ARGV_TYPE_ULONG_INT, 123456789012L, "123456789012"},
      {ARGV_TYPE_BINARY, 5, "0b101 (5)"},
      {ARGV_TYPE_BINARY, 0, "0"},
      {ARGV_TYPE_BINARY, -1, "0b11111111111111111111111111111111 (-1)"},
      {ARGV_TYPE_OCTAL, 8, "010 (8)"},
      {ARGV_TYPE_OCTAL, 0, "0"},
      {ARGV_TYPE_HEXADECIMAL, 255, "0xff (255)"},
      {ARGV_TYPE_HEXADECIMAL, 0, "0"},
      {ARGV_TYPE_INCREMENT, 3, "3"},
      {ARGV_TYPE_LONG_SIZE, 1048576, "1m (1048576)"},
      {ARGV_TYPE_LONG_SIZE, 2048, "2k (2048)"},
      {ARGV_TYPE_LONG_SIZE, 1536, "1536"},
      {ARGV_TYPE_LONG_SIZE, 0, "0"},
      {ARGV_TYPE_LONG_SIZE, 1L << 30, "1g (1073741824)"},
      {ARGV_TYPE_LONG_SIZE, -2048, "-2k (-2048)"},
      {ARGV_TYPE_ULONG_SIZE, 3L << 30, "3g (3221225472)"},
      {ARGV_TYPE_ULONG_SIZE, 3L << 20 | 1, "3145729"},
      {30, 1, "(unknown)"},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(c.text);
    // One piece of storage serves all the types, written at the width the library will read.
    // Clearing the long first leaves no stray bytes around a narrower value.
    union {
      char c;
      int16_t s;
      int i;
      long l;
    } v;
    v.l = 0;
    int size = 0;
    argv_type_info(c.type, &size, nullptr);
    // The width comes from the library's own type information, so a new type needs no new branch
    // if its size is already covered. Unsigned values pass through the signed members with their
    // bits unchanged: 65535 is stored as -1 and still printed as 65535. Sizes that match no branch
    // are written as a long.
    if (size == 1)
      v.c = static_cast<char>(c.value);
    else if (size == 2)
      v.s = static_cast<int16_t>(c.value);
    else if (size == static_cast<int>(sizeof(int)))
      v.i = static_cast<int>(c.value);
    else
      v.l = c.value;
    argv_t entry = {'x', NULL, c.type, &v, NULL, NULL};
    char buf[64];
    EXPECT_EQ(argv_value_string(&entry, buf, sizeof buf), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(ArgvValueString, FloatsAndStrings) {
  float f = 1.5f;
  double d = -0.25;
  const char *null_string = nullptr;
  // Bytes with a named escape print as that name, other control or high bytes as three octal
  // digits. The caret, quotes and backslash are printable but get a backslash too. An octal escape
  // in the source takes at most three digits, so the final z is a character of its own.
  const char *text = "a\tb\310\033^\"'\\\n\r\b\f\a\177\001z";
  struct Case {
    argv_t entry;
    const char *text;
  };
  const std::vector<Case> cases = {
      {{'f', NULL, ARGV_TYPE_FLOATING, &f, NULL, NULL}, "1.500000"},
      {{'d', NULL, ARGV_TYPE_DOUBLE_FLOATING, &d, NULL, NULL}, "-0.250000"},
      {{'s', NULL, ARGV_TYPE_STRING, &null_string, NULL, NULL}, "(null)"},
      {{'s', NULL, ARGV_TYPE_STRING, &text, NULL, NULL},
       "a\\tb\\310\\e\\^\\\"\\'\\\\\\n\\r\\b\\f\\a\\177\\001z"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    EXPECT_EQ(argv_value_string(&c.entry, buf, sizeof buf), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

// A value that does not fit is cut at a whole escape, and the buffer always
// keeps its terminator.
TEST(ArgvValueString, CutsToTheBuffer) {
  const char *text = "ab\tc";
  int number = 12345;
  argv_t string_entry = {'s', NULL, ARGV_TYPE_STRING, &text, NULL, NULL};
  argv_t int_entry = {'n', NULL, ARGV_TYPE_INTEGER, &number, NULL, NULL};
  struct Case {
    const argv_t *entry;
    int size;
    const char *text;
  };
  // The size counts the terminator. The tab needs two characters, so size 4 has one place left
  // after "ab" and leaves it empty instead of printing half an escape; size 5 takes the pair.
  // Digits have no such unit, and 12345 in size 3 becomes 12.
  const std::vector<Case> cases = {
      {&string_entry, 1, ""},      {&string_entry, 3, "ab"},     {&string_entry, 4, "ab"},
      {&string_entry, 5, "ab\\t"}, {&string_entry, 6, "ab\\tc"}, {&int_entry, 3, "12"},
      {&int_entry, 6, "12345"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    char buf[16];
    // The fill makes a write past the given size visible: the byte just behind it must still be
    // '#' after the call.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(argv_value_string(c.entry, buf, c.size), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.size], '#');
  }
  // With size 0 there is no room even for the terminator, so nothing may be written and the length
  // is 0.
  char untouched = '#';
  EXPECT_EQ(argv_value_string(&int_entry, &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
}

TEST(ArgvValueString, ArrayEntries) {
  // The list borrows this local array, so the entry must not be handed to argv_cleanup, which
  // releases the values of a list.
  int values[3] = {7, 8, 9};
  argv_list_t list = {0, values};
  argv_t entry = {'n', NULL, ARGV_TYPE_INTEGER | ARGV_ARRAY_BIT, &list, NULL, NULL};
  char buf[64];
  struct Case {
    int count;
    int size;
    const char *text;
  };
  // Just the first value is shown, followed by the total when there is more than one. The remark
  // is cut like any text: size 8 leaves seven characters, "7 (1st " with its trailing space.
  const std::vector<Case> cases = {
      {0, 64, "0 array entries"},
      {1, 64, "7"},
      {3, 64, "7 (1st of 3 entries)"},
      {3, 8, "7 (1st "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    list.value_count = c.count;
    EXPECT_EQ(argv_value_string(&entry, buf, c.size), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(ArgvTypeInfo, NamesSizesAndDescriptions) {
  int size = -1;
  const char *desc = nullptr;
  // The array and used bits are masked off before the lookup, so an entry's type can be passed as
  // it stands, even after a parse has marked it.
  EXPECT_STREQ(argv_type_info(ARGV_TYPE_INTEGER | ARGV_ARRAY_BIT | ARGV_USED_BIT, &size, &desc),
               "integer");
  EXPECT_EQ(size, static_cast<int>(sizeof(int)));
  EXPECT_STREQ(desc, "decimal integer value");
  EXPECT_STREQ(argv_type_info(ARGV_TYPE_STRING, &size, &desc), "string");
  EXPECT_EQ(size, static_cast<int>(sizeof(char *)));
  EXPECT_STREQ(desc, "multiple characters terminated with a '\\0'");
  EXPECT_STREQ(argv_type_info(ARGV_TYPE_INT_NEG_FLAG, &size, &desc), "integer boolean");
  EXPECT_STREQ(desc, "if option used, set integer variable to 0");
  EXPECT_STREQ(argv_type_info(ARGV_TYPE_ULONG_SIZE, &size, nullptr), "unsigned long size");
  EXPECT_EQ(size, static_cast<int>(sizeof(unsigned long)));
  // Codes without a type still fill both outputs, with size 0 and a description, so a caller need
  // not test the code first. Either output may be null when it is not wanted.
  for (unsigned int code : {0u, 23u, 63u}) {
    EXPECT_STREQ(argv_type_info(code, &size, &desc), "(unknown type)");
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(desc, "Unknown type");
  }
  EXPECT_STREQ(argv_type_info(ARGV_TYPE_FLAG, nullptr, nullptr), "flag");
}

// ---------------------------------------------------------------------------
// The built program

TEST(TarnfellBinary, UsageAndValueDisplayOfItsTable) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // These are the same expected texts as in the in-process tests, so the built program must use
  // the same table, defaults and program name. A parse error, which is -1 inside the library,
  // becomes exit status 1.
  const std::vector<Case> cases = {
      {{"--usage"}, 0, LONG_USAGE},
      {{"--help"}, 0, LONG_USAGE},
      {{"-?"}, 0, LONG_USAGE},
      {{"--usage-short"}, 0, SHORT_USAGE},
      {{"--argv-display"}, 0, DISPLAY},
      {{"-x"},
       1,
       "tarnfell: usage problem, unknown short option '-x'.\n"
       "       Use the '--usage' argument for assistance.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    testsupport::RunResult r = testsupport::tarnfell(c.args, dir.path.string());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Usage, values and errors all go to standard error; standard output stays empty even for
    // requests that succeed.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
