// Exported routines of the logistic path fits. Every argument is passed by
// reference; see the R functions for their meaning.
#ifndef KORVANE_KORVANELOG_H
#define KORVANE_KORVANELOG_H

#include "routine_arguments.h"

extern "C" {
void log_sparse_four_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_PATH_PARAMS,
                      KORVANE_PATH_NESTED_PARAMS);

void log_spmat_four_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_PATH_PARAMS,
                     KORVANE_PATH_NESTED_PARAMS);
}

#endif
