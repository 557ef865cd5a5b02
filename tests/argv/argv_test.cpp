// The parse of the argument library: clusters, values after "=", long
// options, the queue of option-arguments, positional and alternative
// entries, conversions of every type, the table checks and the messages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "argv/argv_fixture.hpp"
#include "support/alloc_failure.hpp"

using argvtest::ArgvTest;
using argvtest::SEE;

namespace {

using ParseTest = argvtest::AgiTest;
using argvtest::P;
using argvtest::WordsCase;

// Options that need a value wait in a queue, and plain words are handed out in the order of the
// letters: in "-ai 1 x.pgm" a waits first and takes 1, then i takes x.pgm. A waiting integer also
// takes a word such as -5, which reads as a number to its end. -5x does not, so it is read as the
// letters 5 and x, a goes without its value, and three messages result.
TEST_F(ParseTest, WordsGiveValuesAndMessages) {
  // The columns are the words, the result, then a, g, i and the messages. A -1 in the third column
  // means that a was not written, since check resets it to -1 before the parse. The parse goes on
  // after a problem: {"x", "-g", "y"} returns -1 and still sets g to 1, and one SEE line closes
  // all the messages of a row.
  const std::vector<WordsCase> cases = {
      {{}, 0, -1, 0, nullptr, ""},
      {{"-ag", "2"}, 0, 2, 1, nullptr, ""},
      {{"-ai", "1", "x.pgm"}, 0, 1, 0, "x.pgm", ""},
      {{"-a", "-5"}, 0, -5, 0, nullptr, ""},
      {{"-a", "+7"}, 0, 7, 0, nullptr, ""},
      {{"-a", "-5x"},
       -1,
       -1,
       0,
       nullptr,
       P + "unknown short option '-5'.\n" + P + "unknown short option '-x'.\n" + P +
           "1 more option-argument must be specified\n" + SEE},
      {{"-a"}, -1, -1, 0, nullptr, P + "1 more option-argument must be specified\n" + SEE},
      {{"-ai"}, -1, -1, 0, nullptr, P + "2 more option-arguments must be specified\n" + SEE},
      {{"-a", "1", "-a", "3"}, 0, 3, 0, nullptr, ""},
      {{"-"}, -1, -1, 0, nullptr, P + "empty short-option prefix '-'\n" + SEE},
      {{"--=x"}, -1, -1, 0, nullptr, P + "empty long-option prefix '--'\n" + SEE},
      {{"-a=2"}, 0, 2, 0, nullptr, ""},
      {{"-g", "-g=no"}, 0, -1, 0, nullptr, ""},
      {{"-g=yes"}, 0, -1, 1, nullptr, ""},
      {{"--alpha", "4"}, 0, 4, 0, nullptr, ""},
      {{"--al=5"}, 0, 5, 0, nullptr, ""},
      {{"--alphabet"}, -1, -1, 0, nullptr, P + "unknown long option '--alphabet'.\n" + SEE},
      {{"x"}, -1, -1, 0, nullptr, P + "1 unwanted additional argument\n" + SEE},
      {{"x", "-g", "y"}, -1, -1, 1, nullptr, P + "2 unwanted additional arguments\n" + SEE},
      {{"--", "-x"}, -1, -1, 0, nullptr, P + "1 unwanted additional argument\n" + SEE},
      {{"-i", "--", "-x"}, 0, -1, 0, "-x", ""},
      {{"-i", "-5"},
       -1,
       -1,
       0,
       nullptr,
       P + "unknown short option '-5'.\n" + P + "1 more option-argument must be specified\n" + SEE},
      {{"-x", "-a"},
       -1,
       -1,
       0,
       nullptr,
       P + "unknown short option '-x'.\n" + P + "1 more option-argument must be specified\n" + SEE},
      {{"-aaaa", "1", "2", "3", "4"}, 0, 4, 0, nullptr, ""},
      // informational options are ignored when not interactive
      {{"--usage", "-?", "--version", "--argv-display", "-g"}, 0, -1, 1, nullptr, ""},
  };
  for (const WordsCase &c : cases) check(c);
}

// The parse must hand out memory of its own for a string. With "tarnfell" at index 0 and "-i" at
// index 1, argv_argv[2] is the word x.pgm itself, and comparing the two char pointers compares
// addresses, not text. If i pointed into the argument vector, it would read "y.pgm" after the
// change below.
TEST_F(ParseTest, StringValueIsAPrivateCopy) {
  ASSERT_EQ(parse(table, {"-i", "x.pgm"}), 0);
  ASSERT_NE(i, nullptr);
  EXPECT_NE(i, argv_argv[2]);
  argv_argv[2][0] = 'y';
  EXPECT_STREQ(i, "x.pgm");
}

// The second -a is reported, but its value is still converted: a ends as 3, not 1, although the
// parse returns -1. After a failure the variables of the table therefore cannot be taken as
// untouched.
TEST_F(ParseTest, RepeatedOptionRefusedWhenMultiAcceptCleared) {
  argv_multi_accept_b = 0;
  EXPECT_EQ(parse(table, {"-a", "1", "-a", "3"}), -1);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(take(), P + "you've already specified the 'a' argument\n" + SEE);
}

// With argv_close_enable_b at 0 the '=' has no special meaning, and "-a=2" is a cluster of the
// letters a, = and 2. The first waits for a value, the other two are unknown, and no word is left
// for a. That gives the three messages and leaves -1 in a.
TEST_F(ParseTest, ValueAfterEqualsIsLettersWhenCloseDisabled) {
  argv_close_enable_b = 0;
  EXPECT_EQ(parse(table, {"-a=2"}), -1);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(take(), P + "unknown short option '-='.\n" + P + "unknown short option '-2'.\n" + P +
                        "1 more option-argument must be specified\n" + SEE);
}

// "--u" is a prefix of the table's "usage-count" and of the built-in "usage". The table entry has
// to be taken without a report of ambiguity, so that the word 3 becomes its value.
TEST_F(ParseTest, TableLongNameWinsOverBuiltinAbbreviation) {
  int count = 0;
  argv_t t[] = {{'c', "usage-count", ARGV_TYPE_INTEGER, &count, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  argv_interactive = 1;  // a built-in "usage" would end the process
  EXPECT_EQ(parse(t, {"--u", "3"}), 0);
  EXPECT_EQ(count, 3);
}

// An exact name gets no preference: "--foo" is the whole of "foo" but also a prefix of "foobar",
// so it is refused and neither flag is set. "--foob" fits one entry and is accepted.
TEST_F(ParseTest, AmbiguousLongNameNamesTheSecondMatchFirst) {
  int foo = 0, foobar = 0;
  argv_t t[] = {{'f', "foo", ARGV_TYPE_INT_FLAG, &foo, NULL, NULL},
                {'b', "foobar", ARGV_TYPE_INT_FLAG, &foobar, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  EXPECT_EQ(parse(t, {"--foo"}), -1);
  EXPECT_EQ(foo + foobar, 0);
  EXPECT_EQ(take(), P + "'--foo' might be 'foobar' or 'foo'\n" + SEE);
  EXPECT_EQ(parse(t, {"--foob"}), 0);
  EXPECT_EQ(foobar, 1);
}

// With argv_last_toggle_b at 0 the first "--" ends the options for good and a later "--" is an
// ordinary word, so p becomes "--" in the second case. At 1 each "--" switches the reading of
// options off or on again: after two of them -g is a flag, after three it is the word stored in p.
TEST_F(ParseTest, StopWordAndLastToggle) {
  char *p = nullptr;
  argv_t t[] = {{'g', NULL, ARGV_TYPE_FLAG, &g, NULL, NULL},
                {ARGV_MAYBE, NULL, ARGV_TYPE_STRING, &p, "file", NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  struct Case {
    int toggle;
    std::vector<std::string> words;
    char g;
    const char *p;
  };
  const std::vector<Case> cases = {
      {0, {"--", "-g"}, 0, "-g"},
      {0, {"--", "--"}, 0, "--"},
      {1, {"--", "--", "-g"}, 1, nullptr},
      {1, {"--", "--", "--", "-g"}, 0, "-g"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words.size());
    argv_last_toggle_b = c.toggle;
    g = 0;
    p = nullptr;
    EXPECT_EQ(parse(t, c.words), 0);
    EXPECT_EQ(g, c.g);
    if (c.p == nullptr)
      EXPECT_EQ(p, nullptr);
    else
      EXPECT_STREQ(p, c.p);
    // t is local, and the fixture's own clean-up handles just its member table. A string held by p
    // has to be given back here, before the next case sets p to null.
    argv_cleanup(t);
  }
  EXPECT_EQ(take(), "");
}

// Bytes that equal the special values never match the special entries.
TEST_F(ParseTest, SpecialBytesInWordsAreNotOptionLetters) {
  char *p = nullptr;
  argv_t t[] = {{ARGV_MAND, NULL, ARGV_TYPE_STRING, &p, "file", NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  // The first word starts with '-', so its two bytes are looked up as option letters and reported
  // one by one. The second does not, so it is stored as the positional argument, even though the
  // parse as a whole returns -1.
  EXPECT_EQ(parse(t, {"-\xfe\xff", "\xff"}), -1);
  EXPECT_STREQ(p, "\xff");
  EXPECT_EQ(take(),
            P + "unknown short option '-\xfe'.\n" + P + "unknown short option '-\xff'.\n" + SEE);
  argv_cleanup(t);
}

// The program name is what follows the last '/'; a backslash does not separate parts. It is cut at
// 256 characters, as the case with 300 letters n shows, so argv_program needs room for 256 and the
// closing null.
TEST_F(ParseTest, ProgramNameIsTheLastPathPart) {
  struct Case {
    std::string path, program;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/seg", "seg"},
      {"dir\\seg", "dir\\seg"},
      {"plain", "plain"},
      {"/x/" + std::string(300, 'n'), std::string(256, 'n')},
  };
  for (const Case &c : cases) {
    std::vector<char> path(c.path.begin(), c.path.end());
    path.push_back('\0');
    char *argv[] = {path.data(), nullptr};
    EXPECT_EQ(argv_process(table, 1, argv), 0);
    EXPECT_EQ(argv_program, c.program);
  }
}

TEST_F(ParseTest, BadArgcOrArgvIsAnInternalError) {
  char *argv[] = {nullptr};
  EXPECT_EQ(argv_process(table, -1, argv), -1);
  EXPECT_EQ(take(), "argv.cpp: internal argv error, argc argument to argv_process is -1\n");
  EXPECT_EQ(argv_process(table, 1, nullptr), -1);
  EXPECT_EQ(take(), "argv.cpp: internal argv error, argv argument to argv_process is NULL\n");
}

TEST_F(ParseTest, NullTableIsEmpty) {
  EXPECT_EQ(parse(nullptr, {}), 0);
  EXPECT_EQ(parse(nullptr, {"x"}), -1);
  EXPECT_EQ(take(), P + "1 unwanted additional argument\n" + SEE);
}

// ---------------------------------------------------------------------------
// Ending the process

using ParseDeathTest = ParseTest;

// The block of a death test runs in a child process, so the settings changed in it do not touch
// the parent. Messages must go to stderr, which is what EXPECT_EXIT matches; the fixture's memory
// stream would stay invisible to it. The status is argv_error_code, 1 when left alone and 3 in the
// second block.
TEST_F(ParseDeathTest, ErrorEndsWithErrorCodeAfterSeeLine) {
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"-x"});
      },
      ::testing::ExitedWithCode(1),
      "^tarnfell: usage problem, unknown short option '-x'\\.\n"
      "       Use the '--usage' argument for assistance\\.\n$");
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        argv_error_code = 3;
        parse(table, {"-a"});
      },
      ::testing::ExitedWithCode(3), "1 more option-argument must be specified");
}

TEST_F(ParseDeathTest, RepeatedOptionEndsWhenMultiAcceptCleared) {
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        argv_multi_accept_b = 0;
        parse(table, {"-a", "1", "-a", "3"});
      },
      ::testing::ExitedWithCode(1), "you've already specified the 'a' argument");
}

// A '?' counts even inside a cluster, after g has been read. Asking for the usage is no error, so
// the status is 0. The pattern has no '$' and fixes just the start of the text.
TEST_F(ParseDeathTest, QuestionMarkPrintsUsageAndEndsWithZero) {
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"-g?"});
      },
      ::testing::ExitedWithCode(0), "^Usage: tarnfell\n  \\[-a \\?\\?\\]");
}

