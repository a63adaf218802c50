// The stable index sort and integer formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <numeric>
#include <vector>

#include "util/arrays.h"
#include "util/error.h"
#include "util/util.h"

TEST(Util, SortExamples) {
  struct Case {
    std::vector<double> values;
    int direction;
    std::vector<double> sorted;
    std::vector<int> order;
  };
  const std::vector<Case> cases = {
      {{3, 1, 2}, -1, {3, 2, 1}, {1, 3, 2}},
      {{3, 1, 2}, 1, {1, 2, 3}, {2, 3, 1}},
      {{3, 1, 2}, 0, {3, 2, 1}, {1, 3, 2}},
      {{5, 5, 7, 5}, -1, {7, 5, 5, 5}, {3, 1, 2, 4}},
      {{5, 5, 7, 5}, 1, {5, 5, 5, 7}, {1, 2, 4, 3}},
      {{2}, 1, {2}, {1}},
      {{}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values) + " direction " +
                 std::to_string(c.direction));
    std::vector<double> values = c.values;
    std::vector<int> order = {9, 9};
    util::sort(static_cast<int>(values.size()), values.data(), order, c.direction);
    EXPECT_EQ(values, c.sorted);
    EXPECT_EQ(order, c.order);
  }
}

// Many ties in a long input run through every path of the merge, including
// the shortcut for halves already in order; the result must be the stable
// order in both directions.
TEST(Util, SortIsStableOnLongInputsWithTies) {
  for (int n : {5, 64, 1000, 1023}) {
    std::vector<double> input(n);
    unsigned state = 12345;
    for (double& v : input) {
      state = state * 1103515245u + 12345u;
      v = (state >> 16) % 7;
    }
    for (int direction : {1, -1}) {
      SCOPED_TRACE(std::to_string(n) + " direction " + std::to_string(direction));
      std::vector<int> expected(n);
      std::iota(expected.begin(), expected.end(), 1);
      std::stable_sort(expected.begin(), expected.end(), [&](int i, int j) {
        return direction == 1 ? input[i - 1] < input[j - 1] : input[i - 1] > input[j - 1];
      });
      std::vector<double> values = input;
      std::vector<int> order;
      util::sort(n, values.data(), order, direction);
      EXPECT_EQ(order, expected);
      for (int i = 0; i < n; ++i) EXPECT_EQ(values[i], input[order[i] - 1]);
    }
  }
}

TEST(Util, ToString) {
  EXPECT_EQ(util::ToString(0), "0");
  EXPECT_EQ(util::ToString(-7), "-7");
  EXPECT_EQ(util::ToString(1234), "1234");
  EXPECT_EQ(util::ToString(INT_MIN), "-2147483648");
  EXPECT_EQ(util::ToString(INT_MAX), "2147483647");
}

// Input text in a message: one readable line, whatever the input held.
TEST(Util, EchoEscapesAndCuts) {
  struct Case {
    std::string text, echoed;
  };
  const std::vector<Case> cases = {
      {"plain text\t1", "plain text\t1"},
      {"a\rb\nc\x1b[2J\x7f", "a\\x0db\\x0ac\\x1b[2J\\x7f"},
      // Well-formed UTF-8 passes; stray, overlong and cut-off sequences do not.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"\xff\xc0\xaf\xe2\x82", "\\xff\\xc0\\xaf\\xe2\\x82"},
      {std::string(kEchoLength, 'x'), std::string(kEchoLength, 'x')},
      {std::string(kEchoLength + 1, 'x'),
       std::string(kEchoLength, 'x') + "... (" + std::to_string(kEchoLength + 1) +
           " bytes in all)"},
      {std::string("\0\0", 2), "\\x00\\x00"},
      // Escapes count as printed: 50 of them fill the line.
      {std::string(1000, '\x01'), [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\\x01";
         return s + "... (1000 bytes in all)";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(Echo(c.text), c.echoed) << c.text;
}

// The sweep's finiteness check agrees with Eigen's wherever one value spoils
// a matrix, and values near the largest double (whose sum would overflow)
// are finite.
TEST(Util, AllFiniteAgreesWithEigen) {
  const double big = std::numeric_limits<double>::max();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double v : {0.0, -1.5, big, -big, 4.9e-324, inf, -inf, nan}) {
    for (const Eigen::Index at : {0, 17, 99}) {
      Array2D<double> x = Array2D<double>::Constant(10, 10, big);
      x.reshaped()(at) = v;
      EXPECT_EQ(AllFinite(x), x.allFinite()) << v << " at " << at;
      EXPECT_EQ(AllFinite(x), std::isfinite(v)) << v << " at " << at;
    }
  }
  EXPECT_TRUE(AllFinite(Array2D<double>(0, 3)));
}
