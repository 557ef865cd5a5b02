// Bounded stack of int32 in one block (header then slots). Every operation but
// creation, release and printing takes constant time and allocates nothing.
#include "imagelib/lifo.hpp"

#include <cstdio>
#include <cstdlib>

Lifo *CreeLifoVide(int32_t taillemax) {
  size_t bytes = sizeof(Lifo) + sizeof(int32_t) * (size_t)taillemax;
  Lifo *L = (Lifo *)calloc(1, bytes);
  if (L == nullptr) {
    fprintf(stderr, "CreeLifoVide() : malloc failed : %ld bytes\n", (long)bytes);
    return nullptr;
  }
  L->Max = taillemax;
  L->Sp = 0;
  return L;
}

void LifoFlush(Lifo *L) { L->Sp = 0; }

int32_t LifoVide(Lifo *L) { return L->Sp == 0; }

void LifoPush(Lifo *L, int32_t V) {
  if (L->Sp >= L->Max) {
    fprintf(stderr, "erreur Lifo pleine\n");
    exit(1);
  }
  L->Pts[L->Sp++] = V;
}

static void LifoCheckNotEmpty(Lifo *L) {
  if (L->Sp == 0) {
    fprintf(stderr, "erreur Lifo vide\n");
    exit(1);
  }
}

int32_t LifoPop(Lifo *L) {
  LifoCheckNotEmpty(L);
  return L->Pts[--L->Sp];
}

int32_t LifoHead(Lifo *L) {
  LifoCheckNotEmpty(L);
  return L->Pts[L->Sp - 1];
}

int32_t Lif(Lifo *L, int i) { return L->Pts[i]; }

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
