// Red-black tree keyed by double with an int32 payload, used as a priority
// queue: RbtPopMin removes the smallest key, first in first out among equal
// keys. All nodes live in one block with the tree; the pool doubles (by
// re-insertion into a new block) when its free list runs dry.
//
// The free list is handed out lazily: the nodes freed so far, most recently
// freed first, chained through `right`, then the nodes never handed out,
// elts[maxutil + 1 .. max] in order, which are not chained (their bytes stay
// as the zero-filled allocation left them, so a large tree costs no memory
// until it is used). Every node ever handed out is either in the tree or
// freed, and a node is only taken fresh when none waits freed, so the fresh
// nodes taken so far are exactly elts[1 .. maxutil]. This is the order of a
// list chained elts[1] -> ... -> elts[max] at creation.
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
  RbtElt *libre;    // head of the free list (see above), null when exhausted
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

// Positions of integer keys in a tree, so that an insertion needs no descent
// from the root and the minimum needs no walk. For every key present it keeps
// the last node inserted with it (the last of its run of equal keys in the
// in-order sequence) and a two-level bitmap of the keys present; it also keeps
// the tree's minimum. It stays valid while the tree changes only through
// RbtInsertIndexed and RbtPopMinIndexed.
struct RbtKeyIndex {
  int64_t kmin;     // smallest key indexed: bit i stands for key kmin + i
  int32_t nkeys;    // number of keys indexed, kmin .. kmin + nkeys - 1
  uint64_t *keys;   // bit i set when key kmin + i is in the tree
  uint64_t *words;  // bit j set when keys[j] is not zero
  RbtElt **last;    // last node inserted with key kmin + i, where bit i is set
  RbtElt *min;      // the node of smallest key, or the sentinel when empty
};

// Index of the keys kmin .. kmax over the entries T holds, which must all be
// integers in that range. Null (no message) when the range is empty, holds
// more than RBT_INDEX_MAX_KEYS keys, or memory runs out: the caller then
// uses RbtInsert and RbtPopMin.
constexpr int64_t RBT_INDEX_MAX_KEYS = int64_t(1) << 24;
RbtKeyIndex *CreeRbtKeyIndex(Rbt *T, int64_t kmin, int64_t kmax);
void RbtKeyIndexTermine(RbtKeyIndex *X);
// RbtInsert for an integer key of X's range: the same tree, node and result,
// found from the index (X is rebuilt when the tree grows).
RbtElt *RbtInsertIndexed(Rbt **T, RbtKeyIndex *X, int64_t k, TypRbtAuxData d);
// The node an insertion of key k through X attaches to or next to: the last
// node of key <= k, else the minimum (the sentinel in an empty tree). A plain
// lookup, which lets a caller fetch the nodes ahead of the insertion.
RbtElt *RbtIndexedPlace(const RbtKeyIndex *X, int64_t k);
// RbtPopMin through the index: the same tree and payload.
TypRbtAuxData RbtPopMinIndexed(Rbt *T, RbtKeyIndex *X);
