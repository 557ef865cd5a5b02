// Image files as the program writes them, for comparing its outputs byte for
// byte: grey volumes, small byte images in the ASCII form, and overlays drawn
// as rows of letters.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A raw grey volume (P5 with the three-number size line).
inline std::string pgm3d(int rs, int cs, int ds, const std::vector<unsigned char> &pixels) {
  std::string s =
      "P5\n" + std::to_string(rs) + " " + std::to_string(cs) + " " + std::to_string(ds) + "\n255\n";
  s.append(pixels.begin(), pixels.end());
  return s;
}

// A byte image of at most 25 x 25 x 25 pixels as the program writes it: ASCII,
// each value in "%3d ", a line per row, two empty lines before the first row
// and one before each further plane, and a final newline.
inline std::string ascii_pgm(int rs, int cs, int ds, const std::vector<int> &values) {
  std::string s = "P2\n" + std::to_string(rs) + " " + std::to_string(cs) +
                  (ds > 1 ? " " + std::to_string(ds) : "") + "\n255\n";
  char buf[8];
  for (size_t i = 0; i < values.size(); i++) {
    if (i % rs == 0) s += "\n";
    if (i % (rs * cs) == 0) s += "\n";
    snprintf(buf, sizeof buf, "%3d ", values[i]);
    s += buf;
  }
  return s + "\n";
}

// The overlay file of an image drawn as rows of letters, each letter standing
// for the colour that the legend gives it.
inline std::string overlay_file(const std::vector<std::string> &rows,
                                const std::map<char, std::vector<unsigned char>> &legend) {
  std::string s = "P6\n##rgb\n" + std::to_string(rows[0].size()) + " " +
                  std::to_string(rows.size()) + "\n255\n";
  for (const std::string &row : rows)
    for (char c : row) s.append(legend.at(c).begin(), legend.at(c).end());
  return s;
}

}  // namespace testsupport
