// "Getting it right": alternate a draw of the data from the model with a
// sweep of the sampler's factor, covariance, concentration and variance
// updates, the loadings held fixed. If every conditional is exact, the
// parameters' marginals stay at their prior; a wrong conditional that is
// still self-consistent shows up as a drift of these marginals. Only
// quantities with finite variance are compared (probabilities of fixed
// intervals and means of light-tailed draws): the factors and covariance
// under the inverse-Wishart prior have heavy tails, and a mean of their
// squares has no reliable standard error.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"
#include "util/stat.h"

using namespace testing_kova;

namespace {

// Mean of a chain with a batch-means standard error.
struct ChainMean {
  double mean, se;
};

ChainMean Summarise(const std::vector<double>& x) {
  const int B = 50;
  const std::size_t per = x.size() / B;
  std::vector<double> batch(B, 0.0);
  double mean = 0;
  for (int b = 0; b < B; ++b) {
    for (std::size_t i = 0; i < per; ++i) batch[b] += x[b * per + i];
    batch[b] /= per;
    mean += batch[b] / B;
  }
  double ss = 0;
  for (double v : batch) ss += (v - mean) * (v - mean);
  return {mean, std::sqrt(ss / (B - 1) / B)};
}

// E[G] of a Chinese restaurant process over n observations with a
// Gamma(a, rate b) concentration, by quadrature over alpha.
double ExpectedGroups(int n, double a, double b) {
  double num = 0, den = 0;
  const double h = 1e-3;
  for (double alpha = h / 2; alpha < 60; alpha += h) {
    const double w = std::pow(alpha, a - 1) * std::exp(-b * alpha);
    double g = 0;
    for (int i = 0; i < n; ++i) g += alpha / (alpha + i);
    num += w * g;
    den += w;
  }
  return num / den;
}

// P(|T| <= c) for Student's t with nu degrees of freedom, by Simpson's rule
// on the density.
double StudentWithin(double c, double nu) {
  const int m = 2000;
  const double h = c / m;
  const double logC =
      std::lgamma((nu + 1) / 2) - std::lgamma(nu / 2) - 0.5 * std::log(nu * M_PI);
  auto density = [&](double t) { return std::exp(logC - (nu + 1) / 2 * std::log1p(t * t / nu)); };
  double sum = density(0) + density(c);
  for (int i = 1; i < m; ++i) sum += (i % 2 ? 4 : 2) * density(i * h);
  return 2 * sum * h / 3;
}

// P(X <= c) for X ~ inverse-gamma(shape, scale) with a whole shape:
// P(Gamma(shape, 1) >= scale / c), a Poisson tail.
double InverseGammaBelow(double c, int shape, double scale) {
  const double y = scale / c;
  double term = std::exp(-y), sum = 0;
  for (int i = 0; i < shape; ++i) {
    sum += term;
    term *= y / (i + 1);
  }
  return sum;
}

enum class Mode { Gaussian, InverseWishart, Mixture, MixtureInverseWishart };

}  // namespace

