// The binning kernel against the rules numpy.digitize(x, edges, right=True) follows, over the edge
// orders numpy accepts, NaN values, the counted and the searched path, block boundaries and the
// layouts and element types numpy hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/binning.hpp"

using namespace vexo::kernels;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The definition, one comparison at a time: ascending edges give the smallest k with x <= e[k] (NaN
// sorts last), descending ones m minus that position in the reversed list.
std::size_t reference_bin(double x, const std::vector<double>& e, EdgeOrder order) {
  const std::size_t m = e.size();
  if (order == EdgeOrder::Increasing) {
    if (std::isnan(x)) return m;
    for (std::size_t k = 0; k < m; ++k) {
      if (x <= e[k]) return k;
    }
    return m;
  }
  if (std::isnan(x)) return 0;
  std::size_t below = 0;  // reversed edges that sort before x
  for (std::size_t k = m; k-- > 0;) {
    if (e[k] < x) ++below;
  }
  return m - below;
}

// Fills one float64 column from `source` through the kernel.
template <class T>
std::vector<double> run(const std::vector<T>& source, const std::vector<double>& edges, bool bin,
                        std::ptrdiff_t source_step = 1) {
  const std::size_t rows = source.size() / static_cast<std::size_t>(std::abs(source_step));
  const T* first = source_step > 0 ? source.data() : source.data() + source.size() - 1;
  std::vector<double> out(rows * 3, -1.0);  // every third slot, as a column of a 3-wide matrix
  ColumnFill fill{.source = column_of(first, rows, source_step * static_cast<std::ptrdiff_t>(sizeof(T))),
                  .target = out.data() + 1,
                  .target_stride = 3 * sizeof(double),
                  .bin = bin,
                  .edges = edges,
                  .order = bin ? edge_order(edges) : EdgeOrder::Increasing};
  fill_columns({&fill, 1}, rows);
  std::vector<double> column(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    column[i] = out[3 * i + 1];
    EXPECT_EQ(out[3 * i], -1.0);  // neighbouring columns untouched
    EXPECT_EQ(out[3 * i + 2], -1.0);
  }
  return column;
}

}  // namespace

TEST(EdgeOrder, AsNumpyReadsIt) {
  struct Case {
    std::vector<double> edges;
    EdgeOrder order;
  };
  const std::vector<Case> cases = {
      {{}, EdgeOrder::Increasing},
      {{5}, EdgeOrder::Increasing},
      {{2, 2, 2}, EdgeOrder::Increasing},
      {{1, 2, 2, 3}, EdgeOrder::Increasing},
      {{0, 0, 0, 0.2, 1}, EdgeOrder::Increasing},
      {{3, 2, 2, 1}, EdgeOrder::Decreasing},
      {{2, 2, 1}, EdgeOrder::Decreasing},
      {{-kInf, 0, kInf}, EdgeOrder::Increasing},
      {{1, 3, 2}, EdgeOrder::NotMonotonic},
      {{2, 2, 1, 3}, EdgeOrder::NotMonotonic},
      {{3, 1, 2}, EdgeOrder::NotMonotonic},
      {{kNaN}, EdgeOrder::NotANumber},
      {{kNaN, kNaN, kNaN}, EdgeOrder::NotANumber},
      {{1, 2, kNaN}, EdgeOrder::NotANumber},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_order(c.edges), c.order) << "edges of size " << c.edges.size();
  }
}

TEST(DigitizeRight, WorkedExamples) {
  // numpy.quantile of 1..100 at 0, 0.1, ..., 0.9.
  const std::vector<double> edges = {1, 10.9, 20.8, 30.7, 40.6, 50.5, 60.4, 70.3, 80.2, 90.10000000000001};
  ASSERT_EQ(edge_order(edges), EdgeOrder::Increasing);
  for (int v = 1; v <= 100; ++v) {
    const std::size_t expected = v == 1 ? 0 : v <= 10 ? 1 : v > 90 ? 10 : static_cast<std::size_t>((v + 9) / 10);
    EXPECT_EQ(digitize_right(v, edges, EdgeOrder::Increasing), expected) << v;
  }
  EXPECT_EQ(digitize_right(0, edges, EdgeOrder::Increasing), 0u);
  EXPECT_EQ(digitize_right(101, edges, EdgeOrder::Increasing), 10u);
  EXPECT_EQ(digitize_right(kNaN, edges, EdgeOrder::Increasing), 10u);
  EXPECT_EQ(digitize_right(-kInf, edges, EdgeOrder::Increasing), 0u);

  // Eight zeros and two ones: a run of equal edges sends its value to the run's first position.
  const std::vector<double> runs = {0, 0, 0, 0, 0, 0, 0, 0, 0.2, 1};
  EXPECT_EQ(digitize_right(0, runs, EdgeOrder::Increasing), 0u);
  EXPECT_EQ(digitize_right(1, runs, EdgeOrder::Increasing), 9u);
  EXPECT_EQ(digitize_right(-0.0, runs, EdgeOrder::Increasing), 0u);

  // Descending edges: numpy reverses them and counts from the top; NaN lands in bin 0.
  const std::vector<double> down = {9, 5, 5, 1};
  for (double x : {0.0, 1.0, 3.0, 5.0, 7.0, 9.0, 10.0, kNaN, kInf}) {
    EXPECT_EQ(digitize_right(x, down, EdgeOrder::Decreasing), reference_bin(x, down, EdgeOrder::Decreasing)) << x;
  }
  EXPECT_EQ(digitize_right(5, down, EdgeOrder::Decreasing), 3u);
  EXPECT_EQ(digitize_right(kNaN, down, EdgeOrder::Decreasing), 0u);

  // No edges: everything, NaN included, in bin 0.
  EXPECT_EQ(digitize_right(kNaN, {}, EdgeOrder::Increasing), 0u);
  EXPECT_EQ(digitize_right(3, {}, EdgeOrder::Increasing), 0u);
}

