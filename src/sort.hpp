// Sorts of a key array together with a companion int array: bucket sorts over
// a small key range (linear in keys + buckets) and randomized quicksorts
// (expected n log n, pivots drawn with the standard rand()).
#pragma once

#include <cstdint>

// A[0..r-1] in decreasing order; I[j] receives the input position of the key
// that ends at j. Every key must be below N (the number of buckets). Equal keys
// come out in decreasing order of input position.
void BucketSort(uint32_t *A, int *I, int r, int N);
// The I of BucketSort alone, with A left as it is: for a caller that needs
// only the order.
void BucketSortOrder(const uint32_t *A, int *I, int r, int N);
// As BucketSort, with A in increasing order.
void BucketSortCroiss(uint32_t *A, int *I, int r, int N);

// A[p..r] in increasing (signed) order, I[p..r] moved along with the keys.
void TriRapideStochastique(int *A, int *I, int p, int r);
int PartitionStochastique(int *A, int *I, int p, int r);
int Partitionner(int *A, int *I, int p, int r);

// A[p..r] in decreasing (unsigned) order, I moved along.
void TriRapideStochastique_dec(uint32_t *A, int *I, int p, int r);
int PartitionStochastique_dec(uint32_t *A, int *I, int p, int r);
int Partitionner_dec(uint32_t *A, int *I, int p, int r);

// A[p..r] in increasing (unsigned) order, I moved along.
void TriRapideStochastique_inc(uint32_t *A, int *I, int p, int r);
int PartitionStochastique_inc(uint32_t *A, int *I, int p, int r);
int Partitionner_inc(uint32_t *A, int *I, int p, int r);

// Advances the standard generator by n draws, exactly as n calls of rand()
// would, for a sort whose outcome does not depend on the values drawn but
// whose number of draws is known.
void SkipRandomDraws(int64_t n);
