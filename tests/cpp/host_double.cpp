// The host services of the core without R: the interrupt check is a countdown
// the tests control, and `run` records the outcome for the tests to read.
#include "host_double.h"

#include "host.h"

namespace korvane_test {
namespace {

long g_interrupt_at = 0;
long g_checks = 0;
long g_runs = 0;
RunRecord g_last;

}  // namespace

void interrupt_from_check(long at) {
  g_interrupt_at = at;
  g_checks = 0;
}

long interrupt_checks() { return g_checks; }

RunRecord last_run() { return g_last; }

long run_count() { return g_runs; }

void reset_host() {
  g_interrupt_at = 0;
  g_checks = 0;
  g_runs = 0;
  g_last = RunRecord{};
}

}  // namespace korvane_test

namespace korvane {
namespace host {

bool interrupt_pending() {
  using namespace korvane_test;
  ++g_checks;
  return g_interrupt_at > 0 && g_checks >= g_interrupt_at;
}

void run(void (*body)(void*), void* ctx) {
  using namespace korvane_test;
  RunRecord rec;
  try {
    body(ctx);
    rec.outcome = RunOutcome::done;
  } catch (const Interrupted&) {
    rec.outcome = RunOutcome::interrupted;
  } catch (const AllocationFailure& e) {
    rec.outcome = RunOutcome::allocation;
    rec.bytes = e.bytes;
  } catch (...) {
    rec.outcome = RunOutcome::other;
  }
  ++g_runs;
  g_last = rec;
}

}  // namespace host
}  // namespace korvane
