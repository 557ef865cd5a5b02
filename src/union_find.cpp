// The union-find operations are inline in the header; this unit holds no
// out-of-line code of its own.
#include "src/union_find.hpp"
