// Bounded stack of int32 in one block (header then slots): creation, release,
// printing and the misuse exit. The constant-time operations are inline in the
// header and allocate nothing.
#include "imagelib/lifo.hpp"

#include <cstdio>
#include <cstdlib>

Lifo *CreeLifoVide(int32_t taillemax) {
  long bytes = (long)sizeof(Lifo) + (long)sizeof(int32_t) * taillemax;
  Lifo *L = taillemax >= 0 ? (Lifo *)calloc(1, (size_t)bytes) : nullptr;
  if (L == nullptr) {
    fprintf(stderr, "CreeLifoVide() : malloc failed : %ld bytes\n", bytes);
    return nullptr;
  }
  L->Max = taillemax;
  L->Sp = 0;
  return L;
}

void LifoMisuse(const char *message) {
  fputs(message, stderr);
  exit(1);
}

void LifoPrint(Lifo *L) {
  if (L->Sp == 0) {
    printf("[]");
    return;
  }
  printf("[ ");
  for (int32_t i = 0; i < L->Sp; i++) printf("%ld ", (long)L->Pts[i]);
  printf("]");
}

void LifoPrintLine(Lifo *L) {
  LifoPrint(L);
  printf("\n");
}

void LifoTermine(Lifo *L) { free(L); }
