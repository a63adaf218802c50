// The normal distribution function and its inverse against values computed
// to 25 digits, with tolerances set by the approximations' own accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "util/stat.h"

using util::normcdf;
using util::norminv;

// Acklam's approximation has a relative error below 1.15e-9 everywhere.
TEST(Stat, NorminvMatchesReferenceToAcklamsAccuracy) {
  struct Case {
    double p, x;
  };
  const std::vector<Case> cases = {
      {0.3, -0.5244005127080407840383},
      {0.7, 0.5244005127080407840383},
      {0.9, 1.281551565544600466965},
      {0.05, -1.644853626951472714864},
      // The central formula up to and including each breakpoint, the tails
      // beyond.
      {0.02425, -1.97296105131188485027},
      {std::nextafter(0.02425, 0.0), -1.97296105131188485027},
      {0.0242499999, -1.972961053067187157541},
      {0.97575, 1.97296105131188485027},
      {std::nextafter(0.97575, 1.0), 1.97296105131188485027},
      {0.9757500001, 1.972961053067187157541},
      {0.001, -3.09023230616781354154},
      {0.999, 3.09023230616781354154},
      {0.999999, 4.753424308822898948194},
      {1e-10, -6.361340902404056204695},
      {1e-300, -37.04709629936119923722},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_NEAR(norminv(c.p), c.x, 1.15e-9 * std::fabs(c.x));
  }
  EXPECT_EQ(norminv(0.5), 0.0);
}

// Which formula serves a breakpoint: the two formulas of each pair, evaluated
// to 20 digits with the program's own coefficients, differ far more than
// rounding there, so the value shows the branch taken.
TEST(Stat, BranchesAtTheBreakpoints) {
  struct Case {
    double (*f)(double);
    double arg, value;
  };
  const std::vector<Case> cases = {
      {norminv, 0.02425, -1.9729610490849303666},                      // central
      {norminv, std::nextafter(0.02425, 0.0), -1.9729610535309618194},  // lower tail
      {norminv, 0.97575, 1.9729610490849304884},                       // central
      {norminv, std::nextafter(0.97575, 1.0), 1.9729610535309619412},   // upper tail
      {normcdf, -4, 3.1671241825579727969e-05},                         // up to 4
      {normcdf, -4.0000001, 3.1671228441708115863e-05},                 // beyond 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_NEAR(c.f(c.arg), c.value, 1e-13 * std::fabs(c.value));
  }
}

// The refined quantile against values computed to 22 digits for the exact
// double p. Its error is the rounding of Phi(x) near p: relative 1e-15 in the
// tails, and near p = 1/2 an absolute ulp(1/2) / phi(0), 3e-16.
TEST(Stat, RefinedNorminvMatchesReferenceToDoublePrecision) {
  struct Case {
    double p, x;
  };
  const std::vector<Case> cases = {
      {1e-300, -37.04709629936119923655},
      {1e-100, -21.27345356096532429418},
      {1e-20, -9.262340089798407579572},
      {1e-10, -6.3613409024040561991},
      {1e-05, -4.264890793922824610234},
      {0.001, -3.090232306167813535358},
      {0.02425, -1.972961051311884837603},
      {0.025, -1.95996398454005421178},
      {0.05, -1.644853626951472687952},
      {0.1, -1.281551565544600435335},
      {0.3, -0.5244005127080408159695},
      {0.4999, -0.0002506628300880074923889},
      {0.5001, 0.0002506628300880074923889},
      {0.7, 0.5244005127080406563136},
      {0.9, 1.281551565544600593487},
      {0.975, 1.959963984540053855604},
      {0.97575, 1.972961051311884959401},
      {0.999, 3.090232306167813277758},
      {0.999999, 4.753424308817087765688},
      {0.9999999999, 6.361340889697421864155},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    EXPECT_NEAR(util::norminv_refined(c.p), c.x, 1e-14 * std::fabs(c.x) + 5e-16);
  }
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(util::norminv_refined(0.5), 0.0);
  EXPECT_EQ(util::norminv_refined(0.0), -inf);
  EXPECT_EQ(util::norminv_refined(1.0), inf);
  EXPECT_EQ(util::norminv_refined(-0.1), 0.0);
  // Below the normal range Phi has too few bits to refine with; the value
  // left unrefined is still within 2e-9 relative.
  EXPECT_NEAR(util::norminv_refined(4.9406564584124654e-324), -38.46740561714435,
              2e-9 * 38.47);
}

TEST(Stat, NorminvOutsideTheOpenInterval) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(norminv(-0.1), 0.0);
  EXPECT_EQ(norminv(1.5), 0.0);
  EXPECT_EQ(norminv(0.0), -inf);
  EXPECT_EQ(norminv(1.0), inf);
}

