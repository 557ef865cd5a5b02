// The program's command line: its option variables and the argument table
// over them, shared by the driver and by the tools that exercise its parse.
#pragma once

#include <cstddef>

#include "argv/argv.hpp"

// The values of the options, with the defaults they hold before the parse.
struct Options {
  int algo = -1;                  // -a: 1 Kruskal, 2 power watershed, 3 Prim; -1 until given
  char *image_name = NULL;        // -i: the image to segment
  char *seeds_name = NULL;        // -s: seed image, two-label rule
  char *multi_seeds_name = NULL;  // -m: seed image, multi-label rule
  bool geod = false;              // -g: geodesic reconstruction of the weights
  char *output_name = NULL;       // -o: the mask; "mask.pgm" when null
  char *overlay_name = NULL;      // -v: the overlay; "overlay.ppm" when null
};

// Entries of the table, the end entry included.
const int OPTION_TABLE_SIZE = 8;

// Fills table with the program's entries over the variables of o, in the
// order of its usage, ended by the end entry.
inline void option_table(Options *o, argv_t table[OPTION_TABLE_SIZE]) {
  const argv_t entries[OPTION_TABLE_SIZE] = {
      {'a', NULL, ARGV_TYPE_INTEGER, &o->algo, " 1|2|3", "algo: Kruskal(1) PW q=2(2) Prim(3)"},
      {'i', NULL, ARGV_TYPE_STRING, &o->image_name, " *.pgm |*.ppm", "image_name"},
      {'s', NULL, ARGV_TYPE_STRING, &o->seeds_name, " *.pgm", "seed_name (see README)"},
      {'m', NULL, ARGV_TYPE_STRING, &o->multi_seeds_name, " *.pgm", "multi_seed_name (see README)"},
      {'g', NULL, ARGV_TYPE_FLAG, &o->geod, " 0|1", "geod: reconstruction of the weights(1)"},
      {'o', NULL, ARGV_TYPE_STRING, &o->output_name, " *.pgm", "output mask name"},
      {'v', NULL, ARGV_TYPE_STRING, &o->overlay_name, " *.ppm", "output overlay name"},
      {ARGV_TABLE_END, NULL, 0, NULL, NULL, NULL}};
  for (int i = 0; i < OPTION_TABLE_SIZE; i++) table[i] = entries[i];
}
