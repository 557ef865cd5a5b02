// Starting the tarnfell binary without waiting for it, for the tests that act
// while it runs or that limit what it may use.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace testsupport {

// Starts tarnfell with args in the folder cwd, standard input from /dev/null,
// standard output and error into io_dir/stdout and io_dir/stderr. A non-zero
// address_limit caps its address space (RLIMIT_AS) at that many bytes from
// its start, a non-zero file_size_limit the size of every file it writes
// (RLIMIT_FSIZE). It never leaves a core file. Returns the child's process id.
inline pid_t spawn_tarnfell(const std::vector<std::string> &args, const std::string &cwd,
                            const std::string &io_dir, uint64_t address_limit = 0,
                            uint64_t file_size_limit = 0) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int out = open((io_dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open((io_dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || null < 0 || chdir(cwd.c_str()) != 0) _exit(97);
  dup2(null, 0);
  dup2(out, 1);
  dup2(err, 2);
  const rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (address_limit > 0) {
    rlimit lim = {address_limit, address_limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(96);
  }
  if (file_size_limit > 0) {
    rlimit lim = {file_size_limit, file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(96);
  }
  std::vector<char *> argv = {const_cast<char *>(TARNFELL_BIN)};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execv(TARNFELL_BIN, argv.data());
  _exit(98);
}

// The result of a spawned run that ended with wstatus (from waitpid): status
// -1 when a signal ended it, whose number then goes to *signal.
inline RunResult spawned_result(int wstatus, const std::string &io_dir, int *signal = nullptr) {
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (signal != nullptr) *signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  r.out = read_file(io_dir + "/stdout");
  r.err = read_file(io_dir + "/stderr");
  return r;
}

}  // namespace testsupport