// The null variable is found although no words are given, so the check does not depend on the
// option being used. The '$' right after the message proves that no SEE line follows a mistake in
// the table.
TEST_F(ParseDeathTest, TableErrorEndsWithoutUsage) {
  argv_t t[] = {{'x', NULL, ARGV_TYPE_INTEGER, NULL, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(t, {});
      },
      ::testing::ExitedWithCode(1),
      "^tarnfell: internal argv error, NULL variable specified in arg array\n$");
}

// ---------------------------------------------------------------------------
// Conversions

// One variable of any type, read back by its type.
union AnyValue {
  char c;
  int16_t s;
  uint16_t us;
  int i;
  unsigned int u;
  long l;
  unsigned long ul;
};

// Widens the stored value to long so that one expected column serves all types. The member read
// must match the type: the bits of an unsigned int read through u give 4294967295, while through i
// they would give -1.
long read_back(const AnyValue &v, unsigned int type) {
  switch (type) {
    case ARGV_TYPE_FLAG:
    case ARGV_TYPE_NEG_FLAG:
    case ARGV_TYPE_FLAG_ARG:
    case ARGV_TYPE_CHARACTER:
      return v.c;
    case ARGV_TYPE_SHORT_INT:
      return v.s;
    case ARGV_TYPE_USHORT_INT:
      return v.us;
    case ARGV_TYPE_UINTEGER:
      return v.u;
    case ARGV_TYPE_LONG_INT:
    case ARGV_TYPE_LONG_SIZE:
      return v.l;
    case ARGV_TYPE_ULONG_INT:
    case ARGV_TYPE_ULONG_SIZE:
      return static_cast<long>(v.ul);
    default:
      // Types stored in an int end here: integer, binary, octal, hexadecimal, increment and the
      // integer flags. A new type of another width needs a case of its own, here and in
      // store_initial.
      return v.i;
  }
}

