// The counting kernels against plain loops, over every element type, layouts numpy produces
// (contiguous, strided, reversed, unaligned) and sizes around the block, counter and thread limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/metrics.hpp"

using namespace vexo::kernels;

namespace {

// Sizes around the 4-row vectors, the group-code block (2048), the default point where a call is
// shared with helper threads (512 KiB read: 21846 rows of three 8-byte columns) and the 16-bit
// counter block (65535); the "split" runs below cut every call into chunks of 4 KiB.
const std::vector<std::size_t> kSizes = {0, 1, 7, 2047, 2048, 2049, 21845, 21847, 65535, 65537, 524289, 1048583};

// The four layouts make_column can give the same codes; each is read through a Column's data
// pointer and byte stride.
enum class Layout { Contiguous, Strided, Reversed, Unaligned };
const Layout kLayouts[] = {Layout::Contiguous, Layout::Strided, Layout::Reversed, Layout::Unaligned};

// Names the layout in failure traces; the final return only covers a value outside the enum.
std::string name_of(Layout l) {
  switch (l) {
    case Layout::Contiguous: return "contiguous";
    case Layout::Strided: return "strided";
    case Layout::Reversed: return "reversed";
    case Layout::Unaligned: return "unaligned";
  }
  return "?";
}

// Values 0, 1 and 2 (2 matches neither outcome; for bool it is a true byte of value 2, which
// numpy reads as true), in the element type.
template <class T>
T from_code(int code) {
  // For bool any nonzero code is true, so in the reference loops code 2 compares equal to the
  // positive outcome and to the privileged group.
  if constexpr (std::is_same_v<T, bool>) {
    return code != 0;
  } else {
    return static_cast<T>(code);
  }
}

// A column of `codes` laid out as `layout` asks, backed by `storage`.
template <class T>
Column make_column(const std::vector<int>& codes, Layout layout, std::vector<unsigned char>& storage) {
  // n and w are the element count and width in bytes. Every layout allocates at least one spare
  // byte, so the data pointer is real even when n is 0.
  const std::size_t n = codes.size();
  const std::size_t w = sizeof(T);
  auto put = [&](unsigned char* at, int code) {
    if constexpr (std::is_same_v<T, bool>) {
      *at = static_cast<unsigned char>(code);  // a bool byte of 2 is a true numpy bool
    } else {
      const T v = from_code<T>(code);
      std::memcpy(at, &v, w);
    }
  };
  switch (layout) {
    case Layout::Contiguous: {
      storage.assign(n * w + 1, 0);
      for (std::size_t i = 0; i < n; ++i) put(storage.data() + i * w, codes[i]);
      // column_of<T> with a null pointer and no rows is called only to learn the DType it assigns
      // to T.
      return Column{column_of<T>(nullptr, 0).dtype, storage.data(), static_cast<std::ptrdiff_t>(w), n};
    }
    case Layout::Strided: {  // every other element, a[::2]
      // The skipped slots hold 0xAB bytes rather than codes, so any read of them would change the
      // counts.
      storage.assign(2 * n * w + 1, 0xAB);
      for (std::size_t i = 0; i < n; ++i) put(storage.data() + 2 * i * w, codes[i]);
      return Column{column_of<T>(nullptr, 0).dtype, storage.data(), static_cast<std::ptrdiff_t>(2 * w), n};
    }
    case Layout::Reversed: {  // a[::-1]
      storage.assign(n * w + 1, 0);
      // Code i is written at position n - 1 - i, and the column starts at the last element with a
      // negative stride, so walking it yields the codes in order. For n = 3, code 0 sits at byte
      // 2w.
      for (std::size_t i = 0; i < n; ++i) put(storage.data() + (n - 1 - i) * w, codes[i]);
      // With n = 0, (n - 1) * w would wrap around, so the buffer start is used instead.
      const unsigned char* first = n == 0 ? storage.data() : storage.data() + (n - 1) * w;
      return Column{column_of<T>(nullptr, 0).dtype, first, -static_cast<std::ptrdiff_t>(w), n};
    }
    case Layout::Unaligned: {  // a field of a packed record: odd address and odd stride
      // Element i starts at byte 1 + i * (w + 1), e.g. 1, 10, 19 for 8-byte values, so most
      // elements sit off their natural alignment.
      const std::size_t stride = w + 1;
      storage.assign(n * stride + 2, 0xCD);
      for (std::size_t i = 0; i < n; ++i) put(storage.data() + 1 + i * stride, codes[i]);
      return Column{column_of<T>(nullptr, 0).dtype, storage.data() + 1, static_cast<std::ptrdiff_t>(stride), n};
    }
  }
  return {};
}

// Weights 45:45:10 make about a tenth of the codes 2. Code 2 matches neither outcome nor group,
// except as a true byte for bool.
std::vector<int> random_codes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::discrete_distribution<int> pick({45, 45, 10});
  std::vector<int> codes(n);
  for (int& c : codes) c = pick(rng);
  return codes;
}

