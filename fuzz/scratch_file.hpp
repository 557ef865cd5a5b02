// The image readers take a file name, so the reader fuzz targets write each
// input into one scratch file of their own, made on first use under $TMPDIR
// (or /tmp) and removed when the process ends; a second name beside it
// (the first with ".out" added) receives what a target writes back.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline std::string &scratch_name() {
  static std::string name;
  return name;
}

inline std::string out_name() { return scratch_name() + ".out"; }

inline void remove_scratch() {
  unlink(scratch_name().c_str());
  unlink(out_name().c_str());
}

// Writes the bytes into the scratch file and returns its name.
inline const char *scratch_file(const uint8_t *data, size_t size) {
  std::string &name = scratch_name();
  if (name.empty()) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnfell-fuzz-XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) abort();
    close(fd);
    name = tmpl;
    atexit(remove_scratch);
  }
  FILE *f = fopen(name.c_str(), "wb");
  if (f == NULL || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
  return name.c_str();
}

// Reads every byte of a block, so that AddressSanitizer reports a pixel
// buffer smaller than the sizes the record claims.
inline unsigned touch(const void *block, size_t bytes) {
  const volatile unsigned char *p = static_cast<const unsigned char *>(block);
  unsigned sum = 0;
  for (size_t i = 0; i < bytes; i++) sum += p[i];
  return sum;
}

}  // namespace fuzzsupport
