// Red-black tree over a fixed pool of nodes (sentinel elts[0], pool
// elts[1..max]) handed out as a free list: freed nodes chained through
// `right`, then the untouched rest of the block in order. Insertion and
// removal of the minimum take O(log n) and allocate nothing while the pool
// lasts; an exhausted pool is replaced by one of twice the capacity, filled by
// re-inserting every node (O(n log n), amortised over the doubling). A key
// index (RbtKeyIndex) finds an integer key's place and the minimum without
// walking from the root.
#include "imagelib/rbt.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

enum { RBT_BLACK = 0, RBT_RED = 1 };

// A large tree is reached at random places: advise the kernel to back the
// whole 2 MB pages inside its block with huge pages, which cuts the address
// translation misses. The block stays the zero-filled one of calloc, whose
// pages become resident only when first touched; where the advice is refused
// nothing changes.
static void RbtAdviseHugePages(void *block, size_t bytes) {
  const uintptr_t page = uintptr_t(2) << 20;
  const uintptr_t begin = ((uintptr_t)block + page - 1) & ~(page - 1);
  const uintptr_t end = ((uintptr_t)block + bytes) & ~(page - 1);
  if (end > begin) (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);
}

Rbt *CreeRbtVide(int32_t taillemax) {
  Rbt *T = nullptr;
  if (taillemax >= 0) T = (Rbt *)calloc(1, sizeof(Rbt) + ((size_t)taillemax + 1) * sizeof(RbtElt));
  if (T == nullptr) {
    fprintf(stderr, "CreeRbtVide() : malloc failed\n");
    return nullptr;
  }
  RbtAdviseHugePages(T, sizeof(Rbt) + ((size_t)taillemax + 1) * sizeof(RbtElt));
  T->max = taillemax;
  T->util = T->maxutil = 0;
  T->nil = T->root = &T->elts[0];
  // The pool is not chained here: the nodes are handed out in block order as
  // they are first needed (see RbtTakeNode), so no page of it is touched yet.
  T->libre = taillemax > 0 ? &T->elts[1] : nullptr;
  return T;
}

void RbtTermine(Rbt *T) { free(T); }

int32_t RbtVide(Rbt *T) { return T->util == 0; }

// The mirror-image cases of rotation and fix-up are written once over the
// pair of child links (L, R): (left, right) for one side, (right, left) for
// the other, chosen at compile time.
typedef RbtElt *RBTELT::*RbtLink;
constexpr RbtLink RBT_LEFT = &RBTELT::left;
constexpr RbtLink RBT_RIGHT = &RBTELT::right;

// Makes x's R child y the root of x's subtree, x becoming y's L child:
// Rotate<RBT_LEFT, RBT_RIGHT> is the left rotation, the other the right one.
template <RbtLink L, RbtLink R>
static void Rotate(Rbt *T, RbtElt *x) {
  RbtElt *y = x->*R;
  x->*R = y->*L;
  if (y->*L != T->nil) (y->*L)->parent = x;
  y->parent = x->parent;
  if (x->parent == T->nil)
    T->root = y;
  else if (x == x->parent->*L)
    x->parent->*L = y;
  else
    x->parent->*R = y;
  y->*L = x;
  x->parent = y;
}

// Inserts into *T, in pre-order, the key and payload of every node of the
// subtree of A at x.
static void RbtTransRec(Rbt **T, Rbt *A, RbtElt *x) {
  if (x == A->nil) return;
  RbtInsert(T, x->key, x->auxdata);
  RbtTransRec(T, A, x->left);
  RbtTransRec(T, A, x->right);
}

// Replaces *T by a tree of twice the capacity (at least 1) holding the same
// entries. A tree that cannot grow cannot go on: the process ends (status 1).
static void RbtReAlloc(Rbt **T) {
  Rbt *A = *T;
  int64_t want = A->max > 0 ? 2 * (int64_t)A->max : 1;
  Rbt *B = want <= INT32_MAX ? CreeRbtVide((int32_t)want) : nullptr;
  if (B == nullptr) {
    if (want > INT32_MAX) fprintf(stderr, "CreeRbtVide() : malloc failed\n");
    exit(1);
  }
  RbtTransRec(&B, A, A->root);
  *T = B;
  RbtTermine(A);
}

// Takes the head of the free list (growing the pool when it is empty) and sets
// it to the leaf (k, d). The freed nodes number maxutil - util (the nodes
// handed out are elts[1 .. maxutil], each in the tree or freed), so the head is
// a fresh node exactly when util == maxutil; the next one after it is the
// following node of the block, or none after the last.
static RbtElt *RbtTakeNode(Rbt **T, TypRbtKey k, TypRbtAuxData d) {
  if ((*T)->libre == nullptr) RbtReAlloc(T);
  Rbt *t = *T;
  RbtElt *z = t->libre;
  if (t->util == t->maxutil)
    t->libre = z - t->elts < t->max ? z + 1 : nullptr;
  else
    t->libre = z->right;
  t->util += 1;
  if (t->util > t->maxutil) t->maxutil = t->util;
  z->key = k;
  z->auxdata = d;
  z->left = z->right = t->nil;
  return z;
}