// Every counting function on pred and label columns of T and a group column of G, against plain
// loops, over the sizes and layouts above.
template <class T, class G = T>
void check_type() {
  // Expected counts are computed once per size with plain comparisons in T and G; every layout
  // must then reproduce them.
  for (std::size_t n : kSizes) {
    // Each column gets its own seed derived from n, so the three columns differ from each other
    // and from size to size.
    const auto pred = random_codes(n, 1 + static_cast<unsigned>(n));
    const auto label = random_codes(n, 2 + static_cast<unsigned>(n));
    const auto group = random_codes(n, 3 + static_cast<unsigned>(n));
    const T pos = from_code<T>(1), neg = from_code<T>(0);
    const G privileged = from_code<G>(1), unprivileged = from_code<G>(0);

    // equal counts rows where pred equals label; matches counts pred equal to pos; hits counts
    // pred and label both equal to pos; support counts label equal to pos.
    std::int64_t equal = 0, matches = 0, hits = 0, support = 0;
    FlipCounts flips;
    std::array<GroupCounts, 2> groups{};
    std::vector<GroupCode> codes(n);
    for (std::size_t i = 0; i < n; ++i) {
      const T p = from_code<T>(pred[i]), l = from_code<T>(label[i]);
      const G g = from_code<G>(group[i]);
      equal += p == l;
      matches += p == pos;
      hits += p == l && l == pos;
      support += l == pos;
      // Flip counts pair pred with the before side and label with the after side.
      flips.pos_to_neg += p == pos && l == neg;
      flips.neg_to_pos += p == neg && l == pos;
      flips.pos_before += p == pos;
      flips.pos_after += l == pos;
      flips.neg_before += p == neg;
      flips.neg_after += l == neg;
      // Each row also gets a GroupCode with kPrivileged and/or kUnprivileged set, which the coded
      // path reads instead of the group column. A non-bool code 2 gets neither bit.
      const bool in[2] = {g == privileged, g == unprivileged};
      codes[i] = static_cast<GroupCode>((in[0] ? kPrivileged : 0) | (in[1] ? kUnprivileged : 0));
      // A row adds to every group whose bit it has, so equal group values would count it in both
      // groups.
      for (int k = 0; k < 2; ++k) {
        if (!in[k]) continue;
        groups[k].rows += 1;
        groups[k].equal += p == l;
        groups[k].hits += p == l && l == pos;
        groups[k].support += l == pos;
        groups[k].matches += p == pos;
      }
    }

    for (Layout layout : kLayouts) {
      SCOPED_TRACE("rows " + std::to_string(n) + ", " + name_of(layout));
      // Backing storage for the three columns; it must outlive every call below in this iteration.
      std::vector<unsigned char> sp, sl, sg;
      const Column cp = make_column<T>(pred, layout, sp);
      const Column cl = make_column<T>(label, layout, sl);
      const Column cg = make_column<G>(group, layout, sg);
      // Scalars are made in the columns' own type, because a scalar of another type is rejected.
      const Scalar spos = Scalar::of(pos), sneg = Scalar::of(neg);
      const Scalar sprivileged = Scalar::of(privileged), sunprivileged = Scalar::of(unprivileged);

      EXPECT_EQ(count_equal(cp, cl), equal);
      EXPECT_EQ(count_value(cp, spos), matches);
      const OutcomeCounts oc = outcome_counts(cp, cl, spos);
      EXPECT_EQ(oc.hits, hits);
      EXPECT_EQ(oc.support, support);
      const FlipCounts fc = flip_counts(cp, cl, spos, sneg);
      EXPECT_EQ(fc.pos_to_neg, flips.pos_to_neg);
      EXPECT_EQ(fc.neg_to_pos, flips.neg_to_pos);
      EXPECT_EQ(fc.pos_before, flips.pos_before);
      EXPECT_EQ(fc.pos_after, flips.pos_after);
      EXPECT_EQ(fc.neg_before, flips.neg_before);
      EXPECT_EQ(fc.neg_after, flips.neg_after);

      // Both group paths must give the same counts: the group column compared against two values,
      // and the precomputed codes.
      for (const bool coded : {false, true}) {
        SCOPED_TRACE(coded ? "coded groups" : "group column");
        auto counts = [&](GroupMeasure m) {
          return coded ? coded_group_counts(cp, cl, codes.data(), m, spos)
                       : group_counts(cp, cl, cg, sprivileged, sunprivileged, m, spos);
        };
        const auto agree = counts(GroupMeasure::Agreement);
        const auto rate = counts(GroupMeasure::OutcomeRate);
        const auto share = counts(GroupMeasure::PredictedShare);
        for (int k = 0; k < 2; ++k) {
          EXPECT_EQ(agree[k].rows, groups[k].rows);
          EXPECT_EQ(agree[k].equal, groups[k].equal);
          EXPECT_EQ(rate[k].rows, groups[k].rows);
          EXPECT_EQ(rate[k].hits, groups[k].hits);
          EXPECT_EQ(rate[k].support, groups[k].support);
          EXPECT_EQ(share[k].matches, groups[k].matches);
          // Only the counts of the measure asked for are filled in.
          EXPECT_EQ(agree[k].hits + agree[k].matches, 0);
          EXPECT_EQ(share[k].equal + share[k].support, 0);
        }
      }
    }
  }
}