TEST(GettingItRight, FactorAndVarianceMarginalsStayAtTheirPrior) {
  struct Case {
    const char* name;
    Mode mode;
  };
  const Case cases[] = {{"Gaussian factors", Mode::Gaussian},
                        {"inverse-Wishart covariance", Mode::InverseWishart},
                        {"Dirichlet-process mixture", Mode::Mixture},
                        {"mixture with inverse-Wishart", Mode::MixtureInverseWishart}};
  const int p = 6, n = 8, k = 2;
  Array2D<double> A(p, k);
  A << 1, 0, 0.5, 1, 0.8, -0.6, 0, 0.9, -0.7, 0.4, 0.3, 0.3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool iw = c.mode == Mode::InverseWishart || c.mode == Mode::MixtureInverseWishart;
    const bool mixture = c.mode == Mode::Mixture || c.mode == Mode::MixtureInverseWishart;
    Model model;
    model.NObservations = n;
    model.NVariables = p;
    model.NDesignVariables = 0;
    model.NLatentFactors = k;
    model.InverseWishart = iw;
    model.InverseWishartt0 = 5;  // finite prior mean and variance of the covariance
    Kova K;
    K.mnRows = p;
    K.mnObservations = n;
    K.mWeights = Array1D<double>::Ones(n);
    K.mData = Array2D<double>::Zero(p, n);
    ASSERT_TRUE(K.ReformatData(0, 0, 0, 0));
    K.mH.resize(n, 0);
    K.Initialise(model, 0);
    K.ManageHelperVariables(true, k);
    KovaResult& cur = K.mCurrent;
    cur.mA = A;
    Normal normal;
    for (int t = 0; t < k; ++t)
      for (int j = 0; j < n; ++j) cur.mF(t, j) = normal.Next();

    // Prior marginals: 1/psi ~ Gamma(a/2, rate b/2). Without the
    // inverse-Wishart prior every factor is N(0, 1) (a mixture's atoms come
    // from that base, so one observation's factor has it as its marginal).
    // With it, Sigma ~ IW(nu, s I) with nu = t0 + k and s = nu b_l / a_l, so
    // Sigma_11 ~ inverse-gamma((nu - k + 1) / 2, s / 2) and a factor is
    // sqrt(s / (nu - k + 1)) times a Student t with nu - k + 1 degrees of freedom.
    const double psiA = model.PriorPsia, psiB = model.PriorPsib;
    const double nu = model.InverseWishartt0 + k;
    const double s = nu * model.PriorTauLatentb / model.PriorTauLatenta;
    const double df = nu - k + 1;
    const double cut = 1;  // the interval |f| <= cut
    const double fWithin = iw ? StudentWithin(cut / std::sqrt(s / df), df)
                              : 2 * util::normcdf(cut) - 1;
    const double sigmaMean = s / (nu - k - 1);
    ASSERT_EQ(df, std::round(df));
    const double sigmaBelow = InverseGammaBelow(sigmaMean, static_cast<int>(df / 2), s / 2);

    const int burn = 500, N = 40000;
    std::vector<double> precision, fIn, sameSign, tBelow, alpha, groups;
    for (int it = 0; it < burn + N; ++it) {
      // Data given the parameters.
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < n; ++j)
          K.mData(i, j) = cur.mA.row(i).dot(cur.mF.col(j)) + std::sqrt(cur.mPsi(i)) * normal.Next();
      K.mResidual = K.mData - cur.mA * cur.mF;
      // Parameters given the data.
      switch (c.mode) {
        case Mode::Gaussian:
          K.SampleF(k, 0);
          break;
        case Mode::InverseWishart:
        case Mode::Mixture:
        case Mode::MixtureInverseWishart:
          K.SampleF(k, 0, &K.mDP, iw, it, mixture);
          break;
      }
      K.SamplePsi();
      if (it < burn) continue;
      precision.push_back(1 / cur.mPsi(2));
      fIn.push_back(std::abs(cur.mF(0, 3)) <= cut ? 1 : 0);
      sameSign.push_back(cur.mF(0, 5) * cur.mF(1, 5) > 0 ? 1 : 0);
      if (iw) tBelow.push_back(cur.mT(1, 1) <= sigmaMean ? 1 : 0);
      alpha.push_back(K.mDP.mConcentration);
      groups.push_back(K.mDP.mnGroups);
    }
    // About 20 comparisons per run at 5 batch-means standard errors (a t
    // with 49 degrees of freedom): a false alarm about once in 5,000 runs.
    auto expectPrior = [](const std::vector<double>& x, double exact, const char* what) {
      const ChainMean m = Summarise(x);
      EXPECT_NEAR(m.mean, exact, 5 * m.se) << what << " (standard error " << m.se << ")";
    };
    expectPrior(precision, psiA / psiB, "E[1/psi]");
    expectPrior(fIn, fWithin, "P(|f| <= 1)");
    expectPrior(sameSign, 0.5, "P(f_0 f_1 > 0)");
    if (iw) expectPrior(tBelow, sigmaBelow, "P(Sigma_11 <= its prior mean)");
    if (mixture) {
      expectPrior(alpha, model.PriorAlphaa / model.PriorAlphab, "E[alpha]");
      expectPrior(groups, ExpectedGroups(n, model.PriorAlphaa, model.PriorAlphab), "E[G]");
    }
  }
}
