// "Getting it right": alternate a draw of the data from the model with a
// sweep of the sampler's factor, covariance, concentration and variance
// updates, the loadings held fixed. If every conditional is exact, the
// parameters' marginals stay at their prior; a wrong conditional that is
// still self-consistent shows up as a drift of these marginals.
#include <cmath>

#include "tests/sampler/sampler_fixture.h"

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

    // Prior moments: 1/psi ~ Gamma(a/2, rate b/2); Sigma ~ IW(t0 + k, (t0 + k) b_l / a_l I).
    const double psiA = model.PriorPsia, psiB = model.PriorPsib;
    const double nu = model.InverseWishartt0 + k;
    const double sigma = iw ? nu * model.PriorTauLatentb / model.PriorTauLatenta / (nu - k - 1) : 1.0;

    const int burn = 500, N = 40000;
    std::vector<double> precision, f2, f01, t00, alpha, groups;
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
      f2.push_back(cur.mF(0, 3) * cur.mF(0, 3));
      f01.push_back(cur.mF(0, 5) * cur.mF(1, 5));
      if (iw) t00.push_back(cur.mT(1, 1));
      alpha.push_back(K.mDP.mConcentration);
      groups.push_back(K.mDP.mnGroups);
    }
    auto expectPrior = [](const std::vector<double>& x, double exact, const char* what) {
      const ChainMean m = Summarise(x);
      EXPECT_NEAR(m.mean, exact, 5 * m.se) << what << " (standard error " << m.se << ")";
    };
    expectPrior(precision, psiA / psiB, "E[1/psi]");
    expectPrior(f2, sigma, "E[f^2]");
    expectPrior(f01, 0, "E[f_0 f_1]");
    if (iw) expectPrior(t00, sigma, "E[Sigma_11]");
    if (mixture) {
      expectPrior(alpha, model.PriorAlphaa / model.PriorAlphab, "E[alpha]");
      expectPrior(groups, ExpectedGroups(n, model.PriorAlphaa, model.PriorAlphab), "E[G]");
    }
  }
}
