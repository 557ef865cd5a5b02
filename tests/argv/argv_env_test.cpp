// The argument library's other sources of words and settings: GLOBAL_ARGV,
// the per-program variable, argument files; and what a caller may use after
// the parse: the "was used" queries, clean-up, the copy of the words, the
// word splitter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "argv/argv_fixture.hpp"
#include "support/run.hpp"

using argvtest::ArgvTest;
using argvtest::SEE;

namespace {

using EnvTest = argvtest::AgiTest;
using argvtest::exactly;
using argvtest::P;
using argvtest::WordsCase;

// With a temporary folder for argument files.
class FileTest : public EnvTest {
 protected:
  // As a member the folder exists for the whole test, so paths returned by file() stay usable
  // across several parses.
  testsupport::TempDir dir;
  // Returns the full path, ready to be put into a word or into the text of another argument file.
  std::string file(const std::string &name, const std::string &text) {
    testsupport::write_file(dir / name, text);
    return dir / name;
  }
};

// ---------------------------------------------------------------------------
// GLOBAL_ARGV is read once per process, so every case runs in a process of
// its own.

void print_settings() {
  // Prints to stderr because it runs in the child of a death test, whose globals the parent cannot
  // read; the parent compares this line instead.
  fprintf(stderr, "close=%d lasttog=%d env=%d after=%d error=%d multi=%d usage=%d\n",
          argv_close_enable_b, argv_last_toggle_b, argv_process_env_b, argv_env_after_b,
          argv_error_type, argv_multi_accept_b, argv_usage_type);
}

using GlobalArgvDeathTest = EnvTest;

TEST_F(GlobalArgvDeathTest, SettingsChangeTheGlobals) {
  // In this style the child is a fresh run of the test program and not a fork, so the library has
  // not yet read GLOBAL_ARGV there. The child repeats the test from its top to the matching
  // EXPECT_EXIT, so whatever a case needs must be set before that statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string defaults = "close=1 lasttog=0 env=1 after=0 error=4 multi=1 usage=2\n";
  struct Case {
    const char *value;
    std::string printed;
  };
  // Settings are split at spaces, tabs, commas and colons, and empty pieces are skipped. They
  // apply from left to right, so close=disable,close=enable ends at 1. The env key steers two
  // globals: none turns the variable off, before and after choose its place. Names are
  // case-sensitive, and a bad setting is reported and leaves its global unchanged.
  const std::vector<Case> cases = {
      {"", defaults},
      {" ,:\t,,", defaults},
      {"usage=short,error=shortrem", "close=1 lasttog=0 env=1 after=0 error=5 multi=1 usage=1\n"},
      {"close=no lasttog=on:env=after\tmulti=reject",
       "close=0 lasttog=1 env=1 after=1 error=4 multi=0 usage=2\n"},
      {"close=disable,close=enable,lasttog=1,lasttog=off,env=none,error=none,usage=all",
       "close=1 lasttog=0 env=0 after=0 error=0 multi=1 usage=6\n"},
      {"env=after,env=before,error=all,error=long,multi=accept,usage=shortrem,usage=long",
       "close=1 lasttog=0 env=1 after=0 error=2 multi=1 usage=2\n"},
      {"close=maybe",
       "argv.cpp: illegal env variable 'GLOBAL_ARGV' 'close=' argument 'maybe'\n" + defaults},
      {"colour=red,usage=Short",
       "argv.cpp: illegal env variable 'GLOBAL_ARGV' setting 'colour=red'\n"
       "argv.cpp: illegal env variable 'GLOBAL_ARGV' 'usage=' argument 'Short'\n" +
           defaults},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    setenv("GLOBAL_ARGV", c.value, 1);
    // The parse of no words is what makes the library read the variable. The explicit exit is
    // needed because EXPECT_EXIT fails if its statement merely returns.
    EXPECT_EXIT(
        {
          argv_error_stream = stderr;
          parse(table, {});
          print_settings();
          exit(0);
        },
        ::testing::ExitedWithCode(0), exactly(c.printed));
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // follow.
  unsetenv("GLOBAL_ARGV");
}

TEST_F(GlobalArgvDeathTest, SettingsSteerTheParse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string short_usage = "Usage: tarnfell [-g] [-a ??] [-i ??]\n";
  struct Case {
    const char *value;
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  // The usage setting governs what --usage and -? print, the error setting what follows a message.
  // With close=no the equals sign does not join a value, so "-a=2" is read as the letters a, = and
  // 2: two are unknown and a is left without its argument, which gives three messages.
  const std::vector<Case> cases = {
      {"usage=short,error=shortrem", {"--usage"}, 0, short_usage},
      {"usage=short,error=shortrem", {"-?"}, 0, short_usage},
      {"usage=short,error=shortrem",
       {"-x"},
       1,
       P + "unknown short option '-x'.\n" + short_usage +
           "       Use the '--usage' argument for more assistance.\n"},
      {"error=none", {"-x"}, 1, P + "unknown short option '-x'.\n"},
      {"close=no",
       {"-a=2"},
       1,
       P + "unknown short option '-='.\n" + P + "unknown short option '-2'.\n" + P +
           "1 more option-argument must be specified\n" + SEE},
      {"multi=reject",
       {"-a", "1", "-a", "2"},
       1,
       P + "you've already specified the 'a' argument\n" + SEE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    setenv("GLOBAL_ARGV", c.value, 1);
    // The status 99 is reached just when the parse returns; as no case expects it, a parse that
    // fails to end the process shows up as a wrong status.
    EXPECT_EXIT(
        {
          argv_interactive = 1;
          argv_error_stream = stderr;
          parse(table, c.words);
          exit(99);
        },
        ::testing::ExitedWithCode(c.status), exactly(c.err));
  }
  unsetenv("GLOBAL_ARGV");
}

TEST_F(GlobalArgvDeathTest, ReadOnlyOnFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("GLOBAL_ARGV", "usage=short", 1);
  // The argv_usage call comes before any parse, so the program name is still "Unknown", and it
  // already follows usage=short. The second setenv then changes nothing: the printed line keeps
  // usage=1 and multi=1.
  EXPECT_EXIT(
      {
        argv_error_stream = stderr;
        argv_usage(nullptr, ARGV_SHOW_NONE);  // the first call reads it
        setenv("GLOBAL_ARGV", "usage=all,multi=reject", 1);
        parse(table, {});
        print_settings();
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      exactly("Usage: Unknown\nclose=1 lasttog=0 env=1 after=0 error=4 multi=1 usage=1\n"));
  unsetenv("GLOBAL_ARGV");
}

// ---------------------------------------------------------------------------
// The per-program variable

TEST_F(EnvTest, ProgramVariableWordsBeforeOrAfterTheCommandLine) {
  // The variable's text and its place relative to the command line, the words, and then the
  // expected result, option values and messages.
  struct Case {
    const char *value;
    int after;
    std::vector<std::string> words;
    int result;
    int a;
    char g;
    std::string messages;
  };
  // The two sources form one sequence, so an option in one can take its argument from the other:
  // "-a" in the variable takes "2" from the command line. The later use wins, which is why "-a 5"
  // loses to "-a 7" when placed before it and wins when placed after.
  const std::vector<Case> cases = {
      {"-g", 0, {}, 0, -1, 1, ""},
      {"-a", 0, {"2"}, 0, 2, 0, ""},
      {"3", 1, {"-a"}, 0, 3, 0, ""},
      {"-a 5", 0, {"-a", "7"}, 0, 7, 0, ""},
      {"-a 5", 1, {"-a", "7"}, 0, 5, 0, ""},
      {"  -g\t\t-a  4 ", 0, {}, 0, 4, 1, ""},
      {" \t ", 0, {}, 0, -1, 0, ""},
      // "--" among the variable's words stops options only within them
      {"--", 0, {"-g"}, 0, -1, 1, ""},
      {"-- -g", 0, {}, -1, -1, 0, P + "1 unwanted additional argument\n" + SEE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // Puts a back to -1 and g to 0, so that a value stored by the previous case cannot pass for
    // the result of this one. The setting for this case is made afterwards.
    reset();
    setenv("ARGV_TARNFELL", c.value, 1);
    argv_env_after_b = c.after;
    EXPECT_EQ(parse(table, c.words), c.result);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(g, c.g);
    EXPECT_EQ(take(), c.messages);
  }
  reset();
  // With the switch off the variable is ignored even though it is set, so g keeps its 0.
  argv_process_env_b = 0;
  setenv("ARGV_TARNFELL", "-g", 1);
  EXPECT_EQ(parse(table, {}), 0);
  EXPECT_EQ(g, 0);
}

TEST_F(EnvTest, ProgramVariableNameIsUpperCased) {
  setenv("ARGV_MY-TOOL2.X", "-g", 1);
  // The name is taken from the last part of the program path. Letters are raised to upper case
  // while the dash, the digit and the dot stay as they are, giving ARGV_MY-TOOL2.X. The vector
  // provides writable characters, as the argv parameter is not const.
  std::vector<char> path = {'/', 'b', '/', 'm', 'y', '-', 't', 'o', 'o', 'l', '2', '.', 'x', '\0'};
  char *argv[] = {path.data(), nullptr};
  EXPECT_EQ(argv_process(table, 1, argv), 0);
  EXPECT_EQ(g, 1);
  unsetenv("ARGV_MY-TOOL2.X");
}

// ---------------------------------------------------------------------------
// Argument files

TEST_F(FileTest, ArgumentFilesGiveOneWordPerLine) {
  const std::string two = file("two", "-a\n2\n");
  // A space does not split a line, so "-a 2" is a single word made of the letters a, space and 2;
  // the expected messages below name the last two as unknown options.
  const std::string spaced = file("spaced", "-a 2\n");
  // Blank lines give no words, and the last line counts even without a newline at its end.
  const std::string sparse = file("sparse", "\n-g\n\n-a\n\n7");
  const std::string inner = file("inner", "5\n-g\n");
  // The nested file is read in place: its first word, 5, becomes the argument of the -a that
  // stands before it in the outer file. The line "x y" stays one word.
  const std::string outer = file("outer", "-a\n--argv-file=" + inner + "\n-i\nx y\n");
  // Options wait for their arguments in order of appearance. In the case with "z", -i waits first
  // and takes the file's "2", then -a takes "z", which converts to 0. A "--" between --argv-file
  // and its name is not taken for the name.
  const std::vector<WordsCase> cases = {
      {{"--argv-file=" + two}, 0, 2, 0, nullptr, ""},
      {{"--argv-file", two}, 0, 2, 0, nullptr, ""},
      {{"--ar", two, "-g"}, 0, 2, 1, nullptr, ""},
      {{"--argv-file", "--", two}, 0, 2, 0, nullptr, ""},
      {{"--argv-file=" + spaced},
       -1,
       -1,
       0,
       nullptr,
       P + "unknown short option '- '.\n" + P + "unknown short option '-2'.\n" + P +
           "1 more option-argument must be specified\n" + SEE},
      {{"--argv-file=" + sparse}, 0, 7, 1, nullptr, ""},
      {{"--argv-file=" + outer}, 0, 5, 1, "x y", ""},
      // the file's words come in the middle of the command line's, sharing its queue
      {{"-i", "--argv-file=" + two, "z"}, 0, 0, 0, "2", ""},
      {{"--argv-file"}, -1, -1, 0, nullptr, P + "1 more option-argument must be specified\n" + SEE},
  };
  for (const WordsCase &c : cases) check(c);
}

TEST_F(FileTest, LongLinesAreReadInPiecesOf1023) {
  // The first 1023 characters become the argument of -i. The other 477 form a second word, which
  // no entry accepts, hence the one unwanted argument.
  const std::string path = file("long", "-i\n" + std::string(1500, 'x') + "\n");
  EXPECT_EQ(parse(table, {"--argv-file=" + path}), -1);
  // Must stop the test on null, since the next line builds a string from the pointer.
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(std::string(i), std::string(1023, 'x'));
  EXPECT_EQ(take(), P + "1 unwanted additional argument\n" + SEE);
}

// A chain of files each naming the next: 64 levels are read, a 65th is not.
TEST_F(FileTest, NestingOfArgumentFilesIsBounded) {
  for (int depth : {64, 65}) {
    SCOPED_TRACE(depth);
    reset();
    // The innermost file holds the sole -g, so g tells whether the whole chain was read. The depth
    // is part of the name, which keeps the two chains apart in the same folder.
    std::string last = file("chain" + std::to_string(depth) + "_" + std::to_string(depth), "-g\n");
    // Builds from the inside out because each file must contain the path of the next; after the
    // loop last names the outermost one.
    for (int k = depth - 1; k >= 1; k--)
      last = file("chain" + std::to_string(depth) + "_" + std::to_string(k),
                  "--argv-file=" + last + "\n");
    int result = parse(table, {"--argv-file=" + last});
    if (depth == 64) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(g, 1);
      EXPECT_EQ(take(), "");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(g, 0);
      // The message names the file that was refused, the 65th, and not the one that asked for it.
      EXPECT_EQ(take(), "tarnfell: argument files nested deeper than 64 levels at: " +
                            dir / "chain65_65" + "\n" + SEE);
    }
  }
}

// Argument files hold words: a file of more than 1 MiB, or holding a NUL
// byte, is refused and none of its words is parsed.
TEST_F(FileTest, ArgumentFilesAreBoundedAndHoldNoNulByte) {
  const int bound = 1 << 20;
  // Newlines are cheap filling, as blank lines give no words. With the three bytes of "-g" and its
  // newline this file has exactly 1048576 bytes, and the next one has a single byte more.
  const std::string fits = file("fits", std::string(bound - 3, '\n') + "-g\n");
  const std::string over = file("over", std::string(bound - 2, '\n') + "-g\n");
  // The lengths are given explicitly because a string built from the bare literal would end at its
  // first NUL.
  const std::string nul_first = file("nul_first", std::string("\0-g\n", 4));
  const std::string nul_in_word = file("nul_in_word", std::string("-g\n-a\n2\0\n", 9));
  // Exactly as large as allowed, with the NUL as the last byte, so the refusal must come from the
  // content and not from the size.
  const std::string nul_last = file("nul_last", std::string(bound - 1, '\n') + '\0');
  const std::string too_long =
      "tarnfell: argument file " + over + " holds more than 1048576 bytes\n";
  auto nul = [](const std::string &f) {
    return "tarnfell: argument file " + f + " holds a NUL byte\n";
  };
  // In nul_in_word a complete -g stands before the NUL and g still stays 0: the file is checked
  // before its words are used. For /dev/zero the NUL byte is reported and not the size, so the
  // endless input is given up at its content.
  const std::vector<WordsCase> cases = {
      {{"--argv-file=" + fits}, 0, -1, 1, nullptr, ""},
      {{"--argv-file=" + over}, -1, -1, 0, nullptr, too_long + SEE},
      {{"--argv-file=" + nul_first}, -1, -1, 0, nullptr, nul(nul_first) + SEE},
      {{"--argv-file=" + nul_in_word}, -1, -1, 0, nullptr, nul(nul_in_word) + SEE},
      {{"--argv-file=" + nul_last}, -1, -1, 0, nullptr, nul(nul_last) + SEE},
      {{"--argv-file=/dev/zero"}, -1, -1, 0, nullptr, nul("/dev/zero") + SEE},
      // the words around the refused file are parsed as usual
      {{"-a", "3", "--argv-file", over, "-i", "x"}, -1, 3, 0, "x", too_long + SEE},
  };
  for (const WordsCase &c : cases) check(c);
}

using ArgumentFileDeathTest = FileTest;

TEST_F(ArgumentFileDeathTest, FileNamingItselfEndsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the folder is the parent's
  const std::string self = dir / "self";
  // The harmless -g gives the file a valid word at every level, so it is the nesting limit alone
  // that ends the chain.
  testsupport::write_file(self, "-g\n--argv-file=" + self + "\n");
  // When the process is to end, the message stands by itself, without the remark about --usage
  // that follows it when the parse returns.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"--argv-file", self});
      },
      ::testing::ExitedWithCode(1),
      exactly("tarnfell: argument files nested deeper than 64 levels at: " + self + "\n"));
}

TEST_F(ArgumentFileDeathTest, MissingFileEndsWithoutUsage) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the folder is the parent's
  // Errors found before the missing file have already been printed, so -x is reported. The failed
  // load ends the process on the spot, and -y is not examined.
  EXPECT_EXIT(
      {
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"-x", "--argv-file=nope", "-y"});
      },
      ::testing::ExitedWithCode(1),
      exactly(P + "unknown short option '-x'.\n" +
              "tarnfell: could not load command-line arguments from: nope\n"));
}

