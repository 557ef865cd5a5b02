// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and running a program with its output captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnfell-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) std::abort();
    path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string operator/(const std::string &name) const { return (path / name).string(); }
};

inline std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string &name, const std::string &bytes) {
  std::ofstream out(name, std::ios::binary);
  out << bytes;
}

inline bool file_exists(const std::string &name) { return std::filesystem::exists(name); }

// A raw grey PGM (P5, maxval 255) of the given size; pixels row after row.
inline std::string pgm(int rs, int cs, const std::vector<unsigned char> &pixels) {
  std::string s = "P5\n" + std::to_string(rs) + " " + std::to_string(cs) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

// A raw colour PPM (P6, maxval 255); pixels as r, g, b triples.
inline std::string ppm(int rs, int cs, const std::vector<unsigned char> &rgb) {
  std::string s = "P6\n" + std::to_string(rs) + " " + std::to_string(cs) + "\n255\n";
  s.append(rgb.begin(), rgb.end());
  return s;
}

// True when `out` is exactly the program's timing line: "Computation time : ",
// seconds with six decimals, " seconds elapsed" and a newline.
inline bool is_time_line(const std::string &out) {
  const std::string head = "Computation time : ", tail = " seconds elapsed\n";
  if (out.size() < head.size() + tail.size() + 8 || out.compare(0, head.size(), head) != 0 ||
      out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string number = out.substr(head.size(), out.size() - head.size() - tail.size());
  const size_t dot = number.find('.');
  if (dot == std::string::npos || dot == 0 || number.size() - dot != 7) return false;
  for (size_t i = 0; i < number.size(); i++)
    if (i != dot && !isdigit(static_cast<unsigned char>(number[i]))) return false;
  return true;
}

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs `program` with `args` in the folder `cwd`, with standard input from
// /dev/null (or from `input` when given), and captures both output streams.
// `env` holds extra NAME=value settings for the child.
inline RunResult run(const std::string &program, const std::vector<std::string> &args,
                     const std::string &cwd, const std::vector<std::string> &env = {},
                     const std::string *input = nullptr) {
  TempDir io;
  std::string cmd = "cd " + shell_quote(cwd) + " && env";
  for (const auto &e : env) cmd += " " + shell_quote(e);
  cmd += " " + shell_quote(program);
  for (const auto &a : args) cmd += " " + shell_quote(a);
  if (input) {
    write_file(io / "stdin", *input);
    cmd += " <" + shell_quote(io / "stdin");
  } else {
    cmd += " </dev/null";
  }
  cmd += " >" + shell_quote(io / "stdout") + " 2>" + shell_quote(io / "stderr");
  RunResult r;
  int rc = std::system(cmd.c_str());
  if (rc != -1 && WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
  r.out = read_file(io / "stdout");
  r.err = read_file(io / "stderr");
  return r;
}

// Runs the tarnfell binary built with the tests.
inline RunResult tarnfell(const std::vector<std::string> &args, const std::string &cwd,
                          const std::vector<std::string> &env = {},
                          const std::string *input = nullptr) {
  return run(TARNFELL_BIN, args, cwd, env, input);
}

}  // namespace testsupport
