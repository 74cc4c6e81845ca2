// Exported routines of the warm-start single-penalty fits. Every argument is
// passed by reference; see the R functions for their meaning.
#ifndef KORVANE_WSGL_H
#define KORVANE_WSGL_H

#include "routine_arguments.h"

extern "C" {
void wsgl_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_WARM_PARAMS);

void spmat_wsgl_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_WARM_PARAMS);
}

#endif