// Takes a node from the pool (growing it when empty), sets it to (k, d) and
// attaches it as a leaf: equal keys go right, after the nodes already there.
static RbtElt *RbtInsertAux(Rbt **T, TypRbtKey k, TypRbtAuxData d) {
  RbtElt *z = RbtTakeNode(T, k, d);
  Rbt *t = *T;
  RbtElt *y = t->nil;
  for (RbtElt *x = t->root; x != t->nil; x = k < x->key ? x->left : x->right) y = x;
  z->parent = y;
  if (y == t->nil)
    t->root = z;
  else if (k < y->key)
    y->left = z;
  else
    y->right = z;
  return z;
}

// One step of the insertion fix-up at red x whose red parent is the L child of
// its parent g; returns the node where the fix-up goes on.
template <RbtLink L, RbtLink R>
static RbtElt *RbtInsertFixupStep(Rbt *T, RbtElt *x) {
  RbtElt *g = x->parent->parent;
  RbtElt *y = g->*R;
  if (y->color == RBT_RED) {
    x->parent->color = y->color = RBT_BLACK;
    g->color = RBT_RED;
    return g;
  }
  if (x == x->parent->*R) {
    x = x->parent;
    Rotate<L, R>(T, x);
  }
  x->parent->color = RBT_BLACK;
  g->color = RBT_RED;
  Rotate<R, L>(T, g);
  return x;
}

// Colours the new leaf xc red and restores the red-black properties; then
// checks that xc still holds the payload d.
static RbtElt *RbtInsertFixup(Rbt *t, RbtElt *xc, TypRbtAuxData d) {
  RbtElt *x = xc;
  x->color = RBT_RED;
  while (x != t->root && x->parent->color == RBT_RED) {
    if (x->parent == x->parent->parent->left)
      x = RbtInsertFixupStep<RBT_LEFT, RBT_RIGHT>(t, x);
    else
      x = RbtInsertFixupStep<RBT_RIGHT, RBT_LEFT>(t, x);
  }
  t->root->color = RBT_BLACK;
  if (xc->auxdata != d)
    printf("BUG RbtInsert xc->auxdata = %ld ; d = %ld\n", (long)xc->auxdata, (long)d);
  return xc;
}

RbtElt *RbtInsert(Rbt **T, TypRbtKey k, TypRbtAuxData d) {
  RbtElt *xc = RbtInsertAux(T, k, d);
  return RbtInsertFixup(*T, xc, d);
}

// One step of the deletion fix-up at black x, the L child of its parent p;
// returns the node where the fix-up goes on (the root when it is done).
template <RbtLink L, RbtLink R>
static RbtElt *RbtDeleteFixupStep(Rbt *T, RbtElt *x) {
  RbtElt *p = x->parent;
  RbtElt *w = p->*R;
  if (w->color == RBT_RED) {
    w->color = RBT_BLACK;
    p->color = RBT_RED;
    Rotate<L, R>(T, p);
    w = p->*R;
  }
  if ((w->*L)->color == RBT_BLACK && (w->*R)->color == RBT_BLACK) {
    w->color = RBT_RED;
    return p;
  }
  if ((w->*R)->color == RBT_BLACK) {
    (w->*L)->color = RBT_BLACK;
    w->color = RBT_RED;
    Rotate<R, L>(T, w);
    w = p->*R;
  }
  w->color = p->color;
  p->color = RBT_BLACK;
  (w->*R)->color = RBT_BLACK;
  Rotate<L, R>(T, p);
  return T->root;
}

// Restores the red-black properties after a black node was unlinked above x.
static void RbtDeleteFixup(Rbt *T, RbtElt *x) {
  while (x != T->root && x->color == RBT_BLACK) {
    if (x == x->parent->left)
      x = RbtDeleteFixupStep<RBT_LEFT, RBT_RIGHT>(T, x);
    else
      x = RbtDeleteFixupStep<RBT_RIGHT, RBT_LEFT>(T, x);
  }
  x->color = RBT_BLACK;
}