// Runs the checks as the library splits rows among threads, with every call cut into many small
// chunks on up to 8 threads, and on the calling thread alone (where every other call reads its
// rows block by block from the last); each at every vector level the processor has.
struct Setting {
  // split shares each call among workers in small chunks, level forces a vector instruction level,
  // and alone keeps every call on the calling thread.
  bool split;
  VectorLevel level;
  bool alone = false;
};

// Builds the test name suffix from the setting, e.g. {true, Avx512} becomes split_avx512. split is
// checked before alone, and the level indexes kLevels by its integer value.
std::string setting_name(const ::testing::TestParamInfo<Setting>& info) {
  static const char* const kLevels[] = {"baseline", "avx2", "avx512"};
  return std::string(info.param.split ? "split_" : info.param.alone ? "alone_" : "") +
         kLevels[static_cast<int>(info.param.level)];
}

class MetricsKernelTypes : public ::testing::TestWithParam<Setting> {
 protected:
  // Thread policy and vector level are global, so both are saved before being changed and restored
  // in TearDown. A level above the current one is skipped.
  void SetUp() override {
    saved_ = thread_policy();
    saved_level_ = vector_level();
    if (static_cast<int>(GetParam().level) > static_cast<int>(saved_level_)) GTEST_SKIP() << "not on this processor";
    set_vector_level(GetParam().level);
    // min_bytes 0 shares even the smallest call, in 4096-byte chunks on up to 8 workers.
    if (GetParam().split) set_thread_policy({.min_bytes = 0, .chunk_bytes = 4096, .max_workers = 8});
    // A single worker means every call runs on the calling thread.
    if (GetParam().alone) set_thread_policy({.max_workers = 1});
  }
  void TearDown() override {
    set_thread_policy(saved_);
    set_vector_level(saved_level_);
  }

