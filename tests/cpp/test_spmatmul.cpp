// Soft-thresholding and the products with a compressed-column design.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "spmatmul.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::CscMatrix;

// One row of the table: entry v and threshold t go in, expected comes out. Since 0.0 == -0.0 in
// C++, a zero result needs negative_zero as well to tell the two zeros apart.
struct SoftCase {
  const char* name;
  double v, t;
  double expected;
  bool negative_zero;  // expected is zero and must carry the sign bit
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SoftCase; without it a failing case would be printed as raw bytes.
void PrintTo(const SoftCase& c, std::ostream* os) { *os << c.name; }

class SoftThreshold : public ::testing::TestWithParam<SoftCase> {};

TEST_P(SoftThreshold, ValueAndSignOfZero) {
  const SoftCase& c = GetParam();
  // Through the array form, with a neighbour that must stay as it is.
  double vec[2] = {c.v, 42.0};
  // The length passed below is 1, so the second threshold must not be used; a loop running one
  // entry too far would turn 42 into 41.
  const double th[2] = {c.t, 1.0};
  korvane::softthresh(vec, th, 1);
  EXPECT_EQ(vec[1], 42.0);
  // An entry that came out as NaN fails here too, because NaN equals nothing; the NaN rows of the
  // table therefore demand a real zero.
  if (c.expected == 0.0) {
    EXPECT_EQ(vec[0], 0.0) << c.name;
    EXPECT_EQ(std::signbit(vec[0]), c.negative_zero) << c.name;
  } else {
    EXPECT_EQ(vec[0], c.expected) << c.name;
  }
  // The one-entry form agrees bit for bit.
  const double one = korvane::softthresh1(c.v, c.t);
  // Comparing by == alone would let +0 and -0 pass as the same, so the sign bits are compared
  // separately.
  EXPECT_EQ(std::signbit(one), std::signbit(vec[0])) << c.name;
  EXPECT_TRUE(one == vec[0] || (std::isnan(one) && std::isnan(vec[0]))) << c.name;
}

// Negation flips the sign bit of a NaN, which gives the table an entry that is NaN yet carries a
// minus sign; its result must be -0 where the plain NaN gives +0.
const double kNegNaN = -std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, SoftThreshold,
    ::testing::Values(SoftCase{"shrinks_positive", 3.0, 1.0, 2.0, false},
                      SoftCase{"shrinks_negative", -3.0, 1.0, -2.0, false},
                      SoftCase{"small_positive_to_plus_zero", 0.5, 1.0, 0.0, false},
                      SoftCase{"small_negative_to_minus_zero", -0.5, 1.0, 0.0, true},
                      SoftCase{"equal_positive_to_plus_zero", 1.0, 1.0, 0.0, false},
                      SoftCase{"equal_negative_to_minus_zero", -1.0, 1.0, 0.0, true},
                      SoftCase{"zero_threshold_keeps_value", -1.25, 0.0, -1.25, false},
                      SoftCase{"nan_threshold_positive", 2.0, kNaN, 0.0, false},
                      SoftCase{"nan_threshold_negative", -2.0, kNaN, 0.0, true},
                      SoftCase{"nan_entry", kNaN, 1.0, 0.0, false},
                      SoftCase{"nan_entry_with_sign_bit", kNegNaN, 1.0, 0.0, true},
                      SoftCase{"inf_minus_inf", kInf, kInf, 0.0, false},
                      SoftCase{"negative_threshold_grows_positive", 2.0, -1.0, 3.0, false},
                      SoftCase{"negative_threshold_grows_negative", -2.0, -1.0, -3.0, false},
                      SoftCase{"infinite_entry_stays", -kInf, 5.0, -kInf, false}),
    [](const ::testing::TestParamInfo<SoftCase>& info) { return std::string(info.param.name); });

TEST(SoftThresholdArray, WorkedVectorAndEmptyLengths) {
  double vec[4] = {3.0, -3.0, 0.5, -0.5};
  const double th[4] = {1.0, 1.0, 1.0, 1.0};
  korvane::softthresh(vec, th, 4);
  EXPECT_EQ(vec[0], 2.0);
  EXPECT_EQ(vec[1], -2.0);
  EXPECT_EQ(vec[2], 0.0);
  EXPECT_FALSE(std::signbit(vec[2]));
  EXPECT_EQ(vec[3], 0.0);
  EXPECT_TRUE(std::signbit(vec[3]));

  // n = 0 and n < 0 touch nothing.
  double keep[2] = {3.0, -3.0};
  korvane::softthresh(keep, th, 0);
  korvane::softthresh(keep, th, -3);
  EXPECT_EQ(keep[0], 3.0);
  EXPECT_EQ(keep[1], -3.0);
}