// In every row of the table initial differs from expected, so a parse that stores nothing cannot
// pass. The word "abc" for an integer, for example, starts from 9 and must end at 0.
struct ConvertCase {
  unsigned int type;
  std::vector<std::string> words;  // the option is the letter x
  long initial;                    // stored before the parse (as the type)
  long expected;
};

void store_initial(AnyValue &v, unsigned int type, long initial) {
  // Clears the whole union first, since the char and int branches write just part of it. The short
  // types fall to the int branch, which serves them because their rows start from 0.
  v.ul = 0;
  switch (type) {
    case ARGV_TYPE_FLAG:
    case ARGV_TYPE_NEG_FLAG:
    case ARGV_TYPE_FLAG_ARG:
    case ARGV_TYPE_CHARACTER:
      v.c = static_cast<char>(initial);
      break;
    case ARGV_TYPE_LONG_INT:
    case ARGV_TYPE_LONG_SIZE:
    case ARGV_TYPE_ULONG_INT:
    case ARGV_TYPE_ULONG_SIZE:
      v.l = initial;
      break;
    default:
      v.i = static_cast<int>(initial);
  }
}

TEST_F(ArgvTest, EveryTypeConvertsItsText) {
  // 70000 does not fit in 16 bits and leaves 70000 - 65536 = 4464. Octal 0755 is 7 * 64 + 5 * 8 +
  // 5 = 493. "-x", "-xx" counts three times from 0. Reading a number stops at the first character
  // that does not belong, so "1.5k" gives 1 and its k has no effect, while "2k" is 2 * 1024. A
  // word after "--" is a value even when it starts with '-'.
  const std::vector<ConvertCase> cases = {
      {ARGV_TYPE_FLAG, {"-x"}, 0, 1},
      {ARGV_TYPE_FLAG, {"-x=no"}, 1, 0},
      {ARGV_TYPE_FLAG, {"-x=Yes"}, 0, 1},
      {ARGV_TYPE_NEG_FLAG, {"-x"}, 1, 0},
      {ARGV_TYPE_NEG_FLAG, {"-x=true"}, 0, 1},
      {ARGV_TYPE_FLAG_ARG, {"-x", "T"}, 0, 1},
      {ARGV_TYPE_FLAG_ARG, {"-x", "1"}, 0, 1},
      {ARGV_TYPE_FLAG_ARG, {"-x", "false"}, 1, 0},
      {ARGV_TYPE_FLAG_ARG, {"-x", ""}, 1, 0},
      {ARGV_TYPE_CHARACTER, {"-x", "xyz"}, 0, 'x'},
      {ARGV_TYPE_CHARACTER, {"-x", ""}, 'q', 0},
      {ARGV_TYPE_SHORT_INT, {"-x", "70000"}, 0, 4464},
      {ARGV_TYPE_SHORT_INT, {"-x", "-3"}, 0, -3},
      {ARGV_TYPE_USHORT_INT, {"-x", "--", "-1"}, 0, 65535},
      {ARGV_TYPE_INTEGER, {"-x", " 42abc"}, 0, 42},
      {ARGV_TYPE_INTEGER, {"-x", "abc"}, 9, 0},
      {ARGV_TYPE_UINTEGER, {"-x", "--", "-1"}, 0, 4294967295L},
      {ARGV_TYPE_LONG_INT, {"-x", "-123456789012"}, 0, -123456789012L},
      {ARGV_TYPE_ULONG_INT, {"-x", "5"}, 0, 5},
      {ARGV_TYPE_BINARY, {"-x", " 101x"}, 0, 5},
      {ARGV_TYPE_BINARY, {"-x", "--", "-1"}, 9, 0},
      {ARGV_TYPE_OCTAL, {"-x", "0755"}, 0, 493},
      {ARGV_TYPE_OCTAL, {"-x", "8"}, 9, 0},
      {ARGV_TYPE_HEXADECIMAL, {"-x", "0x1F"}, 0, 31},
      {ARGV_TYPE_HEXADECIMAL, {"-x", " 0XfF"}, 0, 255},
      {ARGV_TYPE_HEXADECIMAL, {"-x", "10g"}, 0, 16},
      {ARGV_TYPE_INCREMENT, {"-x", "-xx"}, 0, 3},
      {ARGV_TYPE_INCREMENT, {"-x=7"}, 1, 7},
      {ARGV_TYPE_LONG_SIZE, {"-x", "2k"}, 0, 2048},
      {ARGV_TYPE_LONG_SIZE, {"-x", "1M"}, 0, 1048576},
      {ARGV_TYPE_LONG_SIZE, {"-x", "3b"}, 0, 3},
      {ARGV_TYPE_LONG_SIZE, {"-x", "1.5k"}, 0, 1},
      {ARGV_TYPE_LONG_SIZE, {"-x", "1g"}, 0, 1L << 30},
      {ARGV_TYPE_LONG_SIZE, {"-x", "--", "-2K"}, 0, -2048},
      {ARGV_TYPE_ULONG_SIZE, {"-x", "4G"}, 0, 4L << 30},
      {ARGV_TYPE_INT_FLAG, {"-x"}, 0, 1},
      {ARGV_TYPE_INT_NEG_FLAG, {"-x"}, 7, 0},
      {ARGV_TYPE_INT_FLAG_ARG, {"-x", "yes"}, 0, 1},
      {ARGV_TYPE_INT_FLAG_ARG, {"-x", "no"}, 7, 0},
  };
  for (const ConvertCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " last word " << c.words.back());
    AnyValue v;
    store_initial(v, c.type, c.initial);
    argv_t t[] = {{'x', NULL, c.type, &v, NULL, NULL}, {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
    EXPECT_EQ(parse(t, c.words), 0);
    EXPECT_EQ(read_back(v, c.type), c.expected);
    EXPECT_EQ(take(), "");
  }
}

// Unlike an integer, which becomes 0 on "abc", a floating variable keeps its old value when the
// text is no number, and the parse still returns 0. The caller cannot tell from the result that
// the word was ignored.
TEST_F(ArgvTest, FloatsReadWithScanfAndKeepValueOnGarbage) {
  float f = 9.0f;
  double d = 0.0;
  argv_t t[] = {{'f', NULL, ARGV_TYPE_FLOATING, &f, NULL, NULL},
                {'d', NULL, ARGV_TYPE_DOUBLE_FLOATING, &d, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  EXPECT_EQ(parse(t, {"-f", "abc", "-d", "1e3"}), 0);
  EXPECT_EQ(f, 9.0f);
  EXPECT_EQ(d, 1000.0);
  // a word like -1e3 is no number for a waiting option: its letters are read
  EXPECT_EQ(parse(t, {"-d", "-1e3"}), -1);
  EXPECT_EQ(take(),
            "tarnfell: usage problem, unknown short option '-1'.\n"
            "tarnfell: usage problem, unknown short option '-e'.\n"
            "tarnfell: usage problem, unknown short option '-3'.\n"
            "tarnfell: usage problem, 1 more option-argument must be specified\n" +
                SEE);
  EXPECT_EQ(parse(t, {"-fd", "-.5", "2.25"}), 0);
  EXPECT_EQ(f, -0.5f);
  EXPECT_EQ(d, 2.25);
}

// The type code is refused when the value is converted, not when the table is checked: the message
// is followed by the SEE line, which table errors do not have. v keeps its 4.
TEST_F(ArgvTest, UnknownTypeCodeFailsTheConversion) {
  int v = 4;
  argv_t t[] = {{'x', NULL, 23, &v, NULL, NULL}, {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  EXPECT_EQ(parse(t, {"-x", "5"}), -1);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(take(), "argv.cpp: illegal variable type 23\n" + SEE);
}

// ---------------------------------------------------------------------------
// Arrays

TEST_F(ArgvTest, ArrayCollectsEveryValueAndGrowsPastTen) {
  // An entry with ARGV_ARRAY_BIT points to an argv_list_t instead of a plain variable. The list
  // starts empty, with count 0 and no storage, and argv_cleanup must bring it back to that state.
  argv_list_t list = {0, nullptr};
  argv_t t[] = {{'n', NULL, ARGV_TYPE_INTEGER | ARGV_ARRAY_BIT, &list, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  // One cluster of 25 letters n makes 25 options wait at once, and the words 3, 6 and so on up to
  // 75 fill them in order.
  std::vector<std::string> words = {"-" + std::string(25, 'n')};
  for (int k = 1; k <= 25; k++) words.push_back(std::to_string(k * 3));
  ASSERT_EQ(parse(t, words), 0);
  ASSERT_EQ(list.value_count, 25);
  for (int k = 0; k < 25; k++) EXPECT_EQ(static_cast<int *>(list.values)[k], (k + 1) * 3);

  // a new parse starts the count again and reuses the storage
  ASSERT_EQ(parse(t, {"-n", "7", "-n=8"}), 0);
  ASSERT_EQ(list.value_count, 2);
  EXPECT_EQ(static_cast<int *>(list.values)[0], 7);
  EXPECT_EQ(static_cast<int *>(list.values)[1], 8);

  argv_cleanup(t);
  EXPECT_EQ(list.value_count, 0);
  EXPECT_EQ(list.values, nullptr);
}

// Entries are filled from left to right, and the array at the end of the table takes whatever
// remains: a, then 3, then b and c. An empty rest is not counted as missing.
TEST_F(ArgvTest, PositionalEntriesTakeWordsInOrder) {
  char *first = nullptr;
  int second = 0;
  argv_list_t rest = {0, nullptr};
  argv_t t[] = {{ARGV_MAND, NULL, ARGV_TYPE_STRING, &first, "first", NULL},
                {ARGV_MAND, NULL, ARGV_TYPE_INTEGER, &second, "second", NULL},
                {ARGV_MAYBE, NULL, ARGV_TYPE_STRING | ARGV_ARRAY_BIT, &rest, "rest", NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  EXPECT_EQ(parse(t, {"a", "3", "b", "c"}), 0);
  EXPECT_STREQ(first, "a");
  EXPECT_EQ(second, 3);
  ASSERT_EQ(rest.value_count, 2);
  EXPECT_STREQ(static_cast<char **>(rest.values)[1], "c");
  EXPECT_TRUE(argv_entry_was_used(&t[0]));
  argv_cleanup(t);

  EXPECT_EQ(parse(t, {"a"}), -1);
  EXPECT_EQ(take(), P + "1 more mandatory argument must be specified\n" + SEE);
  argv_cleanup(t);
  EXPECT_EQ(parse(t, {}), -1);
  EXPECT_EQ(take(), P + "2 more mandatory arguments must be specified\n" + SEE);
}

// ---------------------------------------------------------------------------
// Rules: mandatory, alternatives, and the order of the checks

TEST_F(ParseTest, MandatoryFlagsAreListed) {
  // The table is a member built anew for each test, so setting bits in it affects no other test.
  // Both a and g become mandatory, and the message must name a alone, since g is given.
  table[0].ar_type |= ARGV_MANDATORY_BIT;
  table[1].ar_type |= ARGV_MANDATORY_BIT;
  EXPECT_EQ(parse(table, {"-g"}), -1);
  EXPECT_EQ(take(), P + "these mandatory flags must be specified:\n       -a (--alpha)\n" + SEE);
  EXPECT_EQ(parse(table, {"-g", "-a", "1"}), 0);
}

class AlternativesTest : public ArgvTest {
 protected:
  int x = 0, y = 0, z = 0, n = 0;
  // The separators join x, y and z into one group, in which ARGV_OR and ARGV_XOR are treated
  // alike. No separator stands before n, so it is outside the group and mandatory on its own.
  argv_t table[7] = {{'x', "ex", ARGV_TYPE_INT_FLAG, &x, NULL, NULL},
                     {ARGV_OR, NULL, 0, NULL, NULL, NULL},
                     {'y', NULL, ARGV_TYPE_INT_FLAG, &y, NULL, NULL},
                     {ARGV_XOR, NULL, 0, NULL, NULL, NULL},
                     {'z', NULL, ARGV_TYPE_INT_FLAG, &z, NULL, NULL},
                     {'n', NULL, ARGV_TYPE_INTEGER | ARGV_MANDATORY_BIT, &n, NULL, NULL},
                     {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
};

// Repeating one member is allowed: -zz is still a single choice. Members that clash are listed in
// the order of the words, -z before --ex, whereas the list of missing choices follows the table.
// With "-n", "-n" the mandatory check passes because n was given, though both still wait for
// values.
TEST_F(AlternativesTest, GroupAllowsExactlyOneMember) {
  struct Case {
    std::vector<std::string> words;
    int result;
    std::string messages;
  };
  const std::string one_of = P + "specify only one of the following:\n";
  const std::vector<Case> cases = {
      {{"-n", "1", "-y"}, 0, ""},
      {{"-n", "1", "-zz"}, 0, ""},
      {{"-n", "1", "-x", "-y"}, -1, one_of + "       -x (--ex)\n       -y\n" + SEE},
      {{"-n", "1", "-z", "--ex"}, -1, one_of + "       -z\n       -x (--ex)\n" + SEE},
      {{"-n", "1"}, -1, P + "must specify one of:\n       -x (--ex)\n       -y\n       -z\n" + SEE},
      // the checks run in the order mandatory, option-arguments, groups
      {{"-n", "-n"},
       -1,
       P + "2 more option-arguments must be specified\n" + P +
           "must specify one of:\n       -x (--ex)\n       -y\n       -z\n" + SEE},
      {{},
       -1,
       P + "these mandatory flags must be specified:\n       -n\n" + P +
           "must specify one of:\n       -x (--ex)\n       -y\n       -z\n" + SEE},
  };
  // The same table is parsed repeatedly without a clean-up, so each parse must forget which
  // entries the last one used. Otherwise -zz after the -y of the first row would count as two
  // members.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(parse(table, c.words), c.result);
    EXPECT_EQ(take(), c.messages);
  }
}

TEST_F(ArgvTest, BrokenTablesAreRefused) {
  int v = 0;
  argv_list_t list = {0, nullptr};
  const argv_t end = {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL};
  const argv_t mand = {ARGV_MAND, NULL, ARGV_TYPE_INTEGER, &v, NULL, NULL};
  const argv_t mand_array = {ARGV_MAND, NULL, ARGV_TYPE_INTEGER | ARGV_ARRAY_BIT,
                             &list,     NULL, NULL};
  const argv_t maybe = {ARGV_MAYBE, NULL, ARGV_TYPE_INTEGER, &v, NULL, NULL};
  const argv_t opt = {'o', NULL, ARGV_TYPE_INTEGER, &v, NULL, NULL};
  const argv_t sep = {ARGV_OR, NULL, 0, NULL, NULL, NULL};
  const argv_t xsep = {ARGV_XOR, NULL, 0, NULL, NULL, NULL};
  struct Case {
    std::vector<argv_t> table;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{mand_array, mand, end}, "no ARGV_MAND's can follow a MAND or MAYBE array"},
      {{maybe, mand, end}, "no ARGV_MAND's can follow a ARGV_MAYBE"},
      {{mand_array, maybe, end}, "no ARGV_MAYBE's can follow a MAND or MAYBE array"},
      {{{'f', NULL, ARGV_TYPE_FLAG | ARGV_ARRAY_BIT, &list, NULL, NULL}, end},
       "cannot have an array of boolean values"},
      {{{'f', NULL, ARGV_TYPE_INT_NEG_FLAG | ARGV_ARRAY_BIT, &list, NULL, NULL}, end},
       "cannot have an array of boolean values"},
      {{{'f', NULL, ARGV_TYPE_INCREMENT | ARGV_ARRAY_BIT, &list, NULL, NULL}, end},
       "cannot have an array of incremental values"},
      {{{'f', NULL, ARGV_TYPE_INTEGER, NULL, NULL, NULL}, end},
       "NULL variable specified in arg array"},
      {{sep, opt, end}, "ARGV_[X]OR entries cannot be at start or end of array"},
      {{opt, xsep, end}, "ARGV_[X]OR entries cannot be at start or end of array"},
      {{opt, sep, xsep, opt, end}, "two ARGV_[X]OR entries cannot be next to each other"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // parse takes a pointer to writable entries, so the const case is copied first. With no words
    // to convert, the refusal can come from the check of the table alone.
    std::vector<argv_t> t = c.table;
    EXPECT_EQ(parse(t.data(), {}), -1);
    EXPECT_EQ(take(), "tarnfell: internal argv error, " + c.message + "\n");
  }
  // positional entries in a valid order pass
  std::vector<argv_t> t = {mand, maybe, maybe, end};
  EXPECT_EQ(parse(t.data(), {"1"}), 0);
}

using ParseDeathTest = ParseTest;

// An option-argument that cannot be queued for lack of memory is reported as
// such, not as the unwanted arguments that its value would then seem to be.
TEST_F(ParseDeathTest, QueueWithoutMemoryIsReportedAsSuch) {
  if (!testsupport::allocation_failure_testable()) GTEST_SKIP() << "allocations do not fail here";
  // A child started afresh, whose heap holds no free block of the parent's tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The order in the child matters: the argument vector is built before memory is capped, since
  // argv_of allocates. Status 3 cannot be mistaken for the default 1, and reaching exit(0) means
  // that the parse ran through without a report, which fails the test.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_code = 3;
        argv_error_stream = stderr;
        char **words = argv_of({"-a", "1", "-i", "x.pgm"});
        testsupport::cap_address_space(0);
        // Every size, again and again until none is left, so that no free
        // block remains to be reused.
        // (Through a volatile pointer, which the compiler may not fold away.)
        void *volatile block = nullptr;
        for (bool took = true; took;) {
          // The loop ends after a whole pass in which no malloc succeeded. The blocks are not
          // freed, which keeps them out of the library's reach until the child ends.
          took = false;
          // Sizes are halved from 1048576 down to 1024 and then shrink in steps of 8, so that
          // small leftovers are used up too.
          for (size_t n = size_t(1) << 20; n >= 8; n = n > 1024 ? n / 2 : n - 8)
            while ((block = malloc(n)) != nullptr) took = true;
        }
        argv_process(table, 5, words);
        exit(0);
      },
      ::testing::ExitedWithCode(3), "^tarnfell: memory error during argument processing\n$");
}

}  // namespace