 private:
  ThreadPolicy saved_;
  VectorLevel saved_level_ = VectorLevel::Baseline;
};

}  // namespace

// One test per element type, with pred, label and group all of that type.
TEST_P(MetricsKernelTypes, BoolColumns) { check_type<bool>(); }
TEST_P(MetricsKernelTypes, Int8Columns) { check_type<std::int8_t>(); }
TEST_P(MetricsKernelTypes, Int16Columns) { check_type<std::int16_t>(); }
TEST_P(MetricsKernelTypes, Int32Columns) { check_type<std::int32_t>(); }
TEST_P(MetricsKernelTypes, Int64Columns) { check_type<std::int64_t>(); }
TEST_P(MetricsKernelTypes, UInt8Columns) { check_type<std::uint8_t>(); }
TEST_P(MetricsKernelTypes, UInt16Columns) { check_type<std::uint16_t>(); }
TEST_P(MetricsKernelTypes, UInt32Columns) { check_type<std::uint32_t>(); }
TEST_P(MetricsKernelTypes, UInt64Columns) { check_type<std::uint64_t>(); }
TEST_P(MetricsKernelTypes, Float32Columns) { check_type<float>(); }
TEST_P(MetricsKernelTypes, Float64Columns) { check_type<double>(); }
// 8-byte pred and label (the AVX2 loops) with group columns of every other width and kind.
TEST_P(MetricsKernelTypes, WideColumnsWithNarrowGroups) {
  // With a bool group, the group's code 2 is a true byte, so those rows land in the privileged
  // group.
  check_type<std::int64_t, bool>();
  check_type<std::int64_t, std::int32_t>();
  check_type<double, std::int8_t>();
  check_type<std::uint64_t, float>();
}
TEST_P(MetricsKernelTypes, WideColumnsWithOtherWideGroups) {
  check_type<std::int64_t, double>();
  check_type<double, std::uint64_t>();
}
// Boolean pred and label widened to meet an 8-byte group column.
TEST_P(MetricsKernelTypes, BoolColumnsWithWideGroups) {
  // Bool outcome bytes, code 2 included, are checked against 8-byte groups.
  check_type<bool, std::int64_t>();
  check_type<bool, double>();
}
// Seven settings: each vector level run plainly, split calls at two levels, and single-thread
// calls at two levels. Levels the processor lacks are skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Settings, MetricsKernelTypes,
                         ::testing::Values(Setting{false, VectorLevel::Baseline}, Setting{false, VectorLevel::Avx2},
                                           Setting{false, VectorLevel::Avx512}, Setting{true, VectorLevel::Avx512},
                                           Setting{true, VectorLevel::Baseline},
                                           Setting{false, VectorLevel::Avx512, true},
                                           Setting{false, VectorLevel::Baseline, true}),
                         setting_name);

// Row by row, NaN/NaN, 0.0/NaN and NaN/2.0 differ while 1.0/1.0 and -0.0/0.0 match, giving 2. With
// NaN as the positive value, no row can be a hit or count as support.
TEST(MetricsKernel, FloatsCompareAsIeee) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> a = {nan, 1.0, -0.0, 0.0, nan};
  const std::vector<double> b = {nan, 1.0, 0.0, nan, 2.0};
  const Column ca = column_of(a.data(), a.size()), cb = column_of(b.data(), b.size());
  EXPECT_EQ(count_equal(ca, cb), 2);  // NaN equals nothing, -0.0 equals 0.0
  EXPECT_EQ(count_value(ca, Scalar::of(nan)), 0);
  EXPECT_EQ(count_value(ca, Scalar::of(0.0)), 2);
  const OutcomeCounts oc = outcome_counts(ca, cb, Scalar::of(nan));
  EXPECT_EQ(oc.hits, 0);
  EXPECT_EQ(oc.support, 0);
}

