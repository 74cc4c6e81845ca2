// Keeps the resident set of a fit over a mapped design small. A sweep over a
// design larger than memory would otherwise leave every page it read mapped
// into the process: the kernel can reclaim them, but until it does they count
// in the process's resident set, which then grows to most of the design.
// Each column read is noted (its address range); once the columns read since
// the last release reach `chunk` bytes, the pages spanning them are dropped
// from the process's page tables (madvise MADV_DONTNEED). The map is
// read-only and shared, so nothing is lost: the pages stay in the page cache,
// which the kernel manages, and a later read of a released column maps its
// page again (from the cache if it is still there, else from the file).
// Releasing whole chunks of the columns swept in order keeps the cost at one
// system call per chunk; columns read again soon (those of the active set)
// are only mapped again, at a minor fault per run of pages.
#ifndef KORVANE_PAGE_RELEASE_H
#define KORVANE_PAGE_RELEASE_H

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace korvane {

struct PageRelease {
  std::size_t chunk = 0;     // bytes of columns read between releases; 0: never
  std::uintptr_t lo = 0;     // the range read since the last release
  std::uintptr_t hi = 0;
  std::size_t pending = 0;   // bytes of columns read since the last release
  std::size_t releases = 0;  // releases made

  bool active() const { return chunk > 0; }

  // Notes a column about to be read. A full chunk read before it is
  // released first, so that a release never drops the pages of the column
  // in hand (nor those the kernel mapped around it as it was read).
  void touch(const void* p, std::size_t bytes) {
    if (pending >= chunk) release();
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    if (pending == 0 || a < lo) lo = a;
    if (pending == 0 || a + bytes > hi) hi = a + bytes;
    pending += bytes;
  }

  // Drops the pages that lie wholly or partly in the range read, and those
  // of the `behind` bytes before it: the page cache holds a file in folios
  // of up to 2 MB, and a read fault maps the whole folio around the page it
  // needs, so a column read just after a release maps again pages of the
  // chunk released before it. The range stays inside the map [base, limit):
  // a release must never reach another mapping. A page at either end may
  // hold a column read later too; it is mapped again then.
  static constexpr std::uintptr_t behind = std::uintptr_t{2} << 20;
  std::uintptr_t base = 0, limit = 0;

  void release() {
    if (pending == 0) return;
#if !defined(_WIN32) && defined(MADV_DONTNEED)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = lo - base > behind ? lo - behind : base;
    const std::uintptr_t start = from & ~(page - 1);
    std::uintptr_t end = (hi + page - 1) & ~(page - 1);
    const std::uintptr_t top = (limit + page - 1) & ~(page - 1);
    if (end > top) end = top;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
#endif
    ++releases;
    pending = 0;
  }
};

}  // namespace korvane

#endif