TEST(FillColumns, CountedAndSearchedBinsMatchTheDefinition) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> small(-20, 20);
  // Sizes around the 256-row block; edge counts on both sides of the switch to binary search.
  for (std::size_t rows : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    for (std::size_t m : {0u, 1u, 10u, 32u, 33u, 200u}) {
      for (bool ascending : {true, false}) {
        std::vector<double> edges(m);
        for (double& e : edges) e = small(rng) / 2.0;
        std::sort(edges.begin(), edges.end());
        if (!ascending) std::reverse(edges.begin(), edges.end());
        const EdgeOrder order = edge_order(edges);
        std::vector<double> x(rows);
        for (std::size_t i = 0; i < rows; ++i) x[i] = i % 17 == 0 ? kNaN : small(rng) / 2.0 + (i % 3 == 0 ? 0.25 : 0);
        const std::vector<double> got = run(x, edges, true);
        for (std::size_t i = 0; i < rows; ++i) {
          ASSERT_EQ(got[i], static_cast<double>(reference_bin(x[i], edges, order)))
              << "rows " << rows << " edges " << m << " ascending " << ascending << " row " << i;
        }
      }
    }
  }
}

TEST(FillColumns, ElementTypesAndLayouts) {
  const std::vector<double> edges = {-1.5, 0, 2, 100};
  const std::vector<std::int64_t> ints = {-3, -1, 0, 1, 2, 3, 100, 101, (std::int64_t{1} << 53) + 1};
  std::vector<double> expected_bins;
  std::vector<double> expected_copy;
  for (std::int64_t v : ints) {
    expected_copy.push_back(static_cast<double>(v));  // numpy's int64 -> float64 cast rounds to nearest
    expected_bins.push_back(static_cast<double>(reference_bin(static_cast<double>(v), edges, EdgeOrder::Increasing)));
  }
  EXPECT_EQ(run(ints, edges, true), expected_bins);
  EXPECT_EQ(run(ints, edges, false), expected_copy);

  // Every other element, and the column read backwards.
  std::vector<float> floats = {-2.f, 9.f, 0.f, 9.f, 1.5f, 9.f, 150.f, 9.f};
  EXPECT_EQ(run(floats, edges, true, 2), (std::vector<double>{0, 1, 2, 4}));
  EXPECT_EQ(run(floats, edges, false, -2), (std::vector<double>{9, 9, 9, 9}));
  EXPECT_EQ(run(floats, edges, false, -1), (std::vector<double>{9, 150, 9, 1.5, 9, 0, 9, -2}));

  const std::vector<std::uint64_t> big = {std::numeric_limits<std::uint64_t>::max(), 7};
  EXPECT_EQ(run(big, edges, false), (std::vector<double>{18446744073709551616.0, 7}));
  const std::vector<std::uint8_t> bytes = {0, 255};
  EXPECT_EQ(run(bytes, edges, true), (std::vector<double>{1, 4}));
}

TEST(FillColumns, ManyColumnsInOnePass) {
  // A 600 x 3 row-major matrix: column 0 copied, 1 binned ascending, 2 binned descending.
  const std::size_t rows = 600;
  std::vector<std::int32_t> source(rows * 3);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::int32_t>(i % 11) - 5;
  std::vector<double> target(rows * 3, kNaN);
  const std::vector<double> up = {-3, 0, 3};
  const std::vector<double> down = {3, 0, -3};
  const std::ptrdiff_t row = 3 * sizeof(std::int32_t);
  const std::vector<ColumnFill> fills = {
      {.source = column_of(source.data(), rows, row), .target = target.data(), .target_stride = 24},
      {.source = column_of(source.data() + 1, rows, row), .target = target.data() + 1, .target_stride = 24,
       .bin = true, .edges = up, .order = EdgeOrder::Increasing},
      {.source = column_of(source.data() + 2, rows, row), .target = target.data() + 2, .target_stride = 24,
       .bin = true, .edges = down, .order = EdgeOrder::Decreasing},
  };
  fill_columns(fills, rows);
  for (std::size_t r = 0; r < rows; ++r) {
    EXPECT_EQ(target[3 * r], source[3 * r]);
    EXPECT_EQ(target[3 * r + 1], reference_bin(source[3 * r + 1], up, EdgeOrder::Increasing));
    EXPECT_EQ(target[3 * r + 2], reference_bin(source[3 * r + 2], down, EdgeOrder::Decreasing));
  }
}