// Bytes 0, 1, 2, 255, 0 hold three true values. Against 0, 1, 1, 1, 1 only the last row differs,
// so 4 agree, and two bytes are false.
TEST(MetricsKernel, BoolBytesAreTruthValues) {
  const std::vector<unsigned char> bytes = {0, 1, 2, 255, 0};
  const Column c{DType::Bool, bytes.data(), 1, bytes.size()};
  const std::vector<unsigned char> ones = {0, 1, 1, 1, 1};
  const Column o{DType::Bool, ones.data(), 1, ones.size()};
  EXPECT_EQ(count_true(c), 3);
  EXPECT_EQ(count_equal(c, o), 4);
  EXPECT_EQ(count_value(c, Scalar::of(false)), 2);
}

// With both group values 7, rows 0, 1 and 3 count in each group. Hits come from row 0 only, where
// pred and label are both 1, and support comes from rows 0 and 1. Row 2, in group 3, is in neither
// group.
TEST(MetricsKernel, GroupsOverlapWhenBothValuesAreEqual) {
  const std::vector<std::int64_t> pred = {1, 0, 1, 1}, label = {1, 1, 1, 0}, group = {7, 7, 3, 7};
  const auto c = group_counts(column_of(pred.data(), 4), column_of(label.data(), 4), column_of(group.data(), 4),
                              Scalar::of<std::int64_t>(7), Scalar::of<std::int64_t>(7), GroupMeasure::OutcomeRate,
                              Scalar::of<std::int64_t>(1));
  for (const GroupCounts& g : c) {
    EXPECT_EQ(g.rows, 3);
    EXPECT_EQ(g.hits, 1);
    EXPECT_EQ(g.support, 2);
  }
}

// Double outcomes with a bool group: byte 2 in row 3 is true, so the privileged group is rows 0, 2
// and 3, of which two agree. The unprivileged group is rows 1 and 4, and only row 4 agrees.
TEST(MetricsKernel, GroupColumnOfAnotherType) {
  const std::vector<double> pred = {1, 0, 1, 1, 0}, label = {1, 1, 1, 0, 0};
  const std::vector<unsigned char> group = {1, 0, 1, 2, 0};  // a bool column
  const auto c = group_counts(column_of(pred.data(), 5), column_of(label.data(), 5),
                              Column{DType::Bool, group.data(), 1, 5}, Scalar::of(true), Scalar::of(false),
                              GroupMeasure::Agreement, Scalar::of(false));
  EXPECT_EQ(c[0].rows, 3);
  EXPECT_EQ(c[0].equal, 2);
  EXPECT_EQ(c[1].rows, 2);
  EXPECT_EQ(c[1].equal, 1);
}

namespace {

// numpy's `<U` equality: code points equal once trailing NULs are dropped from both sides.
bool text_equal(std::u32string a, std::u32string b) {
  while (!a.empty() && a.back() == 0) a.pop_back();
  while (!b.empty() && b.back() == 0) b.pop_back();
  // For example, U"male\0\0" equals U"male", while U"ma\0le" keeps its inner NUL and differs.
  return a == b;
}

}  // namespace

