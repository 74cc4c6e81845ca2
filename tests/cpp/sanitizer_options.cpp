// Default options of the sanitizer runtimes, compiled into the sanitized build
// only. A request far beyond the address space must come back as a null
// pointer (the core turns it into AllocationFailure) rather than abort, and
// any undefined behaviour fails the test that triggers it.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "strict_string_checks=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
