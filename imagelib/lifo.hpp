// Bounded last-in first-out stack of 32-bit integers in one memory block.
// Popping an empty stack or pushing on a full one ends the process (status 1).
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
void LifoFlush(Lifo *L);
int32_t LifoVide(Lifo *L);
void LifoPush(Lifo *L, int32_t V);
int32_t LifoPop(Lifo *L);
int32_t LifoHead(Lifo *L);
int32_t Lif(Lifo *L, int i);
void LifoPrint(Lifo *L);
void LifoPrintLine(Lifo *L);
void LifoTermine(Lifo *L);