// Only words that fit the width go into the column, each NUL-padded to its field. The loop visits
// widths 1 to 9 and then 19, and checks every pair of values, including values longer than the
// width.
TEST(MetricsKernel, TextComparesAsNumpyFixedWidthText) {
  using namespace std::string_literals;  // literals with NULs inside
  const std::vector<std::u32string> words = {U""s, U"m"s, U"male"s, U"female"s, U"mal"s, U"males"s, U"ma\0le"s,
                                             U"m\0"s, U"\U0001F600x"s, U"female-and-longer"s, U"x"s};
  const std::vector<std::u32string> values = {U"male"s, U"female"s, U""s, U"male\0\0"s, U"m"s, U"ma"s,
                                              U"female-and-longer"s, U"female-and-longer-still"s, U"\U0001F600x"s};
  // Widths 1 to 9 cover the unrolled word counts, odd tails and the general loop.
  for (std::size_t width = 1; width <= 19; width += (width < 9 ? 1 : 10)) {
    // width + 3 leaves three NUL code points after each field, so the stride exceeds the width.
    for (const std::size_t spacing : {width, width + 3}) {  // contiguous, and a field among others
      std::vector<std::u32string> column;
      for (const auto& w : words) {
        if (w.size() <= width) column.push_back(w);
      }
      std::vector<char32_t> storage(column.size() * spacing + 1, U'\0');
      for (std::size_t i = 0; i < column.size(); ++i) {
        std::copy(column[i].begin(), column[i].end(), storage.begin() + static_cast<std::ptrdiff_t>(i * spacing));
      }
      // The stride is in bytes, four per char32_t code point, while the width counts code points.
      const TextColumn text{storage.data(), static_cast<std::ptrdiff_t>(spacing * 4), column.size(), width};
      for (const auto& p : values) {
        for (const auto& u : values) {
          SCOPED_TRACE("width " + std::to_string(width) + ", spacing " + std::to_string(spacing));
          // Prefilled with 0xFF so that any element the kernel leaves unwritten fails the check.
          std::vector<GroupCode> codes(column.size(), 0xFF);
          text_codes(text, p, u, codes.data());
          for (std::size_t i = 0; i < column.size(); ++i) {
            const int expected = (text_equal(column[i], p) ? kPrivileged : 0) |
                                 (text_equal(column[i], u) ? kUnprivileged : 0);
            EXPECT_EQ(codes[i], expected) << "element " << i;
          }
        }
      }
    }
  }
}

// Each call is rejected: int64 against double columns, lengths 3 against 2, a double scalar on an
// int64 column, count_true on a non-bool column, and positive and negative scalars of different
// types.
TEST(MetricsKernel, RejectsMismatchedInputs) {
  const std::vector<std::int64_t> a = {1, 2, 3};
  const std::vector<double> b = {1, 2, 3};
  const Column ca = column_of(a.data(), 3), cb = column_of(b.data(), 3), shorter = column_of(a.data(), 2);
  EXPECT_THROW(count_equal(ca, cb), std::invalid_argument);
  EXPECT_THROW(count_equal(ca, shorter), std::invalid_argument);
  EXPECT_THROW(count_value(ca, Scalar::of(1.0)), std::invalid_argument);
  EXPECT_THROW(count_true(ca), std::invalid_argument);
  EXPECT_THROW(flip_counts(ca, ca, Scalar::of<std::int64_t>(1), Scalar::of(0.0)), std::invalid_argument);
}

// The expectations follow multiply by 100, round half to even, then divide. 0.125 gives 12.5, then
// 12; 1/40 gives 2.5 in double arithmetic, then 2; 0.375 gives 37.5, then 38.
TEST(MetricsKernel, RoundsLikeNumpy) {
  EXPECT_EQ(round_decimals(0.125, 2), 0.12);  // halfway to even
  EXPECT_EQ(round_decimals(1.0 / 8, 2), 0.12);
  EXPECT_EQ(round_decimals(1.0 / 40, 2), 0.02);
  EXPECT_EQ(round_decimals(5.0 / 8, 2), 0.62);
  EXPECT_EQ(round_decimals(2.0 / 3, 2), 0.67);
  EXPECT_EQ(round_decimals(0.375, 2), 0.38);
  EXPECT_EQ(round_decimals(1.0, 2), 1.0);
  EXPECT_EQ(round_decimals(0.0, 2), 0.0);
  EXPECT_TRUE(std::isnan(round_decimals(std::nan(""), 2)));
}