TEST_F(ArgumentFileDeathTest, DashReadsStandardInput) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the folder is the parent's
  const std::string words = file("words", "-a\n9\n-g\n");
  // The results are printed in the child because the values it stores do not reach the parent.
  // Status 98 separates a failed redirection from a failed parse. argv_interactive is not set
  // here, so the parse returns its result.
  EXPECT_EXIT(
      {
        if (freopen(words.c_str(), "r", stdin) == nullptr) exit(98);
        argv_error_stream = stderr;
        int result = parse(table, {"--argv-file=-"});
        fprintf(stderr, "%d %d %d\n", result, a, g);
        exit(0);
      },
      ::testing::ExitedWithCode(0), exactly("0 9 1\n"));
}

// Standard input that never ends (/dev/zero) ends the process at once.
TEST_F(ArgumentFileDeathTest, EndlessStandardInputIsRefused) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the folder is the parent's
  // The dash stands in the message as the file's name. The process ends at the refusal, so nothing
  // more is printed for the words behind it.
  EXPECT_EXIT(
      {
        if (freopen("/dev/zero", "r", stdin) == nullptr) exit(98);
        argv_interactive = 1;
        argv_error_stream = stderr;
        parse(table, {"--argv-file=-", "-g"});
      },
      ::testing::ExitedWithCode(1), exactly("tarnfell: argument file - holds a NUL byte\n"));
}

