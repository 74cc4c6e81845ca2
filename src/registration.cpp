// The host boundary: the routine table given to R, R's interrupt check run so
// that whatever R raises inside it reaches the caller as R raised it, and the
// translation of what escapes the core into an R error. This is the only unit
// that includes R headers.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdio>
#include <exception>

#include "host.h"
#include "korvane.h"
#include "korvanelog.h"
#include "wsgl.h"
#include "engine.h"

// How a check hands a jump of R back to R.
//
// R_CheckUserInterrupt may leave by a longjmp of R's: an interrupt, the error
// of a time limit (setTimeLimit), or anything an R handler run by the check
// raises. A longjmp must not cross the frames of the core, whose objects own
// memory. So the check runs under R_UnwindProtect with a continuation token:
// when R jumps, R_UnwindProtect stops the jump at its own context, records
// where the jump was going in the token and calls its cleanup function with
// jump = TRUE. R_UnwindProtect would resume the jump as soon as the cleanup
// returns; instead the cleanup longjmps back to the setjmp placed just before
// R_UnwindProtect was entered. Between the two lie only the cleanup's frame,
// R_UnwindProtect's (C) and the frame of the setjmp, none of which holds an
// object with a destructor, so that longjmp is well defined. The check then
// reports an interrupt, the core throws Interrupted and unwinds by C++ rules,
// and `run`, once no object of the core is alive, resumes R's own jump with
// R_ContinueUnwind(token): a tryCatch(error = ) or tryCatch(interrupt = )
// around the routine sees exactly the condition R raised, and R's own unwinding
// (on.exit code, the protect stack) continues from where it stopped. No C++
// exception ever passes through an R frame.
//
// The state of the routine call in progress is reached through a pointer
// that `run` sets and restores: R calls the routines from its one thread, and
// a routine called again from an R handler during a check (a nested run)
// saves and restores its caller's pointer.
namespace korvane {
namespace host {
namespace {

struct RunState {
  SEXP token = nullptr;     // continuation of a jump stopped inside a check
  bool jumped = false;      // R jumped out of a check; the jump waits in `token`
  std::jmp_buf after_jump;  // where the cleanup of the check returns to
  RunState* outer = nullptr;
};

RunState* current_run = nullptr;

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

// Called by R_UnwindProtect after its context has ended. On a jump it does not
// return (which would let R_UnwindProtect resume the jump through the core)
// but longjmps to the check below.
void on_check_exit(void* data, Rboolean jump) {
  if (jump) {
    RunState* run = static_cast<RunState*>(data);
    run->jumped = true;
    std::longjmp(run->after_jump, 1);
  }
}

// Owns no object with a destructor: the cleanup above may longjmp into it.
bool check_under_unwind_protect(RunState* run) {
  if (setjmp(run->after_jump) != 0) return true;
  R_UnwindProtect(check_user_interrupt, nullptr, on_check_exit, run, run->token);
  return false;
}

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

// Once R has jumped, every later check reports it at once: R is not entered
// again while its jump waits.
bool interrupt_pending() {
  RunState* run = current_run;
  if (run == nullptr) return false;  // the core runs only inside `run`
  if (run->jumped) return true;
  return check_under_unwind_protect(run);
}

void run(void (*body)(void*), void* ctx) {
  // Allocated before any object of the core exists: should R fail to allocate
  // it, R's error leaves a frame that owns nothing.
  RunState state;
  state.token = PROTECT(R_MakeUnwindCont());
  state.outer = current_run;
  current_run = &state;
  Escaped esc;
  run_guarded(body, ctx, esc);
  current_run = state.outer;
  if (state.jumped) {
    // Nothing of the core is alive: R's jump goes on to where it was headed.
    // The token is read before R allocates anything, and R's jump restores
    // its protect stack, so it can be released first.
    UNPROTECT(1);
    R_ContinueUnwind(state.token);
  }
  UNPROTECT(1);
  switch (esc.outcome) {
    case Outcome::done:
      return;
    case Outcome::interrupted:
      // Only a check that caught a jump of R reports an interrupt here.
      Rf_error("korvane: the fit was interrupted");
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
    {"kv_cox_eval", reinterpret_cast<DL_FUNC>(&kv_cox_eval), 1},
    {"kv_curvatures", reinterpret_cast<DL_FUNC>(&kv_curvatures), 1},
    {"kv_fingerprint", reinterpret_cast<DL_FUNC>(&kv_fingerprint), 1},
    {"kv_path", reinterpret_cast<DL_FUNC>(&kv_path), 1},
    {"kv_take_rows", reinterpret_cast<DL_FUNC>(&kv_take_rows), 1},
    {"kv_design_block", reinterpret_cast<DL_FUNC>(&kv_design_block), 1},
    {"kv_design_times", reinterpret_cast<DL_FUNC>(&kv_design_times), 1},
    {"kv_map_design", reinterpret_cast<DL_FUNC>(&kv_map_design), 1},
    {"kv_design_mapped", reinterpret_cast<DL_FUNC>(&kv_design_mapped), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_korvane(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, fortran_methods, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