namespace {

// native says whether compare_value must return a Scalar in the column type.
struct ValueCase {
  DType dtype;
  Number number;
  bool native;
  double expected;  // the value in the column type, read back as double
};

// Reads the scalar in its own type and widens it to double; the 64-bit integers are cast
// explicitly because that conversion may round.
double read_back(const Scalar& s) {
  switch (s.dtype()) {
    case DType::Bool: return s.as<bool>();
    case DType::Int8: return s.as<std::int8_t>();
    case DType::Int16: return s.as<std::int16_t>();
    case DType::Int32: return s.as<std::int32_t>();
    case DType::Int64: return static_cast<double>(s.as<std::int64_t>());
    case DType::UInt8: return s.as<std::uint8_t>();
    case DType::UInt16: return s.as<std::uint16_t>();
    case DType::UInt32: return s.as<std::uint32_t>();
    case DType::UInt64: return static_cast<double>(s.as<std::uint64_t>());
    case DType::Float32: return s.as<float>();
    case DType::Float64: return s.as<double>();
  }
  return 0;
}

}  // namespace

// A non-native case must come back empty; a native one must keep the column type and read back as
// expected. Int8 128 and UInt8 -1 fall outside their types, bool accepts only signed 0 and 1, and
// 16777216 (2^24) is a float32 while 16777217 is not.
TEST(MetricsKernel, CompareValueKeepsOnlyWhatNumpyComparesInTheColumnType) {
  const auto S = Number::of_signed;
  const auto U = Number::of_unsigned;
  const auto F = Number::of_float;
  const double inf = std::numeric_limits<double>::infinity();
  const ValueCase cases[] = {
      {DType::Int64, S(1), true, 1},
      {DType::Int64, S(-5), true, -5},
      {DType::Int64, U(std::uint64_t{1} << 63), false, 0},  // numpy compares in float64
      {DType::Int64, F(1.0), false, 0},
      {DType::Int8, S(127), true, 127},
      {DType::Int8, S(128), false, 0},
      {DType::UInt8, S(-1), false, 0},
      {DType::UInt8, S(255), true, 255},
      {DType::UInt64, U(~std::uint64_t{0}), true, 18446744073709551615.0},
      {DType::Bool, S(1), true, 1},
      {DType::Bool, S(0), true, 0},
      {DType::Bool, S(2), false, 0},
      {DType::Bool, F(1.0), false, 0},
      {DType::Float64, S(1), true, 1},
      {DType::Float64, S((std::int64_t{1} << 53) + 1), false, 0},  // numpy would round it
      {DType::Float64, F(0.1), true, 0.1},
      {DType::Float32, F(0.1), true, static_cast<double>(0.1f)},  // numpy rounds to float32
      {DType::Float32, F(3.3e38), true, static_cast<double>(3.3e38f)},
      {DType::Float32, F(3.4e38), false, 0},  // numpy compares in float64 from here
      {DType::Float32, F(inf), true, inf},
      {DType::Float32, S(16777216), true, 16777216},
      {DType::Float32, S(16777217), false, 0},  // not a float32: numpy compares it exactly
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dtype));
    const std::optional<Scalar> v = compare_value(c.dtype, c.number);
    ASSERT_EQ(v.has_value(), c.native);
    if (!v) continue;
    EXPECT_EQ(v->dtype(), c.dtype);
    EXPECT_EQ(read_back(*v), c.expected);
  }
  // NaN equals nothing, so the float32 NaN is checked with isnan.
  const std::optional<Scalar> nan32 = compare_value(DType::Float32, F(std::nan("")));
  ASSERT_TRUE(nan32);
  EXPECT_TRUE(std::isnan(nan32->as<float>()));
}
