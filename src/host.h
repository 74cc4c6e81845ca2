// The two services the core needs from its host. The R build implements them
// in the registration unit; the C++ tests link a test double instead.
#ifndef KORVANE_HOST_H
#define KORVANE_HOST_H

#include "core.h"

namespace korvane {
namespace host {

// The host's check for a user interrupt and other asynchronous events. True
// when the host wants the call abandoned (in R: an interrupt, the end of a time
// limit, an error raised by a handler); the host's own jump is then held until
// `run` resumes it. Always returns normally (never jumps), so that the caller
// can unwind through C++ destructors.
bool interrupt_pending();

// Runs `body(ctx)` and turns what escapes from it into the host's form: what
// the host raised during a check goes on as the host raised it, an allocation
// failure becomes a host error "Error allocating %lu bytes". Returns normally
// only when `body` did. All C++ objects created by `body` are destroyed before
// the host sees an error or interrupt.
void run(void (*body)(void*), void* ctx);

}  // namespace host

// The interrupt check of the solver loops: unwinds with Interrupted.
inline void check_interrupt() {
  if (host::interrupt_pending()) throw Interrupted{};
}

// Convenience wrapper for a lambda body; the lambda must capture by reference
// only, so that nothing with a destructor lives in the calling frame.
template <class F>
void run_at_boundary(F& f) {
  host::run([](void* ctx) { (*static_cast<F*>(ctx))(); }, static_cast<void*>(&f));
}

}  // namespace korvane

#endif
