// Exported routines of the least-squares path fits. Every argument is passed
// by reference; see the R functions for their meaning.
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include "routine_arguments.h"

extern "C" {
void sparse_four_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_PATH_PARAMS,
                  double* mse_path, KORVANE_PATH_NESTED_PARAMS);

void spmat_four_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_PATH_PARAMS,
                 double* mse_path, KORVANE_PATH_NESTED_PARAMS);
}

#endif
