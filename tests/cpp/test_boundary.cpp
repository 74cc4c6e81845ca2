// What crosses the boundary: allocation failures and interrupts raised inside
// the core unwind to `host::run`, which sees them after every buffer is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core.h"
#include "host.h"
#include "host_double.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::AllocationFailure;
using korvane::Buffer;

TEST(Buffer, ZeroInitialisedAndNeverNull) {
  Buffer<double> b(5);
  ASSERT_EQ(b.size(), 5);
  for (std::ptrdiff_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], 0.0);
  Buffer<int> empty(0), negative(-4);
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(negative.size(), 0);
  EXPECT_NE(empty.data(), nullptr);
  EXPECT_NE(negative.data(), nullptr);
}

TEST(Buffer, HugeRequestThrowsWithTheByteCount) {
  const std::ptrdiff_t count = PTRDIFF_MAX / 16;
  try {
    Buffer<double> b(count);
    FAIL() << "allocation of " << count << " doubles succeeded";
  } catch (const AllocationFailure& e) {
    EXPECT_EQ(e.bytes, static_cast<std::size_t>(count) * sizeof(double));
  }
  // A count whose byte size does not fit a size_t reports the largest size.
  try {
    Buffer<double> b(PTRDIFF_MAX);
    FAIL() << "allocation succeeded";
  } catch (const AllocationFailure& e) {
    EXPECT_EQ(e.bytes, SIZE_MAX);
  }
}

TEST(HostDouble, RunRecordsWhatEscapes) {
  HostScope scope;
  int calls = 0;
  auto done = [&] { ++calls; };
  korvane::run_at_boundary(done);
  EXPECT_EQ(last_run().outcome, RunOutcome::done);
  EXPECT_EQ(calls, 1);

  auto huge = [&] { Buffer<double> b(PTRDIFF_MAX / 16); };
  korvane::run_at_boundary(huge);
  EXPECT_EQ(last_run().outcome, RunOutcome::allocation);
  EXPECT_EQ(last_run().bytes, static_cast<std::size_t>(PTRDIFF_MAX / 16) * sizeof(double));

  interrupt_from_check(2);
  auto checks = [&] {
    korvane::check_interrupt();  // first check passes
    ++calls;
    korvane::check_interrupt();  // second raises
    ++calls;
  };
  korvane::run_at_boundary(checks);
  EXPECT_EQ(last_run().outcome, RunOutcome::interrupted);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(interrupt_checks(), 2);

  auto other = [] { throw std::runtime_error("boom"); };
  korvane::run_at_boundary(other);
  EXPECT_EQ(last_run().outcome, RunOutcome::other);
  EXPECT_EQ(run_count(), 4);
}

// A path fit interrupted at its k-th check returns to the caller; the double
// saw the interrupt, and the sanitized build sees no leak of the work state.
TEST(HostDouble, InterruptAtAnyCheckUnwindsThePathFit) {
  HostScope scope;
  Rng rng(9);
  const Matrix x = rng.normal_matrix(30, 10);
  std::vector<double> y = rng.normal_vector(30);
  for (int i = 0; i < 30; ++i) y[i] += 2.0 * x(i, 2) - x(i, 5);
  const std::vector<GroupShape> shapes = {{1, {}}, {3, {2}}, {3, {1, 1}}, {3, {}}};
  PathCall c = PathCall::make(x, y, shapes, 8);

  c.run();
  ASSERT_EQ(last_run().outcome, RunOutcome::done);
  ASSERT_EQ(c.n_fitted, 8);
  const long total = interrupt_checks();
  ASSERT_GT(total, 10);

  for (const long k : {1L, 2L, 3L, total / 2, total - 1, total}) {
    c.reset_outputs();
    interrupt_from_check(k);
    c.run();
    EXPECT_EQ(last_run().outcome, RunOutcome::interrupted) << k;
    EXPECT_EQ(interrupt_checks(), k) << k;  // nothing checks again after the interrupt
    EXPECT_EQ(c.error_code, PathCall::kIntSentinel) << k;
  }
  // One check past the last: the fit completes as before.
  c.reset_outputs();
  interrupt_from_check(total + 1);
  c.run();
  EXPECT_EQ(last_run().outcome, RunOutcome::done);
  EXPECT_EQ(c.n_fitted, 8);
  EXPECT_EQ(interrupt_checks(), total);
}

}  // namespace
}  // namespace korvane_test
