// A fixture for tests of the argument library: keeps every setting as it
// was, parses non-interactively (errors return -1 instead of ending the
// process) and captures the library's messages in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argv/argv.hpp"

namespace argvtest {

// Every setting of the library, saved and restored as a whole.
struct Settings {
  char program[ARGV_PROGRAM_SIZE];
  int interactive, error_code, close, multi, usage_type, error_type, env, env_after, last_toggle;
  FILE *stream;
  const char *version;
  char **argv;
  int argc;

  // Calls f(saved copy, global) for every setting but the program name.
  template <typename F>
  void each(F f) {
    f(interactive, argv_interactive);
    f(error_code, argv_error_code);
    f(close, argv_close_enable_b);
    f(multi, argv_multi_accept_b);
    f(usage_type, argv_usage_type);
    f(error_type, argv_error_type);
    f(env, argv_process_env_b);
    f(env_after, argv_env_after_b);
    f(last_toggle, argv_last_toggle_b);
    f(stream, argv_error_stream);
    f(version, argv_version_string);
    f(argv, argv_argv);
    f(argc, argv_argc);
  }
  void save() {
    memcpy(program, argv_program, sizeof program);
    each([](auto &mine, auto &global) { mine = global; });
  }
  void restore() {
    memcpy(argv_program, program, sizeof program);
    each([](auto &mine, auto &global) { global = mine; });
  }
};

class ArgvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save();
    unsetenv("ARGV_TARNFELL");
    stream_ = open_memstream(&buf_, &len_);
    ASSERT_NE(stream_, nullptr);
    argv_error_stream = stream_;
    argv_interactive = 0;
  }
  void TearDown() override {
    saved_.restore();
    fclose(stream_);
    free(buf_);
  }

  // Parses the words after the program name "tarnfell"; the words stay
  // alive (and writable) until the end of the test.
  int parse(argv_t *table, const std::vector<std::string> &words) {
    return argv_process(table, argc_of(words), argv_of(words));
  }

  // A writable argument vector "tarnfell" + words, kept by the fixture.
  char **argv_of(const std::vector<std::string> &words) {
    std::vector<char *> &v = vectors_.emplace_back();
    store(v, "tarnfell");
    for (const std::string &w : words) store(v, w);
    v.push_back(nullptr);
    return v.data();
  }
  static int argc_of(const std::vector<std::string> &words) {
    return static_cast<int>(words.size()) + 1;
  }

  // The messages printed since the last call.
  std::string take() {
    fflush(stream_);
    std::string out(buf_ + taken_, len_ - taken_);
    taken_ = len_;
    return out;
  }

 private:
  void store(std::vector<char *> &v, const std::string &w) {
    std::vector<char> &chars = strings_.emplace_back(w.begin(), w.end());
    chars.push_back('\0');
    v.push_back(chars.data());
  }

  Settings saved_;
  FILE *stream_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
  size_t taken_ = 0;
  std::vector<std::vector<char>> strings_{};
  std::vector<std::vector<char *>> vectors_{};
};

// The "see" line printed after an error, and the start of a usage problem.
inline const std::string SEE = "       Use the '--usage' argument for assistance.\n";
inline const std::string P = "tarnfell: usage problem, ";

// A regular expression that matches exactly the text (for death tests).
inline std::string exactly(const std::string &text) {
  std::string re = "^";
  for (char c : text) {
    if (strchr(".[]{}()\\*+?^$|", c)) re += '\\';
    re += c;
  }
  return re + "$";
}

// One parse of words against AgiTest's table and what it must leave.
struct WordsCase {
  std::vector<std::string> words;
  int result;
  int a;
  char g;
  const char *i;         // expected string, or null
  std::string messages;  // everything printed
};

// a integer (long name "alpha"), g flag and i string, as in this program's
// table.
class AgiTest : public ArgvTest {
 protected:
  int a = -1;
  char g = 0;
  char *i = nullptr;
  argv_t table[4] = {{'a', "alpha", ARGV_TYPE_INTEGER, &a, NULL, NULL},
                     {'g', NULL, ARGV_TYPE_FLAG, &g, NULL, NULL},
                     {'i', NULL, ARGV_TYPE_STRING, &i, NULL, NULL},
                     {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};

  void reset() {
    argv_cleanup(table);
    a = -1;
    g = 0;
    i = nullptr;
  }
  void TearDown() override {
    reset();
    ArgvTest::TearDown();
  }
  void check(const WordsCase &c) {
    std::string joined;
    for (const std::string &w : c.words) joined += w + " ";
    SCOPED_TRACE(joined);
    reset();
    EXPECT_EQ(parse(table, c.words), c.result);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(g, c.g);
    if (c.i == nullptr)
      EXPECT_EQ(i, nullptr);
    else
      EXPECT_STREQ(i, c.i);
    EXPECT_EQ(take(), c.messages);
  }
};

}  // namespace argvtest
