// The host boundary: the routine table given to R, R's interrupt check in a
// form that does not jump, and the translation of what escapes the core into
// an R interrupt or an R error. This is the only unit that includes R headers.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <cstdio>
#include <exception>

#include "host.h"
#include "korvane.h"
#include "korvanelog.h"
#include "wsgl.h"
#include "engine.h"

extern "C" void Rf_onintr(void);

namespace korvane {
namespace host {
namespace {

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

enum class Outcome { done, interrupted, allocation, other };

struct Escaped {
  Outcome outcome = Outcome::done;
  std::size_t bytes = 0;
  char message[256] = {0};
};

// Everything C++ happens inside this frame; by the time it returns every
// object created by the body has been destroyed.
void run_guarded(void (*body)(void*), void* ctx, Escaped& esc) noexcept {
  try {
    body(ctx);
  } catch (const Interrupted&) {
    esc.outcome = Outcome::interrupted;
  } catch (const AllocationFailure& e) {
    esc.outcome = Outcome::allocation;
    esc.bytes = e.bytes;
  } catch (const std::bad_alloc&) {
    esc.outcome = Outcome::allocation;
  } catch (const std::exception& e) {
    esc.outcome = Outcome::other;
    std::snprintf(esc.message, sizeof esc.message, "%s", e.what());
  } catch (...) {
    esc.outcome = Outcome::other;
    std::snprintf(esc.message, sizeof esc.message, "unknown exception");
  }
}

}  // namespace

// R's own check jumps out of the call when an interrupt is pending. Run it
// under R_ToplevelExec, which catches that jump: a FALSE return means the
// interrupt was taken (and consumed) there.
bool interrupt_pending() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

void run(void (*body)(void*), void* ctx) {
  Escaped esc;
  run_guarded(body, ctx, esc);
  switch (esc.outcome) {
    case Outcome::done:
      return;
    case Outcome::interrupted:
      // The interrupt consumed by the check is raised again, now that nothing
      // of the core is alive: R signals it as an ordinary interrupt.
      Rf_onintr();
      return;
    case Outcome::allocation:
      Rf_error("Error allocating %lu bytes", static_cast<unsigned long>(esc.bytes));
    case Outcome::other:
      Rf_error("korvane: %s", esc.message);
  }
}

}  // namespace host
}  // namespace korvane

namespace {

// Entries of the table are stored as generic function pointers; the detour
// through void (*)() marks the cast as the deliberate one it is.
template <class F>
DL_FUNC routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

constexpr R_NativePrimitiveArgType I = INTSXP;   // 13
constexpr R_NativePrimitiveArgType D = REALSXP;  // 14

R_NativePrimitiveArgType sparse_four_types[] = {I, I, I, I, D, I, I, D, D, D, D, I, I,
                                                I, D, D, D, I, I, I, D, D, I, I, D, I,
                                                I, D, D, D, D, D, I, I, I, I, I};

R_NativePrimitiveArgType spmat_four_types[] = {I, I, I, I, D, I, I, D, I, I, I, D, D, D,
                                               I, I, I, D, D, D, I, I, I, D, D, I, I, D,
                                               I, I, D, D, D, D, D, I, I, I, I, I};

R_NativePrimitiveArgType log_sparse_four_types[] = {I, I, I, I, D, I, I, D, D, D, D, I,
                                                    I, I, D, D, D, I, I, I, D, D, I, I,
                                                    D, I, I, D, D, D, D, I, I, I, I, I};

R_NativePrimitiveArgType log_spmat_four_types[] = {I, I, I, I, D, I, I, D, I, I, I, D, D,
                                                   D, I, I, I, D, D, D, I, I, I, D, D, I,
                                                   I, D, I, I, D, D, D, D, I, I, I, I, I};

R_NativePrimitiveArgType wsgl_types[] = {I, I, I, I, D, I, I, D, D, D, D, I, D, D, I, I, D, D,
                                         I, I, I, I, I, D, D, D, D, I, I, D, D, D, I, I, I, I};

R_NativePrimitiveArgType spmat_wsgl_types[] = {I, I, I, I, D, I, I, D, I, I, I, D, D,
                                               D, I, D, D, I, I, D, D, I, I, I, I, I,
                                               D, D, D, D, I, I, D, D, D, I, I, I, I};

const R_FortranMethodDef fortran_methods[] = {
    {"sparse_four", routine(&sparse_four_), 37, sparse_four_types},
    {"spmat_four", routine(&spmat_four_), 40, spmat_four_types},
    {"log_sparse_four", routine(&log_sparse_four_), 36, log_sparse_four_types},
    {"log_spmat_four", routine(&log_spmat_four_), 39, log_spmat_four_types},
    {"wsgl", routine(&wsgl_), 36, wsgl_types},
    {"spmat_wsgl", routine(&spmat_wsgl_), 39, spmat_wsgl_types},
    {nullptr, nullptr, 0, nullptr}};

// The front end's own entries, beside the six routines.
const R_CallMethodDef call_methods[] = {
    {"kv_column_stats", reinterpret_cast<DL_FUNC>(&kv_column_stats), 1},
    {"kv_curvatures", reinterpret_cast<DL_FUNC>(&kv_curvatures), 1},
    {"kv_path", reinterpret_cast<DL_FUNC>(&kv_path), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, fortran_methods, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
