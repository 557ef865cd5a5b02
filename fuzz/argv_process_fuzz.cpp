// libFuzzer target: argv_process with the driver's option table and
// argv_interactive cleared, so that every error returns -1 instead of ending
// the process and the informational options are ignored.
//
// Input: the command-line words after the program name, one per line, up to
// the first NUL byte; the bytes after it, when there is one, become the value
// of ARGV_TARNFELL (the program's extra words). The target works in a folder
// of its own holding a few argument files (one of them names itself, two name
// each other); words holding a "/" are dropped so that no other file is read,
// and standard input (the argument file "-") is /dev/null. Run it with
// absolute corpus and artifact paths: it changes its working folder.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "argv/argv.hpp"
#include "src/tarnfell.hpp"

namespace {

void write_text(const char *name, const char *text) {
  FILE *f = fopen(name, "w");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) abort();
}

// The driver's variables and table.
Options options;
argv_t table[OPTION_TABLE_SIZE];

volatile size_t sink;  // keeps the reads of the stored strings

// The argument files of the working folder, with their lines.
const char *const kArgumentFiles[][2] = {{"words", "-a\n2\n-i\nimg.pgm\n\n-g\n"},
                                         {"self", "--argv-file=self\n"},
                                         {"ping", "-g\n--argv-file\npong\n"},
                                         {"pong", "--argv-file=ping\n"},
                                         {"empty", ""}};
char work_dir[] = "/tmp/tarnfell-fuzz-argv-XXXXXX";

void remove_work_dir() {
  for (const auto &f : kArgumentFiles) unlink(f[0]);
  rmdir(work_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (mkdtemp(work_dir) == NULL || chdir(work_dir) != 0) abort();
  for (const auto &f : kArgumentFiles) write_text(f[0], f[1]);
  atexit(remove_work_dir);
  if (freopen("/dev/null", "r", stdin) == NULL) abort();
  argv_error_stream = fopen("/dev/null", "w");
  if (argv_error_stream == NULL) abort();
  argv_interactive = 0;
  option_table(&options, table);
  unsetenv("GLOBAL_ARGV");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *begin = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(begin, '\0', size));
  const char *end = nul ? nul : begin + size;

  std::vector<std::string> words = {"tarnfell"};
  for (const char *p = begin; p <= end;) {
    const char *eol = static_cast<const char *>(memchr(p, '\n', end - p));
    if (eol == NULL) eol = end;
    std::string w(p, eol);
    if (w.find('/') == std::string::npos && !(eol == end && w.empty())) words.push_back(w);
    p = eol + 1;
  }
  if (nul)
    setenv("ARGV_TARNFELL", std::string(nul + 1, begin + size).c_str(), 1);
  else
    unsetenv("ARGV_TARNFELL");

  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(NULL);

  options = Options();
  argv_process(table, int(words.size()), argv.data());

  // Read back what the parse left, as the driver and the displays would.
  char buf[64];
  for (const argv_t *e = table; e->ar_short_arg != ARGV_TABLE_END; e++) {
    argv_value_string(e, buf, sizeof buf);
    argv_was_used(table, e->ar_short_arg);
  }
  argv_copy_args(buf, int(sizeof buf));
  for (char *s : {options.image_name, options.seeds_name, options.multi_seeds_name,
                  options.output_name, options.overlay_name})
    if (s) sink = sink + strlen(s);
  argv_cleanup(table);
  return 0;
}
