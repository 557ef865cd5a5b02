// The command line of tarnfell-chunk, the worker program of the chunked
// segmentation: one step of src/chunked per run, its inputs and outputs as
// frames (a little-endian uint64 byte count, then the bytes) on standard
// input and output.
//
//   tarnfell-chunk summary --grid W,H,D --box X0,Y0,Z0,X1,Y1,Z1 [--colour] [--geodesic]
//       in: image block, seed block[, width frame]      out: one summary frame
//   tarnfell-chunk widest  --grid W,H,D --box ... [--colour]
//       in: image block, seed block                     out: one summary frame (plain weights)
//   tarnfell-chunk global  --grid W,H,D --chunks N [--widest]
//       in: N summary frames whose boxes tile the grid  out: N result (or width) frames
//   tarnfell-chunk merge   --grid W,H,D --chunks N
//       in: N summary frames whose boxes tile a block   out: the block's summary frame
//   tarnfell-chunk split   --grid W,H,D --chunks N [--widest]
//       in: the N summary frames given to merge, then the block's result (or width) frame
//       out: N result (or width) frames, one per summary, in their order
//   tarnfell-chunk labels  --grid W,H,D --box ... [--colour] [--geodesic]
//       in: image block, seed block, result frame[, width frame]
//       out: the box's labels, one byte a pixel, unframed
//   tarnfell-chunk edge    --grid W,H,D --kind K --at X,Y,Z
//       out: the grid's edge number, in decimal, and a newline (-1: no such edge)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Runs the command of argv (argv[0] the program, argv[1] the step) on the
// streams; returns the exit status: 0, or 1 after one line on err.
int chunk_command(int argc, char **argv, FILE *in, FILE *out, FILE *err);

// Reads one frame from in into bytes, at most limit bytes long. Returns "" or
// what went wrong ("ended early", "of N bytes, more than the M expected").
std::string read_frame(FILE *in, uint64_t limit, std::string *bytes);
