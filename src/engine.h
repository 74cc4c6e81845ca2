// The front end's entries, reached through .Call with R's own vectors.
#ifndef KORVANE_ENGINE_H
#define KORVANE_ENGINE_H

#include <Rinternals.h>

#include <cstddef>

namespace korvane {
// A file or shared-memory segment mapped read-only (see mapped.cpp).
struct MappedFile {
  void* addr;
  std::size_t bytes;
};
}  // namespace korvane

extern "C" {
SEXP kv_column_stats(SEXP req);
SEXP kv_cox_eval(SEXP req);
SEXP kv_curvatures(SEXP req);
SEXP kv_fingerprint(SEXP req);
SEXP kv_path(SEXP req);
SEXP kv_take_rows(SEXP req);
SEXP kv_design_block(SEXP req);
SEXP kv_design_times(SEXP req);
SEXP kv_map_design(SEXP req);
SEXP kv_design_mapped(SEXP handle);
}

#endif
