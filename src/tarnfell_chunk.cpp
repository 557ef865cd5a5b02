// tarnfell-chunk: one step of the chunked segmentation per run (see
// src/chunk_command.hpp), started by the Python package on Dask workers.

#include <csignal>
#include <cstdio>

#include "src/chunk_command.hpp"

int main(int argc, char **argv) {
  // A reader gone away, or a file that reaches the size limit (frames are
  // written to files), makes a write fail, reported as such, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  static char in_buffer[1 << 16], out_buffer[1 << 16];
  std::setvbuf(stdin, in_buffer, _IOFBF, sizeof in_buffer);
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  return chunk_command(argc, argv, stdin, stdout, stderr);
}
