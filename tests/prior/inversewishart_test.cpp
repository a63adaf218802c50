// The inverse-Wishart generator: its draws against the exact distribution
// (fixed seed, many draws, 5 standard errors) and its failures as a status.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prior/inversewishart.h"
#include "util/random.h"

// Drives InverseWishart through its two calls: Init takes two degrees-of-freedom parts, the
// dimension and two scale parts, and Next then writes one draw into the caller's array. The parts
// count only through their sums. A bad scale is refused by Init, too few degrees of freedom by
// Next. No test seeds the stream itself: the listener in tests/main.cpp does so from the test's
// name, so renaming a test changes its draws.
TEST(InverseWishart, OneDimensionIsScaleOverChiSquared) {
  // Psi = 2 + 1, nu = 4 + 3: 1/draw = chi2(7) / 3, mean 7/3, variance 14/9.
  InverseWishart iw;
  ASSERT_TRUE(iw.Init(4, 3, 1, Matrix::Constant(1, 1, 2.0), Matrix::Constant(1, 1, 1.0)));
  const int N = 50000;
  Array2D<double> out(1, 1);
  double s = 0, s2 = 0;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(iw.Next(out));
    // The reciprocal is tested because all its moments are finite. The draw itself is
    // inverse-gamma with shape 7/2 and has no finite fourth moment, so its sample variance would
    // have no usable standard error.
    const double x = 1 / out(0, 0);
    s += x;
    s2 += x * x;
  }
  const double mean = s / N;
  const double var = (s2 - N * mean * mean) / (N - 1);
  const double m = 7.0 / 3, v = 14.0 / 9;
  EXPECT_NEAR(mean, m, 5 * std::sqrt(v / N));
  // chi2(k) has kurtosis 3 + 12/k.
  EXPECT_NEAR(var, v, 5 * v * std::sqrt((2 + 12.0 / 7) / N));
}

TEST(InverseWishart, MeanIsScaleOverNuMinusDMinusOne) {
  // Both parts have off-diagonal entries and differ, so losing or transposing one into the wrong
  // place shows in the mean.
  Matrix scale1(3, 3), scale2(3, 3);
  scale1 << 2.0, 0.5, -0.3, 0.5, 1.5, 0.2, -0.3, 0.2, 1.0;
  scale2 << 1.0, 0.4, 0.0, 0.4, 0.5, 0.1, 0.0, 0.1, 2.0;
  const Matrix psi = scale1 + scale2;
  const int nu = 12;  // > d + 3, so every entry has a finite variance
  InverseWishart iw;
  ASSERT_TRUE(iw.Init(9, 3, 3, scale1, scale2));
  const int N = 20000;
  Matrix sum = Matrix::Zero(3, 3), sum2 = Matrix::Zero(3, 3);
  Array2D<double> out(3, 3);
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(iw.Next(out));
    ASSERT_EQ(out, out.transpose());
    // LLT reads only the lower triangle, so it proves positive definiteness only together with the
    // exact symmetry check before it.
    ASSERT_EQ(Eigen::LLT<Matrix>(Matrix(out)).info(), Eigen::Success);
    sum += Matrix(out);
    sum2 += Matrix(out.cwiseProduct(out));
  }
  // The divisor is 12 - 3 - 1 = 8, so entry (0, 0) should average (2 + 1) / 8 = 0.375.
  const Matrix expected = psi / (nu - 3 - 1);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double mean = sum(i, j) / N;
      const double var = sum2(i, j) / N - mean * mean;
      EXPECT_NEAR(mean, expected(i, j), 5 * std::sqrt(var / N)) << i << "," << j;
    }
  }
}

TEST(InverseWishart, WritesOnlyTheLeadingBlock) {
  InverseWishart iw;
  ASSERT_TRUE(iw.Init(3, 2, 2, Matrix::Identity(2, 2), Matrix::Identity(2, 2)));
  // The array is larger than the 2 x 2 draw, and 7 marks the cells that Next must leave alone.
  Array2D<double> out = Array2D<double>::Constant(4, 5, 7.0);
  ASSERT_TRUE(iw.Next(out));
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 5; ++j) {
      if (i < 2 && j < 2) {
        EXPECT_NE(out(i, j), 7.0) << i << "," << j;
      } else {
        EXPECT_EQ(out(i, j), 7.0) << i << "," << j;
      }
    }
  }
}

TEST(InverseWishart, DegreesOfFreedomAgainstDimension) {
  // nu = d leaves the last row 1 degree of freedom; below d a row has none.
  struct Case {
    int df1, df2;
    bool ok;
  };
  const Case cases[] = {{3, 0, true}, {1, 2, true}, {2, 0, false}, {1, 0, false}, {-5, 2, false}};
  for (const auto& c : cases) {
    InverseWishart iw;
    // Init succeeds even for a sum such as 2 + 0 < 3; the shortage is reported by Next, which must
    // then leave the output as it was.
    ASSERT_TRUE(iw.Init(c.df1, c.df2, 3, Matrix::Identity(3, 3), Matrix::Zero(3, 3)));
    Array2D<double> out = Array2D<double>::Constant(3, 3, 7.0);
    EXPECT_EQ(iw.Next(out), c.ok) << c.df1 << "+" << c.df2;
    if (c.ok) {
      EXPECT_TRUE(out.allFinite());
    } else {
      EXPECT_EQ(out, Array2D<double>::Constant(3, 3, 7.0)) << c.df1 << "+" << c.df2;
    }
  }
}

TEST(InverseWishart, ScaleMustBePositiveDefinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix indefinite = Matrix::Identity(3, 3);
  indefinite(1, 1) = -2;
  Matrix withNaN = Matrix::Identity(3, 3);
  // Set in both triangles, so the NaN is met whichever half is read.
  withNaN(2, 0) = withNaN(0, 2) = nan;
  Matrix rankOne = Matrix::Ones(3, 3);
  struct Case {
    const char* what;
    Matrix scale1, scale2;
  };
  const Case cases[] = {
      {"indefinite", indefinite, Matrix::Zero(3, 3)},
      {"zero", Matrix::Zero(3, 3), Matrix::Zero(3, 3)},
      {"singular sum", rankOne, Matrix::Zero(3, 3)},
      {"cancelling terms", Matrix::Identity(3, 3), -Matrix::Identity(3, 3)},
      {"not finite", withNaN, Matrix::Zero(3, 3)},
  };
  for (const auto& c : cases) {
    InverseWishart iw;
    EXPECT_FALSE(iw.Init(10, 0, 3, c.scale1, c.scale2)) << c.what;
  }
}