// ---------------------------------------------------------------------------
// After the parse

TEST_F(EnvTest, WasUsedQueries) {
  // Equal text at another address, as an array has storage of its own; the query for it must
  // answer 0.
  char alpha_copy[] = "alpha";
  ASSERT_EQ(parse(table, {"--alpha", "1"}), 0);
  // The entry was used through its long name and is still found by its letter, since the mark
  // belongs to the entry. Unknown letters and a null table answer 0 and are not errors.
  EXPECT_EQ(argv_was_used(table, 'a'), 1);
  EXPECT_EQ(argv_was_used(table, 'g'), 0);
  EXPECT_EQ(argv_was_used(table, 'z'), 0);
  EXPECT_EQ(argv_long_was_used(table, table[0].ar_long_arg), 1);
  EXPECT_EQ(argv_long_was_used(table, alpha_copy), 0);  // compared by address
  EXPECT_EQ(argv_entry_was_used(&table[0]), 1);
  EXPECT_EQ(argv_entry_was_used(&table[1]), 0);
  EXPECT_EQ(argv_was_used(nullptr, 'a'), 0);

  // a new parse clears the used bits
  ASSERT_EQ(parse(table, {"-g"}), 0);
  EXPECT_EQ(argv_was_used(table, 'a'), 0);
  EXPECT_EQ(argv_was_used(table, 'g'), 1);
}

