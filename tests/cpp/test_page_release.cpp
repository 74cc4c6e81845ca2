// Releasing the pages of the columns read from a mapped design: every byte
// the release drops lies inside the map, a chunk's release spares the column
// in hand, and the reads of a design that releases give the same products.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "design.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::PageRelease;

// Anonymous private memory reads back as zeros once its pages are dropped,
// which makes every release visible: a 12 MB region of ones, of which the
// middle 4 MB stands for the map of a design with page-sized columns.
class PageReleaseRegion : public ::testing::Test {
 protected:
  static constexpr std::size_t kMB = std::size_t{1} << 20;
  void SetUp() override {
    page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 12 * kMB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    region = static_cast<double*>(p);
    for (std::size_t i = 0; i < 12 * kMB / sizeof(double); ++i) region[i] = 1.0;
    map = region + 4 * kMB / sizeof(double);
    rows = static_cast<int>(page / sizeof(double));
    cols = static_cast<int>(4 * kMB / page);
  }
  void TearDown() override {
    if (region != nullptr) munmap(region, 12 * kMB);
  }
  bool all_ones(const double* from, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (from[i] != 1.0) return false;
    }
    return true;
  }
  std::size_t page = 4096;
  double* region = nullptr;
  double* map = nullptr;
  int rows = 0, cols = 0;
};

TEST_F(PageReleaseRegion, ReleasesStayInsideTheMapAndSpareTheColumnInHand) {
  PageRelease rel;
  rel.chunk = 16 * page;
  rel.base = reinterpret_cast<std::uintptr_t>(map);
  rel.limit = rel.base + 4 * kMB;
  const std::size_t col_bytes = sizeof(double) * static_cast<std::size_t>(rows);
  for (int j = 0; j < cols; ++j) {
    const double* col = map + static_cast<std::ptrdiff_t>(j) * rows;
    rel.touch(col, col_bytes);
    // the column about to be read is never dropped by its own touch
    ASSERT_TRUE(all_ones(col, static_cast<std::size_t>(rows))) << "column " << j;
  }
  EXPECT_EQ(rel.releases, static_cast<std::size_t>(cols / 16 - 1));
  rel.release();
  EXPECT_EQ(rel.pending, 0u);
  // the whole map was dropped, and nothing on either side of it
  for (int j = 0; j < cols; ++j) EXPECT_EQ(map[static_cast<std::ptrdiff_t>(j) * rows], 0.0);
  EXPECT_TRUE(all_ones(region, 4 * kMB / sizeof(double)));
  EXPECT_TRUE(all_ones(map + 4 * kMB / sizeof(double), 4 * kMB / sizeof(double)));
}

TEST_F(PageReleaseRegion, AReleaseReachesBackTwoMegabytesButNotBeforeTheMap) {
  PageRelease rel;
  rel.chunk = 1;  // release before every column but the first
  rel.base = reinterpret_cast<std::uintptr_t>(map);
  rel.limit = rel.base + 4 * kMB;
  // the first column, then one 3 MB in: its release drops the first
  // column's range and nothing more; the final one reaches 2 MB back
  const int far = static_cast<int>(3 * kMB / page);
  rel.touch(map, page);
  rel.touch(map + static_cast<std::ptrdiff_t>(far) * rows, page);
  EXPECT_EQ(map[0], 0.0);
  EXPECT_TRUE(all_ones(region, 4 * kMB / sizeof(double)));
  EXPECT_TRUE(all_ones(map + rows, (1 * kMB - page) / sizeof(double)));
  rel.release();
  EXPECT_TRUE(all_ones(map + rows, (1 * kMB - page) / sizeof(double)));
  EXPECT_EQ(map[static_cast<std::ptrdiff_t>(far - 1) * rows], 0.0);
  EXPECT_EQ(map[1 * kMB / sizeof(double)], 0.0);
  EXPECT_TRUE(all_ones(map + static_cast<std::ptrdiff_t>(far + 1) * rows,
                       (1 * kMB - page) / sizeof(double) + 4 * kMB / sizeof(double)));
}

// A design in a read-only shared map of a file: the products read through
// a releasing design equal those read without.
TEST(PageRelease, ProductsOfAReleasingDesignAreUnchanged) {
  const int n = 700, p = 40;
  std::vector<double> x(static_cast<std::size_t>(n) * p), v(n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>((i * 7919) % 1009) / 97.0 - 5.0;
  for (int i = 0; i < n; ++i) v[i] = 0.5 - static_cast<double>(i % 13) / 7.0;
  char path[] = "/tmp/kv_page_release_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::size_t bytes = x.size() * sizeof(double);
  ASSERT_EQ(write(fd, x.data(), bytes), static_cast<ssize_t>(bytes));
  void* m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  unlink(path);
  ASSERT_NE(m, MAP_FAILED);
  const auto* mx = static_cast<const double*>(m);
  PageRelease rel;
  rel.chunk = 3 * 4096;
  rel.base = reinterpret_cast<std::uintptr_t>(m);
  rel.limit = rel.base + bytes;
  DenseDesign plain{mx, n, p};
  DenseDesign releasing{mx, n, p};
  releasing.release = &rel;
  std::vector<double> a(p), b(p), ra(v), rb(v), dd(p);
  for (int pass = 0; pass < 3; ++pass) {
    plain.tdot(0, p, v.data(), a.data());
    releasing.tdot(0, p, v.data(), b.data());
    for (int j = 0; j < p; ++j) dd[j] = (j % 3 == pass) ? 0.01 * (j + 1) : 0.0;
    plain.subtract(0, p, dd.data(), ra.data());
    releasing.subtract(0, p, dd.data(), rb.data());
    for (int j = 0; j < p; ++j) ASSERT_EQ(a[j], b[j]);
    for (int i = 0; i < n; ++i) ASSERT_EQ(ra[i], rb[i]);
  }
  EXPECT_GT(rel.releases, 3u);
  rel.release();
  munmap(m, bytes);
}

}  // namespace
}  // namespace korvane_test
