// The front end's entries, reached through .Call with R's own vectors.
#ifndef KORVANE_ENGINE_H
#define KORVANE_ENGINE_H

#include <Rinternals.h>

extern "C" {
SEXP kv_column_stats(SEXP req);
SEXP kv_cox_eval(SEXP req);
SEXP kv_curvatures(SEXP req);
SEXP kv_fingerprint(SEXP req);
SEXP kv_path(SEXP req);
SEXP kv_take_rows(SEXP req);
}

#endif
