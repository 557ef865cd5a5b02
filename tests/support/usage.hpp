// The driver's eight-line usage text, as it prints it for the binary built
// with the tests.
#pragma once

#include <string>

namespace testsupport {

inline std::string usage_text() {
  return std::string("usage: ") + TARNFELL_BIN +
         " -a algo -i image(.pgm or .ppm) <-s seeds_2_labels.pgm | -m seeds_m_labels.pgm > \n"
         "options : [-g geod] [-o output mask name] [-v image overlay name]\n"
         "algo : 1 : Kruskal \n"
         "       2 : PW q=2 \n"
         "       3 : Prim \n"
         "seeds[MULT].pgm  (see the README for more precision) \n"
         "geod : 1 : geodesic reconstruction \n"
         "       0 : no reconstruction \n";
}

}  // namespace testsupport
