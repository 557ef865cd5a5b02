// Red-black tree keyed by double with an int32 payload, used as a priority
// queue: RbtPopMin removes the smallest key, first in first out among equal
// keys. All nodes live in one block with the tree; the pool doubles (by
// re-insertion into a new block) when its free list runs dry.
#pragma once

#include <cstdint>

typedef double TypRbtKey;
typedef int32_t TypRbtAuxData;

struct RBTELT {
  TypRbtAuxData auxdata;  // payload
  TypRbtKey key;          // ordering key
  char color;             // 1 red, 0 black
  RBTELT *left;           // left child, or the sentinel
  RBTELT *right;          // right child, or the sentinel; next node of the free list
  RBTELT *parent;         // parent, or the sentinel for the root
};
typedef RBTELT RbtElt;

struct Rbt {
  int32_t max;      // capacity: number of pool nodes
  int32_t util;     // number of nodes in the tree
  int32_t maxutil;  // largest util reached since this block was created
  RbtElt *root;     // root node, or the sentinel when empty
  RbtElt *nil;      // the sentinel node (elts[0])
  RbtElt *libre;    // head of the free list, null when exhausted
  RbtElt elts[];    // max + 1 nodes: elts[0] the sentinel, elts[1..max] the pool
};

// Empty tree of capacity taillemax, or null after a message on failure.
Rbt *CreeRbtVide(int32_t taillemax);
// Inserts key k with payload d. *T may be replaced by a larger tree (growth),
// which invalidates node pointers obtained before.
RbtElt *RbtInsert(Rbt **T, TypRbtKey k, TypRbtAuxData d);
// Removes the node of smallest key and returns its payload; T must not be empty.
TypRbtAuxData RbtPopMin(Rbt *T);
int32_t RbtVide(Rbt *T);
void RbtTermine(Rbt *T);

// Lookups and diagnostics.
RbtElt *RbtSearch(Rbt *T, TypRbtKey k);
RbtElt *RbtMinimum(Rbt *T, RbtElt *x);
RbtElt *RbtMaximum(Rbt *T, RbtElt *x);
RbtElt *RbtSuccessor(Rbt *T, RbtElt *x);
void RbtDelete(Rbt *T, RbtElt *z);
TypRbtKey RbtMinLevel(Rbt *T);
TypRbtKey RbtMaxLevel(Rbt *T);
void RbtPrint(Rbt *T);
