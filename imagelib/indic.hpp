// Process-wide array of flag bytes: one byte per element, flags 0 to 7 in its
// bits. One array at a time, created with IndicsInit and released with
// IndicsTermine; a failed allocation ends the process (status 1).
#pragma once

#include <cstdint>

typedef uint8_t Indicstype;

extern Indicstype *Indics;

void IndicsInit(int32_t Size);
void IndicsTermine();

// Flag b (0..7) of element i.
inline void IndicsSet(int32_t i, int b) { Indics[i] |= (Indicstype)(1 << b); }
inline void IndicsUnSet(int32_t i, int b) { Indics[i] &= (Indicstype) ~(1 << b); }
inline bool IndicsIsSet(int32_t i, int b) { return (Indics[i] & (1 << b)) != 0; }

// One flag per element: (Size - 1) / 8 + 1 bytes, zero-filled, or zeroed again.
void Indics1bitInit(int32_t Size);
void Indics1bitReInit(int32_t Size);
inline void IndicsSet1bit(int32_t i) { Indics[i >> 3] |= (Indicstype)(1 << (i & 7)); }
inline void IndicsUnSet1bit(int32_t i) { Indics[i >> 3] &= (Indicstype) ~(1 << (i & 7)); }
inline bool IndicsIsSet1bit(int32_t i) { return (Indics[i >> 3] & (1 << (i & 7))) != 0; }
