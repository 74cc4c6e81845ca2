// Test double of the host services (see src/host.h): an interrupt that can be
// armed to fire from the k-th check on, and a `run` that records what escaped
// from the body instead of handing it to R.
#ifndef KORVANE_TESTS_HOST_DOUBLE_H
#define KORVANE_TESTS_HOST_DOUBLE_H

#include <cstddef>

namespace korvane_test {

enum class RunOutcome { none, done, interrupted, allocation, other };

struct RunRecord {
  RunOutcome outcome = RunOutcome::none;
  std::size_t bytes = 0;  // request size carried by an allocation failure
};

// Every call of the interrupt check is counted. With `at` >= 1 the check
// reports a pending interrupt from its at-th call on (counted from the last
// reset); with `at` <= 0 it never does.
void interrupt_from_check(long at);
long interrupt_checks();

// Outcome of the latest host::run and the number of runs since the last reset.
RunRecord last_run();
long run_count();

// Disarms the interrupt and clears the counters and the record.
void reset_host();

// Resets the double on entry and on exit of a scope, so that an armed
// interrupt never leaks into another test.
class HostScope {
 public:
  HostScope() { reset_host(); }
  ~HostScope() { reset_host(); }
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;
};

}  // namespace korvane_test

#endif