TEST_F(EnvTest, CleanupReleasesStringsAndArrays) {
  // A list must start with count 0 and a null pointer, because the parse grows it from what it
  // finds there.
  argv_list_t names = {0, nullptr};
  char *one = nullptr;
  argv_t t[] = {{'n', NULL, ARGV_TYPE_STRING | ARGV_ARRAY_BIT, &names, NULL, NULL},
                {'o', NULL, ARGV_TYPE_STRING, &one, NULL, NULL},
                {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  ASSERT_EQ(parse(t, {"-n", "a", "-o", "b", "-n", "c"}), 0);
  ASSERT_EQ(names.value_count, 2);
  EXPECT_STREQ(static_cast<char **>(names.values)[1], "c");
  EXPECT_STREQ(one, "b");
  argv_cleanup(t);  // the sanitizers see a double or missing release
  // Clean-up also empties the list, so no pointer to released memory stays behind in it.
  EXPECT_EQ(names.value_count, 0);
  EXPECT_EQ(names.values, nullptr);
  argv_cleanup(nullptr);
}

TEST_F(EnvTest, CopyOfTheWords) {
  ASSERT_EQ(parse(table, {"-a", "2"}), 0);
  struct Case {
    int size;
    const char *text;
  };
  // The words are joined by one space, without the program name. The size includes the terminator,
  // so 5 is just enough for "-a 2", while 4 cuts after the space.
  const std::vector<Case> cases = {{1, ""}, {2, "-"}, {4, "-a "}, {5, "-a 2"}, {64, "-a 2"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    char buf[64];
    memset(buf, '#', sizeof buf);
    // The result is 0 even when the copy was cut, so it cannot be used to detect a short buffer.
    EXPECT_EQ(argv_copy_args(buf, c.size), 0);
    EXPECT_STREQ(buf, c.text);
  }
  char untouched = '#';
  EXPECT_EQ(argv_copy_args(&untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
  // The copy is made from argv_argv at the time of the call. With no words recorded the buffer
  // still becomes an empty string.
  argv_argv = nullptr;
  char buf[8] = "xxxxxxx";
  argv_copy_args(buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(ArgvVectorize, CutsNonEmptyWordsInPlace) {
  struct Case {
    std::string text;
    const char *separators;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"  a b\t\tcd ", " \t", {"a", "b", "cd"}},
      {"one", " \t", {"one"}},
      {"", " \t", {}},
      {" \t ", " \t", {}},
      {"a b", "", {"a b"}},
      {",,x,,y", ",", {"x", "y"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The splitter writes into its input, so it gets a writable copy with a terminator in place of
    // the case's own text.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    int count = -1;
    char **words = vectorize(text.data(), c.separators, &count);
    ASSERT_EQ(count, static_cast<int>(c.words.size()));
    // Text without words gives a null result together with count 0, so callers must go by the
    // count before they touch the array.
    if (c.words.empty()) {
      EXPECT_EQ(words, nullptr);
    }
    for (int k = 0; k < count; k++) {
      EXPECT_EQ(words[k], c.words[k]);
      EXPECT_GE(words[k], text.data());  // points into the text
      EXPECT_LT(words[k], text.data() + text.size());
    }
    // Just the array of pointers is released; the words lie inside the text and go with it. For a
    // null result free does nothing.
    free(words);
  }
}

TEST(ArgvStrsep, SplitsAtAnySeparator) {
  struct Case {
    std::string text;
    const char *separators;
    std::vector<std::string> pieces;
  };
  // Unlike vectorize, this splitter keeps empty pieces: two separators in a row, a trailing one
  // and an empty text each give one. With no separators the whole text is a single piece.
  const std::vector<Case> cases = {
      {"a,b,,c", ",", {"a", "b", "", "c"}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {"a,b", "", {"a,b"}},
      {"", ",", {""}},
      {"x,", ",", {"x", ""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    char *cursor = text.data();
    std::vector<std::string> pieces;
    // The cursor moves behind each piece and becomes null after the last, and the following call
    // then returns null and ends the loop.
    for (char *piece; (piece = argv_strsep(&cursor, c.separators)) != nullptr;)
      pieces.push_back(piece);
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(cursor, nullptr);
  }
  EXPECT_EQ(argv_strsep(nullptr, ","), nullptr);
}

}  // namespace
