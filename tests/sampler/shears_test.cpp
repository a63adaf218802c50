// The shear move's log target, formed with vectorised softplus terms,
// against the sum over rows of its log marginals written out directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sampler/kova.h"

namespace {

// log(1 + exp(x)) in long double.
long double SoftplusReference(long double x) {
  if (std::isinf(x)) return x > 0 ? x : 0.0L;
  return std::fmax(x, 0.0L) + std::log1p(std::exp(-std::fabs(x)));
}

}  // namespace

TEST(ShearTarget, SoftplusKeepsItsDigitsFromTheFarTailsToInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> xs = {-inf, -800, -40, -1, -1e-12, 0, 1e-12, 0.5, 1, 40, 800, inf};
  const Eigen::Index n = static_cast<Eigen::Index>(xs.size());
  Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(xs.data(), n), e(n), out(n);
  Kova::Softplus(n, x, e, out);
  for (Eigen::Index k = 0; k < n; ++k) {
    const long double want = SoftplusReference(xs[static_cast<std::size_t>(k)]);
    if (std::isinf(want)) {
      EXPECT_EQ(out(k), inf) << "x = " << x(k);
      continue;
    }
    // Relative: at x = -40 the value is exp(-40), which log(1 + e) alone
    // would give as 0.
    EXPECT_NEAR(out(k), static_cast<double>(want), 4e-16 * static_cast<double>(want) + 1e-300)
        << "x = " << x(k);
  }
}

TEST(ShearTarget, EqualsTheSumOverRowsOfTheLogMarginals) {
  // Rows on factor t: their cross b = f_s' e_i, loading on t, psi, and
  // whether their loading on s is free.
  struct Row {
    double b, at, psi;
    bool free;
  };
  const std::vector<Row> rows = {{3.0, 0.8, 0.5, true},   {-7.5, 1.2, 0.9, true},
                                 {0.2, -0.4, 2.0, true},   {12.0, 0.3, 0.1, false},
                                 {-0.01, 2.5, 1.5, true},  {40.0, -1.1, 0.7, true},
                                 {-25.0, 0.05, 3.0, false}};
  const double S = 23.0, tau = 0.7, D = 1.3, E = 20.0;
  struct Case {
    double p, c;
  };
  const std::vector<Case> cases = {{0.3, 0.1},  {0.3, -1.7}, {1e-9, 0.4},       {0.999, 0.25},
                                   {1.0, 0.6},  {0.0, -0.3}, {1 - 1e-12, -0.05}};
  Kova K;
  for (const Case& cs : cases) {
    Kova::ShearScratch& s = K.mShear;
    const Eigen::Index R = static_cast<Eigen::Index>(rows.size());
    s.mRows.assign(rows.size(), 0);
    K.SizeShearRows(R);
    Kova::ShearRows views = K.ShearVectors();
    long double want = -cs.c * D - 0.5L * cs.c * cs.c * E;
    for (Eigen::Index k = 0; k < R; ++k) {
      const Row& r = rows[static_cast<std::size_t>(k)];
      views.mCross(k) = r.b;
      views.mOnT(k) = r.at;
      views.mPsi(k) = r.psi;
      views.mIsFree(k) = r.free ? 1 : 0;
      want += (2.0L * cs.c * r.at * r.b - cs.c * cs.c * r.at * r.at * S) / (2 * r.psi);
      if (!r.free) continue;
      // l(u) = log(1 - p + p sqrt(psi / w) exp(tau u^2 / (2 psi w))), w = tau S + psi
      const long double w = tau * S + r.psi, u = r.b - cs.c * r.at * S;
      auto l = [&](long double v) {
        return std::log(1 - cs.p + cs.p * std::sqrt(r.psi / w) *
                                       std::exp(tau * v * v / (2 * r.psi * w)));
      };
      want += l(u) - l(r.b);
    }
    K.PrepareShearRows(S, tau, cs.p);
    const double got = -cs.c * D - 0.5 * cs.c * cs.c * E + K.LogShearRows(cs.c, S, cs.p);
    EXPECT_NEAR(got, static_cast<double>(want), 1e-11 * (1 + std::fabs(static_cast<double>(want))))
        << "p = " << cs.p << ", c = " << cs.c;
  }
}