// The 3 x 2 design with columns (1, 0, 2) and (0, 0, 5).
struct SmallCsc : ::testing::Test {
  // Rows and pointers count from 1 here. Column k holds entries colptr[k] up to but not including
  // colptr[k+1]: the first column has entries 1 and 2 (rows 1 and 3), the second has entry 3 (row
  // 3).
  std::vector<double> values{1.0, 2.0, 5.0};
  std::vector<int> rows{1, 3, 3};
  std::vector<int> colptr{1, 3, 4};
  // Declared after the three vectors because members are initialised in declaration order and this
  // one takes their data pointers.
  CscMatrix x{values.data(), rows.data(), colptr.data(), 3, 2};
};

TEST_F(SmallCsc, TransposedProduct) {
  const double ones[3] = {1.0, 1.0, 1.0};
  // The start values of -1 show that the product overwrites its output: adding to it would give 2
  // and 4 instead of 3 and 5.
  double out[2] = {-1.0, -1.0};
  korvane::spatx(x, ones, out, 0, 1);
  EXPECT_EQ(out[0], 3.0);
  EXPECT_EQ(out[1], 5.0);

  // The column range is counted from 0 and includes both ends, while the output is counted from
  // the start of the range, so column 1 lands in one_col[0].
  double one_col[2] = {-1.0, -9.0};
  korvane::spatx(x, ones, one_col, 1, 1);
  EXPECT_EQ(one_col[0], 5.0);
  EXPECT_EQ(one_col[1], -9.0);  // only the range is written

  // Row 2 is stored in neither column, so its -7 must not show up: the results are 2 + 1 = 3 and
  // 2.5.
  const double v[3] = {2.0, -7.0, 0.5};
  korvane::spatx(x, v, out, 0, 1);
  EXPECT_EQ(out[0], 1.0 * 2.0 + 2.0 * 0.5);
  EXPECT_EQ(out[1], 5.0 * 0.5);

  // An empty range writes nothing.
  double untouched[2] = {-4.0, -4.0};
  korvane::spatx(x, ones, untouched, 1, 0);
  EXPECT_EQ(untouched[0], -4.0);
  EXPECT_EQ(untouched[1], -4.0);
}

TEST_F(SmallCsc, SubtractAndScaledAdd) {
  const double cf[2] = {1.0, 1.0};
  // Row 3 is stored in both columns and collects both changes: -(2 + 5) = -7.
  double target[3] = {0.0, 0.0, 0.0};
  korvane::ymspax(x, cf, target, 0, 1);
  EXPECT_EQ(target[0], -1.0);
  EXPECT_EQ(target[1], 0.0);
  EXPECT_EQ(target[2], -7.0);

  const double rf[3] = {2.0, 2.0, 2.0};
  double t2[3] = {0.0, 0.0, 0.0};
  korvane::ypbspax(x, rf, cf, t2, 0, 1);
  EXPECT_EQ(t2[0], 2.0);
  EXPECT_EQ(t2[1], 0.0);
  EXPECT_EQ(t2[2], 14.0);

  // Neither clears its target, and each uses its own column factor and row factor.
  const double cf2[2] = {0.5, -2.0};
  const double rf2[3] = {3.0, 100.0, -1.0};
  double t3[3] = {10.0, 20.0, 30.0};
  // Row 1 becomes 10 + 1.5 = 11.5 and row 3 becomes 30 - 1 + 10 = 39. The factor 100 belongs to
  // row 2, which stores nothing, so that row keeps its 20. These numbers are exact in binary,
  // which is why exact comparison works.
  korvane::ypbspax(x, rf2, cf2, t3, 0, 1);
  EXPECT_EQ(t3[0], 10.0 + (1.0 * 0.5) * 3.0);
  EXPECT_EQ(t3[1], 20.0);
  EXPECT_EQ(t3[2], 30.0 + (2.0 * 0.5) * -1.0 + (5.0 * -2.0) * -1.0);
  double t4[3] = {10.0, 20.0, 30.0};
  korvane::ymspax(x, cf2, t4, 1, 1);  // column 2 alone reads col_factor[0]
  EXPECT_EQ(t4[0], 10.0);
  EXPECT_EQ(t4[1], 20.0);
  EXPECT_EQ(t4[2], 30.0 - 5.0 * 0.5);
}

