// The prior's layout of hyperparameters over rows and column blocks, and each
// conjugate draw against its exact distribution: fixed seed, N draws, sample
// mean and variance within 5 standard errors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "prior/kovaprior.h"
#include "settings/model.h"
#include "util/random.h"

namespace {

struct Moments {
  double mean, var, m4;  // m4: fourth central moment, for the variance's error
};

Moments Sample(const std::function<double()>& draw, int N) {
  std::vector<double> x(N);
  double s = 0;
  for (int i = 0; i < N; ++i) s += (x[i] = draw());
  const double mean = s / N;
  double s2 = 0, s4 = 0;
  for (double v : x) {
    const double d2 = (v - mean) * (v - mean);
    s2 += d2;
    s4 += d2 * d2;
  }
  return {mean, s2 / (N - 1), s4 / N};
}

// The standard error of the sample variance is sqrt((mu4 - var^2) / N); the
// sample's own fourth moment stands in for mu4.
void ExpectMoments(const Moments& m, double mean, double var, int N, const std::string& what) {
  EXPECT_NEAR(m.mean, mean, 5 * std::sqrt(var / N)) << what;
  EXPECT_NEAR(m.var, var, 5 * std::sqrt((m.m4 - m.var * m.var) / N)) << what;
}

// Two binary-like probit rows are not enough to tell the blocks apart, so the
// layout fixture has every block: 2 design columns, 1 binary, a categorical
// response with 2 indicator rows, 1 survival, 1 continuous, 3 latent factors.
struct Layout {
  Model model;
  int q = 5, p = 4, m = 9, K = 10;
  Layout() {
    model.NDesignVariables = 2;
    model.NBinaryResponses = 1;
    model.NCategoricalResponses = 1;
    model.NSurvivalResponses = 1;
    model.NContinuousResponses = 1;
    model.NLatentFactors = 3;
    model.PriorTauDesigna = 1, model.PriorTauDesignb = 11;
    model.PriorTauResponseBinarya = 2, model.PriorTauResponseBinaryb = 12;
    model.PriorTauResponseCategoricala = 3, model.PriorTauResponseCategoricalb = 13;
    model.PriorTauResponseSurvivala = 4, model.PriorTauResponseSurvivalb = 14;
    model.PriorTauResponseContinuousa = 6, model.PriorTauResponseContinuousb = 15;
    model.PriorTauLatenta = 8, model.PriorTauLatentb = 16;
    model.PriorContinuousMean = -3;
    model.PriorContinuousVar = 5;
  }
};

double Normpdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * std::acos(-1.0)); }
double Normcdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

}  // namespace

TEST(KovaPrior, DefaultsGiveTheInterceptAndRhoStart) {
  Model model;  // one design column, no responses
  model.NLatentFactors = 2;
  KovaPrior prior;
  prior.Initialise(model, 0, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(prior.GetPriorMean(i), 8);
    EXPECT_EQ(prior.GetPriorVar(i), 100);
  }
  Array1D<double> rho;
  prior.InitialiseRho(rho, 3);
  EXPECT_EQ(rho(0), 1);
  EXPECT_EQ(rho(1), 0.001);
  EXPECT_EQ(rho(2), 0.001);
  EXPECT_EQ(prior.mRhoPrior(0, 0), 1);
  EXPECT_EQ(prior.mRhoPrior(0, 1), 1);
  EXPECT_DOUBLE_EQ(prior.mRhoPrior(1, 0), 0.2);
  EXPECT_DOUBLE_EQ(prior.mRhoPrior(1, 1), 199.8);
  EXPECT_DOUBLE_EQ(prior.mPiA, 9);
  EXPECT_DOUBLE_EQ(prior.mPiB, 1);

  // Without design columns column 0 is an ordinary column.
  model.NDesignVariables = 0;
  prior.Initialise(model, 0, 3);
  prior.InitialiseRho(rho, 2);
  EXPECT_EQ(rho(0), 0.001);
}

