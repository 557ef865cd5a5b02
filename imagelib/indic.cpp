// The process-wide flag array: one zero-filled byte per element (or one bit
// per element in the 1-bit form). Allocation failure ends the process.
#include "imagelib/indic.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

Indicstype *Indics = nullptr;

// Zero-filled array of n bytes in Indics; an empty array is not a failure.
static void IndicsAlloc(size_t n) {
  Indics = (Indicstype *)calloc(n > 0 ? n : 1, sizeof(Indicstype));
  if (Indics == nullptr) {
    fprintf(stderr, "erreur allocation Indics\n");
    exit(1);
  }
}

static size_t Indics1bitBytes(int32_t Size) { return (size_t)((Size - 1) / 8 + 1); }

void IndicsInit(int32_t Size) { IndicsAlloc((size_t)Size); }

void IndicsTermine() {
  free(Indics);
  Indics = nullptr;
}

void Indics1bitInit(int32_t Size) { IndicsAlloc(Indics1bitBytes(Size)); }

void Indics1bitReInit(int32_t Size) { memset(Indics, 0, Indics1bitBytes(Size)); }