// Cody's approximations are good to about 1e-16 absolute in the centre. In
// the tails the program's short constant for sqrt(2) (relative error 2.6e-10)
// limits the tail probability to a relative error below 1e-9.
TEST(Stat, NormcdfMatchesReferenceToCodysAccuracy) {
  struct Case {
    double x, tail;  // tail = Phi(-|x|)
  };
  const std::vector<Case> cases = {
      {0.1, 0.4601721627229710185345954},
      {0.5, 0.3085375387259868963622954},
      {0.6629126071875, 0.2536932634470383250955316},
      {0.6629126071876, 0.2536932634470063004720596},
      {1, 0.1586552539314570514147675},
      {1.5, 0.06680720126885806600449404},
      {2, 0.02275013194817920720028264},
      {3, 0.001349898031630094526651815},
      {3.5, 0.0002326290790355250363499259},
      {4, 0.00003167124183311992125377076},
      {4.0000001, 0.0000316712284501000213694163},
      {5, 0.0000002866515718791939116737523},
      {6, 9.865876450376981407008641e-10},
      {8, 6.220960574271784123515995e-16},
      {10, 7.619853024160526065973343e-24},
      {20, 2.753624118606233695075623e-89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const double tolerance =
        c.x <= 0.6629126071875 ? 1e-15 : 1e-9 * c.tail + 2.3e-16;
    EXPECT_NEAR(normcdf(-c.x), c.tail, tolerance);
    EXPECT_NEAR(1 - normcdf(c.x), c.tail, tolerance);
  }
  EXPECT_EQ(normcdf(0), 0.5);
  EXPECT_EQ(normcdf(-40), 0.0);
  EXPECT_EQ(normcdf(40), 1.0);
}

TEST(Stat, NormcdfIsSymmetricAndInvertedByNorminv) {
  for (double x = -37; x <= 5; x += 0.01) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(normcdf(-x) + normcdf(x), 1.0, 4.5e-16);
    EXPECT_NEAR(norminv(normcdf(x)), x, 2e-9 * std::fabs(x) + 1e-15);
  }
}

// log Phi agrees with the log of Phi where Phi is representable (to the
// 1e-9 relative accuracy of normcdf's tail), and the tail series takes over
// at -35 without a step; far out it stays finite.
TEST(Stat, LogNormalCdfAcrossItsSwitchToTheTailSeries) {
  for (double x = -34; x <= 6; x += 0.25) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(util::LogNormalCdf(x), std::log(normcdf(x)), 1e-9);
  }
  const double below = util::LogNormalCdf(-35 - 1e-9), above = util::LogNormalCdf(-35 + 1e-9);
  EXPECT_NEAR(below, above, 1e-12 * std::fabs(above) + 35 * 2e-9 * 1.01);
  EXPECT_TRUE(std::isfinite(util::LogNormalCdf(-1e6)));
}

// Each log density integrates to 1 (midpoint rule over its support, in a
// variable that maps it to a finite range) and matches a closed form value.
TEST(Stat, LogDensitiesIntegrateToOne) {
  struct Case {
    const char* name;
    double (*log)(double);
    double from, to;
  };
  const Case cases[] = {
      {"inverse gamma (3, 2)", [](double v) { return util::LogInverseGamma(v, 3, 2); }, 0, 200},
      {"inverse gamma (0.7, 1.3)", [](double v) { return util::LogInverseGamma(v, 0.7, 1.3); }, 0,
       0},
      {"beta (2, 30)", [](double x) { return util::LogBeta(x, 2, 30); }, 0, 1},
      {"beta (0.5, 0.5)", [](double x) { return util::LogBeta(x, 0.5, 0.5); }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x = u / (1 - u) maps (0, 1) onto (0, inf) for the heavy-tailed case;
    // x = (1 - cos(pi u)) / 2 puts the points where a beta density peaks.
    const int N = 400000;
    double total = 0;
    for (int k = 0; k < N; ++k) {
      const double u = (k + 0.5) / N;
      double x, dx;
      if (c.to == 0) {
        x = u / (1 - u);
        dx = 1 / ((1 - u) * (1 - u));
      } else if (c.to == 1) {
        x = 0.5 * (1 - std::cos(M_PI * u));
        dx = 0.5 * M_PI * std::sin(M_PI * u);
      } else {
        x = c.from + (c.to - c.from) * u;
        dx = c.to - c.from;
      }
      total += std::exp(c.log(x)) * dx / N;
    }
    EXPECT_NEAR(total, 1.0, 2e-3);
  }
  // Beta(1, 1) is uniform; the inverse gamma (1, 1) at 1 is e^-1.
  EXPECT_NEAR(util::LogBeta(0.3, 1, 1), 0.0, 1e-15);
  EXPECT_NEAR(util::LogInverseGamma(1, 1, 1), -1.0, 1e-15);
}