// Unlinks z's entry from the tree and returns the node taken out: z itself
// when it has at most one child, else its successor, whose entry moves to z.
static RbtElt *RbtDeleteAux(Rbt *T, RbtElt *z) {
  RbtElt *y = (z->left == T->nil || z->right == T->nil) ? z : RbtSuccessor(T, z);
  RbtElt *x = y->left != T->nil ? y->left : y->right;
  x->parent = y->parent;
  if (y->parent == T->nil)
    T->root = x;
  else if (y == y->parent->left)
    y->parent->left = x;
  else
    y->parent->right = x;
  if (y != z) {
    z->key = y->key;
    z->auxdata = y->auxdata;
  }
  if (y->color == RBT_BLACK) RbtDeleteFixup(T, x);
  return y;
}

// Unlinks z's entry and returns the freed node to the pool; gives its payload.
static TypRbtAuxData RbtRemove(Rbt *T, RbtElt *z) {
  RbtElt *y = RbtDeleteAux(T, z);
  TypRbtAuxData d = y->auxdata;
  y->right = T->libre;
  T->libre = y;
  T->util -= 1;
  return d;
}

TypRbtAuxData RbtPopMin(Rbt *T) { return RbtRemove(T, RbtMinimum(T, T->root)); }

void RbtDelete(Rbt *T, RbtElt *z) { RbtRemove(T, z); }

RbtElt *RbtSearch(Rbt *T, TypRbtKey k) {
  RbtElt *x = T->root;
  while (x != T->nil && k != x->key) x = k < x->key ? x->left : x->right;
  return x;
}

RbtElt *RbtMinimum(Rbt *T, RbtElt *x) {
  if (x == T->nil) return x;
  while (x->left != T->nil) x = x->left;
  return x;
}

RbtElt *RbtMaximum(Rbt *T, RbtElt *x) {
  if (x == T->nil) return x;
  while (x->right != T->nil) x = x->right;
  return x;
}

RbtElt *RbtSuccessor(Rbt *T, RbtElt *x) {
  if (x->right != T->nil) return RbtMinimum(T, x->right);
  RbtElt *y = x->parent;
  while (y != T->nil && x == y->right) {
    x = y;
    y = y->parent;
  }
  return y;
}

TypRbtKey RbtMinLevel(Rbt *T) { return RbtMinimum(T, T->root)->key; }

TypRbtKey RbtMaxLevel(Rbt *T) { return RbtMaximum(T, T->root)->key; }

// In-order dump of the subtree at x, four blanks of indent per level.
static void RbtPrintRec(Rbt *T, RbtElt *x, int level) {
  if (x == T->nil) return;
  RbtPrintRec(T, x->left, level + 1);
  printf("%*s%g [%ld] %s\n", 4 * level, "", x->key, (long)x->auxdata,
         x->color == RBT_RED ? "red" : "black");
  RbtPrintRec(T, x->right, level + 1);
}

void RbtPrint(Rbt *T) { RbtPrintRec(T, T->root, 0); }

// Key index. Bit i of `keys` (word i / 64) tells that key kmin + i is present;
// bit j of `words` (word j / 64) that keys[j] is not zero.

static void RbtKeyIndexMark(RbtKeyIndex *X, int64_t i, RbtElt *x) {
  X->keys[i >> 6] |= uint64_t(1) << (i & 63);
  X->words[i >> 12] |= uint64_t(1) << ((i >> 6) & 63);
  X->last[i] = x;
}

static void RbtKeyIndexUnmark(RbtKeyIndex *X, int64_t i) {
  X->keys[i >> 6] &= ~(uint64_t(1) << (i & 63));
  if (X->keys[i >> 6] == 0) X->words[i >> 12] &= ~(uint64_t(1) << ((i >> 6) & 63));
}

// The highest set bit among bits 0 .. b (b in 0 .. 63) of w, or -1.
static inline int RbtHighBitUpTo(uint64_t w, int64_t b) {
  w &= ~uint64_t(0) >> (63 - b);
  return w == 0 ? -1 : 63 - __builtin_clzll(w);
}

// The largest i' <= i whose key is present, or -1.
static int64_t RbtKeyIndexAtOrBelow(const RbtKeyIndex *X, int64_t i) {
  const int64_t w = i >> 6;
  int b = RbtHighBitUpTo(X->keys[w], i & 63);
  if (b >= 0) return (w << 6) + b;
  if (w == 0) return -1;
  // The last non-zero word of keys before w.
  int64_t h = (w - 1) >> 6;
  b = RbtHighBitUpTo(X->words[h], (w - 1) & 63);
  while (b < 0) {
    if (--h < 0) return -1;
    b = RbtHighBitUpTo(X->words[h], 63);
  }
  const int64_t w2 = (h << 6) + b;
  return (w2 << 6) + RbtHighBitUpTo(X->keys[w2], 63);
}

