// Core vocabulary of the solver: typed views over caller memory, owned work
// buffers, the exceptions that carry rare events up to the boundary, and the
// status codes written to the caller's error code.
//
// Nothing in this header (or anything below the boundary) includes R headers.
#ifndef KORVANE_CORE_H
#define KORVANE_CORE_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace korvane {

// A contiguous run of caller-owned values: pointer plus length, 0-based.
template <class T>
struct View {
  T* ptr = nullptr;
  std::ptrdiff_t len = 0;

  View() = default;
  View(T* p, std::ptrdiff_t n) : ptr(p), len(n < 0 ? 0 : n) {}

  T& operator[](std::ptrdiff_t i) const { return ptr[i]; }
  T* data() const { return ptr; }
  std::ptrdiff_t size() const { return len; }
  T* begin() const { return ptr; }
  T* end() const { return ptr + len; }
};

// Raised when a work array cannot be allocated; carries the request in bytes.
struct AllocationFailure {
  std::size_t bytes;
};

// Raised when the host reports a pending user interrupt. The core unwinds
// normally (every buffer is released) and the boundary hands the interrupt
// back to the host afterwards.
struct Interrupted {};

// Owned, zero-initialised array of trivially copyable values. Allocation goes
// through nothrow new so that a failure surfaces as AllocationFailure with the
// exact byte count instead of std::bad_alloc.
template <class T>
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::ptrdiff_t n) { reset(n); }

  void reset(std::ptrdiff_t n) {
    if (n < 0) n = 0;
    const auto count = static_cast<std::size_t>(n);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw AllocationFailure{std::numeric_limits<std::size_t>::max()};
    }
    // One element at least, so that an empty buffer still has a valid address.
    const std::size_t alloc = count == 0 ? 1 : count;
    T* p = new (std::nothrow) T[alloc]();
    if (p == nullptr) throw AllocationFailure{alloc * sizeof(T)};
    data_.reset(p);
    size_ = n;
  }

  T& operator[](std::ptrdiff_t i) { return data_[i]; }
  const T& operator[](std::ptrdiff_t i) const { return data_[i]; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::ptrdiff_t size() const { return size_; }
  View<T> view() { return {data_.get(), size_}; }
  View<const T> view() const { return {data_.get(), size_}; }
  void fill(const T& v) {
    for (std::ptrdiff_t i = 0; i < size_; ++i) data_[i] = v;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::ptrdiff_t size_ = 0;
};

// Values written to the caller's error code. Success leaves it untouched.
// Codes that depend on the penalty index l are formed by the helpers below.
namespace status {
// No group, or no positive group weight: nothing was computed.
constexpr int no_usable_groups = 10000;
// The pass limit was exceeded while searching for the first penalty value of
// a generated sequence (index 0, where the index-based code would read 0).
constexpr int search_pass_limit = 10001;
// The pass limit was exceeded while fitting stored index l >= 1.
constexpr int pass_limit(int l) { return -l; }
// More groups became nonzero than the active list can hold, at index l.
constexpr int capacity_exceeded(int l) { return -10000 - l; }
}  // namespace status

}  // namespace korvane

#endif
