// Bounded last-in first-out stack of 32-bit integers in one memory block.
// Popping an empty stack or pushing on a full one ends the process (status 1).
// The constant-time operations are inline: they sit in the algorithms' inner
// loops.
#pragma once

#include <cstdint>

struct Lifo {
  int32_t Max;    // capacity: number of slots
  int32_t Sp;     // number of values held; the next free slot
  int32_t Pts[];  // Max slots; Pts[0] is the bottom, Pts[Sp - 1] the top
};

// Empty stack of taillemax slots, or null after a message when it cannot be
// allocated. Released with LifoTermine.
Lifo *CreeLifoVide(int32_t taillemax);
void LifoPrint(Lifo *L);
void LifoPrintLine(Lifo *L);
void LifoTermine(Lifo *L);

// Writes the misuse message on standard error and ends the process (status 1).
[[noreturn]] void LifoMisuse(const char *message);

inline void LifoFlush(Lifo *L) { L->Sp = 0; }

inline int32_t LifoVide(Lifo *L) { return L->Sp == 0; }

inline void LifoPush(Lifo *L, int32_t V) {
  if (L->Sp >= L->Max) LifoMisuse("erreur Lifo pleine\n");
  L->Pts[L->Sp++] = V;
}

inline int32_t LifoPop(Lifo *L) {
  if (L->Sp == 0) LifoMisuse("erreur Lifo vide\n");
  return L->Pts[--L->Sp];
}

inline int32_t LifoHead(Lifo *L) {
  if (L->Sp == 0) LifoMisuse("erreur Lifo vide\n");
  return L->Pts[L->Sp - 1];
}

inline int32_t Lif(Lifo *L, int i) { return L->Pts[i]; }