TEST(CscProducts, EmptyColumnsGiveZerosAndMoveNothing) {
  // Three columns; the first and the last store nothing.
  std::vector<double> values{4.0};
  std::vector<int> rows{2};
  // Equal neighbouring pointers mark an empty column: 1,1 for the first and 2,2 for the last,
  // leaving the one value to the middle column.
  std::vector<int> colptr{1, 1, 2, 2};
  const CscMatrix x{values.data(), rows.data(), colptr.data(), 2, 3};
  const double v[2] = {1.5, -1.0};
  // The nines must be replaced even where a column stores nothing, so an empty column still has to
  // write its zero.
  double out[3] = {9.0, 9.0, 9.0};
  korvane::spatx(x, v, out, 0, 2);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], -4.0);
  EXPECT_EQ(out[2], 0.0);

  // The nonzero factors sit on the empty columns and the one stored value has factor 0, so neither
  // update may move the target.
  const double cf[3] = {7.0, 0.0, -3.0};
  double target[2] = {1.0, 2.0};
  korvane::ymspax(x, cf, target, 0, 2);
  korvane::ypbspax(x, v, cf, target, 0, 2);
  EXPECT_EQ(target[0], 1.0);
  EXPECT_EQ(target[1], 2.0);
}

// The products add up repeated rows, (1 + 2) * 2 = 6, although csc_fault reports a repeated row as
// a fault in the cases further down.
TEST(CscProducts, RowListedTwiceCountsTwice) {
  // One column holding two entries for row 2: its dense form is (0, 3, 0).
  std::vector<double> values{1.0, 2.0};
  std::vector<int> rows{2, 2};
  std::vector<int> colptr{1, 3};
  const CscMatrix x{values.data(), rows.data(), colptr.data(), 3, 1};
  const double v[3] = {5.0, 2.0, 7.0};
  double out = 0.0;
  korvane::spatx(x, v, &out, 0, 0);
  EXPECT_EQ(out, 6.0);

  const double cf = 2.0;
  double t1[3] = {0.0, 0.0, 0.0};
  korvane::ymspax(x, &cf, t1, 0, 0);
  EXPECT_EQ(t1[0], 0.0);
  EXPECT_EQ(t1[1], -6.0);
  EXPECT_EQ(t1[2], 0.0);

  const double rf[3] = {1.0, 10.0, 1.0};
  double t2[3] = {0.0, 1.0, 0.0};
  // Both entries go through the row factor 10: 1 * 2 * 10 = 20 and 2 * 2 * 10 = 40, on top of the
  // starting 1.
  korvane::ypbspax(x, rf, &cf, t2, 0, 0);
  EXPECT_EQ(t2[1], 1.0 + 20.0 + 40.0);
  EXPECT_EQ(t2[0], 0.0);
  EXPECT_EQ(t2[2], 0.0);
}

TEST(CscProducts, AgreeWithDenseProductsOnRandomDesign) {
  Rng rng(11);
  Matrix x = rng.normal_matrix(9, 6);
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 9; ++i)
      if ((i + 2 * j) % 3 == 0) x(i, j) = 0.0;
  const CscCopy c = CscCopy::from_dense(x);
  const std::vector<double> v = rng.normal_vector(9);
  const std::vector<double> cf = rng.normal_vector(4);
  double out[4];
  // Columns 1 to 4 of six are used, so both ends of the range lie inside the matrix; out[p] and
  // cf[p] belong to column 1 + p.
  korvane::spatx(c.view(), v.data(), out, 1, 4);
  std::vector<double> target(9, 0.5), dense(9, 0.5);
  korvane::ymspax(c.view(), cf.data(), target.data(), 1, 4);
  for (int p = 0; p < 4; ++p) {
    double s = 0.0;
    for (int i = 0; i < 9; ++i) s += x(i, 1 + p) * v[i];
    // A tolerance is needed here, unlike in the tests on small whole numbers, because random reals
    // round differently when summed in another way.
    EXPECT_NEAR(out[p], s, 1e-14);
    for (int i = 0; i < 9; ++i) dense[i] -= x(i, 1 + p) * cf[p];
  }
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(target[i], dense[i], 1e-14);
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// A well-formed 4 x 3 matrix (0-based), and edits that break one rule each.
struct CscFaultCase {
  // The number of columns is not listed: the test derives it as the length of colptr less one, and
  // takes the count of stored values from rows.
  const char* name;
  std::vector<int> rows, colptr;
  int n_obs;
  bool sound;
};