// Indexes the entries of T from scratch, in in-order, so that the last node of
// each run of equal keys is the one kept. Fails (0) on a key that is not an
// integer of the range.
static int RbtKeyIndexFill(RbtKeyIndex *X, Rbt *T) {
  const int64_t nwords = (X->nkeys + 63) >> 6;
  memset(X->keys, 0, sizeof(uint64_t) * nwords);
  memset(X->words, 0, sizeof(uint64_t) * ((nwords + 63) >> 6));
  X->min = RbtMinimum(T, T->root);
  for (RbtElt *x = X->min; x != T->nil; x = RbtSuccessor(T, x)) {
    const double i = x->key - (double)X->kmin;
    if (!(i >= 0 && i < X->nkeys) || i != (double)(int64_t)i) return 0;
    RbtKeyIndexMark(X, (int64_t)i, x);
  }
  return 1;
}

RbtKeyIndex *CreeRbtKeyIndex(Rbt *T, int64_t kmin, int64_t kmax) {
  if (kmax < kmin || kmax - kmin >= RBT_INDEX_MAX_KEYS) return nullptr;
  RbtKeyIndex *X = (RbtKeyIndex *)calloc(1, sizeof(RbtKeyIndex));
  if (X == nullptr) return nullptr;
  X->kmin = kmin;
  X->nkeys = (int32_t)(kmax - kmin + 1);
  const int64_t nwords = (X->nkeys + 63) >> 6;
  X->keys = (uint64_t *)malloc(sizeof(uint64_t) * nwords);
  X->words = (uint64_t *)malloc(sizeof(uint64_t) * ((nwords + 63) >> 6));
  // Only the entries of keys present are ever read, so `last` needs no filling.
  X->last = (RbtElt **)malloc(sizeof(RbtElt *) * X->nkeys);
  if (X->keys == nullptr || X->words == nullptr || X->last == nullptr || !RbtKeyIndexFill(X, T)) {
    RbtKeyIndexTermine(X);
    return nullptr;
  }
  return X;
}

void RbtKeyIndexTermine(RbtKeyIndex *X) {
  if (X == nullptr) return;
  free(X->keys);
  free(X->words);
  free(X->last);
  free(X);
}

// The descent of RbtInsertAux leaves z, in the in-order sequence, after every
// node of key <= k and before every node of key > k. A leaf of a search tree is
// placed by the gap it fills between two neighbours of that sequence, and each
// gap is exactly one absent link: with P the last node of key <= k (the last
// inserted with the largest such key, since equal keys land after each other)
// and S the node after it, the gap is P's right link when P has no right child,
// else the left link of S, the leftmost node of P's right subtree; before the
// minimum it is the minimum's left link, and in an empty tree the root. So z
// gets the same parent and side as through the descent, the fix-up then does
// the same rotations and recolourings, and the trees stay identical.
RbtElt *RbtInsertIndexed(Rbt **T, RbtKeyIndex *X, int64_t k, TypRbtAuxData d) {
  if ((*T)->libre == nullptr) {
    RbtReAlloc(T);
    RbtKeyIndexFill(X, *T);  // the nodes moved; their keys were indexed before
  }
  RbtElt *z = RbtTakeNode(T, (TypRbtKey)k, d);
  Rbt *t = *T;
  const int64_t i = k - X->kmin;
  const int64_t j = RbtKeyIndexAtOrBelow(X, i);
  if (j >= 0) {
    RbtElt *P = X->last[j];
    if (P->right == t->nil) {
      P->right = z;
      z->parent = P;
    } else {
      RbtElt *S = RbtMinimum(t, P->right);
      S->left = z;
      z->parent = S;
    }
  } else if (X->min != t->nil) {
    X->min->left = z;
    z->parent = X->min;
  } else {
    t->root = z;
    z->parent = t->nil;
  }
  if (X->min == t->nil || z->key < X->min->key) X->min = z;
  RbtKeyIndexMark(X, i, z);
  return RbtInsertFixup(t, z, d);
}

RbtElt *RbtIndexedPlace(const RbtKeyIndex *X, int64_t k) {
  const int64_t j = RbtKeyIndexAtOrBelow(X, k - X->kmin);
  return j >= 0 ? X->last[j] : X->min;
}

// The minimum z has no left child, so RbtDeleteAux unlinks z itself and no
// entry moves to another node: the other nodes of the index stay where they
// are, and z's successor, found before the unlinking (the leftmost node of its
// right subtree, else its parent), is the new minimum. z was the only node of
// its key exactly when it is the last one of that key.
TypRbtAuxData RbtPopMinIndexed(Rbt *T, RbtKeyIndex *X) {
  RbtElt *z = X->min;
  X->min = z->right != T->nil ? RbtMinimum(T, z->right) : z->parent;
  const int64_t i = (int64_t)z->key - X->kmin;
  if (X->last[i] == z) RbtKeyIndexUnmark(X, i);
  return RbtRemove(T, z);
}