TEST(KovaPrior, BlocksFollowRowAndColumnKinds) {
  Layout f;
  KovaPrior prior;
  prior.Initialise(f.model, f.q, f.m);

  // Rows: binary, 2 categorical indicators, survival, continuous, 4 X rows.
  const double mean[] = {0, 0, 0, 4, -3, 8, 8, 8, 8};
  const double var[] = {1, 1, 1, 1, 5, 100, 100, 100, 100};
  for (int i = 0; i < f.m; ++i) {
    EXPECT_EQ(prior.GetPriorMean(i), mean[i]) << "row " << i;
    EXPECT_EQ(prior.GetPriorVar(i), var[i]) << "row " << i;
  }

  // Columns: 2 design, binary, 2 categorical, survival, continuous, 3 latent.
  const double a[] = {1, 1, 2, 3, 3, 4, 6, 8, 8, 8};
  const double b[] = {11, 11, 12, 13, 13, 14, 15, 16, 16, 16};
  Array1D<double> tau;
  prior.InitialiseTau(tau, f.K);
  ASSERT_EQ(tau.size(), f.K);
  for (int l = 0; l < f.K; ++l) {
    EXPECT_EQ(prior.mTauA(l), a[l]) << "column " << l;
    EXPECT_EQ(prior.mTauB(l), b[l]) << "column " << l;
    EXPECT_DOUBLE_EQ(tau(l), b[l] / a[l]) << "column " << l;
  }

  // psi: fixed for the 3 probit rows, survival prior for row 3, then b/a.
  Array1D<double> psi;
  prior.InitialisePsi(psi, f.m, 3, 4);
  ASSERT_EQ(psi.size(), f.m);
  EXPECT_EQ(psi(2), 1);
  EXPECT_DOUBLE_EQ(psi(3), 0.5 / 2);
  EXPECT_DOUBLE_EQ(psi(4), 2.0 / 10);
  EXPECT_DOUBLE_EQ(psi(8), 2.0 / 10);

  Array2D<double> pi;
  prior.InitialisePibIJ(pi, f.K, f.m);
  ASSERT_EQ(pi.rows(), f.m);
  ASSERT_EQ(pi.cols(), f.K);
  EXPECT_EQ(pi(4, 0), 1);
  EXPECT_EQ(pi(8, 9), 0.001);

  Array1D<double> g;
  prior.InitialiseG(g);
  ASSERT_EQ(g.size(), 1);
  EXPECT_EQ(g(0), 2);

  // Inverse-Wishart: df t0 + s, scale diagonal (t0 + s) b_latent / a_latent.
  prior.InitInverseWishart(3, 1.0);
  EXPECT_EQ(prior.mIWDf, 4);
  Array2D<double> T;
  prior.InitInverseWishart(3, T);
  ASSERT_EQ(T.rows(), 3);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(prior.mIWScale(i, j), i == j ? 4 * 16.0 / 8 : 0);
      EXPECT_DOUBLE_EQ(T(i, j), i == j ? 8 / (4 * 16.0) : 0);
    }
  }
}