void PrintTo(const CscFaultCase& c, std::ostream* os) { *os << c.name; }

class CscFault : public ::testing::TestWithParam<CscFaultCase> {};

TEST_P(CscFault, FindsTheFirstFault) {
  const CscFaultCase& c = GetParam();
  const std::vector<double> values(c.rows.size(), 1.0);
  // The last field, 0, says that rows and pointers count from 0, unlike the matrices of the
  // product tests, which leave it out and count from 1.
  const CscMatrix x{values.data(), c.rows.data(), c.colptr.data(), c.n_obs,
                    static_cast<int>(c.colptr.size()) - 1, 0};
  const char* fault = korvane::csc_fault(x, static_cast<std::ptrdiff_t>(c.rows.size()));
  if (c.sound) {
    // The streamed text is evaluated only when the expectation fails, and fault is then not null,
    // so no null string is printed.
    EXPECT_EQ(fault, nullptr) << c.name << ": " << fault;
  } else {
    EXPECT_NE(fault, nullptr) << c.name;
  }
}

// With false as the third argument the row numbers are left unchecked, so 5000000 and -1 pass; the
// pointers are checked either way. The bad pointer sits in the middle and the last one is still 5,
// so looking at the end pointer alone would not find it.
TEST(CscFaultPointersOnly, IgnoresRowNumbersButNotPointers) {
  const std::vector<double> values(5, 1.0);
  const std::vector<int> bad_rows{0, 5000000, -1, 0, 3}, rows{0, 2, 1, 0, 3};
  const std::vector<int> colptr{0, 2, 3, 5}, bad_colptr{0, 2, 5000000, 5};
  const CscMatrix odd_rows{values.data(), bad_rows.data(), colptr.data(), 4, 3, 0};
  EXPECT_EQ(korvane::csc_fault(odd_rows, 5, false), nullptr);
  EXPECT_NE(korvane::csc_fault(odd_rows, 5, true), nullptr);
  const CscMatrix odd_pointers{values.data(), rows.data(), bad_colptr.data(), 4, 3, 0};
  EXPECT_NE(korvane::csc_fault(odd_pointers, 5, false), nullptr);
}

// Most faulty cases change one entry of the sound matrix. Row numbers must rise strictly within a
// column but start afresh in the next, as in 0,2 then 1 then 0,3. With four rows the largest valid
// number is 3, so 4 is the nearest bad one. The last pointer must equal the count of stored
// values, which rules out 4 and 6 for five values, and 0 for one value without columns. These
// names contain spaces, so no name generator is passed and the tests are numbered instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, CscFault,
    ::testing::Values(
        CscFaultCase{"sound", {0, 2, 1, 0, 3}, {0, 2, 3, 5}, 4, true},
        CscFaultCase{"empty columns", {1}, {0, 0, 1, 1}, 4, true},
        CscFaultCase{"no columns", {}, {0}, 4, true},
        CscFaultCase{"no stored values", {}, {0, 0, 0, 0}, 4, true},
        CscFaultCase{"first pointer not 0", {0, 2, 1, 0, 3}, {1, 2, 3, 5}, 4, false},
        CscFaultCase{"pointers decrease", {0, 2, 1, 0, 3}, {0, 3, 2, 5}, 4, false},
        CscFaultCase{"last pointer short", {0, 2, 1, 0, 3}, {0, 2, 3, 4}, 4, false},
        CscFaultCase{"last pointer past the values", {0, 2, 1, 0, 3}, {0, 2, 3, 6}, 4, false},
        CscFaultCase{"pointer far past the values", {0, 2, 1, 0, 3}, {0, 2, 5000000, 5}, 4, false},
        CscFaultCase{"row past the rows", {0, 4, 1, 0, 3}, {0, 2, 3, 5}, 4, false},
        CscFaultCase{"row far past the rows", {0, 5000000, 1, 0, 3}, {0, 2, 3, 5}, 4, false},
        CscFaultCase{"negative row", {0, 2, -1, 0, 3}, {0, 2, 3, 5}, 4, false},
        CscFaultCase{"rows out of order", {2, 0, 1, 0, 3}, {0, 2, 3, 5}, 4, false},
        CscFaultCase{"row repeated", {0, 0, 1, 0, 3}, {0, 2, 3, 5}, 4, false},
        CscFaultCase{"values without columns", {0}, {0}, 4, false}));

}  // namespace
}  // namespace korvane_test
