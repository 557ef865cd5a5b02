// Red-black tree over a fixed pool of nodes (sentinel elts[0], pool
// elts[1..max]) chained into a free list through `right`. Insertion and
// removal of the minimum take O(log n) and allocate nothing while the pool
// lasts; an exhausted pool is replaced by one of twice the capacity, filled by
// re-inserting every node (O(n log n), amortised over the doubling).
#include "imagelib/rbt.hpp"

#include <cstdio>
#include <cstdlib>

enum { RBT_BLACK = 0, RBT_RED = 1 };

Rbt *CreeRbtVide(int32_t taillemax) {
  Rbt *T = nullptr;
  if (taillemax >= 0) T = (Rbt *)calloc(1, sizeof(Rbt) + ((size_t)taillemax + 1) * sizeof(RbtElt));
  if (T == nullptr) {
    fprintf(stderr, "CreeRbtVide() : malloc failed\n");
    return nullptr;
  }
  T->max = taillemax;
  T->util = T->maxutil = 0;
  T->nil = T->root = &T->elts[0];
  for (int32_t i = 1; i < taillemax; i++) T->elts[i].right = &T->elts[i + 1];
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

// Takes a node from the pool (growing it when empty), sets it to (k, d) and
// attaches it as a leaf: equal keys go right, after the nodes already there.
static RbtElt *RbtInsertAux(Rbt **T, TypRbtKey k, TypRbtAuxData d) {
  if ((*T)->libre == nullptr) RbtReAlloc(T);
  Rbt *t = *T;
  t->util += 1;
  if (t->util > t->maxutil) t->maxutil = t->util;
  RbtElt *z = t->libre;
  t->libre = z->right;
  z->key = k;
  z->auxdata = d;
  z->left = z->right = t->nil;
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

RbtElt *RbtInsert(Rbt **T, TypRbtKey k, TypRbtAuxData d) {
  RbtElt *xc = RbtInsertAux(T, k, d);
  Rbt *t = *T;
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