TEST(KovaPrior, TauAndPsiAreInverseGamma) {
  Layout f;
  KovaPrior prior;
  prior.Initialise(f.model, f.q, f.m);
  Array1D<double> psi;
  prior.InitialisePsi(psi, f.m, 3, 4);
  const int N = 40000;
  const int nKept = 20;
  prior.InitGammaPsi(nKept);

  struct Case {
    const char* what;
    std::function<double()> draw;
    double shape, rate;  // of 1/draw
  };
  const double Q = 7.5;
  const std::vector<Case> cases = {
      // 1/tau_l ~ Gamma(a_l + N/2, b_l + Q/2), on a survival and a latent column
      {"tau survival column", [&] { return prior.SampleTau(5, 6, Q); }, 4 + 3, 14 + Q / 2},
      {"tau latent column", [&] { return prior.SampleTau(8, 3, Q); }, 8 + 1.5, 16 + Q / 2},
      // 1/psi ~ Gamma((n_kept + a)/2, (Q + b)/2)
      {"psi survival row", [&] { return prior.SamplePsi(Q, 3); }, (nKept + 2) / 2.0,
       (Q + 0.5) / 2},
      {"psi X row", [&] { return prior.SamplePsi(Q, 6); }, (nKept + 10) / 2.0, (Q + 2) / 2},
  };
  for (const auto& c : cases) {
    const Moments m = Sample([&] { return 1 / c.draw(); }, N);
    ExpectMoments(m, c.shape / c.rate, c.shape / (c.rate * c.rate), N, c.what);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(prior.SamplePsi(Q, i), 1) << "probit row " << i;
}

TEST(KovaPrior, RhoIsBeta) {
  Layout f;
  KovaPrior prior;
  prior.Initialise(f.model, f.q, f.m);
  const int N = 40000;
  struct Case {
    int l, nIn, nOut;
    double a, b;
  };
  const Case cases[] = {{7, 3, 40, 0.2 + 3, 199.8 + 40}, {0, 5, 2, 1 + 5, 1 + 2}};
  for (const auto& c : cases) {
    const double s = c.a + c.b;
    const Moments m = Sample([&] { return prior.SampleRho(c.l, c.nIn, c.nOut); }, N);
    ExpectMoments(m, c.a / s, c.a * c.b / (s * s * (s + 1)), N, "column " + std::to_string(c.l));
  }
}

TEST(KovaPrior, PiHasItsZeroMassAndBetaParts) {
  // The defaults (a = 9, b = 1) draw the beta after a loading that is in by
  // inversion; the other prior draws both betas from gammas.
  struct Prior {
    double mean, n;
  };
  for (const Prior& p : {Prior{0.7, 10}, Prior{0.9, 10}}) {
    Model model;
    model.PriorPiMean = p.mean;
    model.PriorPiN = p.n;
    KovaPrior prior;
    prior.Initialise(model, 0, 2);
    const double a = p.n * p.mean, b = p.n - a, mu = p.mean;
    const int N = 40000;

    struct Case {
      double loading, rho;
    };
    const Case cases[] = {{0.4, 0.3}, {0, 0.3}, {0, 0.95}, {0, 0}, {0, 1}};
    for (const auto& c : cases) {
      const std::string what = "mean " + std::to_string(p.mean) + " loading " +
                               std::to_string(c.loading) + " rho " + std::to_string(c.rho);
      std::vector<double> nonzero;
      int zeros = 0;
      for (int i = 0; i < N; ++i) {
        const double pi = prior.SamplePiIJ(1, c.loading, c.rho);
        if (pi == 0) {
          ++zeros;
        } else {
          nonzero.push_back(pi);
        }
      }
      // Given a zero loading pi is 0 with probability 1 - rho(1 - mu)/(1 - rho mu).
      const double pZero = c.loading != 0 ? 0 : 1 - c.rho * (1 - mu) / (1 - c.rho * mu);
      EXPECT_NEAR(zeros / double(N), pZero, 5 * std::sqrt(pZero * (1 - pZero) / N) + 1e-12)
          << what;
      if (nonzero.size() < 100) continue;
      // The nonzero part is Beta(a + 1, b) after a nonzero loading, else Beta(a, b + 1).
      const double pa = c.loading != 0 ? a + 1 : a;
      const double pb = c.loading != 0 ? b : b + 1;
      const double s = pa + pb;
      size_t k = 0;
      const int n = static_cast<int>(nonzero.size());
      const Moments m = Sample([&] { return nonzero[k++]; }, n);
      ExpectMoments(m, pa / s, pa * pb / (s * s * (s + 1)), n, what);
    }
  }
}

TEST(KovaPrior, RestrictedNormalIsTruncatedNormalForAnyBound) {
  KovaPrior prior;
  const int N = 40000;
  struct Case {
    double mean, var, g, h;
  };
  std::vector<Case> cases = {
      {0, 1, 1, 0},       // above 0
      {0, 1, -1, 0},      // below 0
      {1, 4, 1, 0.5},     // above a threshold other than 0
      {-0.5, 1, 0, -1},   // a censored log time: above a negative bound
      {2, 0.25, 6, 5},    // a bound six standard deviations into the tail
      {0.3, 1, 0.2, 0.2}  // g equal to h restricts below
  };
  // Bounds from -10 to +10 standard deviations, on both sides.
  for (const double z : {-10.0, -5.0, -2.0, -0.5, 0.5, 2.0, 5.0, 10.0})
    for (const double side : {1.0, -1.0}) cases.push_back({1.5, 0.49, z * 0.7 + 1.5 + side, z * 0.7 + 1.5});
  for (const auto& c : cases) {
    const std::string what = "mean " + std::to_string(c.mean) + " var " + std::to_string(c.var) +
                             " g " + std::to_string(c.g) + " h " + std::to_string(c.h);
    const double s = std::sqrt(c.var);
    const double z = (c.h - c.mean) / s;
    const bool above = c.g > c.h;
    // Truncated-normal moments with the inverse Mills ratio lambda; the
    // tail mass from the complementary side, accurate far out.
    const double lambda = above ? Normpdf(z) / Normcdf(-z) : -Normpdf(z) / Normcdf(z);
    const double mean = c.mean + s * lambda;
    const double var = c.var * (1 + z * lambda - lambda * lambda);
    bool sideHeld = true;
    const Moments m = Sample(
        [&] {
          const double x = prior.SampleRestrictedNormal(c.mean, c.var, c.g, c.h);
          if (above ? !(x > c.h) : !(x < c.h)) sideHeld = false;
          return x;
        },
        N);
    EXPECT_TRUE(sideHeld) << what;
    ExpectMoments(m, mean, var, N, what);
  }
}
